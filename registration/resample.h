// Rotate-scale resampling with NPP: verification of a hypothesis and registration of a cube.
#ifndef REGISTRATION_RESAMPLE_H
#define REGISTRATION_RESAMPLE_H

#include <cublas_v2.h>
#include <cufft.h>

#include "context.h"

void prepare_reference_spectrum(cufftComplex* d_complex1, cufftComplex* d_refSpectrum, int m);
void resize_rot_and_correlationGPU2(cufftComplex* image, double factor, double angle, double shiftX, double shiftY,
                                    int W, int H, cufftComplex* refSpectrum, float* plane1, float* plane2);
void findMaxGPU(cufftComplex* data, int* index, int n, cublasHandle_t cublasHandle);
// Peak value of one hypothesis (factor, angle) and its shift pair.
double verify_hypothesis(cufftComplex* d_complex2, cufftComplex* d_work, cufftComplex* d_refSpectrum,
                         float* d_plane1, float* d_plane2, double factor, double angle, int NH,
                         cublasHandle_t cublasHandle, int* shiftX, int* shiftY);
void resize_rot_imaxeGPU(float* source, float* destination, double factor, double angle, double shiftX,
                         double shiftY, int W, int H, int bands);

__global__ void cufftComplex_to_Npp32f(cufftComplex* source, float* destination, int n);
__global__ void Npp32f_to_cufftComplex(float* source, cufftComplex* destination, int n);
__global__ void rechear(float* destination, float* source, int n);

#endif
