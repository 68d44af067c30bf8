#include "fft/fft_plan.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <string>

#include "grid/buffer.hpp"
#include "grid/fatal.hpp"

namespace quvo {

namespace {

// A host thread may fork at any moment, the library's first use included, so
// nothing here is set up at first use: the lock is ready before any code runs
// (and, never destroyed, still usable by plans released during exit), and the
// fork handlers are registered when the library is loaded. Recursive, so
// releasing a plan while planning is safe.
constinit std::recursive_mutex planner_lock;
constinit bool planner_fork_handlers = false;

// A fork waits until no thread is planning, so the child gets a consistent
// planner. The child's copy of the lock is still held, by a thread the child
// does not have (unlocking it there would fail: a recursive mutex checks its
// owner), so the child builds a fresh one in its place.
void lock_planner_before_fork() noexcept { planner_lock.lock(); }
void unlock_planner_in_parent() noexcept { planner_lock.unlock(); }
void renew_planner_in_child() noexcept { new (&planner_lock) std::recursive_mutex(); }

// Ahead of other static initialisers, which in a program linking the core
// directly might already plan.
[[gnu::constructor(101)]] void register_planner_fork_handlers() noexcept {
    planner_fork_handlers = pthread_atfork(lock_planner_before_fork, unlock_planner_in_parent,
                                           renew_planner_in_child) == 0;
}

}  // namespace

std::recursive_mutex& planner_mutex() {
    if (!planner_fork_handlers) fatal("the FFT planner's fork handlers could not be registered");
    return planner_lock;
}

namespace {

fftw_complex* as_fftw(complex128* p) noexcept { return reinterpret_cast<fftw_complex*>(p); }
std::ptrdiff_t signed_count(std::uint64_t v) noexcept { return static_cast<std::ptrdiff_t>(v); }

// `count` transforms of length n from `in` to `out`: element k of transform b
// read at k*is + b*idist and written at k*os + b*odist.
fftw_plan plan_batch(std::uint64_t n, std::uint64_t count, std::uint64_t is, std::uint64_t idist,
                     std::uint64_t os, std::uint64_t odist, int sign, complex128* in,
                     complex128* out) {
    fftw_iodim64 dim{signed_count(n), signed_count(is), signed_count(os)};
    fftw_iodim64 loop{signed_count(count), signed_count(idist), signed_count(odist)};
    // ESTIMATE only: measured plans would depend on timings, and so would the bits.
    return fftw_plan_guru64_dft(1, &dim, 1, &loop, as_fftw(in), as_fftw(out), sign,
                                FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
}

// `count` transforms of length n: interleaved (element k of transform b at
// k*count + b) or one after another (at b*n + k).
fftw_plan plan_layout(std::uint64_t n, std::uint64_t count, bool interleaved, int sign,
                      complex128* in, complex128* out) {
    return interleaved ? plan_batch(n, count, count, 1, count, 1, sign, in, out)
                       : plan_batch(n, count, 1, n, 1, n, sign, in, out);
}

// Plans every nonzero count, in place or out of place, whichever FFTW estimates
// cheaper for the first nonzero count (in place on a tie: less memory to touch). For
// some lengths (96, 100) the estimated out-of-place plans are far faster. The
// estimate is arithmetic on the plan, so the choice is as deterministic as the
// plans. False when FFTW made no plan.
template <std::size_t N, std::size_t M>
bool plan_counts(std::array<FftPlanBatch, N>& batches, const std::array<std::uint64_t, M>& counts,
                 std::uint64_t n, bool interleaved, int sign, complex128* in, complex128* out,
                 bool& in_place) {
    const auto first = std::find_if(counts.begin(), counts.end(), [](std::uint64_t c) { return c != 0; });
    if (first == counts.end()) return true;
    const fftw_plan inside = plan_layout(n, *first, interleaved, sign, in, in);
    const fftw_plan outside = plan_layout(n, *first, interleaved, sign, in, out);
    in_place = inside != nullptr &&
               (outside == nullptr || fftw_estimate_cost(inside) <= fftw_estimate_cost(outside));
    if (inside != nullptr) fftw_destroy_plan(inside);
    if (outside != nullptr) fftw_destroy_plan(outside);

    std::size_t next = 0;
    for (const std::uint64_t c : counts) {
        const auto known = [&](const FftPlanBatch& b) { return b.count == c; };
        if (c == 0 || std::any_of(batches.begin(), batches.begin() + next, known)) continue;
        batches[next] = {c, plan_layout(n, c, interleaved, sign, in, in_place ? in : out)};
        if (batches[next].plan == nullptr) return false;
        ++next;
    }
    return true;
}

}  // namespace

FftPlan::FftPlan(std::uint64_t n, int sign, const PlanLayout& layout) : n_(n), sign_(sign) {
    const std::lock_guard<std::recursive_mutex> lock(planner_mutex());
    std::uint64_t most = 1;
    for (const std::uint64_t c : layout.line_counts) most = std::max(most, c);
    for (const std::uint64_t c : layout.row_counts) most = std::max(most, c);
    // Aligned like the backend's scratch; FFTW_ESTIMATE never reads or writes it.
    Buffer<complex128> probe(checked_bytes(n, 2 * most));
    complex128* in = probe.data();
    complex128* out = probe.data() + n * most;

    const bool complete =
        plan_counts(lines_, layout.line_counts, n, true, sign, in, out, lines_in_place_) &&
        plan_counts(rows_, layout.row_counts, n, false, sign, in, out, rows_in_place_);
    if (!complete) {
        destroy_all();
        fatal("FFT planner returned no plan for length " + std::to_string(n));
    }
}

FftPlan::~FftPlan() {
    const std::lock_guard<std::recursive_mutex> lock(planner_mutex());
    destroy_all();
}

void FftPlan::destroy_all() noexcept {
    for (FftPlanBatch& b : lines_) {
        if (b.plan != nullptr) fftw_destroy_plan(b.plan);
        b = {};
    }
    for (FftPlanBatch& b : rows_) {
        if (b.plan != nullptr) fftw_destroy_plan(b.plan);
        b = {};
    }
}

fftw_plan FftPlan::find(const FftPlanBatch* batches, std::size_t size, std::uint64_t count) const {
    for (std::size_t i = 0; i < size; ++i) {
        if (batches[i].count == count) return batches[i].plan;
    }
    fatal("no FFT plan of length " + std::to_string(n_) + " for a batch of " +
          std::to_string(count) + " transforms");
}

void FftPlan::lines(complex128* in, complex128* out, std::uint64_t count) const {
    fftw_execute_dft(find(lines_.data(), lines_.size(), count), as_fftw(in), as_fftw(out));
}

void FftPlan::rows(complex128* in, complex128* out, std::uint64_t count) const {
    fftw_execute_dft(find(rows_.data(), rows_.size(), count), as_fftw(in), as_fftw(out));
}

bool FftPlan::rows_readable_at(const complex128* p) noexcept {
    return fftw_alignment_of(const_cast<double*>(reinterpret_cast<const double*>(p))) == 0;
}

}  // namespace quvo
