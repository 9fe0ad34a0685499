// cuBLAS of the platform: Sgemm, Dgemm, Dsyrk and Sgemv against naive column-major loops (transposes,
// leading dimensions beyond the rows, strides), the same bits from every product whatever the
// thread count, Icamax's first maximal |re| + |im|, and the argument checks.
#include <cublas_v2.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "device_buffer.h"
#include "random_values.h"

namespace {

// Runs cuBLAS calls on device buffers and compares the downloaded results with plain loops over
// the host copies, or with another run bit for bit. The table-driven product tests fill the output
// with kUntouched, put start values where the call may write, and then check both the results and
// that padding, gaps or the other triangle still hold the fill. Error bounds grow with the sum of
// the absolute terms. Two tests demand identical bytes across thread counts and across chunks of
// pixels, and the rest cover argument checks, handles and the search for the largest element. The
// fixture supplies a fresh handle to each test.
const float kUntouched = -777.0f;

// Comparing bytes is stricter than comparing values: 0.0 and -0.0 differ, and a NaN equals another
// with the same bits.
template <class T>
std::vector<unsigned char> as_bytes(const std::vector<T>& v) {
    std::vector<unsigned char> bytes(v.size() * sizeof(T));
    std::memcpy(bytes.data(), v.data(), bytes.size());
    return bytes;
}

// Element (i, j) of op(M), M column-major with leading dimension ld.
template <class T>
long double op_at(const std::vector<T>& M, int ld, cublasOperation_t op, int i, int j) {
    // The conjugate transpose reads like the transpose, since the elements are real. The long
    // double result makes the products formed from it long double too.
    return op == CUBLAS_OP_N ? M[i + static_cast<size_t>(j) * ld] : M[j + static_cast<size_t>(i) * ld];
}


const char* op_name(cublasOperation_t op) { return op == CUBLAS_OP_N ? "N" : op == CUBLAS_OP_T ? "T" : "C"; }

// A handle lives for one test, and a failed creation stops the test before its body runs.
class Cublas : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(cublasCreate_v2(&handle), CUBLAS_STATUS_SUCCESS); }
    void TearDown() override { EXPECT_EQ(cublasDestroy_v2(handle), CUBLAS_STATUS_SUCCESS); }
    cublasHandle_t handle = nullptr;
};

struct GemmCase {
    cublasOperation_t ta, tb;
    // op(A) is m x k, op(B) is k x n and C is m x n; the sizes as stored follow from these and the
    // operations.
    int m, n, k;
    int padA, padB, padC;  // leading dimension minus the stored rows
    float alpha, beta;
    bool nanC;  // C starts as NaN: with beta = 0 it must not be read
};

// Covers the nine pairings only in part, but has each operation on either side, with and without
// padding, and with beta zero and nonzero.
const GemmCase kGemmCases[] = {
    {CUBLAS_OP_N, CUBLAS_OP_N, 5, 4, 3, 2, 1, 3, 1.5f, 0.5f, false},
    {CUBLAS_OP_T, CUBLAS_OP_N, 8, 8, 100, 0, 0, 0, -1.0f / 99.0f, 0.0f, false},  // cross-product of bands
    {CUBLAS_OP_N, CUBLAS_OP_T, 100, 8, 12, 0, 0, 1, 1.0f, 0.0f, false},          // projection on rows of VT
    {CUBLAS_OP_N, CUBLAS_OP_T, 30, 8, 12, 4, 3, 0, 1.0f, 0.0f, false},
    {CUBLAS_OP_T, CUBLAS_OP_T, 3, 7, 5, 1, 2, 2, 0.75f, -2.0f, false},
    {CUBLAS_OP_C, CUBLAS_OP_N, 6, 5, 9, 3, 0, 1, 1.0f, 1.0f, false},
    {CUBLAS_OP_N, CUBLAS_OP_C, 4, 6, 2, 0, 5, 0, -1.0f, 0.25f, false},
    {CUBLAS_OP_N, CUBLAS_OP_N, 4, 3, 0, 0, 0, 2, 2.0f, 3.0f, false},  // k = 0 scales C by beta
    {CUBLAS_OP_N, CUBLAS_OP_N, 6, 5, 4, 1, 1, 1, 1.0f, 0.0f, true},
    {CUBLAS_OP_T, CUBLAS_OP_N, 300, 40, 64, 7, 0, 5, 1.0f, 0.0f, false},
};

// Runs every case through gemm (cublasSgemm_v2 or cublasDgemm_v2) against a long double loop.
template <class T, class Gemm>
void expect_gemm_matches_naive_loop(cublasHandle_t handle, Gemm gemm, double tolerance) {
    for (const GemmCase& c : kGemmCases) {
        SCOPED_TRACE(testing::Message() << op_name(c.ta) << op_name(c.tb) << " m " << c.m << " n " << c.n << " k "
                                        << c.k);
        // Stored size of A, which is the size of op(A) turned round when it is transposed: the
        // second case, T with m 8 and k 100, stores 100 rows and 8 columns.
        const int rowsA = c.ta == CUBLAS_OP_N ? c.m : c.k, colsA = c.ta == CUBLAS_OP_N ? c.k : c.m;
        const int rowsB = c.tb == CUBLAS_OP_N ? c.k : c.n, colsB = c.tb == CUBLAS_OP_N ? c.n : c.k;
        // A leading dimension must be at least 1 even for a matrix without rows, as B is when k =
        // 0.
        const int lda = std::max(1, rowsA) + c.padA, ldb = std::max(1, rowsB) + c.padB, ldc = c.m + c.padC;
        // At least one column is made, so that k = 0 still passes a pointer to real elements.
        const auto A = random_values<T>(static_cast<size_t>(lda) * std::max(1, colsA), 1u);
        const auto B = random_values<T>(static_cast<size_t>(ldb) * std::max(1, colsB), 2u);
        std::vector<T> C(static_cast<size_t>(ldc) * c.n, kUntouched);
        const auto start = random_values<T>(C.size(), 3u);
        // Start values go into the first m rows of a column; the ldc - m padding rows below keep
        // kUntouched and reveal a write beyond m.
        for (int j = 0; j < c.n; ++j)
            for (int i = 0; i < c.m; ++i)
                C[i + j * ldc] = c.nanC ? std::numeric_limits<T>::quiet_NaN() : start[i + j * ldc];
        DeviceBuffer<T> dA(A), dB(B), dC(C);
        // The scalars are passed by host address and must have the element type of the routine, so
        // the float values of the table are converted first.
        const T alpha = c.alpha, beta = c.beta;
        ASSERT_EQ(gemm(handle, c.ta, c.tb, c.m, c.n, c.k, &alpha, dA.p, lda, dB.p, ldb, &beta, dC.p, ldc),
                  CUBLAS_STATUS_SUCCESS);
        const auto got = dC.download();
        for (int j = 0; j < c.n; ++j)
            for (int i = 0; i < ldc; ++i) {
                const size_t at = i + static_cast<size_t>(j) * ldc;
                // Padding is compared exactly, since the call has no business there, and is then
                // left out of the numeric check.
                if (i >= c.m) {
                    EXPECT_EQ(got[at], T(kUntouched)) << "padding row " << i << " of column " << j << " written";
                    continue;
                }
                // scale adds up the absolute terms. Rounding error follows their size, not that of
                // the sum, which may be near zero after cancellation.
                long double sum = 0.0L, scale = 0.0L;
                for (int l = 0; l < c.k; ++l) {
                    const long double t = op_at(A, lda, c.ta, i, l) * op_at(B, ldb, c.tb, l, j);
                    sum += t;
                    scale += std::fabs(t);
                }
                long double want = alpha * sum;
                // With beta = 0 the old C is left out altogether; multiplying by zero would not
                // do, since 0 * NaN is NaN.
                if (c.beta != 0.0f) want += beta * static_cast<long double>(C[at]);
                // The 1.0 in the bound keeps it above zero when the terms are tiny or absent, as
                // with k = 0.
                EXPECT_NEAR(got[at], static_cast<double>(want),
                            tolerance * static_cast<double>(1.0L + std::fabs(alpha) * scale + std::fabs(beta)))
                    << "C(" << i << ", " << j << ")";
            }
    }
}

// The bound is about 84 times the float machine epsilon, relative to the sum of absolute terms.
TEST_F(Cublas, SgemmMatchesNaiveLoop) { expect_gemm_matches_naive_loop<float>(handle, cublasSgemm_v2, 1e-5); }

// Same cases and loop in double. The bound is about 450 times the double epsilon, so a routine
// that worked in float inside would not pass.
TEST_F(Cublas, DgemmMatchesNaiveLoop) { expect_gemm_matches_naive_loop<double>(handle, cublasDgemm_v2, 1e-13); }

// C = alpha * op(A) * op(A)^T + beta * C, where op(A) is n x k and only the triangle named by uplo
// is written.
struct SyrkCase {
    cublasFillMode_t uplo;
    cublasOperation_t trans;
    int n, k;
    int padA, padC;  // leading dimension minus the stored rows
    double alpha, beta;
    bool nanC;  // C starts as NaN: with beta = 0 it must not be read
};

// Both triangles occur with the plain and the transposed form. The NaN case has beta = 0, and the
// case with n = 1 has nothing but a diagonal.
const SyrkCase kSyrkCases[] = {
    {CUBLAS_FILL_MODE_LOWER, CUBLAS_OP_T, 200, 700, 0, 0, -1.0 / 699.0, 1.0, false},  // a covariance, 7 x 7 tiles
    {CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_T, 70, 40, 3, 2, 1.5, 0.5, false},
    {CUBLAS_FILL_MODE_LOWER, CUBLAS_OP_N, 33, 9, 1, 4, 1.0, 0.0, true},
    {CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_N, 65, 12, 0, 1, -0.75, 2.0, false},
    {CUBLAS_FILL_MODE_LOWER, CUBLAS_OP_C, 5, 6, 2, 0, 2.0, -1.0, false},
    {CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_T, 40, 0, 0, 3, 1.0, 3.0, false},  // k = 0 scales C by beta
    {CUBLAS_FILL_MODE_LOWER, CUBLAS_OP_T, 1, 5, 0, 0, 1.0, 0.0, false},
};

// Every case against a long double loop; the other triangle and the padding are left as they were.
TEST_F(Cublas, DsyrkMatchesNaiveLoopOnItsTriangleAlone) {
    for (const SyrkCase& c : kSyrkCases) {
        const bool lower = c.uplo == CUBLAS_FILL_MODE_LOWER;
        SCOPED_TRACE(testing::Message() << (lower ? "lower " : "upper ") << op_name(c.trans) << " n " << c.n << " k "
                                        << c.k);
        const bool plain = c.trans == CUBLAS_OP_N;
        // A has n rows when taken plain and k rows when transposed; the 1 keeps the leading
        // dimension valid for k = 0.
        const int lda = std::max(1, plain ? c.n : c.k) + c.padA, ldc = c.n + c.padC;
        const auto A = random_values<double>(static_cast<size_t>(lda) * std::max(1, plain ? c.k : c.n), 4u);
        const auto start = random_values<double>(static_cast<size_t>(ldc) * c.n, 5u);
        // The whole of C starts as kUntouched and the loops below overwrite one triangle with its
        // diagonal, so the other triangle and the padding can be checked for writes.
        std::vector<double> C(start.size(), kUntouched);
        for (int j = 0; j < c.n; ++j)
            for (int i = 0; i < c.n; ++i)
                if (lower ? i >= j : i <= j)
                    C[i + j * ldc] = c.nanC ? std::numeric_limits<double>::quiet_NaN() : start[i + j * ldc];
        DeviceBuffer<double> dA(A), dC(C);
        ASSERT_EQ(cublasDsyrk_v2(handle, c.uplo, c.trans, c.n, c.k, &c.alpha, dA.p, lda, &c.beta, dC.p, ldc),
                  CUBLAS_STATUS_SUCCESS);
        const auto got = dC.download();
        // op(A)(i, l): A(i, l) plain, A(l, i) transposed.
        const auto at = [&](int i, int l) { return plain ? A[i + static_cast<size_t>(l) * lda] : A[l + static_cast<size_t>(i) * lda]; };
        for (int j = 0; j < c.n; ++j)
            for (int i = 0; i < ldc; ++i) {
                const size_t e = i + static_cast<size_t>(j) * ldc;
                // The diagonal, i == j, belongs to either triangle and is therefore not skipped.
                if (i >= c.n || (lower ? i < j : i > j)) {
                    EXPECT_EQ(got[e], kUntouched) << "C(" << i << ", " << j << ") outside the triangle written";
                    continue;
                }
                long double sum = 0.0L, scale = 0.0L;
                for (int l = 0; l < c.k; ++l) {
                    // Element (i, j) is the product of rows i and j of op(A). The cast comes
                    // before the multiplication, so the product is not first rounded to double.
                    const long double t = static_cast<long double>(at(i, l)) * at(j, l);
                    sum += t;
                    scale += std::fabs(t);
                }
                long double want = c.alpha * sum;
                if (c.beta != 0.0) want += c.beta * static_cast<long double>(C[e]);
                EXPECT_NEAR(got[e], static_cast<double>(want),
                            1e-13 * static_cast<double>(1.0L + std::fabs(c.alpha) * scale + std::fabs(c.beta)))
                    << "C(" << i << ", " << j << ")";
            }
    }
}

// The products of the principal components at the size of a real cube (22500 pixels, 188
// bands) give the same bits with 1, 2, 3, 8 and all threads: no sum may follow the partition of
// the work between threads.
TEST_F(Cublas, ProductsGiveTheSameBitsForEveryThreadCount) {
    const int pixels = 22500, bands = 188, components = 8;
    const std::vector<float> cube = random_floats(static_cast<size_t>(pixels) * bands, 21u);
    // The same samples widened, so the double products work on exactly the values of the float
    // ones.
    const std::vector<double> wide(cube.begin(), cube.end());
    const std::vector<float> ones(pixels, 1.0f), directions = random_floats(static_cast<size_t>(bands) * bands, 22u);
    DeviceBuffer<float> dCube(cube), dOnes(ones), dDirections(directions), dSums(bands),
        dCovariance(static_cast<size_t>(bands) * bands), dPlanes(static_cast<size_t>(pixels) * components);
    DeviceBuffer<double> dWide(wide), dWideCovariance(static_cast<size_t>(bands) * bands);
    // The factor of a sample covariance with its sign turned, -1 / 22499.
    const float one = 1.0f, zero = 0.0f, negative = -1.0f / (pixels - 1);
    const double wideNegative = -1.0 / (pixels - 1), wideZero = 0.0;
    // Each product, and its output as bytes.
    const std::vector<std::function<std::vector<unsigned char>()>> products = {
        [&] {
            // A transposed product with a vector of ones gives the sum of each band over all
            // pixels.
            EXPECT_EQ(cublasSgemv_v2(handle, CUBLAS_OP_T, pixels, bands, &one, dCube.p, pixels, dOnes.p, 1, &zero,
                                     dSums.p, 1), CUBLAS_STATUS_SUCCESS);
            return as_bytes(dSums.download());
        },
        [&] {
            EXPECT_EQ(cublasSgemm_v2(handle, CUBLAS_OP_T, CUBLAS_OP_N, bands, bands, pixels, &negative, dCube.p,
                                     pixels, dCube.p, pixels, &zero, dCovariance.p, bands), CUBLAS_STATUS_SUCCESS);
            return as_bytes(dCovariance.download());
        },
        [&] {
            EXPECT_EQ(cublasDgemm_v2(handle, CUBLAS_OP_T, CUBLAS_OP_N, bands, bands, pixels, &wideNegative, dWide.p,
                                     pixels, dWide.p, pixels, &wideZero, dWideCovariance.p, bands),
                      CUBLAS_STATUS_SUCCESS);
            return as_bytes(dWideCovariance.download());
        },
        [&] {
            // Writes the lower triangle into the buffer that the Dgemm product filled. The upper
            // triangle keeps the Dgemm values through all runs of this product, so comparing the
            // whole buffer is still valid.
            EXPECT_EQ(cublasDsyrk_v2(handle, CUBLAS_FILL_MODE_LOWER, CUBLAS_OP_T, bands, pixels, &wideNegative, dWide.p,
                                     pixels, &wideZero, dWideCovariance.p, bands),
                      CUBLAS_STATUS_SUCCESS);
            return as_bytes(dWideCovariance.download());
        },
        [&] {
            // Projects the pixels on the first 8 rows of the directions. The leading dimension
            // stays at 188, the stored rows of the matrix, although B's transposed form uses 188
            // of its columns and 8 of its rows.
            EXPECT_EQ(cublasSgemm_v2(handle, CUBLAS_OP_N, CUBLAS_OP_T, pixels, components, bands, &one, dCube.p,
                                     pixels, dDirections.p, bands, &zero, dPlanes.p, pixels), CUBLAS_STATUS_SUCCESS);
            return as_bytes(dPlanes.download());
        },
    };
    const int saved = omp_get_max_threads();
    for (size_t p = 0; p < products.size(); ++p) {
        omp_set_num_threads(1);
        const std::vector<unsigned char> first = products[p]();
        // Asks for the number of processors, because omp_get_max_threads would return the 1 set
        // just above.
        for (int threads : {2, 3, 8, omp_get_num_procs()}) {
            omp_set_num_threads(threads);
            // EXPECT_TRUE on the comparison avoids printing the two large byte vectors when they
            // differ.
            EXPECT_TRUE(products[p]() == first) << "product " << p << " differs with " << threads << " threads";
        }
    }
    // The thread count is process-wide for later calls from this thread, so it is put back for the
    // tests that follow.
    omp_set_num_threads(saved);
}

// The components' product taken chunk by chunk of pixels (each chunk's rows copied out, as a chunk
// read from the host is, and their products written at the chunk's rows of the planes) gives the
// bits of the product over the whole cube: each output element's sum runs over the bands alike.
TEST_F(Cublas, ProjectionChunkByChunkGivesTheBitsOfTheWholeProduct) {
    // 22500 pixels make chunks of 8192, 8192 and 6116, so a short last chunk is covered.
    const int pixels = 22500, bands = 188, components = 8, chunkPixels = 8192;
    const std::vector<float> cube = random_floats(static_cast<size_t>(pixels) * bands, 23u);
    const std::vector<float> directions = random_floats(static_cast<size_t>(bands) * bands, 24u);
    DeviceBuffer<float> dCube(cube), dDirections(directions), dWhole(static_cast<size_t>(pixels) * components),
        dChunked(static_cast<size_t>(pixels) * components), dChunk(static_cast<size_t>(chunkPixels) * bands);
    const float one = 1.0f, zero = 0.0f;
    ASSERT_EQ(cublasSgemm_v2(handle, CUBLAS_OP_N, CUBLAS_OP_T, pixels, components, bands, &one, dCube.p, pixels,
                             dDirections.p, bands, &zero, dWhole.p, pixels), CUBLAS_STATUS_SUCCESS);
    for (int first = 0; first < pixels; first += chunkPixels) {
        const int count = std::min(chunkPixels, pixels - first);
        // Pixels are the rows of a column-major matrix, so a chunk is not contiguous: one piece is
        // copied from every band. They are packed count apart, which is why the product below
        // takes count as its leading dimension; the last chunk uses 6116, not 8192.
        for (int j = 0; j < bands; ++j)
            ASSERT_EQ(cudaMemcpy(dChunk.p + static_cast<size_t>(j) * count, dCube.p + static_cast<size_t>(j) * pixels + first,
                                 count * sizeof(float), cudaMemcpyDeviceToDevice), cudaSuccess);
        // The output starts at row first but keeps the leading dimension of the whole planes, so
        // the chunk's 8 columns land in their places among the rows of the other chunks.
        ASSERT_EQ(cublasSgemm_v2(handle, CUBLAS_OP_N, CUBLAS_OP_T, count, components, bands, &one, dChunk.p, count,
                                 dDirections.p, bands, &zero, dChunked.p + first, pixels), CUBLAS_STATUS_SUCCESS);
    }
    EXPECT_TRUE(as_bytes(dChunked.download()) == as_bytes(dWhole.download()));
}

// y = alpha * op(A) * x + beta * y, with A stored as m x n whatever the operation.
struct GemvCase {
    cublasOperation_t t;
    int m, n;
    int padA;
    // Steps between vector elements; a negative one walks the vector from its far end.
    int incx, incy;
    float alpha, beta;
};

// Steps of 2, 3, -1 and -2 are mixed with plain ones, and lengths differ between x and y in every
// case.
const GemvCase kGemvCases[] = {
    {CUBLAS_OP_N, 5, 3, 2, 1, 1, 2.0f, 0.5f},
    {CUBLAS_OP_T, 1000, 8, 0, 1, 1, 1.0f, 0.0f},  // band sums over all pixels
    {CUBLAS_OP_T, 6, 4, 3, 2, 3, -1.0f, 1.0f},
    {CUBLAS_OP_N, 4, 6, 0, -1, 2, 1.0f, 0.0f},
    {CUBLAS_OP_C, 7, 5, 1, 1, -2, 0.5f, 2.0f},
    {CUBLAS_OP_N, 300, 200, 11, 1, 1, 1.0f, 0.0f},
};

// Position of logical element i of a strided vector of n elements; negative strides run from the end.
size_t strided(int i, int n, int inc) {
    // With n = 4 and inc = -1, element 0 sits at position 3 and element 3 at 0. With n = 5 and inc
    // = -2, element 0 sits at position 8. The result is never negative, so it indexes from the
    // start of the buffer.
    return inc > 0 ? static_cast<size_t>(i) * inc : static_cast<size_t>(n - 1 - i) * -inc;
}

TEST_F(Cublas, SgemvMatchesNaiveLoop) {
    for (const GemvCase& c : kGemvCases) {
        SCOPED_TRACE(testing::Message() << op_name(c.t) << " m " << c.m << " n " << c.n << " incx " << c.incx
                                        << " incy " << c.incy);
        const int lda = c.m + c.padA;
        // x has as many elements as op(A) has columns and y as many as it has rows, so the two
        // lengths swap under a transpose.
        const int lenX = c.t == CUBLAS_OP_N ? c.n : c.m, lenY = c.t == CUBLAS_OP_N ? c.m : c.n;
        const auto A = random_floats(static_cast<size_t>(lda) * c.n, 4u);
        const auto x = random_floats(static_cast<size_t>(lenX) * std::abs(c.incx), 5u);
        // Holds abs(incy) slots per element; those between the elements keep kUntouched and serve
        // as the check for stray writes.
        std::vector<float> y(static_cast<size_t>(lenY) * std::abs(c.incy), kUntouched);
        // start is indexed by logical element, not by position in y, so the expected value below
        // can use start[i] for either direction.
        const auto start = random_floats(lenY, 6u);
        for (int i = 0; i < lenY; ++i) y[strided(i, lenY, c.incy)] = start[i];
        DeviceBuffer<float> dA(A), dx(x), dy(y);
        ASSERT_EQ(cublasSgemv_v2(handle, c.t, c.m, c.n, &c.alpha, dA.p, lda, dx.p, c.incx, &c.beta, dy.p, c.incy),
                  CUBLAS_STATUS_SUCCESS);
        const auto got = dy.download();
        // Marks the positions that belong to y, so the last loop can demand the fill value at the
        // remaining ones.
        std::vector<bool> isElement(y.size(), false);
        for (int i = 0; i < lenY; ++i) {
            const size_t at = strided(i, lenY, c.incy);
            isElement[at] = true;
            double sum = 0.0, scale = 0.0;
            for (int l = 0; l < lenX; ++l) {
                const double t = op_at(A, lda, c.t, i, l) * x[strided(l, lenX, c.incx)];
                sum += t;
                scale += std::fabs(t);
            }
            // The old y may enter even for beta = 0, since this table has no NaN start values.
            const double want = c.alpha * sum + double(c.beta) * start[i];
            EXPECT_NEAR(got[at], want, 1e-5 * (1.0 + std::fabs(c.alpha) * scale + std::fabs(c.beta))) << "y " << i;
        }
        for (size_t at = 0; at < got.size(); ++at)
            if (!isElement[at]) EXPECT_EQ(got[at], kUntouched) << "gap " << at << " of y written";
    }
}

TEST_F(Cublas, ArgumentChecks) {
    DeviceBuffer<float> a(std::vector<float>(64, 1.0f)), b(std::vector<float>(64, 1.0f));
    DeviceBuffer<float> c(std::vector<float>(64, kUntouched));
    // Separate double buffers for Dsyrk, with the same fill in the output.
    DeviceBuffer<double> wa(std::vector<double>(64, 1.0)), wc(std::vector<double>(64, kUntouched));
    const float one = 1.0f, zero = 0.0f;
    const double wideOne = 1.0, wideZero = 0.0;
    // A value outside the three operations of the enumeration.
    const auto bad = static_cast<cublasOperation_t>(7);
    struct Case {
        const char* what;
        cublasStatus_t got, want;
    };
    // The calls run while this array is being built, in the order written; the loop after it only
    // compares the stored statuses. A crash in one call would therefore show no case name.
    const Case cases[] = {
        {"gemm negative m", cublasSgemm_v2(handle, CUBLAS_OP_N, CUBLAS_OP_N, -1, 2, 2, &one, a.p, 2, b.p, 2, &zero,
                                           c.p, 2), CUBLAS_STATUS_INVALID_VALUE},
        {"gemm negative k", cublasSgemm_v2(handle, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, -1, &one, a.p, 2, b.p, 2, &zero,
                                           c.p, 2), CUBLAS_STATUS_INVALID_VALUE},
        {"gemm lda below m", cublasSgemm_v2(handle, CUBLAS_OP_N, CUBLAS_OP_N, 4, 2, 2, &one, a.p, 3, b.p, 2, &zero,
                                            c.p, 4), CUBLAS_STATUS_INVALID_VALUE},
        {"gemm lda below k (A transposed)", cublasSgemm_v2(handle, CUBLAS_OP_T, CUBLAS_OP_N, 2, 2, 4, &one, a.p, 3,
                                                           b.p, 4, &zero, c.p, 2), CUBLAS_STATUS_INVALID_VALUE},
        {"gemm ldb below n (B transposed)", cublasSgemm_v2(handle, CUBLAS_OP_N, CUBLAS_OP_T, 2, 4, 2, &one, a.p, 2,
                                                           b.p, 3, &zero, c.p, 2), CUBLAS_STATUS_INVALID_VALUE},
        {"gemm ldc below m", cublasSgemm_v2(handle, CUBLAS_OP_N, CUBLAS_OP_N, 4, 2, 2, &one, a.p, 4, b.p, 2, &zero,
                                            c.p, 3), CUBLAS_STATUS_INVALID_VALUE},
        {"gemm lda 0 with m 0", cublasSgemm_v2(handle, CUBLAS_OP_N, CUBLAS_OP_N, 0, 2, 2, &one, a.p, 0, b.p, 2,
                                               &zero, c.p, 1), CUBLAS_STATUS_INVALID_VALUE},
        {"gemm bad operation", cublasSgemm_v2(handle, bad, CUBLAS_OP_N, 2, 2, 2, &one, a.p, 2, b.p, 2, &zero, c.p,
                                              2), CUBLAS_STATUS_INVALID_VALUE},
        {"gemm null alpha", cublasSgemm_v2(handle, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, nullptr, a.p, 2, b.p, 2,
                                           &zero, c.p, 2), CUBLAS_STATUS_INVALID_VALUE},
        {"gemm null handle", cublasSgemm_v2(nullptr, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, &one, a.p, 2, b.p, 2, &zero,
                                            c.p, 2), CUBLAS_STATUS_NOT_INITIALIZED},
        {"gemm m 0", cublasSgemm_v2(handle, CUBLAS_OP_N, CUBLAS_OP_N, 0, 2, 2, &one, a.p, 1, b.p, 2, &zero, c.p, 1),
         CUBLAS_STATUS_SUCCESS},
        {"gemm n 0", cublasSgemm_v2(handle, CUBLAS_OP_N, CUBLAS_OP_N, 2, 0, 2, &one, a.p, 2, b.p, 2, &zero, c.p, 2),
         CUBLAS_STATUS_SUCCESS},
        {"gemv negative n", cublasSgemv_v2(handle, CUBLAS_OP_N, 2, -1, &one, a.p, 2, b.p, 1, &zero, c.p, 1),
         CUBLAS_STATUS_INVALID_VALUE},
        {"gemv lda below m", cublasSgemv_v2(handle, CUBLAS_OP_T, 4, 2, &one, a.p, 3, b.p, 1, &zero, c.p, 1),
         CUBLAS_STATUS_INVALID_VALUE},
        {"gemv incx 0", cublasSgemv_v2(handle, CUBLAS_OP_N, 2, 2, &one, a.p, 2, b.p, 0, &zero, c.p, 1),
         CUBLAS_STATUS_INVALID_VALUE},
        {"gemv incy 0", cublasSgemv_v2(handle, CUBLAS_OP_N, 2, 2, &one, a.p, 2, b.p, 1, &zero, c.p, 0),
         CUBLAS_STATUS_INVALID_VALUE},
        {"gemv bad operation", cublasSgemv_v2(handle, bad, 2, 2, &one, a.p, 2, b.p, 1, &zero, c.p, 1),
         CUBLAS_STATUS_INVALID_VALUE},
        {"gemv null beta", cublasSgemv_v2(handle, CUBLAS_OP_N, 2, 2, &one, a.p, 2, b.p, 1, nullptr, c.p, 1),
         CUBLAS_STATUS_INVALID_VALUE},
        {"gemv null handle", cublasSgemv_v2(nullptr, CUBLAS_OP_N, 2, 2, &one, a.p, 2, b.p, 1, &zero, c.p, 1),
         CUBLAS_STATUS_NOT_INITIALIZED},
        {"gemv m 0", cublasSgemv_v2(handle, CUBLAS_OP_T, 0, 3, &one, a.p, 1, b.p, 1, &zero, c.p, 1),
         CUBLAS_STATUS_SUCCESS},
        {"destroy null handle", cublasDestroy_v2(nullptr), CUBLAS_STATUS_NOT_INITIALIZED},
        {"syrk negative n", cublasDsyrk_v2(handle, CUBLAS_FILL_MODE_LOWER, CUBLAS_OP_T, -1, 2, &wideOne, wa.p, 2,
                                           &wideZero, wc.p, 1), CUBLAS_STATUS_INVALID_VALUE},
        {"syrk negative k", cublasDsyrk_v2(handle, CUBLAS_FILL_MODE_LOWER, CUBLAS_OP_T, 2, -1, &wideOne, wa.p, 2,
                                           &wideZero, wc.p, 2), CUBLAS_STATUS_INVALID_VALUE},
        {"syrk lda below k (transposed)", cublasDsyrk_v2(handle, CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_T, 2, 4, &wideOne,
                                                         wa.p, 3, &wideZero, wc.p, 2), CUBLAS_STATUS_INVALID_VALUE},
        {"syrk lda below n", cublasDsyrk_v2(handle, CUBLAS_FILL_MODE_LOWER, CUBLAS_OP_N, 4, 2, &wideOne, wa.p, 3,
                                            &wideZero, wc.p, 4), CUBLAS_STATUS_INVALID_VALUE},
        {"syrk ldc below n", cublasDsyrk_v2(handle, CUBLAS_FILL_MODE_LOWER, CUBLAS_OP_T, 4, 2, &wideOne, wa.p, 2,
                                            &wideZero, wc.p, 3), CUBLAS_STATUS_INVALID_VALUE},
        {"syrk bad fill mode", cublasDsyrk_v2(handle, static_cast<cublasFillMode_t>(2), CUBLAS_OP_T, 2, 2, &wideOne,
                                              wa.p, 2, &wideZero, wc.p, 2), CUBLAS_STATUS_INVALID_VALUE},
        {"syrk bad operation", cublasDsyrk_v2(handle, CUBLAS_FILL_MODE_LOWER, bad, 2, 2, &wideOne, wa.p, 2,
                                              &wideZero, wc.p, 2), CUBLAS_STATUS_INVALID_VALUE},
        {"syrk null alpha", cublasDsyrk_v2(handle, CUBLAS_FILL_MODE_LOWER, CUBLAS_OP_T, 2, 2, nullptr, wa.p, 2,
                                           &wideZero, wc.p, 2), CUBLAS_STATUS_INVALID_VALUE},
        {"syrk null handle", cublasDsyrk_v2(nullptr, CUBLAS_FILL_MODE_LOWER, CUBLAS_OP_T, 2, 2, &wideOne, wa.p, 2,
                                            &wideZero, wc.p, 2), CUBLAS_STATUS_NOT_INITIALIZED},
        {"syrk n 0", cublasDsyrk_v2(handle, CUBLAS_FILL_MODE_LOWER, CUBLAS_OP_T, 0, 2, &wideOne, wa.p, 2, &wideZero,
                                    wc.p, 1), CUBLAS_STATUS_SUCCESS},
        {"create into null", cublasCreate_v2(nullptr), CUBLAS_STATUS_INVALID_VALUE},
    };
    // Bad sizes, steps, modes and null scalars give INVALID_VALUE, a null handle gives
    // NOT_INITIALIZED, and m, n of zero gives SUCCESS. The leading dimension is checked even for
    // an empty product: lda 0 with m 0 is refused because the least allowed is 1.
    for (const Case& k : cases) EXPECT_EQ(k.got, k.want) << k.what;
    // The successful empty calls must not write either. The gemv with m = 0 and n = 3 has a y of
    // three elements and beta = 0, yet y is expected to stay as it was and not be set to zero.
    for (float v : c.download()) ASSERT_EQ(v, kUntouched) << "a refused or empty call wrote its output";
    for (double v : wc.download()) ASSERT_EQ(v, kUntouched) << "a refused or empty syrk wrote its output";
}

// A second handle is created while the fixture's is alive; it is destroyed here, and the fixture's
// own in TearDown.
TEST_F(Cublas, HandlesAreDistinct) {
    cublasHandle_t other = nullptr;
    ASSERT_EQ(cublasCreate_v2(&other), CUBLAS_STATUS_SUCCESS);
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, handle);
    EXPECT_EQ(cublasDestroy_v2(other), CUBLAS_STATUS_SUCCESS);
}

struct IcamaxCase {
    const char* what;
    std::vector<cuComplex> x;
    // want counts from 1 in logical elements, and 0 means that there was nothing to search.
    int n, incx, want;
};

TEST_F(Cublas, IcamaxFindsFirstLargestAbsoluteSum) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // In the modulus case, (-3, 3) has the sum 6 but a modulus of about 4.24, and still beats (0,
    // 5.5). With stride 2 the winner lies at array index 2 but is entry 2 counted from 1. A
    // leading NaN stays the answer because no later value compares greater than it.
    const IcamaxCase cases[] = {
        {"single element", {{-2.0f, 0.0f}}, 1, 1, 1},
        {"largest real part", {{1.0f, 0.0f}, {-4.0f, 0.0f}, {3.0f, 0.0f}}, 3, 1, 2},
        {"largest imaginary part", {{0.0f, 1.0f}, {0.0f, 2.0f}, {0.0f, -5.0f}}, 3, 1, 3},
        {"|re| + |im|, not the modulus", {{5.0f, 0.0f}, {3.0f, -3.0f}}, 2, 1, 2},
        {"modulus larger but sum smaller", {{-3.0f, 3.0f}, {0.0f, 5.5f}, {4.0f, 0.0f}}, 3, 1, 1},
        {"tie keeps the first", {{1.0f, 1.5f}, {-3.0f, 0.0f}, {0.0f, -3.0f}, {2.0f, 1.0f}}, 4, 1, 2},
        {"stride 2 skips the gaps", {{1.0f, 0.0f}, {9.0f, 9.0f}, {2.0f, 0.0f}, {9.0f, 9.0f}, {1.5f, 0.0f}}, 3, 2, 2},
        {"n limits the search", {{1.0f, 0.0f}, {2.0f, 0.0f}, {7.0f, 0.0f}}, 2, 1, 2},
        {"NaN never wins", {{1.0f, 0.0f}, {nan, 0.0f}, {2.0f, 0.0f}}, 3, 1, 3},
        {"NaN first is the answer", {{nan, 0.0f}, {5.0f, 0.0f}}, 2, 1, 1},
        {"n 0", {{1.0f, 0.0f}}, 0, 1, 0},
        {"n negative", {{1.0f, 0.0f}}, -3, 1, 0},
        {"incx 0", {{1.0f, 0.0f}, {2.0f, 0.0f}}, 2, 0, 0},
        {"incx negative", {{1.0f, 0.0f}, {2.0f, 0.0f}}, 2, -1, 0},
    };
    for (const IcamaxCase& c : cases) {
        DeviceBuffer<cuComplex> d(c.x);
        // Starts at -1 so that the expected 0 of the empty searches has to be written by the call.
        int result = -1;
        // A zero or negative n or incx is not an error here, unlike a zero step in Sgemv: the
        // status is SUCCESS and the index 0.
        EXPECT_EQ(cublasIcamax_v2(handle, c.n, d.p, c.incx, &result), CUBLAS_STATUS_SUCCESS) << c.what;
        EXPECT_EQ(result, c.want) << c.what;
    }
}

// Large enough for the parallel search: the maximum appears twice, far apart, and once more
// in a later part with the same |re| + |im| but another split between re and im.
TEST_F(Cublas, IcamaxKeepsFirstIndexAcrossParallelParts) {
    const int n = 1 << 21;
    std::vector<cuComplex> x(n);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // Both parts lie between -1 and 1, so a random element's sum is at most 2 and cannot rival the
    // planted sums of 4.
    for (auto& z : x) z = make_cuComplex(u(rng), u(rng));
    x[1500001] = make_cuComplex(-3.0f, 1.0f);
    x[1900000] = make_cuComplex(4.0f, 0.0f);
    // Planted after the two later ones in code, but first in the array. Index 700003 is reported
    // as 700004, since results count from 1.
    x[700003] = make_cuComplex(2.0f, -2.0f);
    DeviceBuffer<cuComplex> d(x);
    int result = 0;
    ASSERT_EQ(cublasIcamax_v2(handle, n, d.p, 1, &result), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(result, 700004);
    // A tie at the very first element must win over the three others, which shows that an earlier
    // part's answer is preferred.
    x[0] = make_cuComplex(0.0f, 4.0f);
    d.upload(x);
    ASSERT_EQ(cublasIcamax_v2(handle, n, d.p, 1, &result), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(result, 1);
    // Starting at element 1 with step 2 visits the odd positions, the last being 1 + 2 * (n / 2 -
    // 1) = n - 1, just inside the array. The ties at 0 and 1900000 are even and drop out, which
    // leaves 700003 ahead of 1500001.
    ASSERT_EQ(cublasIcamax_v2(handle, n / 2, d.p + 1, 2, &result), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(result, 350002);  // element 700003 is entry 350001 (0-based) of the odd positions
}

TEST_F(Cublas, IcamaxRefusesNullHandleAndResult) {
    DeviceBuffer<cuComplex> d(std::vector<cuComplex>(4, make_cuComplex(1.0f, 0.0f)));
    int result = -1;
    EXPECT_EQ(cublasIcamax_v2(nullptr, 4, d.p, 1, &result), CUBLAS_STATUS_NOT_INITIALIZED);
    // A refused call must leave the result alone, so it still holds the starting -1.
    EXPECT_EQ(result, -1);
    EXPECT_EQ(cublasIcamax_v2(handle, 4, d.p, 1, nullptr), CUBLAS_STATUS_INVALID_VALUE);
}

}  // namespace
