// Host-side helpers shared by the NPP functions: launch grids and the launch outcome.
#ifndef PORTABLE_NPP_COMMON_H
#define PORTABLE_NPP_COMMON_H

#include "npp.h"

#include "device_launch.h"

namespace npp_detail {

const int kBlockSide = 16;
// The platform's limit on grid.y; taller regions are walked by a row stride inside the kernels.
const int kMaxGridRows = 65535;

// One thread per pixel of a w x h region in 16 x 16 blocks, x over columns, y over rows.
inline dim3 region_grid(int w, int h) {
    const int columns = w / kBlockSide + (w % kBlockSide != 0);
    const int rows = h / kBlockSide + (h % kBlockSide != 0);
    return dim3(columns, rows < kMaxGridRows ? rows : kMaxGridRows, 1);
}

inline dim3 region_block() { return dim3(kBlockSide, kBlockSide, 1); }

inline bool valid_step(int step, int width, size_t pixelBytes) {
    return step > 0 && static_cast<size_t>(step) >= static_cast<size_t>(width) * pixelBytes;
}

// Outcome of a launch issued after `before` was read with cudaPeekAtLastError. An error the
// caller left pending is neither consumed nor blamed on the launch.
inline NppStatus launch_status(cudaError_t before) {
    return before == cudaSuccess && cudaPeekAtLastError() != cudaSuccess ? NPP_CUDA_KERNEL_EXECUTION_ERROR
                                                                         : NPP_SUCCESS;
}

}  // namespace npp_detail

#endif
