// The cubic warps bit for bit: every pixel of a resize or a rotation is the clamped 4 x 4 cubic at
// its source point, worked out pixel by pixel in float exactly as the formula reads, whichever way
// the kernel reaches it (taps read in place away from the border, gathered and clamped near it,
// several columns a thread). Untouched pixels keep their bits too.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <npp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "cubic_weights.h"
#include "device_buffer.h"
#include "npp_warp.h"

namespace {

// Checks the cubic resize and rotation for bitwise equality with a host evaluation, and tests the
// helpers of npp_warp.h directly on the host. The main test walks a table of cases: it settles the
// shifts, maps each destination pixel back to the source, fills the expected plane with
// direct_cubic() and then compares the device result, padding included. Because bits are compared,
// the host code has to keep its exact order of operations and its mix of double positions with
// float weights and sums. The remaining tests take a small region and check its bounds, the test
// for unclamped taps and the sampling near its border.
constexpr float kUntouched = -4321.0f;
constexpr double kPi = 3.14159265358979323846;

struct Plane {
    int w, h, pitch;  // pitch in floats
    std::vector<float> px;
    float at(int x, int y) const { return px[static_cast<size_t>(y) * pitch + x]; }
    int step() const { return pitch * static_cast<int>(sizeof(float)); }
};

// Samples of every sign and size, -0 among them, so that a tap taken from the wrong place, a sum in
// another order or a lost -0 shows in the bits.
Plane pattern(int w, int h, int pad, unsigned seed) {
    // The padding gets random samples too, so a tap that runs past the width changes the result.
    Plane p{w, h, w + pad, std::vector<float>(static_cast<size_t>(w + pad) * h)};
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-1000.0f, 1000.0f);
    // About one sample in thirteen is -0, and roughly half of the others are scaled down by a
    // thousand. Mixed magnitudes make the rounding of a sum depend on the order of its terms.
    for (float& v : p.px) v = rng() % 13 == 0 ? -0.0f : value(rng) * (rng() % 2 ? 1.0f : 1e-3f);
    return p;
}

// The padding carries the sentinel as well, which lets the final comparison cover it.
Plane filled(int w, int h, int pad) {
    return Plane{w, h, w + pad, std::vector<float>(static_cast<size_t>(w + pad) * h, kUntouched)};
}

struct Bounds {
    int x0, y0, x1, y1;  // inclusive
};

// Expects lo <= hi; with crossed limits the result would be hi.
int clamped(int i, int lo, int hi) { return std::min(std::max(i, lo), hi); }

// The cubic at (x, y) as the formula reads: weights of the fractional parts, taps clamped to the
// bounds, each row summed left to right, the rows weighted and added in order from 0.
float direct_cubic(const Plane& src, Bounds b, double x, double y) {
    // floor() and not a plain cast, which would round negative positions towards zero: -0.25 must
    // give index -1 with fraction 0.75. Such positions occur because the tolerance admits points
    // slightly before the border.
    const double fx = std::floor(x), fy = std::floor(y);
    const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
    float wx[4], wy[4];
    // The fraction is formed in double and narrowed to float only afterwards. Narrowing the
    // position first would lose low bits of the fraction.
    cubic_weights(static_cast<float>(x - fx), wx);
    cubic_weights(static_cast<float>(y - fy), wy);
    // Starting from +0 is part of the result: adding -0 to it gives +0, so a pixel whose terms are
    // all -0 comes out as +0.
    float sum = 0.0f;
    for (int k = 0; k < 4; ++k) {
        const int row = clamped(iy - 1 + k, b.y0, b.y1);
        float across = wx[0] * src.at(clamped(ix - 1, b.x0, b.x1), row);
        // Float addition is not associative, and fusing a product with its sum skips a rounding.
        // Regrouping this loop can change the last bits and break the comparison.
        for (int m = 1; m < 4; ++m) across += wx[m] * src.at(clamped(ix - 1 + m, b.x0, b.x1), row);
        sum += wy[k] * across;
    }
    return sum;
}

// cos and sin of the rotation as the platform forms them: the angle reduced to within 45 degrees
// of a quarter turn first.
void rotation_cos_sin(double degrees, double* c, double* s) {
    // fmod() keeps the sign of the angle, so turn lies strictly between -360 and 360.
    const double turn = std::fmod(degrees, 360.0);
    // In the default rounding mode ties go to the even quarter, so 45 degrees stays in quarter 0
    // with a rest of 45. For 160 degrees the quotient 1.78 gives quarter 2 and a rest of -20.
    const double quarters = std::nearbyint(turn / 90.0);
    const double rest = (turn - 90.0 * quarters) * (kPi / 180.0);
    const double cr = std::cos(rest), sr = std::sin(rest);
    // The remainder of a negative number is negative in C++, so 4 is added before the second
    // remainder: -90 degrees has quarter -1 and lands in case 3. At exact quarter turns the rest
    // is 0, which makes sine and cosine exactly 0 or 1 in size.
    switch ((static_cast<int>(quarters) % 4 + 4) % 4) {
        case 0: *c = cr, *s = sr; break;
        case 1: *c = -sr, *s = cr; break;
        case 2: *c = -cr, *s = -sr; break;
        default: *c = sr, *s = -cr; break;
    }
}

enum class Warp { Resize, Rotate };

struct CubicCase {
    const char* name;
    Warp warp;
    int srcW, srcH;
    NppiRect srcRoi;
    int dstW, dstH;
    NppiRect dstRoi;
    double fx, fy;     // resize factors; fx is the angle of a rotation
    bool centred;      // shifts that keep the picture's centre, as the registration forms them
    double sx, sy;     // the shifts otherwise
};

void centre_shifts(const CubicCase& c, double* sx, double* sy) {
    // The scaled size is cut to an integer before halving. For 61 x 47 at 1.1 it is 67 x 51, which
    // gives shifts of -3 and -2; at 0.3 the width becomes 18 and the shift 43 / 2 = 21.
    if (c.warp == Warp::Resize) {
        *sx = static_cast<double>((c.srcW - static_cast<int>(c.srcW * c.fx)) / 2);
        *sy = static_cast<double>((c.srcH - static_cast<int>(c.srcH * c.fy)) / 2);
        return;
    }
    double box[2][2];
    ASSERT_EQ(nppiGetRotateBound(NppiRect{0, 0, c.srcW, c.srcH}, box, c.fx, 0.0, 0.0), NPP_SUCCESS);
    // One is added because the bound joins pixel centres. For 61 x 47 at 90 degrees the box runs
    // from (0, -60) to (46, 0), so bw = 47 and bh = 61, and the shifts become 7 and 60 - 7 = 53.
    const int bw = static_cast<int>(std::ceil(std::fabs(box[1][0] - box[0][0] + 1)));
    const int bh = static_cast<int>(std::ceil(std::fabs(box[1][1] - box[0][1] + 1)));
    *sx = -box[0][0] - static_cast<double>((bw - c.srcW) / 2);
    *sy = -box[0][1] - static_cast<double>((bh - c.srcH) / 2);
}

// Unlike ==, this tells -0 from +0 and accepts two NaNs with the same bits.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Rotations leave fy at 0 because it is not used for them. The clipped ROI {-5, -5, 30, 80} leaves
// source columns 0 to 24 and all 47 rows.
const CubicCase kCases[] = {
    {"resize identity", Warp::Resize, 61, 47, {0, 0, 61, 47}, 61, 47, {0, 0, 61, 47}, 1.0, 1.0, false, 0, 0},
    {"resize 1.1 centred", Warp::Resize, 61, 47, {0, 0, 61, 47}, 61, 47, {0, 0, 61, 47}, 1.1, 1.1, true, 0, 0},
    {"resize 0.3 centred", Warp::Resize, 61, 47, {0, 0, 61, 47}, 61, 47, {0, 0, 61, 47}, 0.3, 0.3, true, 0, 0},
    {"resize 3.7", Warp::Resize, 40, 30, {0, 0, 40, 30}, 150, 111, {0, 0, 150, 111}, 3.7, 3.7, false, 0.4, -1.3},
    {"resize anisotropic", Warp::Resize, 61, 47, {0, 0, 61, 47}, 70, 40, {0, 0, 70, 40}, 0.8, 1.25, false, 2.5, -3},
    {"resize, source ROI at the right and bottom borders, offset destination ROI at its own",
     Warp::Resize, 61, 47, {20, 10, 41, 37}, 90, 60, {33, 21, 57, 39}, 1.7, 1.4, false, -4.0, 3.5},
    {"resize, clipped source ROI, one column", Warp::Resize, 61, 47, {-5, -5, 30, 80}, 61, 47, {13, 0, 1, 47}, 0.9,
     0.9, false, 1.0, 1.0},
    {"resize, a row wider than a block's columns", Warp::Resize, 300, 20, {0, 0, 300, 20}, 300, 20, {0, 0, 300, 20},
     1.1, 1.1, true, 0, 0},
    {"rotate identity", Warp::Rotate, 61, 47, {0, 0, 61, 47}, 61, 47, {0, 0, 61, 47}, 0.0, 0, false, 0, 0},
    {"rotate 90 centred", Warp::Rotate, 61, 47, {0, 0, 61, 47}, 61, 47, {0, 0, 61, 47}, 90.0, 0, true, 0, 0},
    {"rotate 180 centred", Warp::Rotate, 61, 47, {0, 0, 61, 47}, 61, 47, {0, 0, 61, 47}, 180.0, 0, true, 0, 0},
    {"rotate -90 centred", Warp::Rotate, 61, 47, {0, 0, 61, 47}, 61, 47, {0, 0, 61, 47}, -90.0, 0, true, 0, 0},
    {"rotate 270 centred", Warp::Rotate, 48, 48, {0, 0, 48, 48}, 48, 48, {0, 0, 48, 48}, 270.0, 0, true, 0, 0},
    {"rotate 20 centred", Warp::Rotate, 61, 47, {0, 0, 61, 47}, 61, 47, {0, 0, 61, 47}, 20.0, 0, true, 0, 0},
    {"rotate -33.3 centred", Warp::Rotate, 61, 47, {0, 0, 61, 47}, 61, 47, {0, 0, 61, 47}, -33.3, 0, true, 0, 0},
    {"rotate 45, source ROI in the top-left corner", Warp::Rotate, 61, 47, {0, 0, 13, 9}, 61, 47, {0, 0, 40, 30},
     45.0, 0, false, 6.0, -2.0},
    {"rotate 160, offset ROIs at the borders", Warp::Rotate, 61, 47, {30, 20, 31, 27}, 61, 47, {10, 5, 51, 42},
     160.0, 0, false, 95.0, 60.0},
    {"rotate 7, a row wider than a block's columns", Warp::Rotate, 300, 40, {0, 0, 300, 40}, 300, 40,
     {0, 0, 300, 40}, 7.0, 0, true, 0, 0},
};

TEST(NppCubicExact, EveryPixelIsTheDirectFormulaBitForBit) {
    for (const CubicCase& c : kCases) {
        SCOPED_TRACE(c.name);
        double sx = c.sx, sy = c.sy;
        if (c.centred) centre_shifts(c, &sx, &sy);
        const Plane src = pattern(c.srcW, c.srcH, 3, 11);
        Plane dst = filled(c.dstW, c.dstH, 2);
        // Copied before the device call, so pixels skipped below expect the sentinel.
        Plane want = dst;
        const Bounds b{std::max(c.srcRoi.x, 0), std::max(c.srcRoi.y, 0),
                       std::min(c.srcRoi.x + c.srcRoi.width, c.srcW) - 1,
                       std::min(c.srcRoi.y + c.srcRoi.height, c.srcH) - 1};
        double cs = 1.0, sn = 0.0;
        if (c.warp == Warp::Rotate) rotation_cos_sin(c.fx, &cs, &sn);
        // Taken from npp_warp.h instead of being repeated here, so that points on the edge are
        // judged by the same limit.
        const double tol = npp_detail::kInsideTolerance;
        int written = 0;
        for (int y = c.dstRoi.y; y < c.dstRoi.y + c.dstRoi.height; ++y)
            for (int x = c.dstRoi.x; x < c.dstRoi.x + c.dstRoi.width; ++x) {
                double px, py;
                if (c.warp == Warp::Resize) {
                    px = (x - sx) / c.fx;
                    py = (y - sy) / c.fy;
                } else {
                    // The shift is subtracted before the products are formed. Multiplying out the
                    // expression would round differently and could move the point by a last bit.
                    const double u = x - sx, v = y - sy;
                    px = cs * u - sn * v;
                    py = sn * u + cs * v;
                }
                if (px < b.x0 - tol || px > b.x1 + tol || py < b.y0 - tol || py > b.y1 + tol) continue;
                want.px[static_cast<size_t>(y) * want.pitch + x] = direct_cubic(src, b, px, py);
                ++written;
            }
        // A case that hits no source point would compare only sentinels and prove nothing.
        ASSERT_GT(written, 0);

        DeviceBuffer<float> s(src.px), d(dst.px);
        const NppStatus status =
            c.warp == Warp::Resize
                ? nppiResizeSqrPixel_32f_C1R(s.p, NppiSize{c.srcW, c.srcH}, src.step(), c.srcRoi, d.p, dst.step(),
                                             c.dstRoi, c.fx, c.fy, sx, sy, NPPI_INTER_CUBIC)
                : nppiRotate_32f_C1R(s.p, NppiSize{c.srcW, c.srcH}, src.step(), c.srcRoi, d.p, dst.step(), c.dstRoi,
                                     c.fx, sx, sy, NPPI_INTER_CUBIC);
        ASSERT_EQ(status, NPP_SUCCESS);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        dst.px = d.download();
        int bad = 0;
        for (int y = 0; y < c.dstH; ++y)
            for (int x = 0; x < c.dstW + 2; ++x) {
                const size_t k = static_cast<size_t>(y) * dst.pitch + x;
                if (!same_bits(dst.px[k], want.px[k]) && ++bad <= 5)
                    ADD_FAILURE() << "pixel (" << x << ", " << y << "): " << dst.px[k] << " instead of " << want.px[k];
            }
        EXPECT_EQ(bad, 0);
    }
}

// The region of a 20 x 12 image whose ROI starts at (3, 2) and ends at (14, 9).
npp_detail::SourceRegion test_region(const Plane& p) {
    // The corners are inclusive. cubic_at() later gets only the region and no pixel pointer, so
    // the plane has to outlive the region.
    return npp_detail::source_region(p.px.data(), p.step(), 3, 2, 14, 9);
}

TEST(NppCubicExact, TapsInsideExactlyWhereNoTapIsClamped) {
    const Plane p = pattern(20, 12, 1, 5);
    const npp_detail::SourceRegion r = test_region(p);
    // The indices run past the region on all sides. With columns 3 to 14 and rows 2 to 9, the taps
    // ix - 1 to ix + 2 stay inside for ix from 4 to 12, and those of iy for 3 to 7.
    for (int iy = -3; iy <= 14; ++iy)
        for (int ix = -3; ix <= 20; ++ix) {
            bool unclamped = true;
            for (int k = -1; k <= 2; ++k)
                unclamped = unclamped && clamped(ix + k, r.x0, r.x1) == ix + k && clamped(iy + k, r.y0, r.y1) == iy + k;
            EXPECT_EQ(npp_detail::taps_inside(r, ix, iy), unclamped) << "at " << ix << ", " << iy;
        }
}

TEST(NppCubicExact, CubicAtInAndNearTheBorderIsTheDirectFormula) {
    const Plane p = pattern(20, 12, 1, 9);
    const npp_detail::SourceRegion r = test_region(p);
    const Bounds b{r.x0, r.y0, r.x1, r.y1};
    const double fractions[] = {0.0, 0.25, 0.5, 0.999};
    // Starts one before the region because a point within the tolerance left of or above it has
    // that floor. The last index has its right-hand taps beyond the region, so clamping is tested
    // on both sides.
    for (int iy = r.y0 - 1; iy <= r.y1; ++iy)
        for (int ix = r.x0 - 1; ix <= r.x1; ++ix)
            for (double tx : fractions)
                for (double ty : fractions) {
                    const double x = ix + tx, y = iy + ty;
                    float wx[4], wy[4];
                    // The fractions are derived from x and y again, as direct_cubic() does, so the
                    // rounding in ix + 0.999 enters both sides alike.
                    cubic_weights(static_cast<float>(x - std::floor(x)), wx);
                    cubic_weights(static_cast<float>(y - std::floor(y)), wy);
                    const float got = npp_detail::cubic_at(r, ix, iy, wx, wy);
                    const float want = direct_cubic(p, b, x, y);
                    EXPECT_TRUE(same_bits(got, want)) << "at " << x << ", " << y << ": " << got << " instead of " << want;
                }
}

TEST(NppCubicExact, RegionBoundsAreTheClippedRoiWidenedByTheTolerance) {
    const Plane p = pattern(20, 12, 1, 3);
    const npp_detail::SourceRegion r = test_region(p);
    const double tol = npp_detail::kInsideTolerance;
    EXPECT_EQ(r.left, 3 - tol);
    EXPECT_EQ(r.top, 2 - tol);
    EXPECT_EQ(r.right, 14 + tol);
    EXPECT_EQ(r.bottom, 9 + tol);
    // Points exactly on the widened bounds belong to the region. The two checks after it step to
    // the next double outside, at the left and at the bottom, which must be refused.
    EXPECT_TRUE(npp_detail::region_contains(r, 3 - tol, 9 + tol));
    EXPECT_FALSE(npp_detail::region_contains(r, std::nextafter(3 - tol, 0.0), 5.0));
    EXPECT_FALSE(npp_detail::region_contains(r, 5.0, std::nextafter(9 + tol, 20.0)));
}

}  // namespace
