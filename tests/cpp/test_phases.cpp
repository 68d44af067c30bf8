// The element-wise phases and the density reduction against plain sequential
// loops written here from the element formulas, for every kind of pool.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "kernel/phases.hpp"
#include "support.hpp"

namespace quvo {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Threads holds an optional count. Absent means the default pool, and 0 through 8 are explicit
// pool sizes.
const Threads thread_settings[] = {std::nullopt, 0, 1, 2, 3, 8};
// The lengths include one element, a length under any pool size, and an odd length just past a
// power of two, so work split among workers leaves uneven remainders.
const std::size_t lengths[] = {1, 2, 7, 1000, 4097};

// memcpy reinterprets the bits without conversion, so sign and NaN payload can be compared
// exactly.
std::uint64_t bits(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

double from_bits(std::uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

std::vector<double> random_reals(std::size_t n, std::uint64_t seed, double lo, double hi) {
    // A fixed seed makes each buffer identical on every run and for every thread setting.
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(lo, hi);
    std::vector<double> x(n);
    for (auto& v : x) v = u(rng);
    return x;
}

// ---- sequential references, element by element from the formulas ----

std::vector<complex128> reference_density(const std::vector<complex128>& psi) {
    std::vector<complex128> work(psi.size());
    for (std::size_t i = 0; i < psi.size(); ++i) {
        const double re = psi[i].real();
        const double im = psi[i].imag();
        // Both squares are rounded separately before the sum, which is the order the phase must
        // match bit for bit. The imaginary part is always exactly 0.0.
        const double a = re * re;
        const double b = im * im;
        work[i] = complex128(a + b, 0.0);
    }
    return work;
}

std::vector<complex128> reference_phase(std::vector<complex128> psi, const std::vector<double>& x,
                                        double h) {
    for (std::size_t i = 0; i < psi.size(); ++i) {
        // The angle is -x*h, and psi is multiplied by cos t + i sin t, giving (re*c - im*s, im*c +
        // re*s).
        const double t = (-x[i]) * h;
        double s;
        double c;
        sincos(t, &s, &c);
        const double re = psi[i].real();
        const double im = psi[i].imag();
        const double p1 = re * c;
        const double p2 = im * s;
        const double p3 = im * c;
        const double p4 = re * s;
        psi[i] = complex128(p1 - p2, p3 + p4);
    }
    return psi;
}

DensityStats reference_stats(const std::vector<complex128>& psi) {
    DensityStats st{0.0, 0.0};
    for (const complex128& z : psi) {
        const double d = z.real() * z.real() + z.imag() * z.imag();
        // NaN elements never raise max, and max starts at +0.0, so it stays +0.0 when every
        // element is NaN. The sum takes every element, so any NaN carries into it.
        if (!std::isnan(d) && d > st.max) st.max = d;
        st.sum += d;
    }
    return st;
}

// Every phase with `threads` on seeded data of length n, against the formulas
// element by element.
void expect_phases_match_formulas(const Threads threads, std::size_t n) {
    const double dt = 0.0137;
    const std::vector<complex128> psi = random_field(n, n, -3.0, 3.0);
    // Seeds n, n+1 and n+2 keep the three buffers unrelated to each other.
    const std::vector<double> potential = random_reals(n, n + 1, -20.0, 20.0);
    const std::vector<double> k_squared = random_reals(n, n + 2, 0.0, 400.0);
    std::vector<double> want_potential(n);
    // potential_from_work copies the real part of each work element, so the expected potential is
    // psi's real part.
    for (std::size_t i = 0; i < n; ++i) want_potential[i] = psi[i].real();

    // Garbage in the written buffers: every paired element is overwritten.
    std::vector<complex128> work(n, complex128(nan, -7.0));
    density_to_work(threads, work, psi);
    EXPECT_TRUE(same_bits(work, reference_density(psi)));

    std::vector<double> pot(n, nan);
    potential_from_work(threads, psi, pot);
    EXPECT_TRUE(same_bits(pot, want_potential));

    std::vector<complex128> kicked = psi;
    potential_half_kick(threads, kicked, dt, potential);
    // The half kick turns by half of dt, while the kinetic step below uses the full dt.
    EXPECT_TRUE(same_bits(kicked, reference_phase(psi, potential, dt * 0.5)));

    std::vector<complex128> moved = psi;
    kinetic_step(threads, moved, dt, k_squared);
    EXPECT_TRUE(same_bits(moved, reference_phase(psi, k_squared, dt)));

    const DensityStats st = density_stats(threads, psi);
    const DensityStats want = reference_stats(psi);
    // max must match exactly because it is a plain comparison of squares. The sum gets a relative
    // tolerance of 1e-13 to allow for a different order of addition across workers.
    EXPECT_EQ(bits(st.max), bits(want.max));
    EXPECT_NEAR(st.sum, want.sum, 1e-13 * want.sum);
}

TEST(Phases, InPlacePhasesMatchTheFormulasBitForBitForEveryPool) {
    for (const std::size_t n : lengths) {
        for (const Threads threads : thread_settings) {
            // The trace names the length and thread setting of any failing pair.
            SCOPED_TRACE(testing::Message() << "n=" << n << " threads="
                                            << (threads ? std::to_string(*threads) : "absent"));
            expect_phases_match_formulas(threads, n);
        }
    }
}

TEST(Phases, ManyWorkersGiveTheSameBits) {
    // A pool far larger than the machine, on a loop shorter than the pool and on
    // one cut among many of its workers.
    for (const std::size_t n : {std::size_t{8}, std::size_t{1} << 16}) {
        SCOPED_TRACE(n);
        // 2000 workers with n = 8 leaves most workers with nothing to do.
        expect_phases_match_formulas(2000, n);
    }
}

TEST(Phases, DensityStatsEdgeCases) {
    struct Case {
        const char* name;
        std::vector<complex128> psi;
        double sum;  // NaN: expect NaN
        double max;
    };
    const Case cases[] = {
        {"empty", {}, 0.0, 0.0},
        {"one NaN part", {{1, 0}, {nan, 1}, {2, 0}, {0, 1.5}}, nan, 4.0},
        {"NaN imaginary part first", {{0, nan}, {0, 3}}, nan, 9.0},
        {"every element NaN", {{nan, 0}, {0, nan}, {nan, nan}}, nan, 0.0},
        {"infinite part", {{1, 0}, {-inf, 0}, {0, 2}}, inf, inf},
        {"square overflows", {{1e200, 0}, {1, 1}}, inf, inf},
        {"zeros", {{0, 0}, {-0.0, -0.0}}, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        for (const Threads threads : thread_settings) {
            const DensityStats st = density_stats(threads, c.psi);
            if (std::isnan(c.sum)) {
                EXPECT_TRUE(std::isnan(st.sum)) << c.name;
            } else {
                EXPECT_EQ(st.sum, c.sum) << c.name;
            }
            EXPECT_EQ(st.max, c.max) << c.name;
            EXPECT_FALSE(std::signbit(st.max)) << c.name;
        }
    }
}

TEST(Phases, EmptyAndUnequalBuffersTouchOnlyThePairedElements) {
    const std::vector<complex128> psi = random_field(10, 99, -3.0, 3.0);
    const std::vector<double> x = random_reals(10, 98, 0.0, 5.0);
    for (const Threads threads : {Threads{}, Threads{3}}) {
        // paired = 0 checks that empty spans leave every element untouched.
        for (const std::size_t paired : {0u, 4u}) {
            // The written buffer is the longer one; elements from `paired` on must stay.
            std::vector<complex128> work(10, complex128(-1.0, -2.0));
            // The written buffer is longer than psi, so only the first paired elements are
            // computed.
            density_to_work(threads, work, std::span(psi).first(paired));
            for (std::size_t i = 0; i < 10; ++i) {
                const complex128 want = i < paired ? reference_density(psi)[i] : complex128(-1.0, -2.0);
                EXPECT_EQ(work[i], want) << i;
            }

            std::vector<double> pot(10, -1.0);
            potential_from_work(threads, std::span(psi).first(paired), pot);
            for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(pot[i], i < paired ? psi[i].real() : -1.0);

            std::vector<complex128> kicked = psi;
            potential_half_kick(threads, kicked, 0.3, std::span(x).first(paired));
            std::vector<complex128> moved = psi;
            kinetic_step(threads, moved, 0.3, std::span(x).first(paired));
            // The references are computed over all 10 elements, but only the first paired entries
            // are compared, and the rest must equal the untouched psi.
            const auto want_kick = reference_phase(psi, x, 0.15);
            const auto want_kinetic = reference_phase(psi, x, 0.3);
            for (std::size_t i = 0; i < 10; ++i) {
                EXPECT_EQ(kicked[i], i < paired ? want_kick[i] : psi[i]) << i;
                EXPECT_EQ(moved[i], i < paired ? want_kinetic[i] : psi[i]) << i;
            }

            // The read buffer is the longer one: the written one bounds the loop.
            std::vector<double> short_pot(paired, -1.0);
            potential_from_work(threads, psi, short_pot);
            for (std::size_t i = 0; i < paired; ++i) EXPECT_EQ(short_pot[i], psi[i].real());
        }
    }
}

TEST(Phases, PotentialKeepsNegativeZeroAndNaNPayloads) {
    // Each pattern would lose its bits if the copy passed through arithmetic. Comparing by bits
    // checks the sign of zero, the signalling bit and the payloads.
    const std::uint64_t patterns[] = {
        0x8000000000000000u,  // -0.0
        0x7ff0000000000001u,  // signalling NaN
        0xfff8000000001234u,  // negative quiet NaN with a payload
        0x7ff8dead0000beefu,
        0x0000000000000001u,  // smallest subnormal
    };
    std::vector<complex128> work;
    // The imaginary part 1.0 must not influence the copied real part.
    for (const std::uint64_t p : patterns) work.emplace_back(from_bits(p), 1.0);
    for (const Threads threads : {Threads{}, Threads{2}}) {
        std::vector<double> pot(work.size(), 0.0);
        potential_from_work(threads, work, pot);
        for (std::size_t i = 0; i < work.size(); ++i) EXPECT_EQ(bits(pot[i]), patterns[i]) << i;
    }
}

TEST(Phases, PhaseFactorAngles) {
    struct Case {
        const char* name;
        complex128 psi;
        double x;
        double dt;
        complex128 kick;     // expected after the half kick
        complex128 kinetic;  // expected after the kinetic step
    };
    const Case cases[] = {
        // x = 0: t = -0.0, s = -0.0, c = 1, so the value is kept.
        {"zero x", {1.5, -2.5}, 0.0, 0.2, {1.5, -2.5}, {1.5, -2.5}},
        // Half kick turns by -dt/2, the kinetic step by -dt.
        {"unit x", {1.0, 0.0}, 1.0, 0.2, {std::cos(-0.1), std::sin(-0.1)},
         {std::cos(-0.2), std::sin(-0.2)}},
        {"quarter turn", {0.0, 2.0}, M_PI, 1.0, {2.0 * std::sin(M_PI / 2), 2.0 * std::cos(M_PI / 2)},
         {2.0 * std::sin(M_PI), 2.0 * std::cos(M_PI)}},
        {"infinite dt", {1.0, 1.0}, 1.0, inf, {nan, nan}, {nan, nan}},
        {"NaN dt", {1.0, 1.0}, 1.0, nan, {nan, nan}, {nan, nan}},
        {"infinite x", {1.0, 1.0}, inf, 0.5, {nan, nan}, {nan, nan}},
        {"NaN x", {1.0, 1.0}, nan, 0.5, {nan, nan}, {nan, nan}},
    };
    auto expect_close = [](complex128 got, complex128 want, const char* name) {
        for (const auto& [g, w] : {std::pair{got.real(), want.real()}, {got.imag(), want.imag()}}) {
            if (std::isnan(w)) {
                EXPECT_TRUE(std::isnan(g)) << name;
            } else {
                // The expected values use std::cos and std::sin, so a tolerance of 1e-15 relative
                // to 1 + |w| absorbs rounding differences from the phase's own computation.
                EXPECT_NEAR(g, w, 1e-15 * (1 + std::abs(w))) << name;
            }
        }
    };
    for (const Case& c : cases) {
        // Each case runs on the default pool and on a single explicit worker.
        for (const Threads threads : {Threads{}, Threads{1}}) {
            std::vector<complex128> kicked{c.psi};
            std::vector<complex128> moved{c.psi};
            const std::vector<double> x{c.x};
            potential_half_kick(threads, kicked, c.dt, x);
            kinetic_step(threads, moved, c.dt, x);
            expect_close(kicked[0], c.kick, c.name);
            expect_close(moved[0], c.kinetic, c.name);
        }
    }
}

}  // namespace
}  // namespace quvo
