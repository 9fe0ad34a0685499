// Internal interface between the parts of the CPU runtime (memory table, launcher, arrays).
#ifndef CPUDEVICE_RUNTIME_STATE_H
#define CPUDEVICE_RUNTIME_STATE_H

#include <cuda_runtime.h>

#include <cstddef>

namespace cpudevice {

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

// Copies and clears from this size up are split over the cores: the platform's copy engines and
// memory bandwidth make them cheap next to the kernels, and a one-core copy would leave the
// other cores waiting.
constexpr size_t kParallelBytes = size_t(1) << 19;

// Frees every array and texture object; part of cudaDeviceReset.
void release_textures();

}  // namespace cpudevice

#endif
