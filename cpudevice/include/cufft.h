// CPU stand-in for the subset of cuFFT that the system calls, backed by single-precision
// FFTW. Transforms are unnormalised, in the cuFFT layout (row-major, last index fastest),
// and deterministic: the same input gives bit-identical output in every run. A plan holds the
// estimate of its work area (size x batch complex elements) against the device capacity, as
// cudaMemGetInfo shows, until cufftDestroy; a plan that does not fit fails with CUFFT_ALLOC_FAILED.
#ifndef CPUDEVICE_CUFFT_H
#define CPUDEVICE_CUFFT_H

#include "cuComplex.h"
#include "cuda_runtime.h"

typedef cuComplex cufftComplex;
typedef float cufftReal;
typedef int cufftHandle;

typedef enum cufftResult_t {
    CUFFT_SUCCESS = 0,
    CUFFT_INVALID_PLAN = 1,
    CUFFT_ALLOC_FAILED = 2,
    CUFFT_INVALID_TYPE = 3,
    CUFFT_INVALID_VALUE = 4,
    CUFFT_INTERNAL_ERROR = 5,
    CUFFT_EXEC_FAILED = 6,
    CUFFT_SETUP_FAILED = 7,
    CUFFT_INVALID_SIZE = 8,
    CUFFT_UNALIGNED_DATA = 9,
    CUFFT_NOT_SUPPORTED = 16
} cufftResult;

typedef enum cufftType_t {
    CUFFT_R2C = 0x2a,
    CUFFT_C2R = 0x2c,
    CUFFT_C2C = 0x29
} cufftType;

#define CUFFT_FORWARD -1
#define CUFFT_INVERSE 1

// nx is the slow (row) dimension, ny the fast (column) dimension.
cufftResult cufftPlan2d(cufftHandle* plan, int nx, int ny, cufftType type);
cufftResult cufftPlan1d(cufftHandle* plan, int nx, cufftType type, int batch);
// `batch` transforms of rank 1 or 2 (n[0] the slow dimension), each computed exactly as a plan of
// one transform computes it. inembed or onembed NULL: the basic layout, transforms back to back.
// Otherwise the advanced layout, of which the stand-in takes the row-major ones (stride 1, every
// dimension but the slowest embedded as long as the transform's) with any distance;
// CUFFT_NOT_SUPPORTED for other layouts and for rank 3.
cufftResult cufftPlanMany(cufftHandle* plan, int rank, int* n, int* inembed, int istride, int idist, int* onembed,
                          int ostride, int odist, cufftType type, int batch);
cufftResult cufftExecC2C(cufftHandle plan, cufftComplex* idata, cufftComplex* odata, int direction);
cufftResult cufftDestroy(cufftHandle plan);

#endif
