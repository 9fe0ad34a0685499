#include "pca.h"

#include <algorithm>
#include <cstddef>

#include "cube_dimensions.h"

namespace {

constexpr int kThreads = 512;
// Pixels whose spectra are widened to double at a time for the covariance: the double copy
// stays small whatever the cube's size.
constexpr int kCovariancePixels = 8192;

}  // namespace

cusolverDnHandle_t init_cusolver(const float* h_sample) {
    cusolverDnHandle_t handle = nullptr;
    LIBRARY_CHECK(cusolverDnCreate(&handle));
    // A first small decomposition, so that the solver's start-up is not paid by the first cube.
    float* d_A = nullptr;
    CUDA_CHECK(cudaMalloc(&d_A, 9 * sizeof(float)));
    CUDA_CHECK(cudaMemcpy(d_A, h_sample, 9 * sizeof(float), cudaMemcpyHostToDevice));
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

void PCA(float* d_cube, float* d_out, int rows, int columns, int bands, int components,
         cusolverDnHandle_t cusolverHandle, cublasHandle_t cublasHandle) {
    center_data_TIPOPCA_gpu(d_cube, bands, rows * columns, cublasHandle);
    pcas_no_iterativo_gpu(d_cube, d_out, bands, rows * columns, components, cublasHandle, cusolverHandle);
}

void center_data_TIPOPCA_gpu(float* d_cube, int bands, int pixels, cublasHandle_t cublasHandle) {
    float* d_ones = nullptr;
    float* d_sums = nullptr;
    CUDA_CHECK(cudaMalloc(&d_ones, static_cast<size_t>(pixels) * sizeof(float)));
    CUDA_CHECK(cudaMalloc(&d_sums, static_cast<size_t>(bands) * sizeof(float)));
    LAUNCH(fillVector, dim3(iDivUp(pixels, kThreads), 1, 1), dim3(kThreads, 1, 1))(d_ones, pixels, 1.0f);
    // Band sums as one matrix-vector product over the pixel-major cube.
    const float one = 1.0f;
    const float zero = 0.0f;
    LIBRARY_CHECK(cublasSgemv_v2(cublasHandle, CUBLAS_OP_T, pixels, bands, &one, d_cube, pixels, d_ones, 1, &zero,
                                 d_sums, 1));
    LAUNCH(centerData, dim3(iDivUp(pixels, kThreads), 1, 1), dim3(kThreads, 1, 1),
           static_cast<size_t>(bands) * sizeof(float))(d_cube, d_sums, pixels, bands);
    CUDA_CHECK(cudaFree(d_ones));
    CUDA_CHECK(cudaFree(d_sums));
}

// The covariance's trailing eigenvalues lie only a few float32 rounding steps of the largest
// apart, so a float32 covariance or decomposition lets the trailing components turn with the
// rounding. Both run in double; the projection is float32 again.
void pcas_no_iterativo_gpu(float* d_cube, float* d_out, int bands, int pixels, int components,
                           cublasHandle_t cublasHandle, cusolverDnHandle_t cusolverHandle) {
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

    // C = -X^T X / (P - 1): the negated band covariance, summed chunk by chunk of pixels. Its
    // singular vectors are the covariance's eigenvectors up to sign, and its singular values
    // the variances.
    const double alpha = -1.0 / (pixels - 1);
    for (int first = 0; first < pixels; first += chunkPixels) {
        const int count = std::min(chunkPixels, pixels - first);
        LAUNCH(widenPixels, dim3(iDivUp(count, kThreads), 1, 1), dim3(kThreads, 1, 1))(d_cube, d_chunk, pixels,
                                                                                       first, count, bands);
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

// One thread per block turns the band sums into means in shared memory; every thread then
// centres its own pixel in all bands.
__global__ void centerData(float* cube, float* sums, int pixels, int bands) {
    DYNAMIC_SHARED(float, mean);
    if (threadIdx.x == 0)
        for (int j = 0; j < bands; ++j) mean[j] = sums[j] / static_cast<float>(pixels);
    __syncthreads();
    const int t = blockIdx.x * blockDim.x + threadIdx.x;
    if (t >= pixels) return;
    float* sample = cube + t;
    for (int j = 0; j < bands; ++j, sample += pixels) *sample -= mean[j];
}

// Pixels [first, first + count) of every band, as a count x bands double matrix (column-major).
__global__ void widenPixels(const float* cube, double* chunk, int pixels, int first, int count, int bands) {
    const int t = blockIdx.x * blockDim.x + threadIdx.x;
    if (t >= count) return;
    for (int j = 0; j < bands; ++j)
        chunk[static_cast<size_t>(j) * count + t] = cube[static_cast<size_t>(j) * pixels + first + t];
}

__global__ void narrowValues(const double* source, float* destination, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) destination[i] = static_cast<float>(source[i]);
}

void reduce_cubes(float* d_image1, float* d_image2, const float* h_reference, int components,
                  cublasHandle_t cublasHandle, cusolverDnHandle_t* cusolverHandle, float** d_pca1, float** d_pca2) {
    *cusolverHandle = init_cusolver(h_reference);
    CUDA_CHECK(cudaMalloc(d_pca1, static_cast<size_t>(ROWS) * COLUMNS * components * sizeof(float)));
    CUDA_CHECK(cudaMalloc(d_pca2, static_cast<size_t>(ROWS2) * COLUMNS2 * components * sizeof(float)));
    PCA(d_image1, *d_pca1, ROWS, COLUMNS, BANDS, components, *cusolverHandle, cublasHandle);
    PCA(d_image2, *d_pca2, ROWS2, COLUMNS2, BANDS2, components, *cusolverHandle, cublasHandle);
    CUDA_CHECK(cudaFree(d_image1));
    CUDA_CHECK(cudaFree(d_image2));
}
