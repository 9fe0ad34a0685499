#include "correlation.h"

#include <cmath>

#include "fft.h"

void correlacionGPU(cufftComplex* a, cufftComplex* b, int W, int H) {
    cuFFT2D(a, W, CUFFT_FORWARD, cuFFT_halfNH);
    cuFFT2D(b, W, CUFFT_FORWARD, cuFFT_halfNH);
    // As many element blocks as the frame has tiles: one thread per sample.
    const dim3 grid(iDivUp(W, kTile) * iDivUp(H, kTile), 1, 1);
    {
        PREFER_L1_SCOPE();
        LAUNCH(kernel_correlacion, grid, element_block())(a, b, W);
    }
    // The shift undoes the centring first: zero displacement lands at (0, 0) of the surface.
    cuFFT2D(b, W, CUFFT_INVERSE, cuFFT_halfNH);
    LAUNCH(modulo2DGPU, grid, element_block())(b, W, H);
}

__global__ void kernel_correlacion(cufftComplex* first, cufftComplex* second, int N) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= N * N) return;
    second[i] = normalised_cross_power(first[i], second[i]);
}

__global__ void kernel_correlacion_centred(const cufftComplex* centredFirst, cufftComplex* second, int N) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= N * N) return;
    cufftComplex* frame = second + static_cast<size_t>(blockIdx.y) * N * N;
    frame[i] = normalised_cross_power(centredFirst[centred_index(i, N)], frame[i]);
}

__global__ void sumcufftComplex(cufftComplex* accumulator, cufftComplex* surface, int N) {
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= N || y >= N) return;
    const int i = x * N + y;
    accumulator[i].x += surface[i].x;
    accumulator[i].y += surface[i].y;
}
