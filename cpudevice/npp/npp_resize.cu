// nppiResizeSqrPixel_32f_C1R: scale and shift by inverse mapping of every destination pixel.
#include "npp.h"

#include <cmath>

#include "npp_warp.h"

namespace {

bool valid_factor(double f) { return std::isfinite(f) && f > 0.0; }

}  // namespace

NppStatus nppiResizeSqrPixel_32f_C1R(const Npp32f* pSrc, NppiSize oSrcSize, int nSrcStep, NppiRect oSrcROI,
                                     Npp32f* pDst, int nDstStep, NppiRect oDstROI, double nXFactor, double nYFactor,
                                     double nXShift, double nYShift, int eInterpolation) {
    npp_detail::SourceRegion region;
    const NppStatus status = npp_detail::check_warp_arguments(pSrc, oSrcSize, nSrcStep, oSrcROI, pDst, nDstStep,
                                                              oDstROI, eInterpolation, &region);
    if (status != NPP_SUCCESS) return status;
    if (!valid_factor(nXFactor) || !valid_factor(nYFactor)) return NPP_RESIZE_FACTOR_ERROR;
    return npp_detail::launch_warp(region, pDst, nDstStep, oDstROI, warp_sampling::ResizeMap{nXFactor, nYFactor, nXShift, nYShift},
                                   eInterpolation);
}
