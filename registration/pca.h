// Reduction of a windowed cube to 8 principal-component planes (cuBLAS + cuSOLVER).
#ifndef REGISTRATION_PCA_H
#define REGISTRATION_PCA_H

#include <cublas_v2.h>
#include <cusolverDn.h>

#include "context.h"

// Principal components each cube is reduced to, and the component frames correlated per cube.
constexpr int kComponents = 8;

cusolverDnHandle_t init_cusolver(const float* h_sample);
void PCA(float* d_cube, float* d_out, int rows, int columns, int bands, cusolverDnHandle_t cusolverHandle,
         cublasHandle_t cublasHandle);
void center_data_TIPOPCA_gpu(float* d_cube, int bands, int pixels, cublasHandle_t cublasHandle);
void pcas_no_iterativo_gpu(float* d_cube, float* d_out, int bands, int pixels, int components,
                           cublasHandle_t cublasHandle, cusolverDnHandle_t cusolverHandle);

__global__ void fillVector(float* v, int n, float value);
__global__ void centerData(float* cube, float* sums, int pixels, int bands);
__global__ void widenPixels(const float* cube, double* chunk, int pixels, int first, int count, int bands);
__global__ void narrowValues(const double* source, float* destination, int n);

// Stage 2: solver handle, component planes of both cubes (left to the caller), release of
// d_image1 and d_image2.
void reduce_cubes(float* d_image1, float* d_image2, const float* h_reference, cublasHandle_t cublasHandle,
                  cusolverDnHandle_t* cusolverHandle, float** d_pca1, float** d_pca2);

#endif
