// Three-dimensional in-place transforms over a grid, as three passes of
// one-dimensional plans (one per axis and direction), all on the calling thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "grid/complex.hpp"
#include "grid/errors.hpp"

namespace quvo {

class FftPlan;  // an immutable 1-D plan of one length and one direction

class FftBackend {
public:
    // InvalidShape when a count is 0; otherwise six plans, made once, never again.
    static Result<FftBackend> create(const std::array<std::uint64_t, 3>& shape);

    // The source is left without plans (see require_plans).
    FftBackend(FftBackend&&) noexcept;
    FftBackend& operator=(FftBackend&&) noexcept;
    ~FftBackend();

    // Unnormalised, exp(-2*pi*i*jk/n). StateShapeMismatch (buffer untouched) unless
    // the buffer holds exactly nx*ny*nz values.
    Result<void> forward(std::span<complex128> buffer) const;
    // forward, then both parts of value i multiplied by the real multipliers[i]
    // (which holds nx*ny*nz values): the same bits as a separate loop after
    // forward, applied while each plane of the result is still in cache.
    Result<void> forward_then_scale(std::span<complex128> buffer,
                                    std::span<const double> multipliers) const;
    // exp(+2*pi*i*jk/n), then both parts of every value multiplied by 1/N.
    Result<void> inverse(std::span<complex128> buffer) const;

    const std::array<std::uint64_t, 3>& shape() const noexcept { return shape_; }

private:
    FftBackend() = default;
    // A moved-from backend has no plans: transforming with one is a fatal error.
    void require_plans() const;

    std::array<std::shared_ptr<const FftPlan>, 3> forward_plans_;
    std::array<std::shared_ptr<const FftPlan>, 3> inverse_plans_;
    std::array<std::uint64_t, 3> shape_{};
};

}  // namespace quvo
