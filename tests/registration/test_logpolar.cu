// Log-polar sampling tables, the cubic B-spline sampling and the whole log-polar spectrum,
// against host computations from first principles.
#include <cuda_runtime.h>
#include <cufft.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "device_buffer.h"
#include "dft_reference.h"
#include "fft.h"
#include "frft.h"
#include "logpolar.h"

namespace {

using dft_reference::cd;
using dft_reference::centred_transform;
using dft_reference::kPi;

// ---------------------------------------------------------------- sampling tables

TEST(LogPolarTables, RadiiAreLogarithmicAndPointsLieOnTheirRings) {
    for (int NH : {32, 512}) {
        const int h = NH / 2;
        double* h_rho = build_logpolar_tables(NH);
        ASSERT_NE(h_rho, nullptr);
        const std::vector<double> X = download(d_rholX, static_cast<size_t>(h) * h);
        const std::vector<double> Y = download(d_rholY, static_cast<size_t>(h) * h);
        destroy_logpolar_tables();

        const double outer = (NH - 1) / 2.0;
        EXPECT_EQ(h_rho[0], 1.0) << NH;
        EXPECT_NEAR(h_rho[h - 1], outer, 1e-9) << NH;
        const double ratio = std::pow(outer, 1.0 / (h - 1));
        for (int i = 0; i + 1 < h; ++i) EXPECT_NEAR(h_rho[i + 1] / h_rho[i], ratio, 1e-12) << NH << " row " << i;

        const double centre = (NH - 1) / 2.0;
        double worst = 0;
        for (int i = 0; i < h; ++i) {
            // Column h/4 is the quarter turn: the centre column, towards increasing rows.
            EXPECT_NEAR(X[i * h + h / 4], centre, 1e-9) << NH << " row " << i;
            EXPECT_NEAR(Y[i * h + h / 4], centre + h_rho[i], 1e-9) << NH << " row " << i;
            for (int j = 0; j < h; ++j) {
                const long double theta = 2.0L * 3.141592653589793238462643383279502884L * j / h;
                worst = std::max(worst, std::fabs(X[i * h + j] - static_cast<double>(h_rho[i] * std::cos(theta) + centre)));
                worst = std::max(worst, std::fabs(Y[i * h + j] - static_cast<double>(h_rho[i] * std::sin(theta) + centre)));
            }
        }
        EXPECT_LT(worst, 1e-9) << NH;
        if (NH == 512) {
            EXPECT_EQ(X[0], 256.5);
            EXPECT_EQ(Y[0], 255.5);
        }
        free(h_rho);
    }
}

// ---------------------------------------------------------------- high-pass step

TEST(Highpass, EachComponentIsScaledInDouble) {
    const int N = 32;
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> value(-100.0f, 100.0f);
    std::uniform_real_distribution<double> weight(0.0, 2.0);
    std::vector<cufftComplex> frame(N * N);
    std::vector<double> table(N * N);
    for (int k = 0; k < N * N; ++k) {
        frame[k] = make_cuComplex(value(gen), value(gen));
        table[k] = weight(gen);
    }
    cufftComplex* d_frame = upload(frame);
    double* d_table = upload(table);
    LAUNCH(highpassGPU, dim3(N / 16, N / 16, 1), dim3(16, 16, 1))(d_frame, N, N, d_table);
    const std::vector<cufftComplex> got = download(d_frame, frame.size());
    for (int k = 0; k < N * N; ++k) {
        EXPECT_EQ(got[k].x, static_cast<float>(table[k] * static_cast<double>(frame[k].x))) << k;
        EXPECT_EQ(got[k].y, static_cast<float>(table[k] * static_cast<double>(frame[k].y))) << k;
    }
    cudaFree(d_frame);
    cudaFree(d_table);
}

// ---------------------------------------------------------------- cubic B-spline sampling

double bspline3(double d) {
    d = std::fabs(d);
    if (d < 1.0) return (4.0 - 6.0 * d * d + 3.0 * d * d * d) / 6.0;
    if (d < 2.0) return (2.0 - d) * (2.0 - d) * (2.0 - d) / 6.0;
    return 0.0;
}

// The 4 x 4 texels around (x, y) that the spline reads, indices clamped to the frame; T(k, m) is
// column k, row m of a width x height frame. k0, m0: the first column and row.
std::vector<cd> spline_texels(const std::vector<cd>& texels, int width, int height, double x, double y,
                              int* k0, int* m0) {
    *k0 = static_cast<int>(std::floor(x - 0.5)) - 1;
    *m0 = static_cast<int>(std::floor(y - 0.5)) - 1;
    std::vector<cd> around;
    for (int m = *m0; m < *m0 + 4; ++m)
        for (int k = *k0; k < *k0 + 4; ++k) {
            const int kc = std::min(std::max(k, 0), width - 1), mc = std::min(std::max(m, 0), height - 1);
            around.push_back(texels[mc * width + kc]);
        }
    return around;
}

// Sum of beta3(x - 0.5 - k) beta3(y - 0.5 - m) T(k, m) over the 4 x 4 texels around (x, y).
cd direct_spline(const std::vector<cd>& texels, int width, int height, double x, double y) {
    int k0 = 0, m0 = 0;
    const std::vector<cd> around = spline_texels(texels, width, height, x, y, &k0, &m0);
    cd sum = 0;
    for (int i = 0; i < 16; ++i)
        sum += bspline3(x - 0.5 - (k0 + i % 4)) * bspline3(y - 0.5 - (m0 + i / 4)) * around[i];
    return sum;
}

// What the hardware's linear filtering adds to the spline's error at (x, y) under strict checks:
// weights of 8 fractional bits, each off by up to half a step of 1/256 along each axis, move a
// linear fetch by up to (step + step^2 / 2) times the spread of its texels, and so the spline,
// whose fetches' weights sum to 1. Without strict checks the weights are the float fractions.
double hardware_weight_error(const std::vector<cd>& texels, int width, int height, double x, double y) {
    if (!cpudevice::strict_checks()) return 0.0;
    constexpr double kStep = 1.0 / 256;
    int k0 = 0, m0 = 0;
    const std::vector<cd> around = spline_texels(texels, width, height, x, y, &k0, &m0);
    double spread = 0.0;
    for (const cd& p : around)
        for (const cd& q : around)
            spread = std::max({spread, std::fabs(p.real() - q.real()), std::fabs(p.imag() - q.imag())});
    return spread * (kStep + 0.5 * kStep * kStep);
}

// Whether a zoomed coordinate lies in the layer's frame, 0 <= X' <= n - 1.
bool covered(double zoomed, int n) { return zoomed >= 0.0 && zoomed <= n - 1.0; }

TEST(LogPolarSampling, SplineOfTheLayerTextureAndUncoveredPointsKeptAsTheyWere) {
    const int n = 64, side = 16;
    const double alpha = 0.25, zc = n / 2;
    std::mt19937 gen(23);
    std::uniform_real_distribution<float> texel(0.0f, 1.0f);
    std::vector<cufftComplex> frame(n * n);
    std::vector<cd> texels(n * n);
    for (int k = 0; k < n * n; ++k) {
        frame[k] = make_cuComplex(texel(gen), texel(gen));
        texels[k] = cd(frame[k].x, frame[k].y);
    }
    // Grid points: random ones around the zoom centre, and the layer's borders, just inside and outside.
    std::uniform_real_distribution<double> around(zc - 9.0, zc + 9.0);
    std::vector<double> X(side * side), Y(side * side);
    for (int k = 0; k < side * side; ++k) {
        X[k] = around(gen);
        Y[k] = around(gen);
    }
    const double border[][2] = {{24.0, 24.0},     {39.75, 39.75},   {24.0, 39.75},  {39.75, 30.1},
                                {23.9375, 30.0},  {39.8125, 30.0},  {30.0, 23.9375}, {30.0, 39.8125},
                                {32.0, 32.0},     {32.125, 31.875}, {-40.0, 10.0},  {100.0, 100.0}};
    for (int k = 0; k < 12; ++k) {
        X[k * 17] = border[k][0];
        Y[k * 17] = border[k][1];
    }
    const cufftComplex sentinel = make_cuComplex(9.0f, -9.0f);
    std::vector<cufftComplex> out(side * side, sentinel);

    cufftComplex* d_frame = upload(frame);
    cufftComplex* d_out = upload(out);
    double* d_X = upload(X);
    double* d_Y = upload(Y);
    initTexture(d_frame, n, n);
    LAUNCH(logpolarGPU, dim3(1, 1, 1), dim3(16, 16, 1))(d_frame, d_out, d_X, d_Y, alpha, double(n), double(n), zc,
                                                        zc, side, coeffs);
    out = download(d_out, out.size());
    destroy_logpolar_array();
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    int inside = 0, outside = 0;
    for (int k = 0; k < side * side; ++k) {
        const double zx = (X[k] - zc) / alpha + zc, zy = (Y[k] - zc) / alpha + zc;
        if (!covered(zx, n) || !covered(zy, n)) {
            ++outside;
            EXPECT_EQ(out[k].x, sentinel.x) << k;
            EXPECT_EQ(out[k].y, sentinel.y) << k;
            continue;
        }
        ++inside;
        const cd want = direct_spline(texels, n, n, static_cast<float>(zx), static_cast<float>(zy));
        const double tolerance =
            1e-3 + hardware_weight_error(texels, n, n, static_cast<float>(zx), static_cast<float>(zy));
        EXPECT_NEAR(out[k].x, want.real(), tolerance) << k << " at " << zx << "," << zy;
        EXPECT_NEAR(out[k].y, want.imag(), tolerance) << k << " at " << zx << "," << zy;
    }
    EXPECT_GE(outside, 6);
    EXPECT_GE(inside, 100);
    cudaFree(d_frame);
    cudaFree(d_out);
    cudaFree(d_X);
    cudaFree(d_Y);
}

// The texture is made once with its array and kept: each frame copied in is what the next launch
// samples, a frame of another extent gets a new array and texture, and the release clears both.
TEST(LogPolarSampling, KeptTextureSamplesEachNewFrame) {
    const int side = 16;
    const auto sample_after_copy = [&](int n, float value) {
        cufftComplex* d_frame = upload(std::vector<cufftComplex>(n * n, make_cuComplex(value, -value)));
        cufftComplex* d_out = upload(std::vector<cufftComplex>(side * side, make_cuComplex(0.0f, 0.0f)));
        double* d_X = upload(std::vector<double>(side * side, n / 2 + 0.3));
        double* d_Y = upload(std::vector<double>(side * side, n / 2 - 0.4));
        initTexture(d_frame, n, n);
        LAUNCH(logpolarGPU, dim3(1, 1, 1), dim3(side, side, 1))(d_frame, d_out, d_X, d_Y, 1.0, double(n), double(n),
                                                               n / 2.0, n / 2.0, side, coeffs);
        const cufftComplex got = download(d_out, 1)[0];
        for (void* p : {static_cast<void*>(d_frame), static_cast<void*>(d_out), static_cast<void*>(d_X),
                        static_cast<void*>(d_Y)})
            cudaFree(p);
        return got;
    };
    const struct {
        int n;
        float value;
        bool sameTexture;
    } frames[] = {{32, 1.0f, false}, {32, 3.0f, true}, {32, -2.0f, true}, {64, 5.0f, false}};
    cudaTextureObject_t previous = 0;
    for (const auto& f : frames) {
        const cufftComplex got = sample_after_copy(f.n, f.value);
        EXPECT_NEAR(got.x, f.value, 1e-5) << f.n << " " << f.value;
        EXPECT_NEAR(got.y, -f.value, 1e-5) << f.n << " " << f.value;
        EXPECT_NE(coeffs, 0u);
        if (f.sameTexture) EXPECT_EQ(coeffs, previous) << f.n << " " << f.value;
        previous = coeffs;
    }
    destroy_logpolar_array();
    EXPECT_EQ(coeffs, 0u);
    EXPECT_EQ(coeffArray, nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// ---------------------------------------------------------------- the whole log-polar spectrum

// Plans and tables of a run of side NH, released afterwards.
class LogPolarRun {
public:
    explicit LogPolarRun(int NH) {
        EXPECT_EQ(cufftPlan2d(&cuFFT_NH, NH, NH, CUFFT_C2C), CUFFT_SUCCESS);
        EXPECT_EQ(cufftPlan2d(&FRFTplan2d, 2 * NH, 2 * NH, CUFFT_C2C), CUFFT_SUCCESS);
        fill_highpass_table(NH);
        h_rho = build_logpolar_tables(NH);
        initFRFTexps(NH);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
    ~LogPolarRun() {
        destroy_frft_tables();
        destroy_highpass_table();
        destroy_logpolar_tables();
        free(h_rho);
        cufftDestroy(cuFFT_NH);
        cufftDestroy(FRFTplan2d);
    }
    double* h_rho = nullptr;
};

TEST(LogPolarSpectrum, FinestCoveringLayerOfTheZoomedHighpassSpectra) {
    const int NH = 128, h = NH / 2;
    LogPolarRun run(NH);

    std::mt19937 gen(41);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<cufftComplex> image(NH * NH);
    std::vector<cd> x(NH * NH);
    for (int k = 0; k < NH * NH; ++k) {
        image[k] = make_cuComplex(value(gen), 0.0f);
        x[k] = image[k].x;
    }
    // Two grid points outside every layer: no layer writes them.
    std::vector<double> X = download(d_rholX, h * h), Y = download(d_rholY, h * h);
    X[5 * h + 3] = -2.0;
    Y[40 * h + 7] = NH + 0.5;
    ASSERT_EQ(cudaMemcpy(d_rholX, X.data(), X.size() * sizeof(double), cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(d_rholY, Y.data(), Y.size() * sizeof(double), cudaMemcpyHostToDevice), cudaSuccess);

    cufftComplex* d_image = upload(image);
    cufftComplex* d_out = upload(std::vector<cufftComplex>(h * h, make_cuComplex(5.0f, 5.0f)));
    cufftComplex *d_work = nullptr, *d_backup = nullptr;
    ASSERT_EQ(cudaMalloc(&d_work, NH * NH * sizeof(cufftComplex)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&d_backup, NH * NH * sizeof(cufftComplex)), cudaSuccess);
    logPolar_frftGPU(d_image, d_out, NH, NH, h, h, d_work, d_backup);
    const std::vector<cufftComplex> out = download(d_out, h * h);
    const std::vector<cufftComplex> after = download(d_image, image.size());
    EXPECT_EQ(std::memcmp(after.data(), image.data(), image.size() * sizeof(cufftComplex)), 0);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    // Reference: centred spectrum, high-pass weights, back to the image domain (unnormalised),
    // then the magnitudes of the four zoomed spectra.
    std::vector<cd> spectrum = centred_transform(x, NH, -1, 1.0);
    for (int i = 0; i < NH; ++i)
        for (int j = 0; j < NH; ++j) {
            const double p = std::cos(kPi * (static_cast<double>(i) / (NH - 1) - 0.5));
            const double q = std::cos(kPi * (static_cast<double>(j) / (NH - 1) - 0.5));
            spectrum[i * NH + j] *= (1.0 - p * q) * (2.0 - p * q);
        }
    const std::vector<cd> filtered = centred_transform(spectrum, NH, +1, 1.0);
    std::vector<std::vector<cd>> magnitude(4);
    for (int l = 0; l < 4; ++l) {
        magnitude[l] = centred_transform(filtered, NH, -1, a[l]);
        for (cd& z : magnitude[l]) z = std::abs(z);
    }

    const double zc = NH / 2;
    std::vector<int> layerOf(h * h, -1);
    std::vector<double> want(h * h, 0.0), hardware(h * h, 0.0), peak(4, 0.0);
    int overwritten = 0;
    for (int k = 0; k < h * h; ++k) {
        for (int l = 3; l >= 0 && layerOf[k] < 0; --l) {
            const double zx = (X[k] - zc) / a[l] + zc, zy = (Y[k] - zc) / a[l] + zc;
            if (!covered(zx, NH) || !covered(zy, NH)) continue;
            layerOf[k] = l;
            want[k] = direct_spline(magnitude[l], NH, NH, static_cast<float>(zx), static_cast<float>(zy)).real();
            hardware[k] = hardware_weight_error(magnitude[l], NH, NH, static_cast<float>(zx), static_cast<float>(zy));
            peak[l] = std::max(peak[l], want[k]);
            // A coarser layer's value at the same point differs: the finer layer has to overwrite it.
            if (l > 0) {
                const double cx = (X[k] - zc) / a[l - 1] + zc, cy = (Y[k] - zc) / a[l - 1] + zc;
                const double coarse = direct_spline(magnitude[l - 1], NH, NH, cx, cy).real();
                if (std::fabs(coarse - want[k]) > 0.1 * want[k]) ++overwritten;
            }
        }
    }
    std::vector<int> count(4, 0);
    int uncovered = 0;
    for (int k = 0; k < h * h; ++k) {
        if (layerOf[k] < 0) {
            ++uncovered;
            EXPECT_EQ(out[k].x, 0.0f) << "row " << k / h << " column " << k % h;
            EXPECT_EQ(out[k].y, 0.0f) << "row " << k / h << " column " << k % h;
            continue;
        }
        ++count[layerOf[k]];
        EXPECT_NEAR(out[k].x, want[k], 1e-3 * peak[layerOf[k]] + hardware[k])
            << "row " << k / h << " column " << k % h << " layer " << layerOf[k];
        EXPECT_EQ(out[k].y, 0.0f);
    }
    EXPECT_GE(uncovered, 2);
    for (int l = 0; l < 4; ++l) EXPECT_GT(count[l], 0) << "no grid point from layer " << l;
    EXPECT_GT(overwritten, 10);

    cudaFree(d_image);
    cudaFree(d_out);
    cudaFree(d_work);
    cudaFree(d_backup);
}

}  // namespace
