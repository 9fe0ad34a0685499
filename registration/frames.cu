#include "frames.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "cube_dimensions.h"

int frame_exponent(int largestDimension) {
    return static_cast<int>(ceil(log(static_cast<double>(largestDimension)) / 0.6931471805599453));
}

FrameSize frame_size(int m) {
    const int NH = 1 << m;
    return FrameSize{m, NH, NH / 2};
}

void inicia_complex(float* d_pca1, float* d_pca2, int components, cufftComplex** d_complex1,
                    cufftComplex** d_complex2, int* m) {
    const int largest = std::max({ROWS, COLUMNS, COLUMNS2, ROWS2});
    *m = frame_exponent(largest);
    const int NH = 1 << *m;
    const int n = NH * NH;
    const size_t stackBytes = static_cast<size_t>(components) * n * sizeof(cufftComplex);
    cufftComplex* stack1 = nullptr;
    cufftComplex* stack2 = nullptr;
    CUDA_CHECK(cudaMalloc(&stack1, stackBytes));
    CUDA_CHECK(cudaMalloc(&stack2, stackBytes));

    const dim3 fillGrid(iDivUp(n, kElementThreads), components, 1);
    LAUNCH(TIPOPCA_to_cufftComplex, fillGrid, element_block())(d_pca1, stack1, n, ROWS, COLUMNS);
    LAUNCH(TIPOPCA_to_cufftComplex, fillGrid, element_block())(d_pca2, stack2, n, ROWS2, COLUMNS2);
    LAUNCH(center_images, tile_grid(ROWS, COLUMNS), tile_block())(d_pca1, stack1, NH, NH, ROWS, COLUMNS, components);
    LAUNCH(center_images, tile_grid(ROWS2, COLUMNS2), tile_block())(d_pca2, stack2, NH, NH, ROWS2, COLUMNS2,
                                                                    components);
    CUDA_CHECK(cudaDeviceSynchronize());
    CUDA_CHECK(cudaGetLastError());
    *d_complex1 = stack1;
    *d_complex2 = stack2;
}

// Every element, the placed image's included, starts as the plane's first sample: the padding
// then continues the image's corner value instead of stepping to zero.
__global__ void TIPOPCA_to_cufftComplex(float* planes, cufftComplex* frames, int n, int rows, int columns) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    const size_t k = blockIdx.y;
    frames[k * n + i] = make_cuFloatComplex(planes[k * rows * columns], 0.0f);
}

// Places pixel (r, c) of all `components` planes in the middle of their frames; odd padding goes to
// the bottom and right.
__global__ void center_images(float* planes, cufftComplex* frames, int frameWidth, int frameHeight, int rows,
                              int columns, int components) {
    const unsigned r = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned c = blockIdx.y * blockDim.y + threadIdx.y;
    if (r >= static_cast<unsigned>(rows) || c >= static_cast<unsigned>(columns)) return;
    const int offR = (frameHeight - rows) / 2;
    const int offC = (frameWidth - columns) / 2;
    for (size_t k = 0; k < static_cast<size_t>(components); ++k)
        frames[(k * frameHeight + r + offR) * frameWidth + c + offC].x = planes[(k * rows + r) * columns + c];
}
