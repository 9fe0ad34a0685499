#include "pca.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "cube_dimensions.h"
#include "windowing.h"

namespace {

constexpr int kThreads = 512;
// Pixels whose spectra are widened to double at a time for the covariance: the double copy
// stays small whatever the cube's size.
constexpr int kCovariancePixels = 8192;
// Pixels whose weights one thread of countValid adds up.
constexpr int kCountPixels = 4096;
// A pixel's samples summed over its bands, each times this, are NaN or infinite exactly when one
// of the samples is: the factor keeps the sum of any finite float32 samples far from overflow.
constexpr float kSpectrumScale = 1e-30f;
// Distance in pixels over which the components fall to featureless ground (what the no-data pixels
// stand for) towards a no-data border (no-data joined to the cube's edge, as around a warped
// product's footprint) instead of stepping to it: a step is an edge whose spectrum competes with
// the scene's. Falling to 0 instead, away from the ground that the window's envelope of the band
// means makes, drew such an edge along the border of one cube alone. On 144 pairs with no-data
// borders (README) the grid got 143 right against 115 without the taper and 82 with one to 0; 8
// and 32 pixels got 142 and 144. Holes inside the valid region are not tapered (that cost grid
// answers and shift), nor are lines of no-data too thin to be a border, which would taper a whole
// strip.
constexpr int kBorderTaper = 16;
// Chamfer distances in thirds of a pixel: 3 to a side neighbour, 4 to a diagonal one.
constexpr int kSideStep = 3;
constexpr int kDiagonalStep = 4;

}  // namespace

cusolverDnHandle_t init_cusolver(const float* h_sample) {
    cusolverDnHandle_t handle = nullptr;
    LIBRARY_CHECK(cusolverDnCreate(&handle));
    // A first small decomposition, so that the solver's start-up is not paid by the first cube.
    // Its matrix is any nine finite numbers: the cube's first samples, no-data as 0.
    float sample[9];
    for (int i = 0; i < 9; ++i) sample[i] = std::isfinite(h_sample[i]) ? h_sample[i] : 0.0f;
    float* d_A = nullptr;
    CUDA_CHECK(cudaMalloc(&d_A, 9 * sizeof(float)));
    CUDA_CHECK(cudaMemcpy(d_A, sample, 9 * sizeof(float), cudaMemcpyHostToDevice));
    int lwork = 0;
    LIBRARY_CHECK(cusolverDnSgesvd_bufferSize(handle, 3, 3, &lwork));
    float* d_work = nullptr;
    float* d_S = nullptr;
    float* d_U = nullptr;
    float* d_VT = nullptr;
    int* d_info = nullptr;
    CUDA_CHECK(cudaMalloc(&d_work, static_cast<size_t>(lwork) * sizeof(float)));
    CUDA_CHECK(cudaMalloc(&d_S, 3 * sizeof(float)));
    CUDA_CHECK(cudaMalloc(&d_U, 9 * sizeof(float)));
    CUDA_CHECK(cudaMalloc(&d_VT, 9 * sizeof(float)));
    CUDA_CHECK(cudaMalloc(&d_info, sizeof(int)));
    LIBRARY_CHECK(cusolverDnSgesvd(handle, 'A', 'A', 3, 3, d_A, 3, d_S, d_U, 3, d_VT, 3, d_work, lwork, nullptr,
                                   d_info));
    check_solver_info(d_info, __LINE__, __FILE__);
    CUDA_CHECK(cudaFree(d_A));
    CUDA_CHECK(cudaFree(d_work));
    CUDA_CHECK(cudaFree(d_S));
    CUDA_CHECK(cudaFree(d_U));
    CUDA_CHECK(cudaFree(d_VT));
    CUDA_CHECK(cudaFree(d_info));
    return handle;
}

namespace {

// Band sums over the pixels of weight 1 as one matrix-vector product over the pixel-major cube.
void band_sums(const float* d_cube, const float* d_weights, int bands, int pixels, float* d_sums,
               cublasHandle_t cublasHandle) {
    const float one = 1.0f;
    const float zero = 0.0f;
    LIBRARY_CHECK(cublasSgemv_v2(cublasHandle, CUBLAS_OP_T, pixels, bands, &one, d_cube, pixels, d_weights, 1, &zero,
                                 d_sums, 1));
}

// True when every band sum is finite: a sample that is not finite makes its band's sum so.
bool finite_sums(const float* d_sums, int bands) {
    std::vector<float> sums(bands);
    CUDA_CHECK(cudaMemcpy(sums.data(), d_sums, sums.size() * sizeof(float), cudaMemcpyDeviceToHost));
    return std::all_of(sums.begin(), sums.end(), [](float v) { return std::isfinite(v); });
}

// Marks the valid pixels (weights 1, the others 0 with their samples 0) and counts them. Each
// pixel's scaled sum over its bands, one matrix-vector product that reads the cube in order, tells
// whether all its samples are finite.
int mark_valid_pixels(float* d_cube, float* d_weights, int pixels, int bands, cublasHandle_t cublasHandle) {
    float* d_scale = nullptr;
    CUDA_CHECK(cudaMalloc(&d_scale, static_cast<size_t>(bands) * sizeof(float)));
    LAUNCH(fillVector, dim3(iDivUp(bands, kThreads), 1, 1), dim3(kThreads, 1, 1))(d_scale, bands, kSpectrumScale);
    const float one = 1.0f;
    const float zero = 0.0f;
    LIBRARY_CHECK(cublasSgemv_v2(cublasHandle, CUBLAS_OP_N, pixels, bands, &one, d_cube, pixels, d_scale, 1, &zero,
                                 d_weights, 1));
    CUDA_CHECK(cudaFree(d_scale));
    LAUNCH(maskInvalidPixels, dim3(iDivUp(pixels, kThreads), 1, 1), dim3(kThreads, 1, 1))(d_cube, d_weights, pixels,
                                                                                         bands);
    const int parts = iDivUp(pixels, kCountPixels);
    int* d_partial = nullptr;
    CUDA_CHECK(cudaMalloc(&d_partial, static_cast<size_t>(parts) * sizeof(int)));
    LAUNCH(countValid, dim3(iDivUp(parts, kThreads), 1, 1), dim3(kThreads, 1, 1))(d_weights, pixels, d_partial, parts);
    std::vector<int> partial(parts);
    CUDA_CHECK(cudaMemcpy(partial.data(), d_partial, partial.size() * sizeof(int), cudaMemcpyDeviceToHost));
    CUDA_CHECK(cudaFree(d_partial));
    int valid = 0;
    for (int n : partial) valid += n;
    return valid;
}

// Sum of the window's weights (stage 1's Blackman window) over the pixels of weight 1 of a
// rows x columns cube. The window is separable: the weights' sums along each row against the
// columns' window (one matrix-vector product), then those against the rows' window.
double valid_window_sum(const float* d_weights, int rows, int columns, cublasHandle_t cublasHandle) {
    std::vector<float> columnWindow(columns);
    for (int c = 0; c < columns; ++c) columnWindow[c] = static_cast<float>(blackman_weight(c, columns));
    float* d_columnWindow = nullptr;
    CUDA_CHECK(cudaMalloc(&d_columnWindow, (static_cast<size_t>(columns) + rows) * sizeof(float)));
    float* d_rowSums = d_columnWindow + columns;
    CUDA_CHECK(cudaMemcpy(d_columnWindow, columnWindow.data(), columnWindow.size() * sizeof(float),
                          cudaMemcpyHostToDevice));
    const float one = 1.0f;
    const float zero = 0.0f;
    LIBRARY_CHECK(cublasSgemv_v2(cublasHandle, CUBLAS_OP_T, columns, rows, &one, d_weights, columns, d_columnWindow, 1,
                                 &zero, d_rowSums, 1));
    std::vector<float> rowSums(rows);
    CUDA_CHECK(cudaMemcpy(rowSums.data(), d_rowSums, rowSums.size() * sizeof(float), cudaMemcpyDeviceToHost));
    CUDA_CHECK(cudaFree(d_columnWindow));
    double sum = 0.0;
    for (int r = 0; r < rows; ++r) sum += blackman_weight(r, rows) * rowSums[r];
    return sum;
}

// The centred spectrum of featureless ground at a pixel of window weight w, band by band:
// windowMeans * w - means, the valid pixels' band means weighted by the window and plain.
struct FeaturelessGround {
    std::vector<double> windowMeans, means;
};

// Centres the pixels of a rows x columns cube that are valid in every band on their band means;
// d_weights gets the weights (1 or 0 a pixel). The others (no-data, a sample not finite) get 0,
// or with `ground` the spectrum of featureless ground, which `ground` receives: the bands' means
// (weighted by the window) windowed at the pixel as stage 1 windowed the valid ones, centred as
// they are. Left at 0 (the centred mean), a hole would stand as a step below the windowed scene's
// level. Returns the valid pixels. A cube without no-data, whose band sums over all pixels are
// finite, is not scanned pixel by pixel.
int center_valid_pixels(float* d_cube, float* d_weights, int bands, int rows, int columns, FeaturelessGround* ground,
                        cublasHandle_t cublasHandle) {
    const int pixels = rows * columns;
    float* d_sums = nullptr;
    CUDA_CHECK(cudaMalloc(&d_sums, static_cast<size_t>(bands) * sizeof(float)));
    LAUNCH(fillVector, dim3(iDivUp(pixels, kThreads), 1, 1), dim3(kThreads, 1, 1))(d_weights, pixels, 1.0f);
    band_sums(d_cube, d_weights, bands, pixels, d_sums, cublasHandle);
    int valid = pixels;
    double windowSum = 0.0;
    if (!finite_sums(d_sums, bands)) {
        valid = mark_valid_pixels(d_cube, d_weights, pixels, bands, cublasHandle);
        band_sums(d_cube, d_weights, bands, pixels, d_sums, cublasHandle);
        if (ground != nullptr) {
            windowSum = valid_window_sum(d_weights, rows, columns, cublasHandle);
            std::vector<float> sums(bands);
            CUDA_CHECK(cudaMemcpy(sums.data(), d_sums, sums.size() * sizeof(float), cudaMemcpyDeviceToHost));
            ground->windowMeans.resize(bands);
            ground->means.resize(bands);
            // Divided as centerData divides them: the ground is the fill the no-data pixels hold.
            for (int j = 0; j < bands; ++j) {
                ground->windowMeans[j] = sums[j] / windowSum;
                ground->means[j] = sums[j] / static_cast<float>(valid);
            }
        }
    }
    LAUNCH(centerData, dim3(iDivUp(pixels, kThreads), 1, 1), dim3(kThreads, 1, 1),
           static_cast<size_t>(bands) * sizeof(float))(d_cube, d_sums, d_weights, rows, columns, valid, bands,
                                                       windowSum);
    CUDA_CHECK(cudaFree(d_sums));
    return valid;
}

// The no-data pixels (weight 0) of a rows x columns cube that a border is made of: each region of
// no-data pixels side by side that reaches the cube's edge and holds a 3 x 3 square of them. A
// line one or two pixels wide, such as a dead detector column, is no border.
std::vector<char> nodata_border(const std::vector<float>& weights, int rows, int columns) {
    auto nodata = [&](int r, int c) { return weights[r * columns + c] == 0.0f; };
    auto square_centre = [&](int r, int c) {
        if (r < 1 || c < 1 || r > rows - 2 || c > columns - 2) return false;
        for (int i = -1; i <= 1; ++i)
            for (int j = -1; j <= 1; ++j)
                if (!nodata(r + i, c + j)) return false;
        return true;
    };
    std::vector<char> border(weights.size(), 0);
    std::vector<char> seen(weights.size(), 0);
    std::vector<int> region;
    std::vector<int> pending;
    auto reach = [&](int r, int c) {
        const int p = r * columns + c;
        if (!nodata(r, c) || seen[p]) return;
        seen[p] = 1;
        pending.push_back(p);
    };
    // The region of one edge pixel, gathered side by side; kept when it holds a square.
    auto gather = [&](int r0, int c0) {
        region.clear();
        reach(r0, c0);
        bool wide = false;
        while (!pending.empty()) {
            const int p = pending.back();
            pending.pop_back();
            region.push_back(p);
            const int r = p / columns;
            const int c = p % columns;
            wide = wide || square_centre(r, c);
            if (r > 0) reach(r - 1, c);
            if (r < rows - 1) reach(r + 1, c);
            if (c > 0) reach(r, c - 1);
            if (c < columns - 1) reach(r, c + 1);
        }
        if (wide)
            for (int p : region) border[p] = 1;
    };
    for (int r = 0; r < rows; ++r) {
        gather(r, 0);
        gather(r, columns - 1);
    }
    for (int c = 0; c < columns; ++c) {
        gather(0, c);
        gather(rows - 1, c);
    }
    return border;
}

// Weight of every pixel for the taper along the no-data border: a half cosine from 0 on the
// border to 1 at kBorderTaper pixels from it (chamfer distance, within a few per cent of the
// Euclidean); empty when the cube has no such border.
std::vector<float> border_taper(const std::vector<float>& weights, int rows, int columns) {
    const std::vector<char> border = nodata_border(weights, rows, columns);
    if (std::find(border.begin(), border.end(), 1) == border.end()) return {};
    const int far = kSideStep * kBorderTaper;
    std::vector<int> distance(border.size());
    for (size_t p = 0; p < border.size(); ++p) distance[p] = border[p] ? 0 : far;
    auto relax = [&](int p, int r, int c, int step) {
        const int q = r * columns + c;
        distance[p] = std::min(distance[p], distance[q] + step);
    };
    // One pass down and right from the neighbours above and to the left, one back up.
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const int p = r * columns + c;
            if (c > 0) relax(p, r, c - 1, kSideStep);
            if (r > 0) relax(p, r - 1, c, kSideStep);
            if (r > 0 && c > 0) relax(p, r - 1, c - 1, kDiagonalStep);
            if (r > 0 && c < columns - 1) relax(p, r - 1, c + 1, kDiagonalStep);
        }
    for (int r = rows - 1; r >= 0; --r)
        for (int c = columns - 1; c >= 0; --c) {
            const int p = r * columns + c;
            if (c < columns - 1) relax(p, r, c + 1, kSideStep);
            if (r < rows - 1) relax(p, r + 1, c, kSideStep);
            if (r < rows - 1 && c < columns - 1) relax(p, r + 1, c + 1, kDiagonalStep);
            if (r < rows - 1 && c > 0) relax(p, r + 1, c - 1, kDiagonalStep);
        }
    std::vector<float> taper(border.size());
    for (size_t p = 0; p < taper.size(); ++p)
        taper[p] = distance[p] >= far ? 1.0f
                                      : static_cast<float>(0.5 - 0.5 * std::cos(3.141592653589793 * distance[p] / far));
    return taper;
}

// Featureless ground in each of the first `components` components, whose directions are the rows
// of the bands x bands column-major matrix `directions`: at a pixel of window weight w, component
// k holds levels[k] * w - levels[components + k].
std::vector<double> ground_levels(const FeaturelessGround& ground, const std::vector<float>& directions, int bands,
                                  int components) {
    std::vector<double> levels(2 * static_cast<size_t>(components), 0.0);
    for (int k = 0; k < components; ++k)
        for (int j = 0; j < bands; ++j) {
            const double direction = directions[k + static_cast<size_t>(j) * bands];
            levels[k] += direction * ground.windowMeans[j];
            levels[components + k] += direction * ground.means[j];
        }
    return levels;
}

// The components of a cube with no-data tapered along its no-data border to featureless ground
// (ground_levels), in place.
void taper_nodata_border(float* d_out, const float* d_weights, int rows, int columns, int components,
                         const std::vector<double>& groundLevels) {
    const int pixels = rows * columns;
    std::vector<float> weights(pixels);
    CUDA_CHECK(cudaMemcpy(weights.data(), d_weights, weights.size() * sizeof(float), cudaMemcpyDeviceToHost));
    const std::vector<float> taper = border_taper(weights, rows, columns);
    if (taper.empty()) return;
    float* d_taper = nullptr;
    double* d_ground = nullptr;
    CUDA_CHECK(cudaMalloc(&d_taper, taper.size() * sizeof(float)));
    CUDA_CHECK(cudaMalloc(&d_ground, groundLevels.size() * sizeof(double)));
    CUDA_CHECK(cudaMemcpy(d_taper, taper.data(), taper.size() * sizeof(float), cudaMemcpyHostToDevice));
    CUDA_CHECK(cudaMemcpy(d_ground, groundLevels.data(), groundLevels.size() * sizeof(double),
                          cudaMemcpyHostToDevice));
    LAUNCH(taperComponents, dim3(iDivUp(pixels, kThreads), 1, 1), dim3(kThreads, 1, 1))(d_out, d_taper, d_ground,
                                                                                       rows, columns, components);
    CUDA_CHECK(cudaFree(d_ground));
    CUDA_CHECK(cudaFree(d_taper));
}

}  // namespace

void PCA(float* d_cube, float* d_out, int rows, int columns, int bands, int components,
         cusolverDnHandle_t cusolverHandle, cublasHandle_t cublasHandle) {
    const int pixels = rows * columns;
    float* d_weights = nullptr;
    CUDA_CHECK(cudaMalloc(&d_weights, static_cast<size_t>(pixels) * sizeof(float)));
    FeaturelessGround ground;
    const int valid = center_valid_pixels(d_cube, d_weights, bands, rows, columns, &ground, cublasHandle);
    const bool nodata = valid < pixels;
    std::vector<float> directions(nodata ? static_cast<size_t>(bands) * bands : 0);
    pcas_no_iterativo_gpu(d_cube, d_out, bands, pixels, components, cublasHandle, cusolverHandle, valid,
                          nodata ? d_weights : nullptr, nodata ? directions.data() : nullptr);
    if (nodata)
        taper_nodata_border(d_out, d_weights, rows, columns, components,
                            ground_levels(ground, directions, bands, components));
    CUDA_CHECK(cudaFree(d_weights));
}

int center_data_TIPOPCA_gpu(float* d_cube, int bands, int pixels, cublasHandle_t cublasHandle) {
    float* d_weights = nullptr;
    CUDA_CHECK(cudaMalloc(&d_weights, static_cast<size_t>(pixels) * sizeof(float)));
    const int valid = center_valid_pixels(d_cube, d_weights, bands, 1, pixels, nullptr, cublasHandle);
    CUDA_CHECK(cudaFree(d_weights));
    return valid;
}

void pcas_no_iterativo_gpu(float* d_cube, float* d_out, int bands, int pixels, int components,
                           cublasHandle_t cublasHandle, cusolverDnHandle_t cusolverHandle, int validPixels,
                           const float* d_weights, float* h_directions) {
    const size_t square = static_cast<size_t>(bands) * bands;
    const int chunkPixels = std::min(pixels, kCovariancePixels);
    int* d_info = nullptr;
    double* d_C = nullptr;
    double* d_S = nullptr;
    double* d_U = nullptr;
    double* d_VT = nullptr;
    double* d_chunk = nullptr;
    float* d_directions = nullptr;
    CUDA_CHECK(cudaMalloc(&d_info, sizeof(int)));
    CUDA_CHECK(cudaMalloc(&d_C, square * sizeof(double)));
    CUDA_CHECK(cudaMalloc(&d_S, static_cast<size_t>(bands) * sizeof(double)));
    CUDA_CHECK(cudaMemset(d_S, 0, static_cast<size_t>(bands) * sizeof(double)));
    CUDA_CHECK(cudaMalloc(&d_U, square * sizeof(double)));
    CUDA_CHECK(cudaMemset(d_U, 0, square * sizeof(double)));
    CUDA_CHECK(cudaMalloc(&d_VT, square * sizeof(double)));
    CUDA_CHECK(cudaMemset(d_VT, 0, square * sizeof(double)));
    CUDA_CHECK(cudaMalloc(&d_chunk, static_cast<size_t>(chunkPixels) * bands * sizeof(double)));
    CUDA_CHECK(cudaMalloc(&d_directions, square * sizeof(float)));

    // C = -X^T X / (P - 1): the negated band covariance of the P valid pixels (weight 1; all of
    // them without weights), summed chunk by chunk of pixels. Its singular vectors are the
    // covariance's eigenvectors up to sign, and its singular values the variances.
    const double alpha = -1.0 / ((validPixels == 0 ? pixels : validPixels) - 1);
    for (int first = 0; first < pixels; first += chunkPixels) {
        const int count = std::min(chunkPixels, pixels - first);
        LAUNCH(widenPixels, dim3(iDivUp(count, kThreads), 1, 1), dim3(kThreads, 1, 1))(d_cube, d_weights, d_chunk,
                                                                                       pixels, first, count, bands);
        const double beta = first == 0 ? 0.0 : 1.0;
        LIBRARY_CHECK(cublasDgemm_v2(cublasHandle, CUBLAS_OP_T, CUBLAS_OP_N, bands, bands, count, &alpha, d_chunk,
                                     count, d_chunk, count, &beta, d_C, bands));
    }

    int lwork = 0;
    LIBRARY_CHECK(cusolverDnDgesvd_bufferSize(cusolverHandle, bands, bands, &lwork));
    double* d_work = nullptr;
    CUDA_CHECK(cudaMalloc(&d_work, static_cast<size_t>(lwork) * sizeof(double)));
    LIBRARY_CHECK(cusolverDnDgesvd(cusolverHandle, 'A', 'A', bands, bands, d_C, bands, d_S, d_U, bands, d_VT,
                                   bands, d_work, lwork, nullptr, d_info));
    check_solver_info(d_info, __LINE__, __FILE__);
    LAUNCH(narrowValues, dim3(iDivUp(static_cast<int>(square), kThreads), 1, 1), dim3(kThreads, 1, 1))(
        d_VT, d_directions, static_cast<int>(square));
    if (h_directions != nullptr)
        CUDA_CHECK(cudaMemcpy(h_directions, d_directions, square * sizeof(float), cudaMemcpyDeviceToHost));

    // Y = X * VT(0:K-1, :)^T: each pixel's centred spectrum on the K leading directions.
    const float one = 1.0f;
    const float zero = 0.0f;
    LIBRARY_CHECK(cublasSgemm_v2(cublasHandle, CUBLAS_OP_N, CUBLAS_OP_T, pixels, components, bands, &one, d_cube,
                                 pixels, d_directions, bands, &zero, d_out, pixels));

    CUDA_CHECK(cudaFree(d_directions));
    CUDA_CHECK(cudaFree(d_chunk));
    CUDA_CHECK(cudaFree(d_VT));
    CUDA_CHECK(cudaFree(d_U));
    CUDA_CHECK(cudaFree(d_S));
    CUDA_CHECK(cudaFree(d_C));
    CUDA_CHECK(cudaFree(d_work));
    CUDA_CHECK(cudaFree(d_info));
}

__global__ void fillVector(float* v, int n, float value) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) v[i] = value;
}

// weights[p] (the pixel's scaled sum over its bands) becomes 1 when finite, else 0, and the
// samples of such a pixel 0, so that they add nothing to the band sums.
__global__ void maskInvalidPixels(float* cube, float* weights, int pixels, int bands) {
    const int t = blockIdx.x * blockDim.x + threadIdx.x;
    if (t >= pixels) return;
    const bool valid = std::isfinite(weights[t]);
    weights[t] = valid ? 1.0f : 0.0f;
    if (!valid)
        for (int j = 0; j < bands; ++j) cube[static_cast<size_t>(j) * pixels + t] = 0.0f;
}

// Each component's departure from featureless ground (ground[k] * w - ground[components + k] at a
// pixel of window weight w) times the pixel's taper; a pixel of taper 1 keeps its values.
__global__ void taperComponents(float* planes, const float* taper, const double* ground, int rows, int columns,
                                int components) {
    const int t = blockIdx.x * blockDim.x + threadIdx.x;
    const int pixels = rows * columns;
    if (t >= pixels || taper[t] == 1.0f) return;
    const double w = blackman_weight(t / columns, rows) * blackman_weight(t % columns, columns);
    for (int k = 0; k < components; ++k) {
        float* sample = planes + static_cast<size_t>(k) * pixels + t;
        const double level = ground[k] * w - ground[components + k];
        *sample = static_cast<float>(level + taper[t] * (*sample - level));
    }
}

__global__ void countValid(const float* weights, int pixels, int* partial, int parts) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= parts) return;
    const int first = i * kCountPixels;
    const int last = pixels - first < kCountPixels ? pixels : first + kCountPixels;
    int valid = 0;
    for (int p = first; p < last; ++p) valid += weights[p] != 0.0f;
    partial[i] = valid;
}

// One thread per block turns the band sums over the `valid` pixels into means in shared memory;
// every thread then centres its own pixel in all bands, or gives a pixel of weight 0, when
// windowSum is not 0, the band's window-weighted mean over the valid pixels (sums / windowSum)
// windowed at the pixel, less the mean.
__global__ void centerData(float* cube, float* sums, const float* weights, int rows, int columns, int valid,
                           int bands, double windowSum) {
    DYNAMIC_SHARED(float, mean);
    if (threadIdx.x == 0)
        for (int j = 0; j < bands; ++j) mean[j] = sums[j] / static_cast<float>(valid);
    __syncthreads();
    const int t = blockIdx.x * blockDim.x + threadIdx.x;
    const int pixels = rows * columns;
    if (t >= pixels) return;
    float* sample = cube + t;
    if (weights[t] != 0.0f) {
        for (int j = 0; j < bands; ++j, sample += pixels) *sample -= mean[j];
        return;
    }
    if (windowSum == 0.0) return;
    const double w = blackman_weight(t / columns, rows) * blackman_weight(t % columns, columns);
    for (int j = 0; j < bands; ++j, sample += pixels) *sample = static_cast<float>(sums[j] / windowSum * w) - mean[j];
}

// Pixels [first, first + count) of every band, as a count x bands double matrix (column-major),
// each times its weight when there are weights.
__global__ void widenPixels(const float* cube, const float* weights, double* chunk, int pixels, int first, int count,
                            int bands) {
    const int t = blockIdx.x * blockDim.x + threadIdx.x;
    if (t >= count) return;
    const double weight = weights == nullptr ? 1.0 : weights[first + t];
    for (int j = 0; j < bands; ++j)
        chunk[static_cast<size_t>(j) * count + t] = cube[static_cast<size_t>(j) * pixels + first + t] * weight;
}

__global__ void narrowValues(const double* source, float* destination, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) destination[i] = static_cast<float>(source[i]);
}

void reduce_cubes(float* d_image1, int bands1, float* d_image2, int bands2, const float* h_reference,
                  int components, cublasHandle_t cublasHandle, cusolverDnHandle_t* cusolverHandle, float** d_pca1,
                  float** d_pca2) {
    *cusolverHandle = init_cusolver(h_reference);
    CUDA_CHECK(cudaMalloc(d_pca1, static_cast<size_t>(ROWS) * COLUMNS * components * sizeof(float)));
    CUDA_CHECK(cudaMalloc(d_pca2, static_cast<size_t>(ROWS2) * COLUMNS2 * components * sizeof(float)));
    PCA(d_image1, *d_pca1, ROWS, COLUMNS, bands1, components, *cusolverHandle, cublasHandle);
    PCA(d_image2, *d_pca2, ROWS2, COLUMNS2, bands2, components, *cusolverHandle, cublasHandle);
    CUDA_CHECK(cudaFree(d_image1));
    CUDA_CHECK(cudaFree(d_image2));
}
