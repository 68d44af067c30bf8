// Speed of the element-wise phases on a 128^3 grid: on the default pool, on a
// one-worker dedicated pool, and against a plain memcpy of the buffer each phase
// writes; plus the fixed cost of a dedicated-pool call on an empty loop, and of
// calls with thousands of workers against plainly starting and joining as many
// threads.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <pthread.h>
#include <random>
#include <vector>

#include "grid/buffer.hpp"
#include "kernel/phases.hpp"
#include "threading/parallel.hpp"
#include "threading/pool.hpp"
#include "threading/runner.hpp"

namespace {

using quvo::complex128;
using quvo::Threads;

// The best of `reps` runs, in milliseconds: the least disturbed one.
double best_ms(int reps, const std::function<void()>& run) {
    // Starts far above any real time, so the first run always becomes the best; later runs replace
    // it only when faster.
    double best = 1e300;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

// Starts `count` threads that do nothing, with the workers' stack size, and joins them.
void plain_threads(std::size_t count) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Same stack size as the pool's workers, so the plain-thread baseline pays the same per-thread
    // stack setup as a dedicated-pool call.
    pthread_attr_setstacksize(&attr, quvo::worker_stack_size());
    std::vector<pthread_t> threads(count);
    std::size_t started = 0;
    for (; started < count; ++started) {
        // A lambda without captures converts to the plain function pointer pthread_create needs.
        // The first failure stops the loop, so `started` counts only threads that really exist.
        if (pthread_create(&threads[started], &attr, [](void*) -> void* { return nullptr; }, nullptr) != 0) {
            break;
        }
    }
    pthread_attr_destroy(&attr);
    // Joins only the threads that started, so a failed create never joins an unset handle.
    for (std::size_t i = 0; i < started; ++i) pthread_join(threads[i], nullptr);
    // A shortfall is printed because the plain time then covers fewer threads than the pool call
    // it is compared with.
    if (started != count) std::printf("  (only %zu of %zu threads started)\n", started, count);
}

}  // namespace

int main() {
    // 128^3 = 2,097,152 points: 32 MiB of complex values, 16 MiB of doubles.
    constexpr std::size_t n = 128 * 128 * 128;
    constexpr int reps = 15;

    quvo::Buffer<complex128> psi(n);
    quvo::Buffer<complex128> work(n);
    // copy and copy_real are only memcpy targets, one for each element size a phase writes.
    quvo::Buffer<complex128> copy(n);
    quvo::Buffer<double> potential(n);
    quvo::Buffer<double> k_squared(n);
    quvo::Buffer<double> copy_real(n);
    // Fixed seed: every run times the same data. potential lies in [-10, 10] and k_squared in [0,
    // 200].
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (std::size_t i = 0; i < n; ++i) {
        psi[i] = complex128(u(rng), u(rng));
        potential[i] = 10.0 * u(rng);
        k_squared[i] = 100.0 * (u(rng) + 1.0);
    }
    const double dt = 1e-3;

    // written_bytes is the size of the buffer a phase writes. It sets the size of that phase's
    // memcpy baseline.
    struct Phase {
        const char* name;
        std::function<void(Threads)> run;
        std::size_t written_bytes;
    };
    const Phase phases[] = {
        {"density_to_work", [&](Threads t) { quvo::density_to_work(t, work.span(), psi.span()); },
         n * sizeof(complex128)},
        {"potential_from_work",
         [&](Threads t) { quvo::potential_from_work(t, work.span(), potential.span()); },
         n * sizeof(double)},
        {"potential_half_kick",
         [&](Threads t) { quvo::potential_half_kick(t, psi.span(), dt, potential.span()); },
         n * sizeof(complex128)},
        {"kinetic_step", [&](Threads t) { quvo::kinetic_step(t, psi.span(), dt, k_squared.span()); },
         n * sizeof(complex128)},
        {"density_stats", [&](Threads t) { (void)quvo::density_stats(t, psi.span()); },
         n * sizeof(complex128)},
    };

    // Brings the default pool up outside the timings.
    (void)quvo::density_stats(std::nullopt, psi.span());
    std::printf("128^3 = %zu points, default pool of %zu workers, best of %d runs\n\n", n,
                quvo::default_pool().num_threads(), reps);
    std::printf("%-22s %12s %12s %9s %12s %12s\n", "phase", "default ms", "threads=1 ms", "speed-up",
                "memcpy ms", "default/copy");
    for (const Phase& phase : phases) {
        // std::nullopt runs on the default pool; Threads{1} runs on a dedicated pool with one
        // worker.
        const double pooled = best_ms(reps, [&] { phase.run(std::nullopt); });
        const double single = best_ms(reps, [&] { phase.run(Threads{1}); });
        const double copied = best_ms(reps, [&] {
            // Only potential_from_work writes doubles, so a size of n doubles (16 MiB) copies the
            // real buffer. Every other phase copies 32 MiB of complex values.
            if (phase.written_bytes == n * sizeof(double)) {
                std::memcpy(copy_real.data(), potential.data(), phase.written_bytes);
            } else {
                std::memcpy(copy.data(), psi.data(), phase.written_bytes);
            }
        });
        // speed-up is single over pooled. default/copy is pooled over memcpy time, so 1.0x means
        // the phase runs as fast as copying what it writes.
        std::printf("%-22s %12.3f %12.3f %8.2fx %12.3f %11.2fx\n", phase.name, pooled, single,
                    single / pooled, copied, pooled / copied);
    }

    std::printf("\ndedicated-pool call on an empty loop\n");
    for (const std::uint64_t workers : {1u, 2u, 8u}) {
        const double ms = best_ms(200, [&] {
            // Empty spans give the loop no work, so the time is the fixed cost of one
            // dedicated-pool call, printed in microseconds as ms * 1e3.
            quvo::with_thread_pool(Threads{workers}, [&] {
                quvo::parallel_for_zip(std::span<double>(), std::span<const double>(),
                                       [](std::span<double>, std::span<const double>) {});
            });
        });
        std::printf("  threads=%-3llu %9.1f us\n", static_cast<unsigned long long>(workers), ms * 1e3);
    }

    // A call's cost should grow linearly with its worker count, as starting
    // and joining plain threads does.
    std::printf("\ndedicated-pool call on an 8-element loop with many workers, best of 3\n");
    std::printf("%-8s %12s %12s %12s\n", "workers", "call ms", "plain ms", "call/plain");
    std::vector<double> tiny(8, 1.0);
    double first_call = 0;
    double last_call = 0;
    for (const std::uint64_t workers : {1000u, 4000u, 16000u}) {
        const double call = best_ms(3, [&] {
            quvo::with_thread_pool(Threads{workers}, [&] {
                // Both spans view the same eight-element vector, so each worker count times almost
                // no work, only setting up and joining the workers.
                quvo::parallel_for_zip(std::span<double>(tiny), std::span<const double>(tiny),
                                       [](std::span<double> w, std::span<const double> r) {
                                           for (std::size_t i = 0; i < w.size(); ++i) w[i] = r[i] + 0.0;
                                       });
            });
        });
        const double plain = best_ms(3, [&] { plain_threads(workers); });
        // first_call keeps the 1000-worker time, since 0 marks it as unset; last_call ends holding
        // the 16000-worker time.
        if (first_call == 0) first_call = call;
        last_call = call;
        std::printf("%-8llu %12.1f %12.1f %11.2fx\n", static_cast<unsigned long long>(workers), call, plain,
                    call / plain);
    }
    // The worker counts differ by 16000 / 1000 = 16, so a ratio near 16 means the call's cost
    // grows linearly with its workers.
    std::printf("time(16000) / time(1000) = %.1f (linear: 16)\n", last_call / first_call);
    return 0;
}
