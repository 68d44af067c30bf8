// A small work-stealing thread pool. Everything parallel is built on one
// primitive, `join`: run two closures, offering the second one to idle workers
// while the first runs on the current worker. Each worker owns a deque: it pushes
// and pops at the back, thieves take from the front, so a thief always takes the
// oldest, i.e. largest, piece of work.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <pthread.h>

namespace quvo {

// No pool has more workers than this.
inline constexpr std::size_t max_pool_workers = 65535;

std::size_t capped_worker_count(std::uint64_t requested) noexcept;

// A positive or zero decimal count ("+" allowed in front), or nothing when the
// text is absent or not a number that fits in 64 bits.
std::optional<std::uint64_t> parse_count(const char* text) noexcept;

// The default pool's size from its two environment values (QUVO_NUM_THREADS,
// then QUVO_NUM_CPUS) and the processors available to the process; capped.
std::size_t default_pool_size(const char* num_threads, const char* num_cpus,
                              std::size_t processors) noexcept;

// Processors this process may run on (its affinity mask); 1 when unknown.
std::size_t available_processors() noexcept;

// Stack a worker keeps free for each job it starts while it waits in a join:
// one job from its start to its deepest leaf. A cut needs two elements, so no
// path through the splitter has more than 64 levels; a level takes about 320
// bytes in a release build and 1.1 KiB under AddressSanitizer, so a whole path
// with its leaf loop stays below 80 KiB, and this leaves 1.6 times that.
inline constexpr std::size_t job_stack_reserve = 128 * 1024;

// The smallest worker stack: the thread's descriptor and thread-local storage
// (which the system keeps at the top of its stack), the worker's first job,
// and the reserve below which it starts no other job while it waits. Without
// that reserve, jobs run while waiting pile up with the worker count: 200 KiB
// were seen with 2,000 workers in a release build, 520 KiB with 512 workers
// under AddressSanitizer.
inline constexpr std::size_t min_worker_stack = 2 * job_stack_reserve;

// The stack size of every worker: QUVO_MIN_STACK when it holds a decimal byte
// count, raised to min_worker_stack, else 2 MiB. Read from the environment
// once per process.
std::size_t worker_stack_size() noexcept;
std::size_t stack_size_from(const char* min_stack) noexcept;

class ThreadPool;
class WorkerThread;

// A type-erased job. `execute` runs it on `runner`, the worker that took it.
struct JobRef {
    void* data = nullptr;
    void (*execute)(void* data, WorkerThread& runner) = nullptr;
    explicit operator bool() const noexcept { return execute != nullptr; }
};

// A deque of jobs behind one mutex: simple, and short critical sections.
class JobDeque {
public:
    void push_back(JobRef job);
    // Pops the back job if it is the one at `data`.
    bool pop_back_if(const void* data);
    JobRef pop_back();
    JobRef pop_front();
    // A racy hint that lets thieves skip empty deques without locking them.
    bool looks_empty() const noexcept { return size_.load(std::memory_order_relaxed) == 0; }

private:
    std::mutex mutex_;
    std::vector<JobRef> ring_;  // capacity a power of two, grows and never shrinks
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::atomic<std::size_t> size_{0};
};

class WorkerThread {
public:
    WorkerThread(ThreadPool& pool, std::size_t index) : pool_(pool), index_(index), rng_(index + 1) {}

    // The worker running on this thread, or nullptr outside every pool.
    static WorkerThread* current() noexcept;

    ThreadPool& pool() const noexcept { return pool_; }

    // Offers a job to thieves (and wakes a sleeping worker).
    void push(JobRef job);
    bool pop_if(const void* data);
    // Own deque first, then other workers' deques, then jobs injected from outside.
    JobRef find_work();
    // Runs other jobs until `done` is set; sleeps when there are none.
    void wait_until(const std::atomic<bool>& done) { work_until(&done); }

private:
    friend class ThreadPool;
    // The one idle loop of a worker: runs jobs until *done is set, or with
    // done == nullptr until the pool stops; looks around a while, then sleeps.
    void work_until(const std::atomic<bool>* done);
    JobRef steal();
    JobRef steal_from(WorkerThread& victim);
    // Whether this worker, waiting in a join, still has job_stack_reserve of its
    // stack free for another job.
    bool has_stack_for_a_job() const noexcept {
        return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) > stack_limit_;
    }

    ThreadPool& pool_;
    std::size_t index_;
    std::uint64_t rng_;
    JobDeque deque_;
    // The lowest address of its stack plus job_stack_reserve; 0 when unknown.
    std::uintptr_t stack_limit_ = 0;

    // Asleep in a join, the worker is linked into its pool's list of waiting
    // workers (under the pool's sleep mutex) and waits for `woken_` under its own
    // mutex, so that a wake-up reaches exactly the worker it is meant for.
    WorkerThread* prev_sleeper_ = nullptr;
    WorkerThread* next_sleeper_ = nullptr;
    bool listed_ = false;
    std::mutex wake_mutex_;
    std::condition_variable wake_cv_;
    bool woken_ = false;
};

// The result slot of a job that another thread waits for.
template <class R>
struct JobResult {
    std::optional<R> value;
    template <class F>
    void run(F& f) { value.emplace(f()); }
    R take() { return std::move(*value); }
};
template <>
struct JobResult<void> {
    template <class F>
    void run(F& f) { f(); }
    void take() {}
};

class ThreadPool {
public:
    struct BuildError {
        int os_error = 0;  // what pthread_create returned
        // "failed to spawn thread: <strerror> (os error <n>)"
        std::string description() const;
    };

    // Starts exactly capped_worker_count(workers) threads. When one cannot be
    // started, the ones already running are stopped and joined, and `error` is set.
    static std::unique_ptr<ThreadPool> build(std::uint64_t workers, BuildError& error);

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    // Tells every worker to stop and joins them all.
    ~ThreadPool();

    std::size_t num_threads() const noexcept { return workers_.size(); }

    // An idle worker looks for work this many times, yielding in between,
    // before it sleeps: a futex wake-up costs far more than a short look around,
    // and joins unwinding level by level would pay it at every level.
    static constexpr int spin_rounds = 256;
    // A thief probes at most this many deques per round (all of them in a
    // smaller pool), so that a round costs the same in a pool of any size.
    static constexpr std::size_t max_probes = 64;

    // Runs `op` on one of this pool's workers while the calling thread blocks,
    // and returns its result (or rethrows what it threw).
    template <class F>
    std::invoke_result_t<F&> install(F&& op);

    // A job was pushed or injected: wakes one sleeper, unless the pool is
    // larger than the machine and some worker is already looking for work.
    void notify_new_work();
    // `owner`'s stolen job has set its done flag: wakes `owner` if it sleeps.
    void notify_job_done(WorkerThread& owner);

private:
    friend class WorkerThread;
    explicit ThreadPool(std::size_t workers);
    static void* worker_main(void* arg);
    void inject(JobRef job);
    void stop_and_join();

    bool try_start_spinning() noexcept;
    void stop_spinning() noexcept;
    // Returns false once the pool is stopping.
    bool sleep(WorkerThread& worker, std::uint64_t seen, const std::atomic<bool>* done);
    void link_waiting(WorkerThread& worker);
    void unlink_waiting(WorkerThread& worker);
    static void wake(WorkerThread& worker);

    std::vector<std::unique_ptr<WorkerThread>> workers_;
    std::vector<pthread_t> threads_;
    JobDeque injected_;

    // Jobs in the workers' deques (the injected ones not counted): raised before
    // a push, lowered after a successful pop, so it is never below the truth and
    // an idle worker that reads 0 can skip looking at n deques.
    std::atomic<std::size_t> queued_{0};
    // The worker that pushed last: a large pool's thieves look there first.
    std::atomic<std::size_t> last_pusher_{0};
    // Idle workers that are looking around instead of sleeping; at most about
    // one per processor, since more would only take turns yielding.
    std::atomic<std::size_t> spinning_{0};
    const std::size_t max_spinning_;

    // Every new job raises events_; see sleep() for why no wake-up is lost.
    std::atomic<std::uint64_t> events_{0};
    std::mutex sleep_mutex_;
    std::condition_variable idle_wake_;      // idle workers sleep here
    std::size_t idle_sleepers_ = 0;          // under sleep_mutex_
    WorkerThread* waiting_head_ = nullptr;   // workers asleep in a join, under sleep_mutex_
    std::atomic<std::size_t> sleepers_{0};   // both kinds, changed under sleep_mutex_
    std::atomic<bool> stopping_{false};      // set under sleep_mutex_
};

// The process-wide pool: created by the first call, never torn down.
ThreadPool& default_pool();

// The worker count of the current thread's pool; the default pool's outside
// every pool.
std::size_t current_num_threads();

// A job that a caller outside the pool waits for on a mutex and condition variable.
template <class F>
class InjectedJob {
public:
    using R = std::invoke_result_t<F&>;
    explicit InjectedJob(F& op) : op_(op) {}

    JobRef ref() noexcept { return {this, &InjectedJob::execute}; }

    R wait() {
        std::unique_lock lock(mutex_);
        done_cv_.wait(lock, [this] { return done_; });
        lock.unlock();
        if (error_) std::rethrow_exception(error_);
        return result_.take();
    }

private:
    static void execute(void* data, WorkerThread&) {
        auto* self = static_cast<InjectedJob*>(data);
        try {
            self->result_.run(self->op_);
        } catch (...) {
            self->error_ = std::current_exception();
        }
        // Notify under the lock: the waiter may free this job as soon as it sees done_.
        std::lock_guard lock(self->mutex_);
        self->done_ = true;
        self->done_cv_.notify_all();
    }

    F& op_;
    JobResult<R> result_;
    std::exception_ptr error_;
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
};

template <class F>
std::invoke_result_t<F&> ThreadPool::install(F&& op) {
    WorkerThread* worker = WorkerThread::current();
    if (worker != nullptr && &worker->pool() == this) return op();
    InjectedJob<std::remove_reference_t<F>> job(op);
    inject(job.ref());
    return job.wait();
}

// The second half of a join, living on the joining worker's stack until it is done.
template <class F>
class StackJob {
public:
    StackJob(F& f, WorkerThread& owner) : f_(f), owner_(owner) {}

    JobRef ref() noexcept { return {this, &StackJob::execute}; }
    const std::atomic<bool>& done() const noexcept { return done_; }
    std::exception_ptr error() const noexcept { return error_; }

private:
    // Only runs when a thief took the job; the owner runs it directly otherwise.
    static void execute(void* data, WorkerThread& runner) {
        auto* self = static_cast<StackJob*>(data);
        // Taken first: once done_ is set the owner may return and the job is gone.
        WorkerThread& owner = self->owner_;
        try {
            self->f_(&runner != &owner);
        } catch (...) {
            self->error_ = std::current_exception();
        }
        // Sequentially consistent, as the owner's check before it sleeps (ThreadPool::sleep).
        self->done_.store(true);
        owner.pool().notify_job_done(owner);
    }

    F& f_;
    WorkerThread& owner_;
    std::atomic<bool> done_{false};
    std::exception_ptr error_;
};

// Runs a(false) here and b(migrated) here or on a thief; `migrated` tells b whether
// it runs on another worker than the one that offered it. Both have finished when
// join_context returns. From a thread outside every pool, it runs in the default pool.
template <class A, class B>
void join_context(A&& a, B&& b) {
    WorkerThread* worker = WorkerThread::current();
    if (worker == nullptr) {
        default_pool().install([&] { join_context(a, b); });
        return;
    }
    StackJob<std::remove_reference_t<B>> job_b(b, *worker);
    worker->push(job_b.ref());
    std::exception_ptr error;
    try {
        a(false);
    } catch (...) {
        error = std::current_exception();
    }
    // Every job pushed while `a` ran has been taken off again, so job_b is at
    // the back of our deque unless a thief has it.
    if (worker->pop_if(&job_b)) {
        try {
            b(false);
        } catch (...) {
            if (!error) error = std::current_exception();
        }
    } else {
        worker->wait_until(job_b.done());
        if (!error) error = job_b.error();
    }
    if (error) std::rethrow_exception(error);
}

// Runs the two closures, potentially in parallel.
template <class A, class B>
void join(A&& a, B&& b) {
    join_context([&](bool) { a(); }, [&](bool) { b(); });
}

}  // namespace quvo
