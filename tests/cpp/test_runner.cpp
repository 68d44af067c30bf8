// The phase runner: which pool a phase runs in, that dedicated pools leave no
// thread behind, and the fatal error when a pool's threads cannot be started.
// Scenarios that need a fresh process (no default pool yet, or a hostile
// environment) re-run this binary as a child, selected by QUVO_TEST_CHILD.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "grid/fatal.hpp"
#include "kernel/phases.hpp"
#include "threading/parallel.hpp"
#include "threading/runner.hpp"

extern char** environ;

namespace quvo {
namespace {

std::size_t thread_count() {
    std::size_t count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

// A joined thread can linger in /proc for a moment after pthread_join returns,
// while the kernel finishes reaping it; give it that moment, boundedly.
std::size_t settled_thread_count(std::size_t expected) {
    std::size_t count = thread_count();
    for (int i = 0; i < 2000 && count != expected; ++i) {
        usleep(1000);
        count = thread_count();
    }
    return count;
}

// ---- child scenarios ----

// Sanitizer runtimes start a helper thread with the first thread of a process;
// starting one thread first keeps it out of the counts that follow.
void warm_up_threads() { std::thread([] {}).join(); }

// Room for a few more 2 MiB stacks, but not for dozens.
void limit_address_space() {
    std::ifstream status("/proc/self/status");
    std::string line;
    unsigned long vm_kib = 0;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stoul(line.substr(7));
    }
    const rlim_t limit = (vm_kib + 24 * 1024) * 1024;
    const rlimit rl{limit, limit};
    setrlimit(RLIMIT_AS, &rl);
}

// A phase whose pool cannot start a thread must not run; the marker says the
// buffer was left alone after the fatal error arrived and no worker was left.
int child_pool_refused(std::uint64_t threads, bool tight_address_space) {
    warm_up_threads();
    const std::size_t before = thread_count();
    std::vector<complex128> psi(16, complex128(1.0, 2.0));
    const std::vector<double> potential(16, 3.0);
    if (tight_address_space) limit_address_space();
    try {
        potential_half_kick(threads, psi, 0.5, potential);
    } catch (const FatalError&) {
        for (const complex128& z : psi) {
            if (z != complex128(1.0, 2.0)) return 1;
        }
        const bool joined = settled_thread_count(before) == before;
        std::printf("psi untouched, %s\n", joined ? "workers joined" : "workers left running");
        return 0;
    }
    return 2;
}

// The first default-path call creates the default pool even for a loop of no
// element or one, and runs that loop on the calling thread.
int child_default_pool_on_short_loop(std::size_t length) {
    warm_up_threads();
    const std::size_t before = thread_count();
    std::vector<double> out(length, 0.0);
    const std::vector<double> in(length, 5.0);
    std::thread::id ran_on;
    with_thread_pool(std::nullopt, [&] {
        parallel_for_zip(std::span<double>(out), std::span<const double>(in),
                         [&](std::span<double> w, std::span<const double> r) {
                             ran_on = std::this_thread::get_id();
                             for (std::size_t i = 0; i < w.size(); ++i) w[i] = r[i];
                         });
    });
    const bool on_caller = ran_on == std::this_thread::get_id();
    std::printf("before %zu after %zu caller %d value %g\n", before, thread_count(), on_caller ? 1 : 0,
                length == 0 ? 5.0 : out[0]);
    return 0;
}

[[maybe_unused]] const bool child_ran = [] {
    const char* mode = std::getenv("QUVO_TEST_CHILD");
    if (mode == nullptr) return false;
    int rc = 3;
    if (std::strcmp(mode, "refused") == 0) rc = child_pool_refused(4, false);
    if (std::strcmp(mode, "refused-partly") == 0) rc = child_pool_refused(64, true);
    if (std::strcmp(mode, "default-pool-0") == 0) rc = child_default_pool_on_short_loop(0);
    if (std::strcmp(mode, "default-pool-1") == 0) rc = child_default_pool_on_short_loop(1);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(rc);
}();

struct ChildResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

ChildResult run_child(const std::string& mode, const std::vector<std::string>& extra_env) {
    std::vector<std::string> env_text = {"QUVO_TEST_CHILD=" + mode};
    for (const std::string& e : extra_env) env_text.push_back(e);
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "QUVO_", 5) != 0) env_text.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    char out_path[] = "/tmp/quvo_child_out_XXXXXX";
    char err_path[] = "/tmp/quvo_child_err_XXXXXX";
    const int out_fd = mkstemp(out_path);
    const int err_fd = mkstemp(err_path);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, nullptr};
    pid_t pid = 0;
    ChildResult result;
    if (posix_spawn(&pid, exe, &actions, nullptr, argv, envp.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out_fd);
    close(err_fd);
    result.out = slurp(out_path);
    result.err = slurp(err_path);
    unlink(out_path);
    unlink(err_path);
    return result;
}

// ---- tests ----

TEST(Runner, AbsentAndZeroRunThePhaseOnTheCaller) {
    for (const std::optional<std::uint64_t> threads : {std::optional<std::uint64_t>{}, {0}}) {
        const auto [id, workers] = with_thread_pool(threads, [] {
            return std::make_pair(std::this_thread::get_id(), current_num_threads());
        });
        EXPECT_EQ(id, std::this_thread::get_id());
        EXPECT_EQ(workers, default_pool().num_threads());
    }
}

TEST(Runner, DedicatedPoolRunsThePhaseOnItsWorkersAndJoinsThem) {
    warm_up_threads();
    const std::size_t before = thread_count();
    for (const std::uint64_t n : {1u, 2u, 3u, 8u}) {
        const auto [id, workers] = with_thread_pool(std::optional<std::uint64_t>(n), [] {
            return std::make_pair(std::this_thread::get_id(), current_num_threads());
        });
        EXPECT_NE(id, std::this_thread::get_id());
        EXPECT_EQ(workers, n);
        EXPECT_EQ(settled_thread_count(before), before) << n;
    }
}

TEST(Runner, DefaultPoolIsCreatedByALoopOfNoneOrOneElement) {
    struct Case {
        const char* mode;
        const char* env;
        unsigned workers;
    };
    const Case cases[] = {
        {"default-pool-0", "QUVO_NUM_THREADS=3", 3},
        {"default-pool-1", "QUVO_NUM_THREADS=3", 3},
        {"default-pool-1", "QUVO_NUM_CPUS=2", 2},
    };
    for (const Case& c : cases) {
        const ChildResult child = run_child(c.mode, {c.env});
        ASSERT_EQ(child.exit_code, 0) << child.err;
        unsigned before = 0;
        unsigned after = 0;
        int on_caller = 0;
        double value = 0;
        ASSERT_EQ(std::sscanf(child.out.c_str(), "before %u after %u caller %d value %lg", &before,
                              &after, &on_caller, &value),
                  4)
            << child.out;
        EXPECT_EQ(after, before + c.workers) << c.mode << " " << c.env;
        EXPECT_EQ(on_caller, 1) << c.mode;
        EXPECT_EQ(value, 5.0) << c.mode;
    }
}

TEST(Runner, RefusedThreadIsFatalAndThePhaseDoesNotRun) {
    struct Case {
        const char* mode;
        std::vector<std::string> env;
    };
    std::vector<Case> cases = {
        // No address space is that large: pthread_create cannot map the stack.
        {"refused", {"QUVO_MIN_STACK=1125899906842624"}},
    };
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Sanitizers reserve vast address ranges, so an address-space limit only
    // works without them. Here some workers start before one is refused.
    cases.push_back({"refused-partly", {}});
#endif
    for (const Case& c : cases) {
        const ChildResult child = run_child(c.mode, c.env);
        EXPECT_EQ(child.exit_code, 0) << c.mode << "\n" << child.err;
        EXPECT_EQ(child.out, "psi untouched, workers joined\n") << c.mode;
        EXPECT_NE(child.err.find("building the scoped thread pool failed: failed to spawn thread: "),
                  std::string::npos)
            << child.err;
        EXPECT_NE(child.err.find("(os error "), std::string::npos) << child.err;
        EXPECT_NE(child.err.find("src/threading/"), std::string::npos) << child.err;
    }
}

}  // namespace
}  // namespace quvo
