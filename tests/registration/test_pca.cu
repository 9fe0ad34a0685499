// Principal component reduction against an eigendecomposition of the band covariance computed
// in double by a Jacobi solver in the test.
#include <cublas_v2.h>
#include <cusolverDn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "cube_dimensions.h"
#include "device_buffer.h"
#include "pca.h"
#include "windowing.h"

namespace {

constexpr int K = 8;

// Standard deviations of the 8 latent sources: well separated variances.
const std::vector<double> kSeparated = {40, 28, 19, 13, 8.5, 5.5, 3.5, 2};

// A cube (band-sequential) whose spectra mix latent sources of the given standard deviations
// into `bands` bands along orthonormal directions, plus band offsets and a little noise.
std::vector<float> mixed_cube(int pixels, int bands, unsigned seed, const std::vector<double>& sigma = kSeparated) {
    const int sources = static_cast<int>(sigma.size());
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<std::vector<double>> directions;
    while (static_cast<int>(directions.size()) < sources) {
        std::vector<double> v(bands);
        for (double& x : v) x = gauss(rng);
        for (const auto& d : directions) {
            const double dot = std::inner_product(v.begin(), v.end(), d.begin(), 0.0);
            for (int j = 0; j < bands; ++j) v[j] -= dot * d[j];
        }
        const double norm = std::sqrt(std::inner_product(v.begin(), v.end(), v.begin(), 0.0));
        for (double& x : v) x /= norm;
        directions.push_back(v);
    }
    std::vector<float> cube(static_cast<size_t>(pixels) * bands);
    for (int p = 0; p < pixels; ++p) {
        std::vector<double> spectrum(bands);
        for (int j = 0; j < bands; ++j) spectrum[j] = 100.0 + 10.0 * j + 0.2 * gauss(rng);
        for (int k = 0; k < sources; ++k) {
            const double z = sigma[k] * gauss(rng);
            for (int j = 0; j < bands; ++j) spectrum[j] += z * directions[k][j];
        }
        for (int j = 0; j < bands; ++j) cube[static_cast<size_t>(j) * pixels + p] = static_cast<float>(spectrum[j]);
    }
    return cube;
}

// Eigenvalues (descending) and eigenvectors (columns of `vectors`, row-major n x n) of a
// symmetric matrix by cyclic Jacobi rotations.
void jacobi_eigen(std::vector<double> a, int n, std::vector<double>& values, std::vector<double>& vectors) {
    std::vector<double> v(n * n, 0.0);
    for (int i = 0; i < n; ++i) v[i * n + i] = 1.0;
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0;
        for (int p = 0; p < n; ++p)
            for (int q = p + 1; q < n; ++q) off += a[p * n + q] * a[p * n + q];
        if (off < 1e-26) break;
        for (int p = 0; p < n; ++p)
            for (int q = p + 1; q < n; ++q) {
                if (a[p * n + q] == 0.0) continue;
                const double theta = (a[q * n + q] - a[p * n + p]) / (2.0 * a[p * n + q]);
                const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                for (int k = 0; k < n; ++k) {
                    const double akp = a[k * n + p], akq = a[k * n + q];
                    a[k * n + p] = c * akp - s * akq;
                    a[k * n + q] = s * akp + c * akq;
                }
                for (int k = 0; k < n; ++k) {
                    const double apk = a[p * n + k], aqk = a[q * n + k];
                    a[p * n + k] = c * apk - s * aqk;
                    a[q * n + k] = s * apk + c * aqk;
                }
                for (int k = 0; k < n; ++k) {
                    const double vkp = v[k * n + p], vkq = v[k * n + q];
                    v[k * n + p] = c * vkp - s * vkq;
                    v[k * n + q] = s * vkp + c * vkq;
                }
            }
    }
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int x, int y) { return a[x * n + x] > a[y * n + y]; });
    values.assign(n, 0.0);
    vectors.assign(n * n, 0.0);
    for (int i = 0; i < n; ++i) {
        values[i] = a[order[i] * n + order[i]];
        for (int k = 0; k < n; ++k) vectors[k * n + i] = v[k * n + order[i]];
    }
}

struct Reference {
    std::vector<double> centred;    // band-sequential, like the cube
    std::vector<double> variances;  // descending
    std::vector<double> planes;     // K planes (as many as bands when fewer) of P samples
};

Reference reference_pca(const std::vector<float>& cube, int pixels, int bands) {
    Reference ref;
    ref.centred.assign(cube.begin(), cube.end());
    for (int j = 0; j < bands; ++j) {
        double* band = &ref.centred[static_cast<size_t>(j) * pixels];
        const double mean = std::accumulate(band, band + pixels, 0.0) / pixels;
        for (int p = 0; p < pixels; ++p) band[p] -= mean;
    }
    std::vector<double> cov(bands * bands, 0.0);
    for (int i = 0; i < bands; ++i)
        for (int j = i; j < bands; ++j) {
            double s = 0;
            for (int p = 0; p < pixels; ++p)
                s += ref.centred[static_cast<size_t>(i) * pixels + p] * ref.centred[static_cast<size_t>(j) * pixels + p];
            cov[i * bands + j] = cov[j * bands + i] = s / (pixels - 1);
        }
    std::vector<double> vectors;
    jacobi_eigen(cov, bands, ref.variances, vectors);
    const int planes = std::min(K, bands);
    ref.planes.assign(static_cast<size_t>(planes) * pixels, 0.0);
    for (int k = 0; k < planes; ++k)
        for (int j = 0; j < bands; ++j)
            for (int p = 0; p < pixels; ++p)
                ref.planes[static_cast<size_t>(k) * pixels + p] +=
                    ref.centred[static_cast<size_t>(j) * pixels + p] * vectors[j * bands + k];
    return ref;
}

// Each plane equals the reference plane up to its sign.
void expect_planes(const std::vector<float>& planes, const Reference& ref, int pixels, int components) {
    for (int k = 0; k < components; ++k) {
        const double* r = &ref.planes[static_cast<size_t>(k) * pixels];
        const float* g = &planes[static_cast<size_t>(k) * pixels];
        double dot = 0, scale = 0;
        for (int p = 0; p < pixels; ++p) dot += r[p] * g[p], scale = std::max(scale, std::fabs(r[p]));
        const double sign = dot < 0 ? -1.0 : 1.0;
        double worst = 0;
        for (int p = 0; p < pixels; ++p) worst = std::max(worst, std::fabs(sign * g[p] - r[p]));
        EXPECT_LT(worst, 2e-3 * scale) << "plane " << k;
    }
}

// Stage 1's Blackman weight of sample i on an axis of n (the test's own).
double window_weight(int i, int n) {
    return 0.42 - 0.5 * std::cos(2.0 * M_PI * i / (n - 1)) + 0.08 * std::cos(4.0 * M_PI * i / (n - 1));
}

// The components of a windowed cube with no-data pixels (valid[p] false): the valid pixels centred
// on their band means, the covariance over them alone, and a no-data pixel standing for featureless
// ground, the band means (weighted by the window) windowed at its place, centred as the valid
// pixels are. Each component's departure from that ground is multiplied by `taper` (per pixel).
Reference reference_nodata_pca(const std::vector<float>& cube, int rows, int columns, int bands,
                               const std::vector<bool>& valid, const std::vector<double>& taper) {
    const int P = rows * columns;
    std::vector<double> mean(bands, 0.0), windowMean(bands, 0.0);
    double count = 0.0, windowSum = 0.0;
    for (int p = 0; p < P; ++p) {
        if (!valid[p]) continue;
        count += 1.0;
        windowSum += window_weight(p / columns, rows) * window_weight(p % columns, columns);
        for (int j = 0; j < bands; ++j) mean[j] += cube[static_cast<size_t>(j) * P + p];
    }
    for (int j = 0; j < bands; ++j) {
        windowMean[j] = mean[j] / windowSum;
        mean[j] /= count;
    }
    Reference ref;
    std::vector<double>& centred = ref.centred;
    std::vector<double> ground(static_cast<size_t>(P) * bands);
    centred.resize(ground.size());
    for (int p = 0; p < P; ++p) {
        const double w = window_weight(p / columns, rows) * window_weight(p % columns, columns);
        for (int j = 0; j < bands; ++j) {
            const size_t i = static_cast<size_t>(j) * P + p;
            ground[i] = windowMean[j] * w - mean[j];
            centred[i] = valid[p] ? cube[i] - mean[j] : ground[i];
        }
    }
    std::vector<double> cov(bands * bands, 0.0);
    for (int i = 0; i < bands; ++i)
        for (int j = i; j < bands; ++j) {
            double sum = 0;
            for (int p = 0; p < P; ++p)
                if (valid[p]) sum += centred[static_cast<size_t>(i) * P + p] * centred[static_cast<size_t>(j) * P + p];
            cov[i * bands + j] = cov[j * bands + i] = sum / (count - 1);
        }
    std::vector<double> vectors;
    jacobi_eigen(cov, bands, ref.variances, vectors);
    ref.planes.assign(static_cast<size_t>(K) * P, 0.0);
    for (int k = 0; k < K; ++k)
        for (int p = 0; p < P; ++p) {
            double plane = 0, level = 0;
            for (int j = 0; j < bands; ++j) {
                plane += centred[static_cast<size_t>(j) * P + p] * vectors[j * bands + k];
                level += ground[static_cast<size_t>(j) * P + p] * vectors[j * bands + k];
            }
            ref.planes[static_cast<size_t>(k) * P + p] = level + taper[p] * (plane - level);
        }
    return ref;
}

// A mixed cube windowed as stage 1 windows it, float32.
std::vector<float> windowed_cube(int rows, int columns, int bands, unsigned seed) {
    std::vector<float> cube = mixed_cube(rows * columns, bands, seed);
    for (int j = 0; j < bands; ++j)
        for (int p = 0; p < rows * columns; ++p)
            cube[static_cast<size_t>(j) * rows * columns + p] = static_cast<float>(
                cube[static_cast<size_t>(j) * rows * columns + p] * window_weight(p / columns, rows) *
                window_weight(p % columns, columns));
    return cube;
}

// Stage 1's window, the product of the row's and the column's weights, applied to a float cube on
// the host as the device applies it.
std::vector<float> host_windowed(std::vector<float> cube, int rows, int columns) {
    const int P = rows * columns;
    for (size_t i = 0; i < cube.size(); ++i) {
        const int p = static_cast<int>(i % P);
        cube[i] = static_cast<float>(cube[i] * (blackman_weight(p / columns, rows) * blackman_weight(p % columns, columns)));
    }
    return cube;
}

class PrincipalComponents : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CUBLAS_STATUS_SUCCESS, cublasCreate_v2(&cublas));
        const float sample[9] = {4, 1, 0, 1, 3, 1, 0, 1, 2};
        solver = init_cusolver(sample);
        ASSERT_NE(nullptr, solver);
    }
    void TearDown() override {
        cublasDestroy_v2(cublas);
        cusolverDnDestroy(solver);
    }

    // PCA of a host cube: the component planes, and the cube as the reduction left it.
    std::vector<float> run_pca(const std::vector<float>& cube, int rows, int columns, int bands,
                               std::vector<float>* centred = nullptr, int components = K) {
        float* d_cube = upload(cube);
        float* d_out = nullptr;
        EXPECT_EQ(cudaSuccess, cudaMalloc(&d_out, static_cast<size_t>(rows) * columns * components * sizeof(float)));
        PCA(d_cube, d_out, rows, columns, bands, components, solver, cublas);
        std::vector<float> planes = download(d_out, static_cast<size_t>(rows) * columns * components);
        if (centred) *centred = download(d_cube, cube.size());
        cudaFree(d_cube);
        cudaFree(d_out);
        return planes;
    }

    cublasHandle_t cublas = nullptr;
    cusolverDnHandle_t solver = nullptr;
};

TEST_F(PrincipalComponents, PlanesMatchTheCovarianceEigenvectorsInOrder) {
    const int rows = 30, columns = 27, bands = 14, P = rows * columns;
    const std::vector<float> cube = mixed_cube(P, bands, 11);
    const Reference ref = reference_pca(cube, P, bands);
    std::vector<float> centred;
    const std::vector<float> planes = run_pca(cube, rows, columns, bands, &centred);
    expect_planes(planes, ref, P, K);
    // Plane k carries the k-th largest variance of the spectra.
    std::vector<double> variance(K, 0.0);
    for (int k = 0; k < K; ++k) {
        for (int p = 0; p < P; ++p) variance[k] += double(planes[static_cast<size_t>(k) * P + p]) * planes[k * P + p];
        variance[k] /= P - 1;
        EXPECT_NEAR(ref.variances[k], variance[k], 1e-3 * ref.variances[k]) << k;
    }
    for (int k = 1; k < K; ++k) EXPECT_GT(variance[k - 1], 1.2 * variance[k]) << k;
    // The reduction leaves the cube centred: every band sums to zero.
    for (int j = 0; j < bands; ++j) {
        double sum = 0, magnitude = 0;
        for (int p = 0; p < P; ++p) sum += centred[static_cast<size_t>(j) * P + p], magnitude += cube[j * P + p];
        EXPECT_LT(std::fabs(sum), 1e-6 * magnitude) << "band " << j;
        for (int p = 0; p < P; ++p)
            EXPECT_NEAR(ref.centred[static_cast<size_t>(j) * P + p], centred[j * P + p], 1e-4) << j << "," << p;
    }
}

// A dominant first source, as in real scenes: the gap between the eighth and ninth variances is
// far below one float32 rounding step of the largest. The trailing planes must still be the
// eigenvectors' own; a float32 covariance or decomposition turns them into each other. The
// larger cube's covariance is summed over several chunks of pixels.
TEST_F(PrincipalComponents, TrailingPlanesOfAnIllConditionedCovariance) {
    for (const int side : {40, 96}) {
        SCOPED_TRACE(testing::Message() << side << " x " << side << " pixels");
        const int bands = 16, P = side * side;
        const std::vector<float> cube =
            mixed_cube(P, bands, 5, {1.0e4, 310.0, 95.0, 40.0, 17.0, 8.0, 3.6, 2.17, 2.11});
        const Reference ref = reference_pca(cube, P, bands);
        ASSERT_LT(ref.variances[7] - ref.variances[8], 1e-7 * ref.variances[0]);
        expect_planes(run_pca(cube, side, side, bands), ref, P, K);
    }
}

TEST_F(PrincipalComponents, TwoByTwoCubeWithEightBands) {
    const int rows = 2, columns = 2, bands = 8, P = 4;
    std::vector<float> cube(P * bands);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 10.0f);
    for (float& v : cube) v = u(rng);
    const Reference ref = reference_pca(cube, P, bands);
    const std::vector<float> planes = run_pca(cube, rows, columns, bands);
    ASSERT_EQ(static_cast<size_t>(K * P), planes.size());
    // Four centred pixels span three directions; the other five planes are empty.
    expect_planes(planes, ref, P, 3);
    for (int k = 3; k < K; ++k)
        for (int p = 0; p < P; ++p) EXPECT_NEAR(0.0f, planes[k * P + p], 1e-4f) << k << "," << p;
}

TEST_F(PrincipalComponents, ConstantBandsGiveZeroPlanes) {
    const int rows = 12, columns = 10, bands = 9, P = rows * columns;
    std::vector<float> cube(static_cast<size_t>(P) * bands);
    for (int j = 0; j < bands; ++j) std::fill_n(cube.begin() + j * P, P, 3.5f + 2.0f * j);
    std::vector<float> centred;
    const std::vector<float> planes = run_pca(cube, rows, columns, bands, &centred);
    for (float v : centred) ASSERT_EQ(0.0f, v);
    for (float v : planes) ASSERT_EQ(0.0f, v);
}

TEST_F(PrincipalComponents, StageReducesBothCubesIndependentlyAndReleasesThem) {
    ROWS = 24, COLUMNS = 20, BANDS = 12;
    ROWS2 = 17, COLUMNS2 = 23, BANDS2 = 10;
    const int P1 = ROWS * COLUMNS, P2 = ROWS2 * COLUMNS2;
    const std::vector<float> cube1 = mixed_cube(P1, BANDS, 21);
    const std::vector<float> cube2 = mixed_cube(P2, BANDS2, 22);
    const std::vector<float> alone2 = run_pca(host_windowed(cube2, ROWS2, COLUMNS2), ROWS2, COLUMNS2, BANDS2);

    size_t freeBefore = 0, freeAfter = 0, total = 0;
    ASSERT_EQ(cudaSuccess, cudaMemGetInfo(&freeBefore, &total));
    cusolverDnHandle_t stageSolver = nullptr;
    float* d_pca1 = nullptr;
    float* d_pca2 = nullptr;
    reduce_cubes(cube1.data(), BANDS, cube2.data(), BANDS2, K, cublas, &stageSolver, &d_pca1, &d_pca2);
    ASSERT_NE(nullptr, stageSolver);
    const std::vector<float> planes1 = download(d_pca1, static_cast<size_t>(P1) * K);
    const std::vector<float> planes2 = download(d_pca2, static_cast<size_t>(P2) * K);
    expect_planes(planes1, reference_pca(host_windowed(cube1, ROWS, COLUMNS), P1, BANDS), P1, K);
    expect_planes(planes2, reference_pca(host_windowed(cube2, ROWS2, COLUMNS2), P2, BANDS2), P2, K);
    for (size_t i = 0; i < alone2.size(); ++i) ASSERT_NEAR(alone2[i], planes2[i], 1e-5f * (1 + std::fabs(alone2[i])));
    // Nothing but the planes (each allocation rounded up a little) stays on the device: both
    // uploaded cubes are gone, the smaller of them larger than that rounding.
    ASSERT_EQ(cudaSuccess, cudaMemGetInfo(&freeAfter, &total));
    const size_t planes = (static_cast<size_t>(P1) + P2) * K * sizeof(float);
    EXPECT_GE(freeBefore - freeAfter, planes);
    EXPECT_LT(freeBefore - freeAfter, planes + cube2.size() * sizeof(float));
    cudaFree(d_pca1);
    cudaFree(d_pca2);
    cusolverDnDestroy(stageSolver);
}

TEST(PrincipalComponentCount, TheFewerBandsOfTheTwoCubesUpToEight) {
    struct Case {
        int bands1, bands2, components;
    };
    for (const Case c : {Case{200, 188, 8}, Case{8, 8, 8}, Case{9, 200, 8}, Case{200, 3, 3}, Case{5, 7, 5},
                         Case{1, 200, 1}, Case{1, 1, 1}, Case{7, 7, 7}})
        EXPECT_EQ(component_count(c.bands1, c.bands2), c.components) << c.bands1 << " and " << c.bands2 << " bands";
}

// A cube of fewer bands than K has as many components as bands; a single band is its own
// component, the band centred.
TEST_F(PrincipalComponents, FewerBandsThanComponentsGiveOnePlanePerBand) {
    const int rows = 21, columns = 19, P = rows * columns;
    for (const int bands : {1, 3, 5, 7}) {
        SCOPED_TRACE(testing::Message() << bands << " bands");
        const std::vector<double> sigma(kSeparated.begin(), kSeparated.begin() + bands);
        const std::vector<float> cube = mixed_cube(P, bands, 40 + bands, sigma);
        const Reference ref = reference_pca(cube, P, bands);
        const std::vector<float> planes = run_pca(cube, rows, columns, bands, nullptr, bands);
        ASSERT_EQ(planes.size(), static_cast<size_t>(bands) * P);
        // One band: the reference's plane is the centred band itself.
        expect_planes(planes, ref, P, bands);
    }
}

// The stage reduces both cubes to the run's component count, here the 3 bands of the target.
TEST_F(PrincipalComponents, StageReducesToTheRunsComponentCount) {
    ROWS = 22, COLUMNS = 18, BANDS = 5;
    ROWS2 = 19, COLUMNS2 = 21, BANDS2 = 3;
    const int P1 = ROWS * COLUMNS, P2 = ROWS2 * COLUMNS2, components = component_count(BANDS, BANDS2);
    ASSERT_EQ(components, 3);
    const std::vector<float> cube1 = mixed_cube(P1, BANDS, 51, {40, 19, 8.5, 5.5, 2});
    const std::vector<float> cube2 = mixed_cube(P2, BANDS2, 52, {40, 19, 8.5});
    cusolverDnHandle_t stageSolver = nullptr;
    float* d_pca1 = nullptr;
    float* d_pca2 = nullptr;
    reduce_cubes(cube1.data(), BANDS, cube2.data(), BANDS2, components, cublas, &stageSolver, &d_pca1, &d_pca2);
    expect_planes(download(d_pca1, static_cast<size_t>(P1) * components),
                  reference_pca(host_windowed(cube1, ROWS, COLUMNS), P1, BANDS), P1, components);
    expect_planes(download(d_pca2, static_cast<size_t>(P2) * components),
                  reference_pca(host_windowed(cube2, ROWS2, COLUMNS2), P2, BANDS2), P2, components);
    cudaFree(d_pca1);
    cudaFree(d_pca2);
    cusolverDnDestroy(stageSolver);
}

// No-data pixels (a sample that is NaN or infinite in any band) take no part in the means and the
// covariance, and stand in the planes for featureless ground. Scattered pixels: no border.
TEST_F(PrincipalComponents, NoDataPixelsTakeNoPartAndStandForTheMeans) {
    const int rows = 30, columns = 27, bands = 14, P = rows * columns;
    std::vector<float> cube = windowed_cube(rows, columns, bands, 11);
    std::vector<bool> valid(P, true);
    const float marks[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity()};
    int invalid = 0;
    for (int p = 0; p < P; ++p)
        if ((p * 7) % 23 == 0) {
            valid[p] = false;
            cube[static_cast<size_t>((p / 23) % bands) * P + p] = marks[invalid++ % 3];
        }
    ASSERT_GT(invalid, 30);
    const Reference ref = reference_nodata_pca(cube, rows, columns, bands, valid, std::vector<double>(P, 1.0));
    expect_planes(run_pca(cube, rows, columns, bands), ref, P, K);
}

// Towards a no-data border (the first columns, as in a warped product) the planes fall over 16
// pixels along a half cosine to the featureless ground the border's pixels stand for, not to 0
// (an edge of one cube alone); a dead column one pixel wide is no border and tapers nothing.
TEST_F(PrincipalComponents, PlanesFallToFeaturelessGroundTowardsANoDataBorder) {
    const int rows = 40, columns = 50, bands = 10, P = rows * columns;
    const int borderColumns = 6, deadColumn = 30;
    std::vector<float> cube = windowed_cube(rows, columns, bands, 5);
    std::vector<bool> valid(P, true);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < borderColumns; ++c) valid[r * columns + c] = false;
        valid[r * columns + deadColumn] = false;
    }
    for (int p = 0; p < P; ++p)
        if (!valid[p]) cube[static_cast<size_t>(p % bands) * P + p] = std::numeric_limits<float>::quiet_NaN();
    std::vector<double> taper(P);
    for (int p = 0; p < P; ++p) {
        const double distance = p % columns - (borderColumns - 1);
        taper[p] = distance <= 0 ? 0.0 : distance >= 16 ? 1.0 : 0.5 - 0.5 * std::cos(M_PI * distance / 16);
    }
    expect_planes(run_pca(cube, rows, columns, bands), reference_nodata_pca(cube, rows, columns, bands, valid, taper),
                  P, K);
}

// The stage windows each cube with its own size in the passes of the reduction: the planes are
// those of the cube windowed beforehand, to the bit, with and without no-data (a border of NaN
// columns and scattered infinite samples), for cubes of equal and of different sizes.
TEST_F(PrincipalComponents, StageWindowsEachCubeOnTheWayAsAWindowedCubeIsReduced) {
    struct Run {
        int rows1, columns1, bands1, rows2, columns2, bands2;
        bool nodata;
    };
    // The last two pairs span several chunks of 8192 pixels, the last chunk part-filled.
    for (const Run run : {Run{24, 20, 12, 24, 20, 12, false}, Run{24, 20, 12, 17, 31, 10, false},
                          Run{40, 36, 10, 33, 38, 10, true}, Run{130, 150, 10, 97, 181, 10, false},
                          Run{130, 150, 10, 97, 181, 10, true}}) {
        SCOPED_TRACE(testing::Message() << run.rows1 << "x" << run.columns1 << " and " << run.rows2 << "x"
                                        << run.columns2 << (run.nodata ? " with no-data" : ""));
        ROWS = run.rows1, COLUMNS = run.columns1, BANDS = run.bands1;
        ROWS2 = run.rows2, COLUMNS2 = run.columns2, BANDS2 = run.bands2;
        std::vector<float> cube1 = mixed_cube(ROWS * COLUMNS, BANDS, 61);
        std::vector<float> cube2 = mixed_cube(ROWS2 * COLUMNS2, BANDS2, 62);
        if (run.nodata) {
            const int P2 = ROWS2 * COLUMNS2;
            for (int p = 0; p < P2; ++p)
                if (p % COLUMNS2 < 5) cube2[static_cast<size_t>(p % BANDS2) * P2 + p] = std::nanf("");
            for (int p = 7; p < ROWS * COLUMNS; p += 29)
                cube1[static_cast<size_t>(p % BANDS) * ROWS * COLUMNS + p] = std::numeric_limits<float>::infinity();
        }
        const std::vector<float> expected1 = run_pca(host_windowed(cube1, ROWS, COLUMNS), ROWS, COLUMNS, BANDS);
        const std::vector<float> expected2 = run_pca(host_windowed(cube2, ROWS2, COLUMNS2), ROWS2, COLUMNS2, BANDS2);
        cusolverDnHandle_t stageSolver = nullptr;
        float* d_pca1 = nullptr;
        float* d_pca2 = nullptr;
        reduce_cubes(cube1.data(), BANDS, cube2.data(), BANDS2, K, cublas, &stageSolver, &d_pca1, &d_pca2);
        EXPECT_EQ(expected1, download(d_pca1, expected1.size()));
        EXPECT_EQ(expected2, download(d_pca2, expected2.size()));
        cudaFree(d_pca1);
        cudaFree(d_pca2);
        cusolverDnDestroy(stageSolver);
    }
}

// The stage reads each cube from the host a chunk at a time: a device with room for the planes and
// the reduction's scratch, but not for a whole cube, reduces a pair of 4 MB cubes.
TEST(PrincipalComponentsMemory, NoWholeCubeOnTheDevice) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int side = 256, bands = 16, pixels = side * side;
    const size_t cubeBytes = static_cast<size_t>(pixels) * bands * sizeof(float);
    const size_t planeBytes = 2 * static_cast<size_t>(pixels) * K * sizeof(float);
    // The chunk of 8192 pixels read from the host and widened to double, the weights, and a margin
    // for the band sums, the window and the solver; a whole cube does not fit in it.
    const size_t scratchBytes = 8192 * static_cast<size_t>(bands) * (sizeof(float) + sizeof(double)) +
                                pixels * sizeof(float);
    const size_t room = planeBytes + scratchBytes + cubeBytes / 4;
    const std::vector<float> cube1 = mixed_cube(pixels, bands, 71), cube2 = mixed_cube(pixels, bands, 72);
    EXPECT_EXIT(
        {
            setenv("CPUDEVICE_MEMORY_BYTES", std::to_string(room).c_str(), 1);
            cudaDeviceReset();
            ROWS = ROWS2 = COLUMNS = COLUMNS2 = side;
            BANDS = BANDS2 = bands;
            cublasHandle_t cublas = nullptr;
            cublasCreate_v2(&cublas);
            cusolverDnHandle_t solver = nullptr;
            float* d_pca1 = nullptr;
            float* d_pca2 = nullptr;
            reduce_cubes(cube1.data(), bands, cube2.data(), bands, K, cublas, &solver, &d_pca1, &d_pca2);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(PrincipalComponentsFailure, AllocationFailureNamesThisStage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int rows = 16, columns = 16, bands = 10;
    const size_t cubeBytes = static_cast<size_t>(rows) * columns * bands * sizeof(float);
    const size_t outBytes = static_cast<size_t>(rows) * columns * K * sizeof(float);
    EXPECT_EXIT(
        {
            // Room for the cube and the planes only: the first scratch allocation fails.
            setenv("CPUDEVICE_MEMORY_BYTES", std::to_string(cubeBytes + outBytes).c_str(), 1);
            cudaDeviceReset();
            cublasHandle_t cublas = nullptr;
            cublasCreate_v2(&cublas);
            float* d_cube = nullptr;
            float* d_out = nullptr;
            if (cudaMalloc(&d_cube, cubeBytes) != cudaSuccess || cudaMalloc(&d_out, outBytes) != cudaSuccess) exit(3);
            cudaMemset(d_cube, 0, cubeBytes);
            PCA(d_cube, d_out, rows, columns, bands, K, nullptr, cublas);
        },
        ::testing::ExitedWithCode(1), "^Error out of memory at line [0-9]+ in file pca\\.cu\n$");
}

}  // namespace
