// 2-D arrays and texture objects over them. A texture object is the address of its
// descriptor, so a fetch needs no table look-up; the tables only validate handles.
#include <cuda_runtime.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "runtime_state.h"

struct cudaArray {
    cudaChannelFormatDesc desc;
    size_t width, height;  // texels
    int channels;          // 32-bit float channels per texel
    size_t bytes;          // storage charged against the device capacity
    float* data;           // row-major texels
};

namespace cpudevice {

struct Texture {
    const float* data;
    int width, height, channels;
    bool linear;
};

namespace {

constexpr size_t kAlignment = 64;
constexpr size_t kMaxWidth = 131072, kMaxHeight = 65536;

struct Registry {
    std::mutex mutex;
    std::set<cudaArray*> arrays;
    std::set<Texture*> textures;
};

Registry& registry() {
    static Registry r;
    return r;
}

bool live_array(Registry& r, cudaArray* a) { return r.arrays.count(a) != 0; }

void destroy_array(cudaArray* a) {
    ::operator delete(a->data, std::align_val_t(kAlignment));
    delete a;
}

// The texel (k, m) with clamp addressing, channel c.
inline float texel(const Texture& t, int k, int m, int c) {
    k = k < 0 ? 0 : (k >= t.width ? t.width - 1 : k);
    m = m < 0 ? 0 : (m >= t.height ? t.height - 1 : m);
    return t.data[(static_cast<size_t>(m) * t.width + k) * t.channels + c];
}

// Clamps a coordinate so that its floor converts to int safely; clamp addressing makes
// every coordinate beyond the border read the border texel anyway (NaN reads texel 0).
inline float bounded(float v, int n) { return std::fmin(std::fmax(v, -1.0f), static_cast<float>(n)); }

template <int Channels>
inline void fetch(const Texture& t, float x, float y, float* out) {
    if (!t.linear) {
        const int k = static_cast<int>(std::floor(bounded(x, t.width)));
        const int m = static_cast<int>(std::floor(bounded(y, t.height)));
        for (int c = 0; c < Channels; ++c) out[c] = c < t.channels ? texel(t, k, m, c) : 0.0f;
        return;
    }
    // Texel (k, m) sits at (k + 0.5, m + 0.5): interpolate between the four around (x, y).
    const float xb = bounded(x - 0.5f, t.width), yb = bounded(y - 0.5f, t.height);
    const float fx = std::floor(xb), fy = std::floor(yb);
    const float a = xb - fx, b = yb - fy;
    const int k = static_cast<int>(fx), m = static_cast<int>(fy);
    for (int c = 0; c < Channels; ++c) {
        if (c >= t.channels) {
            out[c] = 0.0f;
            continue;
        }
        const float t00 = texel(t, k, m, c), t10 = texel(t, k + 1, m, c);
        const float t01 = texel(t, k, m + 1, c), t11 = texel(t, k + 1, m + 1, c);
        out[c] = (1.0f - b) * ((1.0f - a) * t00 + a * t10) + b * ((1.0f - a) * t01 + a * t11);
    }
}

}  // namespace

float2 fetch_float2(cudaTextureObject_t tex, float x, float y) {
    float v[2];
    fetch<2>(*reinterpret_cast<const Texture*>(tex), x, y, v);
    return float2{v[0], v[1]};
}

float fetch_float(cudaTextureObject_t tex, float x, float y) {
    float v[1];
    fetch<1>(*reinterpret_cast<const Texture*>(tex), x, y, v);
    return v[0];
}

void release_textures() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (Texture* t : r.textures) delete t;
    r.textures.clear();
    for (cudaArray* a : r.arrays) destroy_array(a);
    r.arrays.clear();
}

}  // namespace cpudevice

using cpudevice::kAlignment;
using cpudevice::kMaxHeight;
using cpudevice::kMaxWidth;
using cpudevice::record;

cudaChannelFormatDesc cudaCreateChannelDesc(int x, int y, int z, int w, enum cudaChannelFormatKind f) {
    return cudaChannelFormatDesc{x, y, z, w, f};
}

cudaError_t cudaMallocArray(cudaArray_t* array, const cudaChannelFormatDesc* desc, size_t width, size_t height,
                            unsigned int flags) {
    const cudaError_t device = cpudevice::device_available();
    if (device != cudaSuccess) return record(device);
    if (!array || !desc || width == 0 || flags != 0) return record(cudaErrorInvalidValue);
    // The layer holds arrays of one or two 32-bit float channels.
    const bool oneChannel = desc->x == 32 && desc->y == 0;
    const bool twoChannels = desc->x == 32 && desc->y == 32;
    if (desc->f != cudaChannelFormatKindFloat || desc->z != 0 || desc->w != 0 || !(oneChannel || twoChannels))
        return record(cudaErrorInvalidChannelDescriptor);
    // The platform's 2-D texture extent limits.
    if (width > kMaxWidth || height > kMaxHeight) return record(cudaErrorInvalidValue);
    const size_t rows = height ? height : 1;
    const int channels = twoChannels ? 2 : 1;
    const size_t bytes = (width * rows * channels * sizeof(float) + kAlignment - 1) / kAlignment * kAlignment;
    const cudaError_t charged = cpudevice::charge(bytes);
    if (charged != cudaSuccess) return record(charged);
    void* data = ::operator new(bytes, std::align_val_t(kAlignment), std::nothrow);
    if (!data) {
        cpudevice::uncharge(bytes);
        return record(cudaErrorMemoryAllocation);
    }
    cudaArray* a = new cudaArray{*desc, width, rows, channels, bytes, static_cast<float*>(data)};
    auto& r = cpudevice::registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.arrays.insert(a);
    }
    *array = a;
    return cudaSuccess;
}

cudaError_t cudaFreeArray(cudaArray_t array) {
    const cudaError_t device = cpudevice::device_available();
    if (device != cudaSuccess) return record(device);
    if (!array) return cudaSuccess;
    auto& r = cpudevice::registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (!r.arrays.erase(array)) return record(cudaErrorInvalidResourceHandle);
    }
    cpudevice::uncharge(array->bytes);
    cpudevice::destroy_array(array);
    return cudaSuccess;
}

cudaError_t cudaMemcpy2DToArray(cudaArray_t dst, size_t wOffset, size_t hOffset, const void* src, size_t spitch,
                                size_t width, size_t height, enum cudaMemcpyKind kind) {
    const cudaError_t device = cpudevice::device_available();
    if (device != cudaSuccess) return record(device);
    if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
        return record(cudaErrorInvalidMemcpyDirection);
    auto& r = cpudevice::registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!dst || !cpudevice::live_array(r, dst)) return record(cudaErrorInvalidResourceHandle);
    const size_t rowBytes = dst->width * dst->channels * sizeof(float);
    if (wOffset > rowBytes || width > rowBytes - wOffset || hOffset > dst->height || height > dst->height - hOffset)
        return record(cudaErrorInvalidValue);
    if (width > spitch) return record(cudaErrorInvalidPitchValue);
    if (width == 0 || height == 0) return cudaSuccess;
    if (!src) return record(cudaErrorInvalidValue);
    const size_t span = (height - 1) * spitch + width;
    if (kind == cudaMemcpyDeviceToDevice) {
        const cudaError_t inside = cpudevice::check_device_range(src, span);
        if (inside != cudaSuccess) return record(inside);
    }
    char* out = reinterpret_cast<char*>(dst->data) + hOffset * rowBytes + wOffset;
    const char* in = static_cast<const char*>(src);
    for (size_t row = 0; row < height; ++row) std::memcpy(out + row * rowBytes, in + row * spitch, width);
    return cudaSuccess;
}

cudaError_t cudaCreateTextureObject(cudaTextureObject_t* texObject, const cudaResourceDesc* resDesc,
                                    const cudaTextureDesc* texDesc, const void* resViewDesc) {
    const cudaError_t device = cpudevice::device_available();
    if (device != cudaSuccess) return record(device);
    if (!texObject || !resDesc || !texDesc || resViewDesc) return record(cudaErrorInvalidValue);
    if (resDesc->resType != cudaResourceTypeArray) return record(cudaErrorInvalidValue);
    // The layer's textures: unnormalized coordinates, clamp addressing, element-type reads.
    for (int axis = 0; axis < 2; ++axis)
        if (texDesc->addressMode[axis] != cudaAddressModeClamp) return record(cudaErrorInvalidValue);
    if (texDesc->normalizedCoords || texDesc->readMode != cudaReadModeElementType || texDesc->sRGB)
        return record(cudaErrorInvalidValue);
    if (texDesc->filterMode != cudaFilterModePoint && texDesc->filterMode != cudaFilterModeLinear)
        return record(cudaErrorInvalidValue);
    auto& r = cpudevice::registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    cudaArray* a = resDesc->res.array.array;
    if (!a || !cpudevice::live_array(r, a)) return record(cudaErrorInvalidResourceHandle);
    auto* t = new cpudevice::Texture{a->data, static_cast<int>(a->width), static_cast<int>(a->height), a->channels,
                                     texDesc->filterMode == cudaFilterModeLinear};
    r.textures.insert(t);
    *texObject = reinterpret_cast<cudaTextureObject_t>(t);
    return cudaSuccess;
}

cudaError_t cudaDestroyTextureObject(cudaTextureObject_t texObject) {
    const cudaError_t device = cpudevice::device_available();
    if (device != cudaSuccess) return record(device);
    if (texObject == 0) return cudaSuccess;
    auto& r = cpudevice::registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto* t = reinterpret_cast<cpudevice::Texture*>(texObject);
    if (!r.textures.erase(t)) return record(cudaErrorInvalidResourceHandle);
    delete t;
    return cudaSuccess;
}
