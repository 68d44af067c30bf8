// Time of one split step against three forward+inverse transform pairs of the
// same backend, per grid size and thread setting, and a kernel's memory.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kernel/kernel.hpp"
#include "kernel/phases.hpp"

using namespace quvo;

namespace {

template <class F>
double median_seconds(int reps, F&& f) {
    std::vector<double> t;
    for (int r = 0; r < reps; ++r) {
        const auto a = std::chrono::steady_clock::now();
        f();
        const auto b = std::chrono::steady_clock::now();
        t.push_back(std::chrono::duration<double>(b - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// VmRSS (resident now) or VmHWM (the process's peak resident size), in KiB.
long status_kib(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
    }
    return -1;
}

std::vector<complex128> field(std::size_t n) {
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<complex128> f(n);
    for (auto& v : f) v = {u(rng), u(rng)};
    return f;
}

}  // namespace

int main() {
    const std::uint64_t cores = std::max(1u, std::thread::hardware_concurrency());
    {
        // Measured first, in a fresh process: the peak that building a kernel and
        // stepping with it adds beside the caller's field.
        const std::uint64_t n = 128, count = n * n * n;
        auto psi = field(count);
        const long before = status_kib("VmHWM:");
        Kernel k = std::move(Kernel::create(Grid{{n, n, n}, {128.0, 128.0, 128.0}}, Config{0.05, 1.0, {}})).value();
        (void)k.step(psi);
        const long peak = status_kib("VmHWM:");
        std::printf("kernel at 128^3: peak %.1f MiB beside the field (40*N = %.1f MiB)\n\n",
                    (peak - before) / 1024.0, 40.0 * count / (1024.0 * 1024.0));
    }
    std::printf("%-6s %-10s %12s %12s %8s\n", "grid", "threads", "step [ms]", "3 fft [ms]", "ratio");
    for (std::uint64_t n : {64u, 128u}) {
        // Unit spacing and a step whose largest kinetic phase |k|^2 dt stays
        // near 1.5 rad: the regime a resolved simulation runs in.
        const double box = static_cast<double>(n);
        const Grid grid{{n, n, n}, {box, box, box}};
        auto psi = field(n * n * n);
        const int reps = n == 64 ? 21 : 7;
        for (Threads t : {Threads{}, Threads{1}, Threads{cores}}) {
            Kernel k = std::move(Kernel::create(grid, Config{0.05, 1.0, t})).value();
            (void)k.step(psi);  // warm up: the default pool, page faults
            const double step = median_seconds(reps, [&] { (void)k.step(psi); });
            const double ffts = median_seconds(reps, [&] {
                for (int i = 0; i < 3; ++i) {
                    (void)k.fft.forward(psi);
                    (void)k.fft.inverse(psi);
                }
            });
            const std::string label = t ? std::to_string(*t) : std::string("default");
            std::printf("%-6s %-10s %12.3f %12.3f %8.2f\n", (std::to_string(n) + "^3").c_str(), label.c_str(),
                        step * 1e3, ffts * 1e3, step / ffts);
        }
    }
    return 0;
}
