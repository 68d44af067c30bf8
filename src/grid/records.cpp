/*
 * Checks a grid's counts and lengths, and turns a density sum and maximum into mass, maximum
 * density and L2 norm.
 */
#include "grid/records.hpp"

#include <cmath>

namespace quvo {

// All counts are tested before any length, so a grid with both faults reports InvalidShape.
Result<void> Grid::validate(const Grid& grid) {
    for (std::uint64_t n : grid.shape) {
        if (n == 0) return KernelError::invalid_shape();
    }
    for (double length : grid.lengths) {
        // NaN fails both tests; +0.0 and -0.0 fail the second.
        if (!std::isfinite(length) || !(length > 0.0)) return KernelError::invalid_lengths();
    }
    return {};
}

Diagnostics Diagnostics::from_stats(double sum, double max, const std::array<double, 3>& lengths,
                                    std::uint64_t n) {
    const double volume = (lengths[0] * lengths[1]) * lengths[2];
    const double nd = static_cast<double>(n);  // round to nearest above 2^53
    // Example: lengths 2, 2, 2 and n = 8 give a cell of 1, so a sum of 4 gives mass 4 and L2 norm
    // 2.
    const double cell = volume / nd;
    Diagnostics d;
    d.mass = cell * sum;
    d.max_density = max;
    d.l2_norm = std::sqrt(d.mass);
    return d;
}

}  // namespace quvo
