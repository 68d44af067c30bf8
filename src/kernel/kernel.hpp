// The split-step solver record: tables, plans and work buffers for one grid,
// and the operations that advance and measure a field with them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "fft/fft_backend.hpp"
#include "grid/buffer.hpp"
#include "grid/complex.hpp"
#include "grid/errors.hpp"
#include "grid/records.hpp"

namespace quvo {

class Kernel {
public:
    // Builds the plans, |k|^2 and Poisson-multiplier tables and zeroed work
    // buffers. Tests no length; fails only with InvalidShape for a zero count.
    static Result<Kernel> create(const Grid& grid, const Config& config);

    Kernel(Kernel&&) noexcept = default;
    Kernel& operator=(Kernel&&) noexcept = delete;
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;
    ~Kernel();

    // Poisson solve from |psi|^2 into `potential`; returns a view of it.
    Result<std::span<const double>> update_potential(std::span<const complex128> psi);
    // The measurement of psi: its density sum and maximum on the kernel's threads,
    // turned into mass, maximum density and L2 norm with the kernel's lengths.
    Result<Diagnostics> diagnostics(std::span<const complex128> psi) const;
    // One symmetric split step in place, then the measurement of the new field.
    Result<Diagnostics> step(std::span<complex128> psi);
    // `steps` steps with the mass record of the run.
    Result<DiagnosticsSummary> step_n(std::span<complex128> psi, std::uint64_t steps);

    std::uint64_t point_count() const noexcept { return quvo::point_count(shape); }

    std::optional<std::uint64_t> threads;
    std::array<std::uint64_t, 3> shape{};
    std::array<double, 3> lengths{};
    double dt = 0.0;
    Buffer<double> k_squared;
    FftBackend fft;
    Buffer<double> green;
    Buffer<complex128> work;
    Buffer<double> potential;

private:
    Kernel(FftBackend backend) : fft(std::move(backend)) {}
};

// The |k|^2 table of a grid, in C order.
Buffer<double> build_k_squared(const Grid& grid);

}  // namespace quvo
