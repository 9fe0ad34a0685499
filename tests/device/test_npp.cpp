// NPP functions of the platform: fill, resize and rotation on device planes, checked against a
// direct evaluation of the interpolation formulas and against exact pixel maps.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <npp.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "device_buffer.h"

namespace {

// Runs the NPP fill, resize, rotation and rotation-bound calls on small planes and compares the
// outcome with values worked out on the host. A warp test makes a random source and a destination
// filled with kUntouched, and the wrappers resize() and rotate() copy both to the device, make the
// call, synchronise and copy the destination back. The expected image comes either from
// reference_warp(), which maps each destination pixel back to a source point and interpolates
// there in double, or from an integer pixel map where the warp moves whole pixels. The sentinel is
// far outside the 0 to 100 range of the samples, so a pixel that still holds it was not written.
const float kUntouched = -777.0f;
const int kModes[] = {NPPI_INTER_NN, NPPI_INTER_LINEAR, NPPI_INTER_CUBIC};

// Host image of w x h floats with a line pitch of `pitch` floats (pitch >= w).
struct Image {
    int w = 0, h = 0, pitch = 0;
    std::vector<float> px;
    // Nothing checks the indices. An x from w up to pitch - 1 lands in the padding of the row,
    // which the resize identity test uses to look for stray writes.
    float& at(int x, int y) { return px[static_cast<size_t>(y) * pitch + x]; }
    float at(int x, int y) const { return px[static_cast<size_t>(y) * pitch + x]; }
    // NPP takes line steps in bytes, while pitch counts floats.
    int step() const { return pitch * static_cast<int>(sizeof(float)); }
    NppiSize size() const { return NppiSize{w, h}; }
    NppiRect whole() const { return NppiRect{0, 0, w, h}; }
};

// The pad extra floats at the end of each row hold the same value as the picture, so a write
// beyond the width can be seen afterwards.
Image filled(int w, int h, float value, int pad = 0) {
    Image im;
    im.w = w, im.h = h, im.pitch = w + pad;
    im.px.assign(static_cast<size_t>(im.pitch) * h, value);
    return im;
}

// Values in [0, 100) with two decimals, so that every sample is distinct enough to expose a wrong tap.
Image pattern(int w, int h, unsigned seed, int pad = 0) {
    // The loop below runs over the whole vector, padding included, so a read past the width picks
    // up a plausible but wrong sample instead of a zero.
    Image im = filled(w, h, 0.0f, pad);
    // The standard fixes the output sequence of mt19937, so a seed gives the same picture on each
    // run and a failing pixel can be reproduced.
    std::mt19937 rng(seed);
    for (float& v : im.px) v = static_cast<float>(rng() % 10000) / 100.0f;
    return im;
}

// ------------------------------------------------------------------ independent references

double catmull_rom(double d) {
    // The kernel is even, so only the distance to the tap matters.
    d = std::fabs(d);
    // The two pieces meet at d = 1, where both give 0, and the outer one falls to 0 at d = 2. At a
    // half-way point the four taps weigh -0.0625, 0.5625, 0.5625 and -0.0625, which add up to 1.
    // On a whole position the weights are 1 and 0, so the sample itself comes back.
    if (d <= 1.0) return 1.5 * d * d * d - 2.5 * d * d + 1.0;
    if (d < 2.0) return -0.5 * d * d * d + 2.5 * d * d - 4.0 * d + 2.0;
    return 0.0;
}

// For a point a fraction t past a sample, the two neighbours get 1 - t and t. A tap at distance 1
// gets exactly 0.
double tent(double d) { return std::fabs(d) < 1.0 ? 1.0 - std::fabs(d) : 0.0; }

struct Bounds {
    int x0, y0, x1, y1;  // inclusive
};

// Turns start and extent into inclusive corners cut to the image. The ROI {-3, -2, 20, 20} on a 10
// x 8 image gives columns 0 to min(17, 10) - 1 = 9 and rows 0 to min(18, 8) - 1 = 7. A ROI that
// misses the image would give crossed corners, so callers must pass one that overlaps it.
Bounds clipped(NppiRect roi, const Image& im) {
    return Bounds{std::max(roi.x, 0), std::max(roi.y, 0), std::min(roi.x + roi.width, im.w) - 1,
                  std::min(roi.y + roi.height, im.h) - 1};
}

// The source at (x, y) by the formula of the mode, taps clamped to the bounds.
double reference_sample(const Image& src, Bounds b, double x, double y, int mode) {
    auto cx = [&](long i) { return static_cast<int>(std::min<long>(std::max<long>(i, b.x0), b.x1)); };
    auto cy = [&](long j) { return static_cast<int>(std::min<long>(std::max<long>(j, b.y0), b.y1)); };
    // Halves go up, also for negative positions: 2.5 takes sample 3 and -0.5 takes sample 0.
    // lround() only converts the value that floor() has already made whole.
    if (mode == NPPI_INTER_NN)
        return src.at(cx(std::lround(std::floor(x + 0.5))), cy(std::lround(std::floor(y + 0.5))));
    const long ix = std::lround(std::floor(x)), iy = std::lround(std::floor(y));
    // Cubic reads the taps ix - 1 to ix + 2, linear only ix and ix + 1.
    const int reach = mode == NPPI_INTER_CUBIC ? 1 : 0;
    double sum = 0.0;
    for (long j = iy - reach; j <= iy + 1 + reach; ++j)
        for (long i = ix - reach; i <= ix + 1 + reach; ++i) {
            // The weight uses the unclamped index and only the read below is clamped. A tap
            // outside the bounds therefore repeats the border sample with its own weight, and the
            // weights still add up to 1.
            const double w =
                mode == NPPI_INTER_CUBIC ? catmull_rom(x - i) * catmull_rom(y - j) : tent(x - i) * tent(y - j);
            sum += w * src.at(cx(i), cy(j));
        }
    return sum;
}

using InverseMap = std::function<void(double, double, double*, double*)>;

// What a warp must leave in `dst`: pixels of the destination ROI whose inverse-mapped point lies in
// the source bounds take the interpolated source, all others keep their value.
Image reference_warp(const Image& src, Bounds b, Image dst, NppiRect dstRoi, const InverseMap& inverse, int mode) {
    // The loops run in image coordinates of the destination, so the ROI offset is part of x and y
    // when they enter the inverse map. The ROI has to lie inside dst, because at() does not check.
    for (int y = dstRoi.y; y < dstRoi.y + dstRoi.height; ++y)
        for (int x = dstRoi.x; x < dstRoi.x + dstRoi.width; ++x) {
            double sx, sy;
            inverse(x, y, &sx, &sy);
            // Lets a point that rounding pushed just past the border count as inside. The taps are
            // clamped afterwards, so the tiny excess cannot read outside the bounds.
            const double tol = 1e-9;
            if (sx >= b.x0 - tol && sx <= b.x1 + tol && sy >= b.y0 - tol && sy <= b.y1 + tol)
                dst.at(x, y) = static_cast<float>(reference_sample(src, b, sx, sy, mode));
        }
    // dst came in by value, so the caller's prefilled image is still intact for the device call.
    return dst;
}

// Untouched pixels must match exactly, sampled ones within float rounding of the 100-range values.
void expect_near_image(const Image& got, const Image& want, double tol) {
    // A failed ASSERT returns from this helper only, not from the calling test. Here it keeps the
    // loops below from indexing images of different sizes.
    ASSERT_EQ(got.px.size(), want.px.size());
    int bad = 0;
    for (int y = 0; y < want.h; ++y)
        for (int x = 0; x < want.w; ++x) {
            const float g = got.at(x, y), w = want.at(x, y);
            // As soon as one side holds the sentinel both must hold it, so a pixel written where
            // none is expected fails just as a missing one does. A NaN fails too, since its
            // comparison with tol is false.
            const bool ok = (w == kUntouched || g == kUntouched) ? g == w : std::fabs(g - w) <= tol;
            // Each bad pixel is counted, but only the first five are printed, to keep a wholly
            // wrong image from flooding the log.
            if (!ok && ++bad <= 5) ADD_FAILURE() << "pixel (" << x << ", " << y << "): " << g << " instead of " << w;
        }
    EXPECT_EQ(bad, 0);
}

// ------------------------------------------------------------------ calls on device copies

NppStatus resize(const Image& src, NppiRect srcRoi, Image& dst, NppiRect dstRoi, double fx, double fy, double sx,
                 double sy, int mode) {
    // The destination is uploaded with its present contents, so pixels the call leaves alone come
    // back with the value they had.
    DeviceBuffer<float> s(src.px), d(dst.px);
    const NppStatus status =
        nppiResizeSqrPixel_32f_C1R(s.p, src.size(), src.step(), srcRoi, d.p, dst.step(), dstRoi, fx, fy, sx, sy, mode);
    // Waits for work the call may have left running, and reports an error that shows up only
    // during execution. It is EXPECT because ASSERT needs a function that returns void.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // The download happens whatever the status is, so callers can also check that a refused call
    // changed nothing.
    dst.px = d.download();
    return status;
}

// The same round trip as resize(). The angle is in degrees, and the shifts are added after the
// turn, in destination pixels.
NppStatus rotate(const Image& src, NppiRect srcRoi, Image& dst, NppiRect dstRoi, double angle, double sx, double sy,
                 int mode) {
    DeviceBuffer<float> s(src.px), d(dst.px);
    const NppStatus status =
        nppiRotate_32f_C1R(s.p, src.size(), src.step(), srcRoi, d.p, dst.step(), dstRoi, angle, sx, sy, mode);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    dst.px = d.download();
    return status;
}

// Shifts that centre the rotated footprint of a whole W x H plane in a plane of the same size, as the
// registration's resampler forms them.
void centring_shifts(int W, int H, double angle, double* xShift, double* yShift) {
    // box[0] receives the smallest x and y of the turned corners, box[1] the largest.
    double box[2][2];
    ASSERT_EQ(nppiGetRotateBound(NppiRect{0, 0, W, H}, box, angle, 0.0, 0.0), NPP_SUCCESS);
    // The bound spans pixel centres, so one is added to get a size in pixels. For 5 x 3 at 90
    // degrees the box is (0, -4) to (2, 0), which makes bw = 3 and bh = 5. The shifts become 0 -
    // (3 - 5) / 2 = 1 and 4 - (5 - 3) / 2 = 3. The integer division keeps the centring part whole,
    // so a whole bound gives whole shifts.
    const double bw = std::ceil(std::fabs(box[1][0] - box[0][0] + 1)),
                 bh = std::ceil(std::fabs(box[1][1] - box[0][1] + 1));
    *xShift = -box[0][0] - static_cast<double>((static_cast<int>(bw) - W) / 2);
    *yShift = -box[0][1] - static_cast<double>((static_cast<int>(bh) - H) / 2);
}

// ------------------------------------------------------------------ nppiSet_8u_C1R

struct SetCase {
    int width, height, step;
};

// The cases cover a plane without gaps between rows, gaps of three bytes and of one, and a very
// tall single column.
TEST(NppSet, WritesTheRegionAndNothingElse) {
    // 1 x 1 with step 1 is the warm-up call; 1 x 1100000 needs more block rows than one grid holds.
    const SetCase cases[] = {{1, 1, 1}, {5, 3, 8}, {300, 40, 301}, {1, 1100000, 1}};
    for (const SetCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " step " << c.step);
        // The buffer includes the gap after the last row, so stray writes there are seen as well.
        std::vector<Npp8u> host(static_cast<size_t>(c.step) * c.height, 0xAB);
        DeviceBuffer<Npp8u> d(host);
        EXPECT_EQ(nppiSet_8u_C1R(0x5C, d.p, c.step, NppiSize{c.width, c.height}), NPP_SUCCESS);
        host = d.download();
        size_t wrong = 0;
        // Counts mismatches over the full step, gap bytes included, and checks the total once. One
        // assertion per byte would be slow for the case with 1100000 rows.
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.step; ++x)
                wrong += host[static_cast<size_t>(y) * c.step + x] != (x < c.width ? 0x5C : 0xAB);
        EXPECT_EQ(wrong, 0u);
    }
}

TEST(NppSet, RejectsBadArguments) {
    DeviceBuffer<Npp8u> d(std::vector<Npp8u>(64, 7));
    Npp8u* p = d.p;
    EXPECT_EQ(nppiSet_8u_C1R(1, nullptr, 8, NppiSize{2, 2}), NPP_NULL_POINTER_ERROR);
    EXPECT_EQ(nppiSet_8u_C1R(1, p, 8, NppiSize{0, 2}), NPP_SIZE_ERROR);
    EXPECT_EQ(nppiSet_8u_C1R(1, p, 8, NppiSize{2, -1}), NPP_SIZE_ERROR);
    EXPECT_EQ(nppiSet_8u_C1R(1, p, 0, NppiSize{2, 2}), NPP_STEP_ERROR);
    // A row of 4 pixels needs 4 bytes, so a step of 3 would make rows overlap.
    EXPECT_EQ(nppiSet_8u_C1R(1, p, 3, NppiSize{4, 2}), NPP_STEP_ERROR);
    // None of the refused calls may have touched the buffer.
    EXPECT_EQ(d.download(), std::vector<Npp8u>(64, 7));
}

TEST(NppSet, LeavesTheCallersPendingErrorPending) {
    DeviceBuffer<Npp8u> d(std::vector<Npp8u>(1, 9));
    float host[2] = {0, 0};
    // Both pointers are host memory although the direction says device to host. The copy fails,
    // and the runtime records the error for cudaGetLastError().
    ASSERT_NE(cudaMemcpy(host, host + 1, sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(nppiSet_8u_C1R(0, d.p, 1, NppiSize{1, 1}), NPP_SUCCESS);
    // cudaGetLastError() returns the recorded error and clears it. The first read shows that the
    // fill neither consumed nor replaced the earlier error, the second that nothing else was left
    // behind.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(d.download(), std::vector<Npp8u>(1, 0));
}

// ------------------------------------------------------------------ resize

TEST(NppResize, IdentityReproducesThePlaneInEveryMode) {
    // Three floats of padding make the step differ from the width, so code that confuses the two
    // shears the picture.
    const Image src = pattern(37, 23, 1, 3);
    for (int mode : kModes) {
        Image dst = filled(37, 23, kUntouched, 3);
        ASSERT_EQ(resize(src, src.whole(), dst, dst.whole(), 1.0, 1.0, 0.0, 0.0, mode), NPP_SUCCESS);
        // With unit factors and no shift each source point is a whole position, where all three
        // formulas reduce to the sample. Equality can therefore be exact.
        for (int y = 0; y < 23; ++y)
            for (int x = 0; x < 37; ++x)
                ASSERT_EQ(dst.at(x, y), src.at(x, y)) << "mode " << mode << " at " << x << ", " << y;
        for (int y = 0; y < 23; ++y) ASSERT_EQ(dst.at(37, y), kUntouched) << "padding written";
    }
}

// Factors and shifts describe the forward map x' = fx x + sx, y' = fy y + sy. The shifts are in
// destination pixels.
struct ResizeCase {
    const char* name;
    int srcW, srcH;
    NppiRect srcRoi;
    int dstW, dstH;
    NppiRect dstRoi;
    double fx, fy, sx, sy;
    int mode;
};

TEST(NppResize, MatchesTheInterpolationFormula) {
    // The centred shifts follow from the sizes: halving 16 x 12 gives (16 - 8) / 2 = 4 and (12 -
    // 6) / 2 = 3. For 20 pixels at 1 / 0.9 the scaled size is cut to 22, so the shift is (20 - 22)
    // / 2 = -1.
    const ResizeCase cases[] = {
        // Scaled picture centred in a frame of the same size: shift (W - (int)(W f)) / 2.
        {"double, centred", 12, 10, {0, 0, 12, 10}, 12, 10, {0, 0, 12, 10}, 2.0, 2.0, -6.0, -5.0, NPPI_INTER_CUBIC},
        {"half, centred", 16, 12, {0, 0, 16, 12}, 16, 12, {0, 0, 16, 12}, 0.5, 0.5, 4.0, 3.0, NPPI_INTER_CUBIC},
        {"1/0.9, centred",
         20,
         20,
         {0, 0, 20, 20},
         20,
         20,
         {0, 0, 20, 20},
         1.0 / 0.9,
         1.0 / 0.9,
         -1.0,
         -1.0,
         NPPI_INTER_CUBIC},
        {"anisotropic, linear", 11, 9, {0, 0, 11, 9}, 15, 8, {0, 0, 15, 8}, 1.5, 0.75, 0.3, -1.2, NPPI_INTER_LINEAR},
        {"nearest", 10, 10, {0, 0, 10, 10}, 10, 10, {0, 0, 10, 10}, 1.0 / 0.9, 0.8, -0.55, 1.0, NPPI_INTER_NN},
        // Taps clamp to the source ROI, not to the image; destination ROI offsets are image coordinates.
        {"sub-regions", 12, 9, {2, 1, 7, 6}, 14, 10, {3, 2, 8, 5}, 1.3, 1.3, 1.0, 0.5, NPPI_INTER_CUBIC},
        // A source ROI reaching beyond the image is clipped to it.
        {"clipped source ROI", 10, 8, {-3, -2, 20, 20}, 10, 8, {0, 0, 10, 8}, 0.7, 0.9, 1.5, 0.25, NPPI_INTER_CUBIC},
    };
    for (const ResizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Source and destination get different paddings, 2 and 1, so steps taken from the wrong
        // image show up.
        const Image src = pattern(c.srcW, c.srcH, 7, 2);
        Image dst = filled(c.dstW, c.dstH, kUntouched, 1);
        // Must come before the call below, because resize() replaces dst with the device result
        // and the expected image has to start from the sentinels. The map undoes the shift first
        // and then the scale: with factor 2 and shift -6, column 0 reads from (0 + 6) / 2 = 3.
        const Image want = reference_warp(
            src, clipped(c.srcRoi, src), dst, c.dstRoi,
            [&](double x, double y, double* sx, double* sy) {
                *sx = (x - c.sx) / c.fx;
                *sy = (y - c.sy) / c.fy;
            },
            c.mode);
        ASSERT_EQ(resize(src, c.srcRoi, dst, c.dstRoi, c.fx, c.fy, c.sx, c.sy, c.mode), NPP_SUCCESS);
        // Neighbouring floats just below 100 are about 7.6e-6 apart, so this allows some 26
        // rounding steps.
        expect_near_image(dst, want, 2e-4);
    }
}

// Just outside the covered block, x' = 3 maps to -2 and x' = 12 to 16, while row 9 maps to 12,
// past the last row 11.
TEST(NppResize, HalvingLeavesPixelsOutsideTheScaledPictureUntouched) {
    // Source x = 2 (x' - 4) lies in [0, 15] for x' in 4..11 only; the same for rows 3..8.
    const Image src = pattern(16, 12, 3);
    Image dst = filled(16, 12, kUntouched);
    ASSERT_EQ(resize(src, src.whole(), dst, dst.whole(), 0.5, 0.5, 4.0, 3.0, NPPI_INTER_CUBIC), NPP_SUCCESS);
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 16; ++x) {
            const bool covered = x >= 4 && x <= 11 && y >= 3 && y <= 8;
            EXPECT_EQ(dst.at(x, y) != kUntouched, covered) << x << ", " << y;
            if (covered) {
                EXPECT_EQ(dst.at(x, y), src.at(2 * (x - 4), 2 * (y - 3)));  // even source positions are samples
            }
        }
}

TEST(NppResize, BorderPixelReachedUpToRoundingIsWritten) {
    // x' = 21 maps to 21 / 0.7 = 30.000000000000004 in double: the last source column, not beyond it.
    ASSERT_GT(21 / 0.7, 30.0);
    // A width of 31 makes column 30 the last one, which is where the rounded quotient lands.
    const Image src = pattern(31, 4, 31);
    Image dst = filled(31, 4, kUntouched);
    ASSERT_EQ(resize(src, src.whole(), dst, dst.whole(), 0.7, 1.0, 0.0, 0.0, NPPI_INTER_CUBIC), NPP_SUCCESS);
    for (int y = 0; y < 4; ++y) {
        // The source point is about 4e-15 off the sample, so the check allows a small difference.
        // Column 22 maps to 31.4, clearly outside, and must stay as it was.
        EXPECT_NEAR(dst.at(21, y), src.at(30, y), 1e-4);
        EXPECT_EQ(dst.at(22, y), kUntouched);
    }
}

// ------------------------------------------------------------------ rotation bound

TEST(NppRotateBound, FourByThreeAtThirtyDegrees) {
    // Corners (0,0) (3,0) (0,2) (3,2) go to (0,0) (3c, -3s) (2s, 2c) (3c + 2s, -3s + 2c), c = cos 30, s = sin 30.
    double box[2][2];
    // A width of 4 puts the far corner at x = 3, since the bound is taken over pixel centres.
    ASSERT_EQ(nppiGetRotateBound(NppiRect{0, 0, 4, 3}, box, 30.0, 0.0, 0.0), NPP_SUCCESS);
    // With c = r3 / 2 and s = 1 / 2, the lowest y is -3s = -1.5, the highest x is 3c + 2s = 1.5 r3
    // + 1 and the highest y is 2c = r3.
    const double r3 = std::sqrt(3.0);
    EXPECT_NEAR(box[0][0], 0.0, 1e-12);
    EXPECT_NEAR(box[0][1], -1.5, 1e-12);
    EXPECT_NEAR(box[1][0], 1.5 * r3 + 1.0, 1e-12);
    EXPECT_NEAR(box[1][1], r3, 1e-12);
}

TEST(NppRotateBound, OffsetRegionWithShiftsAtExactTurns) {
    // Corners (2,1) .. (5,3) of the ROI {2, 1, 4, 3}, shifts (10, 20).
    struct Case {
        double angle, x0, y0, x1, y1;
    };
    // At 90 degrees x' = y + 10 and y' = -x + 20, so rows 1 to 3 become x 11 to 13 and columns 2
    // to 5 become y 15 to 18. The angles -90 and 720 must give the boxes of 270 and 0.
    const Case cases[] = {{0.0, 12, 21, 15, 23}, {90.0, 11, 15, 13, 18}, {180.0, 5, 17, 8, 19},
                          {270.0, 7, 22, 9, 25}, {-90.0, 7, 22, 9, 25},  {720.0, 12, 21, 15, 23}};
    for (const Case& c : cases) {
        double box[2][2];
        ASSERT_EQ(nppiGetRotateBound(NppiRect{2, 1, 4, 3}, box, c.angle, 10.0, 20.0), NPP_SUCCESS);
        // Whole corners turned by whole quarters stay whole, so no tolerance is allowed.
        EXPECT_EQ(box[0][0], c.x0) << c.angle;
        EXPECT_EQ(box[0][1], c.y0) << c.angle;
        EXPECT_EQ(box[1][0], c.x1) << c.angle;
        EXPECT_EQ(box[1][1], c.y1) << c.angle;
    }
}

TEST(NppRotateBound, RejectsBadArguments) {
    // Known values, so that a refused call that still writes to the box can be noticed.
    double box[2][2] = {{1, 2}, {3, 4}};
    EXPECT_EQ(nppiGetRotateBound(NppiRect{0, 0, 4, 3}, nullptr, 30.0, 0.0, 0.0), NPP_NULL_POINTER_ERROR);
    EXPECT_EQ(nppiGetRotateBound(NppiRect{0, 0, 0, 3}, box, 30.0, 0.0, 0.0), NPP_SIZE_ERROR);
    EXPECT_EQ(nppiGetRotateBound(NppiRect{0, 0, 4, -3}, box, 30.0, 0.0, 0.0), NPP_SIZE_ERROR);
    EXPECT_EQ(box[0][0], 1.0);
    EXPECT_EQ(box[1][1], 4.0);
}

// ------------------------------------------------------------------ rotation

TEST(NppRotate, IdentityReproducesThePlaneInEveryMode) {
    const Image src = pattern(29, 17, 5, 2);
    // Full turns in either direction have to act exactly like no turn. A sine of around 1e-16 left
    // over from 360 degrees would move points off the grid.
    for (double angle : {0.0, 360.0, -720.0})
        for (int mode : kModes) {
            Image dst = filled(29, 17, kUntouched, 2);
            ASSERT_EQ(rotate(src, src.whole(), dst, dst.whole(), angle, 0.0, 0.0, mode), NPP_SUCCESS);
            for (int y = 0; y < 17; ++y)
                for (int x = 0; x < 29; ++x)
                    ASSERT_EQ(dst.at(x, y), src.at(x, y))
                        << "angle " << angle << " mode " << mode << " at " << x << ", " << y;
        }
}

// Compares the rotation with a map in plain integers, so that all three modes must return the
// source samples unchanged.
TEST(NppRotate, QuarterTurnsWithCentringShiftsMoveWholePixels) {
    struct Case {
        int W, H;
        double angle;
        int c, s;  // exact cos and sin
    };
    const Case cases[] = {{6, 6, 90, 0, 1},   {5, 3, 90, 0, 1},  {4, 7, 180, -1, 0},  {5, 3, 270, 0, -1},
                          {6, 4, -90, 0, -1}, {5, 5, 450, 0, 1}, {4, 6, -180, -1, 0}, {7, 4, 270, 0, -1}};
    for (const Case& c : cases) {
        double xShift, yShift;
        centring_shifts(c.W, c.H, c.angle, &xShift, &yShift);
        // Whole shifts are a precondition of the integer map, and they make the casts below
        // lossless.
        ASSERT_EQ(xShift, std::floor(xShift));
        ASSERT_EQ(yShift, std::floor(yShift));
        const int xs = static_cast<int>(xShift), ys = static_cast<int>(yShift);
        const Image src = pattern(c.W, c.H, 11);
        for (int mode : kModes) {
            SCOPED_TRACE(testing::Message() << c.W << " x " << c.H << " at " << c.angle << " mode " << mode);
            Image dst = filled(c.W, c.H, kUntouched);
            ASSERT_EQ(rotate(src, src.whole(), dst, dst.whole(), c.angle, xShift, yShift, mode), NPP_SUCCESS);
            int covered = 0;
            for (int y = 0; y < c.H; ++y)
                for (int x = 0; x < c.W; ++x) {
                    // Inverse of x' = x c + y s + xs, y' = -x s + y c + ys.
                    const int u = x - xs, v = y - ys;
                    // For 5 x 3 at 90 degrees the shifts are 1 and 3, so sx = 3 - y and sy = x -
                    // 1. Destination pixel (1, 0) takes source (3, 0), and columns 1 to 3 with
                    // rows 0 to 2 hit the source near the top.
                    const int sx = c.c * u - c.s * v, sy = c.s * u + c.c * v;
                    const bool inside = sx >= 0 && sx < c.W && sy >= 0 && sy < c.H;
                    covered += inside;
                    EXPECT_EQ(dst.at(x, y), inside ? src.at(sx, sy) : kUntouched) << x << ", " << y;
                }
            // A centred quarter turn keeps min(W, H) x min(W, H) pixels; half turns keep them all.
            const int keep = c.c == 0 ? std::min(c.W, c.H) * std::min(c.W, c.H) : c.W * c.H;
            // Counting the hits guards against a map that agrees with the device only because
            // nearly everything falls outside.
            EXPECT_EQ(covered, keep);
        }
    }
}

TEST(NppRotate, PositiveQuarterTurnIsCounterClockwiseAsDisplayed) {
    // Row 0 on top: a +90 degree turn of a square sends the top-right corner to the top-left one,
    // the top-left to the bottom-left; in general x' = y + xShift, y' = -x + yShift.
    const int N = 4;
    double xShift, yShift;
    centring_shifts(N, N, 90.0, &xShift, &yShift);
    EXPECT_EQ(xShift, 0.0);
    EXPECT_EQ(yShift, N - 1.0);
    const Image src = pattern(N, N, 13);
    Image dst = filled(N, N, kUntouched);
    ASSERT_EQ(rotate(src, src.whole(), dst, dst.whole(), 90.0, xShift, yShift, NPPI_INTER_CUBIC), NPP_SUCCESS);
    // The corners fix the direction of the turn on their own: a clockwise turn or a mirrored
    // picture fails here. The loop after them checks the remaining pixels.
    EXPECT_EQ(dst.at(0, 0), src.at(N - 1, 0));
    EXPECT_EQ(dst.at(0, N - 1), src.at(0, 0));
    EXPECT_EQ(dst.at(N - 1, N - 1), src.at(0, N - 1));
    EXPECT_EQ(dst.at(N - 1, 0), src.at(N - 1, N - 1));
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) EXPECT_EQ(dst.at(y, N - 1 - x), src.at(x, y)) << x << ", " << y;
}

// When centred is set, sx and sy are ignored and replaced by centring_shifts().
struct RotateCase {
    const char* name;
    int srcW, srcH;
    NppiRect srcRoi;
    int dstW, dstH;
    NppiRect dstRoi;
    double angle;
    bool centred;  // shifts from the rotation bound of the whole plane
    double sx, sy;
    int mode;
};

TEST(NppRotate, MatchesTheInterpolationFormula) {
    const RotateCase cases[] = {
        {"30 degrees, centred", 9, 7, {0, 0, 9, 7}, 9, 7, {0, 0, 9, 7}, 30.0, true, 0, 0, NPPI_INTER_CUBIC},
        {"-17.5 degrees, centred", 12, 12, {0, 0, 12, 12}, 12, 12, {0, 0, 12, 12}, -17.5, true, 0, 0, NPPI_INTER_CUBIC},
        {"-17.5 degrees, linear",
         10,
         8,
         {0, 0, 10, 8},
         12,
         9,
         {1, 2, 9, 6},
         -17.5,
         false,
         2.25,
         3.5,
         NPPI_INTER_LINEAR},
        {"123.4 degrees, nearest", 8, 8, {0, 0, 8, 8}, 10, 10, {0, 0, 10, 10}, 123.4, false, 9.0, 3.0, NPPI_INTER_NN},
        {"sub-region source", 12, 10, {3, 2, 6, 5}, 12, 10, {0, 0, 12, 10}, 41.0, false, 1.0, -2.0, NPPI_INTER_CUBIC},
        {"clipped source ROI", 8, 6, {-4, 3, 40, 40}, 8, 6, {0, 0, 8, 6}, 12.0, false, 0.5, -2.5, NPPI_INTER_CUBIC},
    };
    const double kPi = 3.14159265358979323846;
    for (const RotateCase& c : cases) {
        SCOPED_TRACE(c.name);
        double sx = c.sx, sy = c.sy;
        if (c.centred) centring_shifts(c.srcW, c.srcH, c.angle, &sx, &sy);
        // Taken straight from the library functions without reducing the angle, which is accurate
        // enough for the tolerance used below.
        const double cs = std::cos(c.angle * kPi / 180.0), sn = std::sin(c.angle * kPi / 180.0);
        const Image src = pattern(c.srcW, c.srcH, 17, 1);
        Image dst = filled(c.dstW, c.dstH, kUntouched, 2);
        // Inverse of x' = x c + y s + sx, y' = -x s + y c + sy: the shift is removed first, then
        // the transposed matrix turns the point back.
        const Image want = reference_warp(
            src, clipped(c.srcRoi, src), dst, c.dstRoi,
            [&](double x, double y, double* px, double* py) {
                *px = cs * (x - sx) - sn * (y - sy);
                *py = sn * (x - sx) + cs * (y - sy);
            },
            c.mode);
        ASSERT_EQ(rotate(src, c.srcRoi, dst, c.dstRoi, c.angle, sx, sy, c.mode), NPP_SUCCESS);
        expect_near_image(dst, want, 2e-4);
        // Without this a case whose footprint missed the destination would pass by comparing
        // sentinels with sentinels.
        int written = 0;
        for (float v : dst.px) written += v != kUntouched;
        EXPECT_GT(written, 0);
    }
}

// At 0 degrees the picture starts at 8.5, past column 7. At 90 degrees y' = -x - 0.5 stays above
// row 0. At 45 degrees the rightmost corner reaches 14 x 0.7071 - 10, about -0.1.
TEST(NppRotate, FootprintMissingTheDestinationWritesNothing) {
    const Image src = pattern(8, 8, 19);
    struct Case {
        double angle, sx, sy;
    };
    // Beyond the right edge; above the top; 45 degrees with the diamond just left of the ROI.
    const Case cases[] = {{0.0, 8.5, 0.0}, {90.0, 0.0, -0.5}, {45.0, -10.0, 0.0}};
    for (const Case& c : cases) {
        Image dst = filled(8, 8, kUntouched);
        EXPECT_EQ(rotate(src, src.whole(), dst, dst.whole(), c.angle, c.sx, c.sy, NPPI_INTER_CUBIC),
                  NPP_WRONG_INTERSECTION_QUAD_WARNING)
            << c.angle;
        EXPECT_EQ(dst.px, filled(8, 8, kUntouched).px);
    }
    // A footprint that touches the ROI in one column only is rotated.
    Image dst = filled(8, 8, kUntouched);
    // A shift of 7 puts source column 0 on the last destination column and the rest beyond it, so
    // the overlap is one column wide and must not be reported as a miss.
    EXPECT_EQ(rotate(src, src.whole(), dst, dst.whole(), 0.0, 7.0, 0.0, NPPI_INTER_CUBIC), NPP_SUCCESS);
    for (int y = 0; y < 8; ++y) EXPECT_EQ(dst.at(7, y), src.at(0, y));
}

// ------------------------------------------------------------------ argument errors

// Arguments of a resize or rotation of an 8 x 6 plane, one of which a case spoils.
struct WarpArgs {
    // The pointers are kept raw and the steps in bytes, exactly as they go into the calls, so a
    // case can spoil them freely.
    const float* src;
    NppiSize size;
    int srcStep;
    NppiRect srcRoi;
    float* dst;
    int dstStep;
    NppiRect dstRoi;
    int mode;
};

// spoil is a plain function pointer, so the lambdas in the table must not capture anything. Each
// changes one field of a valid argument set.
struct ErrorCase {
    const char* name;
    NppStatus status;
    void (*spoil)(WarpArgs&);
};

TEST(NppWarp, BadArgumentsGiveTheirStatusAndWriteNothing) {
    // A row of 8 floats takes 32 bytes, so steps of 31 and 28 are too short. A source ROI starting
    // at x = 8 begins right after the last column, and one at y = -6 with height 6 ends at row -1,
    // so neither shares a pixel with the image.
    const ErrorCase cases[] = {
        {"null source", NPP_NULL_POINTER_ERROR, [](WarpArgs& a) { a.src = nullptr; }},
        {"null destination", NPP_NULL_POINTER_ERROR, [](WarpArgs& a) { a.dst = nullptr; }},
        {"zero source width", NPP_SIZE_ERROR, [](WarpArgs& a) { a.size.width = 0; }},
        {"negative source height", NPP_SIZE_ERROR, [](WarpArgs& a) { a.size.height = -2; }},
        {"empty source ROI", NPP_SIZE_ERROR, [](WarpArgs& a) { a.srcRoi.width = 0; }},
        {"negative source ROI height", NPP_SIZE_ERROR, [](WarpArgs& a) { a.srcRoi.height = -1; }},
        {"empty destination ROI", NPP_SIZE_ERROR, [](WarpArgs& a) { a.dstRoi.height = 0; }},
        {"zero source step", NPP_STEP_ERROR, [](WarpArgs& a) { a.srcStep = 0; }},
        {"short source step", NPP_STEP_ERROR, [](WarpArgs& a) { a.srcStep = 8 * 4 - 1; }},
        {"negative destination step", NPP_STEP_ERROR, [](WarpArgs& a) { a.dstStep = -32; }},
        {"short destination step", NPP_STEP_ERROR, [](WarpArgs& a) { a.dstStep = 7 * 4; }},
        {"undefined interpolation", NPP_INTERPOLATION_ERROR, [](WarpArgs& a) { a.mode = NPPI_INTER_UNDEFINED; }},
        {"unknown interpolation", NPP_INTERPOLATION_ERROR, [](WarpArgs& a) { a.mode = 3; }},
        {"source ROI beside the image", NPP_WRONG_INTERSECTION_ROI_ERROR, [](WarpArgs& a) { a.srcRoi.x = 8; }},
        {"source ROI above the image", NPP_WRONG_INTERSECTION_ROI_ERROR, [](WarpArgs& a) { a.srcRoi.y = -6; }},
    };
    const Image src = pattern(8, 6, 23);
    const Image untouched = filled(8, 6, kUntouched);
    DeviceBuffer<float> s(src.px);
    for (const ErrorCase& c : cases)
        for (bool rotation : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (rotation ? " (rotate)" : " (resize)"));
            // A fresh destination for each call keeps a stray write in one case from being blamed
            // on the next.
            DeviceBuffer<float> d(untouched.px);
            WarpArgs a{s.p, src.size(),       src.step(),        src.whole(),
                       d.p, untouched.step(), untouched.whole(), NPPI_INTER_CUBIC};
            c.spoil(a);
            // The angle, factors and shifts are valid ones, so only the spoiled field can explain
            // the status.
            const NppStatus got = rotation
                                      ? nppiRotate_32f_C1R(a.src, a.size, a.srcStep, a.srcRoi, a.dst, a.dstStep,
                                                           a.dstRoi, 10.0, 0.5, 0.5, a.mode)
                                      : nppiResizeSqrPixel_32f_C1R(a.src, a.size, a.srcStep, a.srcRoi, a.dst, a.dstStep,
                                                                   a.dstRoi, 1.1, 0.9, 0.5, 0.5, a.mode);
            EXPECT_EQ(got, c.status);
            EXPECT_EQ(d.download(), untouched.px);
        }
}

TEST(NppResize, BadFactorsGiveTheResizeFactorError) {
    const Image src = pattern(8, 6, 29);
    // Negative zero compares equal to zero. Infinity passes a plain test for positive values, and
    // NaN makes each ordered comparison false, so both need a test of their own.
    const double bad[] = {0.0, -1.0, -0.0, INFINITY, NAN};
    // Each bad factor is tried on one axis while the other stays at 1, so both have to be checked.
    for (double f : bad)
        for (int axis = 0; axis < 2; ++axis) {
            Image dst = filled(8, 6, kUntouched);
            EXPECT_EQ(
                resize(src, src.whole(), dst, dst.whole(), axis ? 1.0 : f, axis ? f : 1.0, 0.0, 0.0, NPPI_INTER_CUBIC),
                NPP_RESIZE_FACTOR_ERROR)
                << f << " on axis " << axis;
            EXPECT_EQ(dst.px, filled(8, 6, kUntouched).px);
        }
}

}  // namespace
