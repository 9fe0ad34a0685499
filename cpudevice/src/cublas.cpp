// cuBLAS on OpenBLAS: column-major storage, scalars through host pointers, arguments
// checked as the platform checks them before any work is done.
//
// A product is cut into tiles of its output whose shape depends on the operands' shape alone;
// each tile is computed by OpenBLAS on one thread, and the tiles go to whichever thread of the
// host pool is free. Every output element is thus summed in one order whatever the number of
// threads, and OpenBLAS never starts threads of its own beside the pool's.
#include <cblas.h>
#include <cublas_v2.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "host_pool.h"
#include "serial_blas.h"

// Each handle is a distinct object; the CPU keeps no per-handle state.
struct cublasContext {};

namespace {

bool valid_operation(cublasOperation_t op) { return op == CUBLAS_OP_N || op == CUBLAS_OP_T || op == CUBLAS_OP_C; }

// For real data the conjugate transpose is the transpose.
CBLAS_TRANSPOSE to_cblas(cublasOperation_t op) { return op == CUBLAS_OP_N ? CblasNoTrans : CblasTrans; }

// Below this many elements the search runs on the calling thread alone.
constexpr int kParallelElements = 1 << 15;

// Tiles of a matrix product's output: square enough that packing the operands stays cheap
// beside the arithmetic, small enough that a bands x bands product still makes several tiles.
constexpr int kGemmTile = 64;
// Tiles of a symmetric rank-k update's triangle: smaller than a product's, so that the triangle of
// a 200-band covariance still makes more tiles than the pool has threads.
constexpr int kSyrkTile = 32;
// A long update of a small triangle is cut along k instead: a slab of this many rows of op(A)^T a
// thread, each slab's whole triangle one OpenBLAS dsyrk into a partial, the partials summed in
// slab order. Packing a 32-wide tile's panels cost a third of the arithmetic at k = 8192; a whole
// triangle packs each panel once.
constexpr int kSyrkSlab = 256;
// Triangles up to this side are cut along k: the partials of n x n doubles a slab stay small.
constexpr int kSyrkSlabSide = 512;
// Tiles of a matrix-vector product's output: each reads its share of the matrix once.
constexpr int kGemvTile = 32;
// Below this many multiply-adds a product runs on the calling thread alone.
constexpr double kParallelMultiplyAdds = 1 << 21;

// Calls tile(firstRow, rows, firstColumn, columns) for every tile of an m x n output, in
// parallel when the product is large enough to pay for it.
template <class Tile>
void for_each_tile(int m, int n, int rowTile, int columnTile, double multiplyAdds, const Tile& tile) {
    const int rowTiles = (m + rowTile - 1) / rowTile;
    const long tiles = static_cast<long>(rowTiles) * ((n + columnTile - 1) / columnTile);
    hostpool::parallel_ranges(
        tiles,
        [&](long first, long last) {
            const cpudevice::SerialBlas serial;
            for (long t = first; t < last; ++t) {
                const int i0 = static_cast<int>(t % rowTiles) * rowTile;
                const int j0 = static_cast<int>(t / rowTiles) * columnTile;
                tile(i0, std::min(rowTile, m - i0), j0, std::min(columnTile, n - j0));
            }
        },
        tiles > 1 && multiplyAdds >= kParallelMultiplyAdds);
}

// Offset of the part [first, first + count) of a strided vector of n elements; a negative
// stride runs from the end, as in BLAS.
size_t vector_offset(int first, int count, int n, int inc) {
    return inc > 0 ? static_cast<size_t>(first) * inc : static_cast<size_t>(n - first - count) * -inc;
}

void gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int m, int n, int k, float alpha, const float* A, int lda,
          const float* B, int ldb, float beta, float* C, int ldc) {
    cblas_sgemm(CblasColMajor, ta, tb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}

void gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int m, int n, int k, double alpha, const double* A, int lda,
          const double* B, int ldb, double beta, double* C, int ldc) {
    cblas_dgemm(CblasColMajor, ta, tb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}

template <class T>
cublasStatus_t tiled_gemm(const char* call, cublasHandle_t handle, cublasOperation_t transa,
                          cublasOperation_t transb, int m, int n, int k, const T* alpha, const T* A, int lda,
                          const T* B, int ldb, const T* beta, T* C, int ldc) {
    if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
    if (!valid_operation(transa) || !valid_operation(transb) || m < 0 || n < 0 || k < 0 || !alpha || !beta)
        return CUBLAS_STATUS_INVALID_VALUE;
    const int rowsA = transa == CUBLAS_OP_N ? m : k;
    const int rowsB = transb == CUBLAS_OP_N ? k : n;
    if (lda < std::max(1, rowsA) || ldb < std::max(1, rowsB) || ldc < std::max(1, m))
        return CUBLAS_STATUS_INVALID_VALUE;
    if (m == 0 || n == 0) return CUBLAS_STATUS_SUCCESS;
    const int columnsA = transa == CUBLAS_OP_N ? k : m;
    const int columnsB = transb == CUBLAS_OP_N ? n : k;
    cpudevice::require_operands(call, {{"A", A, cpudevice::matrix_bytes(rowsA, columnsA, lda, sizeof(T))},
                                       {"B", B, cpudevice::matrix_bytes(rowsB, columnsB, ldb, sizeof(T))},
                                       {"C", C, cpudevice::matrix_bytes(m, n, ldc, sizeof(T))}});
    cpudevice::HostDeviceWork work;
    const CBLAS_TRANSPOSE ta = to_cblas(transa), tb = to_cblas(transb);
    const T a = *alpha, b = *beta;
    const double multiplyAdds = static_cast<double>(m) * n * k;
    for_each_tile(m, n, kGemmTile, kGemmTile, multiplyAdds, [&](int i0, int rows, int j0, int columns) {
        const T* tileA = A + (ta == CblasNoTrans ? static_cast<size_t>(i0) : static_cast<size_t>(i0) * lda);
        const T* tileB = B + (tb == CblasNoTrans ? static_cast<size_t>(j0) * ldb : static_cast<size_t>(j0));
        gemm(ta, tb, rows, columns, k, a, tileA, lda, tileB, ldb, b, C + i0 + static_cast<size_t>(j0) * ldc, ldc);
    });
    return CUBLAS_STATUS_SUCCESS;
}

// Tile (row, column) of the lower triangle of tiles, numbered column by column: t = 0 is (0, 0),
// then (1, 0), ..., (tiles - 1, 0), (1, 1), ...
void lower_tile(long t, int tiles, int* row, int* column) {
    int j = 0;
    while (t >= tiles - j) t -= tiles - j++;
    *row = j + static_cast<int>(t);
    *column = j;
}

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
    const CBLAS_TRANSPOSE t = to_cblas(trans);
    const int inputs = t == CblasNoTrans ? n : m;
    const int outputs = t == CblasNoTrans ? m : n;
    cpudevice::require_operands("cublasSgemv_v2", {{"A", A, cpudevice::matrix_bytes(m, n, lda, sizeof(float))},
                                                   {"x", x, cpudevice::vector_bytes(inputs, incx, sizeof(float))},
                                                   {"y", y, cpudevice::vector_bytes(outputs, incy, sizeof(float))}});
    cpudevice::HostDeviceWork work;
    // Tiles of y: columns of A for the transposed product, rows of A for the plain one.
    const float a = *alpha, b = *beta;
    for_each_tile(outputs, 1, kGemvTile, 1, static_cast<double>(m) * n, [&](int first, int count, int, int) {
        const bool plain = t == CblasNoTrans;
        const float* tileA = A + (plain ? static_cast<size_t>(first) : static_cast<size_t>(first) * lda);
        cblas_sgemv(CblasColMajor, t, plain ? count : m, plain ? n : count, a, tileA, lda, x, incx, b,
                    y + vector_offset(first, count, outputs, incy), incy);
    });
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasSgemm_v2(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m,
                              int n, int k, const float* alpha, const float* A, int lda, const float* B, int ldb,
                              const float* beta, float* C, int ldc) {
    return tiled_gemm("cublasSgemm_v2", handle, transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}

cublasStatus_t cublasDgemm_v2(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m,
                              int n, int k, const double* alpha, const double* A, int lda, const double* B, int ldb,
                              const double* beta, double* C, int ldc) {
    return tiled_gemm("cublasDgemm_v2", handle, transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}

// A small triangle over a long k is cut along k into slabs (kSyrkSlab), any other into kSyrkTile
// tiles: a diagonal tile is an OpenBLAS dsyrk, one off the diagonal a dgemm. Each piece runs on
// one thread and the slabs are summed in order, so every element is summed in one order.
cublasStatus_t cublasDsyrk_v2(cublasHandle_t handle, cublasFillMode_t uplo, cublasOperation_t trans, int n, int k,
                              const double* alpha, const double* A, int lda, const double* beta, double* C, int ldc) {
    if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
    const bool lower = uplo == CUBLAS_FILL_MODE_LOWER;
    const bool plain = trans == CUBLAS_OP_N;
    if ((!lower && uplo != CUBLAS_FILL_MODE_UPPER) || !valid_operation(trans) || n < 0 || k < 0 || !alpha || !beta)
        return CUBLAS_STATUS_INVALID_VALUE;
    if (lda < std::max(1, plain ? n : k) || ldc < std::max(1, n)) return CUBLAS_STATUS_INVALID_VALUE;
    if (n == 0) return CUBLAS_STATUS_SUCCESS;
    cpudevice::require_operands("cublasDsyrk_v2",
                                {{"A", A, cpudevice::matrix_bytes(plain ? n : k, plain ? k : n, lda, sizeof(double))},
                                 {"C", C, cpudevice::matrix_bytes(n, n, ldc, sizeof(double))}});
    cpudevice::HostDeviceWork work;
    const double a = *alpha, b = *beta;
    const CBLAS_UPLO side = lower ? CblasLower : CblasUpper;
    const CBLAS_TRANSPOSE t = plain ? CblasNoTrans : CblasTrans;
    const double multiplyAdds = 0.5 * n * (n + 1.0) * k;
    if (n <= kSyrkSlabSide && k >= 2 * kSyrkSlab) {
        const long slabs = (k + kSyrkSlab - 1) / kSyrkSlab;
        const size_t square = static_cast<size_t>(n) * n;
        std::vector<double> partial;
        try {
            partial.resize(square * slabs);
        } catch (const std::bad_alloc&) {
            return CUBLAS_STATUS_ALLOC_FAILED;
        }
        // Slab s: rows [s * kSyrkSlab, ...) of op(A)^T, columns of op(A) when plain.
        hostpool::parallel_ranges(slabs, [&](long first, long last) {
            const cpudevice::SerialBlas serial;
            for (long slab = first; slab < last; ++slab) {
                const int l0 = static_cast<int>(slab) * kSyrkSlab;
                const double* part = A + (plain ? static_cast<size_t>(l0) * lda : static_cast<size_t>(l0));
                cblas_dsyrk(CblasColMajor, side, t, n, std::min(kSyrkSlab, k - l0), 1.0, part, lda, 0.0,
                            partial.data() + square * slab, n);
            }
        });
        // Each column of the triangle: the slabs' partials in order, then alpha and beta.
        hostpool::parallel_ranges(n, [&](long first, long last) {
            for (long j = first; j < last; ++j) {
                const int i0 = lower ? static_cast<int>(j) : 0;
                const int i1 = lower ? n : static_cast<int>(j) + 1;
                double* column = C + static_cast<size_t>(j) * ldc;
                for (int i = i0; i < i1; ++i) {
                    double sum = 0.0;
                    for (long slab = 0; slab < slabs; ++slab) sum += partial[square * slab + i + j * n];
                    column[i] = b == 0.0 ? a * sum : a * sum + b * column[i];
                }
            }
        });
        return CUBLAS_STATUS_SUCCESS;
    }
    // Rows i0.. of op(A): rows of A, or its columns when transposed.
    const auto rows_of = [&](int i0) { return A + (plain ? static_cast<size_t>(i0) : static_cast<size_t>(i0) * lda); };
    const int tiles = (n + kSyrkTile - 1) / kSyrkTile;
    const long count = static_cast<long>(tiles) * (tiles + 1) / 2;
    hostpool::parallel_ranges(
        count,
        [&](long first, long last) {
            const cpudevice::SerialBlas serial;
            for (long tile = first; tile < last; ++tile) {
                int bi = 0, bj = 0;
                lower_tile(tile, tiles, &bi, &bj);
                if (!lower) std::swap(bi, bj);
                const int i0 = bi * kSyrkTile, j0 = bj * kSyrkTile;
                const int rows = std::min(kSyrkTile, n - i0), columns = std::min(kSyrkTile, n - j0);
                double* out = C + i0 + static_cast<size_t>(j0) * ldc;
                if (bi == bj)
                    cblas_dsyrk(CblasColMajor, side, t, rows, k, a, rows_of(i0), lda, b, out, ldc);
                else
                    cblas_dgemm(CblasColMajor, t, plain ? CblasTrans : CblasNoTrans, rows, columns, k, a, rows_of(i0),
                                lda, rows_of(j0), lda, b, out, ldc);
            }
        },
        count > 1 && multiplyAdds >= kParallelMultiplyAdds);
    return CUBLAS_STATUS_SUCCESS;
}

// The first index of the largest |re| + |im|, searched in contiguous chunks in parallel; a
// merge of the chunks' winners keeps the earlier index on a tie, so the result does not depend
// on the thread count or on the order the chunks finish. A NaN never wins a comparison, as in BLAS.
cublasStatus_t cublasIcamax_v2(cublasHandle_t handle, int n, const cuComplex* x, int incx, int* result) {
    if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
    if (!result) return CUBLAS_STATUS_INVALID_VALUE;
    if (n <= 0 || incx <= 0) {
        *result = 0;
        return CUBLAS_STATUS_SUCCESS;
    }
    if (!x) return CUBLAS_STATUS_INVALID_VALUE;
    cpudevice::require_operands("cublasIcamax_v2", {{"x", x, cpudevice::vector_bytes(n, incx, sizeof(cuComplex))}});
    cpudevice::HostDeviceWork work;
    const auto magnitude = [&](int i) {
        const cuComplex z = x[static_cast<size_t>(i) * incx];
        return std::fabs(z.x) + std::fabs(z.y);
    };
    Best best{-1.0f, -1};
    std::mutex merge;
    hostpool::parallel_ranges(
        n,
        [&](long first, long last) {
            Best local{-1.0f, -1};
            for (int i = static_cast<int>(first); i < last; ++i) {
                const float v = magnitude(i);
                if (v > local.value) local = Best{v, i};
            }
            std::lock_guard<std::mutex> lock(merge);
            if (local.value > best.value || (local.value == best.value && local.index < best.index)) best = local;
        },
        n >= kParallelElements);
    // BLAS starts from the first element, so a NaN there is the answer.
    *result = (best.index < 0 || std::isnan(magnitude(0))) ? 1 : best.index + 1;
    return CUBLAS_STATUS_SUCCESS;
}
