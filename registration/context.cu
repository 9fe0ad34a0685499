#include "context.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void inicia_cuda() {
    int count = 0;
    cudaGetDeviceCount(&count);
    int best = 0;
    int chosen = 0;
    for (int i = 0; i < count; ++i) {
        cudaDeviceProp prop;
        cudaGetDeviceProperties(&prop, i);
        if (prop.multiProcessorCount > best) {
            best = prop.multiProcessorCount;
            chosen = i;
        }
    }
    // Checked so that a machine without a usable device ends here with the runtime's own words.
    CUDA_CHECK(cudaSetDevice(chosen));
}

void inicia_nppi() {
    Npp8u* cuWarmup = nullptr;
    cudaMalloc(&cuWarmup, 1);
    NppiSize roi = {1, 1};
    if (NPP_NO_ERROR != nppiSet_8u_C1R(0, cuWarmup, 1, roi)) {
        fprintf(stderr,
                "Assertion `( NPP_NO_ERROR == nppiSet_8u_C1R ( 0, cuWarmup, 1, roi ) )` failed in %s line %d: \n"
                "NPP lazy kernel warmup\n",
                source_basename(__FILE__), __LINE__);
        exit(1);
    }
    CUDA_CHECK(cudaDeviceSynchronize());
    cudaFree(cuWarmup);
}

__global__ void initGPU(double* p) { p[0] = 1.0; }

const char* _cudaGetErrorEnum(NppStatus status) {
    switch (status) {
        case NPP_NOT_SUPPORTED_MODE_ERROR: return "NPP_NOT_SUPPORTED_MODE_ERROR";
        case NPP_INVALID_HOST_POINTER_ERROR: return "NPP_INVALID_HOST_POINTER_ERROR";
        case NPP_INVALID_DEVICE_POINTER_ERROR: return "NPP_INVALID_DEVICE_POINTER_ERROR";
        case NPP_LUT_PALETTE_BITSIZE_ERROR: return "NPP_LUT_PALETTE_BITSIZE_ERROR";
        case NPP_ZC_MODE_NOT_SUPPORTED_ERROR: return "NPP_ZC_MODE_NOT_SUPPORTED_ERROR";
        case NPP_NOT_SUFFICIENT_COMPUTE_CAPABILITY: return "NPP_NOT_SUFFICIENT_COMPUTE_CAPABILITY";
        case NPP_TEXTURE_BIND_ERROR: return "NPP_TEXTURE_BIND_ERROR";
        case NPP_WRONG_INTERSECTION_ROI_ERROR: return "NPP_WRONG_INTERSECTION_ROI_ERROR";
        case NPP_HAAR_CLASSIFIER_PIXEL_MATCH_ERROR: return "NPP_HAAR_CLASSIFIER_PIXEL_MATCH_ERROR";
        case NPP_MEMFREE_ERROR: return "NPP_MEMFREE_ERROR";
        case NPP_MEMSET_ERROR: return "NPP_MEMSET_ERROR";
        case NPP_MEMCPY_ERROR: return "NPP_MEMCPY_ERROR";
        case NPP_ALIGNMENT_ERROR: return "NPP_ALIGNMENT_ERROR";
        case NPP_CUDA_KERNEL_EXECUTION_ERROR: return "NPP_CUDA_KERNEL_EXECUTION_ERROR";
        case NPP_ROUND_MODE_NOT_SUPPORTED_ERROR: return "NPP_ROUND_MODE_NOT_SUPPORTED_ERROR";
        case NPP_QUALITY_INDEX_ERROR: return "NPP_QUALITY_INDEX_ERROR";
        case NPP_RESIZE_NO_OPERATION_ERROR: return "NPP_RESIZE_NO_OPERATION_ERROR";
        case NPP_NOT_EVEN_STEP_ERROR: return "NPP_NOT_EVEN_STEP_ERROR";
        case NPP_HISTOGRAM_NUMBER_OF_LEVELS_ERROR: return "NPP_HISTOGRAM_NUMBER_OF_LEVELS_ERROR";
        case NPP_LUT_NUMBER_OF_LEVELS_ERROR: return "NPP_LUT_NUMBER_OF_LEVELS_ERROR";
        case NPP_CHANNEL_ORDER_ERROR: return "NPP_CHANNEL_ORDER_ERROR";
        case NPP_ZERO_MASK_VALUE_ERROR: return "NPP_ZERO_MASK_VALUE_ERROR";
        case NPP_QUADRANGLE_ERROR: return "NPP_QUADRANGLE_ERROR";
        case NPP_RECTANGLE_ERROR: return "NPP_RECTANGLE_ERROR";
        case NPP_COEFFICIENT_ERROR: return "NPP_COEFFICIENT_ERROR";
        case NPP_NUMBER_OF_CHANNELS_ERROR: return "NPP_NUMBER_OF_CHANNELS_ERROR";
        case NPP_COI_ERROR: return "NPP_COI_ERROR";
        case NPP_DIVISOR_ERROR: return "NPP_DIVISOR_ERROR";
        case NPP_CHANNEL_ERROR: return "NPP_CHANNEL_ERROR";
        case NPP_STRIDE_ERROR: return "NPP_STRIDE_ERROR";
        case NPP_ANCHOR_ERROR: return "NPP_ANCHOR_ERROR";
        case NPP_MASK_SIZE_ERROR: return "NPP_MASK_SIZE_ERROR";
        case NPP_RESIZE_FACTOR_ERROR: return "NPP_RESIZE_FACTOR_ERROR";
        case NPP_INTERPOLATION_ERROR: return "NPP_INTERPOLATION_ERROR";
        case NPP_MIRROR_FLIP_ERROR: return "NPP_MIRROR_FLIP_ERROR";
        case NPP_MOMENT_00_ZERO_ERROR: return "NPP_MOMENT_00_ZERO_ERROR";
        case NPP_THRESHOLD_NEGATIVE_LEVEL_ERROR: return "NPP_THRESHOLD_NEGATIVE_LEVEL_ERROR";
        case NPP_THRESHOLD_ERROR: return "NPP_THRESHOLD_ERROR";
        case NPP_CONTEXT_MATCH_ERROR: return "NPP_CONTEXT_MATCH_ERROR";
        case NPP_FFT_FLAG_ERROR: return "NPP_FFT_FLAG_ERROR";
        case NPP_FFT_ORDER_ERROR: return "NPP_FFT_ORDER_ERROR";
        case NPP_STEP_ERROR: return "NPP_STEP_ERROR";
        case NPP_SCALE_RANGE_ERROR: return "NPP_SCALE_RANGE_ERROR";
        case NPP_DATA_TYPE_ERROR: return "NPP_DATA_TYPE_ERROR";
        case NPP_OUT_OFF_RANGE_ERROR: return "NPP_OUT_OFF_RANGE_ERROR";
        case NPP_DIVIDE_BY_ZERO_ERROR: return "NPP_DIVIDE_BY_ZERO_ERROR";
        case NPP_MEMORY_ALLOCATION_ERROR: return "NPP_MEMORY_ALLOCATION_ERROR";
        case NPP_NULL_POINTER_ERROR: return "NPP_NULL_POINTER_ERROR";
        case NPP_RANGE_ERROR: return "NPP_RANGE_ERROR";
        case NPP_SIZE_ERROR: return "NPP_SIZE_ERROR";
        case NPP_BAD_ARGUMENT_ERROR: return "NPP_BAD_ARGUMENT_ERROR";
        case NPP_NO_MEMORY_ERROR: return "NPP_NO_MEMORY_ERROR";
        case NPP_NOT_IMPLEMENTED_ERROR: return "NPP_NOT_IMPLEMENTED_ERROR";
        case NPP_ERROR: return "NPP_ERROR";
        case NPP_ERROR_RESERVED: return "NPP_ERROR_RESERVED";
        case NPP_SUCCESS: return "NPP_SUCCESS";
        case NPP_NO_OPERATION_WARNING: return "NPP_NO_OPERATION_WARNING";
        case NPP_DIVIDE_BY_ZERO_WARNING: return "NPP_DIVIDE_BY_ZERO_WARNING";
        case NPP_AFFINE_QUAD_INCORRECT_WARNING: return "NPP_AFFINE_QUAD_INCORRECT_WARNING";
        case NPP_WRONG_INTERSECTION_ROI_WARNING: return "NPP_WRONG_INTERSECTION_ROI_WARNING";
        case NPP_WRONG_INTERSECTION_QUAD_WARNING: return "NPP_WRONG_INTERSECTION_QUAD_WARNING";
        case NPP_DOUBLE_SIZE_WARNING: return "NPP_DOUBLE_SIZE_WARNING";
        case NPP_MISALIGNED_DST_ROI_WARNING: return "NPP_MISALIGNED_DST_ROI_WARNING";
    }
    return "<unknown>";
}

const char* source_basename(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void fail_runtime_call(cudaError_t error, int line, const char* file) {
    fprintf(stderr, "Error %s at line %d in file %s\n", cudaGetErrorString(error), line, source_basename(file));
    exit(1);
}

void fail_library_call(int status, int line, const char* file) {
    fprintf(stderr, "Error %d at line %d in file %s\n", status, line, source_basename(file));
    exit(1);
}

void fail_with_text(const char* text, int line, const char* file) {
    fprintf(stderr, "Error %s at line %d in file %s\n", text, line, source_basename(file));
    exit(1);
}

PreferL1Scope::PreferL1Scope(int line, const char* file) : line_(line), file_(file) {
    const cudaError_t error = cudaDeviceSetCacheConfig(cudaFuncCachePreferL1);
    if (error != cudaSuccess) fail_runtime_call(error, line_, file_);
}

PreferL1Scope::~PreferL1Scope() {
    const cudaError_t error = cudaDeviceSetCacheConfig(cudaFuncCachePreferShared);
    if (error != cudaSuccess) fail_runtime_call(error, line_, file_);
}

void check_solver_info(const int* d_info, int line, const char* file) {
    int info = 0;
    const cudaError_t error = cudaMemcpy(&info, d_info, sizeof info, cudaMemcpyDeviceToHost);
    if (error != cudaSuccess) fail_runtime_call(error, line, file);
    if (info != 0) fail_library_call(info, line, file);
}
