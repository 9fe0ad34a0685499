// Geometric resampling of float32 planes, shared by resize and rotate: the argument checks and
// the warp kernel over the samplers of warp_sampling.h.
#ifndef PORTABLE_NPP_WARP_H
#define PORTABLE_NPP_WARP_H

#include "npp.h"

#include "device_launch.h"
#include "npp_common.h"
#include "warp_sampling.h"

namespace npp_detail {

using warp_sampling::SourceRegion;

// One thread per destination pixel (x', y') of the ROI (image coordinates): it takes the source
// at map.source(x', y') when that point lies in the source region, else it is left as it was.
template <class Map>
__global__ void warp_kernel(SourceRegion src, Npp32f* dst, int dstStep, NppiRect dstRoi, Map map, int mode) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= dstRoi.width) return;
    const double x = static_cast<double>(dstRoi.x) + i;
    const long long rowStride = static_cast<long long>(gridDim.y) * blockDim.y;
    for (long long j = blockIdx.y * blockDim.y + threadIdx.y; j < dstRoi.height; j += rowStride) {
        const long long y = dstRoi.y + j;
        Npp32f* row = reinterpret_cast<Npp32f*>(reinterpret_cast<char*>(dst) + y * dstStep);
        warp_sampling::warp_pixel(src, map, x, static_cast<double>(y), mode, &row[dstRoi.x + i]);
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
    *region = SourceRegion{
        pSrc, srcStep, static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1), static_cast<int>(y1)};
    return NPP_SUCCESS;
}

template <class Map>
NppStatus launch_warp(const SourceRegion& src, Npp32f* dst, int dstStep, NppiRect dstRoi, const Map& map, int mode) {
    const cudaError_t before = cudaPeekAtLastError();
    const dim3 grid = region_grid(dstRoi.width, dstRoi.height);
    LAUNCH(warp_kernel<Map>, grid, region_block())(src, dst, dstStep, dstRoi, map, mode);
    return launch_status(before);
}

}  // namespace npp_detail

#endif
