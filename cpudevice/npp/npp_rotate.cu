// nppiGetRotateBound and nppiRotate_32f_C1R: rotation by inverse mapping of every destination pixel.
#include "npp.h"

#include <cmath>
#include <limits>

#include "npp_warp.h"

namespace {

// cos and sin of an angle in degrees, reduced exactly to [-45, 45] degrees first, so that
// multiples of 90 degrees give exactly 0 and +-1 and quarter turns move whole pixels.
void rotation_cos_sin(double degrees, double* c, double* s) {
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

struct RotateMap {
    double c, s, xShift, yShift;
    // Inverse of x' = x c + y s + xShift, y' = -x s + y c + yShift.
    __device__ void source(double x, double y, double* sx, double* sy) const {
        const double u = x - xShift, v = y - yShift;
        *sx = c * u - s * v;
        *sy = s * u + c * v;
    }
};

// Bounding box of the corner pixels (x0, y0) .. (x1, y1) under the forward map.
void corner_bound(double x0, double y0, double x1, double y1, double c, double s, double xShift, double yShift,
                  double box[2][2]) {
    const double xs[4] = {x0, x1, x0, x1}, ys[4] = {y0, y0, y1, y1};
    for (int k = 0; k < 4; ++k) {
        const double x = xs[k] * c + ys[k] * s + xShift;
        const double y = -xs[k] * s + ys[k] * c + yShift;
        if (k == 0 || x < box[0][0]) box[0][0] = x;
        if (k == 0 || y < box[0][1]) box[0][1] = y;
        if (k == 0 || x > box[1][0]) box[1][0] = x;
        if (k == 0 || y > box[1][1]) box[1][1] = y;
    }
}

// False also when the box is not a number (non-finite angle or shifts).
bool box_meets(const double box[2][2], NppiRect roi) {
    const double tol = npp_detail::kInsideTolerance;
    const double right = static_cast<double>(roi.x) + roi.width - 1,
                 bottom = static_cast<double>(roi.y) + roi.height - 1;
    return box[1][0] >= roi.x - tol && box[0][0] <= right + tol && box[1][1] >= roi.y - tol &&
           box[0][1] <= bottom + tol;
}

}  // namespace

NppStatus nppiGetRotateBound(NppiRect oSrcROI, double aBoundingBox[2][2], double nAngle, double nShiftX,
                             double nShiftY) {
    if (!aBoundingBox) return NPP_NULL_POINTER_ERROR;
    if (oSrcROI.width <= 0 || oSrcROI.height <= 0) return NPP_SIZE_ERROR;
    double c, s;
    rotation_cos_sin(nAngle, &c, &s);
    corner_bound(oSrcROI.x, oSrcROI.y, static_cast<double>(oSrcROI.x) + oSrcROI.width - 1,
                 static_cast<double>(oSrcROI.y) + oSrcROI.height - 1, c, s, nShiftX, nShiftY, aBoundingBox);
    return NPP_SUCCESS;
}

NppStatus nppiRotate_32f_C1R(const Npp32f* pSrc, NppiSize oSrcSize, int nSrcStep, NppiRect oSrcROI, Npp32f* pDst,
                             int nDstStep, NppiRect oDstROI, double nAngle, double nShiftX, double nShiftY,
                             int eInterpolation) {
    npp_detail::SourceRegion region;
    const NppStatus status = npp_detail::check_warp_arguments(pSrc, oSrcSize, nSrcStep, oSrcROI, pDst, nDstStep,
                                                              oDstROI, eInterpolation, &region);
    if (status != NPP_SUCCESS) return status;
    double c, s;
    rotation_cos_sin(nAngle, &c, &s);
    double box[2][2];
    corner_bound(region.x0, region.y0, region.x1, region.y1, c, s, nShiftX, nShiftY, box);
    if (!box_meets(box, oDstROI)) return NPP_WRONG_INTERSECTION_QUAD_WARNING;
    return npp_detail::launch_warp(region, pDst, nDstStep, oDstROI, RotateMap{c, s, nShiftX, nShiftY}, eInterpolation);
}
