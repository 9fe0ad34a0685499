#include "correlation.h"

#include <cmath>

#include "fft.h"

void correlacionGPU(cufftComplex* a, cufftComplex* b, int W, int H) {
    const int lw = static_cast<int>(log2f(static_cast<float>(W)));
    const int lh = static_cast<int>(log2f(static_cast<float>(H)));
    cuFFT2D(a, lw, lh, CUFFT_FORWARD, 1, cuFFT_halfNH);
    cuFFT2D(b, lw, lh, CUFFT_FORWARD, 1, cuFFT_halfNH);
    const int blocks = iDivUp(W, 16) * iDivUp(H, 16);
    CUDA_CHECK(cudaDeviceSetCacheConfig(cudaFuncCachePreferL1));
    LAUNCH(kernel_correlacion, dim3(blocks, 1, 1), dim3(256, 1, 1))(a, b, W);
    CUDA_CHECK(cudaDeviceSetCacheConfig(cudaFuncCachePreferShared));
    // The shift undoes the centring first: zero displacement lands at (0, 0) of the surface.
    cuFFT2D(b, lw, lh, CUFFT_INVERSE, 1, cuFFT_halfNH);
    LAUNCH(modulo2DGPU, dim3(blocks, 1, 1), dim3(256, 1, 1))(b, W, H);
}

// second = first * conj(second) / |first * conj(second)|; vanishing or invalid moduli give 0,
// so no sample divides by (almost) nothing.
__global__ void kernel_correlacion(cufftComplex* first, cufftComplex* second, int N) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= N * N) return;
    const cufftComplex a = first[i];
    const cufftComplex b = second[i];
    const float re = b.x * a.x + b.y * a.y;
    const float im = b.x * a.y - b.y * a.x;
    const double dre = re;
    const double dim = im;
    const double mag = sqrt(dre * dre + dim * dim);
    if (mag > 1e-10)
        second[i] = make_cuFloatComplex(static_cast<float>(dre / mag), static_cast<float>(dim / mag));
    else
        second[i] = make_cuFloatComplex(0.0f, 0.0f);
}

__global__ void sumcufftComplex(cufftComplex* accumulator, cufftComplex* surface, int N) {
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= N || y >= N) return;
    const int i = x * N + y;
    accumulator[i].x += surface[i].x;
    accumulator[i].y += surface[i].y;
}
