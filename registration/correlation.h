// Phase correlation of two equally sized complex frames.
#ifndef REGISTRATION_CORRELATION_H
#define REGISTRATION_CORRELATION_H

#include <cufft.h>

#include <cmath>

#include "context.h"

// a: replaced by its centred spectrum; b: replaced by the correlation surface (h x h).
void correlacionGPU(cufftComplex* a, cufftComplex* b, int W, int H);

// first * conj(second) / |first * conj(second)|; vanishing or invalid moduli give 0, so no
// sample divides by (almost) nothing.
__device__ __forceinline__ cufftComplex normalised_cross_power(cufftComplex a, cufftComplex b) {
    const float re = b.x * a.x + b.y * a.y;
    const float im = b.x * a.y - b.y * a.x;
    const double dre = re;
    const double dim = im;
    const double mag = sqrt(dre * dre + dim * dim);
    if (mag > 1e-10) return make_cuFloatComplex(static_cast<float>(dre / mag), static_cast<float>(dim / mag));
    return make_cuFloatComplex(0.0f, 0.0f);
}

// The flat index that entry i of an N x N frame in transform order has in its centred twin: half
// a frame further along both axes.
__device__ __forceinline__ int centred_index(int i, int N) {
    const int half = N / 2;
    const int row = i / N;
    const int column = i - row * N;
    // Each is below N + N / 2: one subtraction wraps it, where a remainder would divide again.
    const int centredRow = row + half < N ? row + half : row + half - N;
    const int centredColumn = column + half < N ? column + half : column + half - N;
    return centredRow * N + centredColumn;
}

// second = normalised_cross_power(first, second), sample by sample over N x N.
__global__ void kernel_correlacion(cufftComplex* first, cufftComplex* second, int N);
// The same of a centred first and a second in transform order, the product in transform order;
// with a grid of several rows of blocks, second is a stack of frames, row y of the grid for frame y.
__global__ void kernel_correlacion_centred(const cufftComplex* centredFirst, cufftComplex* second, int N);
__global__ void sumcufftComplex(cufftComplex* accumulator, cufftComplex* surface, int N);

#endif
