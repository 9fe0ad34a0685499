// Launch configuration checks, per-thread dynamic shared memory and the kernel built-ins.
#include <cuda_runtime.h>

#include <chrono>
#include <cstdlib>
#include <new>

#include "runtime_state.h"

// The built-ins exist once per host thread, so blocks on different host threads do not disturb
// each other. The fibers of a block share one copy, which is why threadIdx is rewritten before
// each fiber is resumed.
__thread uint3 threadIdx;
__thread uint3 blockIdx;
__thread dim3 blockDim;
__thread dim3 gridDim;

namespace cpudevice {

__thread void* dynamicShared;

namespace {

constexpr size_t kSharedAlignment = 64;

// One buffer per host thread, grown on demand and kept for later blocks and launches.
struct SharedBuffer {
    void* data = nullptr;
    size_t size = 0;
    ~SharedBuffer() { ::operator delete(data, std::align_val_t(kSharedAlignment)); }
};
thread_local SharedBuffer sharedBuffer;

}  // namespace

bool accept_launch(dim3 grid, dim3 block, size_t sharedBytes) {
    const cudaError_t device = device_available();
    if (device != cudaSuccess) {
        record_launch(device);
        return false;
    }
    const bool gridOk = grid.x >= 1 && grid.y >= 1 && grid.z >= 1 && grid.x <= kMaxGridX &&
                        grid.y <= kMaxGridY && grid.z <= kMaxGridZ;
    // The product is widened to 64 bits before multiplying, so three large extents cannot wrap to
    // a small thread count.
    const bool blockOk = block.x >= 1 && block.y >= 1 && block.z >= 1 && block.x <= kMaxBlockX &&
                         block.y <= kMaxBlockY && block.z <= kMaxBlockZ &&
                         static_cast<unsigned long long>(block.x) * block.y * block.z <= kMaxThreadsPerBlock;
    if (!gridOk || !blockOk || sharedBytes > kMaxSharedPerBlock) {
        record_launch(cudaErrorInvalidConfiguration);
        return false;
    }
    return true;
}

bool runs_inline(long blocks, long threadsPerBlock, double threadSeconds) {
    // A single block cannot be split across host threads. Otherwise both the thread count and the
    // estimated time must stay below their limits to run inline, so few but slow threads still go
    // to the pool.
    if (blocks < 2) return true;
    const long threads = blocks * threadsPerBlock;
    return threads < kParallelKernelThreads && static_cast<double>(threads) * threadSeconds < kInlineSeconds;
}

long long now_nanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double seconds_since(long long startNanoseconds) {
    return 1e-9 * static_cast<double>(now_nanoseconds() - startNanoseconds);
}

void* reserve_shared(size_t bytes) {
    SharedBuffer& buffer = sharedBuffer;
    // Growth goes straight to the largest size accept_launch admits, so later launches on this
    // host thread reuse the buffer. Its old contents are not carried over.
    if (buffer.size < bytes) {
        ::operator delete(buffer.data, std::align_val_t(kSharedAlignment));
        buffer.data = ::operator new(kMaxSharedPerBlock, std::align_val_t(kSharedAlignment));
        buffer.size = kMaxSharedPerBlock;
    }
    return buffer.data;
}

}  // namespace cpudevice
