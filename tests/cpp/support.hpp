// What the C++ suites share: bit-for-bit comparison and seeded random fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "grid/complex.hpp"

namespace quvo {

// Bit-for-bit equality, so that NaN payloads and the sign of zero count too.
inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

template <class T>
bool same_bytes(std::span<const T> a, std::span<const T> b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}
inline bool same_bits(std::span<const complex128> a, std::span<const complex128> b) {
    return same_bytes(a, b);
}
inline bool same_bits(std::span<const double> a, std::span<const double> b) { return same_bytes(a, b); }

// n values with real and imaginary parts uniform in [lo, hi), the same for the same seed.
inline std::vector<complex128> random_field(std::size_t n, std::uint64_t seed, double lo = -1.0,
                                            double hi = 1.0) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(lo, hi);
    std::vector<complex128> field(n);
    for (complex128& z : field) z = {u(rng), u(rng)};
    return field;
}

}  // namespace quvo
