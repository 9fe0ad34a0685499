// The constructs that differ between the GPU and the CPU build: a kernel launch, written
// LAUNCH(kernel, grid, block)(args...) or LAUNCH(kernel, grid, block, bytes)(args...), the
// declaration of a block's dynamic shared memory inside a kernel, and host-run device work.
#ifndef DEVICE_LAUNCH_H
#define DEVICE_LAUNCH_H

#include <cuda_runtime.h>

#ifdef __CUDACC__
#define LAUNCH(kernel, ...) kernel<<<__VA_ARGS__>>>
#define DYNAMIC_SHARED(type, name) extern __shared__ type name[]
#else
#define LAUNCH(kernel, ...) ::cpudevice::Launcher<kernel>(__VA_ARGS__)
#define DYNAMIC_SHARED(type, name) type* name = static_cast<type*>(::cpudevice::dynamic_shared_memory())
#endif

// Device work that the CPU build does on the host (Thrust's algorithms):
// HOST_DEVICE_WORK_SCOPE(temporaryBytes); at the top of the block lets it reach device memory under
// the stand-in's strict checks, once the queued work has run, and charges the temporaries it needs
// against the device capacity (std::runtime_error when they do not fit, as Thrust throws on a GPU).
// On a GPU the work runs on the device and allocates its temporaries itself.
#ifdef __CUDACC__
#define HOST_DEVICE_WORK_SCOPE(temporaryBytes) static_cast<void>(temporaryBytes)
#else
#define HOST_DEVICE_WORK_SCOPE(temporaryBytes) ::cpudevice::HostDeviceWork hostDeviceWork_(temporaryBytes)
#endif

#endif
