#include "fft/fft_backend.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "fft/fft_plan.hpp"
#include "grid/buffer.hpp"
#include "grid/fatal.hpp"
#include "grid/records.hpp"

namespace quvo {
namespace {

using Shape = std::array<std::uint64_t, 3>;

// Adjacent lines per plan call of a strided pass: the batch that FFTW's
// estimated plans transform fastest from an interleaved block.
constexpr std::uint64_t kLineBlock = 8;
// Adjacent lines gathered at once, as consecutive blocks of kLineBlock. Axis 0
// reads from memory a whole plane apart: longer runs per copy keep the
// prefetcher streaming. Axis 1 reads a plane that is about to be in cache, where
// a smaller scratch stays in L1.
constexpr std::uint64_t kGatherLines0 = 32;
constexpr std::uint64_t kGatherLines1 = 8;
static_assert(kGatherLines0 % kLineBlock == 0 && kGatherLines1 % kLineBlock == 0);
// Beyond this many gathered values, gather one block at a time: long lines
// would otherwise make the scratch a sizeable share of the buffer.
constexpr std::uint64_t kGatherValues = 32768;
// Values of contiguous rows per call of the axis-2 pass.
constexpr std::uint64_t kRowValues = 2048;

std::uint64_t rows_per_call(const Shape& shape) {
    return std::clamp<std::uint64_t>(kRowValues / shape[2], 1, shape[1]);
}

// How a pass cuts its `total` adjacent lines (axes 0 and 1) or rows (axis 2)
// into plan calls: `per_call` at a time, the last call taking what is left.
// The passes take every batch count from here, and so does the planning
// (layout_for), so a pass never asks for a count that was not planned.
struct Cut {
    std::uint64_t total;
    std::uint64_t per_call;

    // The batch of the call that starts at line `first` (a multiple of per_call).
    std::uint64_t batch_at(std::uint64_t first) const { return std::min(per_call, total - first); }
    // Every batch the pass asks for: the first call's and the last call's.
    std::array<std::uint64_t, 2> batches() const {
        return {batch_at(0), batch_at((total - 1) / per_call * per_call)};
    }
};

// Axis 0 has ny*nz adjacent lines, axis 1 nz per plane, both cut into blocks of
// kLineBlock; axis 2 has ny rows per plane.
Cut cut_axis0(const Shape& shape) { return {shape[1] * shape[2], kLineBlock}; }
Cut cut_axis1(const Shape& shape) { return {shape[2], kLineBlock}; }
Cut cut_axis2(const Shape& shape) { return {shape[1], rows_per_call(shape)}; }

// Lines of length n that a line pass gathers at once: `wanted`, or one block
// when the lines are long, and never more than the pass has. Whole blocks of
// the cut or all of its lines, so every run starts a plan call.
std::uint64_t gather_lines(std::uint64_t wanted, std::uint64_t n, const Cut& cut) {
    const std::uint64_t blocks = n <= kGatherValues / wanted ? wanted / cut.per_call : 1;
    return std::min(blocks * cut.per_call, cut.total);
}

// What the passes over the axes of length n need of its plan.
PlanLayout layout_for(const Shape& shape, std::uint64_t n) {
    PlanLayout layout;
    if (shape[0] == n) {
        const auto b = cut_axis0(shape).batches();
        layout.line_counts[0] = b[0];
        layout.line_counts[1] = b[1];
    }
    if (shape[1] == n) {
        const auto b = cut_axis1(shape).batches();
        layout.line_counts[2] = b[0];
        layout.line_counts[3] = b[1];
    }
    if (shape[2] == n) layout.row_counts = cut_axis2(shape).batches();
    return layout;
}

// A pass's scratch, allocated once per pass: `in` for gathered lines (or for
// rows that cannot be read where they are), `out` for an out-of-place result.
// A half that the plan does not need is left empty.
struct Scratch {
    Buffer<complex128> in;
    Buffer<complex128> out;

    Scratch(std::uint64_t values, bool need_in, bool need_out)
        : in(need_in ? values : 0), out(need_out ? values : 0) {}
};

// Copies `c` values; a full block has a constant size, which the compiler turns
// into a few wide loads and stores instead of a call.
inline void copy_values(complex128* dst, const complex128* src, std::uint64_t c) {
    if (c == kLineBlock) {
        std::memcpy(static_cast<void*>(dst), src, kLineBlock * sizeof(complex128));
    } else {
        std::memcpy(static_cast<void*>(dst), src, c * sizeof(complex128));
    }
}

// `count` adjacent lines of the plan's length, `stride` apart, starting at
// `first`, which is line `first_line` of the pass `cut`: gathered, transformed
// and scattered back. Block j (lines 8j on) sits at 8j*n in the scratch,
// interleaved (see gathered_index). When `ahead` is not 0, the values `ahead`
// further on, which the pass gathers next, are fetched into cache meanwhile.
// A run starts a plan call and ends one (see gather_lines).
void transform_lines(complex128* first, std::uint64_t stride, std::uint64_t count, const Cut& cut,
                     std::uint64_t first_line, const FftPlan& plan, Scratch& scratch,
                     std::uint64_t ahead) {
    const std::uint64_t n = plan.length();
    // The rest of the pass from this run on, held by value: the copies below
    // cannot change it, so the compiler need not reload it after each one.
    const Cut rest{cut.total - first_line, cut.per_call};
    complex128* gathered = scratch.in.data();
    complex128* result = plan.lines_in_place() ? gathered : scratch.out.data();
    const auto each_block = [&](auto&& copy) {
        for (std::uint64_t k = 0; k < n; ++k) {
            complex128* row = first + k * stride;
            for (std::uint64_t j = 0; j < count; j += rest.per_call) {
                const std::uint64_t c = rest.batch_at(j);
                copy(row + j, j * n + gathered_index(k, 0, c), c);
            }
        }
    };
    each_block([&](const complex128* src, std::uint64_t at, std::uint64_t c) {
        if (ahead != 0) {
            for (std::uint64_t v = 0; v < c; v += 4) __builtin_prefetch(src + ahead + v, 1, 2);
        }
        copy_values(gathered + at, src, c);
    });
    for (std::uint64_t j = 0; j < count; j += rest.per_call) {
        plan.lines(gathered + j * n, result + j * n, rest.batch_at(j));
    }
    each_block([&](complex128* dst, std::uint64_t at, std::uint64_t c) {
        copy_values(dst, result + at, c);
    });
}

// Axis 0, stride ny*nz: its lines start at each index of the first plane, and
// lines with adjacent starts are gathered together.
void transform_axis0(complex128* data, const Shape& shape, const FftPlan& plan) {
    const Cut cut = cut_axis0(shape);
    const std::uint64_t plane = cut.total;
    const std::uint64_t width = gather_lines(kGatherLines0, shape[0], cut);
    Scratch scratch(shape[0] * width, true, !plan.lines_in_place());
    for (std::uint64_t base = 0; base < plane; base += width) {
        transform_lines(data + base, plane, std::min(width, plane - base), cut, base, plan, scratch, 0);
    }
}

// Axis 1 (stride nz) of one plane i0, lines with adjacent i2 gathered together.
// `next_plane` is the distance to the next plane, or 0 for the last one.
void transform_axis1(complex128* plane, const Shape& shape, const FftPlan& plan,
                     Scratch& scratch, std::uint64_t width, std::uint64_t next_plane) {
    const Cut cut = cut_axis1(shape);
    const std::uint64_t nz = cut.total;
    for (std::uint64_t i2 = 0; i2 < nz; i2 += width) {
        transform_lines(plane + i2, nz, std::min(width, nz - i2), cut, i2, plan, scratch, next_plane);
    }
}

// How the axis-2 pass writes its results back: as they are, each part times one
// real `scale` (the inverse's 1/N), or each part times its own point's real
// multiplier. Real factors keep an infinite part from turning its partner into NaN.
struct Store {
    const double* scale = nullptr;
    const double* multipliers = nullptr;  // one per point of the whole buffer
};

// dst[i] = src[i] with the factors of `how`; `first` is dst's point index (src may be dst).
void store(complex128* dst, const complex128* src, std::size_t values, const Store& how,
           std::uint64_t first) {
    const double* from = reinterpret_cast<const double*>(src);
    double* to = reinterpret_cast<double*>(dst);
    if (how.multipliers != nullptr) {
        const double* g = how.multipliers + first;
        for (std::size_t i = 0; i < values; ++i) {
            to[2 * i] = from[2 * i] * g[i];
            to[2 * i + 1] = from[2 * i + 1] * g[i];
        }
    } else if (how.scale != nullptr) {
        const double s = *how.scale;
        for (std::size_t i = 0; i < 2 * values; ++i) to[i] = from[i] * s;
    } else if (dst != src) {
        std::memcpy(static_cast<void*>(dst), src, values * sizeof(complex128));
    }
}

// Axis 2 of one plane: its ny contiguous rows, a block of rows per plan call,
// then stored as `how` says. `direct` tells whether the row plans may read the
// buffer where it is; `first` is the plane's first point index.
void transform_axis2(complex128* plane, const Shape& shape, const FftPlan& plan,
                     Scratch& scratch, bool direct, const Store& how, std::uint64_t first) {
    const std::uint64_t nz = shape[2];
    const Cut cut = cut_axis2(shape);
    for (std::uint64_t r = 0; r < cut.total; r += cut.per_call) {
        const std::uint64_t count = cut.batch_at(r);
        complex128* rows = plane + r * nz;
        const std::size_t values = count * nz;
        complex128* in = rows;
        if (!direct) {
            // Same plan, same layout, aligned address: the same bits as in place.
            std::memcpy(static_cast<void*>(scratch.in.data()), rows, values * sizeof(complex128));
            in = scratch.in.data();
        }
        complex128* out = plan.rows_in_place() ? in : scratch.out.data();
        plan.rows(in, out, count);
        store(rows, out, values, how, first + r * nz);
    }
}

// Axis 0 over the whole buffer, then axes 1 and 2 plane by plane while a plane
// is in cache. Every line is transformed exactly as by three whole passes in
// the order 0, 1, 2, since a line's values depend only on the passes before it.
void transform_3d(complex128* data, const Shape& shape,
                  const std::array<std::shared_ptr<const FftPlan>, 3>& plans, const Store& how) {
    transform_axis0(data, shape, *plans[0]);

    const FftPlan& plan1 = *plans[1];
    const FftPlan& plan2 = *plans[2];
    const std::uint64_t width = gather_lines(kGatherLines1, shape[1], cut_axis1(shape));
    Scratch lines(shape[1] * width, true, !plan1.lines_in_place());
    const bool direct = FftPlan::rows_readable_at(data);
    Scratch rows(shape[2] * cut_axis2(shape).per_call, !direct, !plan2.rows_in_place());
    const std::uint64_t plane = shape[1] * shape[2];
    for (std::uint64_t i0 = 0; i0 < shape[0]; ++i0) {
        // The next plane streams in from memory while this one is worked on.
        const std::uint64_t next = i0 + 1 < shape[0] ? plane : 0;
        transform_axis1(data + i0 * plane, shape, plan1, lines, width, next);
        transform_axis2(data + i0 * plane, shape, plan2, rows, direct, how, i0 * plane);
    }
}

}  // namespace

Result<FftBackend> FftBackend::create(const std::array<std::uint64_t, 3>& shape) {
    if (shape[0] == 0 || shape[1] == 0 || shape[2] == 0) return KernelError::invalid_shape();

    FftBackend backend;
    std::vector<std::shared_ptr<const FftPlan>> made;
    {
        const std::lock_guard<std::recursive_mutex> lock(planner_mutex());
        // FFTW is linked privately, so only code linked with the core itself
        // (tests, benchmarks) shares this planner; but measured plans made there
        // would leave wisdom that steers even estimated plans. Starting empty,
        // plans and bits depend only on the shape and the processor, never on
        // what was planned before.
        fftw_forget_wisdom();
        // Equal requests share one plan object.
        const auto request = [&](std::uint64_t n, int sign) {
            for (const auto& plan : made) {
                if (plan->length() == n && plan->sign() == sign) return plan;
            }
            made.push_back(std::make_shared<const FftPlan>(n, sign, layout_for(shape, n)));
            return made.back();
        };
        for (int axis = 0; axis < 3; ++axis) {
            backend.forward_plans_[axis] = request(shape[axis], FFTW_FORWARD);
        }
        for (int axis = 0; axis < 3; ++axis) {
            backend.inverse_plans_[axis] = request(shape[axis], FFTW_BACKWARD);
        }
    }
    backend.shape_ = shape;
    return backend;
}

FftBackend::FftBackend(FftBackend&&) noexcept = default;
FftBackend& FftBackend::operator=(FftBackend&&) noexcept = default;
FftBackend::~FftBackend() = default;

Result<void> FftBackend::forward(std::span<complex128> buffer) const {
    require_plans();
    if (buffer.size() != point_count(shape_)) return KernelError::state_shape_mismatch();
    transform_3d(buffer.data(), shape_, forward_plans_, Store{});
    return {};
}

Result<void> FftBackend::forward_then_scale(std::span<complex128> buffer,
                                            std::span<const double> multipliers) const {
    require_plans();
    if (buffer.size() != point_count(shape_)) return KernelError::state_shape_mismatch();
    if (multipliers.size() != buffer.size()) fatal("multipliers do not cover the grid");
    transform_3d(buffer.data(), shape_, forward_plans_, Store{nullptr, multipliers.data()});
    return {};
}

Result<void> FftBackend::inverse(std::span<complex128> buffer) const {
    require_plans();
    if (buffer.size() != point_count(shape_)) return KernelError::state_shape_mismatch();
    // One division for the whole buffer; the count rounds to the nearest double.
    const double s = 1.0 / static_cast<double>(static_cast<std::uint64_t>(buffer.size()));
    transform_3d(buffer.data(), shape_, inverse_plans_, Store{&s, nullptr});
    return {};
}

void FftBackend::require_plans() const {
    if (forward_plans_[0] == nullptr) fatal("FFT backend used after it was moved from");
}

}  // namespace quvo
