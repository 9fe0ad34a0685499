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

// Enumerator name of an NPP status, "<unknown>" outside the table.
const char* _cudaGetErrorEnum(NppStatus status);

// Reporting behind the guards: print the message with the call site and exit(1).
[[noreturn]] void fail_runtime_call(cudaError_t error, int line, const char* file);
[[noreturn]] void fail_library_call(int status, int line, const char* file);
// The file name part of a path, as printed in error messages.
const char* source_basename(const char* path);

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

#endif
