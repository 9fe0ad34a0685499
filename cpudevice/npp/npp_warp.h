// Geometric resampling of float32 planes, shared by resize and rotate: the argument checks,
// the source region, the nearest / linear / cubic samplers and the warp kernel.
// Pixel (x, y) sits at integer coordinates; taps beyond the source region take its border pixels.
#ifndef PORTABLE_NPP_WARP_H
#define PORTABLE_NPP_WARP_H

#include "npp.h"

#include "cubic_weights.h"
#include "device_launch.h"
#include "npp_common.h"

namespace npp_detail {

// Source points this close outside the region still count as inside, so that the identity and
// exact quarter turns keep their border pixels whatever the rounding of the map.
constexpr double kInsideTolerance = 1e-9;

// The source ROI clipped to the source image; bounds inclusive.
struct SourceRegion {
    const Npp32f* data;  // image base, not the ROI's first pixel
    int step;            // bytes per line
    int x0, y0, x1, y1;
};

__device__ inline bool region_contains(const SourceRegion& r, double x, double y) {
    return x >= r.x0 - kInsideTolerance && x <= r.x1 + kInsideTolerance && y >= r.y0 - kInsideTolerance &&
           y <= r.y1 + kInsideTolerance;
}

__device__ inline int clamp_index(int i, int lo, int hi) { return i < lo ? lo : (i > hi ? hi : i); }

__device__ inline const Npp32f* region_row(const SourceRegion& r, int y) {
    return reinterpret_cast<const Npp32f*>(reinterpret_cast<const char*>(r.data) + static_cast<long long>(y) * r.step);
}

__device__ inline float sample_nearest(const SourceRegion& r, double x, double y) {
    const int ix = clamp_index(static_cast<int>(floor(x + 0.5)), r.x0, r.x1);
    const int iy = clamp_index(static_cast<int>(floor(y + 0.5)), r.y0, r.y1);
    return region_row(r, iy)[ix];
}

__device__ inline float sample_linear(const SourceRegion& r, double x, double y) {
    const double fx = floor(x), fy = floor(y);
    const float tx = static_cast<float>(x - fx), ty = static_cast<float>(y - fy);
    const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
    const int xa = clamp_index(ix, r.x0, r.x1), xb = clamp_index(ix + 1, r.x0, r.x1);
    const Npp32f* ra = region_row(r, clamp_index(iy, r.y0, r.y1));
    const Npp32f* rb = region_row(r, clamp_index(iy + 1, r.y0, r.y1));
    const float top = (1.0f - tx) * ra[xa] + tx * ra[xb];
    const float bottom = (1.0f - tx) * rb[xa] + tx * rb[xb];
    return (1.0f - ty) * top + ty * bottom;
}

__device__ inline float sample_cubic(const SourceRegion& r, double x, double y) {
    const double fx = floor(x), fy = floor(y);
    const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
    float wx[4], wy[4];
    cubic_weights(static_cast<float>(x - fx), wx);
    cubic_weights(static_cast<float>(y - fy), wy);
    int cx[4];
    for (int k = 0; k < 4; ++k) cx[k] = clamp_index(ix - 1 + k, r.x0, r.x1);
    float sum = 0.0f;
    for (int k = 0; k < 4; ++k) {
        const Npp32f* row = region_row(r, clamp_index(iy - 1 + k, r.y0, r.y1));
        sum += wy[k] * (wx[0] * row[cx[0]] + wx[1] * row[cx[1]] + wx[2] * row[cx[2]] + wx[3] * row[cx[3]]);
    }
    return sum;
}

__device__ inline float sample(const SourceRegion& r, double x, double y, int mode) {
    switch (mode) {
        case NPPI_INTER_NN: return sample_nearest(r, x, y);
        case NPPI_INTER_LINEAR: return sample_linear(r, x, y);
        default: return sample_cubic(r, x, y);
    }
}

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
        double sx, sy;
        map.source(x, static_cast<double>(y), &sx, &sy);
        if (!region_contains(src, sx, sy)) continue;
        Npp32f* row = reinterpret_cast<Npp32f*>(reinterpret_cast<char*>(dst) + y * dstStep);
        row[dstRoi.x + i] = sample(src, sx, sy, mode);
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
