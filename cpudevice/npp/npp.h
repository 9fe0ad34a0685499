// Image-processing functions of NPP that the system calls, written as kernels in the
// CUDA dialect so that they build for the CPU platform and for a GPU alike.
// Pixel (x, y): x the column, y the row; pixel positions lie at integer coordinates.
// Steps are in bytes. The resampling functions take image base pointers; their ROIs are in image
// coordinates, the source ROI is clipped to the source image, and a source point counts as inside
// the source ROI within 1e-9 px of its border pixels. Interpolation: NPPI_INTER_NN, NPPI_INTER_LINEAR,
// NPPI_INTER_CUBIC (Catmull-Rom, a = -0.5, 4 x 4 taps clamped to the source ROI); every mode gives the
// sample itself at integer positions. Invalid arguments give NPP_NULL_POINTER_ERROR, NPP_SIZE_ERROR
// (non-positive size or ROI extent), NPP_STEP_ERROR (step below width times pixel size),
// NPP_INTERPOLATION_ERROR, NPP_RESIZE_FACTOR_ERROR (factor not positive and finite) and
// NPP_WRONG_INTERSECTION_ROI_ERROR (source ROI outside the source image), checked in this order.
// The kernels run on the default stream. NPP_CUDA_KERNEL_EXECUTION_ERROR reports a launch that the
// runtime refused; an error the caller left pending is neither consumed nor reported.
#ifndef PORTABLE_NPP_H
#define PORTABLE_NPP_H

#include <cuda_runtime.h>

typedef unsigned char Npp8u;
typedef int Npp32s;
typedef float Npp32f;
typedef double Npp64f;

typedef struct {
    int width;
    int height;
} NppiSize;

typedef struct {
    int x;
    int y;
    int width;
    int height;
} NppiRect;

typedef enum {
    NPP_NOT_SUPPORTED_MODE_ERROR = -9999,
    NPP_INVALID_HOST_POINTER_ERROR = -1032,
    NPP_INVALID_DEVICE_POINTER_ERROR = -1031,
    NPP_LUT_PALETTE_BITSIZE_ERROR = -1030,
    NPP_ZC_MODE_NOT_SUPPORTED_ERROR = -1028,
    NPP_NOT_SUFFICIENT_COMPUTE_CAPABILITY = -1027,
    NPP_TEXTURE_BIND_ERROR = -1024,
    NPP_WRONG_INTERSECTION_ROI_ERROR = -1020,
    NPP_HAAR_CLASSIFIER_PIXEL_MATCH_ERROR = -1006,
    NPP_MEMFREE_ERROR = -1005,
    NPP_MEMSET_ERROR = -1004,
    NPP_MEMCPY_ERROR = -1003,
    NPP_ALIGNMENT_ERROR = -1002,
    NPP_CUDA_KERNEL_EXECUTION_ERROR = -1000,
    NPP_ROUND_MODE_NOT_SUPPORTED_ERROR = -213,
    NPP_QUALITY_INDEX_ERROR = -210,
    NPP_RESIZE_NO_OPERATION_ERROR = -201,
    NPP_NOT_EVEN_STEP_ERROR = -108,
    NPP_HISTOGRAM_NUMBER_OF_LEVELS_ERROR = -107,
    NPP_LUT_NUMBER_OF_LEVELS_ERROR = -106,
    NPP_CHANNEL_ORDER_ERROR = -60,
    NPP_ZERO_MASK_VALUE_ERROR = -59,
    NPP_QUADRANGLE_ERROR = -58,
    NPP_RECTANGLE_ERROR = -57,
    NPP_COEFFICIENT_ERROR = -56,
    NPP_NUMBER_OF_CHANNELS_ERROR = -53,
    NPP_COI_ERROR = -52,
    NPP_DIVISOR_ERROR = -51,
    NPP_CHANNEL_ERROR = -47,
    NPP_STRIDE_ERROR = -37,
    NPP_ANCHOR_ERROR = -34,
    NPP_MASK_SIZE_ERROR = -33,
    NPP_RESIZE_FACTOR_ERROR = -23,
    NPP_INTERPOLATION_ERROR = -22,
    NPP_MIRROR_FLIP_ERROR = -21,
    NPP_MOMENT_00_ZERO_ERROR = -20,
    NPP_THRESHOLD_NEGATIVE_LEVEL_ERROR = -19,
    NPP_THRESHOLD_ERROR = -18,
    NPP_CONTEXT_MATCH_ERROR = -17,
    NPP_FFT_FLAG_ERROR = -16,
    NPP_FFT_ORDER_ERROR = -15,
    NPP_STEP_ERROR = -14,
    NPP_SCALE_RANGE_ERROR = -13,
    NPP_DATA_TYPE_ERROR = -12,
    NPP_OUT_OFF_RANGE_ERROR = -11,
    NPP_DIVIDE_BY_ZERO_ERROR = -10,
    NPP_MEMORY_ALLOCATION_ERROR = -9,
    NPP_NULL_POINTER_ERROR = -8,
    NPP_RANGE_ERROR = -7,
    NPP_SIZE_ERROR = -6,
    NPP_BAD_ARGUMENT_ERROR = -5,
    NPP_NO_MEMORY_ERROR = -4,
    NPP_NOT_IMPLEMENTED_ERROR = -3,
    NPP_ERROR = -2,
    NPP_ERROR_RESERVED = -1,
    NPP_SUCCESS = 0,
    NPP_NO_OPERATION_WARNING = 1,
    NPP_DIVIDE_BY_ZERO_WARNING = 6,
    NPP_AFFINE_QUAD_INCORRECT_WARNING = 28,
    NPP_WRONG_INTERSECTION_ROI_WARNING = 29,
    NPP_WRONG_INTERSECTION_QUAD_WARNING = 30,
    NPP_DOUBLE_SIZE_WARNING = 35,
    NPP_MISALIGNED_DST_ROI_WARNING = 10000,
    NPP_NO_ERROR = NPP_SUCCESS
} NppStatus;

typedef enum {
    NPPI_INTER_UNDEFINED = 0,
    NPPI_INTER_NN = 1,
    NPPI_INTER_LINEAR = 2,
    NPPI_INTER_CUBIC = 4
} NppiInterpolationMode;

// Sets every pixel of the region to nValue.
NppStatus nppiSet_8u_C1R(Npp8u nValue, Npp8u* pDst, int nDstStep, NppiSize oSizeROI);

// Destination pixel (x', y') takes the source at ((x' - nXShift) / nXFactor, (y' - nYShift) / nYFactor);
// destination pixels whose source position lies outside the source ROI are left untouched.
NppStatus nppiResizeSqrPixel_32f_C1R(const Npp32f* pSrc, NppiSize oSrcSize, int nSrcStep, NppiRect oSrcROI,
                                     Npp32f* pDst, int nDstStep, NppiRect oDstROI, double nXFactor,
                                     double nYFactor, double nXShift, double nYShift, int eInterpolation);

// Bounding box of the four corner pixels of the ROI under the rotation map below:
// aBoundingBox[0] = (x0, y0), aBoundingBox[1] = (x1, y1).
NppStatus nppiGetRotateBound(NppiRect oSrcROI, double aBoundingBox[2][2], double nAngle, double nShiftX,
                             double nShiftY);

// A source point (x, y) goes to x' = x cos a + y sin a + nShiftX, y' = -x sin a + y cos a + nShiftY,
// a = nAngle in degrees (positive turns the picture counter-clockwise as displayed, row 0 on top;
// multiples of 90 degrees move whole pixels). Destination pixels whose source point lies outside the
// source ROI are left untouched. When the rotated source ROI misses the destination ROI nothing is
// written and the result is NPP_WRONG_INTERSECTION_QUAD_WARNING.
NppStatus nppiRotate_32f_C1R(const Npp32f* pSrc, NppiSize oSrcSize, int nSrcStep, NppiRect oSrcROI, Npp32f* pDst,
                             int nDstStep, NppiRect oDstROI, double nAngle, double nShiftX, double nShiftY,
                             int eInterpolation);

#endif
