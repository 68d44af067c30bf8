/*
 * Tests Kernel::create. Shapes with a zero count are rejected as InvalidShape, and a point count
 * that does not fit throws FatalError. The tests check that the wave-number table follows
 * transform order with spacing 2*pi/L on each axis, and that the green multiplier matches -scale /
 * |k|^2 with +0.0 wherever |k|^2 is zero. They cover a zero or NaN scale, huge and subnormal box
 * lengths, copied settings and zeroed buffers. Each kernel is built by the make helper with dt
 * 0.1, the given scale and no thread count, and the helper expects creation to succeed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kernel/kernel.hpp"
#include "support.hpp"

namespace quvo {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

Kernel make(std::array<std::uint64_t, 3> shape, std::array<double, 3> lengths, double scale = 1.0) {
    // Config fields go in the order dt, scale, threads, as the settings-copy test below confirms.
    Result<Kernel> r = Kernel::create(Grid{shape, lengths}, Config{0.1, scale, std::nullopt});
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
}

TEST(KernelCreate, ZeroCountIsInvalidShape) {
    // Each axis in turn gets the zero count, so no single axis is left unchecked.
    for (auto shape : {std::array<std::uint64_t, 3>{0, 4, 4}, {4, 0, 4}, {4, 4, 0}}) {
        Result<Kernel> r = Kernel::create(Grid{shape, {1, 1, 1}}, Config{});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), KernelError::Kind::InvalidShape);
    }
}

TEST(KernelCreate, SinglePointTables) {
    Kernel k = make({1, 1, 1}, {1, 1, 1});
    ASSERT_EQ(k.k_squared.size(), 1u);
    EXPECT_EQ(k.k_squared[0], 0.0);
    // A single point holds only the zero mode. same_bits separates the required +0.0 from -0.0.
    EXPECT_TRUE(same_bits(k.green[0], 0.0));
    EXPECT_EQ(k.work[0], complex128(0.0, 0.0));
    EXPECT_EQ(k.potential[0], 0.0);
}

TEST(KernelCreate, WaveNumbersFollowTransformOrder) {
    // Lx = 2*pi makes dk exactly 1: k = (0, 1, 2, -1).
    Kernel k = make({4, 1, 1}, {6.283185307179586, 1, 1}, 3.0);
    // Index 3 of 4 wraps to j = 3 - 4 = -1, so k^2 = 1. With scale 3, green is -3/1 = -3 and -3/4
    // = -0.75.
    const double k2[] = {0, 1, 4, 1};
    const double green[] = {0.0, -3.0, -0.75, -3.0};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(k.k_squared[i], k2[i]);
        EXPECT_TRUE(same_bits(k.green[i], green[i])) << i;
    }
    // Odd count: 0, 1, 2, -2, -1 along the last axis.
    Kernel odd = make({1, 1, 5}, {1, 1, 6.283185307179586});
    // For n = 5, n/2 = 2, so m = 3 wraps to -2 and m = 4 wraps to -1, giving k^2 = 4 and 1.
    const double odd_k2[] = {0, 1, 4, 4, 1};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(odd.k_squared[i], odd_k2[i]);
}

TEST(KernelCreate, TableIsSumOfAxisSquaresInCOrder) {
    const std::array<double, 3> l{1.3, 0.7, 2.9};
    Kernel k = make({3, 4, 5}, l);
    auto kk = [&](int axis, int m, int n) {
        // Mirrors the wrap under test: m up to n/2 stays positive, and larger m becomes m - n.
        const int j = m <= n / 2 ? m : m - n;
        return static_cast<double>(j) * (6.283185307179586 / l[axis]);
    };
    for (int i0 = 0; i0 < 3; ++i0)
        for (int i1 = 0; i1 < 4; ++i1)
            for (int i2 = 0; i2 < 5; ++i2) {
                const double x = kk(0, i0, 3), y = kk(1, i1, 4), z = kk(2, i2, 5);
                // volatile forces x*x + y*y to be rounded to a double before z*z is added, pinning
                // the order x, then y, then z so the bits can match. The index is C order, with
                // the last axis varying fastest.
                volatile double xy = x * x;
                xy = xy + y * y;
                const double expected = xy + z * z;
                EXPECT_TRUE(same_bits(k.k_squared[(i0 * 4 + i1) * 5 + i2], expected));
            }
}

TEST(KernelCreate, GreenEdgeCases) {
    struct Case {
        double scale;
        std::array<double, 3> lengths;
        double off_zero;  // expected green away from the zero mode; NaN compared as NaN
    };
    const Case cases[] = {
        {0.0, {1, 1, 1}, -0.0},
        {nan, {1, 1, 1}, nan},
    };
    for (const auto& c : cases) {
        Kernel k = make({2, 2, 2}, c.lengths, c.scale);
        EXPECT_TRUE(same_bits(k.green[0], 0.0));
        for (std::size_t i = 1; i < k.green.size(); ++i) {
            if (std::isnan(c.off_zero)) {
                EXPECT_TRUE(std::isnan(k.green[i]));
            } else {
                EXPECT_TRUE(same_bits(k.green[i], c.off_zero));
            }
        }
    }
    // Huge box: every |k|^2 underflows to zero, so every multiplier is +0.0.
    Kernel huge = make({4, 4, 4}, {1e200, 1e200, 1e200});
    for (std::size_t i = 0; i < huge.green.size(); ++i) EXPECT_TRUE(same_bits(huge.green[i], 0.0));
}

TEST(KernelCreate, SubnormalLengthGivesNanPlane) {
    const double sub = std::numeric_limits<double>::denorm_min();
    // 2*pi / denorm_min overflows to +inf. Mode 0 then gives 0 * inf = NaN, and every other mode
    // gives +-inf, whose square is +inf. Green there is -1 / +inf = -0.0.
    Kernel k = make({3, 2, 2}, {sub, 1, 1});
    for (int i0 = 0; i0 < 3; ++i0)
        for (int r = 0; r < 4; ++r) {
            const std::size_t i = static_cast<std::size_t>(i0) * 4 + r;
            if (i0 == 0) {
                EXPECT_TRUE(std::isnan(k.k_squared[i]));
                EXPECT_TRUE(std::isnan(k.green[i]));
            } else {
                EXPECT_EQ(k.k_squared[i], inf);
                EXPECT_EQ(k.green[i], 0.0);
                EXPECT_TRUE(std::signbit(k.green[i]));  // -1 / +inf
            }
        }
}

TEST(KernelCreate, CopiesSettingsAndZeroesBuffers) {
    // A negative dt is accepted and stored unchanged. The buffers hold 2*3*4 = 24 points.
    Result<Kernel> r = Kernel::create(Grid{{2, 3, 4}, {1, 2, 3}}, Config{-0.25, 2.0, 3});
    ASSERT_TRUE(r.ok());
    Kernel& k = r.value();
    EXPECT_EQ(k.threads, std::optional<std::uint64_t>(3));
    EXPECT_EQ(k.shape, (std::array<std::uint64_t, 3>{2, 3, 4}));
    EXPECT_EQ(k.lengths, (std::array<double, 3>{1, 2, 3}));
    EXPECT_EQ(k.dt, -0.25);
    EXPECT_EQ(k.work.size(), 24u);
    EXPECT_EQ(k.potential.size(), 24u);
    for (std::size_t i = 0; i < 24; ++i) {
        EXPECT_EQ(k.work[i], complex128(0, 0));
        EXPECT_EQ(k.potential[i], 0.0);
    }
}

TEST(KernelCreateDeathTest, PointCountOverflowIsFatal) {
    // 2^32 * 2^32 * 2 = 2^65 points exceeds 64 bits. The second grid of 2^60 points fits in 64
    // bits yet must still throw.
    const std::uint64_t big = std::uint64_t{1} << 32;
    EXPECT_THROW(
        {
            auto r = Kernel::create(Grid{{big, big, 2}, {1, 1, 1}}, Config{});
            (void)r;
        },
        FatalError);
    EXPECT_THROW(
        {
            auto r = Kernel::create(Grid{{std::uint64_t{1} << 60, 1, 1}, {1, 1, 1}}, Config{});
            (void)r;
        },
        FatalError);
}

}  // namespace
}  // namespace quvo
