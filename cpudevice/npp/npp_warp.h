// Geometric resampling of float32 planes, shared by resize and rotate: the argument checks and
// the warp kernel over the samplers of warp_sampling.h.
#ifndef PORTABLE_NPP_WARP_H
#define PORTABLE_NPP_WARP_H

#include "npp.h"

#include "device_launch.h"
#include "npp_common.h"
#include "warp_sampling.h"

namespace npp_detail {

using warp_sampling::cubic_at;
using warp_sampling::kInsideTolerance;
using warp_sampling::region_contains;
using warp_sampling::sample_linear;
using warp_sampling::sample_nearest;
using warp_sampling::source_region;
using warp_sampling::SourceRegion;
using warp_sampling::taps_inside;

// Destination columns one thread takes on a row, a block's width apart: on the host the
// per-thread cost of a launch is spread over them and the map and the cubic's weights are worked
// out for all of them at once, while a block's source pixels stay few enough to be cached; on a
// GPU neighbouring threads still take neighbouring pixels.
constexpr int kColumnsPerThread = 8;

// The source points of a thread's columns on one row, and their integer parts.
struct RunPoints {
    double x[kColumnsPerThread], y[kColumnsPerThread];
    double floorX[kColumnsPerThread], floorY[kColumnsPerThread];
};

// Fills `out` at the first `count` points of the run, `stride` pixels apart, wherever the point
// lies in the source region, the cubic's weights of every point worked out first: the same
// arithmetic at each point, which the compiler does for several at a time.
__device__ __forceinline__ void sample_run_cubic(const SourceRegion& r, const RunPoints& p, int count, Npp32f* out,
                                                 int stride) {
    float wx[kColumnsPerThread][4], wy[kColumnsPerThread][4];
    for (int m = 0; m < kColumnsPerThread; ++m) {
        cubic_weights(static_cast<float>(p.x[m] - p.floorX[m]), wx[m]);
        cubic_weights(static_cast<float>(p.y[m] - p.floorY[m]), wy[m]);
    }
    for (int m = 0; m < count; ++m)
        if (region_contains(r, p.x[m], p.y[m]))
            out[m * stride] =
                cubic_at(r, static_cast<int>(p.floorX[m]), static_cast<int>(p.floorY[m]), wx[m], wy[m]);
}

template <int Mode>
__device__ __forceinline__ void sample_run(const SourceRegion& r, const RunPoints& p, int count, Npp32f* out,
                                           int stride) {
    if constexpr (Mode == NPPI_INTER_CUBIC) {
        sample_run_cubic(r, p, count, out, stride);
    } else {
        for (int m = 0; m < count; ++m) {
            if (!region_contains(r, p.x[m], p.y[m])) continue;
            out[m * stride] =
                Mode == NPPI_INTER_NN ? sample_nearest(r, p.x[m], p.y[m]) : sample_linear(r, p.x[m], p.y[m]);
        }
    }
}

// A block takes kColumnsPerThread blocks' widths of destination columns, a thread every
// blockDim.x-th of them on its rows. Each destination pixel (x', y') of the ROI (image coordinates)
// takes the source at map.source(x', y') when that point lies in the source region, else it is
// left as it was.
template <class Map, int Mode>
__global__ void warp_kernel(SourceRegion src, Npp32f* dst, int dstStep, NppiRect dstRoi, Map map) {
    const int stride = blockDim.x;
    const int firstColumn = blockIdx.x * stride * kColumnsPerThread + threadIdx.x;
    if (firstColumn >= dstRoi.width) return;
    const int columnsLeft = (dstRoi.width - 1 - firstColumn) / stride + 1;
    const int count = columnsLeft < kColumnsPerThread ? columnsLeft : kColumnsPerThread;
    // Whole numbers, added exactly.
    const double firstX = static_cast<double>(dstRoi.x) + firstColumn;
    const double strideX = stride;
    const long long rowStride = static_cast<long long>(gridDim.y) * blockDim.y;
    for (long long j = blockIdx.y * blockDim.y + threadIdx.y; j < dstRoi.height; j += rowStride) {
        const long long y = dstRoi.y + j;
        RunPoints p;
        for (int m = 0; m < kColumnsPerThread; ++m) {
            double sx, sy;
            map.source(firstX + m * strideX, static_cast<double>(y), &sx, &sy);
            p.x[m] = sx;
            p.y[m] = sy;
            p.floorX[m] = floor(sx);
            p.floorY[m] = floor(sy);
        }
        Npp32f* row = reinterpret_cast<Npp32f*>(reinterpret_cast<char*>(dst) + y * dstStep);
        sample_run<Mode>(src, p, count, row + dstRoi.x + firstColumn, stride);
    }
}

// Checks common to resize and rotate, in this order: pointers, sizes, steps, interpolation, the
// source ROI against the source image. On success `region` is the ROI clipped to the image.
inline NppStatus check_warp_arguments(const Npp32f* pSrc, NppiSize srcSize, int srcStep, NppiRect srcRoi,
                                      const Npp32f* pDst, int dstStep, NppiRect dstRoi, int interpolation,
                                      SourceRegion* region) {
    if (!pSrc || !pDst) return NPP_NULL_POINTER_ERROR;
    if (srcSize.width <= 0 || srcSize.height <= 0 || srcRoi.width <= 0 || srcRoi.height <= 0 || dstRoi.width <= 0 ||
        dstRoi.height <= 0)
        return NPP_SIZE_ERROR;
    if (!valid_step(srcStep, srcSize.width, sizeof(Npp32f)) || !valid_step(dstStep, dstRoi.width, sizeof(Npp32f)))
        return NPP_STEP_ERROR;
    if (interpolation != NPPI_INTER_NN && interpolation != NPPI_INTER_LINEAR && interpolation != NPPI_INTER_CUBIC)
        return NPP_INTERPOLATION_ERROR;
    const long long x0 = srcRoi.x > 0 ? srcRoi.x : 0;
    const long long y0 = srcRoi.y > 0 ? srcRoi.y : 0;
    const long long xEnd = static_cast<long long>(srcRoi.x) + srcRoi.width;
    const long long yEnd = static_cast<long long>(srcRoi.y) + srcRoi.height;
    const long long x1 = (xEnd < srcSize.width ? xEnd : srcSize.width) - 1;
    const long long y1 = (yEnd < srcSize.height ? yEnd : srcSize.height) - 1;
    if (x0 > x1 || y0 > y1) return NPP_WRONG_INTERSECTION_ROI_ERROR;
    *region = source_region(pSrc, srcStep, static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1),
                            static_cast<int>(y1));
    return NPP_SUCCESS;
}

template <class Map, int Mode>
void launch_warp_kernel(const SourceRegion& src, Npp32f* dst, int dstStep, NppiRect dstRoi, const Map& map) {
    const int blockColumns = kBlockSide * kColumnsPerThread;
    const int gridColumns = dstRoi.width / blockColumns + (dstRoi.width % blockColumns != 0);
    const dim3 grid(gridColumns, region_grid(1, dstRoi.height).y, 1);
    LAUNCH((warp_kernel<Map, Mode>), grid, region_block())(src, dst, dstStep, dstRoi, map);
}

template <class Map>
NppStatus launch_warp(const SourceRegion& src, Npp32f* dst, int dstStep, NppiRect dstRoi, const Map& map, int mode) {
    const cudaError_t before = cudaPeekAtLastError();
    switch (mode) {
        case NPPI_INTER_NN: launch_warp_kernel<Map, NPPI_INTER_NN>(src, dst, dstStep, dstRoi, map); break;
        case NPPI_INTER_LINEAR: launch_warp_kernel<Map, NPPI_INTER_LINEAR>(src, dst, dstStep, dstRoi, map); break;
        default: launch_warp_kernel<Map, NPPI_INTER_CUBIC>(src, dst, dstStep, dstRoi, map); break;
    }
    return launch_status(before);
}

}  // namespace npp_detail

#endif
