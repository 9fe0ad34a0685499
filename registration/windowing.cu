#include "windowing.h"

#include <vector>

double* upload_window(int rows, int columns) {
    std::vector<double> window(static_cast<size_t>(rows) + columns);
    for (int r = 0; r < rows; ++r) window[r] = blackman_weight(r, rows);
    for (int c = 0; c < columns; ++c) window[rows + c] = blackman_weight(c, columns);
    double* d_window = nullptr;
    CUDA_CHECK(cudaMalloc(&d_window, window.size() * sizeof(double)));
    CUDA_CHECK(cudaMemcpy(d_window, window.data(), window.size() * sizeof(double), cudaMemcpyHostToDevice));
    return d_window;
}
