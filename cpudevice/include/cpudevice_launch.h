// The CPU launcher behind LAUNCH(kernel, grid, block[, sharedBytes])(args...).
// Blocks run in parallel on all cores (OpenMP); the threads of a block run one after
// the other on one core, in ascending linear thread index.
#ifndef CPUDEVICE_LAUNCH_IMPL_H
#define CPUDEVICE_LAUNCH_IMPL_H

#include <cstddef>

namespace cpudevice {

// Checks a launch configuration as the platform does; a refused configuration leaves
// cudaErrorInvalidConfiguration pending and returns false.
bool accept_launch(dim3 grid, dim3 block, size_t sharedBytes);

// Per-host-thread buffer of at least `bytes` bytes for a block's dynamic shared memory.
void* reserve_shared(size_t bytes);
extern __thread void* dynamicShared;

inline void* dynamic_shared_memory() { return dynamicShared; }

template <class Body>
void run_grid(dim3 grid, dim3 block, size_t sharedBytes, const Body& body) {
    const long gx = grid.x, gy = grid.y;
    const long blocks = gx * gy * static_cast<long>(grid.z);
#pragma omp parallel for schedule(static) if (blocks > 1)
    for (long b = 0; b < blocks; ++b) {
        gridDim = grid;
        blockDim = block;
        dynamicShared = sharedBytes ? reserve_shared(sharedBytes) : nullptr;
        blockIdx.x = static_cast<unsigned>(b % gx);
        blockIdx.y = static_cast<unsigned>((b / gx) % gy);
        blockIdx.z = static_cast<unsigned>(b / (gx * gy));
        for (unsigned z = 0; z < block.z; ++z)
            for (unsigned y = 0; y < block.y; ++y)
                for (unsigned x = 0; x < block.x; ++x) {
                    threadIdx.x = x;
                    threadIdx.y = y;
                    threadIdx.z = z;
                    body();
                }
    }
}

template <auto Kernel>
class Launcher {
public:
    Launcher(dim3 grid, dim3 block, size_t sharedBytes = 0)
        : grid_(grid), block_(block), shared_(sharedBytes) {}

    template <class... Args>
    void operator()(const Args&... args) const {
        if (!accept_launch(grid_, block_, shared_)) return;
        run_grid(grid_, block_, shared_, [&]() { Kernel(args...); });
    }

private:
    dim3 grid_, block_;
    size_t shared_;
};

}  // namespace cpudevice

#endif
