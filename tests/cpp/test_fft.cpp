#include <gtest/gtest.h>

#include <fftw3.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "fft/fft_backend.hpp"
#include "fft/fft_plan.hpp"
#include "grid/buffer.hpp"
#include "grid/fatal.hpp"
#include "grid/records.hpp"
#include "support.hpp"

namespace quvo {
namespace {

using Shape = std::array<std::uint64_t, 3>;
using Wide = std::complex<long double>;

constexpr double inf = std::numeric_limits<double>::infinity();

// Mixed lengths: size 1, even, odd, prime, equal axes, partial blocks of
// gathered lines (counts not multiples of 8), a partial last call of rows
// (2, 30, 100), lengths FFTW plans out of place (96, 100) as well as in place,
// and lines long enough to be gathered one block at a time (1031).
const Shape kShapes[] = {
    {1, 1, 1},  {1, 8, 5},    {3, 4, 5},    {7, 6, 2},  {12, 12, 12}, {2, 3, 11},  {5, 1, 9},
    {3, 2, 20}, {7, 9, 100}, {2, 30, 100}, {96, 2, 3}, {3, 96, 2},   {1031, 1, 3},
};

// The 3-D DFT by the definition, one axis at a time, in long double:
// X[k] = sum_j x[j] exp(sign*2*pi*i*j*k/n) along each axis, unscaled.
std::vector<Wide> naive_dft(const std::vector<complex128>& x, const Shape& shape, int sign) {
    std::vector<Wide> a(x.begin(), x.end());
    const std::uint64_t strides[3] = {shape[1] * shape[2], shape[2], 1};
    for (int axis = 0; axis < 3; ++axis) {
        const std::uint64_t n = shape[axis];
        const std::uint64_t stride = strides[axis];
        std::vector<Wide> twiddle(n);
        for (std::uint64_t m = 0; m < n; ++m) {
            const long double angle = 2.0L * std::numbers::pi_v<long double> *
                                      static_cast<long double>(m) / static_cast<long double>(n);
            twiddle[m] = {std::cos(angle), sign * std::sin(angle)};
        }
        std::vector<Wide> line(n);
        for (std::uint64_t start = 0; start < a.size(); ++start) {
            if ((start / stride) % n != 0) continue;  // first element of a line only
            for (std::uint64_t k = 0; k < n; ++k) {
                Wide sum = 0;
                for (std::uint64_t j = 0; j < n; ++j) sum += a[start + j * stride] * twiddle[j * k % n];
                line[k] = sum;
            }
            for (std::uint64_t k = 0; k < n; ++k) a[start + k * stride] = line[k];
        }
    }
    return a;
}

// Largest |got - want| against a bound proportional to the input's size.
void expect_close(const std::vector<complex128>& got, const std::vector<Wide>& want, double scale,
                  const Shape& shape) {
    ASSERT_EQ(got.size(), want.size());
    const double tol = 1e-14 * scale;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const Wide d = Wide(got[i]) - want[i];
        ASSERT_LE(static_cast<double>(std::abs(d)), tol)
            << "shape " << shape[0] << "x" << shape[1] << "x" << shape[2] << " index " << i;
    }
}

FftBackend make(const Shape& shape) {
    Result<FftBackend> r = FftBackend::create(shape);
    if (!r.ok()) throw std::runtime_error("backend refused a valid shape");
    return std::move(r).value();
}

TEST(FftBackend, ForwardAndInverseMatchTheDefinition) {
    for (const Shape& shape : kShapes) {
        const std::uint64_t n = point_count(shape);
        const FftBackend fft = make(shape);
        const std::vector<complex128> x = random_field(n, static_cast<unsigned>(n));
        double l1 = 0;
        for (const auto& v : x) l1 += std::abs(v);

        std::vector<complex128> fwd = x;
        ASSERT_TRUE(fft.forward(fwd).ok());
        expect_close(fwd, naive_dft(x, shape, -1), l1, shape);

        std::vector<complex128> inv = x;
        ASSERT_TRUE(fft.inverse(inv).ok());
        std::vector<Wide> want = naive_dft(x, shape, +1);
        for (auto& w : want) w /= static_cast<long double>(n);
        expect_close(inv, want, l1 / static_cast<double>(n), shape);

        std::vector<complex128> back = fwd;
        ASSERT_TRUE(fft.inverse(back).ok());
        expect_close(back, std::vector<Wide>(x.begin(), x.end()), 4.0 * std::sqrt(double(n)), shape);
    }
}

TEST(FftBackend, ImpulseAndConstant) {
    for (const Shape& shape : kShapes) {
        const std::uint64_t n = point_count(shape);
        const double nd = static_cast<double>(n);
        const FftBackend fft = make(shape);
        const complex128 c{0.75, -1.5};

        std::vector<complex128> impulse(n), constant(n, c);
        impulse[0] = 1.0;
        const std::vector<Wide> all_ones(n, Wide{1.0L, 0.0L});
        std::vector<Wide> peak(n);
        peak[0] = Wide(c) * static_cast<long double>(n);

        std::vector<complex128> buf = impulse;
        ASSERT_TRUE(fft.forward(buf).ok());
        expect_close(buf, all_ones, 1.0, shape);

        buf = constant;
        ASSERT_TRUE(fft.forward(buf).ok());
        expect_close(buf, peak, nd, shape);

        buf = std::vector<complex128>(n);
        buf[0] = nd;
        ASSERT_TRUE(fft.inverse(buf).ok());
        expect_close(buf, all_ones, 1.0, shape);
    }
}

TEST(FftBackend, ZeroCountIsInvalidShape) {
    for (const Shape& shape : {Shape{0, 4, 4}, Shape{4, 0, 4}, Shape{4, 4, 0}, Shape{0, 0, 0}}) {
        const Result<FftBackend> r = FftBackend::create(shape);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), KernelError::Kind::InvalidShape);
    }
}

TEST(FftBackend, WrongLengthIsRefusedAndLeavesTheBufferAlone) {
    const Shape shape{3, 4, 5};
    const FftBackend fft = make(shape);
    const std::uint64_t n = point_count(shape);
    for (const std::uint64_t len : {n - 1, n + 1, std::uint64_t{0}}) {
        const std::vector<complex128> before = random_field(len, 7);
        for (const bool forward : {true, false}) {
            std::vector<complex128> buf = before;
            const Result<void> r = forward ? fft.forward(buf) : fft.inverse(buf);
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind(), KernelError::Kind::StateShapeMismatch);
            EXPECT_TRUE(same_bits(buf, before)) << "length " << len;
        }
    }
}

TEST(FftBackend, ForwardThenScaleIsForwardFollowedByARealScaling) {
    const Shape shapes[] = {{3, 4, 5}, {8, 8, 8}, {1, 8, 5}, {2, 3, 300}};
    for (const Shape& shape : shapes) {
        const FftBackend fft = make(shape);
        const std::uint64_t n = point_count(shape);
        std::vector<complex128> data = random_field(n, 3);
        data[n / 2] = {std::numeric_limits<double>::infinity(), 0.0};
        std::vector<double> multipliers(n);
        for (std::uint64_t i = 0; i < n; ++i) multipliers[i] = std::cos(0.37 * static_cast<double>(i));
        multipliers[0] = -0.0;

        std::vector<complex128> expected = data;
        ASSERT_TRUE(fft.forward(expected).ok());
        for (std::uint64_t i = 0; i < n; ++i) {
            expected[i] = {expected[i].real() * multipliers[i], expected[i].imag() * multipliers[i]};
        }
        ASSERT_TRUE(fft.forward_then_scale(data, multipliers).ok());
        EXPECT_TRUE(same_bits(data, expected));

        std::vector<complex128> shorter(n - 1);
        EXPECT_EQ(fft.forward_then_scale(shorter, multipliers).error().kind(),
                  KernelError::Kind::StateShapeMismatch);
    }
}

TEST(FftBackend, SinglePointIsIdentityAndInverseScalesPartsSeparately) {
    const FftBackend fft = make({1, 1, 1});
    // An infinite part next to a finite one: a complex scaling would make NaN.
    const complex128 cases[] = {{3.5, -2.25}, {-0.0, 0.0}, {inf, 2.0}, {-1e-310, -inf}};
    for (const complex128& value : cases) {
        std::array<complex128, 1> f{value}, i{value};
        ASSERT_TRUE(fft.forward(f).ok());
        ASSERT_TRUE(fft.inverse(i).ok());
        EXPECT_TRUE(same_bits(f, {&value, 1}));
        EXPECT_TRUE(same_bits(i, {&value, 1})) << i[0].real() << " " << i[0].imag();
    }
}

// A NumPy view may start at any multiple of 8 bytes; the results must not move
// with it. Starts: 64-byte aligned, 8 mod 16, 16 mod 32.
TEST(FftBackend, ResultsDoNotDependOnTheBufferAddress) {
    for (const Shape& shape : {Shape{6, 10, 15}, Shape{12, 12, 12}, Shape{2, 30, 100},
                               Shape{96, 2, 3}, Shape{3, 96, 2}, Shape{2, 3, 11}}) {
        const std::uint64_t n = point_count(shape);
        const FftBackend fft = make(shape);
        const std::vector<complex128> x = random_field(n, 99);
        const std::size_t bytes = n * sizeof(complex128);
        std::vector<std::vector<unsigned char>> results;
        for (const std::size_t offset : {64u, 72u, 80u}) {
            const std::size_t rounded = (bytes + 128 + 63) / 64 * 64;
            auto* raw = static_cast<unsigned char*>(std::aligned_alloc(64, rounded));
            ASSERT_NE(raw, nullptr);
            std::unique_ptr<unsigned char, decltype(&std::free)> owner(raw, &std::free);
            ASSERT_EQ(reinterpret_cast<std::uintptr_t>(raw + offset) % 64, offset % 64);
            auto* data = reinterpret_cast<complex128*>(raw + offset);
            std::memcpy(static_cast<void*>(data), x.data(), bytes);
            ASSERT_TRUE(fft.forward({data, n}).ok());
            std::vector<unsigned char> out(bytes * 2);
            std::memcpy(out.data(), data, bytes);
            ASSERT_TRUE(fft.inverse({data, n}).ok());
            std::memcpy(out.data() + bytes, data, bytes);
            results.push_back(std::move(out));
        }
        EXPECT_EQ(results[0], results[1]) << "8 mod 16, nz " << shape[2];
        EXPECT_EQ(results[0], results[2]) << "16 mod 32, nz " << shape[2];
    }
}

// Plans come from FFTW_ESTIMATE on a fresh planner state: measured wisdom left
// in the process by other code (which FFTW's estimator would otherwise reuse)
// and other threads' kernels must not change a single bit.
TEST(FftBackend, SameBitsAfterMeasuredPlansAndAcrossThreads) {
    const Shape shape{2, 8, 96};
    const std::uint64_t n = point_count(shape);
    const std::vector<complex128> x = random_field(n, 5);
    std::vector<complex128> reference = x;
    {
        const FftBackend fft = make(shape);
        ASSERT_TRUE(fft.forward(reference).ok());
        ASSERT_TRUE(fft.inverse(reference).ok());
    }

    // Measured plans of batches of rows of 96 values, in place and not: the
    // kind of problem the backend's own plans solve.
    {
        std::vector<complex128> a(n), b(n);
        auto* pa = reinterpret_cast<fftw_complex*>(a.data());
        auto* pb = reinterpret_cast<fftw_complex*>(b.data());
        for (int count = 1; count <= 8; ++count) {
            for (const int sign : {FFTW_FORWARD, FFTW_BACKWARD}) {
                for (fftw_complex* out : {pa, pb}) {
                    const int len = 96;
                    fftw_plan measured = fftw_plan_many_dft(1, &len, count, pa, nullptr, 1, len, out,
                                                            nullptr, 1, len, sign, FFTW_MEASURE);
                    ASSERT_NE(measured, nullptr);
                    fftw_destroy_plan(measured);
                }
            }
        }
    }
    std::vector<complex128> after = x;
    {
        const FftBackend fft = make(shape);
        ASSERT_TRUE(fft.forward(after).ok());
        ASSERT_TRUE(fft.inverse(after).ok());
    }
    EXPECT_TRUE(same_bits(after, reference));

    // Backends built, used and released on four threads at once, and one built
    // here and released on another thread.
    std::vector<std::vector<complex128>> got(4, x);
    auto handed_over = std::make_unique<FftBackend>(make(shape));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                const FftBackend fft = make(t % 2 == 0 ? shape : Shape{5, 7, 9});
                if (round == 2 && t % 2 == 0) {
                    (void)fft.forward(got[t]);
                    (void)fft.inverse(got[t]);
                }
            }
            if (t == 3) handed_over.reset();
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; t += 2) {
        EXPECT_TRUE(same_bits(got[t], reference)) << "thread " << t;
    }
}

// Releasing a backend's plans early means moving it out (as the kernel does);
// what is left keeps its shape but refuses every transform, even of a buffer of
// the right length, instead of handing FFTW a plan that is gone.
TEST(FftBackend, MovedFromBackendsKeepTheirShapeAndRefuseToTransform) {
    FftBackend a = make({2, 3, 4});
    FftBackend b = std::move(a);
    EXPECT_EQ(b.shape(), (Shape{2, 3, 4}));
    std::vector<complex128> buf(24);
    buf[0] = 1.0;
    ASSERT_TRUE(b.forward(buf).ok());
    { const FftBackend released = std::move(b); }
    EXPECT_EQ(b.shape(), (Shape{2, 3, 4}));

    const std::vector<complex128> before = buf;
    const std::vector<double> multipliers(24, 1.0);
    for (const FftBackend* left : {&a, &b}) {
        const std::function<void()> calls[] = {
            [&] { (void)left->forward(buf); },
            [&] { (void)left->inverse(buf); },
            [&] { (void)left->forward_then_scale(buf, multipliers); },
        };
        for (const auto& call : calls) {
            try {
                call();
                ADD_FAILURE() << "a moved-from backend transformed";
            } catch (const FatalError& e) {
                EXPECT_EQ(e.message(), "FFT backend used after it was moved from");
            }
        }
    }
    EXPECT_TRUE(same_bits(buf, before));
}

// A batch count that the plan was not made for is a broken invariant between
// the passes and the planned layout: a fatal error naming both numbers.
TEST(FftPlan, UnplannedBatchCountIsFatal) {
    PlanLayout layout;
    layout.line_counts = {8, 3, 0, 0};
    layout.row_counts = {4, 0};
    const FftPlan plan(16, FFTW_FORWARD, layout);
    Buffer<complex128> in(16 * 8), out(16 * 8);
    const struct {
        bool lines;
        std::uint64_t count;
    } misses[] = {{true, 5}, {true, 4}, {false, 3}, {false, 8}};
    for (const auto& miss : misses) {
        try {
            if (miss.lines) {
                plan.lines(in.data(), plan.lines_in_place() ? in.data() : out.data(), miss.count);
            } else {
                plan.rows(in.data(), plan.rows_in_place() ? in.data() : out.data(), miss.count);
            }
            ADD_FAILURE() << "batch of " << miss.count << " ran";
        } catch (const FatalError& e) {
            EXPECT_EQ(e.message(), "no FFT plan of length 16 for a batch of " +
                                       std::to_string(miss.count) + " transforms");
        }
    }
    // The planned counts run.
    plan.lines(in.data(), plan.lines_in_place() ? in.data() : out.data(), 3);
    plan.rows(in.data(), plan.rows_in_place() ? in.data() : out.data(), 4);
}

}  // namespace
}  // namespace quvo
