// GPU context of a run and the error conventions every stage follows.
#ifndef REGISTRATION_CONTEXT_H
#define REGISTRATION_CONTEXT_H

#include <cuda_runtime.h>
#include <npp.h>

#include "device_launch.h"

// Activates the device with the most multiprocessors (ties: the lowest index).
void inicia_cuda();
// NPP warm-up; ends the process with the assertion text and status 1 on failure.
void inicia_nppi();
__global__ void initGPU(double* p);

// a / b, plus 1 when b does not divide a. Every grid size is formed with it.
__host__ __device__ inline int iDivUp(int a, int b) { return (a % b != 0) ? (a / b + 1) : (a / b); }

// Block shapes: image kernels run on kTile x kTile blocks (grid x over rows, y over columns),
// element-wise kernels on one-dimensional blocks of kElementThreads, the chirp kernel on blocks
// of kChirpThreads.
constexpr int kTile = 16;
constexpr int kElementThreads = 256;
constexpr int kChirpThreads = 1024;

// Grid of kTile x kTile blocks covering rows x columns.
inline dim3 tile_grid(int rows, int columns) { return dim3(iDivUp(rows, kTile), iDivUp(columns, kTile), 1); }
inline dim3 tile_block() { return dim3(kTile, kTile, 1); }
// Grid of kElementThreads blocks covering n elements.
inline dim3 element_grid(int n) { return dim3(iDivUp(n, kElementThreads), 1, 1); }
inline dim3 element_block() { return dim3(kElementThreads, 1, 1); }

// Enumerator name of an NPP status, "<unknown>" outside the table.
const char* _cudaGetErrorEnum(NppStatus status);

// Reporting behind the guards: print the message with the call site and exit(1).
[[noreturn]] void fail_runtime_call(cudaError_t error, int line, const char* file);
[[noreturn]] void fail_library_call(int status, int line, const char* file);
// "Error %s at line %d in file %s\n" with a text (an NPP status name, a library's exception), status 1.
[[noreturn]] void fail_with_text(const char* text, int line, const char* file);
// Reads a solver's device-side info word (guarded) and fails like LIBRARY_CHECK when it is not 0:
// a decomposition that did not converge must not feed the later stages.
void check_solver_info(const int* d_info, int line, const char* file);
// The file name part of a path, as printed in error messages.
const char* source_basename(const char* path);

// The cache preference of the element-wise kernels: cudaFuncCachePreferL1 from the guard's
// declaration, cudaFuncCachePreferShared (the run's preference) again when it goes out of
// scope. Both changes are guarded runtime calls, reported at the line of the declaration.
class PreferL1Scope {
public:
    PreferL1Scope(int line, const char* file);
    ~PreferL1Scope();
    PreferL1Scope(const PreferL1Scope&) = delete;
    PreferL1Scope& operator=(const PreferL1Scope&) = delete;

private:
    int line_;
    const char* file_;
};
#define PREFER_L1_SCOPE() const PreferL1Scope preferL1Scope_(__LINE__, __FILE__)

// Guard for CUDA runtime calls: "Error %s at line %d in file %s\n", status 1.
#define CUDA_CHECK(call)                                                      \
    do {                                                                      \
        cudaError_t guardError_ = (call);                                     \
        if (guardError_ != cudaSuccess) fail_runtime_call(guardError_, __LINE__, __FILE__); \
    } while (0)

// Guard for cuBLAS and cuSOLVER statuses: "Error %d at line %d in file %s\n", status 1.
#define LIBRARY_CHECK(call)                                                   \
    do {                                                                      \
        int guardStatus_ = static_cast<int>(call);                            \
        if (guardStatus_ != 0) fail_library_call(guardStatus_, __LINE__, __FILE__); \
    } while (0)

// Guard for NPP calls whose failure leaves no usable picture: an error status (negative) ends the
// run like a runtime error, with the status name; warnings (positive) pass and are returned.
#define NPP_CHECK(call) check_npp_status((call), __LINE__, __FILE__)
inline NppStatus check_npp_status(NppStatus status, int line, const char* file) {
    if (status < 0) fail_with_text(_cudaGetErrorEnum(status), line, file);
    return status;
}

#endif
