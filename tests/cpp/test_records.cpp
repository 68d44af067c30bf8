/*
 * Checks the grid's validity rules, the error type's numbers and texts, and how diagnostics are
 * derived from a density sum, a maximum and the box lengths. Validation must report the shape
 * error (number 0) before any length error (number 1), so a zero dimension wins even when every
 * length is also bad. Each KernelError factory is checked for its number, its message, and the
 * same text from into_message on a moved copy. The diagnostics cases pin down IEEE details: signed
 * zero, NaN from infinity times zero, and the rounding order of the mass formula.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "grid/errors.hpp"
#include "grid/records.hpp"

namespace quvo {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// The smallest positive subnormal: lengths this small still count as finite and positive, as the
// case with three of them shows.
constexpr double tiny = std::numeric_limits<double>::denorm_min();

struct ValidateCase {
    std::array<std::uint64_t, 3> shape;
    std::array<double, 3> lengths;
    int expected;  // -1 valid, else the variant number
};

TEST(GridValidate, CountsBeforeLengthsAndEveryBadLength) {
    const ValidateCase cases[] = {
        {{4, 4, 4}, {1, 1, 1}, -1},
        {{0, 4, 4}, {nan, nan, nan}, 0},
        {{4, 0, 4}, {1, 1, 1}, 0},
        {{4, 4, 0}, {-1, 1, 1}, 0},
        {{4, 4, 4}, {1.0, -0.0, 1.0}, 1},
        {{4, 4, 4}, {0.0, 1.0, 1.0}, 1},
        {{4, 4, 4}, {1.0, 1.0, inf}, 1},
        {{4, 4, 4}, {-inf, 1.0, 1.0}, 1},
        {{4, 4, 4}, {1.0, nan, 1.0}, 1},
        {{4, 4, 4}, {1.0, 1.0, -nan}, 1},
        {{4, 4, 4}, {-1.0, 1.0, 1.0}, 1},
        {{4, 4, 4}, {tiny, tiny, tiny}, -1},
        {{1, 1, 1}, {1e300, 1e-300, 1.0}, -1},
    };
    for (const auto& c : cases) {
        const Result<void> r = Grid::validate(Grid{c.shape, c.lengths});
        if (c.expected < 0) {
            EXPECT_TRUE(r.ok());
        } else {
            ASSERT_FALSE(r.ok());
            // ASSERT_FALSE above ends this case before error() is read from a result that holds no
            // error.
            EXPECT_EQ(r.error().number(), c.expected);
        }
    }
}

TEST(KernelError, MessagesAndNumbers) {
    struct Case {
        KernelError error;
        int number;
        const char* message;
    };
    const Case cases[] = {
        {KernelError::invalid_shape(), 0, "grid shape must contain only positive dimensions"},
        {KernelError::invalid_lengths(), 1, "grid lengths must be finite and positive"},
        {KernelError::index_out_of_bounds(), 2, "grid index out of bounds"},
        {KernelError::state_shape_mismatch(), 3, "state shape does not match kernel grid"},
        {KernelError::message("any text."), 4, "any text."},
        {KernelError::checkpoint_missing_field("psi"), 5, "checkpoint is missing required field `psi`"},
        {KernelError::checkpoint_malformed_field("dt"), 6, "checkpoint field `dt` is malformed"},
        {KernelError::checkpoint_schema_version("9.9", "0.2"), 7,
         "checkpoint schema version \"9.9\" is not compatible with this version of quvo (expected \"0.2\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.number(), c.number);
        EXPECT_EQ(c.error.message(), c.message);
        // into_message consumes an rvalue, so it is called on a copy and the const case stays
        // intact for the loop.
        KernelError consumed = c.error;
        EXPECT_EQ(std::move(consumed).into_message(), c.message);
    }
}

TEST(DiagnosticsFromStats, OrderOfOperationsAndIeeeEdges) {
    // A zero sum must give +0.0, not -0.0; EXPECT_EQ alone cannot tell them apart, hence the
    // signbit checks.
    const Diagnostics zero = Diagnostics::from_stats(0.0, 0.0, {1, 2, 3}, 8);
    EXPECT_EQ(zero.mass, 0.0);
    EXPECT_FALSE(std::signbit(zero.mass));
    EXPECT_EQ(zero.l2_norm, 0.0);
    EXPECT_FALSE(std::signbit(zero.l2_norm));

    // The volume (1e200*1e200)*1e200 overflows to infinity, and infinity times a zero sum is NaN;
    // with a sum of 2 the mass stays infinite.
    EXPECT_TRUE(std::isnan(Diagnostics::from_stats(0.0, 0.0, {1e200, 1e200, 1e200}, 8).mass));
    EXPECT_EQ(Diagnostics::from_stats(2.0, 0.0, {1e200, 1e200, 1e200}, 8).mass, inf);

    // mass = ((Lx*Ly)*Lz / N) * S, each one rounding.
    const std::array<double, 3> l{0.1, 0.7, 1.3};
    const Diagnostics d = Diagnostics::from_stats(3.3, 0.25, l, 27);
    // volatile makes each product and the quotient round to double one at a time, in the formula's
    // order, so the expected value cannot be fused or reordered.
    volatile double volume = 0.1 * 0.7;
    volume = volume * 1.3;
    volatile double cell = volume / 27.0;
    EXPECT_EQ(d.mass, cell * 3.3);
    EXPECT_EQ(d.max_density, 0.25);
    EXPECT_EQ(d.l2_norm, std::sqrt(d.mass));

    // Above 2^53 the divisor is the double nearest N.
    const std::uint64_t big = (std::uint64_t{1} << 53) + 1;
    const Diagnostics b = Diagnostics::from_stats(1.0, 0.0, {1, 1, 1}, big);
    // 2^53 + 1 has no double; converting it rounds to 2^53, which is 9007199254740992, and that is
    // the divisor the mass must show.
    EXPECT_EQ(b.mass, 1.0 / 9007199254740992.0);
}

}  // namespace
}  // namespace quvo
