#include "windowing.h"

__global__ void blackman1(float* cube, int rows, int columns, int bands) {
    unsigned r = blockIdx.x * blockDim.x + threadIdx.x;
    (void)cube; (void)rows; (void)columns; (void)bands; (void)r;
}
void window_cubes(float* a, float* b) { LAUNCH(blackman1, dim3(1,1,1), dim3(16,16,1))(a, 1, 1, 1); (void)b; }
