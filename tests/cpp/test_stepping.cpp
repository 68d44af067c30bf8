/*
 * Tests the kernel's time step, potential solve and measurements against independent calculations.
 * A naive long-double reference built from direct 3-D DFTs performs one step as half kick, kinetic
 * phase in Fourier space, half kick, and the kernel must match it to 1e-12 on odd, even, prime and
 * unit-length shapes. Other tests compare with closed forms: a free plane wave, the potential of
 * one cosine mode and of a uniform density, mass conservation and second-order convergence in
 * time. The rest fix bit-identical results across thread settings, rejection of wrongly sized
 * fields without side effects, and the summary on zero steps, a zero field, NaN and overflow.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "kernel/kernel.hpp"
#include "kernel/phases.hpp"
#include "support.hpp"

namespace quvo {
namespace {

using Shape = std::array<std::uint64_t, 3>;
using Lengths = std::array<double, 3>;
using Field = std::vector<complex128>;

// 2*pi in double; with box lengths of two_pi the angular wave numbers are plain integers.
constexpr double two_pi = 6.283185307179586;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Threads defaults to none, the default-pool path; a failed create is reported through EXPECT_TRUE
// before the value is taken.
Kernel make(Shape shape, Lengths lengths, double dt, double scale, Threads threads = std::nullopt) {
    Result<Kernel> r = Kernel::create(Grid{shape, lengths}, Config{dt, scale, threads});
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
}

// Number of grid points; the product is formed in uint64 before narrowing to size_t.
std::size_t count(Shape s) { return static_cast<std::size_t>(s[0] * s[1] * s[2]); }

// A smooth, well-resolved field: a Gaussian blob with a gentle phase gradient.
Field smooth_field(Shape shape, Lengths l) {
    Field f(count(shape));
    std::size_t i = 0;
    for (std::uint64_t a = 0; a < shape[0]; ++a)
        for (std::uint64_t b = 0; b < shape[1]; ++b)
            for (std::uint64_t c = 0; c < shape[2]; ++c) {
                // Coordinates start at -L/2 and advance by L/n, so the blob is centred; for n=16,
                // L=8 they run from -4 to 3.5.
                const double x = a * l[0] / shape[0] - l[0] / 2;
                const double y = b * l[1] / shape[1] - l[1] / 2;
                const double z = c * l[2] / shape[2] - l[2] / 2;
                const double r2 = x * x + y * y + z * z;
                // Amplitude exp(-r^2/2) with phase 0.3x: a Gaussian carrying wave number 0.3 along
                // x.
                f[i++] = std::polar(std::exp(-r2 / 2.0), 0.3 * x);
            }
    return f;
}

double max_abs_diff(const Field& a, const Field& b) {
    double m = 0;
    // Largest modulus of the elementwise difference; b must be at least as long as a.
    for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
    return m;
}

// --- an independent reference step: plain 3-D DFTs and the textbook formulas ---

using CL = std::complex<long double>;

// Direct O(N^2) 3-D DFT over the row-major layout (last axis fastest), unnormalised; sign -1 is
// forward, +1 inverse, and callers divide by the point count themselves.
std::vector<CL> dft3(const std::vector<CL>& in, Shape s, int sign) {
    const long double pi = 3.141592653589793238462643383279502884L;
    std::vector<CL> out(in.size());
    for (std::uint64_t k0 = 0; k0 < s[0]; ++k0)
        for (std::uint64_t k1 = 0; k1 < s[1]; ++k1)
            for (std::uint64_t k2 = 0; k2 < s[2]; ++k2) {
                CL acc = 0;
                for (std::uint64_t j0 = 0; j0 < s[0]; ++j0)
                    for (std::uint64_t j1 = 0; j1 < s[1]; ++j1)
                        for (std::uint64_t j2 = 0; j2 < s[2]; ++j2) {
                            // Each product j*k is reduced modulo the axis length first, keeping
                            // every phase fraction below one; e.g. j=k=6 on an axis of 7 gives 36
                            // mod 7 = 1, a phase of 2pi/7.
                            const long double ph = sign * 2 * pi *
                                (static_cast<long double>(j0 * k0 % s[0]) / s[0] +
                                 static_cast<long double>(j1 * k1 % s[1]) / s[1] +
                                 static_cast<long double>(j2 * k2 % s[2]) / s[2]);
                            acc += in[(j0 * s[1] + j1) * s[2] + j2] * CL(std::cos(ph), std::sin(ph));
                        }
                out[(k0 * s[1] + k1) * s[2] + k2] = acc;
            }
    return out;
}

// Indices above n/2 wrap to negative wave numbers: for n=8, index 5 gives -3 while index 4 stays
// +4; the result is scaled by 2pi/L.
long double wave(std::uint64_t m, std::uint64_t n, long double length) {
    const long double j = m <= n / 2 ? static_cast<long double>(m) : static_cast<long double>(m) - n;
    return j * 2 * 3.141592653589793238462643383279502884L / length;
}

// |k|^2 for every index in the same row-major layout as the fields; the zero mode gets 0.
std::vector<long double> k2_table(Shape s, Lengths l) {
    std::vector<long double> k2(count(s));
    for (std::uint64_t a = 0; a < s[0]; ++a)
        for (std::uint64_t b = 0; b < s[1]; ++b)
            for (std::uint64_t c = 0; c < s[2]; ++c) {
                const long double x = wave(a, s[0], l[0]), y = wave(b, s[1], l[1]), z = wave(c, s[2], l[2]);
                k2[(a * s[1] + b) * s[2] + c] = x * x + y * y + z * z;
            }
    return k2;
}

// Solves lap V = scale * (|psi|^2 - mean) on the periodic box.
std::vector<long double> reference_potential(const std::vector<CL>& psi, Shape s, Lengths l, double scale) {
    std::vector<CL> rho(psi.size());
    for (std::size_t i = 0; i < psi.size(); ++i) rho[i] = std::norm(psi[i]);
    std::vector<CL> hat = dft3(rho, s, -1);
    const auto k2 = k2_table(s, l);
    // Dropping the zero mode removes the mean density; every other mode is divided by -k^2,
    // inverting the Laplacian, and scaled.
    for (std::size_t i = 0; i < hat.size(); ++i) hat[i] = k2[i] == 0 ? CL(0) : hat[i] * (-scale / k2[i]);
    std::vector<CL> v = dft3(hat, s, +1);
    std::vector<long double> out(v.size());
    // The inverse transform is unnormalised, so divide by the point count; only the real part is
    // kept since the density is real.
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i].real() / psi.size();
    return out;
}

// One reference step: half kick with the current field's potential, the full kinetic phase exp(-i
// k^2 dt) in Fourier space, then a second half kick with the potential recomputed from the drifted
// field.
Field reference_step(const Field& start, Shape s, Lengths l, double dt, double scale) {
    std::vector<CL> psi(start.begin(), start.end());
    auto kick = [&] {
        const auto v = reference_potential(psi, s, l, scale);
        // Multiplies by exp(-i V dt/2); the factor has modulus one, so a kick changes only phases,
        // never |psi|.
        for (std::size_t i = 0; i < psi.size(); ++i) psi[i] *= std::polar(1.0L, -v[i] * dt / 2);
    };
    kick();
    std::vector<CL> hat = dft3(psi, s, -1);
    const auto k2 = k2_table(s, l);
    for (std::size_t i = 0; i < hat.size(); ++i) hat[i] *= std::polar(1.0L, -k2[i] * dt);
    psi = dft3(hat, s, +1);
    // Normalises the inverse transform, which dft3 leaves unscaled.
    for (auto& v : psi) v /= static_cast<long double>(psi.size());
    kick();
    return Field(psi.begin(), psi.end());
}

// --- tests ---

TEST(Stepping, AgreesWithNaiveReferenceOnOddEvenAndPrimeShapes) {
    // Odd, even, prime and unit axes; on the single point only the zero mode exists, so the
    // potential and kinetic phase vanish and the field should stay as it was.
    const Shape shapes[] = {{3, 5, 7}, {4, 6, 2}, {2, 3, 11}, {1, 8, 5}, {1, 1, 1}};
    const Lengths l{1.1, 0.9, 1.3};
    for (Shape s : shapes) {
        Field psi = random_field(count(s), 7);
        const Field expected = reference_step(psi, s, l, 0.03, 1.7);
        Kernel k = make(s, l, 0.03, 1.7);
        ASSERT_TRUE(k.step(psi).ok());
        // The reference works in long double, so its own error sits well below this bound.
        EXPECT_LT(max_abs_diff(psi, expected), 1e-12) << s[0] << "x" << s[1] << "x" << s[2];
    }
}

TEST(Stepping, PlaneWaveWithoutCouplingAdvancesAnalytically) {
    const Shape s{8, 6, 5};
    const Lengths l{two_pi, two_pi, two_pi};
    // With lengths 2pi the wave vector (1,2,-1) has k^2 = 6; without coupling only the kinetic
    // phase acts, so ten steps of 0.01 lower the phase by 6*0.1 = 0.6.
    const int kx = 1, ky = 2, kz = -1;
    const double dt = 0.01;
    const int steps = 10;
    Field psi(count(s)), expected(count(s));
    const double k2 = kx * kx + ky * ky + kz * kz;
    for (std::uint64_t a = 0; a < s[0]; ++a)
        for (std::uint64_t b = 0; b < s[1]; ++b)
            for (std::uint64_t c = 0; c < s[2]; ++c) {
                // Point a on an axis of n sits at 2pi*a/n, so the grid samples the plane wave
                // exactly.
                const double phase = kx * (two_pi * a / s[0]) + ky * (two_pi * b / s[1]) + kz * (two_pi * c / s[2]);
                psi[(a * s[1] + b) * s[2] + c] = std::polar(1.0, phase);
                expected[(a * s[1] + b) * s[2] + c] = std::polar(1.0, phase - k2 * steps * dt);
            }
    // A scale of 0 makes the potential zero, leaving only the kinetic part.
    Kernel k = make(s, l, dt, 0.0);
    ASSERT_TRUE(k.step_n(psi, steps).ok());
    EXPECT_LT(max_abs_diff(psi, expected), 1e-12);
}

TEST(Stepping, PotentialOfOneModeAndOfAUniformDensity) {
    const Shape s{8, 8, 6};
    const Lengths l{2.0, 3.0, 1.5};
    const double scale = 2.5, a = 0.4;
    const int mx = 1, my = 2, mz = 1;
    // Angular wave numbers of mode (1,2,1) on lengths (2, 3, 1.5).
    const double kx = mx * two_pi / l[0], ky = my * two_pi / l[1], kz = mz * two_pi / l[2];
    const double k2 = kx * kx + ky * ky + kz * kz;
    Field psi(count(s)), uniform(count(s), complex128(0.6, -0.8));
    std::vector<double> expected(count(s));
    for (std::uint64_t i0 = 0; i0 < s[0]; ++i0)
        for (std::uint64_t i1 = 0; i1 < s[1]; ++i1)
            for (std::uint64_t i2 = 0; i2 < s[2]; ++i2) {
                const double arg = kx * (i0 * l[0] / s[0]) + ky * (i1 * l[1] / s[1]) + kz * (i2 * l[2] / s[2]);
                const std::size_t i = (i0 * s[1] + i1) * s[2] + i2;
                // Density 1 + a*cos(k.x) has mean 1 and one Fourier mode; after the mean is
                // removed, lap V = scale*a*cos gives V = -scale*a*cos/k^2.
                psi[i] = std::sqrt(1.0 + a * std::cos(arg));
                expected[i] = -scale * a * std::cos(arg) / k2;
            }
    Kernel k = make(s, l, 0.1, scale);
    auto v = k.update_potential(psi);
    ASSERT_TRUE(v.ok());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(v.value()[i], expected[i], 1e-13);

    // |0.6-0.8i|^2 = 0.36 + 0.64 = 1 everywhere: the density equals its mean, so the potential is
    // zero up to rounding.
    auto flat = k.update_potential(uniform);
    ASSERT_TRUE(flat.ok());
    for (double x : flat.value()) EXPECT_NEAR(x, 0.0, 1e-15);
}

TEST(Stepping, MassConservedAndSecondOrderInTime) {
    const Shape s{16, 16, 16};
    const Lengths l{8, 8, 8};
    const Field start = smooth_field(s, l);

    Field psi = start;
    Kernel k = make(s, l, 0.01, 4.0);
    auto run = k.step_n(psi, 100);
    ASSERT_TRUE(run.ok());
    const auto& sum = run.value();
    // Drift is judged relative to the initial mass.
    EXPECT_LT(sum.max_mass_drift / sum.initial_mass, 1e-12);
    EXPECT_GT(max_abs_diff(psi, start), 1e-3);  // the field really moved

    // Fixed end time 0.2 with 10, 20 and 40 steps against a 320-step result; halving dt should cut
    // the error about fourfold, as a second-order scheme does.
    const double t = 0.2;
    auto evolve = [&](int steps) {
        Field f = start;
        Kernel kk = make(s, l, t / steps, 4.0);
        EXPECT_TRUE(kk.step_n(f, steps).ok());
        return f;
    };
    const Field fine = evolve(320);
    const double e1 = max_abs_diff(evolve(10), fine);
    const double e2 = max_abs_diff(evolve(20), fine);
    const double e3 = max_abs_diff(evolve(40), fine);
    EXPECT_NEAR(e1 / e2, 4.0, 0.5);
    EXPECT_NEAR(e2 / e3, 4.0, 0.5);
}

TEST(Stepping, FieldIsBitIdenticalForEveryThreadSetting) {
    const Shape s{12, 10, 9};
    const Lengths l{1, 2, 3};
    const Field start = random_field(count(s), 3);
    Field first;
    // Absent, zero, one, three and eight threads must give the same bits, so no result may depend
    // on how the work is split among threads.
    for (Threads t : {Threads{}, Threads{0}, Threads{1}, Threads{3}, Threads{8}}) {
        Field psi = start;
        Kernel k = make(s, l, 0.05, 1.3, t);
        ASSERT_TRUE(k.step_n(psi, 3).ok());
        // The first setting's field is the reference for the others.
        if (first.empty()) {
            first = psi;
        } else {
            EXPECT_TRUE(same_bits(psi, first));
        }
    }
}

// Small integer densities make every partial sum exact, so the measurement has
// one right answer for every thread setting; a NaN element is passed over by the
// maximum and spreads into the mass.
TEST(Measurement, MatchesTheFormulaForEveryThreadSetting) {
    const Shape s{3, 4, 5};
    const Lengths l{1.5, 2.0, 0.75};
    Field psi(count(s));
    double sum = 0.0, max = 0.0;
    for (std::size_t i = 0; i < psi.size(); ++i) {
        // Real parts 0..3 and imaginary parts -1..1 give small integer densities, e.g. i=0 is
        // (0,-1) with density 1, so every partial sum is exact in any grouping.
        psi[i] = {static_cast<double>(i % 4), static_cast<double>(i % 3) - 1.0};
        const double d = std::norm(psi[i]);
        sum += d;
        max = std::max(max, d);
    }
    // Same rounding order as the diagnostics: (Lx*Ly)*Lz, divided by the 60 points, then times the
    // sum.
    const double mass = ((l[0] * l[1]) * l[2] / static_cast<double>(psi.size())) * sum;
    Field with_nan = psi;
    with_nan[7] = {nan, 0.0};
    for (Threads t : {Threads{}, Threads{1}, Threads{3}, Threads{8}}) {
        const Kernel k = make(s, l, 0.1, 1.0, t);
        Result<Diagnostics> d = k.diagnostics(psi);
        ASSERT_TRUE(d.ok());
        EXPECT_TRUE(same_bits(d.value().mass, mass));
        EXPECT_TRUE(same_bits(d.value().max_density, max));
        EXPECT_TRUE(same_bits(d.value().l2_norm, std::sqrt(mass)));
        Result<Diagnostics> n = k.diagnostics(with_nan);
        ASSERT_TRUE(n.ok());
        EXPECT_TRUE(std::isnan(n.value().mass));
        EXPECT_TRUE(same_bits(n.value().max_density, max));
    }
}

TEST(Stepping, WrongCountTouchesNothing) {
    const Shape s{4, 3, 2};
    Kernel k = make(s, {1, 1, 1}, 0.1, 1.0);
    Field good = random_field(count(s), 1);
    ASSERT_TRUE(k.step(good).ok());  // leave something in work and potential
    // Snapshots of the kernel's work and potential buffers after a good step, so the rejected
    // calls below can be shown to write nothing.
    const std::vector<complex128> work(k.work.data(), k.work.data() + k.work.size());
    const std::vector<double> potential(k.potential.data(), k.potential.data() + k.potential.size());
    // One point short, one too many, and empty: each of the four entry points must answer
    // StateShapeMismatch.
    for (std::size_t n : {count(s) - 1, count(s) + 1, std::size_t{0}}) {
        Field psi = random_field(n, 2);
        const Field before = psi;
        std::span<complex128> view(psi.data(), n);
        EXPECT_EQ(k.step(view).error().kind(), KernelError::Kind::StateShapeMismatch);
        EXPECT_EQ(k.step_n(view, 3).error().kind(), KernelError::Kind::StateShapeMismatch);
        EXPECT_EQ(k.update_potential(view).error().kind(), KernelError::Kind::StateShapeMismatch);
        EXPECT_EQ(k.diagnostics(view).error().kind(), KernelError::Kind::StateShapeMismatch);
        EXPECT_TRUE(same_bits(psi, before));
        EXPECT_TRUE(same_bits(work, k.work.span()));
        EXPECT_TRUE(same_bits(potential, k.potential.span()));
    }
}

TEST(SteppingSummary, ZeroStepsMeasureOnly) {
    const Shape s{4, 4, 4};
    Kernel k = make(s, {1, 2, 3}, 0.1, 1.0);
    Field psi = random_field(count(s), 5);
    const Field before = psi;
    auto r = k.step_n(psi, 0);
    ASSERT_TRUE(r.ok());
    const auto& sum = r.value();
    double s2 = 0;
    for (auto v : before) s2 += std::norm(v);
    // Volume 1*2*3 = 6 over 64 points, so the initial mass is sum |psi|^2 * 6/64.
    EXPECT_NEAR(sum.initial_mass, s2 * 6.0 / 64.0, 1e-12);
    EXPECT_EQ(sum.final_mass, sum.initial_mass);
    EXPECT_EQ(sum.min_mass, sum.initial_mass);
    EXPECT_EQ(sum.max_mass, sum.initial_mass);
    EXPECT_EQ(sum.max_mass_drift, 0.0);
    // The drift must be +0.0, not -0.0.
    EXPECT_FALSE(std::signbit(sum.max_mass_drift));
    EXPECT_EQ(sum.steps, 0u);
    EXPECT_TRUE(same_bits(psi, before));
}

TEST(SteppingSummary, ZeroFieldStaysZero) {
    const Shape s{4, 4, 4};
    Kernel k = make(s, {1, 1, 1}, 0.1, 1.0);
    Field psi(count(s));
    auto r = k.step_n(psi, 5);
    ASSERT_TRUE(r.ok());
    // With no density the potential is zero, and every phase factor multiplies zero, so each value
    // stays zero.
    for (auto v : psi) EXPECT_EQ(std::abs(v), 0.0);
    EXPECT_EQ(r.value().final_mass, 0.0);
    EXPECT_EQ(r.value().max_mass_drift, 0.0);
    // step returns the diagnostics of the field after the step.
    auto d = k.step(psi);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d.value().mass, 0.0);
    EXPECT_EQ(d.value().max_density, 0.0);
    EXPECT_EQ(d.value().l2_norm, 0.0);
}

TEST(SteppingSummary, NanSpreadsAndDriftStaysZero) {
    const Shape s{4, 4, 4};
    Kernel k = make(s, {1, 1, 1}, 0.1, 1.0);
    Field psi = random_field(count(s), 9);
    psi[5] = {nan, 0.0};
    auto r = k.step_n(psi, 2);
    ASSERT_TRUE(r.ok());
    // One NaN point spreads to every point through the Fourier transforms.
    for (auto v : psi) EXPECT_TRUE(std::isnan(v.real()) || std::isnan(v.imag()));
    const auto& sum = r.value();
    EXPECT_TRUE(std::isnan(sum.initial_mass));
    EXPECT_TRUE(std::isnan(sum.final_mass));
    EXPECT_TRUE(std::isnan(sum.min_mass));
    EXPECT_TRUE(std::isnan(sum.max_mass));
    // The drift stays +0.0 though each mass is NaN, just as std::max(0.0, NaN) keeps its first
    // argument.
    EXPECT_EQ(sum.max_mass_drift, 0.0);
    EXPECT_FALSE(std::signbit(sum.max_mass_drift));
}

TEST(SteppingSummary, OverflowingVolumeGivesInfiniteMasses) {
    const Shape s{4, 4, 4};
    // Each mass is infinite; inf - inf is NaN, which a maximum started at zero passes over, so the
    // expected drift is 0.
    Kernel k = make(s, {1e200, 1e200, 1e200}, 0.1, 1.0);
    Field psi = random_field(count(s), 4);
    auto r = k.step_n(psi, 2);
    ASSERT_TRUE(r.ok());
    const auto& sum = r.value();
    EXPECT_EQ(sum.initial_mass, inf);
    EXPECT_EQ(sum.final_mass, inf);
    EXPECT_EQ(sum.min_mass, inf);
    EXPECT_EQ(sum.max_mass, inf);
    EXPECT_EQ(sum.max_mass_drift, 0.0);
}

TEST(SteppingSummary, MinMaxAndDriftTrackTheStepMasses) {
    const Shape s{6, 5, 4};
    const Lengths l{1, 1, 1};
    const Field start = random_field(count(s), 11);
    // A strong coupling and a large step make the masses move visibly.
    Field a = start, b = start;
    // Two identical single-thread kernels: one runs step_n, the other single steps whose returned
    // masses rebuild the summary by hand.
    Kernel ka = make(s, l, 0.5, 50.0, 1);
    Kernel kb = make(s, l, 0.5, 50.0, 1);
    auto r = ka.step_n(a, 4);
    ASSERT_TRUE(r.ok());
    std::vector<double> masses;
    for (int i = 0; i < 4; ++i) masses.push_back(kb.step(b).value().mass);
    // Minimum and maximum start at the initial mass and the drift at zero, then take in each
    // step's mass, the last one included.
    double lo = r.value().initial_mass, hi = lo, drift = 0;
    for (double m : masses) {
        lo = std::min(lo, m);
        hi = std::max(hi, m);
        drift = std::max(drift, std::fabs(m - r.value().initial_mass));
    }
    EXPECT_EQ(r.value().final_mass, masses.back());
    EXPECT_EQ(r.value().min_mass, lo);
    EXPECT_EQ(r.value().max_mass, hi);
    EXPECT_EQ(r.value().max_mass_drift, drift);
    EXPECT_EQ(r.value().steps, 4u);
    // step_n must move the field exactly as four calls of step do.
    EXPECT_TRUE(same_bits(a, b));
}

}  // namespace
}  // namespace quvo
