// The work-stealing pool: its sizing rules, join, and the two parallel loops'
// contract (every index once, cuts at floor(m/2), lower piece on the left).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "threading/parallel.hpp"
#include "threading/pool.hpp"
#include "threading/runner.hpp"

namespace quvo {
namespace {

TEST(Pool, WorkerCountIsCappedAt65535) {
    const std::pair<std::uint64_t, std::size_t> cases[] = {
        {0, 0}, {1, 1}, {8, 8}, {65535, 65535}, {65536, 65535}, {1u << 20, 65535},
        {UINT64_MAX, 65535},
    };
    for (const auto& [requested, expected] : cases) {
        EXPECT_EQ(capped_worker_count(requested), expected) << requested;
    }
}

TEST(Pool, DefaultSizeFromEnvironment) {
    struct Case {
        const char* num_threads;
        const char* num_cpus;
        std::size_t processors;
        std::size_t expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, 6, 6},
        {"3", nullptr, 6, 3},
        {"3", "5", 6, 3},           // the first variable wins
        {"0", "5", 6, 6},           // 0 means the processor count, not the second variable
        {nullptr, "5", 6, 5},
        {"many", "5", 6, 5},        // not a number: as if absent
        {"", "5", 6, 5},
        {"-2", "5", 6, 5},
        {"4 ", "5", 6, 5},
        {"99999999999999999999", "5", 6, 5},  // does not fit in 64 bits
        {nullptr, "0", 6, 6},
        {nullptr, "x", 6, 6},
        {"+4", nullptr, 6, 4},
        {"100000", nullptr, 6, 65535},
        {nullptr, "70000", 6, 65535},
        {nullptr, nullptr, 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(default_pool_size(c.num_threads, c.num_cpus, c.processors), c.expected)
            << (c.num_threads ? c.num_threads : "(absent)") << " / "
            << (c.num_cpus ? c.num_cpus : "(absent)");
    }
    EXPECT_GE(available_processors(), 1u);
}

TEST(Pool, StackSizeFromEnvironment) {
    const std::pair<const char*, std::size_t> cases[] = {
        {nullptr, 2097152}, {"", 2097152}, {"lots", 2097152}, {"1m", 2097152},
        {"8388608", 8388608},
        // Below the floor the pool's recursion needs: raised to it.
        {"0", min_worker_stack}, {"1", min_worker_stack}, {"16384", min_worker_stack},
        {"65536", min_worker_stack}, {"262143", min_worker_stack}, {"262144", 262144}, {"262145", 262145},
        // Far beyond any address space: kept, so that starting a worker fails.
        {"1125899906842624", 1125899906842624},
    };
    EXPECT_EQ(min_worker_stack, 262144u);
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(stack_size_from(text), expected) << (text ? text : "(absent)");
    }
}

// A sum over [lo, hi) by recursive joins, down to single elements.
std::uint64_t join_sum(std::uint64_t lo, std::uint64_t hi) {
    if (hi - lo == 1) return lo;
    const std::uint64_t mid = lo + (hi - lo) / 2;
    std::uint64_t left = 0;
    std::uint64_t right = 0;
    join([&] { left = join_sum(lo, mid); }, [&] { right = join_sum(mid, hi); });
    return left + right;
}

TEST(Pool, JoinRunsBothClosures) {
    for (const std::optional<std::uint64_t> threads : {std::optional<std::uint64_t>{}, {1}, {4}}) {
        const std::uint64_t sum = with_thread_pool(threads, [] { return join_sum(0, 5000); });
        EXPECT_EQ(sum, 5000u * 4999u / 2);
    }
}

TEST(Pool, JoinWaitsForBothHalvesThenRethrows) {
    std::atomic<int> finished{0};
    auto run = [&] {
        join([&] { throw std::runtime_error("lower"); },
             [&] { finished.fetch_add(1); });
    };
    EXPECT_THROW(with_thread_pool(std::uint64_t{3}, run), std::runtime_error);
    EXPECT_EQ(finished.load(), 1);
}

// When a thief ran the second half and it threw, the joining worker gets that
// exception; when the first half threw too, the joiner's own exception wins.
TEST(Pool, JoinRethrowsWhatTheStolenHalfThrew) {
    struct Case {
        bool lower_throws;
        const char* expected;
    };
    const Case cases[] = {{false, "upper"}, {true, "lower"}};
    for (const Case& c : cases) {
        for (const std::uint64_t workers : {2u, 4u}) {
            std::atomic<bool> upper_started{false};
            std::atomic<bool> upper_migrated{false};
            std::string caught;
            with_thread_pool(workers, [&] {
                try {
                    join_context(
                        [&](bool) {
                            // Keep the first half busy until a thief has the second
                            // (bounded: a pool that never steals fails below).
                            for (long spin = 0; spin < 2'000'000'000L && !upper_started.load(); ++spin) {
                                std::this_thread::yield();
                            }
                            if (c.lower_throws) throw std::runtime_error("lower");
                        },
                        [&](bool migrated) {
                            upper_migrated.store(migrated);
                            upper_started.store(true);
                            throw std::runtime_error("upper");
                        });
                } catch (const std::runtime_error& e) {
                    caught = e.what();
                }
            });
            EXPECT_TRUE(upper_migrated.load()) << workers;
            EXPECT_EQ(caught, c.expected) << workers;
        }
    }
}

TEST(Pool, IdleWorkersTakeOverUpperHalves) {
    // Four single-element pieces on four workers: each piece waits until all four
    // have started, which only happens if the other workers stole their halves.
    // The wait is bounded so that a pool that never steals fails instead of hanging.
    constexpr int workers = 4;
    std::atomic<int> started{0};
    std::atomic<int> saw_all{0};
    std::vector<int> items(workers);
    with_thread_pool(std::uint64_t{workers}, [&] {
        parallel_for_zip(std::span<int>(items), std::span<const int>(items),
                         [&](std::span<int>, std::span<const int>) {
                             started.fetch_add(1);
                             for (long spin = 0; spin < 2'000'000'000L && started.load() < workers; ++spin) {
                                 std::this_thread::yield();
                             }
                             if (started.load() == workers) saw_all.fetch_add(1);
                         });
    });
    EXPECT_EQ(saw_all.load(), workers);
}

// Pool settings every loop test runs with: the default pool and dedicated ones.
const std::optional<std::uint64_t> thread_settings[] = {std::nullopt, 0, 1, 2, 3, 8};
const std::size_t lengths[] = {0, 1, 2, 3, 7, 1000, 4097};

TEST(ParallelForZip, EveryPairOnceAndTheLongerTailUntouched) {
    for (const auto threads : thread_settings) {
        for (const std::size_t n : lengths) {
            // The written span is longer: its tail must stay as it was.
            std::vector<std::int64_t> write(n + 5, -1);
            std::vector<std::int64_t> read(n);
            std::iota(read.begin(), read.end(), 0);
            with_thread_pool(threads, [&] {
                parallel_for_zip(std::span<std::int64_t>(write), std::span<const std::int64_t>(read),
                                 [](std::span<std::int64_t> w, std::span<const std::int64_t> r) {
                                     ASSERT_EQ(w.size(), r.size());
                                     for (std::size_t i = 0; i < w.size(); ++i) w[i] += r[i] + 1;
                                 });
            });
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(write[i], static_cast<std::int64_t>(i)) << i;
            for (std::size_t i = n; i < n + 5; ++i) ASSERT_EQ(write[i], -1) << i;

            // And the other way round: a shorter written span bounds the loop.
            std::vector<std::int64_t> short_write(n / 2, 0);
            with_thread_pool(threads, [&] {
                parallel_for_zip(std::span<std::int64_t>(short_write), std::span<const std::int64_t>(read),
                                 [](std::span<std::int64_t> w, std::span<const std::int64_t> r) {
                                     for (std::size_t i = 0; i < w.size(); ++i) w[i] = r[i] + 1;
                                 });
            });
            for (std::size_t i = 0; i < n / 2; ++i) ASSERT_EQ(short_write[i], static_cast<std::int64_t>(i + 1));
        }
    }
}

// The partial result of a piece: the index range it covers. Folding checks that
// a piece is walked in index order; combining checks that siblings are adjacent,
// the lower one on the left, and that the cut fell at floor(m/2).
struct Span {
    std::int64_t lo = -1;  // -1: the identity, no element yet
    std::int64_t hi = -1;
    bool ok = true;
};

Span fold_span(Span acc, std::span<const std::int64_t> piece) {
    for (const std::int64_t index : piece) {
        if (acc.lo < 0) {
            acc.lo = index;
        } else if (index != acc.hi) {
            acc.ok = false;
        }
        acc.hi = index + 1;
    }
    return acc;
}

Span combine_span(Span left, Span right) {
    const std::int64_t m = right.hi - left.lo;
    const bool ok = left.ok && right.ok && left.hi == right.lo && left.hi - left.lo == m / 2;
    return {left.lo, right.hi, ok};
}

TEST(ParallelMapReduce, PiecesAreHalvedAndCombinedLowerFirst) {
    for (const auto threads : thread_settings) {
        for (const std::size_t n : lengths) {
            std::vector<std::int64_t> data(n);
            std::iota(data.begin(), data.end(), 0);
            const Span whole = with_thread_pool(threads, [&] {
                return parallel_map_reduce(std::span<const std::int64_t>(data), Span{}, fold_span,
                                           combine_span);
            });
            if (n == 0) {
                EXPECT_EQ(whole.lo, -1);
                continue;
            }
            EXPECT_TRUE(whole.ok) << n;
            EXPECT_EQ(whole.lo, 0);
            EXPECT_EQ(whole.hi, static_cast<std::int64_t>(n));
        }
    }
}

// Far more workers than processors, most of them idle: the call must still
// finish, with every element once and the cuts where they belong, on a loop
// shorter than the pool and on one long enough to be cut among many workers.
TEST(Pool, ManyWorkersFinishShortAndLongLoops) {
    constexpr std::uint64_t workers = 2000;
    for (const std::size_t n : {std::size_t{8}, std::size_t{1} << 16}) {
        SCOPED_TRACE(n);
        std::vector<std::int64_t> read(n);
        std::iota(read.begin(), read.end(), 0);
        std::vector<std::int64_t> write(n, -1);
        const auto [pool_size, whole] = with_thread_pool(workers, [&] {
            parallel_for_zip(std::span<std::int64_t>(write), std::span<const std::int64_t>(read),
                             [](std::span<std::int64_t> w, std::span<const std::int64_t> r) {
                                 for (std::size_t i = 0; i < w.size(); ++i) w[i] += r[i] + 1;
                             });
            const Span span = parallel_map_reduce(std::span<const std::int64_t>(read), Span{}, fold_span,
                                                  combine_span);
            return std::make_pair(current_num_threads(), span);
        });
        EXPECT_EQ(pool_size, workers);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(write[i], static_cast<std::int64_t>(i)) << i;
        EXPECT_TRUE(whole.ok);
        EXPECT_EQ(whole.lo, 0);
        EXPECT_EQ(whole.hi, static_cast<std::int64_t>(n));
    }
    EXPECT_EQ(with_thread_pool(workers, [] { return join_sum(0, 5000); }), 5000u * 4999u / 2);
}

TEST(ParallelMapReduce, SeveralCallersShareTheDefaultPool) {
    constexpr std::size_t n = 1 << 16;
    std::vector<double> data(n);
    std::iota(data.begin(), data.end(), 0.0);
    const double expected = double(n) * double(n - 1) / 2;  // exact: below 2^53

    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int round = 0; round < 10; ++round) {
                const double sum = parallel_map_reduce(
                    std::span<const double>(data), 0.0,
                    [](double acc, std::span<const double> piece) {
                        for (const double v : piece) acc += v;
                        return acc;
                    },
                    [](double a, double b) { return a + b; });
                std::vector<double> out(n, 0.0);
                parallel_for_zip(std::span<double>(out), std::span<const double>(data),
                                 [](std::span<double> w, std::span<const double> r) {
                                     for (std::size_t i = 0; i < w.size(); ++i) w[i] = 2 * r[i];
                                 });
                const double doubled = std::accumulate(out.begin(), out.end(), 0.0);
                if (sum != expected || doubled != 2 * expected) wrong.fetch_add(1);
            }
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace quvo
