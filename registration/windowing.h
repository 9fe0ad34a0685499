// Separable Blackman window over the spatial axes of every band, in place.
#ifndef REGISTRATION_WINDOWING_H
#define REGISTRATION_WINDOWING_H

#include "context.h"

__global__ void blackman1(float* cube, int rows, int columns, int bands);
__global__ void blackman2(float* cube1, float* cube2, int rows, int columns, int bands);

// Stage 1: windows d_image1 and d_image2 with the dimensions of the run.
void window_cubes(float* d_image1, float* d_image2);

#endif
