// cuSOLVER dense on LAPACK. Arguments are checked here, as the platform checks them, so
// that LAPACK never reports a bad parameter itself. The matrices are small: LAPACK runs on the
// calling thread alone, which also keeps its arithmetic the same whatever the thread count.
#include <cuda_runtime.h>
#include <cusolverDn.h>
#include <lapacke.h>

#include <algorithm>
#include <cctype>
#include <new>
#include <vector>

#include "runtime_state.h"
#include "serial_blas.h"

// Each handle is a distinct object; the CPU keeps no per-handle state.
struct cusolverDnContext {};

namespace {

bool valid_job(char job) { return job == 'A' || job == 'S' || job == 'O' || job == 'N'; }

bool wants_vectors(char job) { return job == 'A' || job == 'S'; }

lapack_int gesvd(char jobu, char jobvt, int m, int n, float* A, int lda, float* S, float* U, int ldu, float* VT,
                 int ldvt, float* work, int lwork) {
    const cpudevice::SerialBlas serial;
    return LAPACKE_sgesvd_work(LAPACK_COL_MAJOR, jobu, jobvt, m, n, A, lda, S, U, ldu, VT, ldvt, work, lwork);
}

lapack_int gesvd(char jobu, char jobvt, int m, int n, double* A, int lda, double* S, double* U, int ldu,
                 double* VT, int ldvt, double* work, int lwork) {
    const cpudevice::SerialBlas serial;
    return LAPACKE_dgesvd_work(LAPACK_COL_MAJOR, jobu, jobvt, m, n, A, lda, S, U, ldu, VT, ldvt, work, lwork);
}

// LAPACK's optimal workspace for these jobs and sizes, or -1 if the query fails.
template <class T>
int optimal_lwork(char jobu, char jobvt, int m, int n) {
    T query = 0;
    const lapack_int info = gesvd(jobu, jobvt, m, n, nullptr, std::max(1, m), nullptr, nullptr, std::max(1, m),
                                  nullptr, std::max(1, n), &query, -1);
    return info == 0 ? static_cast<int>(query) : -1;
}

// The workspace of the most demanding jobs (all of U and VT), so that it serves every job.
template <class T>
cusolverStatus_t gesvd_buffer_size(cusolverDnHandle_t handle, int m, int n, int* lwork) {
    if (!handle) return CUSOLVER_STATUS_NOT_INITIALIZED;
    if (!lwork || n < 0 || m < n) return CUSOLVER_STATUS_INVALID_VALUE;
    const int size = optimal_lwork<T>('A', 'A', m, n);
    if (size < 0) return CUSOLVER_STATUS_INTERNAL_ERROR;
    *lwork = size;
    return CUSOLVER_STATUS_SUCCESS;
}

// A is overwritten. When the caller's workspace is smaller than LAPACK's optimum an internal
// one is used, so the result never depends on the workspace passed. rwork, if given, receives
// the superdiagonal of the bidiagonal form, meaningful when *devInfo > 0.
template <class T>
cusolverStatus_t checked_gesvd(const char* call, cusolverDnHandle_t handle, signed char jobu, signed char jobvt,
                               int m, int n, T* A, int lda, T* S, T* U, int ldu, T* VT, int ldvt, T* work, int lwork,
                               T* rwork, int* devInfo) {
    if (!handle) return CUSOLVER_STATUS_NOT_INITIALIZED;
    const char ju = static_cast<char>(std::toupper(static_cast<unsigned char>(jobu)));
    const char jvt = static_cast<char>(std::toupper(static_cast<unsigned char>(jobvt)));
    if (!valid_job(ju) || !valid_job(jvt) || (ju == 'O' && jvt == 'O')) return CUSOLVER_STATUS_INVALID_VALUE;
    if (n < 0 || m < n || lda < std::max(1, m) || ldu < 1 || ldvt < 1) return CUSOLVER_STATUS_INVALID_VALUE;
    if ((wants_vectors(ju) && ldu < m) || (wants_vectors(jvt) && ldvt < n)) return CUSOLVER_STATUS_INVALID_VALUE;
    if (!devInfo) return CUSOLVER_STATUS_INVALID_VALUE;
    // U is m x m or m x n, VT n x n, when asked for; rwork takes the n - 1 superdiagonal elements.
    const int columnsU = ju == 'A' ? m : wants_vectors(ju) ? n : 0;
    const int rowsVT = wants_vectors(jvt) ? n : 0;
    using cpudevice::matrix_bytes;
    using cpudevice::vector_bytes;
    cpudevice::require_operands(call, {{"A", A, matrix_bytes(m, n, lda, sizeof(T))},
                                       {"S", S, vector_bytes(n, 1, sizeof(T))},
                                       {"U", U, matrix_bytes(m, columnsU, ldu, sizeof(T))},
                                       {"VT", VT, matrix_bytes(rowsVT, n, ldvt, sizeof(T))},
                                       {"work", work, vector_bytes(lwork, 1, sizeof(T))},
                                       {"rwork", rwork, vector_bytes(n - 1, 1, sizeof(T))},
                                       {"devInfo", devInfo, sizeof(int)}});
    cpudevice::HostDeviceWork access;
    if (n == 0) {
        *devInfo = 0;
        return CUSOLVER_STATUS_SUCCESS;
    }
    if (!A || !S || (wants_vectors(ju) && !U) || (wants_vectors(jvt) && !VT)) return CUSOLVER_STATUS_INVALID_VALUE;

    const int needed = optimal_lwork<T>(ju, jvt, m, n);
    if (needed < 0) return CUSOLVER_STATUS_INTERNAL_ERROR;
    std::vector<T> own;
    cpudevice::DeviceCharge ownCharge;
    if (!work || lwork < needed) {
        // The platform would take this workspace from device memory.
        if (!ownCharge.take(static_cast<size_t>(needed) * sizeof(T))) return CUSOLVER_STATUS_ALLOC_FAILED;
        try {
            own.resize(static_cast<size_t>(needed));
        } catch (const std::bad_alloc&) {
            return CUSOLVER_STATUS_ALLOC_FAILED;
        }
        if (cpudevice::strict_checks()) cpudevice::fill_pattern(own.data(), own.size() * sizeof(T));
        work = own.data();
    }
    const lapack_int info = gesvd(ju, jvt, m, n, A, lda, S, U, ldu, VT, ldvt, work, needed);
    if (info < 0) return CUSOLVER_STATUS_INTERNAL_ERROR;
    if (rwork) std::copy(work + 1, work + n, rwork);
    *devInfo = info;
    return CUSOLVER_STATUS_SUCCESS;
}

}  // namespace

cusolverStatus_t cusolverDnCreate(cusolverDnHandle_t* handle) {
    if (!handle) return CUSOLVER_STATUS_INVALID_VALUE;
    *handle = new (std::nothrow) cusolverDnContext;
    return *handle ? CUSOLVER_STATUS_SUCCESS : CUSOLVER_STATUS_ALLOC_FAILED;
}

cusolverStatus_t cusolverDnDestroy(cusolverDnHandle_t handle) {
    if (!handle) return CUSOLVER_STATUS_NOT_INITIALIZED;
    delete handle;
    return CUSOLVER_STATUS_SUCCESS;
}

cusolverStatus_t cusolverDnSgesvd_bufferSize(cusolverDnHandle_t handle, int m, int n, int* lwork) {
    return gesvd_buffer_size<float>(handle, m, n, lwork);
}

cusolverStatus_t cusolverDnDgesvd_bufferSize(cusolverDnHandle_t handle, int m, int n, int* lwork) {
    return gesvd_buffer_size<double>(handle, m, n, lwork);
}

cusolverStatus_t cusolverDnSgesvd(cusolverDnHandle_t handle, signed char jobu, signed char jobvt, int m, int n,
                                  float* A, int lda, float* S, float* U, int ldu, float* VT, int ldvt, float* work,
                                  int lwork, float* rwork, int* devInfo) {
    return checked_gesvd("cusolverDnSgesvd", handle, jobu, jobvt, m, n, A, lda, S, U, ldu, VT, ldvt, work, lwork,
                         rwork, devInfo);
}

cusolverStatus_t cusolverDnDgesvd(cusolverDnHandle_t handle, signed char jobu, signed char jobvt, int m, int n,
                                  double* A, int lda, double* S, double* U, int ldu, double* VT, int ldvt,
                                  double* work, int lwork, double* rwork, int* devInfo) {
    return checked_gesvd("cusolverDnDgesvd", handle, jobu, jobvt, m, n, A, lda, S, U, ldu, VT, ldvt, work, lwork,
                         rwork, devInfo);
}
