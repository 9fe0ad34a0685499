// Phase correlation of h x h frames: known displacements, degenerate operands, the threshold of
// the cross-power normalisation and the accumulation of surfaces.
#include <cufft.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "correlation.h"
#include "device_buffer.h"
#include "fft.h"
#include "picture_frames.h"

namespace {

using picture_frames::random_frame;
using Frame = std::vector<cufftComplex>;

// b(y, x) = a(y - dy, x - dx), indices modulo N.
Frame circular_shift(const Frame& a, int N, int dy, int dx) {
    Frame b(a.size());
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) b[y * N + x] = a[((y - dy + N) % N) * N + (x - dx + N) % N];
    return b;
}

class PhaseCorrelation : public ::testing::Test {
protected:
    static constexpr int h = 32;
    void SetUp() override { ASSERT_EQ(CUFFT_SUCCESS, cufftPlan2d(&cuFFT_halfNH, h, h, CUFFT_C2C)); }
    void TearDown() override { cufftDestroy(cuFFT_halfNH); }

    // The surface of correlacionGPU(a, b), and a's spectrum through the first argument.
    Frame correlate(const Frame& a, const Frame& b, Frame* spectrum = nullptr) {
        cufftComplex* d_a = upload(a);
        cufftComplex* d_b = upload(b);
        correlacionGPU(d_a, d_b, h, h);
        if (spectrum) *spectrum = download(d_a, a.size());
        Frame surface = download(d_b, b.size());
        cudaFree(d_a);
        cudaFree(d_b);
        return surface;
    }
};

TEST_F(PhaseCorrelation, IdenticalFramesPeakAtTheOrigin) {
    const Frame a = random_frame(h, 1);
    Frame spectrum;
    const Frame surface = correlate(a, a, &spectrum);
    EXPECT_NEAR(static_cast<float>(h * h), surface[0].x, 1e-3f * h * h);
    for (size_t i = 1; i < surface.size(); ++i) EXPECT_NEAR(0.0f, surface[i].x, 1e-3f * h * h) << i;
    for (const auto& z : surface) EXPECT_EQ(0.0f, z.y);
    // The first operand now holds its centred spectrum: the sum of the frame at (h/2, h/2).
    double re = 0, im = 0;
    for (const auto& z : a) re += z.x, im += z.y;
    const cufftComplex dc = spectrum[(h / 2) * h + h / 2];
    EXPECT_NEAR(re, dc.x, 1e-3);
    EXPECT_NEAR(im, dc.y, 1e-3);
    cudaFuncCache preference;
    ASSERT_EQ(cudaSuccess, cudaDeviceGetCacheConfig(&preference));
    EXPECT_EQ(cudaFuncCachePreferShared, preference);
}

TEST_F(PhaseCorrelation, CircularDisplacementPeaksAtItsNegation) {
    struct Shift {
        int dy, dx;
    };
    for (const Shift s : {Shift{3, 5}, Shift{0, 1}, Shift{h - 1, 7}, Shift{h / 2, h / 2}}) {
        const Frame a = random_frame(h, 2);
        const Frame surface = correlate(a, circular_shift(a, h, s.dy, s.dx));
        const int peak = ((h - s.dy) % h) * h + (h - s.dx) % h;
        EXPECT_NEAR(static_cast<float>(h * h), surface[peak].x, 1e-3f * h * h) << s.dy << "," << s.dx;
        for (int i = 0; i < h * h; ++i)
            if (i != peak) {
                EXPECT_LT(surface[i].x, 1e-3f * h * h) << s.dy << "," << s.dx << " at " << i;
            }
    }
}

TEST_F(PhaseCorrelation, AllZeroOperandGivesAZeroSurface) {
    const Frame zero(h * h, make_cuFloatComplex(0.0f, 0.0f));
    const Frame a = random_frame(h, 3);
    for (const Frame& surface : {correlate(a, zero), correlate(zero, a)})
        for (const auto& z : surface) {
            EXPECT_EQ(0.0f, z.x);
            EXPECT_EQ(0.0f, z.y);
        }
}

// The cross-power is a * conj(b); with a = 1 its modulus is that of b, so b sets the modulus
// against the threshold directly. A modulus of exactly the double 1e-10 cannot be formed from
// float32 products; the float on either side of it is the sharpest test there is.
TEST(CrossPower, NormalisesAboveTheThresholdAndZeroesTheRest) {
    const float below = std::nextafter(static_cast<float>(1e-10), 0.0f);
    const float above = static_cast<float>(1e-10);
    ASSERT_LE(static_cast<double>(below), 1e-10);
    ASSERT_GT(static_cast<double>(above), 1e-10);
    const float diagonalAbove = static_cast<float>(1e-10 / std::sqrt(2.0)) * (1.0f + 1e-6f);
    const float diagonalBelow = static_cast<float>(1e-10 / std::sqrt(2.0)) * (1.0f - 1e-6f);
    const float nan = std::nanf("");
    const cufftComplex one = make_cuFloatComplex(1.0f, 0.0f);
    struct Case {
        cufftComplex a, b;
        bool unit;
    };
    const std::vector<Case> cases = {
        {one, make_cuFloatComplex(below, 0.0f), false},
        {one, make_cuFloatComplex(above, 0.0f), true},
        {one, make_cuFloatComplex(0.0f, -above), true},
        {one, make_cuFloatComplex(diagonalBelow, diagonalBelow), false},
        {one, make_cuFloatComplex(diagonalAbove, -diagonalAbove), true},
        {one, make_cuFloatComplex(0.0f, 0.0f), false},
        {one, make_cuFloatComplex(nan, 1.0f), false},
        {make_cuFloatComplex(3.0f, 4.0f), make_cuFloatComplex(1.0f, 2.0f), true},
        {make_cuFloatComplex(-2.0f, 0.5f), make_cuFloatComplex(0.25f, -8.0f), true},
    };
    const int N = 3;  // 9 samples; the grid's remaining threads must not write past them
    Frame first, second;
    for (const Case& c : cases) first.push_back(c.a), second.push_back(c.b);
    second.push_back(make_cuFloatComplex(-7.0f, -7.0f));
    cufftComplex* d_first = upload(first);
    cufftComplex* d_second = upload(second);
    LAUNCH(kernel_correlacion, dim3(iDivUp(N * N, 256), 1, 1), dim3(256, 1, 1))(d_first, d_second, N);
    const Frame out = download(d_second, second.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const cufftComplex a = cases[i].a, b = cases[i].b;
        if (!cases[i].unit) {
            EXPECT_EQ(0.0f, out[i].x) << i;
            EXPECT_EQ(0.0f, out[i].y) << i;
            continue;
        }
        // a * conj(b) / |a * conj(b)|, in double.
        const double re = double(a.x) * b.x + double(a.y) * b.y;
        const double im = double(a.y) * b.x - double(a.x) * b.y;
        const double mag = std::hypot(re, im);
        EXPECT_NEAR(re / mag, out[i].x, 1e-6) << i;
        EXPECT_NEAR(im / mag, out[i].y, 1e-6) << i;
    }
    EXPECT_EQ(-7.0f, out[cases.size()].x);
    cudaFree(d_first);
    cudaFree(d_second);
}

// With the second operand and the product in transform order, each sample is the centred
// product's, bit for bit, half a frame away along both axes.
TEST(CentredCrossPower, IsTheCentredProductInTransformOrder) {
    for (int N : {8, 32}) {
        const Frame centredFirst = random_frame(N, 6), second = random_frame(N, 7);
        cufftComplex* d_first = upload(centredFirst);
        cufftComplex* d_centred = upload(circular_shift(second, N, N / 2, N / 2));
        cufftComplex* d_second = upload(second);
        const dim3 grid(iDivUp(N * N, 256), 1, 1), block(256, 1, 1);
        LAUNCH(kernel_correlacion, grid, block)(d_first, d_centred, N);
        LAUNCH(kernel_correlacion_centred, grid, block)(d_first, d_second, N);
        const Frame want = circular_shift(download(d_centred, N * N), N, N / 2, N / 2);
        const Frame got = download(d_second, N * N);
        for (int i = 0; i < N * N; ++i) {
            EXPECT_EQ(want[i].x, got[i].x) << N << " " << i;
            EXPECT_EQ(want[i].y, got[i].y) << N << " " << i;
        }
        for (cufftComplex* d : {d_first, d_centred, d_second}) cudaFree(d);
    }
}

TEST_F(PhaseCorrelation, SurfacesAddUpInTheAccumulator) {
    const Frame a = random_frame(h, 4);
    const Frame s1 = correlate(a, circular_shift(a, h, 3, 5));
    const Frame s2 = correlate(a, random_frame(h, 5));
    cufftComplex* d_acc = nullptr;
    ASSERT_EQ(cudaSuccess, cudaMalloc(&d_acc, h * h * sizeof(cufftComplex)));
    ASSERT_EQ(cudaSuccess, cudaMemset(d_acc, 0, h * h * sizeof(cufftComplex)));
    for (const Frame& s : {s1, s2}) {
        cufftComplex* d_s = upload(s);
        LAUNCH(sumcufftComplex, dim3(iDivUp(h, 16), iDivUp(h, 16), 1), dim3(16, 16, 1))(d_acc, d_s, h);
        cudaFree(d_s);
    }
    const Frame acc = download(d_acc, h * h);
    for (int i = 0; i < h * h; ++i) {
        EXPECT_EQ(s1[i].x + s2[i].x, acc[i].x) << i;
        EXPECT_EQ(0.0f, acc[i].y) << i;
    }
    cudaFree(d_acc);
}

TEST(SurfaceSum, AddsBothPartsOverFramesOfAnySide) {
    for (int N : {5, 20}) {
        const Frame s1 = random_frame(N, 6), s2 = random_frame(N, 7);
        Frame acc = s1;
        acc.push_back(make_cuFloatComplex(-7.0f, -7.0f));
        Frame src = s2;
        src.push_back(make_cuFloatComplex(100.0f, 100.0f));
        cufftComplex* d_acc = upload(acc);
        cufftComplex* d_src = upload(src);
        LAUNCH(sumcufftComplex, dim3(iDivUp(N, 16), iDivUp(N, 16), 1), dim3(16, 16, 1))(d_acc, d_src, N);
        const Frame out = download(d_acc, acc.size());
        for (int i = 0; i < N * N; ++i) {
            EXPECT_EQ(s1[i].x + s2[i].x, out[i].x) << N << " at " << i;
            EXPECT_EQ(s1[i].y + s2[i].y, out[i].y) << N << " at " << i;
        }
        EXPECT_EQ(-7.0f, out[N * N].x);
        cudaFree(d_acc);
        cudaFree(d_src);
    }
}

}  // namespace
