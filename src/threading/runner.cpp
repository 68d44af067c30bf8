/*
 * Builds the pool that with_thread_pool uses for one call; a null result from ThreadPool::build
 * ends in fatal with the build error's description.
 */
#include "threading/runner.hpp"

#include "grid/fatal.hpp"

namespace quvo {

std::unique_ptr<ThreadPool> build_scoped_pool(std::uint64_t workers) {
    ThreadPool::BuildError error;
    std::unique_ptr<ThreadPool> pool = ThreadPool::build(workers, error);
    if (!pool) fatal("building the scoped thread pool failed: " + error.description());
    return pool;
}

}  // namespace quvo
