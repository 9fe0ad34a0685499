// Internal interface between the parts of the CPU runtime (memory table, launcher, arrays).
#ifndef CPUDEVICE_RUNTIME_STATE_H
#define CPUDEVICE_RUNTIME_STATE_H

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>

namespace cpudevice {

// Limits of the device presented: reported by cudaGetDeviceProperties, enforced at launch.
constexpr unsigned kMaxThreadsPerBlock = 1024;
constexpr unsigned kMaxBlockX = 1024, kMaxBlockY = 1024, kMaxBlockZ = 64;
constexpr unsigned kMaxGridX = 2147483647u, kMaxGridY = 65535, kMaxGridZ = 65535;
constexpr size_t kMaxSharedPerBlock = 49152;

// Records a failing status as this host thread's last error and passes it through.
cudaError_t record(cudaError_t error);

// Records the error of a refused launch: the last error, and the status that
// cudaDeviceSynchronize returns until the last error is read.
void record_launch(cudaError_t error);

// cudaSuccess, or cudaErrorNoDevice when the layer presents no device.
cudaError_t device_available();

// cudaSuccess when [p, p + count) lies inside one live allocation (a zero count needs p
// inside or at the base of an allocation), else cudaErrorInvalidValue (or cudaErrorNoDevice).
cudaError_t check_device_range(const void* p, size_t count);

// Reserves and gives back `bytes` of the device capacity (arrays are not in the table of
// linear allocations, but they use up the same memory).
cudaError_t charge(size_t bytes);
void uncharge(size_t bytes);

// Device memory a library call holds while it works (a workspace the platform would allocate).
class DeviceCharge {
public:
    DeviceCharge() = default;
    DeviceCharge(const DeviceCharge&) = delete;
    DeviceCharge& operator=(const DeviceCharge&) = delete;
    ~DeviceCharge() { uncharge(bytes_); }
    bool take(size_t bytes) {
        if (charge(bytes) != cudaSuccess) return false;
        bytes_ += bytes;
        return true;
    }

private:
    size_t bytes_ = 0;
};

// Copies and clears from this size up are split over the cores: the platform's copy engines and
// memory bandwidth make them cheap next to the kernels, and a one-core copy would leave the
// other cores waiting.
constexpr size_t kParallelBytes = size_t(1) << 19;

// Copies `height` rows of `width` bytes between pitched buffers, split over the cores when large.
void copy_rows(char* dst, size_t dpitch, const char* src, size_t spitch, size_t width, size_t height);

// Frees every array and texture object; part of cudaDeviceReset.
void release_textures();

// ---- strict checks (cpudevice_strict.h)

// Device memory of strict mode: `bytes` (a multiple of 64, not 0) from the reserved region, of
// which the first `requested` are usable; nullptr when the region is full. Released blocks go
// into a quarantine first.
void* region_allocate(size_t bytes, size_t requested);
void region_release(void* p, size_t bytes);
bool in_device_region(const void* p);

// Makes the region reachable for host code, and closes it again; calls nest.
void open_device_memory();
void close_device_memory();

// Fails when queued work still reads the texture object.
void check_texture_release(unsigned long long handle);
// Drops the queued work (device reset).
void discard_queue();

// The word that fresh and freed device memory holds: a float32 signalling NaN chosen per process,
// or the one CPUDEVICE_FILL pins, so that a read of memory nothing wrote spreads NaNs instead of
// passing for zeros. Set by configure_fill from the settings (null when unset), shown on standard
// error once per process when `show` is set.
uint32_t fill_word();
void configure_fill(const char* pinned, const char* show);
// Writes the fill word over [p, p + bytes), p 4-byte aligned; on all cores when large.
void fill_pattern(void* p, size_t bytes);

// Installs the handler of strict mode's faults (host code in device memory, a fiber's stack
// overflow) once per process; it runs on an alternate stack (fibers' stacks are small).
void install_fault_handler();
// True when `address` lies in the guard below the stack of the fiber this host thread runs; then
// *kernel names the kernel.
bool fiber_stack_overflow(const void* address, const char** kernel);

}  // namespace cpudevice

#if defined(__SANITIZE_ADDRESS__)
#define CPUDEVICE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CPUDEVICE_ASAN 1
#endif
#endif
#ifdef CPUDEVICE_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace cpudevice {

// Marks memory as unusable (or usable again) for AddressSanitizer; nothing without it.
inline void poison(const void* p, size_t bytes) {
#ifdef CPUDEVICE_ASAN
    __asan_poison_memory_region(p, bytes);
#else
    static_cast<void>(p), static_cast<void>(bytes);
#endif
}
inline void unpoison(const void* p, size_t bytes) {
#ifdef CPUDEVICE_ASAN
    __asan_unpoison_memory_region(p, bytes);
#else
    static_cast<void>(p), static_cast<void>(bytes);
#endif
}

}  // namespace cpudevice

#endif
