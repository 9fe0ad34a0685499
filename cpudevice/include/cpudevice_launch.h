// The CPU launcher behind LAUNCH(kernel, grid, block[, sharedBytes])(args...).
// Blocks run in parallel on the host thread pool (host_pool.h), ranges of consecutive
// blocks taken by whichever threads are free; the threads of a block run one after the other
// on one host thread, in ascending linear thread index (x fastest, then y, then z).
#ifndef CPUDEVICE_LAUNCH_IMPL_H
#define CPUDEVICE_LAUNCH_IMPL_H

#include <cstddef>

#include "host_pool.h"

namespace cpudevice {

// Checks a launch configuration as the platform does (at most 1024 threads a block, block
// extents x, y <= 1024 and z <= 64, grid extents x <= 2^31 - 1 and y, z <= 65535, no zero
// extent, at most 48 KiB of dynamic shared memory). A refused launch leaves
// cudaErrorInvalidConfiguration pending (cudaErrorNoDevice without a device) and returns false.
bool accept_launch(dim3 grid, dim3 block, size_t sharedBytes);

// Per-host-thread buffer of at least `bytes` bytes (64-byte aligned) for a block's dynamic
// shared memory; kept and reused by later blocks on the same host thread. Its contents at
// the start of a block are unspecified, as on the platform.
void* reserve_shared(size_t bytes);

// Grids with fewer kernel threads run on the calling host thread alone: handing out the
// chunks of a parallel job costs microseconds, far more on a loaded machine. A 128 x 128 frame
// is above it: its resampling kernels take a fraction of a millisecond on one thread.
constexpr long kParallelKernelThreads = 16384;

bool runs_inline(long blocks, long threadsPerBlock);
extern __thread void* dynamicShared;

inline void* dynamic_shared_memory() { return dynamicShared; }

// Runs the blocks [first, last) of the grid, in linear block order (x fastest), on this host
// thread.
template <class Body>
void run_blocks(dim3 grid, dim3 block, size_t sharedBytes, const Body& body, long first, long last) {
    const Body local = body;
    const long gx = grid.x, gy = grid.y;
    gridDim = grid;
    blockDim = block;
    dynamicShared = sharedBytes ? reserve_shared(sharedBytes) : nullptr;
    for (long b = first; b < last; ++b) {
        blockIdx.x = static_cast<unsigned>(b % gx);
        blockIdx.y = static_cast<unsigned>((b / gx) % gy);
        blockIdx.z = static_cast<unsigned>(b / (gx * gy));
        for (unsigned z = 0; z < block.z; ++z) {
            threadIdx.z = z;
            for (unsigned y = 0; y < block.y; ++y) {
                threadIdx.y = y;
                for (unsigned x = 0; x < block.x; ++x) {
                    threadIdx.x = x;
                    local();
                }
            }
        }
    }
}

// Runs body() once for every thread of every block. Kernels are passed as template
// arguments and their arguments by value, so the kernel inlines into the thread loop and
// the compiler sees that the arguments do not alias the data the kernel writes (each range of
// blocks works on its own copy of them).
template <class Body>
void run_grid(dim3 grid, dim3 block, size_t sharedBytes, const Body& body) {
    const long blocks = static_cast<long>(grid.x) * grid.y * grid.z;
    if (runs_inline(blocks, static_cast<long>(block.x) * block.y * block.z)) {
        run_blocks(grid, block, sharedBytes, body, 0, blocks);
        return;
    }
    hostpool::parallel_ranges(blocks,
                              [&](long first, long last) { run_blocks(grid, block, sharedBytes, body, first, last); });
}

template <auto Kernel>
class Launcher {
public:
    Launcher(dim3 grid, dim3 block, size_t sharedBytes = 0) : grid_(grid), block_(block), shared_(sharedBytes) {}

    // Arguments are copied, as a launch copies them to the device.
    template <class... Args>
    void operator()(Args... args) const {
        if (!accept_launch(grid_, block_, shared_)) return;
        if (strict_checks()) return strict_launch<Kernel>(grid_, block_, shared_, args...);
        run_grid(grid_, block_, shared_, [=]() { Kernel(args...); });
    }

private:
    dim3 grid_, block_;
    size_t shared_;
};

}  // namespace cpudevice

#endif
