// A child made by fork() has none of its parent's pool workers: the default pool
// must be built again there instead of waiting forever for workers that do not exist.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "kernel/phases.hpp"

namespace quvo {
namespace {

// Neither sanitizer runtime of this compiler supports a multi-threaded fork:
// ThreadSanitizer refuses new threads after it, and AddressSanitizer does not
// lock its allocator around it, so a child forked while a worker was freeing
// memory waits forever on that lock.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

std::vector<complex128> ones(std::size_t n) { return std::vector<complex128>(n, complex128(3.0, 4.0)); }

TEST(DefaultPoolAfterFork, ChildBuildsItsOwnPool) {
    if (sanitized) GTEST_SKIP() << "the sanitizer runtime does not support a multi-threaded fork";
    const std::size_t n = 1 << 16;
    const std::vector<complex128> psi = ones(n);
    ASSERT_EQ(density_stats(std::nullopt, psi).sum, 25.0 * n);  // the parent's pool is up

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(20);  // a child stuck on the parent's pool ends by SIGALRM
        const std::vector<complex128> mine = ones(n);
        std::vector<complex128> work(n);
        density_to_work(std::nullopt, work, mine);
        const bool right = density_stats(std::nullopt, mine).sum == 25.0 * n && work[n - 1] == complex128(25.0, 0.0);
        _exit(right ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(density_stats(std::nullopt, psi).sum, 25.0 * n);  // the parent's pool still serves
}

}  // namespace
}  // namespace quvo
