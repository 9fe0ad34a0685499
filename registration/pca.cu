#include "pca.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "cube_dimensions.h"
#include "windowing.h"

namespace {

constexpr int kThreads = 512;
// Pixels of every band that each pass over a cube reads at a time, and whose centred spectra are
// widened to double for the covariance: the double chunk (13 MB at 200 bands) stays in the
// last-level cache while the rank-k update reads it. Fixed, so that every sum falls the same way
// whatever the machine.
constexpr int kChunkPixels = 8192;
// Pixels of one band that one thread of centreChunk windows, centres and widens.
constexpr int kRunPixels = 256;
// Pixels whose weights one thread of countValid, or whose samples of one band one thread of
// windowedBandSums, adds up: a part's sums follow from the cube's shape alone.
constexpr int kCountPixels = 4096;
// A chunk holds whole parts, so that the band sums' parts are those of the whole cube.
static_assert(kChunkPixels % kCountPixels == 0, "a chunk of pixels holds whole parts of the band sums");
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

// A cube of `pixels` pixels and `bands` bands read a chunk of pixels at a time (all bands of the
// pixels [first, first + count), first a multiple of kChunkPixels). A device cube is read, and
// masked and centred, in place; a host cube's chunks (band-sequential) are copied into the device
// buffer of kChunkPixels x bands floats, so that no whole cube is ever on the device.
struct CubeChunks {
    const float* host;
    float* device;
    float* buffer;
    int pixels, bands;
};

// A chunk on the device: band j's samples start `pitch` floats after band j - 1's.
struct Chunk {
    float* samples;
    int pitch;
};

Chunk read_chunk(const CubeChunks& cube, int first, int count) {
    if (cube.device != nullptr) return Chunk{cube.device + first, cube.pixels};
    const size_t row = static_cast<size_t>(count) * sizeof(float);
    CUDA_CHECK(cudaMemcpy2D(cube.buffer, row, cube.host + first, static_cast<size_t>(cube.pixels) * sizeof(float), row,
                            cube.bands, cudaMemcpyHostToDevice));
    return Chunk{cube.buffer, count};
}

// The pixels of a chunk starting at `first`.
int chunk_count(const CubeChunks& cube, int first) { return std::min(kChunkPixels, cube.pixels - first); }

// Marks the valid pixels of a chunk (weights 1, the others 0 with their samples 0). Each pixel's
// sum over its bands times d_scale (kSpectrumScale a band), one matrix-vector product, tells
// whether all its samples are finite.
void mark_valid_pixels(Chunk chunk, float* d_weights, int count, int bands, const float* d_scale,
                       cublasHandle_t cublasHandle) {
    const float one = 1.0f;
    const float zero = 0.0f;
    LIBRARY_CHECK(cublasSgemv_v2(cublasHandle, CUBLAS_OP_N, count, bands, &one, chunk.samples, chunk.pitch, d_scale, 1,
                                 &zero, d_weights, 1));
    LAUNCH(maskInvalidPixels, dim3(iDivUp(count, kThreads), 1, 1), dim3(kThreads, 1, 1))(chunk.samples, chunk.pitch,
                                                                                        d_weights, count, bands);
}

// The bands' sums of a rows x columns cube's samples, windowed on the way by d_window when given
// (rows' weights, then columns'), in double: each part of kCountPixels pixels of a band summed by
// one thread, then the parts in order. With d_weights each chunk's valid pixels are marked first
// (mark_valid_pixels), so that the no-data samples add nothing.
void windowed_band_sums(const CubeChunks& cube, const double* d_window, int rows, int columns, float* d_weights,
                        double* d_sums, cublasHandle_t cublasHandle) {
    const int bands = cube.bands;
    const int parts = iDivUp(cube.pixels, kCountPixels);
    double* d_partial = nullptr;
    float* d_scale = nullptr;
    CUDA_CHECK(cudaMalloc(&d_partial, static_cast<size_t>(parts) * bands * sizeof(double)));
    if (d_weights != nullptr) {
        CUDA_CHECK(cudaMalloc(&d_scale, static_cast<size_t>(bands) * sizeof(float)));
        LAUNCH(fillVector, dim3(iDivUp(bands, kThreads), 1, 1), dim3(kThreads, 1, 1))(d_scale, bands, kSpectrumScale);
    }
    for (int first = 0; first < cube.pixels; first += kChunkPixels) {
        const int count = chunk_count(cube, first);
        const Chunk chunk = read_chunk(cube, first, count);
        if (d_weights != nullptr) mark_valid_pixels(chunk, d_weights + first, count, bands, d_scale, cublasHandle);
        LAUNCH(windowedBandSums, dim3(iDivUp(iDivUp(count, kCountPixels), kThreads), bands, 1), dim3(kThreads, 1, 1))(
            chunk.samples, chunk.pitch, d_window, rows, columns, first, count, parts, d_partial);
    }
    LAUNCH(sumParts, dim3(iDivUp(bands, kThreads), 1, 1), dim3(kThreads, 1, 1))(d_partial, parts, bands, d_sums);
    CUDA_CHECK(cudaFree(d_scale));
    CUDA_CHECK(cudaFree(d_partial));
}

// True when every band sum is finite: a sample that is not finite makes its band's sum so.
bool finite_sums(const double* d_sums, int bands) {
    std::vector<double> sums(bands);
    CUDA_CHECK(cudaMemcpy(sums.data(), d_sums, sums.size() * sizeof(double), cudaMemcpyDeviceToHost));
    return std::all_of(sums.begin(), sums.end(), [](double v) { return std::isfinite(v); });
}

// The pixels of weight 1.
int count_valid_pixels(const float* d_weights, int pixels) {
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

// The band sums of a rows x columns cube over its pixels valid in every band, windowed by d_window
// when given (stage 1's window applied on the way), what centring them needs: d_weights gets the
// weights (1 or 0 a pixel), d_sums the sums; the no-data samples (not finite) become 0. windowSum
// is the window's sum over the valid pixels when `ground` is asked for and the cube has no-data,
// else 0. `ground` receives the spectrum of featureless ground: the bands' means (weighted by the
// window) windowed at the pixel as the valid ones are, centred as they are. A cube without
// no-data, whose band sums over all pixels are finite, is not scanned pixel by pixel.
struct BandMeans {
    int valid;
    double windowSum;
};

BandMeans band_means(const CubeChunks& cube, const double* d_window, float* d_weights, double* d_sums, int rows,
                     int columns, FeaturelessGround* ground, cublasHandle_t cublasHandle) {
    const int pixels = rows * columns;
    const int bands = cube.bands;
    LAUNCH(fillVector, dim3(iDivUp(pixels, kThreads), 1, 1), dim3(kThreads, 1, 1))(d_weights, pixels, 1.0f);
    windowed_band_sums(cube, d_window, rows, columns, nullptr, d_sums, cublasHandle);
    BandMeans means{pixels, 0.0};
    if (finite_sums(d_sums, bands)) return means;
    windowed_band_sums(cube, d_window, rows, columns, d_weights, d_sums, cublasHandle);
    means.valid = count_valid_pixels(d_weights, pixels);
    if (ground == nullptr) return means;
    means.windowSum = valid_window_sum(d_weights, rows, columns, cublasHandle);
    std::vector<double> sums(bands);
    CUDA_CHECK(cudaMemcpy(sums.data(), d_sums, sums.size() * sizeof(double), cudaMemcpyDeviceToHost));
    ground->windowMeans.resize(bands);
    ground->means.resize(bands);
    // Divided as centreChunk and meansFromSums divide them: the ground is the fill the no-data
    // pixels hold.
    for (int j = 0; j < bands; ++j) {
        ground->windowMeans[j] = sums[j] / means.windowSum;
        ground->means[j] = static_cast<float>(sums[j] / means.valid);
    }
    return means;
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

namespace {

// centreChunk's grid over `count` pixels of every band: a thread a run of kRunPixels.
dim3 centre_grid(int count, int bands) { return dim3(iDivUp(iDivUp(count, kRunPixels), kThreads), bands, 1); }

// The band means of the valid pixels, in floats, from their sums.
float* band_means_of(const double* d_sums, int bands, int valid) {
    float* d_means = nullptr;
    CUDA_CHECK(cudaMalloc(&d_means, static_cast<size_t>(bands) * sizeof(float)));
    LAUNCH(meansFromSums, dim3(iDivUp(bands, kThreads), 1, 1), dim3(kThreads, 1, 1))(d_sums, d_means, bands, valid);
    return d_means;
}

// How a rows x columns cube's chunks are centred (see centreChunk): the window (or none), the band
// means (none when the cube is centred already), the valid pixels' band sums and window sum that
// make the no-data pixels' fill, and the pixels' weights (none when all are valid).
struct Centring {
    const double* d_window;
    const float* d_means;
    const double* d_sums;
    double windowSum;
    const float* d_weights;
    int rows, columns;
};

// A chunk of pixels [first, first + count) centred in place, and widened into d_wide when given.
void centre_chunk(Chunk chunk, const Centring& centring, double* d_wide, int first, int count, int bands) {
    LAUNCH(centreChunk, centre_grid(count, bands), dim3(kThreads, 1, 1))(
        chunk.samples, chunk.pitch, centring.d_window, centring.d_means, centring.d_sums, centring.d_weights, d_wide,
        centring.rows, centring.columns, first, count, centring.windowSum);
}

// d_C = -X^T X / (P - 1): the negated band covariance of the P valid pixels (weight 1; all of
// them without weights), a rank-k update in double chunk by chunk of pixels, in the chunks' order.
// Each chunk is centred as `centring` says in the same pass that widens it. Its singular vectors
// are the covariance's eigenvectors up to sign, and its singular values the variances.
void negated_covariance(const CubeChunks& cube, const Centring& centring, int validPixels, double* d_C,
                        cublasHandle_t cublasHandle) {
    const int pixels = cube.pixels;
    const int bands = cube.bands;
    double* d_chunk = nullptr;
    CUDA_CHECK(cudaMalloc(&d_chunk, static_cast<size_t>(std::min(pixels, kChunkPixels)) * bands * sizeof(double)));
    const double alpha = -1.0 / ((validPixels == 0 ? pixels : validPixels) - 1);
    for (int first = 0; first < pixels; first += kChunkPixels) {
        const int count = chunk_count(cube, first);
        centre_chunk(read_chunk(cube, first, count), centring, d_chunk, first, count, bands);
        const double beta = first == 0 ? 0.0 : 1.0;
        LIBRARY_CHECK(cublasDsyrk_v2(cublasHandle, CUBLAS_FILL_MODE_LOWER, CUBLAS_OP_T, bands, count, &alpha, d_chunk,
                                     count, &beta, d_C, bands));
    }
    CUDA_CHECK(cudaFree(d_chunk));
    const int square = bands * bands;
    LAUNCH(mirrorLower, dim3(iDivUp(square, kThreads), 1, 1), dim3(kThreads, 1, 1))(d_C, bands);
}

// The components of a cube from its negated covariance d_C: the decomposition, and each pixel's
// centred spectrum on the leading directions, chunk by chunk into the planes at the chunk's
// pixels. A device cube was centred in place by the covariance's pass; a host cube's chunks are
// centred again as `centring` says. h_directions as in pcas_no_iterativo_gpu.
void project_on_directions(const CubeChunks& cube, const Centring& centring, double* d_C, float* d_out,
                           int components, cublasHandle_t cublasHandle, cusolverDnHandle_t cusolverHandle,
                           float* h_directions) {
    const int bands = cube.bands;
    const int pixels = cube.pixels;
    const size_t square = static_cast<size_t>(bands) * bands;
    int* d_info = nullptr;
    double* d_S = nullptr;
    double* d_U = nullptr;
    double* d_VT = nullptr;
    float* d_directions = nullptr;
    CUDA_CHECK(cudaMalloc(&d_info, sizeof(int)));
    CUDA_CHECK(cudaMalloc(&d_S, static_cast<size_t>(bands) * sizeof(double)));
    CUDA_CHECK(cudaMemset(d_S, 0, static_cast<size_t>(bands) * sizeof(double)));
    CUDA_CHECK(cudaMalloc(&d_U, square * sizeof(double)));
    CUDA_CHECK(cudaMemset(d_U, 0, square * sizeof(double)));
    CUDA_CHECK(cudaMalloc(&d_VT, square * sizeof(double)));
    CUDA_CHECK(cudaMemset(d_VT, 0, square * sizeof(double)));
    CUDA_CHECK(cudaMalloc(&d_directions, square * sizeof(float)));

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
    for (int first = 0; first < pixels; first += kChunkPixels) {
        const int count = chunk_count(cube, first);
        const Chunk chunk = read_chunk(cube, first, count);
        if (cube.device == nullptr) centre_chunk(chunk, centring, nullptr, first, count, bands);
        LIBRARY_CHECK(cublasSgemm_v2(cublasHandle, CUBLAS_OP_N, CUBLAS_OP_T, count, components, bands, &one,
                                     chunk.samples, chunk.pitch, d_directions, bands, &zero, d_out + first, pixels));
    }

    CUDA_CHECK(cudaFree(d_directions));
    CUDA_CHECK(cudaFree(d_VT));
    CUDA_CHECK(cudaFree(d_U));
    CUDA_CHECK(cudaFree(d_S));
    CUDA_CHECK(cudaFree(d_work));
    CUDA_CHECK(cudaFree(d_info));
}

// PCA of a cube read chunk by chunk.
void reduce_cube(const CubeChunks& cube, float* d_out, int rows, int columns, int components,
                 cusolverDnHandle_t cusolverHandle, cublasHandle_t cublasHandle, bool window) {
    const int pixels = rows * columns;
    const int bands = cube.bands;
    float* d_weights = nullptr;
    double* d_sums = nullptr;
    double* d_C = nullptr;
    CUDA_CHECK(cudaMalloc(&d_weights, static_cast<size_t>(pixels) * sizeof(float)));
    CUDA_CHECK(cudaMalloc(&d_sums, static_cast<size_t>(bands) * sizeof(double)));
    CUDA_CHECK(cudaMalloc(&d_C, static_cast<size_t>(bands) * bands * sizeof(double)));
    double* d_window = window ? upload_window(rows, columns) : nullptr;
    FeaturelessGround ground;
    const BandMeans means = band_means(cube, d_window, d_weights, d_sums, rows, columns, &ground, cublasHandle);
    const bool nodata = means.valid < pixels;
    float* d_means = band_means_of(d_sums, bands, means.valid);
    const Centring centring{d_window, d_means, d_sums, means.windowSum, nodata ? d_weights : nullptr, rows, columns};
    negated_covariance(cube, centring, means.valid, d_C, cublasHandle);
    std::vector<float> directions(nodata ? static_cast<size_t>(bands) * bands : 0);
    project_on_directions(cube, centring, d_C, d_out, components, cublasHandle, cusolverHandle,
                          nodata ? directions.data() : nullptr);
    CUDA_CHECK(cudaFree(d_means));
    CUDA_CHECK(cudaFree(d_window));
    CUDA_CHECK(cudaFree(d_sums));
    CUDA_CHECK(cudaFree(d_C));
    if (nodata)
        taper_nodata_border(d_out, d_weights, rows, columns, components,
                            ground_levels(ground, directions, bands, components));
    CUDA_CHECK(cudaFree(d_weights));
}

// A device cube, read and changed in place.
CubeChunks device_cube(float* d_cube, int pixels, int bands) {
    return CubeChunks{nullptr, d_cube, nullptr, pixels, bands};
}

}  // namespace

void PCA(float* d_cube, float* d_out, int rows, int columns, int bands, int components,
         cusolverDnHandle_t cusolverHandle, cublasHandle_t cublasHandle, bool window) {
    reduce_cube(device_cube(d_cube, rows * columns, bands), d_out, rows, columns, components, cusolverHandle,
                cublasHandle, window);
}

int center_data_TIPOPCA_gpu(float* d_cube, int bands, int pixels, cublasHandle_t cublasHandle) {
    float* d_weights = nullptr;
    double* d_sums = nullptr;
    CUDA_CHECK(cudaMalloc(&d_weights, static_cast<size_t>(pixels) * sizeof(float)));
    CUDA_CHECK(cudaMalloc(&d_sums, static_cast<size_t>(bands) * sizeof(double)));
    const BandMeans means =
        band_means(device_cube(d_cube, pixels, bands), nullptr, d_weights, d_sums, 1, pixels, nullptr, cublasHandle);
    float* d_means = band_means_of(d_sums, bands, means.valid);
    LAUNCH(centreChunk, centre_grid(pixels, bands), dim3(kThreads, 1, 1))(
        d_cube, pixels, nullptr, d_means, d_sums, d_weights, nullptr, 1, pixels, 0, pixels, 0.0);
    CUDA_CHECK(cudaFree(d_means));
    CUDA_CHECK(cudaFree(d_sums));
    CUDA_CHECK(cudaFree(d_weights));
    return means.valid;
}

void pcas_no_iterativo_gpu(float* d_cube, float* d_out, int bands, int pixels, int components,
                           cublasHandle_t cublasHandle, cusolverDnHandle_t cusolverHandle, int validPixels,
                           const float* d_weights, float* h_directions) {
    double* d_C = nullptr;
    CUDA_CHECK(cudaMalloc(&d_C, static_cast<size_t>(bands) * bands * sizeof(double)));
    const CubeChunks cube = device_cube(d_cube, pixels, bands);
    const Centring centred{nullptr, nullptr, nullptr, 0.0, d_weights, 1, pixels};
    negated_covariance(cube, centred, validPixels, d_C, cublasHandle);
    project_on_directions(cube, centred, d_C, d_out, components, cublasHandle, cusolverHandle, h_directions);
    CUDA_CHECK(cudaFree(d_C));
}

__global__ void fillVector(float* v, int n, float value) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) v[i] = value;
}

// weights[p] (the pixel's scaled sum over its bands) becomes 1 when finite, else 0, and the
// samples of such a pixel 0, so that they add nothing to the band sums; the `count` pixels' bands
// `pitch` floats apart.
__global__ void maskInvalidPixels(float* cube, int pitch, float* weights, int count, int bands) {
    const int t = blockIdx.x * blockDim.x + threadIdx.x;
    if (t >= count) return;
    const bool valid = std::isfinite(weights[t]);
    weights[t] = valid ? 1.0f : 0.0f;
    if (!valid)
        for (int j = 0; j < bands; ++j) cube[static_cast<size_t>(j) * pitch + t] = 0.0f;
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

__global__ void meansFromSums(const double* sums, float* means, int bands, int valid) {
    const int j = blockIdx.x * blockDim.x + threadIdx.x;
    if (j < bands) means[j] = static_cast<float>(sums[j] / valid);
}

// The window's weight of the pixels of one row: the row's weight times each column's, from the
// window's table (rows' weights, then columns'); 1 without a window.
struct RowWindow {
    double row;
    const double* columns;
};

__device__ inline RowWindow row_window(const double* window, int rows, int row) {
    return window == nullptr ? RowWindow{1.0, nullptr} : RowWindow{window[row], window + rows};
}

// A sample at column c of a row, windowed as stage 1 windows it (the product of the weights in
// double, then the sample times it rounded to float), or as it is without a window.
__device__ inline float windowed_sample(float sample, RowWindow w, int c) {
    return w.columns == nullptr ? sample : static_cast<float>(sample * (w.row * w.columns[c]));
}

// The sum in double of part blockIdx.x * blockDim.x + threadIdx.x (kCountPixels pixels) of the
// pixels [first, first + count) of a rows x columns cube (first a multiple of kCountPixels), in band
// blockIdx.y, windowed, into partial[band * parts + the part's place in the cube]; row by row,
// without a division a pixel. The chunk's bands are `pitch` floats apart.
__global__ void windowedBandSums(const float* cube, int pitch, const double* window, int rows, int columns, int first,
                                 int count, int parts, double* partial) {
    const int run = blockIdx.x * blockDim.x + threadIdx.x;
    if (run * kCountPixels >= count) return;
    const int j = blockIdx.y;
    const float* band = cube + static_cast<size_t>(j) * pitch - first;
    const int begin = first + run * kCountPixels;
    const int last = count - run * kCountPixels < kCountPixels ? first + count : begin + kCountPixels;
    double sum = 0.0;
    for (int p = begin, row = begin / columns; p < last; ++row) {
        const RowWindow w = row_window(window, rows, row);
        const int rowStart = row * columns;
        const int rowEnd = rowStart + columns < last ? rowStart + columns : last;
        for (; p < rowEnd; ++p) sum += windowed_sample(band[p], w, p - rowStart);
    }
    partial[static_cast<size_t>(j) * parts + begin / kCountPixels] = sum;
}

// Each band's parts added in their order.
__global__ void sumParts(const double* partial, int parts, int bands, double* sums) {
    const int j = blockIdx.x * blockDim.x + threadIdx.x;
    if (j >= bands) return;
    double sum = 0.0;
    for (int part = 0; part < parts; ++part) sum += partial[static_cast<size_t>(j) * parts + part];
    sums[j] = sum;
}

// The samples of run blockIdx.x * blockDim.x + threadIdx.x (kRunPixels pixels) of the pixels
// [first, first + count) of a rows x columns cube, in band blockIdx.y (the chunk's bands `pitch`
// floats apart): windowed when there is a window and centred in place on the band's mean when
// there are means, a pixel of weight 0 getting instead the band's window-weighted mean over the
// valid pixels (sums / windowSum) windowed at the pixel, less the mean, or 0 when windowSum is 0.
// Each sample, times its weight when there are weights, goes to element (pixel - first, band) of
// the count x bands double chunk (column-major), when there is one.
__global__ void centreChunk(float* cube, int pitch, const double* window, const float* means, const double* sums,
                            const float* weights, double* chunk, int rows, int columns, int first, int count,
                            double windowSum) {
    const int run = blockIdx.x * blockDim.x + threadIdx.x;
    if (run * kRunPixels >= count) return;
    const int j = blockIdx.y;
    float* band = cube + static_cast<size_t>(j) * pitch - first;
    double* wide = chunk == nullptr ? nullptr : chunk + static_cast<size_t>(j) * count - first;
    const int begin = first + run * kRunPixels;
    const int end = first + (count - run * kRunPixels < kRunPixels ? count : (run + 1) * kRunPixels);
    const float mean = means == nullptr ? 0.0f : means[j];
    for (int p = begin, row = begin / columns; p < end; ++row) {
        const RowWindow w = row_window(window, rows, row);
        const int rowStart = row * columns;
        const int rowEnd = rowStart + columns < end ? rowStart + columns : end;
        for (; p < rowEnd; ++p) {
            const float weight = weights == nullptr ? 1.0f : weights[p];
            if (means != nullptr) {
                if (weight != 0.0f) {
                    band[p] = windowed_sample(band[p], w, p - rowStart) - mean;
                } else if (windowSum != 0.0) {
                    const double ground = blackman_weight(row, rows) * blackman_weight(p - rowStart, columns);
                    band[p] = static_cast<float>(sums[j] / windowSum * ground) - mean;
                } else {
                    band[p] = 0.0f;
                }
            }
            if (wide != nullptr) wide[p] = static_cast<double>(band[p]) * weight;
        }
    }
}

// The strictly upper triangle of an n x n matrix from its lower one.
__global__ void mirrorLower(double* matrix, int n) {
    const int e = blockIdx.x * blockDim.x + threadIdx.x;
    if (e >= n * n) return;
    const int i = e % n;
    const int j = e / n;
    if (i < j) matrix[e] = matrix[j + static_cast<size_t>(i) * n];
}

__global__ void narrowValues(const double* source, float* destination, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) destination[i] = static_cast<float>(source[i]);
}

namespace {

// A host cube's components, windowed and reduced on the way: each pass reads the cube a chunk at a
// time into one device buffer.
void reduce_host_cube(const float* h_cube, float* d_out, int rows, int columns, int bands, int components,
                      cusolverDnHandle_t cusolverHandle, cublasHandle_t cublasHandle) {
    const int pixels = rows * columns;
    float* d_buffer = nullptr;
    CUDA_CHECK(cudaMalloc(&d_buffer, static_cast<size_t>(std::min(pixels, kChunkPixels)) * bands * sizeof(float)));
    reduce_cube(CubeChunks{h_cube, nullptr, d_buffer, pixels, bands}, d_out, rows, columns, components,
                cusolverHandle, cublasHandle, true);
    CUDA_CHECK(cudaFree(d_buffer));
}

}  // namespace

void reduce_cubes(const float* h_image1, int bands1, const float* h_image2, int bands2, int components,
                  cublasHandle_t cublasHandle, cusolverDnHandle_t* cusolverHandle, float** d_pca1, float** d_pca2) {
    *cusolverHandle = init_cusolver(h_image1);
    CUDA_CHECK(cudaMalloc(d_pca1, static_cast<size_t>(ROWS) * COLUMNS * components * sizeof(float)));
    CUDA_CHECK(cudaMalloc(d_pca2, static_cast<size_t>(ROWS2) * COLUMNS2 * components * sizeof(float)));
    reduce_host_cube(h_image1, *d_pca1, ROWS, COLUMNS, bands1, components, *cusolverHandle, cublasHandle);
    reduce_host_cube(h_image2, *d_pca2, ROWS2, COLUMNS2, bands2, components, *cusolverHandle, cublasHandle);
}
