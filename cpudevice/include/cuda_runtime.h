// CPU stand-in for the subset of the CUDA runtime that the system calls.
// Device memory is host memory tracked in a table of live allocations, kernels
// run over their grid on all cores, errors follow the runtime's codes and texts.
//
// Settings (environment), read on first use and again by every cudaDeviceReset:
//   CPUDEVICE_MEMORY_BYTES  device capacity in bytes (default: the machine's physical memory);
//   CPUDEVICE_DEVICES       comma-separated multiprocessor counts of virtual devices ("20,28"),
//                           or "none" for a machine without a device (default: one device
//                           with one multiprocessor per CPU core);
//   CPUDEVICE_CHECKS        "strict" for the strict checks of cpudevice_strict.h (default: none);
//   CPUDEVICE_FILL          under strict checks, the word ("0x7FA5A5A5") that fresh and freed device
//                           memory holds (default: a float32 signalling NaN chosen per process);
//   CPUDEVICE_SHOW_FILL     any value: under strict checks, print that word once on standard error.
// A malformed setting is reported on standard error and the default used.
#ifndef CPUDEVICE_CUDA_RUNTIME_H
#define CPUDEVICE_CUDA_RUNTIME_H

#include <cmath>
#include <cstddef>
#include <cstdint>

// Function-space qualifiers have no meaning on the CPU.
#ifndef __host__
#define __host__
#endif
#ifndef __device__
#define __device__
#endif
#ifndef __global__
#define __global__
#endif
#ifndef __forceinline__
#define __forceinline__ inline __attribute__((always_inline))
#endif
#ifndef __constant__
#define __constant__
#endif
// A block's static shared variables: one copy per host thread, which runs one block at a time.
#ifndef __shared__
#define __shared__ static __thread
#endif
#ifndef __restrict__
#define __restrict__ __restrict
#endif

// ---------------------------------------------------------------- vector types
struct uint3 {
    unsigned int x, y, z;
};
struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
    constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
};
struct alignas(8) float2 {
    float x, y;
};
struct alignas(16) float4 {
    float x, y, z, w;
};
struct alignas(16) double2 {
    double x, y;
};
struct alignas(8) int2 {
    int x, y;
};
inline float2 make_float2(float x, float y) { return float2{x, y}; }
inline float4 make_float4(float x, float y, float z, float w) { return float4{x, y, z, w}; }
inline double2 make_double2(double x, double y) { return double2{x, y}; }
inline int2 make_int2(int x, int y) { return int2{x, y}; }

// ---------------------------------------------------------------- errors
enum cudaError {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidPitchValue = 12,
    cudaErrorInvalidDevicePointer = 17,
    cudaErrorInvalidTexture = 18,
    cudaErrorInvalidChannelDescriptor = 20,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorInvalidFilterSetting = 26,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorLaunchFailure = 719,
    cudaErrorUnknown = 999
};
typedef enum cudaError cudaError_t;

const char* cudaGetErrorString(cudaError_t error);
const char* cudaGetErrorName(cudaError_t error);
// Every failing runtime call and every refused launch records its status as the last
// error of the host thread; it stays until cudaGetLastError reads it and resets it.
cudaError_t cudaGetLastError(void);
cudaError_t cudaPeekAtLastError(void);

// ---------------------------------------------------------------- devices
struct cudaDeviceProp {
    char name[256];
    size_t totalGlobalMem;
    size_t sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    int multiProcessorCount;
    int major;
    int minor;
};

// Without a device: count 0 and cudaErrorNoDevice; every later call that needs a device
// (allocations, copies, launches, ...) fails with cudaErrorNoDevice too.
cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDevice(int* device);
// Kernels have finished when their launch returns (under strict checks: once this has run the
// queued work); this returns the error of a refused launch still pending (not yet read by
// cudaGetLastError), without clearing it.
cudaError_t cudaDeviceSynchronize(void);
// Releases every allocation, array and texture object, clears the errors and the cache
// preference, and reads the settings again (so a test can change them with setenv).
cudaError_t cudaDeviceReset(void);

enum cudaFuncCache {
    cudaFuncCachePreferNone = 0,
    cudaFuncCachePreferShared = 1,
    cudaFuncCachePreferL1 = 2,
    cudaFuncCachePreferEqual = 3
};
cudaError_t cudaDeviceSetCacheConfig(enum cudaFuncCache cacheConfig);
cudaError_t cudaDeviceGetCacheConfig(enum cudaFuncCache* cacheConfig);

// ---------------------------------------------------------------- memory
enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4
};

// 64-byte aligned host memory, counted against the device capacity in multiples of 64
// bytes; beyond it: cudaErrorMemoryAllocation and *devPtr untouched. A request of 0 bytes
// gives a distinct pointer that the table knows as an empty allocation (to be freed).
// Copies, clears and releases check that the device side lies inside a live allocation
// and fail with cudaErrorInvalidValue otherwise; cudaFree(nullptr) succeeds.
cudaError_t cudaMalloc(void** devPtr, size_t size);
template <class T>
inline cudaError_t cudaMalloc(T** devPtr, size_t size) {
    return cudaMalloc(reinterpret_cast<void**>(devPtr), size);
}
cudaError_t cudaFree(void* devPtr);
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind);
// `height` rows of `width` bytes, row r from src + r * spitch to dst + r * dpitch; a pitch narrower
// than a row: cudaErrorInvalidPitchValue. The device sides are checked as cudaMemcpy checks them,
// over the span from the first row's start to the last row's end.
cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                         enum cudaMemcpyKind kind);
cudaError_t cudaMemset(void* devPtr, int value, size_t count);
cudaError_t cudaMemGetInfo(size_t* free, size_t* total);

// ---------------------------------------------------------------- arrays and textures
enum cudaChannelFormatKind {
    cudaChannelFormatKindSigned = 0,
    cudaChannelFormatKindUnsigned = 1,
    cudaChannelFormatKindFloat = 2,
    cudaChannelFormatKindNone = 3
};
struct cudaChannelFormatDesc {
    int x, y, z, w;
    enum cudaChannelFormatKind f;
};
// The layer holds arrays of one or two 32-bit float channels (other formats:
// cudaErrorInvalidChannelDescriptor) and textures over them with unnormalized coordinates,
// clamp addressing, element-type reads, point or linear filtering (other settings:
// cudaErrorInvalidValue). Unknown array or texture handles: cudaErrorInvalidResourceHandle.
cudaChannelFormatDesc cudaCreateChannelDesc(int x, int y, int z, int w, enum cudaChannelFormatKind f);

struct cudaArray;
typedef struct cudaArray* cudaArray_t;
typedef const struct cudaArray* cudaArray_const_t;

cudaError_t cudaMallocArray(cudaArray_t* array, const cudaChannelFormatDesc* desc, size_t width,
                            size_t height = 0, unsigned int flags = 0);
cudaError_t cudaFreeArray(cudaArray_t array);
cudaError_t cudaMemcpy2DToArray(cudaArray_t dst, size_t wOffset, size_t hOffset, const void* src,
                                size_t spitch, size_t width, size_t height, enum cudaMemcpyKind kind);

enum cudaResourceType {
    cudaResourceTypeArray = 0,
    cudaResourceTypeMipmappedArray = 1,
    cudaResourceTypeLinear = 2,
    cudaResourceTypePitch2D = 3
};
struct cudaResourceDesc {
    enum cudaResourceType resType;
    union {
        struct {
            cudaArray_t array;
        } array;
    } res;
};
enum cudaTextureAddressMode {
    cudaAddressModeWrap = 0,
    cudaAddressModeClamp = 1,
    cudaAddressModeMirror = 2,
    cudaAddressModeBorder = 3
};
enum cudaTextureFilterMode { cudaFilterModePoint = 0, cudaFilterModeLinear = 1 };
enum cudaTextureReadMode { cudaReadModeElementType = 0, cudaReadModeNormalizedFloat = 1 };
struct cudaTextureDesc {
    enum cudaTextureAddressMode addressMode[3];
    enum cudaTextureFilterMode filterMode;
    enum cudaTextureReadMode readMode;
    int sRGB;
    float borderColor[4];
    int normalizedCoords;
};
typedef unsigned long long cudaTextureObject_t;

cudaError_t cudaCreateTextureObject(cudaTextureObject_t* texObject, const cudaResourceDesc* resDesc,
                                    const cudaTextureDesc* texDesc, const void* resViewDesc);
cudaError_t cudaDestroyTextureObject(cudaTextureObject_t texObject);

// A texture object is the address of its descriptor, so that a fetch inlines into the
// kernel. Texel (k, m) lies at coordinate
// (k + 0.5, m + 0.5); a linear fetch at (x, y) interpolates bilinearly, with full float
// weights, between the four texels around (x - 0.5, y - 0.5), borders clamped. Under strict
// checks the weights are the hardware's instead: each fraction x - 0.5 - floor(x - 0.5) held
// in 9-bit fixed point with 8 fractional bits, round(fraction * 256) / 256. A fetch of
// more channels than the array has reads 0 for the missing ones.
namespace cpudevice {

// What a texture object points to: the texels of its array, row-major, `channels` floats each.
struct Texture {
    const float* data;
    int width, height, channels;
    bool linear;
    bool fixedPointWeights;  // linear weights of 8 fractional bits (strict checks)
};

namespace fetching {

// Index k clamped to [0, n - 1].
inline int clamped(int k, int n) { return k < 0 ? 0 : (k >= n ? n - 1 : k); }

// A coordinate held to [-1, n], where its floor converts to int safely: clamp addressing
// reads the border texel for every coordinate beyond it anyway; NaN reads texel 0.
inline float held(float v, int n) {
    return v > -1.0f ? (v < static_cast<float>(n) ? v : static_cast<float>(n)) : -1.0f;
}

inline int floor_of_held(float v) {
    const int k = static_cast<int>(v);  // truncates toward zero
    return static_cast<float>(k) > v ? k - 1 : k;
}

// Fractional steps of a filtering weight in the hardware's fixed point.
constexpr float kWeightSteps = 256.0f;

inline float fixed_point_weight(float fraction) { return std::round(fraction * kWeightSteps) / kWeightSteps; }

template <int Channels>
inline void fetch(const Texture& t, float x, float y, float* out) {
    const int ch = t.channels;
    if (!t.linear) {
        const int k = clamped(floor_of_held(held(x, t.width)), t.width);
        const int m = clamped(floor_of_held(held(y, t.height)), t.height);
        const float* p = t.data + (static_cast<size_t>(m) * t.width + k) * ch;
        for (int c = 0; c < Channels; ++c) out[c] = c < ch ? p[c] : 0.0f;
        return;
    }
    const float xb = held(x - 0.5f, t.width), yb = held(y - 0.5f, t.height);
    const int k = floor_of_held(xb), m = floor_of_held(yb);
    float a = xb - static_cast<float>(k), b = yb - static_cast<float>(m);
    if (t.fixedPointWeights) {
        a = fixed_point_weight(a);
        b = fixed_point_weight(b);
    }
    const int k0 = clamped(k, t.width) * ch, k1 = clamped(k + 1, t.width) * ch;
    const float* row0 = t.data + static_cast<size_t>(clamped(m, t.height)) * t.width * ch;
    const float* row1 = t.data + static_cast<size_t>(clamped(m + 1, t.height)) * t.width * ch;
    for (int c = 0; c < Channels; ++c) {
        if (c >= ch) {
            out[c] = 0.0f;
            continue;
        }
        const float top = (1.0f - a) * row0[k0 + c] + a * row0[k1 + c];
        const float bottom = (1.0f - a) * row1[k0 + c] + a * row1[k1 + c];
        out[c] = (1.0f - b) * top + b * bottom;
    }
}

}  // namespace fetching
}  // namespace cpudevice

template <class T>
T tex2D(cudaTextureObject_t tex, float x, float y);
template <>
inline float2 tex2D<float2>(cudaTextureObject_t tex, float x, float y) {
    float v[2];
    cpudevice::fetching::fetch<2>(*reinterpret_cast<const cpudevice::Texture*>(tex), x, y, v);
    return float2{v[0], v[1]};
}
template <>
inline float tex2D<float>(cudaTextureObject_t tex, float x, float y) {
    float v[1];
    cpudevice::fetching::fetch<1>(*reinterpret_cast<const cpudevice::Texture*>(tex), x, y, v);
    return v[0];
}

// ---------------------------------------------------------------- device math
// sin(pi x), cos(pi x) with exact reduction of the argument modulo 2: sinpi of an integer
// and cospi of an odd multiple of 1/2 are exactly 0, and large arguments keep full accuracy.
double cospi(double x);
double sinpi(double x);
float cospif(float x);
float sinpif(float x);
using std::ceil;
using std::cos;
using std::exp;
using std::fabs;
using std::floor;
using std::fma;
using std::log;
using std::pow;
using std::sin;
using std::sqrt;
inline float fmaf(float a, float b, float c) { return std::fma(a, b, c); }
inline float sqrtf(float a) { return std::sqrt(a); }

// ---------------------------------------------------------------- kernel built-ins
// The launcher sets these for every thread it runs; they are per host thread so that
// blocks can run in parallel on all cores.
extern __thread uint3 threadIdx;
extern __thread uint3 blockIdx;
extern __thread dim3 blockDim;
extern __thread dim3 gridDim;

// Threads of one block run one after the other in ascending linear thread index, so a
// barrier orders everything a lower-indexed thread wrote before it ahead of every read
// after it (thread 0 fills shared values, then every thread reads them). Kernels where a
// higher-indexed thread writes before the barrier what a lower one reads after it are
// not supported. Under strict checks the barrier is real (cpudevice_strict.h).
#include "cpudevice_strict.h"

// Always inlined: a strict-mode barrier is told apart from another by its call site in the kernel.
__attribute__((always_inline)) inline void __syncthreads() {
    if (cpudevice::fiberThreads) cpudevice::fiber_barrier();
}

#include "cpudevice_launch.h"

#endif
