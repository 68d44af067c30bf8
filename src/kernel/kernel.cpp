#include "kernel/kernel.hpp"

#include <cmath>

#include "grid/fatal.hpp"
#include "kernel/phases.hpp"

namespace quvo {
namespace {

// Wave numbers of one axis in the transform's frequency order: 0, 1, ..., n/2,
// then the negative frequencies; the Nyquist index of an even n is positive.
Buffer<double> axis_wave_numbers(std::uint64_t n, double length) {
    Buffer<double> k(n);
    const double dk = 6.283185307179586 / length;
    const std::uint64_t half = n / 2;
    for (std::uint64_t m = 0; m < n; ++m) {
        const std::int64_t j = m <= half ? static_cast<std::int64_t>(m)
                                         : static_cast<std::int64_t>(m) - static_cast<std::int64_t>(n);
        k[m] = static_cast<double>(j) * dk;
    }
    return k;
}

}  // namespace

Buffer<double> build_k_squared(const Grid& grid) {
    const auto [nx, ny, nz] = grid.shape;
    Buffer<double> kx = axis_wave_numbers(nx, grid.lengths[0]);
    Buffer<double> ky = axis_wave_numbers(ny, grid.lengths[1]);
    Buffer<double> kz = axis_wave_numbers(nz, grid.lengths[2]);
    Buffer<double> table(point_count(grid.shape));
    std::size_t i = 0;
    for (std::uint64_t i0 = 0; i0 < nx; ++i0) {
        const double x2 = kx[i0] * kx[i0];
        for (std::uint64_t i1 = 0; i1 < ny; ++i1) {
            const double xy = x2 + ky[i1] * ky[i1];
            for (std::uint64_t i2 = 0; i2 < nz; ++i2) {
                table[i++] = xy + kz[i2] * kz[i2];
            }
        }
    }
    return table;
}

Result<Kernel> Kernel::create(const Grid& grid, const Config& config) {
    const auto [nx, ny, nz] = grid.shape;
    // A point count that does not fit in 64 bits, or tables whose byte size cannot
    // be represented, must never yield a kernel: refuse before anything is allocated.
    if (nx != 0 && ny != 0 && nz != 0) {
        std::uint64_t nxy = 0, n = 0;
        if (__builtin_mul_overflow(nx, ny, &nxy) || __builtin_mul_overflow(nxy, nz, &n)) {
            fatal("capacity overflow");
        }
        (void)checked_bytes(n, sizeof(complex128));
    }

    Result<FftBackend> backend = FftBackend::create(grid.shape);
    if (!backend) return std::move(backend).error();

    Kernel kernel(std::move(backend).value());
    {
        Buffer<double> table = build_k_squared(grid);
        const std::size_t n = table.size();
        kernel.k_squared = Buffer<double>(n);
        for (std::size_t i = 0; i < n; ++i) kernel.k_squared[i] = table[i];
        kernel.green = Buffer<double>(n);
        const double neg_scale = -config.poisson_scale;
        for (std::size_t i = 0; i < n; ++i) {
            // On a periodic box the potential is fixed only up to a constant: every
            // mode with |k|^2 == 0 (the mean among them) is removed, not divided by zero.
            kernel.green[i] = table[i] == 0.0 ? 0.0 : neg_scale / table[i];
        }
    }
    const std::size_t n = kernel.k_squared.size();
    kernel.work = Buffer<complex128>(n);
    kernel.potential = Buffer<double>(n);

    kernel.threads = config.threads;
    kernel.shape = grid.shape;
    kernel.lengths = grid.lengths;
    kernel.dt = config.dt;
    return kernel;
}

Kernel::~Kernel() {
    // Owned fields go in their declaration order, which C++ would reverse.
    k_squared.reset();
    { const FftBackend released = std::move(fft); }
    green.reset();
    work.reset();
    potential.reset();
}

Result<std::span<const double>> Kernel::update_potential(std::span<const complex128> psi) {
    if (psi.size() != point_count()) return KernelError::state_shape_mismatch();
    density_to_work(threads, work.span(), psi);
    // Each mode times its real Poisson multiplier (a scaling of both parts, not a
    // complex product), on this thread, as each plane of the transform completes.
    if (Result<void> r = fft.forward_then_scale(work.span(), green.span()); !r) {
        return std::move(r).error();
    }
    if (Result<void> r = fft.inverse(work.span()); !r) return std::move(r).error();
    potential_from_work(threads, work.span(), potential.span());
    return std::span<const double>(potential.span());
}

Result<Diagnostics> Kernel::diagnostics(std::span<const complex128> psi) const {
    if (psi.size() != point_count()) return KernelError::state_shape_mismatch();
    const DensityStats stats = density_stats(threads, psi);
    return Diagnostics::from_stats(stats.sum, stats.max, lengths, point_count());
}

Result<Diagnostics> Kernel::step(std::span<complex128> psi) {
    if (psi.size() != point_count()) return KernelError::state_shape_mismatch();
    if (auto r = update_potential(psi); !r) return std::move(r).error();
    potential_half_kick(threads, psi, dt, potential.span());
    if (Result<void> r = fft.forward(psi); !r) return std::move(r).error();
    kinetic_step(threads, psi, dt, k_squared.span());
    if (Result<void> r = fft.inverse(psi); !r) return std::move(r).error();
    if (auto r = update_potential(psi); !r) return std::move(r).error();
    potential_half_kick(threads, psi, dt, potential.span());
    return diagnostics(psi);
}

Result<DiagnosticsSummary> Kernel::step_n(std::span<complex128> psi, std::uint64_t steps) {
    if (psi.size() != point_count()) return KernelError::state_shape_mismatch();
    Result<Diagnostics> initial = diagnostics(psi);
    if (!initial) return std::move(initial).error();
    DiagnosticsSummary summary;
    summary.initial_mass = initial.value().mass;
    summary.final_mass = summary.initial_mass;
    summary.min_mass = summary.initial_mass;
    summary.max_mass = summary.initial_mass;
    summary.max_mass_drift = 0.0;
    for (std::uint64_t s = 0; s < steps; ++s) {
        Result<Diagnostics> d = step(psi);
        if (!d) return std::move(d).error();
        const double mass = d.value().mass;
        summary.final_mass = mass;
        summary.min_mass = min_passing_nan(summary.min_mass, mass);
        summary.max_mass = max_passing_nan(summary.max_mass, mass);
        // The drift starts at +0.0 and so never holds a NaN; a NaN difference is passed over.
        summary.max_mass_drift = max_passing_nan(summary.max_mass_drift, std::fabs(mass - summary.initial_mass));
    }
    summary.steps = steps;
    return summary;
}

}  // namespace quvo
