// Padded complex component stacks: one NH x NH frame per component and cube.
#ifndef REGISTRATION_FRAMES_H
#define REGISTRATION_FRAMES_H

#include <cufft.h>

#include "context.h"

// Side of the run's square frames, made once from the exponent m: NH = 2^m, and h = NH/2, the
// side of the log-polar grid and of the rotation-scale surface.
struct FrameSize {
    int m;
    int NH;
    int h;
};
FrameSize frame_size(int m);

// Allocates and fills both stacks of `components` frames from as many planes of each cube; stores m
// (NH = 2^m) through the last argument.
void inicia_complex(float* d_pca1, float* d_pca2, int components, cufftComplex** d_complex1,
                    cufftComplex** d_complex2, int* m);
// Smallest m with 2^m not below the largest spatial dimension of the run.
int frame_exponent(int largestDimension);

__global__ void TIPOPCA_to_cufftComplex(float* planes, cufftComplex* frames, int n, int rows, int columns);
__global__ void center_images(float* planes, cufftComplex* frames, int frameWidth, int frameHeight, int rows,
                              int columns, int components);

#endif
