#include "reference_grid.h"

#include <cmath>
#include <cstddef>

#include "context.h"
#include "cubic_weights.h"
#include "host_pool.h"
#include "resample.h"

namespace {

// A grid pixel's position in the target: x' = m[0][0] x + m[0][1] y + m[0][2], y' likewise.
struct GridMap {
    double m[2][3];
};

// Positions this close to a sample lie on it: registrations by whole pixels and quarter turns
// then keep the target's samples whatever the rounding of the inverse matrix.
constexpr double kOnSample = 1e-9;

__device__ inline double snapped(double v) {
    const double nearest = floor(v + 0.5);
    return fabs(v - nearest) <= kOnSample ? nearest : v;
}

// The bicubic sample of a rows x columns plane at (x, y); NaN when a tap of weight not 0 falls
// outside the plane or on a sample that is not finite.
__device__ float cubic_sample(const float* plane, int rows, int columns, double x, double y) {
    const float noData = nanf("");
    // Beyond these bounds every tap is outside (the test also keeps the taps' indexes in int and
    // refuses a position that is not a number).
    if (!(x > -2.0 && x < columns + 1.0 && y > -2.0 && y < rows + 1.0)) return noData;
    const double fx = floor(x), fy = floor(y);
    const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
    float wx[4], wy[4];
    cubic_weights(static_cast<float>(x - fx), wx);
    cubic_weights(static_cast<float>(y - fy), wy);
    float sum = 0.0f;
    for (int k = 0; k < 4; ++k) {
        if (wy[k] == 0.0f) continue;
        const int row = iy - 1 + k;
        if (row < 0 || row >= rows) return noData;
        float across = 0.0f;
        for (int j = 0; j < 4; ++j) {
            if (wx[j] == 0.0f) continue;
            const int column = ix - 1 + j;
            if (column < 0 || column >= columns) return noData;
            const float v = plane[static_cast<size_t>(row) * columns + column];
            if (!std::isfinite(v)) return noData;
            across += wx[j] * v;
        }
        sum += wy[k] * across;
    }
    return sum;
}

// One thread per pixel of the rows x columns grid (x of the grid over rows, y over columns).
__global__ void reference_grid_band(const float* target, int targetRows, int targetColumns, GridMap map,
                                    float* band, int rows, int columns) {
    const int r = blockIdx.x * blockDim.x + threadIdx.x;
    const int c = blockIdx.y * blockDim.y + threadIdx.y;
    if (r >= rows || c >= columns) return;
    const double x = snapped(map.m[0][0] * c + map.m[0][1] * r + map.m[0][2]);
    const double y = snapped(map.m[1][0] * c + map.m[1][1] * r + map.m[1][2]);
    band[static_cast<size_t>(r) * columns + c] = cubic_sample(target, targetRows, targetColumns, x, y);
}

}  // namespace

void inverse_affine(const double matrix[2][3], double inverse[2][3]) {
    const double det = matrix[0][0] * matrix[1][1] - matrix[0][1] * matrix[1][0];
    inverse[0][0] = matrix[1][1] / det;
    inverse[0][1] = -matrix[0][1] / det;
    inverse[1][0] = -matrix[1][0] / det;
    inverse[1][1] = matrix[0][0] / det;
    inverse[0][2] = -(inverse[0][0] * matrix[0][2] + inverse[0][1] * matrix[1][2]);
    inverse[1][2] = -(inverse[1][0] * matrix[0][2] + inverse[1][1] * matrix[1][2]);
}

void register_on_reference_grid(const float* target, int targetRows, int targetColumns, int bands,
                                const double matrix[2][3], int rows, int columns, float* registered) {
    const size_t targetPlane = static_cast<size_t>(targetRows) * targetColumns;
    const size_t plane = static_cast<size_t>(rows) * columns;
    GridMap map;
    inverse_affine(matrix, map.m);
    float* d_target = nullptr;
    float* d_band = nullptr;
    CUDA_CHECK(cudaMalloc(&d_target, targetPlane * sizeof(float)));
    CUDA_CHECK(cudaMalloc(&d_band, plane * sizeof(float)));
    for (int b = 0; b < bands; ++b) {
        CUDA_CHECK(cudaMemcpy(d_target, target + b * targetPlane, targetPlane * sizeof(float),
                              cudaMemcpyHostToDevice));
        LAUNCH(reference_grid_band, tile_grid(rows, columns), tile_block())(d_target, targetRows, targetColumns, map,
                                                                          d_band, rows, columns);
        CUDA_CHECK(cudaGetLastError());
        CUDA_CHECK(cudaMemcpy(registered + b * plane, d_band, plane * sizeof(float), cudaMemcpyDeviceToHost));
    }
    cudaFree(d_target);
    cudaFree(d_band);
    if (!sample_kinds(target, targetPlane * bands).wholeNumbers) return;
    hostpool::parallel_ranges(static_cast<long>(plane * bands), [&](long first, long last) {
        for (long i = first; i < last; ++i) registered[i] = whole_sample(registered[i]);
    });
}
