// FftPlan: the FFTW plans of one length and one direction, in the batch shapes
// the backend's passes use. Internal to src/fft.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include <fftw3.h>

#include "grid/complex.hpp"

namespace quvo {

// Serialises every FFTW planner call and plan destruction in the process: FFTW's
// planner state is global and not thread-safe (executing a plan is).
std::recursive_mutex& planner_mutex();

// The batch sizes a backend hands to the plan of one length: for each axis of
// that length, what its pass needs (0: nothing).
struct PlanLayout {
    std::array<std::uint64_t, 4> line_counts{};  // gathered lines per call, axes 0 and 1
    std::array<std::uint64_t, 2> row_counts{};   // contiguous rows per call, axis 2
};

// Where the strided passes put element k of line b of a block of `count` lines,
// before and after the transform: interleaved, so that gather and scatter copy
// `count` adjacent values per k.
inline std::uint64_t gathered_index(std::uint64_t k, std::uint64_t b, std::uint64_t count) {
    return k * count + b;
}

// One FFTW plan and the number of transforms it does per call.
struct FftPlanBatch {
    std::uint64_t count = 0;
    fftw_plan plan = nullptr;
};

class FftPlan {
public:
    // `sign` is FFTW_FORWARD or FFTW_BACKWARD. Plans only; touches no data.
    FftPlan(std::uint64_t n, int sign, const PlanLayout& layout);
    ~FftPlan();
    FftPlan(const FftPlan&) = delete;
    FftPlan& operator=(const FftPlan&) = delete;

    std::uint64_t length() const noexcept { return n_; }
    int sign() const noexcept { return sign_; }

    // Whether the line and row plans transform in place: FFTW's estimates prefer
    // that for some lengths and an output elsewhere for others.
    bool lines_in_place() const noexcept { return lines_in_place_; }
    bool rows_in_place() const noexcept { return rows_in_place_; }

    // `count` gathered lines (layout above) from `in` to `out`, which is `in`
    // exactly when lines_in_place(). Both are the backend's own 64-byte aligned
    // buffers; `in` is overwritten.
    void lines(complex128* in, complex128* out, std::uint64_t count) const;

    // `count` contiguous rows of n values from `in` to `out`, which is `in`
    // exactly when rows_in_place(), else aligned. `in` must satisfy
    // rows_readable_at and is overwritten.
    void rows(complex128* in, complex128* out, std::uint64_t count) const;

    // Whether the row plans may read at `p` directly. They were planned on aligned
    // memory; FFTW runs a plan on other arrays of the same alignment class with
    // the same codelets, so rows elsewhere go through an aligned copy.
    static bool rows_readable_at(const complex128* p) noexcept;

private:
    // The plan for `count` transforms. The backend plans every count its passes
    // use (layout_for), so a miss means the two disagree: a fatal error, never
    // a null plan handed to FFTW.
    fftw_plan find(const FftPlanBatch* batches, std::size_t size, std::uint64_t count) const;
    void destroy_all() noexcept;

    std::uint64_t n_;
    int sign_;
    std::array<FftPlanBatch, 4> lines_{};
    std::array<FftPlanBatch, 2> rows_{};
    bool lines_in_place_ = false;
    bool rows_in_place_ = false;
};

}  // namespace quvo
