#include "fft.h"

#include <cstdio>
#include <cstdlib>

cufftHandle cuFFT_NH;
cufftHandle cuFFT_halfNH;
cufftHandle FRFTplan2d;

void check_fft_plan(cufftResult result) {
    if (result != CUFFT_SUCCESS) {
        fprintf(stderr, "CUFFT error: Plan creation failed");
        exit(-1);
    }
}

void check_fft_exec(cufftResult result) {
    if (result != CUFFT_SUCCESS) {
        fprintf(stderr, "CUFFT error: ExecC2C Forward failed");
        exit(-1);
    }
}

void create_fft_plans(int NH) {
    check_fft_plan(cufftPlan2d(&cuFFT_NH, NH, NH, CUFFT_C2C));
    check_fft_plan(cufftPlan2d(&cuFFT_halfNH, NH / 2, NH / 2, CUFFT_C2C));
    check_fft_plan(cufftPlan2d(&FRFTplan2d, 2 * NH, 2 * NH, CUFFT_C2C));
}

void destroy_fft_plans() {
    cufftDestroy(cuFFT_NH);
    cufftDestroy(cuFFT_halfNH);
    cufftDestroy(FRFTplan2d);
}

namespace {

// Unchecked work before a transform fails here, as at a guarded runtime call.
void fft_checkpoint() {
    const cudaError_t pending = cudaGetLastError();
    if (pending == cudaErrorMemoryAllocation) {
        fprintf(stderr, "Cuda error: Failed to allocate\n");
        exit(-1);
    }
    if (pending != cudaSuccess) fail_runtime_call(pending, __LINE__, __FILE__);
}

}  // namespace

void uncentred_fft2d(cufftComplex* frame, int direction, int plan) {
    fft_checkpoint();
    check_fft_exec(cufftExecC2C(plan, frame, frame, direction));
}

void cuFFT2D(cufftComplex* frame, int N, int direction, int plan) {
    fft_checkpoint();
    // Inverse transforms take a centred spectrum; forward ones hand one back.
    if (direction == CUFFT_INVERSE) fftshift2DGPU_intermedia(frame, N, N);
    check_fft_exec(cufftExecC2C(plan, frame, frame, direction));
    if (direction == CUFFT_FORWARD) fftshift2DGPU_intermedia(frame, N, N);
}

void fftshift2DGPU_intermedia(cufftComplex* frame, int width, int height) {
    PREFER_L1_SCOPE();
    LAUNCH(cufftShift_2D_kernel, tile_grid(height, width), tile_block())(frame, width);
}

// The upper half of the rows swaps with the lower half, each element with the one half a frame
// away along both axes: one thread per pair, so the shift is its own inverse.
__global__ void cufftShift_2D_kernel(cufftComplex* frame, int N) {
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    const int half = N / 2;
    if (y >= half || x >= N) return;
    const int idx = y * N + x;
    const int partner = x < half ? idx + (N * N + N) / 2 : idx + (N * N - N) / 2;
    const cufftComplex tmp = frame[idx];
    frame[idx] = frame[partner];
    frame[partner] = tmp;
}

__global__ void modulo2DGPU(cufftComplex* frame, int width, int height) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= width * height) return;
    const cufftComplex z = frame[i];
    frame[i] = make_cuFloatComplex(sqrtf(z.x * z.x + z.y * z.y), 0.0f);
}
