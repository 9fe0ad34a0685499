// Phase correlation of two equally sized complex frames.
#ifndef REGISTRATION_CORRELATION_H
#define REGISTRATION_CORRELATION_H

#include <cufft.h>

#include "context.h"

// a: replaced by its centred spectrum; b: replaced by the correlation surface (h x h).
void correlacionGPU(cufftComplex* a, cufftComplex* b, int W, int H);

__global__ void kernel_correlacion(cufftComplex* first, cufftComplex* second, int N);
__global__ void sumcufftComplex(cufftComplex* accumulator, cufftComplex* surface, int N);

#endif
