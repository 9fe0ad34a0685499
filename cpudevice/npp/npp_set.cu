// nppiSet_8u_C1R: one thread per byte of the region.
#include "npp.h"

#include "device_launch.h"
#include "npp_common.h"

__global__ void npp_set_8u_kernel(Npp8u value, Npp8u* dst, int step, int width, int height) {
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    if (x >= width) return;
    const long long rowStride = static_cast<long long>(gridDim.y) * blockDim.y;
    for (long long y = blockIdx.y * blockDim.y + threadIdx.y; y < height; y += rowStride) dst[y * step + x] = value;
}

NppStatus nppiSet_8u_C1R(Npp8u nValue, Npp8u* pDst, int nDstStep, NppiSize oSizeROI) {
    if (!pDst) return NPP_NULL_POINTER_ERROR;
    if (oSizeROI.width <= 0 || oSizeROI.height <= 0) return NPP_SIZE_ERROR;
    if (!npp_detail::valid_step(nDstStep, oSizeROI.width, sizeof(Npp8u))) return NPP_STEP_ERROR;
    const cudaError_t before = cudaPeekAtLastError();
    const dim3 grid = npp_detail::region_grid(oSizeROI.width, oSizeROI.height);
    LAUNCH(npp_set_8u_kernel, grid, npp_detail::region_block())(nValue, pDst, nDstStep, oSizeROI.width, oSizeROI.height);
    return npp_detail::launch_status(before);
}
