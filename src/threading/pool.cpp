#include "threading/pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "grid/fatal.hpp"

namespace quvo {
namespace {

thread_local WorkerThread* current_worker = nullptr;

constexpr std::size_t default_stack_size = 2 * 1024 * 1024;

}  // namespace

std::size_t capped_worker_count(std::uint64_t requested) noexcept {
    return static_cast<std::size_t>(std::min<std::uint64_t>(requested, max_pool_workers));
}

std::optional<std::uint64_t> parse_count(const char* text) noexcept {
    if (text == nullptr) return std::nullopt;
    if (*text == '+') ++text;
    if (*text == '\0') return std::nullopt;
    std::uint64_t value = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(*text - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::size_t default_pool_size(const char* num_threads, const char* num_cpus,
                              std::size_t processors) noexcept {
    if (const auto n = parse_count(num_threads)) {
        return capped_worker_count(*n != 0 ? *n : processors);
    }
    if (const auto n = parse_count(num_cpus); n && *n != 0) return capped_worker_count(*n);
    return capped_worker_count(processors);
}

std::size_t available_processors() noexcept {
    // Grow the mask until the kernel accepts its size, for machines beyond CPU_SETSIZE.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return 1;
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(bytes, set);
        if (sched_getaffinity(0, bytes, set) == 0) {
            const int count = CPU_COUNT_S(bytes, set);
            CPU_FREE(set);
            return count > 0 ? static_cast<std::size_t>(count) : 1;
        }
        CPU_FREE(set);
        if (errno != EINVAL) return 1;
    }
    return 1;
}

std::size_t stack_size_from(const char* min_stack) noexcept {
    const auto n = parse_count(min_stack);
    if (!n || *n > SIZE_MAX) return default_stack_size;
    return std::max(static_cast<std::size_t>(*n), min_worker_stack);
}

namespace {

// Looked up once per process, at first use (so that a host may still set the
// environment before it), without a lock or a static's guard: a host thread may
// fork at any moment, and its child must not inherit a look-up half done by a
// thread it does not have. Threads that race on the first look-up keep the first
// value stored. Zero stands for "not yet": no value looked up here is zero.
std::size_t once(std::atomic<std::size_t>& cache, std::size_t (*look_up)()) noexcept {
    std::size_t value = cache.load(std::memory_order_acquire);
    if (value != 0) return value;
    std::size_t expected = 0;
    value = look_up();
    return cache.compare_exchange_strong(expected, value) ? value : expected;
}

constinit std::atomic<std::size_t> stack_size_cache{0};
constinit std::atomic<std::size_t> processors_cache{0};

}  // namespace

std::size_t worker_stack_size() noexcept {
    return once(stack_size_cache, [] { return stack_size_from(std::getenv("QUVO_MIN_STACK")); });
}

// ---- JobDeque ----

void JobDeque::push_back(JobRef job) {
    std::lock_guard lock(mutex_);
    if (count_ == ring_.size()) {
        std::vector<JobRef> grown(std::max<std::size_t>(32, ring_.size() * 2));
        for (std::size_t i = 0; i < count_; ++i) grown[i] = ring_[(head_ + i) & (ring_.size() - 1)];
        ring_ = std::move(grown);
        head_ = 0;
    }
    ring_[(head_ + count_) & (ring_.size() - 1)] = job;
    size_.store(++count_, std::memory_order_relaxed);
}

bool JobDeque::pop_back_if(const void* data) {
    std::lock_guard lock(mutex_);
    if (count_ == 0 || ring_[(head_ + count_ - 1) & (ring_.size() - 1)].data != data) return false;
    size_.store(--count_, std::memory_order_relaxed);
    return true;
}

JobRef JobDeque::pop_back() {
    std::lock_guard lock(mutex_);
    if (count_ == 0) return {};
    const JobRef job = ring_[(head_ + count_ - 1) & (ring_.size() - 1)];
    size_.store(--count_, std::memory_order_relaxed);
    return job;
}

JobRef JobDeque::pop_front() {
    std::lock_guard lock(mutex_);
    if (count_ == 0) return {};
    const JobRef job = ring_[head_];
    head_ = (head_ + 1) & (ring_.size() - 1);
    size_.store(--count_, std::memory_order_relaxed);
    return job;
}

// ---- WorkerThread ----

WorkerThread* WorkerThread::current() noexcept { return current_worker; }

void WorkerThread::push(JobRef job) {
    pool_.queued_.fetch_add(1);
    deque_.push_back(job);
    pool_.last_pusher_.store(index_, std::memory_order_relaxed);
    pool_.notify_new_work();
}

bool WorkerThread::pop_if(const void* data) {
    if (!deque_.pop_back_if(data)) return false;
    pool_.queued_.fetch_sub(1);
    return true;
}

JobRef WorkerThread::steal_from(WorkerThread& victim) {
    if (victim.deque_.looks_empty()) return {};
    const JobRef job = victim.deque_.pop_front();
    if (job) pool_.queued_.fetch_sub(1);
    return job;
}

JobRef WorkerThread::steal() {
    const auto& workers = pool_.workers_;
    const std::size_t n = workers.size();
    if (n < 2 || pool_.queued_.load() == 0) return {};
    if (n > ThreadPool::max_probes) {
        const std::size_t hint = pool_.last_pusher_.load(std::memory_order_relaxed);
        if (hint != index_) {
            if (JobRef job = steal_from(*workers[hint])) return job;
        }
    }
    // xorshift: a cheap random first victim, so thieves do not all queue on worker 0.
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    const std::size_t start = static_cast<std::size_t>(rng_ % n);
    const std::size_t probes = std::min(n, ThreadPool::max_probes);
    for (std::size_t k = 0; k < probes; ++k) {
        WorkerThread& victim = *workers[(start + k) % n];
        if (&victim == this) continue;
        if (JobRef job = steal_from(victim)) return job;
    }
    // A job this round missed is not lost: its owner runs it itself when
    // nobody has taken it by the time the owner gets back to it.
    return {};
}

JobRef WorkerThread::find_work() {
    if (JobRef job = deque_.pop_back()) {
        pool_.queued_.fetch_sub(1);
        return job;
    }
    if (JobRef job = steal()) return job;
    // Injected jobs have no owner to fall back on: this check is never skipped.
    if (!pool_.injected_.looks_empty()) return pool_.injected_.pop_front();
    return {};
}

void WorkerThread::work_until(const std::atomic<bool>* done) {
    int idle_rounds = 0;
    bool spinning = false;
    for (;;) {
        if (done != nullptr && done->load(std::memory_order_acquire)) break;
        const std::uint64_t seen = pool_.events_.load();
        // Deep in nested waits, only wait: the job waited for is running elsewhere.
        const bool may_work = done == nullptr || has_stack_for_a_job();
        if (JobRef job = may_work ? find_work() : JobRef{}) {
            if (spinning) pool_.stop_spinning();
            spinning = false;
            job.execute(job.data, *this);
            idle_rounds = 0;
            continue;
        }
        if (done != nullptr ? done->load(std::memory_order_acquire) : pool_.stopping_.load()) break;
        // Only a worker that may take work counts as looking for it.
        if (may_work && idle_rounds < ThreadPool::spin_rounds && (spinning || pool_.try_start_spinning())) {
            spinning = true;
            ++idle_rounds;
            sched_yield();
            continue;
        }
        if (spinning) pool_.stop_spinning();
        spinning = false;
        // A worker waiting for its job is never told to stop: the pool stops only
        // after its job and everything under it have finished.
        if (!pool_.sleep(*this, seen, done) && done == nullptr) break;
        idle_rounds = 0;
    }
    if (spinning) pool_.stop_spinning();
}

// ---- ThreadPool ----

std::string ThreadPool::BuildError::description() const {
    char buffer[256];
    const char* text = strerror_r(os_error, buffer, sizeof buffer);
    return std::string("failed to spawn thread: ") + text + " (os error " + std::to_string(os_error) +
           ")";
}

namespace {

// Looked up once: a pool is built at every dedicated-pool call.
std::size_t spinning_limit() noexcept { return once(processors_cache, available_processors); }

}  // namespace

ThreadPool::ThreadPool(std::size_t workers) : max_spinning_(spinning_limit()) {
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        workers_.push_back(std::make_unique<WorkerThread>(*this, i));
    }
    threads_.reserve(workers);
}

std::unique_ptr<ThreadPool> ThreadPool::build(std::uint64_t workers, BuildError& error) {
    std::unique_ptr<ThreadPool> pool(new ThreadPool(capped_worker_count(workers)));

    pthread_attr_t attr;
    if (const int rc = pthread_attr_init(&attr); rc != 0) {
        error.os_error = rc;
        return nullptr;
    }
    std::size_t stack = std::max<std::size_t>(worker_stack_size(), PTHREAD_STACK_MIN);
    if (pthread_attr_setstacksize(&attr, stack) != 0) {
        // Not a multiple of the page size on some systems: round up and retry.
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        stack = (stack + page - 1) / page * page;
        pthread_attr_setstacksize(&attr, stack);
    }
    for (auto& worker : pool->workers_) {
        pthread_t thread;
        const int rc = pthread_create(&thread, &attr, &ThreadPool::worker_main, worker.get());
        if (rc != 0) {
            pthread_attr_destroy(&attr);
            error.os_error = rc;
            pool->stop_and_join();
            return nullptr;
        }
        pool->threads_.push_back(thread);
    }
    pthread_attr_destroy(&attr);
    return pool;
}

ThreadPool::~ThreadPool() { stop_and_join(); }

void ThreadPool::stop_and_join() {
    {
        std::lock_guard lock(sleep_mutex_);
        stopping_.store(true);
        idle_wake_.notify_all();
        while (WorkerThread* waiting = waiting_head_) {
            unlink_waiting(*waiting);
            wake(*waiting);
        }
    }
    for (pthread_t thread : threads_) pthread_join(thread, nullptr);
    threads_.clear();
}

void* ThreadPool::worker_main(void* arg) {
    auto* worker = static_cast<WorkerThread*>(arg);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* low = nullptr;
        std::size_t size = 0;
        if (pthread_attr_getstack(&attr, &low, &size) == 0) {
            worker->stack_limit_ = reinterpret_cast<std::uintptr_t>(low) + job_stack_reserve;
        }
        pthread_attr_destroy(&attr);
    }
    current_worker = worker;
    worker->work_until(nullptr);
    current_worker = nullptr;
    return nullptr;
}

void ThreadPool::inject(JobRef job) {
    injected_.push_back(job);
    notify_new_work();
}

bool ThreadPool::try_start_spinning() noexcept {
    if (spinning_.load(std::memory_order_relaxed) >= max_spinning_) return false;
    if (spinning_.fetch_add(1, std::memory_order_relaxed) < max_spinning_) return true;
    spinning_.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

// Sequentially consistent, like the sleeper's steps after it: a notifier that
// skips the wake-up because a worker still looks around must not see a worker
// that has already gone to sleep as looking (see ThreadPool::sleep).
void ThreadPool::stop_spinning() noexcept { spinning_.fetch_sub(1); }

void ThreadPool::notify_new_work() {
    events_.fetch_add(1);
    if (sleepers_.load() == 0) return;
    // In a pool larger than the machine, a worker that is looking around will
    // take the job; waking one more would only add a thread competing for a
    // processor, and a futex call on a lock that thousands of sleepers share,
    // at every cut of every loop.
    if (workers_.size() > max_spinning_ && spinning_.load() > 0) return;
    WorkerThread* waiting = nullptr;
    {
        std::lock_guard lock(sleep_mutex_);
        if (idle_sleepers_ > 0) {
            idle_wake_.notify_one();
        } else if ((waiting = waiting_head_) != nullptr) {
            unlink_waiting(*waiting);
        }
    }
    if (waiting != nullptr) wake(*waiting);
}

void ThreadPool::notify_job_done(WorkerThread& owner) {
    if (sleepers_.load() == 0) return;
    {
        std::lock_guard lock(sleep_mutex_);
        if (!owner.listed_) return;
        unlink_waiting(owner);
    }
    wake(owner);
}

// No wake-up is lost. A sleeper reads events_ (`seen`) before it looks for work;
// then, under sleep_mutex_, it raises sleepers_ before it reads events_ (and its
// done flag) again, and sleeps only if neither changed. A notifier raises events_
// (or sets the done flag) before it reads sleepers_. These are all sequentially
// consistent, so either the sleeper's second look sees the change, or the
// notifier sees sleepers_ > 0 and takes sleep_mutex_ after the sleeper, by which
// time the sleeper waits: new work wakes one sleeper, a finished job its owner.
// Stopping is set under sleep_mutex_ and wakes every sleeper; later ones see it.
// A notifier that skips the wake-up because a worker is looking around is safe
// too: a worker stops looking before it raises sleepers_, so a notifier that
// still counts it as looking raised events_ before that worker's second look.
//
// Idle workers sleep on one condition variable: the system wakes one waiter of
// it in constant time, and all of them with one call when the pool stops, where
// one futex per worker would cost a search among all sleepers at every wake-up.
// A worker waiting for its own job sleeps on its own condition variable instead,
// so that the thief that finishes the job wakes only that worker.
bool ThreadPool::sleep(WorkerThread& worker, std::uint64_t seen, const std::atomic<bool>* done) {
    std::unique_lock lock(sleep_mutex_);
    if (stopping_.load()) return false;
    if (done == nullptr) {
        ++idle_sleepers_;
        sleepers_.fetch_add(1);
        if (events_.load() == seen) idle_wake_.wait(lock);
        sleepers_.fetch_sub(1);
        --idle_sleepers_;
        return true;
    }
    link_waiting(worker);
    if (events_.load() != seen || done->load()) {
        unlink_waiting(worker);
        return true;
    }
    lock.unlock();
    std::unique_lock own(worker.wake_mutex_);
    worker.wake_cv_.wait(own, [&] { return worker.woken_; });
    worker.woken_ = false;
    return true;
}

void ThreadPool::link_waiting(WorkerThread& worker) {
    worker.prev_sleeper_ = nullptr;
    worker.next_sleeper_ = waiting_head_;
    if (waiting_head_ != nullptr) waiting_head_->prev_sleeper_ = &worker;
    waiting_head_ = &worker;
    worker.listed_ = true;
    sleepers_.fetch_add(1);
}

void ThreadPool::unlink_waiting(WorkerThread& worker) {
    if (worker.prev_sleeper_ != nullptr) {
        worker.prev_sleeper_->next_sleeper_ = worker.next_sleeper_;
    } else {
        waiting_head_ = worker.next_sleeper_;
    }
    if (worker.next_sleeper_ != nullptr) worker.next_sleeper_->prev_sleeper_ = worker.prev_sleeper_;
    worker.prev_sleeper_ = nullptr;
    worker.next_sleeper_ = nullptr;
    worker.listed_ = false;
    sleepers_.fetch_sub(1);
}

// The worker object outlives every wake-up: workers are freed only with their
// pool, after all its threads have been joined.
void ThreadPool::wake(WorkerThread& worker) {
    {
        std::lock_guard lock(worker.wake_mutex_);
        worker.woken_ = true;
    }
    // Outside the lock, so that the woken worker does not at once block on it.
    worker.wake_cv_.notify_one();
}

namespace {

// The default pool of this process. A child made by fork() has none of its
// parent's workers, so it forgets the parent's pool (leaking it: its locks may
// have been held by threads that do not exist in the child) and builds its own
// on first use, as any process does. The lock needs no construction and the
// fork handler is registered when the library is loaded, so a fork at any
// moment, during the first call included, leaves the child a usable lock: the
// handler replaces it, held or not.
constinit std::atomic<ThreadPool*> default_pool_instance{nullptr};
constinit std::mutex default_pool_mutex;

void forget_default_pool_in_child() noexcept {
    default_pool_instance.store(nullptr, std::memory_order_relaxed);
    new (&default_pool_mutex) std::mutex();  // it may have been held at the fork
}

// Ahead of other static initialisers, which in a program linking the core
// directly might already step.
constinit bool default_pool_fork_handler = false;
[[gnu::constructor(101)]] void register_default_pool_fork_handler() noexcept {
    default_pool_fork_handler = pthread_atfork(nullptr, nullptr, forget_default_pool_in_child) == 0;
}

}  // namespace

ThreadPool& default_pool() {
    if (ThreadPool* pool = default_pool_instance.load(std::memory_order_acquire)) return *pool;
    // Without the handler, a child forked later would wait for the parent's workers.
    if (!default_pool_fork_handler) fatal("the default thread pool's fork handler could not be registered");
    const std::size_t size = default_pool_size(
        std::getenv("QUVO_NUM_THREADS"), std::getenv("QUVO_NUM_CPUS"), available_processors());
    const std::lock_guard<std::mutex> lock(default_pool_mutex);
    if (ThreadPool* pool = default_pool_instance.load(std::memory_order_acquire)) return *pool;
    ThreadPool::BuildError error;
    std::unique_ptr<ThreadPool> built = ThreadPool::build(size, error);
    if (!built) fatal("the default thread pool could not be created: " + error.description());
    // It lives, asleep when idle, until the process ends.
    ThreadPool* pool = built.release();
    default_pool_instance.store(pool, std::memory_order_release);
    return *pool;
}

std::size_t current_num_threads() {
    if (WorkerThread* worker = WorkerThread::current()) return worker->pool().num_threads();
    return default_pool().num_threads();
}

}  // namespace quvo
