// 2-D arrays and texture objects over them. A texture object is the address of its
// descriptor, so a fetch needs no table look-up; the tables only validate handles.
#include <cuda_runtime.h>

#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "runtime_state.h"

// Keeps 2-D float arrays in aligned host storage and builds texture objects that point into it.
// Creating an array charges its bytes to the device capacity and enters it in a registry; copies
// and texture creation accept only arrays found there. One mutex guards both sets of handles.
// Freeing an array drains the queue first, since a queued copy may still write to its storage.
struct cudaArray {
    cudaChannelFormatDesc desc;
    size_t width, height;  // texels
    int channels;          // 32-bit float channels per texel
    size_t bytes;          // storage charged against the device capacity
    float* data;           // row-major texels
};

namespace cpudevice {

namespace {

constexpr size_t kAlignment = 64;
constexpr size_t kMaxWidth = 131072, kMaxHeight = 65536;

// Handles are looked up here by address alone, so a stale or foreign pointer is refused without
// being dereferenced.
struct Registry {
    std::mutex mutex;
    std::set<cudaArray*> arrays;
    std::set<Texture*> textures;
};

Registry& registry() {
    static Registry r;
    return r;
}

// The caller holds r.mutex, and keeps it while using the array, so that a concurrent cudaFreeArray
// cannot erase it in between.
bool live_array(Registry& r, cudaArray* a) { return r.arrays.count(a) != 0; }

// The storage came from the aligned operator new, so it must go back through the aligned delete
// with the same alignment.
void destroy_array(cudaArray* a) {
    ::operator delete(a->data, std::align_val_t(kAlignment));
    delete a;
}

}  // namespace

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

// Packs the fields unchecked; cudaMallocArray decides which formats are accepted.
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
    // A height of 0 is stored as one row, so the bounds checks of later copies need no special
    // case.
    const size_t rows = height ? height : 1;
    const int channels = twoChannels ? 2 : 1;
    // Rounded up to whole multiples of 64: 5 x 3 texels of one channel take 60 bytes and are
    // charged as 64.
    const size_t bytes = (width * rows * channels * sizeof(float) + kAlignment - 1) / kAlignment * kAlignment;
    // Capacity is reserved before the host allocation, and given back below if that allocation
    // fails.
    const cudaError_t charged = cpudevice::charge(bytes);
    if (charged != cudaSuccess) return record(charged);
    void* data = ::operator new(bytes, std::align_val_t(kAlignment), std::nothrow);
    if (!data) {
        cpudevice::uncharge(bytes);
        return record(cudaErrorMemoryAllocation);
    }
    // Texels that nothing has written then read as the fill word instead of leftover heap
    // contents.
    if (cpudevice::strict_checks()) cpudevice::fill_pattern(data, bytes);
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
    // Runs before the registry lock is taken, so queued work does not execute under that mutex.
    cpudevice::drain_queue();  // as cudaFree, it waits for the device
    auto& r = cpudevice::registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        // Erasing is both the validity check and the claim: of two calls freeing the same array,
        // only one gets past this line.
        if (!r.arrays.erase(array)) return record(cudaErrorInvalidResourceHandle);
    }
    // Reads array->bytes, so it must precede destroy_array.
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
    // wOffset and width are in bytes, hOffset and height in rows. Subtracting after the first test
    // avoids overflow: with rows of 800 bytes and wOffset 796, a width of 8 is refused because
    // only 4 bytes remain.
    if (wOffset > rowBytes || width > rowBytes - wOffset || hOffset > dst->height || height > dst->height - hOffset)
        return record(cudaErrorInvalidValue);
    if (width > spitch) return record(cudaErrorInvalidPitchValue);
    if (width == 0 || height == 0) return cudaSuccess;
    if (!src) return record(cudaErrorInvalidValue);
    // The last row counts without its pitch padding: 3 rows of 40 bytes at pitch 100 span 240
    // bytes, not 300.
    const size_t span = (height - 1) * spitch + width;
    if (kind != cudaMemcpyHostToDevice) cpudevice::require_within_allocation("cudaMemcpy2DToArray", "src", src, span);
    if (kind == cudaMemcpyDeviceToDevice) {
        // In every mode, a declared device source must lie in one live allocation; for
        // cudaMemcpyDefault only the strict check above applies.
        const cudaError_t inside = cpudevice::check_device_range(src, span);
        if (inside != cudaSuccess) return record(inside);
    }
    char* out = reinterpret_cast<char*>(dst->data) + hOffset * rowBytes + wOffset;
    const char* in = static_cast<const char*>(src);
    // Captures by value, because a queued copy runs after this call has returned and its
    // parameters are gone.
    const auto copy = [=]() { cpudevice::copy_rows(out, rowBytes, in, spitch, width, height); };
    // From device memory the copy is asynchronous, as on the platform.
    if (kind == cudaMemcpyDeviceToDevice)
        cpudevice::submit(cpudevice::QueuedWork{"cudaMemcpy2DToArray", copy, {}});
    else {
        // In strict mode this drains earlier queued work before the copy, keeping issue order, and
        // holds device memory open until the end of the block.
        cpudevice::HostDeviceWork access;
        copy();
    }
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
    // The descriptor takes its own copy of the data pointer and extents. The narrowing to int
    // loses nothing, as cudaMallocArray caps the width at 131072 and the height at 65536.
    auto* t = new cpudevice::Texture{a->data, static_cast<int>(a->width), static_cast<int>(a->height), a->channels,
                                     texDesc->filterMode == cudaFilterModeLinear, cpudevice::strictChecks};
    r.textures.insert(t);
    *texObject = reinterpret_cast<cudaTextureObject_t>(t);
    return cudaSuccess;
}

cudaError_t cudaDestroyTextureObject(cudaTextureObject_t texObject) {
    const cudaError_t device = cpudevice::device_available();
    if (device != cudaSuccess) return record(device);
    if (texObject == 0) return cudaSuccess;
    // Unlike cudaFreeArray, this does not drain: in strict mode, destroying a texture that queued
    // work lists among its handles ends the process.
    if (cpudevice::strictChecks) cpudevice::check_texture_release(texObject);
    auto& r = cpudevice::registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto* t = reinterpret_cast<cpudevice::Texture*>(texObject);
    // Until the erase succeeds, t serves only as a lookup key; an unknown or already destroyed
    // handle is refused before the delete.
    if (!r.textures.erase(t)) return record(cudaErrorInvalidResourceHandle);
    delete t;
    return cudaSuccess;
}
