// The CPU launcher behind LAUNCH(kernel, grid, block[, sharedBytes])(args...).
// Blocks run in parallel on the host thread pool (host_pool.h), ranges of consecutive
// blocks taken by whichever threads are free; the threads of a block run one after the other
// on one host thread, in ascending linear thread index (x fastest, then y, then z).
#ifndef CPUDEVICE_LAUNCH_IMPL_H
#define CPUDEVICE_LAUNCH_IMPL_H

#include <atomic>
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
// Unless their threads are costly: a smaller grid whose threads, at the kernel's measured cost
// per thread, would keep one host thread busy for longer than this goes to the pool as well
// (a matrix product with a thread per output, looping over a whole frame row, say).
constexpr double kInlineSeconds = 100e-6;

// Whether a grid runs on the calling thread, a thread of the kernel having cost threadSeconds
// on its last launch (0 when not yet measured). A single block always does.
bool runs_inline(long blocks, long threadsPerBlock, double threadSeconds = 0.0);

// Host seconds that one thread of Kernel took on its last launch of a small grid. The timing
// decides only where blocks run: which host thread runs a block never changes what it computes.
template <auto Kernel>
inline std::atomic<double> kernelThreadSeconds{0.0};
long long now_nanoseconds();
double seconds_since(long long startNanoseconds);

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
// blocks works on its own copy of them). Grids small enough to run inline by their thread count
// are timed, whichever way they run, into `threadSeconds`.
template <class Body>
void run_grid(dim3 grid, dim3 block, size_t sharedBytes, const Body& body, std::atomic<double>& threadSeconds) {
    const long blocks = static_cast<long>(grid.x) * grid.y * grid.z;
    const long threadsPerBlock = static_cast<long>(block.x) * block.y * block.z;
    const double threads = static_cast<double>(blocks) * threadsPerBlock;
    if (!runs_inline(blocks, threadsPerBlock)) {
        hostpool::parallel_ranges(
            blocks, [&](long first, long last) { run_blocks(grid, block, sharedBytes, body, first, last); });
        return;
    }
    if (runs_inline(blocks, threadsPerBlock, threadSeconds.load(std::memory_order_relaxed))) {
        const long long start = now_nanoseconds();
        run_blocks(grid, block, sharedBytes, body, 0, blocks);
        threadSeconds.store(seconds_since(start) / threads, std::memory_order_relaxed);
        return;
    }
    std::atomic<double> busy{0.0};
    hostpool::parallel_ranges(blocks, [&](long first, long last) {
        const long long start = now_nanoseconds();
        run_blocks(grid, block, sharedBytes, body, first, last);
        const double seconds = seconds_since(start);
        double seen = busy.load(std::memory_order_relaxed);
        while (!busy.compare_exchange_weak(seen, seen + seconds, std::memory_order_relaxed)) {
        }
    });
    threadSeconds.store(busy.load(std::memory_order_relaxed) / threads, std::memory_order_relaxed);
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
        run_grid(grid_, block_, shared_, [=]() { Kernel(args...); }, kernelThreadSeconds<Kernel>);
    }

private:
    dim3 grid_, block_;
    size_t shared_;
};

}  // namespace cpudevice

#endif
