// 2-D FFT with quadrant shift, the plans of a run and the magnitude kernel, against a direct
// DFT and hand-made frames.
#include <cufft.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "device_buffer.h"
#include "fft.h"
#include "picture_frames.h"

namespace {

using picture_frames::random_frame;
using Frame = std::vector<cufftComplex>;


// Centred forward (sign -1) or inverse (sign +1) 2-D DFT in double: the forward output and the
// inverse input have zero frequency at (N/2, N/2).
std::vector<std::complex<double>> direct_dft(const Frame& in, int N, int sign) {
    const int half = N / 2;
    auto centred = [&](int i) { return (i + half) % N; };
    std::vector<std::complex<double>> src(in.size()), out(in.size());
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) {
            const cufftComplex z = sign < 0 ? in[y * N + x] : in[centred(y) * N + centred(x)];
            src[y * N + x] = {z.x, z.y};
        }
    for (int v = 0; v < N; ++v)
        for (int u = 0; u < N; ++u) {
            std::complex<double> s = 0;
            for (int y = 0; y < N; ++y)
                for (int x = 0; x < N; ++x) {
                    const double phase = sign * 2.0 * M_PI * ((v * y + u * x) % N) / N;
                    s += src[y * N + x] * std::polar(1.0, phase);
                }
            out[sign < 0 ? centred(v) * N + centred(u) : v * N + u] = s;
        }
    return out;
}

class Fft2D : public ::testing::Test {
protected:
    void TearDown() override {
        for (cufftHandle p : plans_) cufftDestroy(p);
    }
    cufftHandle plan(int N) {
        cufftHandle p = 0;
        EXPECT_EQ(CUFFT_SUCCESS, cufftPlan2d(&p, N, N, CUFFT_C2C));
        plans_.push_back(p);
        return p;
    }
    std::vector<cufftHandle> plans_;
};

TEST_F(Fft2D, ShiftMovesSamplesBetweenOppositeQuadrants) {
    const int N = 8;
    Frame in(N * N);
    for (int i = 0; i < N * N; ++i) in[i] = make_cuFloatComplex(static_cast<float>(i), -static_cast<float>(i));
    cufftComplex* d = upload(in);
    fftshift2DGPU_intermedia(d, N, N);
    const Frame out = download(d, in.size());
    struct Move {
        int fromRow, fromColumn, toRow, toColumn;
    };
    for (const Move m : {Move{0, 0, 4, 4}, Move{0, 5, 4, 1}, Move{3, 7, 7, 3}, Move{2, 2, 6, 6}}) {
        const int from = m.fromRow * N + m.fromColumn;
        const int to = m.toRow * N + m.toColumn;
        EXPECT_EQ(in[from].x, out[to].x) << m.fromRow << "," << m.fromColumn;
        EXPECT_EQ(in[from].y, out[to].y);
        EXPECT_EQ(in[to].x, out[from].x) << m.toRow << "," << m.toColumn;
    }
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) EXPECT_EQ(in[y * N + x].x, out[((y + 4) % N) * N + (x + 4) % N].x);
    cudaFuncCache preference;
    ASSERT_EQ(cudaSuccess, cudaDeviceGetCacheConfig(&preference));
    EXPECT_EQ(cudaFuncCachePreferShared, preference);
    cudaFree(d);
}

TEST_F(Fft2D, ShiftTwiceRestoresEveryFrameSize) {
    for (int N : {2, 8, 16, 32, 64}) {
        const Frame in = random_frame(N, 10 + N);
        cufftComplex* d = upload(in);
        fftshift2DGPU_intermedia(d, N, N);
        fftshift2DGPU_intermedia(d, N, N);
        const Frame out = download(d, in.size());
        EXPECT_EQ(0, std::memcmp(in.data(), out.data(), in.size() * sizeof(cufftComplex))) << N;
        cudaFree(d);
    }
}

TEST_F(Fft2D, DeltaAtOriginGivesFlatSpectrumAndBack) {
    const int N = 16;
    Frame in(N * N, make_cuFloatComplex(0.0f, 0.0f));
    in[0] = make_cuFloatComplex(1.0f, 0.0f);
    cufftComplex* d = upload(in);
    const cufftHandle p = plan(N);
    cuFFT2D(d, 16, CUFFT_FORWARD, p);
    Frame out = download(d, in.size());
    for (const auto& z : out) {
        EXPECT_NEAR(1.0f, z.x, 1e-6f);
        EXPECT_NEAR(0.0f, z.y, 1e-6f);
    }
    cuFFT2D(d, 16, CUFFT_INVERSE, p);
    out = download(d, in.size());
    EXPECT_NEAR(static_cast<float>(N * N), out[0].x, 1e-3f);
    for (size_t i = 1; i < out.size(); ++i) {
        EXPECT_NEAR(0.0f, out[i].x, 1e-4f) << i;
        EXPECT_NEAR(0.0f, out[i].y, 1e-4f) << i;
    }
    cudaFree(d);
}

TEST_F(Fft2D, ConstantFrameGathersAtTheCentre) {
    for (int N : {8, 32}) {
        cufftComplex* d = upload(Frame(N * N, make_cuFloatComplex(1.0f, 0.0f)));
        cuFFT2D(d, N, CUFFT_FORWARD, plan(N));
        const Frame out = download(d, static_cast<size_t>(N) * N);
        const int centre = (N / 2) * N + N / 2;
        EXPECT_NEAR(static_cast<float>(N * N), out[centre].x, 1e-3f) << N;
        for (int i = 0; i < N * N; ++i)
            if (i != centre) {
                EXPECT_NEAR(0.0f, std::abs(std::complex<float>(out[i].x, out[i].y)), 1e-4f) << i;
            }
        cudaFree(d);
    }
}

TEST_F(Fft2D, TransformsMatchTheDirectCentredDft) {
    for (int N : {16, 32}) {
        for (int sign : {CUFFT_FORWARD, CUFFT_INVERSE}) {
            const Frame in = random_frame(N, 100 + N + sign);
            const auto expected = direct_dft(in, N, sign);
            cufftComplex* d = upload(in);
            cuFFT2D(d, N, sign, plan(N));
            const Frame out = download(d, in.size());
            for (size_t i = 0; i < in.size(); ++i) {
                EXPECT_NEAR(expected[i].real(), out[i].x, 2e-4 * N) << "N " << N << " sign " << sign << " at " << i;
                EXPECT_NEAR(expected[i].imag(), out[i].y, 2e-4 * N) << "N " << N << " sign " << sign << " at " << i;
            }
            cudaFree(d);
        }
    }
}

TEST_F(Fft2D, ForwardThenInverseIsUnscaled) {
    const int N = 32;
    const Frame in = random_frame(N, 7);
    cufftComplex* d = upload(in);
    const cufftHandle p = plan(N);
    cuFFT2D(d, 32, CUFFT_FORWARD, p);
    cuFFT2D(d, 32, CUFFT_INVERSE, p);
    const Frame out = download(d, in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        EXPECT_NEAR(in[i].x * N * N, out[i].x, 1e-2f);
        EXPECT_NEAR(in[i].y * N * N, out[i].y, 1e-2f);
    }
    cudaFree(d);
}

TEST_F(Fft2D, RunPlansHaveTheirFrameSizes) {
    const int NH = 16;
    create_fft_plans(NH);
    struct Case {
        cufftHandle plan;
        int N;
    };
    for (const Case c : {Case{cuFFT_NH, NH}, Case{cuFFT_halfNH, NH / 2}, Case{FRFTplan2d, 2 * NH}}) {
        cufftComplex* d = upload(Frame(c.N * c.N, make_cuFloatComplex(1.0f, 0.0f)));
        cuFFT2D(d, c.N, CUFFT_FORWARD, c.plan);
        const Frame out = download(d, static_cast<size_t>(c.N) * c.N);
        EXPECT_NEAR(static_cast<float>(c.N * c.N), out[(c.N / 2) * c.N + c.N / 2].x, 1e-2f) << c.N;
        cudaFree(d);
    }
    destroy_fft_plans();
}

TEST(Modulus, EverySampleBecomesItsModulusWithZeroImaginaryPart) {
    const Frame in = {make_cuFloatComplex(3.0f, -4.0f), make_cuFloatComplex(-0.0f, 0.0f),
                      make_cuFloatComplex(0.0f, -2.0f), make_cuFloatComplex(-1.5f, 0.0f),
                      make_cuFloatComplex(8.0f, -15.0f), make_cuFloatComplex(-5.0f, 12.0f)};
    const int width = 3;
    const int height = 2;
    // A sentinel after the frame: threads past width * height must not touch it.
    Frame padded = in;
    padded.push_back(make_cuFloatComplex(-7.0f, -7.0f));
    cufftComplex* d = upload(padded);
    LAUNCH(modulo2DGPU, dim3(iDivUp(width * height, 256), 1, 1), dim3(256, 1, 1))(d, width, height);
    const Frame out = download(d, padded.size());
    const float expected[] = {5.0f, 0.0f, 2.0f, 1.5f, 17.0f, 13.0f};
    for (int i = 0; i < width * height; ++i) {
        EXPECT_FLOAT_EQ(expected[i], out[i].x) << i;
        EXPECT_EQ(0.0f, out[i].y) << i;
        EXPECT_FALSE(std::signbit(out[i].x)) << i;
    }
    EXPECT_EQ(-7.0f, out[6].x);
    EXPECT_EQ(-7.0f, out[6].y);
    cudaFree(d);
}

// The failure paths end the process; each runs in a fresh child.
class FftFailure : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A pending error is reported under its own name; only an allocation failure is "Failed to allocate".
TEST_F(FftFailure, PendingErrorEndsTheNextTransform) {
    EXPECT_EXIT(
        {
            cufftComplex* d = nullptr;
            cudaMalloc(&d, 64 * sizeof(cufftComplex));
            cufftHandle p = 0;
            cufftPlan2d(&p, 8, 8, CUFFT_C2C);
            // 2048 threads a block: refused, and the error stays pending.
            LAUNCH(modulo2DGPU, dim3(1, 1, 1), dim3(2048, 1, 1))(d, 8, 8);
            cuFFT2D(d, 8, CUFFT_FORWARD, p);
        },
        ::testing::ExitedWithCode(1), "^Error invalid configuration argument at line [0-9]+ in file fft\\.cu\n$");
    EXPECT_EXIT(
        {
            cufftComplex* d = nullptr;
            cudaMalloc(&d, 64 * sizeof(cufftComplex));
            cufftHandle p = 0;
            cufftPlan2d(&p, 8, 8, CUFFT_C2C);
            void* huge = nullptr;
            cudaMalloc(&huge, ~size_t(0) / 2);  // beyond any capacity: the error stays pending
            cuFFT2D(d, 8, CUFFT_FORWARD, p);
        },
        ::testing::ExitedWithCode(255), "^Cuda error: Failed to allocate\n$");
}

TEST_F(FftFailure, PlanCreationFailureIsReportedWithoutNewline) {
    for (int NH : {0, -4})
        EXPECT_EXIT(create_fft_plans(NH), ::testing::ExitedWithCode(255), "^CUFFT error: Plan creation failed$")
            << NH;
}

TEST_F(FftFailure, ExecutionFailureUsesTheSameWordsInBothDirections) {
    for (int direction : {CUFFT_FORWARD, CUFFT_INVERSE})
        EXPECT_EXIT(
            {
                cufftComplex* d = nullptr;
                cudaMalloc(&d, 64 * sizeof(cufftComplex));
                // A handle that no plan creation returned.
                cuFFT2D(d, 8, direction, -1);
            },
            ::testing::ExitedWithCode(255), "^CUFFT error: ExecC2C Forward failed$")
            << direction;
}

}  // namespace
