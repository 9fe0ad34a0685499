// Stage 1: the separable Blackman window over the spatial axes of every band. It is applied on the
// way by stage 2's passes over the cube (pca.h), which read it from one table.
#ifndef REGISTRATION_WINDOWING_H
#define REGISTRATION_WINDOWING_H

#include <cmath>

#include "context.h"

// Symmetric Blackman weight of sample i on an axis of n samples, in double.
__host__ __device__ inline double blackman_weight(unsigned i, int n) {
    const double denominator = static_cast<double>(n - 1);
    return 0.42 - 0.5 * cos(i * 6.283185307179586 / denominator) + 0.08 * cos(i * 12.566370614359172 / denominator);
}

// The window of a rows x columns cube on the device: the rows' weights, then the columns'. A
// pixel's weight is the product of its row's and its column's.
double* upload_window(int rows, int columns);

#endif
