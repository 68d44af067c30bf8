// The phase runner: which pool a phase runs in, that dedicated pools leave no
// thread behind, and the fatal error when a pool's threads cannot be started.
// Scenarios that need a fresh process (no default pool yet, or a hostile
// environment) re-run this binary as a child, selected by QUVO_TEST_CHILD.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "grid/fatal.hpp"
#include "kernel/kernel.hpp"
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
// starting one thread first keeps it out of the counts that follow. Returns the
// count once the joined thread has left /proc, which may take a moment.
std::size_t warm_up_threads() {
    pid_t tid = 0;
    std::thread([&] { tid = static_cast<pid_t>(syscall(SYS_gettid)); }).join();
    const std::string entry = "/proc/self/task/" + std::to_string(tid);
    for (int i = 0; i < 2000 && access(entry.c_str(), F_OK) == 0; ++i) usleep(1000);
    return thread_count();
}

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

// The buffers every phase of a failing call reads or writes.
struct PhaseBuffers {
    std::vector<complex128> psi = std::vector<complex128>(16, complex128(1.0, 2.0));
    std::vector<complex128> work = std::vector<complex128>(16, complex128(5.0, 6.0));
    std::vector<double> potential = std::vector<double>(16, 3.0);
    std::vector<double> k_squared = std::vector<double>(16, 4.0);

    bool untouched() const {
        const PhaseBuffers fresh;
        return psi == fresh.psi && work == fresh.work && potential == fresh.potential &&
               k_squared == fresh.k_squared;
    }
};

struct PhaseCall {
    const char* name;
    void (*run)(Threads threads, PhaseBuffers& b);
};

const PhaseCall phase_calls[] = {
    {"density_to_work", [](Threads t, PhaseBuffers& b) { density_to_work(t, b.work, b.psi); }},
    {"potential_from_work", [](Threads t, PhaseBuffers& b) { potential_from_work(t, b.work, b.potential); }},
    {"potential_half_kick", [](Threads t, PhaseBuffers& b) { potential_half_kick(t, b.psi, 0.5, b.potential); }},
    {"kinetic_step", [](Threads t, PhaseBuffers& b) { kinetic_step(t, b.psi, 0.5, b.k_squared); }},
    {"density_stats", [](Threads t, PhaseBuffers& b) { (void)density_stats(t, b.psi); }},
};

// A phase whose pool cannot start a thread must not run; the marker says the
// buffers were left alone after the fatal error arrived and no worker was left.
int child_pool_refused(const char* phase, std::uint64_t threads, bool tight_address_space) {
    const PhaseCall* call = nullptr;
    for (const PhaseCall& c : phase_calls) {
        if (std::strcmp(c.name, phase) == 0) call = &c;
    }
    if (call == nullptr) return 3;
    const std::size_t before = warm_up_threads();
    PhaseBuffers buffers;
    if (tight_address_space) limit_address_space();
    try {
        call->run(threads, buffers);
    } catch (const FatalError&) {
        if (!buffers.untouched()) return 1;
        const bool joined = settled_thread_count(before) == before;
        std::printf("buffers untouched, %s\n", joined ? "workers joined" : "workers left running");
        return 0;
    }
    return 2;
}

// Two steps from a fixed field; prints a digest of every bit of the result.
int child_two_steps(std::uint64_t n, Threads threads) {
    const double box = static_cast<double>(n);
    Result<Kernel> kernel = Kernel::create(Grid{{n, n, n}, {box, box, box}}, Config{0.05, 1.0, threads});
    if (!kernel) return 4;
    std::vector<complex128> psi(n * n * n);
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (complex128& z : psi) z = complex128(u(rng), u(rng));
    for (int step = 0; step < 2; ++step) {
        if (!kernel.value().step(psi)) return 5;
    }
    std::uint64_t digest = 1469598103934665603ull;  // FNV-1a over the bytes of psi
    const auto* bytes = reinterpret_cast<const unsigned char*>(psi.data());
    for (std::size_t i = 0; i < psi.size() * sizeof(complex128); ++i) {
        digest = (digest ^ bytes[i]) * 1099511628211ull;
    }
    std::printf("%016llx\n", static_cast<unsigned long long>(digest));
    return 0;
}

// The first default-path call creates the default pool even for a loop of no
// element or one, and runs that loop on the calling thread.
int child_default_pool_on_short_loop(std::size_t length) {
    const std::size_t before = warm_up_threads();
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
    if (std::strncmp(mode, "refused:", 8) == 0) rc = child_pool_refused(mode + 8, 4, false);
    if (std::strncmp(mode, "refused-partly:", 15) == 0) rc = child_pool_refused(mode + 15, 64, true);
    if (std::strcmp(mode, "steps-64-threads-64") == 0) rc = child_two_steps(64, 64);
    if (std::strcmp(mode, "steps-128-default") == 0) rc = child_two_steps(128, std::nullopt);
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
    const std::size_t before = warm_up_threads();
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
    for (const PhaseCall& phase : phase_calls) {
        for (const Case& c : cases) {
            const std::string mode = std::string(c.mode) + ":" + phase.name;
            const ChildResult child = run_child(mode, c.env);
            EXPECT_EQ(child.exit_code, 0) << mode << "\n" << child.err;
            EXPECT_EQ(child.out, "buffers untouched, workers joined\n") << mode;
            EXPECT_NE(child.err.find("building the scoped thread pool failed: failed to spawn thread: "),
                      std::string::npos)
                << mode << "\n" << child.err;
            EXPECT_NE(child.err.find("(os error "), std::string::npos) << mode << "\n" << child.err;
            EXPECT_NE(child.err.find("src/threading/"), std::string::npos) << mode << "\n" << child.err;
        }
    }
}

// A stack smaller than the pool's recursion needs is raised to a floor: the
// steps finish and give the same bits as with the default stack.
TEST(Runner, SmallMinimumStackIsRaisedAndStepsGiveTheSameBits) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer keeps its per-thread state (about 0.8 MiB) in thread-local "
                    "storage, which the system places on each thread's stack: small stacks cannot hold it";
#endif
    for (const char* mode : {"steps-64-threads-64", "steps-128-default"}) {
        const ChildResult reference = run_child(mode, {});
        ASSERT_EQ(reference.exit_code, 0) << mode << "\n" << reference.err;
        ASSERT_EQ(reference.out.size(), 17u) << reference.out;
        for (const char* stack : {"1", "16384", "65536"}) {
            const ChildResult child = run_child(mode, {std::string("QUVO_MIN_STACK=") + stack});
            EXPECT_EQ(child.exit_code, 0) << mode << " QUVO_MIN_STACK=" << stack << "\n" << child.err;
            EXPECT_EQ(child.out, reference.out) << mode << " QUVO_MIN_STACK=" << stack;
        }
    }
}

}  // namespace
}  // namespace quvo
