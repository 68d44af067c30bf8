/*
 * Runs the element-wise parts of a split step in parallel and reduces the density. Each public
 * function runs inside with_thread_pool for the given thread count, and parallel_for_zip hands it
 * matching pieces of two buffers. density_to_work fills the complex work buffer with |psi|^2 for
 * the transform. potential_from_work copies the real parts back out. The two phase steps multiply
 * psi by exp(-i x h) through the shared scalar phase_factor. density_stats folds each piece and
 * combines the partial results.
 */
#include "kernel/phases.hpp"

#include <cmath>
#include <cstring>

#include "threading/parallel.hpp"
#include "threading/runner.hpp"

namespace quvo {
namespace {

// psi[i] *= exp(-i * x[i] * h), one sincos call per element. The loop is kept
// scalar on purpose: a vectorised sine would round differently from the scalar
// one, and an element's value must not depend on where in a piece it falls.
void phase_factor(std::span<complex128> psi, std::span<const double> x, double h) {
    // Each complex128 is read as a pair of doubles, real part first.
    auto* p = reinterpret_cast<double(*)[2]>(psi.data());
    const double* xs = x.data();
    const std::size_t n = psi.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Example: x = 2 and h = 0.25 give t = -0.5, so the element is multiplied by cos(-0.5) + i
        // sin(-0.5).
        const double t = (-xs[i]) * h;
        double s;
        double c;
        sincos(t, &s, &c);
        const double re = p[i][0];
        const double im = p[i][1];
        // Both parts are read before either is written, so the in-place product uses the old real
        // and imaginary values.
        p[i][0] = re * c - im * s;
        p[i][1] = im * c + re * s;
    }
}

void phase_factor_phase(Threads threads, std::span<complex128> psi, double h,
                        std::span<const double> x) {
    with_thread_pool(threads, [&] {
        // h is captured by value, so each piece gets the same step.
        parallel_for_zip(psi, x, [h](std::span<complex128> w, std::span<const double> r) {
            phase_factor(w, r, h);
        });
    });
}

}  // namespace

void density_to_work(Threads threads, std::span<complex128> work, std::span<const complex128> psi) {
    with_thread_pool(threads, [&] {
        parallel_for_zip(work, psi, [](std::span<complex128> w, std::span<const complex128> r) {
            auto* out = reinterpret_cast<double(*)[2]>(w.data());
            const auto* in = reinterpret_cast<const double(*)[2]>(r.data());
            const std::size_t n = w.size();
            for (std::size_t i = 0; i < n; ++i) {
                const double re = in[i][0];
                const double im = in[i][1];
                out[i][0] = re * re + im * im;
                // The imaginary part is set to +0.0, so the forward transform receives purely real
                // input.
                out[i][1] = 0.0;
            }
        });
    });
}

void potential_from_work(Threads threads, std::span<const complex128> work, std::span<double> potential) {
    with_thread_pool(threads, [&] {
        parallel_for_zip(potential, work, [](std::span<double> w, std::span<const complex128> r) {
            // A byte copy, no arithmetic: the bits of a NaN or -0.0 arrive unchanged.
            const std::size_t n = w.size();
            // Only the first double of each complex value (the real part) is copied.
            for (std::size_t i = 0; i < n; ++i) std::memcpy(&w[i], &r[i], sizeof(double));
        });
    });
}

void potential_half_kick(Threads threads, std::span<complex128> psi, double dt,
                         std::span<const double> potential) {
    // Half of dt is applied here because step calls this twice, once on each side of the kinetic
    // step.
    phase_factor_phase(threads, psi, dt * 0.5, potential);
}

void kinetic_step(Threads threads, std::span<complex128> psi, double dt,
                  std::span<const double> k_squared) {
    phase_factor_phase(threads, psi, dt, k_squared);
}

DensityStats fold_density_stats(DensityStats acc, std::span<const complex128> piece) {
    const auto* in = reinterpret_cast<const double(*)[2]>(piece.data());
    const std::size_t n = piece.size();
    for (std::size_t i = 0; i < n; ++i) {
        const double re = in[i][0];
        const double im = in[i][1];
        const double d = re * re + im * im;
        // A NaN density is passed over by the maximum but still added to the sum, so one NaN
        // element makes S NaN while M stays a number.
        acc.max = max_passing_nan(acc.max, d);
        acc.sum = acc.sum + d;
    }
    return acc;
}

DensityStats combine_density_stats(DensityStats left, DensityStats right) {
    DensityStats out;
    out.sum = left.sum + right.sum;
    // On a tie the left (lower-index) maximum is kept.
    out.max = max_passing_nan(left.max, right.max);
    return out;
}

DensityStats density_stats(Threads threads, std::span<const complex128> psi) {
    return with_thread_pool(threads, [&] {
        // {0, 0} is the seed of each fold; since every density is at least +0.0, a zero start does
        // not change M.
        return parallel_map_reduce(psi, DensityStats{0.0, 0.0}, fold_density_stats,
                                   combine_density_stats);
    });
}

}  // namespace quvo
