// Reduction of a windowed cube to at most 8 principal-component planes (cuBLAS + cuSOLVER).
#ifndef REGISTRATION_PCA_H
#define REGISTRATION_PCA_H

#include <cublas_v2.h>
#include <cusolverDn.h>

#include "context.h"

// Most principal components a cube is reduced to, and component frames correlated per cube.
constexpr int kComponents = 8;
// Components of a run whose cubes have bands1 and bands2 bands: a cube of fewer bands has no more
// components than bands, and both cubes give the component loop as many frames.
inline int component_count(int bands1, int bands2) {
    const int fewer = bands1 < bands2 ? bands1 : bands2;
    return fewer < kComponents ? fewer : kComponents;
}

cusolverDnHandle_t init_cusolver(const float* h_sample);
// The first `components` (at most bands) principal components of a cube windowed by stage 1, or,
// with `window`, of a cube that stage 1's window is applied to on the way (in the passes that
// take the band sums and centre the samples for the covariance): the pixels valid in every band
// centred on their band means and the covariance taken over them alone; a pixel with a no-data
// sample (not finite) stands for the band means, windowed and centred as the valid pixels are;
// towards a no-data border of the cube the components taper to that ground. The cube is left
// windowed and centred.
void PCA(float* d_cube, float* d_out, int rows, int columns, int bands, int components,
         cusolverDnHandle_t cusolverHandle, cublasHandle_t cublasHandle, bool window = false);
// Centres the pixels valid in every band (their samples all finite) on their band means, and sets
// every sample of the others (no-data) to 0; returns the valid pixels. (PCA gives them the spectrum
// of featureless ground instead.)
int center_data_TIPOPCA_gpu(float* d_cube, int bands, int pixels, cublasHandle_t cublasHandle);
// The components of a centred cube, the covariance taken over its validPixels pixels of weight 1
// (d_weights, 1 or 0 a pixel); without weights over all of them. h_directions, when given, gets the
// bands x bands column-major matrix whose row k is component k's direction.
void pcas_no_iterativo_gpu(float* d_cube, float* d_out, int bands, int pixels, int components,
                           cublasHandle_t cublasHandle, cusolverDnHandle_t cusolverHandle, int validPixels = 0,
                           const float* d_weights = nullptr, float* h_directions = nullptr);

__global__ void fillVector(float* v, int n, float value);
__global__ void maskInvalidPixels(float* cube, int pitch, float* weights, int count, int bands);
__global__ void countValid(const float* weights, int pixels, int* partial, int parts);
__global__ void taperComponents(float* planes, const float* taper, const double* ground, int rows, int columns,
                                int components);
__global__ void meansFromSums(const double* sums, float* means, int bands, int valid);
__global__ void windowedBandSums(const float* cube, int pitch, const double* window, int rows, int columns, int first,
                                 int count, int parts, double* partial);
__global__ void sumParts(const double* partial, int parts, int bands, double* sums);
__global__ void centreChunk(float* cube, int pitch, const double* window, const float* means, const double* sums,
                            const float* weights, double* chunk, int rows, int columns, int first, int count,
                            double windowSum);
__global__ void mirrorLower(double* matrix, int n);
__global__ void narrowValues(const double* source, float* destination, int n);

// Stages 1 and 2 on the host cubes h_image1 (bands1 bands of ROWS x COLUMNS) and h_image2 (bands2
// of ROWS2 x COLUMNS2): solver handle, `components` planes of both (left to the caller). Each cube
// is windowed and reduced on the way by passes that read it from the host a chunk of pixels (all
// their bands) at a time, so that no whole cube is ever on the device.
void reduce_cubes(const float* h_image1, int bands1, const float* h_image2, int bands2, int components,
                  cublasHandle_t cublasHandle, cusolverDnHandle_t* cusolverHandle, float** d_pca1, float** d_pca2);

#endif
