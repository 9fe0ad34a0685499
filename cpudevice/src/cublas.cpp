// cuBLAS on OpenBLAS: column-major storage, scalars through host pointers, arguments
// checked as the platform checks them before any work is done.
#include <cblas.h>
#include <cublas_v2.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>
#include <new>

// Each handle is a distinct object; the CPU keeps no per-handle state.
struct cublasContext {};

namespace {

bool valid_operation(cublasOperation_t op) { return op == CUBLAS_OP_N || op == CUBLAS_OP_T || op == CUBLAS_OP_C; }

// For real data the conjugate transpose is the transpose.
CBLAS_TRANSPOSE to_cblas(cublasOperation_t op) { return op == CUBLAS_OP_N ? CblasNoTrans : CblasTrans; }

// Below this many elements the search runs on the calling thread alone.
constexpr int kParallelElements = 1 << 15;

struct Best {
    float value;
    int index;  // 0-based; -1 before the first element
};

}  // namespace

cublasStatus_t cublasCreate_v2(cublasHandle_t* handle) {
    if (!handle) return CUBLAS_STATUS_INVALID_VALUE;
    *handle = new (std::nothrow) cublasContext;
    return *handle ? CUBLAS_STATUS_SUCCESS : CUBLAS_STATUS_ALLOC_FAILED;
}

cublasStatus_t cublasDestroy_v2(cublasHandle_t handle) {
    if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
    delete handle;
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasSgemv_v2(cublasHandle_t handle, cublasOperation_t trans, int m, int n, const float* alpha,
                              const float* A, int lda, const float* x, int incx, const float* beta, float* y,
                              int incy) {
    if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
    if (!valid_operation(trans) || m < 0 || n < 0 || lda < std::max(1, m) || incx == 0 || incy == 0 || !alpha ||
        !beta)
        return CUBLAS_STATUS_INVALID_VALUE;
    if (m == 0 || n == 0) return CUBLAS_STATUS_SUCCESS;
    cpudevice::require_device_pointers("cublasSgemv_v2", {{"A", A}, {"x", x}, {"y", y}});
    cpudevice::HostDeviceWork work;
    cblas_sgemv(CblasColMajor, to_cblas(trans), m, n, *alpha, A, lda, x, incx, *beta, y, incy);
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasSgemm_v2(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m,
                              int n, int k, const float* alpha, const float* A, int lda, const float* B, int ldb,
                              const float* beta, float* C, int ldc) {
    if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
    if (!valid_operation(transa) || !valid_operation(transb) || m < 0 || n < 0 || k < 0 || !alpha || !beta)
        return CUBLAS_STATUS_INVALID_VALUE;
    const int rowsA = transa == CUBLAS_OP_N ? m : k;
    const int rowsB = transb == CUBLAS_OP_N ? k : n;
    if (lda < std::max(1, rowsA) || ldb < std::max(1, rowsB) || ldc < std::max(1, m))
        return CUBLAS_STATUS_INVALID_VALUE;
    if (m == 0 || n == 0) return CUBLAS_STATUS_SUCCESS;
    cpudevice::require_device_pointers("cublasSgemm_v2", {{"A", A}, {"B", B}, {"C", C}});
    cpudevice::HostDeviceWork work;
    cblas_sgemm(CblasColMajor, to_cblas(transa), to_cblas(transb), m, n, k, *alpha, A, lda, B, ldb, *beta, C, ldc);
    return CUBLAS_STATUS_SUCCESS;
}

// The first index of the largest |re| + |im|, searched in contiguous chunks in parallel; the
// chunks' winners are merged in index order, so a tie keeps the earliest element and the
// result does not depend on the thread count. A NaN never wins a comparison, as in BLAS.
cublasStatus_t cublasIcamax_v2(cublasHandle_t handle, int n, const cuComplex* x, int incx, int* result) {
    if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
    if (!result) return CUBLAS_STATUS_INVALID_VALUE;
    if (n <= 0 || incx <= 0) {
        *result = 0;
        return CUBLAS_STATUS_SUCCESS;
    }
    if (!x) return CUBLAS_STATUS_INVALID_VALUE;
    cpudevice::require_device_pointers("cublasIcamax_v2", {{"x", x}});
    cpudevice::HostDeviceWork work;
    const auto magnitude = [&](int i) {
        const cuComplex z = x[static_cast<size_t>(i) * incx];
        return std::fabs(z.x) + std::fabs(z.y);
    };
    Best best{-1.0f, -1};
#pragma omp parallel if (n >= kParallelElements)
    {
        Best local{-1.0f, -1};
#pragma omp for schedule(static) nowait
        for (int i = 0; i < n; ++i) {
            const float v = magnitude(i);
            if (v > local.value) local = Best{v, i};
        }
#pragma omp critical(cublas_icamax)
        if (local.value > best.value || (local.value == best.value && local.index < best.index)) best = local;
    }
    // BLAS starts from the first element, so a NaN there is the answer.
    *result = (best.index < 0 || std::isnan(magnitude(0))) ? 1 : best.index + 1;
    return CUBLAS_STATUS_SUCCESS;
}
