// cuSOLVER dense of the platform: Sgesvd and Dgesvd reconstruct A = U·S·VT with descending
// singular values and orthonormal factors, give known singular values and the same bits
// whatever the thread count, and refuse bad arguments.
#include <cusolverDn.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "device_buffer.h"
#include "random_values.h"

namespace {

// Runs the singular value decomposition on generated matrices and judges what comes back on the
// host. The fixture opens a fresh solver handle for each test and closes it afterwards. Data goes
// from a host vector into a DeviceBuffer, through gesvd, and back through download, with matrices
// stored column by column. The solver overwrites its input matrix, so the host vector stays the
// reference and each decomposition starts from a newly filled buffer. Checks shared by both
// precisions are templates that take the handle and a struct naming the functions and the
// tolerance.
class Cusolver : public testing::Test {
  protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on with a
    // handle that was not created.
    void SetUp() override { ASSERT_EQ(cusolverDnCreate(&handle), CUSOLVER_STATUS_SUCCESS); }
    void TearDown() override { EXPECT_EQ(cusolverDnDestroy(handle), CUSOLVER_STATUS_SUCCESS); }
    cusolverDnHandle_t handle = nullptr;
};

// Largest |(QᵀQ − I)(i, j)| of the n x n block of Q (column-major, leading dimension ld),
// taking Q's columns (byRows false) or its rows (byRows true) as the vectors.
template <class T>
double orthonormality_error(const std::vector<T>& Q, int n, int ld, bool byRows) {
    double e = 0.0;
    for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b) {
            // The sum is kept in long double so that rounding in the check itself stays small
            // beside the double tolerance of 1e-12.
            long double dot = 0.0L;
            for (int l = 0; l < n; ++l)
                dot += byRows ? static_cast<long double>(Q[a + l * ld]) * Q[b + l * ld]
                              : static_cast<long double>(Q[l + a * ld]) * Q[l + b * ld];
            // The expected product is 1 for a vector with itself and 0 for two different ones, so
            // one maximum covers both unit length and orthogonality.
            e = std::max(e, static_cast<double>(std::fabs(dot - (a == b ? 1.0L : 0.0L))));
        }
    return e;
}

// One matrix shape. The rows must not be fewer than the columns, because the solver refuses wide
// matrices.
struct SvdCase {
    int m, n;
    int pad;  // leading dimensions exceed the rows by this much
};

// The solver's two precisions, for tests that run on both.
struct SinglePrecision {
    using T = float;
    // Holding the entry points as constants lets a template call Precision::gesvd with the same
    // argument list for either element type.
    static constexpr auto bufferSize = cusolverDnSgesvd_bufferSize;
    static constexpr auto gesvd = cusolverDnSgesvd;
    static constexpr double eps = 1e-5;
};
struct DoublePrecision {
    using T = double;
    static constexpr auto bufferSize = cusolverDnDgesvd_bufferSize;
    static constexpr auto gesvd = cusolverDnDgesvd;
    static constexpr double eps = 1e-12;
};


// Decomposes random matrices of several shapes and multiplies the factors back together. It
// returns void because the ASSERT macros inside leave the function with a plain return.
template <class Precision>
void expect_factors_reconstruct_the_matrix(cusolverDnHandle_t handle) {
    using T = typename Precision::T;
    const double eps = Precision::eps;
    // The list mixes square, tall and 1 x 1 matrices, with and without padding. Padded cases catch
    // code that takes the row count for the leading dimension.
    const SvdCase cases[] = {{3, 3, 0}, {8, 8, 0}, {64, 64, 0}, {10, 4, 0}, {10, 4, 3}, {1, 1, 0}, {5, 5, 2}};
    for (const SvdCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.m << " x " << c.n << ", padding " << c.pad);
        // For 10 x 4 with padding 3 this gives lda = ldu = 13 and ldvt = 7. VT is n x n, so its
        // leading dimension grows from n and not from m.
        const int lda = c.m + c.pad, ldu = c.m + c.pad, ldvt = c.n + c.pad;
        const auto A = random_values<T>(static_cast<size_t>(lda) * c.n, 17u + c.m);
        // U gets m columns and VT gets n because job 'A' asks for the full square factors. Only dA
        // starts with contents that matter; the other buffers are outputs.
        DeviceBuffer<T> dA(A), dS(c.n), dU(static_cast<size_t>(ldu) * c.m), dVT(static_cast<size_t>(ldvt) * c.n);
        DeviceBuffer<int> info(1);
        int lwork = 0;
        // The workspace size has to be asked for first, since the buffer made from it is passed to
        // gesvd together with the same lwork.
        ASSERT_EQ(Precision::bufferSize(handle, c.m, c.n, &lwork), CUSOLVER_STATUS_SUCCESS);
        ASSERT_GT(lwork, 0);
        DeviceBuffer<T> work(lwork);
        ASSERT_EQ(Precision::gesvd(handle, 'A', 'A', c.m, c.n, dA.p, lda, dS.p, dU.p, ldu, dVT.p, ldvt, work.p,
                                   lwork, nullptr, info.p),
                  CUSOLVER_STATUS_SUCCESS);
        // The status word lives in device memory and is separate from the returned status. Zero
        // means that the iteration converged.
        EXPECT_EQ(info.download()[0], 0);
        const auto S = dS.download(), U = dU.download(), VT = dVT.download();
        for (int i = 0; i < c.n; ++i) {
            // Signs belong in U and VT, so even a matrix with negative entries must give values of
            // zero or more.
            EXPECT_GE(S[i], 0.0) << "singular value " << i;
            if (i > 0) EXPECT_GE(S[i - 1], S[i]) << "singular values not descending at " << i;
        }
        // U holds its vectors in columns and VT in rows, hence the different last argument. All m
        // columns of U are checked, including those beyond n that have no singular value.
        EXPECT_LE(orthonormality_error(U, c.m, ldu, false), eps);
        EXPECT_LE(orthonormality_error(VT, c.n, ldvt, true), eps);
        double e = 0.0;
        for (int i = 0; i < c.m; ++i)
            for (int j = 0; j < c.n; ++j) {
                long double sum = 0.0L;
                // The sum stops at n because there are only n singular values. In the 10 x 4 case
                // columns 4 to 9 of U add nothing to the product.
                for (int l = 0; l < c.n; ++l) sum += static_cast<long double>(U[i + l * ldu]) * S[l] * VT[l + j * ldvt];
                e = std::max(e, static_cast<double>(std::fabs(sum - A[i + j * lda])));
            }
        // Rounding error grows with the size of the matrix, so the bound scales with the largest
        // singular value S[0]. The added 1 keeps it from vanishing for a tiny matrix.
        EXPECT_LE(e, 2 * eps * (1.0 + S[0]));
        // A is overwritten inside its columns; rows beyond m stay as they were.
        const auto after = dA.download();
        for (int j = 0; j < c.n; ++j)
            for (int i = c.m; i < lda; ++i) EXPECT_EQ(after[i + j * lda], A[i + j * lda]);
    }
}

TEST_F(Cusolver, SgesvdFactorsReconstructTheMatrix) { expect_factors_reconstruct_the_matrix<SinglePrecision>(handle); }

TEST_F(Cusolver, DgesvdFactorsReconstructTheMatrix) { expect_factors_reconstruct_the_matrix<DoublePrecision>(handle); }

// A bands x bands negated covariance of a real cube's size decomposes into the same bits with
// 1, 2, 3, 8 and all threads.
template <class Precision>
void expect_same_bits_for_every_thread_count(cusolverDnHandle_t handle) {
    using T = typename Precision::T;
    const int P = 400, B = 188;
    // The samples are double for both precisions, so the float and double runs decompose the same
    // covariance, rounded only when it is stored in C.
    const auto X = random_values<double>(static_cast<size_t>(P) * B, 9u);
    std::vector<T> C(static_cast<size_t>(B) * B);
    for (int i = 0; i < B; ++i)
        for (int j = 0; j < B; ++j) {
            double s = 0.0;
            for (int p = 0; p < P; ++p) s += X[p + i * P] * X[p + j * P];
            C[i + j * B] = static_cast<T>(-s / (P - 1));
        }
    // Returns S, U and VT joined in one vector of 188 + 2 * 188 * 188 = 70876 values, so a single
    // comparison covers the whole result. It uses EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    const auto decompose = [&] {
        // C is uploaded again on every call because the previous decomposition overwrote its
        // device copy.
        DeviceBuffer<T> dC(C), dS(B), dU(static_cast<size_t>(B) * B), dVT(static_cast<size_t>(B) * B);
        DeviceBuffer<int> info(1);
        EXPECT_EQ(Precision::gesvd(handle, 'A', 'A', B, B, dC.p, B, dS.p, dU.p, B, dVT.p, B, nullptr, 0, nullptr,
                                   info.p),
                  CUSOLVER_STATUS_SUCCESS);
        std::vector<T> all = dS.download(), U = dU.download(), VT = dVT.download();
        all.insert(all.end(), U.begin(), U.end());
        all.insert(all.end(), VT.begin(), VT.end());
        return all;
    };
    // The OpenMP thread count is a process-wide setting here, so it is saved now and restored at
    // the end for the tests that follow.
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    const std::vector<T> first = decompose();
    for (int threads : {2, 3, 8, omp_get_num_procs()}) {
        omp_set_num_threads(threads);
        const std::vector<T> again = decompose();
        // Comparing bytes is stricter than comparing values: 0.0 and -0.0 are equal as numbers but
        // differ here.
        EXPECT_EQ(std::memcmp(again.data(), first.data(), first.size() * sizeof(T)), 0) << threads << " threads";
    }
    omp_set_num_threads(saved);
}

TEST_F(Cusolver, SgesvdGivesTheSameBitsForEveryThreadCount) {
    expect_same_bits_for_every_thread_count<SinglePrecision>(handle);
}

TEST_F(Cusolver, DgesvdGivesTheSameBitsForEveryThreadCount) {
    expect_same_bits_for_every_thread_count<DoublePrecision>(handle);
}

// A diagonal matrix with a permutation and signs: its singular values are the sorted moduli.
TEST_F(Cusolver, SgesvdGivesKnownSingularValuesForEveryJob) {
    const int n = 4;
    std::vector<float> A(n * n, 0.0f);
    // Each row and each column holds exactly one nonzero, so AᵀA is diagonal with the squares
    // 0.25, 4, 9 and 49. Their roots in descending order are the wanted 7, 3, 2 and 0.5.
    A[0 + 2 * n] = -3.0f;
    A[1 + 0 * n] = 0.5f;
    A[2 + 3 * n] = 7.0f;
    A[3 + 1 * n] = -2.0f;
    const float want[] = {7.0f, 3.0f, 2.0f, 0.5f};
    // The values must not depend on which factors are requested. The last pair checks that
    // lower-case letters are accepted, and 'O' asks for U to be written over A.
    const char jobs[][2] = {{'A', 'A'}, {'S', 'S'}, {'N', 'N'}, {'N', 'A'}, {'A', 'N'}, {'O', 'A'}, {'a', 'n'}};
    for (const auto& job : jobs) {
        SCOPED_TRACE(testing::Message() << "jobs " << job[0] << job[1]);
        DeviceBuffer<float> dA(A), dS(n), dU(n * n), dVT(n * n), rwork(n - 1);
        DeviceBuffer<int> info(1);
        // No workspace from the caller: the solver provides its own.
        ASSERT_EQ(cusolverDnSgesvd(handle, job[0], job[1], n, n, dA.p, n, dS.p, dU.p, n, dVT.p, n, nullptr, 0,
                                   rwork.p, info.p),
                  CUSOLVER_STATUS_SUCCESS);
        EXPECT_EQ(info.download()[0], 0);
        const auto S = dS.download();
        for (int i = 0; i < n; ++i) EXPECT_NEAR(S[i], want[i], 1e-6) << i;
    }
}

// The decomposition the components need: the negated covariance −XᵀX/(P − 1) is symmetric
// negative semi-definite, so VT's rows are its eigenvectors and U = −VTᵀ.
TEST_F(Cusolver, SgesvdOfNegatedCovariance) {
    const int P = 50, B = 8;
    const auto X = random_floats(static_cast<size_t>(P) * B, 5u);
    std::vector<float> C(B * B);
    for (int i = 0; i < B; ++i)
        for (int j = 0; j < B; ++j) {
            double s = 0.0;
            for (int p = 0; p < P; ++p) s += double(X[p + i * P]) * X[p + j * P];
            // C is symmetric, so it does not matter whether i is taken as row or column when it is
            // filled.
            C[i + j * B] = static_cast<float>(-s / (P - 1));
        }
    DeviceBuffer<float> dC(C), dS(B), dU(B * B), dVT(B * B);
    DeviceBuffer<int> info(1);
    int lwork = 0;
    ASSERT_EQ(cusolverDnSgesvd_bufferSize(handle, B, B, &lwork), CUSOLVER_STATUS_SUCCESS);
    DeviceBuffer<float> work(lwork);
    ASSERT_EQ(cusolverDnSgesvd(handle, 'A', 'A', B, B, dC.p, B, dS.p, dU.p, B, dVT.p, B, work.p, lwork, nullptr,
                               info.p),
              CUSOLVER_STATUS_SUCCESS);
    const auto S = dS.download(), U = dU.download(), VT = dVT.download();
    for (int k = 0; k < B; ++k) {
        // C·v_k = −S_k·v_k for the k-th row v_k of VT.
        for (int i = 0; i < B; ++i) {
            double cv = 0.0;
            for (int j = 0; j < B; ++j) cv += double(C[i + j * B]) * VT[k + j * B];
            // VT[k + j * B] walks along row k of VT. The minus sign appears because singular
            // values are not negative while the eigenvalues of C are not positive.
            EXPECT_NEAR(cv, -double(S[k]) * VT[k + i * B], 1e-5) << "vector " << k << " row " << i;
            // From C = U·S·VT and C·v_k = −S_k·v_k it follows that u_k = −v_k wherever S_k is
            // above zero. This fixes the sign of U relative to VT.
            EXPECT_NEAR(U[i + k * B], -VT[k + i * B], 1e-4) << "vector " << k << " row " << i;
        }
    }
}

TEST_F(Cusolver, RefusesBadArguments) {
    DeviceBuffer<float> a(64), s(8), u(64), vt(64), work(256);
    DeviceBuffer<double> wide(64), wideS(8), wideU(64), wideVT(64);
    DeviceBuffer<int> info(1);
    // The starting value is one no successful query would give, so a write by a refused query
    // shows at the end.
    int lwork = -1;
    struct Case {
        const char* what;
        cusolverStatus_t got, want;
    };
    // The calls run while this array is being built, in the order written, and the loop below only
    // compares stored results. Each entry spoils one thing in an otherwise acceptable call, so the
    // refusal can be traced to it.
    const Case cases[] = {
        {"wide matrix", cusolverDnSgesvd(handle, 'A', 'A', 3, 4, a.p, 4, s.p, u.p, 4, vt.p, 4, work.p, 256, nullptr,
                                         info.p), CUSOLVER_STATUS_INVALID_VALUE},
        {"negative n", cusolverDnSgesvd(handle, 'A', 'A', 3, -1, a.p, 3, s.p, u.p, 3, vt.p, 3, work.p, 256, nullptr,
                                        info.p), CUSOLVER_STATUS_INVALID_VALUE},
        {"lda below m", cusolverDnSgesvd(handle, 'A', 'A', 4, 4, a.p, 3, s.p, u.p, 4, vt.p, 4, work.p, 256, nullptr,
                                         info.p), CUSOLVER_STATUS_INVALID_VALUE},
        {"ldu below m", cusolverDnSgesvd(handle, 'A', 'A', 4, 4, a.p, 4, s.p, u.p, 3, vt.p, 4, work.p, 256, nullptr,
                                         info.p), CUSOLVER_STATUS_INVALID_VALUE},
        {"ldvt below n", cusolverDnSgesvd(handle, 'A', 'A', 4, 4, a.p, 4, s.p, u.p, 4, vt.p, 3, work.p, 256,
                                          nullptr, info.p), CUSOLVER_STATUS_INVALID_VALUE},
        {"unknown job", cusolverDnSgesvd(handle, 'X', 'A', 4, 4, a.p, 4, s.p, u.p, 4, vt.p, 4, work.p, 256, nullptr,
                                         info.p), CUSOLVER_STATUS_INVALID_VALUE},
        {"both overwrite A", cusolverDnSgesvd(handle, 'O', 'O', 4, 4, a.p, 4, s.p, u.p, 4, vt.p, 4, work.p, 256,
                                              nullptr, info.p), CUSOLVER_STATUS_INVALID_VALUE},
        {"null status word", cusolverDnSgesvd(handle, 'A', 'A', 4, 4, a.p, 4, s.p, u.p, 4, vt.p, 4, work.p, 256,
                                              nullptr, nullptr), CUSOLVER_STATUS_INVALID_VALUE},
        {"null U wanted", cusolverDnSgesvd(handle, 'A', 'A', 4, 4, a.p, 4, s.p, nullptr, 4, vt.p, 4, work.p, 256,
                                           nullptr, info.p), CUSOLVER_STATUS_INVALID_VALUE},
        {"null handle", cusolverDnSgesvd(nullptr, 'A', 'A', 4, 4, a.p, 4, s.p, u.p, 4, vt.p, 4, work.p, 256, nullptr,
                                         info.p), CUSOLVER_STATUS_NOT_INITIALIZED},
        {"size of a wide matrix", cusolverDnSgesvd_bufferSize(handle, 3, 4, &lwork), CUSOLVER_STATUS_INVALID_VALUE},
        {"size into null", cusolverDnSgesvd_bufferSize(handle, 4, 4, nullptr), CUSOLVER_STATUS_INVALID_VALUE},
        {"size with null handle", cusolverDnSgesvd_bufferSize(nullptr, 4, 4, &lwork),
         CUSOLVER_STATUS_NOT_INITIALIZED},
        {"double: wide matrix", cusolverDnDgesvd(handle, 'A', 'A', 3, 4, wide.p, 4, wideS.p, wideU.p, 4, wideVT.p,
                                                 4, nullptr, 0, nullptr, info.p), CUSOLVER_STATUS_INVALID_VALUE},
        {"double: unknown job", cusolverDnDgesvd(handle, 'A', 'X', 4, 4, wide.p, 4, wideS.p, wideU.p, 4, wideVT.p,
                                                 4, nullptr, 0, nullptr, info.p), CUSOLVER_STATUS_INVALID_VALUE},
        {"double: null handle", cusolverDnDgesvd(nullptr, 'A', 'A', 4, 4, wide.p, 4, wideS.p, wideU.p, 4, wideVT.p,
                                                 4, nullptr, 0, nullptr, info.p), CUSOLVER_STATUS_NOT_INITIALIZED},
        {"double: size of a wide matrix", cusolverDnDgesvd_bufferSize(handle, 3, 4, &lwork),
         CUSOLVER_STATUS_INVALID_VALUE},
        {"double: size with null handle", cusolverDnDgesvd_bufferSize(nullptr, 4, 4, &lwork),
         CUSOLVER_STATUS_NOT_INITIALIZED},
        {"destroy null handle", cusolverDnDestroy(nullptr), CUSOLVER_STATUS_NOT_INITIALIZED},
        {"create into null", cusolverDnCreate(nullptr), CUSOLVER_STATUS_INVALID_VALUE},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(lwork, -1) << "a refused size query wrote its result";
}

}  // namespace
