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
