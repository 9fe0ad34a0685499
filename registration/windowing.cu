#include "windowing.h"

#include <cstddef>

#include "cube_dimensions.h"

// The window of a pixel is paid once and applied to every band; a no-data sample (NaN) stays NaN.
__global__ void blackman1(float* cube, int rows, int columns, int bands) {
    const unsigned r = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned c = blockIdx.y * blockDim.y + threadIdx.y;
    if (r >= static_cast<unsigned>(rows) || c >= static_cast<unsigned>(columns)) return;
    const double w = blackman_weight(r, rows) * blackman_weight(c, columns);
    const size_t band = static_cast<size_t>(rows) * columns;
    float* sample = cube + static_cast<size_t>(r) * columns + c;
    for (int b = 0; b < bands; ++b, sample += band) *sample = static_cast<float>(*sample * w);
}

__global__ void blackman2(float* cube1, float* cube2, int rows, int columns, int bands) {
    const unsigned r = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned c = blockIdx.y * blockDim.y + threadIdx.y;
    if (r >= static_cast<unsigned>(rows) || c >= static_cast<unsigned>(columns)) return;
    const double w = blackman_weight(r, rows) * blackman_weight(c, columns);
    const size_t band = static_cast<size_t>(rows) * columns;
    const size_t pixel = static_cast<size_t>(r) * columns + c;
    float* sample1 = cube1 + pixel;
    float* sample2 = cube2 + pixel;
    for (int b = 0; b < bands; ++b, sample1 += band, sample2 += band) {
        *sample1 = static_cast<float>(*sample1 * w);
        *sample2 = static_cast<float>(*sample2 * w);
    }
}

void window_cubes(float* d_image1, int bands1, float* d_image2, int bands2) {
    if (ROWS == ROWS2 && COLUMNS == COLUMNS2 && bands1 == bands2) {
        LAUNCH(blackman2, tile_grid(ROWS, COLUMNS), tile_block())(d_image1, d_image2, ROWS, COLUMNS, bands1);
    } else {
        LAUNCH(blackman1, tile_grid(ROWS, COLUMNS), tile_block())(d_image1, ROWS, COLUMNS, bands1);
        LAUNCH(blackman1, tile_grid(ROWS2, COLUMNS2), tile_block())(d_image2, ROWS2, COLUMNS2, bands2);
    }
}
