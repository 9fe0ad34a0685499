// The inverse-mapping warp of NPP's resize and rotation, one destination pixel at a time: the
// source region, the nearest / linear / cubic samplers and the maps, shared by the NPP kernels
// and the stages that warp stacks of frames themselves, so that both compute the same samples.
// Pixel (x, y) sits at integer coordinates; taps beyond the source region take its border pixels.
#ifndef WARP_SAMPLING_H
#define WARP_SAMPLING_H

#include <cuda_runtime.h>
#include <npp.h>

#include <cmath>
#include <limits>

#include "cubic_weights.h"

namespace warp_sampling {

// Source points this close outside the region still count as inside, so that the identity and
// exact quarter turns keep their border pixels whatever the rounding of the map.
constexpr double kInsideTolerance = 1e-9;

// The source ROI clipped to the source image; bounds inclusive. The region's extent in source
// coordinates, widened by the tolerance, is worked out once with it rather than at every pixel.
struct SourceRegion {
    const Npp32f* data;  // image base, not the ROI's first pixel
    int step;            // bytes per line
    int x0, y0, x1, y1;
    double left, top, right, bottom;
};

__host__ __device__ inline SourceRegion source_region(const Npp32f* data, int step, int x0, int y0, int x1, int y1) {
    return SourceRegion{data,
                        step,
                        x0,
                        y0,
                        x1,
                        y1,
                        x0 - kInsideTolerance,
                        y0 - kInsideTolerance,
                        x1 + kInsideTolerance,
                        y1 + kInsideTolerance};
}

// Whether coordinate t lies in [lo, hi], give or take the tolerance.
__device__ __forceinline__ bool within(double t, int lo, int hi) {
    return t >= lo - kInsideTolerance && t <= hi + kInsideTolerance;
}

__device__ inline bool region_contains(const SourceRegion& r, double x, double y) {
    return x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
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

// The cubic's taps along one axis at coordinate t: the weights of the four samples from the one
// before floor(t) and their indices clamped to [lo, hi].
struct CubicTaps {
    float w[4];
    int index[4];
};
__device__ __forceinline__ CubicTaps cubic_taps(double t, int lo, int hi) {
    const double ft = floor(t);
    const int it = static_cast<int>(ft);
    CubicTaps taps;
    cubic_weights(static_cast<float>(t - ft), taps.w);
    for (int k = 0; k < 4; ++k) taps.index[k] = clamp_index(it - 1 + k, lo, hi);
    return taps;
}

// The cubic's sum over the taps of both axes, row after row.
__device__ __forceinline__ float cubic_sum(const SourceRegion& r, const CubicTaps& x, const CubicTaps& y) {
    float sum = 0.0f;
    for (int k = 0; k < 4; ++k) {
        const Npp32f* row = region_row(r, y.index[k]);
        sum += y.w[k] * (x.w[0] * row[x.index[0]] + x.w[1] * row[x.index[1]] + x.w[2] * row[x.index[2]] +
                         x.w[3] * row[x.index[3]]);
    }
    return sum;
}

// Whether all 16 taps of the cubic at integer part (ix, iy) lie in the region, so that none needs
// clamping to its border.
__device__ inline bool taps_inside(const SourceRegion& r, int ix, int iy) {
    return ix - 1 >= r.x0 && ix + 2 <= r.x1 && iy - 1 >= r.y0 && iy + 2 <= r.y1;
}

// Taps of one row weighted by wx, summed left to right.
__device__ __forceinline__ float weighted_row(const Npp32f* taps, const float wx[4]) {
    return wx[0] * taps[0] + wx[1] * taps[1] + wx[2] * taps[2] + wx[3] * taps[3];
}

__device__ __forceinline__ const Npp32f* next_row(const Npp32f* taps, long long pitch) {
    return reinterpret_cast<const Npp32f*>(reinterpret_cast<const char*>(taps) + pitch);
}

// The 4 x 4 taps from `taps` on, rows `pitch` bytes apart: each row's weighted sum, then those
// weighted by wy and added in row order from 0 (which makes a sum of -0 +0).
__device__ __forceinline__ float cubic_block_sum(const Npp32f* taps, long long pitch, const float wx[4], const float wy[4]) {
    const Npp32f* row1 = next_row(taps, pitch);
    const Npp32f* row2 = next_row(row1, pitch);
    const Npp32f* row3 = next_row(row2, pitch);
    float sum = 0.0f;
    sum += wy[0] * weighted_row(taps, wx);
    sum += wy[1] * weighted_row(row1, wx);
    sum += wy[2] * weighted_row(row2, wx);
    sum += wy[3] * weighted_row(row3, wx);
    return sum;
}

// The cubic with weights wx, wy at integer part (ix, iy). Away from the border the taps are read
// where they lie; near it they are gathered, clamped to the region, into a block of their own.
__device__ __forceinline__ float cubic_at(const SourceRegion& r, int ix, int iy, const float wx[4], const float wy[4]) {
    if (taps_inside(r, ix, iy)) return cubic_block_sum(region_row(r, iy - 1) + (ix - 1), r.step, wx, wy);
    float block[4][4];
    for (int k = 0; k < 4; ++k) {
        const Npp32f* row = region_row(r, clamp_index(iy - 1 + k, r.y0, r.y1));
        for (int m = 0; m < 4; ++m) block[k][m] = row[clamp_index(ix - 1 + m, r.x0, r.x1)];
    }
    return cubic_block_sum(block[0], sizeof block[0], wx, wy);
}

__device__ __forceinline__ float sample_cubic(const SourceRegion& r, double x, double y) {
    const double fx = floor(x), fy = floor(y);
    float wx[4], wy[4];
    cubic_weights(static_cast<float>(x - fx), wx);
    cubic_weights(static_cast<float>(y - fy), wy);
    return cubic_at(r, static_cast<int>(fx), static_cast<int>(fy), wx, wy);
}

__device__ __forceinline__ float sample(const SourceRegion& r, double x, double y, int mode) {
    switch (mode) {
        case NPPI_INTER_NN: return sample_nearest(r, x, y);
        case NPPI_INTER_LINEAR: return sample_linear(r, x, y);
        default: return sample_cubic(r, x, y);
    }
}

// The source point of destination pixel (x, y) under a resize by (xFactor, yFactor) after which the
// picture is shifted by (xShift, yShift).
// Each source coordinate depends on its own destination coordinate alone.
struct ResizeMap {
    double xFactor, yFactor, xShift, yShift;
    __device__ double source_x(double x) const { return (x - xShift) / xFactor; }
    __device__ double source_y(double y) const { return (y - yShift) / yFactor; }
    __device__ void source(double x, double y, double* sx, double* sy) const {
        *sx = source_x(x);
        *sy = source_y(y);
    }
};

// The source point of destination pixel (x, y) under a rotation by the angle of (c, s) and the shift.
struct RotateMap {
    double c, s, xShift, yShift;
    // Inverse of x' = x c + y s + xShift, y' = -x s + y c + yShift.
    __device__ void source(double x, double y, double* sx, double* sy) const {
        const double u = x - xShift, v = y - yShift;
        *sx = c * u - s * v;
        *sy = s * u + c * v;
    }
};

// cos and sin of an angle in degrees, reduced exactly to [-45, 45] degrees first, so that
// multiples of 90 degrees give exactly 0 and +-1 and quarter turns move whole pixels.
inline void rotation_cos_sin(double degrees, double* c, double* s) {
    if (!std::isfinite(degrees)) {
        *c = *s = std::numeric_limits<double>::quiet_NaN();
        return;
    }
    const double turn = std::fmod(degrees, 360.0);  // exact
    const double quarters = std::nearbyint(turn / 90.0);
    const double rest = (turn - 90.0 * quarters) * (3.14159265358979323846 / 180.0);  // difference exact
    const double cr = std::cos(rest), sr = std::sin(rest);
    switch ((static_cast<int>(quarters) % 4 + 4) % 4) {
        case 0: *c = cr, *s = sr; break;
        case 1: *c = -sr, *s = cr; break;
        case 2: *c = -cr, *s = -sr; break;
        default: *c = sr, *s = -cr; break;
    }
}

// The sample of destination pixel (x, y) into *value when its source point lies in the region;
// *value is left as it was otherwise.
template <class Map>
__device__ inline void warp_pixel(const SourceRegion& src, const Map& map, double x, double y, int mode, float* value) {
    double sx, sy;
    map.source(x, y, &sx, &sy);
    if (region_contains(src, sx, sy)) *value = sample(src, sx, sy, mode);
}

}  // namespace warp_sampling

#endif
