// The phase runner: every parallel phase of the solver goes through
// with_thread_pool, which picks the pool its loop runs in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

#include "threading/pool.hpp"

namespace quvo {

// A pool of capped_worker_count(workers) threads for one call. A thread that
// cannot be started is a fatal error, raised after the started ones are joined.
std::unique_ptr<ThreadPool> build_scoped_pool(std::uint64_t workers);

// With `threads` present and not 0: a pool of that many workers is built for
// this call, `phase` runs on one of them while the caller blocks, and every
// worker has been stopped and joined before the call returns. Otherwise `phase`
// runs on the calling thread and its loop goes to the default pool.
// Phases do not nest: this is never called from a pool worker.
template <class Phase>
std::invoke_result_t<Phase&> with_thread_pool(std::optional<std::uint64_t> threads, Phase&& phase) {
    if (threads.has_value() && *threads != 0) {
        const std::unique_ptr<ThreadPool> pool = build_scoped_pool(*threads);
        return pool->install(phase);
    }
    return phase();
}

}  // namespace quvo
