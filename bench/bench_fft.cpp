// One forward plus one inverse 3-D transform of the backend (its inverse scaling
// included) against FFTW's own best single-threaded in-place 3-D plan
// (FFTW_MEASURE) of the same size, measured in the same run. Prints a table of
// medians and their ratio. Argument: repetitions (default 21).
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "fft/fft_backend.hpp"
#include "grid/buffer.hpp"
#include "grid/records.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Medians of `a` and `b`, timed alternately so that both see the same load;
// `after_b` runs untimed after each `b`.
template <class A, class B, class C>
std::pair<double, double> median_seconds(int repetitions, A&& a, B&& b, C&& after_b) {
    a();  // warm caches and pages
    b();
    after_b();
    std::vector<double> ta, tb;
    const auto time = [](auto&& f) {
        const auto start = Clock::now();
        f();
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    for (int r = 0; r < repetitions; ++r) {
        ta.push_back(time(a));
        tb.push_back(time(b));
        after_b();
    }
    std::sort(ta.begin(), ta.end());
    std::sort(tb.begin(), tb.end());
    return {ta[ta.size() / 2], tb[tb.size() / 2]};
}

void fill(quvo::Buffer<quvo::complex128>& b) {
    std::mt19937_64 gen(1);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = {u(gen), u(gen)};
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(3, std::atoi(argv[1])) : 21;
    std::printf("%-8s %14s %14s %8s\n", "size", "quvo ms", "fftw3d ms", "ratio");
    for (const std::uint64_t n : {64u, 96u, 100u, 128u}) {
        const std::array<std::uint64_t, 3> shape{n, n, n};
        const std::uint64_t points = quvo::point_count(shape);
        quvo::Buffer<quvo::complex128> data(points);
        fill(data);

        auto made = quvo::FftBackend::create(shape);
        if (!made.ok()) return 1;
        const quvo::FftBackend& fft = made.value();

        // A buffer of its own, so that neither side runs on the other's cache.
        quvo::Buffer<quvo::complex128> other(points);
        fill(other);
        auto* p = reinterpret_cast<fftw_complex*>(other.data());
        const int m = static_cast<int>(n);
        fftw_plan fwd = fftw_plan_dft_3d(m, m, m, p, p, FFTW_FORWARD, FFTW_MEASURE);
        fftw_plan inv = fftw_plan_dft_3d(m, m, m, p, p, FFTW_BACKWARD, FFTW_MEASURE);
        fill(other);  // measuring overwrote it

        const auto [ours, theirs] = median_seconds(
            repetitions,
            [&] {
                (void)fft.forward(data.span());
                (void)fft.inverse(data.span());
            },
            [&] {
                fftw_execute(fwd);
                fftw_execute(inv);
            },
            // FFTW does not scale: undo its factor N so the values stay finite.
            [&] {
                const double s = 1.0 / static_cast<double>(points);
                double* parts = reinterpret_cast<double*>(other.data());
                for (std::size_t i = 0; i < 2 * points; ++i) parts[i] *= s;
            });
        fftw_destroy_plan(fwd);
        fftw_destroy_plan(inv);

        char label[32];
        std::snprintf(label, sizeof label, "%llu^3", static_cast<unsigned long long>(n));
        std::printf("%-8s %14.3f %14.3f %8.2f\n", label, ours * 1e3, theirs * 1e3, ours / theirs);
        std::fflush(stdout);
    }
    return 0;
}
