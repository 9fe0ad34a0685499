// Zoomed 2-D Fourier transform, its chirp tables and the high-pass table, against direct sums.
#include <cuda_runtime.h>
#include <cufft.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <complex>
#include <string>
#include <vector>

#include "device_buffer.h"
#include "dft_reference.h"
#include "fft.h"
#include "frft.h"
#include "picture_frames.h"

namespace {

using dft_reference::cd;
using dft_reference::centred_transform;
using dft_reference::kPi;
using dft_reference::turn;
using picture_frames::random_frame;

// F(u, v) = sum over r, c of image(r, c) exp(-2 pi i alpha ((u - N/2) r + (v - N/2) c) / N).
std::vector<cd> direct_frft(const std::vector<cufftComplex>& image, int N, double alpha) {
    std::vector<cd> in(image.size());
    for (size_t k = 0; k < image.size(); ++k) in[k] = cd(image[k].x, image[k].y);
    return centred_transform(in, N, -1, alpha);
}

// The transform's plan and chirp tables for one size, released afterwards.
class FrftSetup {
public:
    explicit FrftSetup(int N) : N_(N) {
        EXPECT_EQ(cufftPlan2d(&FRFTplan2d, 2 * N, 2 * N, CUFFT_C2C), CUFFT_SUCCESS);
        initFRFTexps(N_);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
    ~FrftSetup() {
        destroy_frft_tables();
        cufftDestroy(FRFTplan2d);
    }
    // Runs the transform of one layer on a copy of the image on the device.
    std::vector<cufftComplex> transform(const std::vector<cufftComplex>& image, int layer) const {
        cufftComplex* d = upload(image);
        FRFT2D_GPU(d, d, N_, layer);
        std::vector<cufftComplex> out = download(d, image.size());
        cudaFree(d);
        return out;
    }

private:
    int N_;
};

struct SizeLayer {
    int N;
    int layer;
};

class FrftDirect : public ::testing::TestWithParam<SizeLayer> {};

TEST_P(FrftDirect, RandomImageMatchesTheDirectZoomedSum) {
    const int N = GetParam().N, layer = GetParam().layer;
    FrftSetup setup(N);
    const std::vector<cufftComplex> image = random_frame(N, 17u + N + layer);
    const std::vector<cufftComplex> got = setup.transform(image, layer);
    const std::vector<cd> want = direct_frft(image, N, a[layer]);
    double peak = 0, worst = 0;
    for (size_t k = 0; k < want.size(); ++k) {
        peak = std::max(peak, std::abs(want[k]));
        worst = std::max(worst, std::abs(cd(got[k].x, got[k].y) - want[k]));
    }
    EXPECT_LT(worst, 1e-4 * peak) << "N " << N << " layer " << layer;
}

TEST_P(FrftDirect, ShiftedDeltaHasUnitModulusAndTheLinearPhase) {
    const int N = GetParam().N, layer = GetParam().layer;
    FrftSetup setup(N);
    const int positions[][2] = {{0, 0}, {3, 7}, {N - 1, 0}, {0, N - 1}, {N / 2 + 1, N - 3}};
    for (const auto& p : positions) {
        const int r = p[0], c = p[1];
        std::vector<cufftComplex> image(static_cast<size_t>(N) * N, make_cuComplex(0, 0));
        image[r * N + c] = make_cuComplex(1, 0);
        const std::vector<cufftComplex> got = setup.transform(image, layer);
        double worstModulus = 0, worst = 0;
        for (int u = 0; u < N; ++u)
            for (int v = 0; v < N; ++v) {
                const cd z(got[u * N + v].x, got[u * N + v].y);
                const cd want = turn(-1, a[layer], u - N / 2, r, N) * turn(-1, a[layer], v - N / 2, c, N);
                worstModulus = std::max(worstModulus, std::abs(std::abs(z) - 1.0));
                worst = std::max(worst, std::abs(z - want));
            }
        EXPECT_LT(worstModulus, 1e-5) << "delta at " << r << "," << c << " layer " << layer;
        EXPECT_LT(worst, 1e-4) << "delta at " << r << "," << c << " layer " << layer;
    }
}

INSTANTIATE_TEST_SUITE_P(SizesAndLayers, FrftDirect,
                         ::testing::Values(SizeLayer{16, 0}, SizeLayer{16, 1}, SizeLayer{16, 2}, SizeLayer{16, 3},
                                           SizeLayer{32, 0}, SizeLayer{32, 1}, SizeLayer{32, 2},
                                           SizeLayer{32, 3}),
                         [](const ::testing::TestParamInfo<SizeLayer>& info) {
                             return "N" + std::to_string(info.param.N) + "_layer" + std::to_string(info.param.layer);
                         });

TEST(Frft, FirstLayerOfAnOriginDeltaIsOneEverywhere) {
    const int N = 32;
    FrftSetup setup(N);
    std::vector<cufftComplex> image(N * N, make_cuComplex(0, 0));
    image[0] = make_cuComplex(1, 0);
    for (const cufftComplex& z : setup.transform(image, 0)) {
        EXPECT_NEAR(z.x, 1.0, 1e-5);
        EXPECT_NEAR(z.y, 0.0, 1e-5);
    }
}

TEST(Frft, FirstLayerOfAConstantPeaksAtTheCentre) {
    const int N = 32;
    const float c = 2.5f;
    FrftSetup setup(N);
    const std::vector<cufftComplex> got = setup.transform(std::vector<cufftComplex>(N * N, make_cuComplex(c, 0)), 0);
    const double peak = c * N * N;
    for (int u = 0; u < N; ++u)
        for (int v = 0; v < N; ++v) {
            const cufftComplex z = got[u * N + v];
            const double want = (u == N / 2 && v == N / 2) ? peak : 0.0;
            EXPECT_NEAR(z.x, want, 1e-5 * peak) << u << "," << v;
            EXPECT_NEAR(z.y, 0.0, 1e-5 * peak) << u << "," << v;
        }
}

TEST(Frft, TransformReleasesItsScratchAndRestoresTheCachePreference) {
    const int N = 32;
    FrftSetup setup(N);
    cufftComplex* d = upload(random_frame(N, 5));
    ASSERT_EQ(cudaDeviceSetCacheConfig(cudaFuncCachePreferL1), cudaSuccess);
    size_t freeBefore = 0, freeAfter = 0, total = 0;
    ASSERT_EQ(cudaMemGetInfo(&freeBefore, &total), cudaSuccess);
    FRFT2D_GPU(d, d, 32, 2);
    ASSERT_EQ(cudaMemGetInfo(&freeAfter, &total), cudaSuccess);
    EXPECT_EQ(freeAfter, freeBefore);
    cudaFuncCache cache = cudaFuncCachePreferNone;
    ASSERT_EQ(cudaDeviceGetCacheConfig(&cache), cudaSuccess);
    EXPECT_EQ(cache, cudaFuncCachePreferShared);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    cudaFree(d);
}

// The chirp exp(i pi t) in long double, t = k^2 alpha / N.
cd reference_chirp(long long k, double alpha, int N) {
    const long double t = std::fmod(static_cast<long double>(k * k) * alpha / N, 2.0L);
    const long double pi = 3.141592653589793238462643383279502884L;
    return cd(static_cast<double>(std::cos(pi * t)), static_cast<double>(std::sin(pi * t)));
}

TEST(FrftChirps, TablesHoldTheChirpsAndTheConvolutionSpectrum) {
    for (int N : {16, 512}) {
        const int M = 2 * N;
        FrftSetup setup(N);
        const std::vector<cufftComplex> E = download(dexp, 4 * M);
        const std::vector<cufftComplex> G = download(dexp2, 4 * M);
        const std::vector<cufftComplex> D = download(dout, 4 * M);
        for (int l = 0; l < 4; ++l) {
            const cufftComplex* e = &E[l * M];
            const cufftComplex* g = &G[l * M];
            const cufftComplex* d = &D[l * M];
            EXPECT_EQ(e[0].x, 1.0f);
            EXPECT_EQ(e[0].y, 0.0f);
            EXPECT_EQ(g[N / 2].x, 1.0f);
            EXPECT_EQ(g[N / 2].y, 0.0f);
            for (int m = 1; m < N; ++m) {
                EXPECT_EQ(e[N + m].x, e[N - m].x) << "layer " << l << " m " << m;
                EXPECT_EQ(e[N + m].y, e[N - m].y) << "layer " << l << " m " << m;
            }
            double worstE = 0, worstG = 0;
            for (int i = 0; i < M; ++i) {
                const long long r = i <= N ? i : M - i;
                const long long lag = i < N ? i - N / 2 : i - N / 2 - M;
                worstE = std::max(worstE, std::abs(cd(e[i].x, e[i].y) - reference_chirp(r, a[l], N)));
                worstG = std::max(worstG, std::abs(cd(g[i].x, g[i].y) - reference_chirp(lag, a[l], N)));
            }
            EXPECT_LT(worstE, 1e-7) << "layer " << l;
            EXPECT_LT(worstG, 1e-7) << "layer " << l;
            // dout: the forward DFT of the stored convolution chirp.
            double worstD = 0, peakD = 0;
            for (int k = 0; k < M; ++k) {
                cd s = 0;
                for (int i = 0; i < M; ++i)
                    s += cd(g[i].x, g[i].y) * std::polar(1.0, -2.0 * kPi * ((static_cast<long long>(k) * i) % M) / M);
                peakD = std::max(peakD, std::abs(s));
                worstD = std::max(worstD, std::abs(cd(d[k].x, d[k].y) - s));
            }
            EXPECT_LT(worstD, 1e-5 * peakD) << "N " << N << " layer " << l;
        }
    }
}

TEST(HighpassTable, BordersDoubleAndCentreNearlyRemoved) {
    const int N = 512;
    fill_highpass_table(N);
    std::vector<double> t(static_cast<size_t>(N) * N);
    ASSERT_EQ(cudaMemcpy(t.data(), etaNeta, t.size() * sizeof(double), cudaMemcpyDeviceToHost), cudaSuccess);
    destroy_highpass_table();
    for (int k = 0; k < N; ++k) {
        EXPECT_EQ(t[k], 2.0) << "row 0, column " << k;
        EXPECT_EQ(t[static_cast<size_t>(k) * N], 2.0) << "column 0, row " << k;
        EXPECT_NEAR(t[static_cast<size_t>(N - 1) * N + k], 2.0, 1e-15) << "row 511, column " << k;
        EXPECT_NEAR(t[static_cast<size_t>(k) * N + N - 1], 2.0, 1e-15) << "column 511, row " << k;
    }
    for (int i : {255, 256})
        for (int j : {255, 256}) EXPECT_NEAR(t[i * N + j], 9.45e-6, 0.005e-6) << i << "," << j;
    // Everywhere: (1 - pq)(2 - pq) with p = cos(pi (i/(N-1) - 1/2)), q likewise for j.
    const long double pi = 3.141592653589793238462643383279502884L;
    double worst = 0;
    for (int i = 0; i < N; i += 7)
        for (int j = 0; j < N; j += 5) {
            const long double p = std::cos(pi * (static_cast<long double>(i) / (N - 1) - 0.5L));
            const long double q = std::cos(pi * (static_cast<long double>(j) / (N - 1) - 0.5L));
            const long double want = (1 - p * q) * (2 - p * q);
            worst = std::max(worst, static_cast<double>(std::fabs(t[i * N + j] - want)));
        }
    EXPECT_LT(worst, 1e-14);
}

// Leaves a refused launch pending, then runs a transform.
void transform_after_refused_launch() {
    const int N = 32;
    FrftSetup setup(N);
    cufftComplex* d = upload(random_frame(N, 3));
    // A block of 2048 threads is refused and leaves its error pending.
    LAUNCH(prod_dexp, dim3(1, 1, 1), dim3(2048, 1, 1))(d, d, N, N);
    FRFT2D_GPU(d, d, 32, 0);
}

TEST(FrftDeathTest, PendingLaunchFailureEndsTheTransform) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string expected =
        std::string("Cuda error: FRFT2D: ") + cudaGetErrorString(cudaErrorInvalidConfiguration) + ".\n";
    EXPECT_EXIT(transform_after_refused_launch(), ::testing::ExitedWithCode(1), ::testing::Eq(expected));
}

// Room for the plan of the chirps' spectra but not for their tables: the failed allocation is
// reported, where the chirp kernel used to write through the null pointer and crash the run.
TEST(FrftDeathTest, ChirpTablesThatDoNotFitEndWithTheErrorLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto init_on_a_full_device = [] {
        setenv("CPUDEVICE_MEMORY_BYTES", "16777216", 1);
        cudaDeviceReset();
        const int N = 64;
        const size_t planBytes = 2 * N * sizeof(cufftComplex);  // the stand-in's work area of the 1-D plan
        size_t free = 0, total = 0;
        cudaMemGetInfo(&free, &total);
        void* ballast = nullptr;
        cudaMalloc(&ballast, free - planBytes);
        initFRFTexps(N);
    };
    EXPECT_EXIT(init_on_a_full_device(), ::testing::ExitedWithCode(1),
                "^Error out of memory at line [0-9]+ in file frft\\.cu\n$");
}

}  // namespace
