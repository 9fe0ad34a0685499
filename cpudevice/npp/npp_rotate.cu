// nppiGetRotateBound and nppiRotate_32f_C1R: rotation by inverse mapping of every destination pixel.
#include "npp.h"

#include "npp_warp.h"

namespace {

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
    const double tol = warp_sampling::kInsideTolerance;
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
    warp_sampling::rotation_cos_sin(nAngle, &c, &s);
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
    warp_sampling::rotation_cos_sin(nAngle, &c, &s);
    double box[2][2];
    corner_bound(region.x0, region.y0, region.x1, region.y1, c, s, nShiftX, nShiftY, box);
    if (!box_meets(box, oDstROI)) return NPP_WRONG_INTERSECTION_QUAD_WARNING;
    return npp_detail::launch_warp(region, pDst, nDstStep, oDstROI, warp_sampling::RotateMap{c, s, nShiftX, nShiftY}, eInterpolation);
}
