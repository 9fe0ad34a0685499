// The region behaviour of nppiResizeSqrPixel_32f_C1R and nppiRotate_32f_C1R that the refinement's
// resampling relies on (registration/resample.cu): only pixels of the destination ROI are written,
// and of those only the ones whose source point (the inverse of the map, in image coordinates)
// lies in the source ROI; every other pixel keeps its value, and nothing outside the source ROI is
// read. Host code only, so that the GPU build runs the same cases against the toolkit's NPP.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <npp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "device_buffer.h"

namespace {

// Destination pixels start as this; a pixel that still holds it bit for bit was left alone.
constexpr float kUntouched = -7777.0f;
// Source pixels outside the source ROI: a sample that reached one would show it.
constexpr float kOutsideRoi = 1.0e6f;
// Source points this close to the source region's border are not judged either way, unless they
// fall on a pixel (the identity, whole-pixel shifts and quarter turns keep the border pixels).
constexpr double kBorderMargin = 1e-3;
// Pixel (x, y) of a source ROI holds x + kRowWeight * y: distinct in images up to 16 wide, and
// linear, which the cubic of NPPI_INTER_CUBIC reproduces wherever its 4 x 4 taps lie in the ROI.
constexpr float kRowWeight = 16.0f;
constexpr double kInterpolatedTolerance = 1e-3;
constexpr double kPi = 3.14159265358979323846;

enum class Warp { Resize, Rotate };

struct RegionCase {
    const char* name;
    Warp warp;
    NppiSize srcSize;
    NppiRect srcRoi;
    NppiSize dstSize;
    NppiRect dstRoi;
    double factorOrDegrees;  // the resize factor of both axes, or the rotation angle
    double shiftX, shiftY;
    NppStatus status;
};

float ramp(double x, double y) { return static_cast<float>(x + kRowWeight * y); }

bool inside(const NppiRect& r, double x, double y, double margin) {
    return x >= r.x + margin && x <= r.x + r.width - 1 - margin && y >= r.y + margin &&
           y <= r.y + r.height - 1 - margin;
}

// The source point of destination pixel (x, y): resize x' = f x + shiftX; rotate
// x' = x cos + y sin + shiftX, y' = -x sin + y cos + shiftY (angle in degrees).
void source_point(const RegionCase& c, double x, double y, double* sx, double* sy) {
    const double u = x - c.shiftX, v = y - c.shiftY;
    if (c.warp == Warp::Resize) {
        *sx = u / c.factorOrDegrees;
        *sy = v / c.factorOrDegrees;
        return;
    }
    const double cs = std::cos(c.factorOrDegrees * kPi / 180.0), sn = std::sin(c.factorOrDegrees * kPi / 180.0);
    *sx = cs * u - sn * v;
    *sy = sn * u + cs * v;
}

bool near_integer(double v) { return std::fabs(v - std::nearbyint(v)) < 1e-9; }

// The cubic's taps around (sx, sy) all lie in the ROI.
bool taps_inside(const NppiRect& r, double sx, double sy) {
    const double fx = std::floor(sx), fy = std::floor(sy);
    return fx - 1 >= r.x && fx + 2 <= r.x + r.width - 1 && fy - 1 >= r.y && fy + 2 <= r.y + r.height - 1;
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Tally {
    int leftAlone = 0, written = 0, exact = 0, interpolated = 0;
};

void check_case(const RegionCase& c) {
    SCOPED_TRACE(c.name);
    std::vector<float> src(static_cast<size_t>(c.srcSize.width) * c.srcSize.height, kOutsideRoi);
    for (int y = 0; y < c.srcSize.height; ++y)
        for (int x = 0; x < c.srcSize.width; ++x)
            if (inside(c.srcRoi, x, y, 0.0)) src[static_cast<size_t>(y) * c.srcSize.width + x] = ramp(x, y);
    const std::vector<float> before(static_cast<size_t>(c.dstSize.width) * c.dstSize.height, kUntouched);
    DeviceBuffer<float> dSrc(src), dDst(before);
    const int srcStep = c.srcSize.width * static_cast<int>(sizeof(float));
    const int dstStep = c.dstSize.width * static_cast<int>(sizeof(float));
    const NppStatus status =
        c.warp == Warp::Resize
            ? nppiResizeSqrPixel_32f_C1R(dSrc.p, c.srcSize, srcStep, c.srcRoi, dDst.p, dstStep, c.dstRoi,
                                         c.factorOrDegrees, c.factorOrDegrees, c.shiftX, c.shiftY, NPPI_INTER_CUBIC)
            : nppiRotate_32f_C1R(dSrc.p, c.srcSize, srcStep, c.srcRoi, dDst.p, dstStep, c.dstRoi, c.factorOrDegrees,
                                 c.shiftX, c.shiftY, NPPI_INTER_CUBIC);
    ASSERT_EQ(status, c.status);
    const std::vector<float> dst = dDst.download();
    const float lowest = ramp(c.srcRoi.x, c.srcRoi.y);
    const float highest = ramp(c.srcRoi.x + c.srcRoi.width - 1, c.srcRoi.y + c.srcRoi.height - 1);
    Tally tally;
    for (int y = 0; y < c.dstSize.height; ++y)
        for (int x = 0; x < c.dstSize.width; ++x) {
            const float got = dst[static_cast<size_t>(y) * c.dstSize.width + x];
            double sx = 0.0, sy = 0.0;
            source_point(c, x, y, &sx, &sy);
            const bool inRoi = inside(c.dstRoi, x, y, 0.0) && c.status == NPP_SUCCESS;
            if (!inRoi || !inside(c.srcRoi, sx, sy, -kBorderMargin)) {
                ++tally.leftAlone;
                ASSERT_TRUE(same_bits(got, kUntouched)) << "pixel (" << x << ", " << y << ") = " << got;
                continue;
            }
            const bool onPixel = near_integer(sx) && near_integer(sy);
            // Near the border only points on a pixel are judged: they are in.
            if (!inside(c.srcRoi, sx, sy, kBorderMargin) && !onPixel) continue;
            ++tally.written;
            ASSERT_FALSE(same_bits(got, kUntouched)) << "pixel (" << x << ", " << y << ") left alone";
            if (onPixel) {
                ++tally.exact;
                ASSERT_EQ(got, ramp(std::nearbyint(sx), std::nearbyint(sy))) << "pixel (" << x << ", " << y << ")";
            } else if (taps_inside(c.srcRoi, sx, sy)) {
                ++tally.interpolated;
                ASSERT_NEAR(got, ramp(sx, sy), kInterpolatedTolerance) << "pixel (" << x << ", " << y << ")";
            } else {
                // Taps beyond the ROI: whatever the border rule, nothing from outside it.
                ASSERT_GE(got, lowest - kRowWeight) << "pixel (" << x << ", " << y << ")";
                ASSERT_LE(got, highest + kRowWeight) << "pixel (" << x << ", " << y << ")";
            }
        }
    // Every case shows both kinds of pixels, and values checked against the map.
    EXPECT_GT(tally.leftAlone, 0);
    if (c.status == NPP_SUCCESS) EXPECT_GT(tally.exact + tally.interpolated, 0);
}

// Centring shifts: the rotation turns the image of w x h about its centre.
void centred_shifts(double degrees, int w, int h, double* shiftX, double* shiftY) {
    const double cs = std::cos(degrees * kPi / 180.0), sn = std::sin(degrees * kPi / 180.0);
    const double cx = 0.5 * (w - 1), cy = 0.5 * (h - 1);
    *shiftX = cx - (cx * cs + cy * sn);
    *shiftY = cy - (-cx * sn + cy * cs);
}

class NppRegions : public ::testing::Test {
protected:
    void SetUp() override {
        int devices = 0;
        if (cudaGetDeviceCount(&devices) != cudaSuccess || devices == 0) {
            cudaGetLastError();
            GTEST_SKIP() << "no device";
        }
    }
};

TEST_F(NppRegions, ResizeWritesTheRoiPixelsWhoseSourceLiesInTheSourceRoi) {
    const NppiSize image = {12, 10};
    const NppiRect whole = {0, 0, 12, 10};
    const RegionCase cases[] = {
        {"identity onto a part of the destination", Warp::Resize, image, whole, image, {3, 2, 5, 4}, 1.0, 0.0, 0.0,
         NPP_SUCCESS},
        {"whole-pixel shift: what comes from beyond the source stays", Warp::Resize, image, whole, image, whole, 1.0,
         4.0, -3.0, NPP_SUCCESS},
        {"a source ROI inside the source image bounds the source", Warp::Resize, image, {2, 1, 6, 5}, image, whole,
         1.0, 0.0, 0.0, NPP_SUCCESS},
        {"enlarged twice, shifted by a fraction", Warp::Resize, {8, 7}, {0, 0, 8, 7}, {16, 15}, {0, 0, 16, 15}, 2.0,
         0.5, -0.25, NPP_SUCCESS},
        {"reduced onto a part of the destination", Warp::Resize, {16, 14}, {0, 0, 16, 14}, image, {1, 2, 9, 7}, 0.6,
         1.3, 0.7, NPP_SUCCESS},
    };
    for (const RegionCase& c : cases) check_case(c);
}

TEST_F(NppRegions, RotateWritesTheRoiPixelsWhoseSourceLiesInTheSourceRoi) {
    const NppiSize image = {14, 12};
    const NppiRect whole = {0, 0, 14, 12};
    double cx = 0.0, cy = 0.0;
    centred_shifts(30.0, image.width, image.height, &cx, &cy);
    double qx = 0.0, qy = 0.0;
    centred_shifts(-90.0, image.width, image.height, &qx, &qy);
    const RegionCase cases[] = {
        // x' = y, y' = 9 - x: the 10 x 6 source stands upright in the corner of the destination.
        {"quarter turn into a corner", Warp::Rotate, {10, 6}, {0, 0, 10, 6}, image, whole, 90.0, 0.0, 9.0,
         NPP_SUCCESS},
        {"quarter turn about the centre of a wide image", Warp::Rotate, image, whole, image, whole, -90.0,
         std::nearbyint(qx), std::nearbyint(qy), NPP_SUCCESS},
        {"30 degrees about the centre: the corners stay", Warp::Rotate, image, whole, image, whole, 30.0, cx, cy,
         NPP_SUCCESS},
        {"30 degrees onto a part of the destination", Warp::Rotate, image, whole, image, {2, 3, 8, 6}, 30.0, cx, cy,
         NPP_SUCCESS},
        {"a source ROI inside the source image bounds the source", Warp::Rotate, image, {3, 2, 7, 8}, image, whole,
         30.0, cx, cy, NPP_SUCCESS},
        {"a footprint that misses the destination ROI writes nothing", Warp::Rotate, image, whole, image,
         {0, 0, 4, 4}, 0.0, 6.0, 6.0, NPP_WRONG_INTERSECTION_QUAD_WARNING},
    };
    for (const RegionCase& c : cases) check_case(c);
}

}  // namespace
