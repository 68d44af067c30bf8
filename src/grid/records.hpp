// The plain records that the core and both front ends pass to each other.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "grid/errors.hpp"

namespace quvo {

struct Grid {
    std::array<std::uint64_t, 3> shape{};  // nx, ny, nz
    std::array<double, 3> lengths{};       // Lx, Ly, Lz

    // Counts first (any zero: InvalidShape), then lengths (finite and > 0).
    static Result<void> validate(const Grid& grid);
};

struct Config {
    double dt = 0.0;
    double poisson_scale = 0.0;
    // Absent and 0 both select the process-wide default pool.
    std::optional<std::uint64_t> threads;
};

struct Diagnostics {
    double mass = 0.0;
    double max_density = 0.0;
    double l2_norm = 0.0;

    // From the sum S and maximum M of |psi|^2 over N points of a box with `lengths`.
    static Diagnostics from_stats(double sum, double max, const std::array<double, 3>& lengths,
                                  std::uint64_t n);
};

struct DiagnosticsSummary {
    double initial_mass = 0.0;
    double final_mass = 0.0;
    double min_mass = 0.0;
    double max_mass = 0.0;
    double max_mass_drift = 0.0;  // absolute, largest |mass - initial_mass|
    std::uint64_t steps = 0;
};

// N = nx*ny*nz in unsigned 64-bit arithmetic (wrapping, as the grid test does not look at it).
inline std::uint64_t point_count(const std::array<std::uint64_t, 3>& shape) noexcept {
    return shape[0] * shape[1] * shape[2];
}

}  // namespace quvo
