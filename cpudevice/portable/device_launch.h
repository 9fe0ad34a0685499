// The one construct that differs between the GPU and the CPU build: a kernel launch,
// written LAUNCH(kernel, grid, block)(args...) or LAUNCH(kernel, grid, block, bytes)(args...),
// and the declaration of a block's dynamic shared memory inside a kernel.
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

#endif
