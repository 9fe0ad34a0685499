// 2-D FFT with quadrant shift, the run's plans and the magnitude kernel.
#ifndef REGISTRATION_FFT_H
#define REGISTRATION_FFT_H

#include <cufft.h>

#include "context.h"

extern cufftHandle cuFFT_NH;      // NH x NH
extern cufftHandle cuFFT_halfNH;  // h x h
extern cufftHandle FRFTplan2d;    // 2NH x 2NH

// Stage 4: creates the three plans; "CUFFT error: Plan creation failed", status 255.
void create_fft_plans(int NH);
// Destroys the three plans (results not examined), in the order they were created.
void destroy_fft_plans();

// The FFT layer's own checks: a failed plan creation or execution prints its fixed text and ends
// the process with status 255. cuFFT statuses are not runtime errors, so no later runtime call
// would see them.
void check_fft_plan(cufftResult result);
void check_fft_exec(cufftResult result);

// In-place transform of an N x N frame with plan, in direction CUFFT_FORWARD or CUFFT_INVERSE,
// spectra held centred: a forward transform is followed by the quadrant shift, an inverse one
// preceded by it. Every transform is also a checkpoint for the unchecked work before it: a
// pending allocation failure prints "Cuda error: Failed to allocate\n" (status 255), any other
// pending error is reported under its own name, as a guarded runtime call would (status 1).
void cuFFT2D(cufftComplex* frame, int N, int direction, int plan);
// The same transform and checkpoint without the quadrant shift: spectra in transform order.
void uncentred_fft2d(cufftComplex* frame, int direction, int plan);
void fftshift2DGPU_intermedia(cufftComplex* frame, int width, int height);

__global__ void cufftShift_2D_kernel(cufftComplex* frame, int N);
__global__ void modulo2DGPU(cufftComplex* frame, int width, int height);

#endif
