// The element-wise phases of a split step and the density reduction. Each one is
// one call of the phase runner with `threads`; pairs of buffers are taken element
// by element up to the shorter length.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include "grid/complex.hpp"

namespace quvo {

using Threads = std::optional<std::uint64_t>;

struct DensityStats {
    double sum = 0.0;  // S: sum of |psi|^2
    double max = 0.0;  // M: NaN-ignoring maximum of |psi|^2
};

// work[i] = (|psi[i]|^2, +0.0)
void density_to_work(Threads threads, std::span<complex128> work, std::span<const complex128> psi);
// potential[i] = Re work[i], bit for bit
void potential_from_work(Threads threads, std::span<const complex128> work, std::span<double> potential);
// psi[i] *= exp(-i * potential[i] * dt * 0.5)
void potential_half_kick(Threads threads, std::span<complex128> psi, double dt,
                         std::span<const double> potential);
// psi[i] *= exp(-i * k_squared[i] * dt)
void kinetic_step(Threads threads, std::span<complex128> psi, double dt,
                  std::span<const double> k_squared);
// (S, M) over the whole buffer
DensityStats density_stats(Threads threads, std::span<const complex128> psi);

// The extremes that pass over NaN: a held NaN is replaced by the new value, a
// new NaN leaves the held value, and on equality (+0.0 against -0.0 included) the
// held value stays. The density maximum and step_n's mass record both use them,
// so that one NaN element or step does not hide every later number.
inline double max_passing_nan(double held, double value) noexcept {
    return std::isnan(held) || value > held ? value : held;
}
inline double min_passing_nan(double held, double value) noexcept {
    return std::isnan(held) || value < held ? value : held;
}

// The reduction's two steps: a piece folded in index order from `acc`, and two
// sibling pieces' partials combined, the lower-index piece on the left.
DensityStats fold_density_stats(DensityStats acc, std::span<const complex128> piece);
DensityStats combine_density_stats(DensityStats left, DensityStats right);

}  // namespace quvo
