// Separable Blackman window over the spatial axes of every band, in place.
#ifndef REGISTRATION_WINDOWING_H
#define REGISTRATION_WINDOWING_H

#include <cmath>

#include "context.h"

// Symmetric Blackman weight of sample i on an axis of n samples, in double.
__host__ __device__ inline double blackman_weight(unsigned i, int n) {
    const double denominator = static_cast<double>(n - 1);
    return 0.42 - 0.5 * cos(i * 6.283185307179586 / denominator) + 0.08 * cos(i * 12.566370614359172 / denominator);
}

__global__ void blackman1(float* cube, int rows, int columns, int bands);
__global__ void blackman2(float* cube1, float* cube2, int rows, int columns, int bands);

// Stage 1: windows d_image1 (bands1 bands) and d_image2 (bands2 bands), of the run's rows and
// columns.
void window_cubes(float* d_image1, int bands1, float* d_image2, int bands2);

#endif
