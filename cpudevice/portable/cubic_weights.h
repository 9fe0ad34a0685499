// The cubic of NPPI_INTER_CUBIC, shared by the NPP kernels and the stages that interpolate the
// same way themselves.
#ifndef CUBIC_WEIGHTS_H
#define CUBIC_WEIGHTS_H

#include <cuda_runtime.h>

// Catmull-Rom (cubic convolution, a = -0.5) weights of the taps at -1, 0, 1, 2 from the sample
// point's integer part; t = 0 gives exactly (0, 1, 0, 0).
__host__ __device__ inline void cubic_weights(float t, float w[4]) {
    w[0] = ((-0.5f * t + 1.0f) * t - 0.5f) * t;
    w[1] = (1.5f * t - 2.5f) * t * t + 1.0f;
    w[2] = ((-1.5f * t + 2.0f) * t + 0.5f) * t;
    w[3] = (0.5f * t - 0.5f) * t * t;
}

#endif
