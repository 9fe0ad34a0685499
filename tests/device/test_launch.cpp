// The launcher: configuration checks and the sticky launch error, coverage of every thread of
// 1-D, 2-D and 3-D grids, where small grids run, thread order inside a block, dynamic and static
// shared memory.
#include <cuda_runtime.h>
#include <device_launch.h>
#include <gtest/gtest.h>

#include <vector>

#include "device_buffer.h"

namespace {

// Launches small kernels through LAUNCH and judges them by what their threads leave in device
// memory. A typical test uploads or allocates its arrays, launches, reads the last error,
// downloads the results, compares them with values computed on the host and frees the arrays. The
// last error is state shared by all tests: the fixture clears it before each one and expects none
// pending afterwards, so a test that provokes a refusal must read the error itself. A few tests
// ask the cpudevice functions directly, where a real launch would be too large or would not show
// the decision.
class Launch : public ::testing::Test {
protected:
    void SetUp() override { cudaGetLastError(); }
    void TearDown() override { EXPECT_EQ(cudaGetLastError(), cudaSuccess); }
};

// Adds one for every thread that runs. Relaxed order is enough because only the final total
// matters, not the order of the additions.
__global__ void count_threads(int* counter) {
    // Blocks run in parallel; a refused launch must not get here at all.
    __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED);
}

// One launch configuration, with its dynamic shared memory in bytes. The accepted flag decides
// both the expected thread count and the expected status.
struct Config {
    dim3 grid, block;
    size_t shared;
    bool accepted;
};

TEST_F(Launch, ConfigurationsAreCheckedAsOnThePlatform) {
    // The cases sit on both sides of each limit: 1024 threads along x or y, 64 along z, 1024 in
    // the whole block, 65535 blocks along y or z, and 49152 bytes of shared memory. For example,
    // 16 x 16 x 4 makes 1024 threads and passes, while 16 x 16 x 5 makes 1280 and is refused. A
    // zero in any dimension is refused too.
    const Config cases[] = {
        {dim3(1), dim3(1024), 0, true},
        {dim3(1), dim3(1, 1024), 0, true},
        {dim3(1), dim3(1, 1, 64), 0, true},
        {dim3(1), dim3(16, 16, 4), 0, true},
        {dim3(2, 3, 4), dim3(8, 8), 49152, true},
        {dim3(1), dim3(1025), 0, false},
        {dim3(1), dim3(1, 1025), 0, false},
        {dim3(1), dim3(1, 1, 65), 0, false},
        {dim3(1), dim3(32, 33), 0, false},  // 1056 threads
        {dim3(1), dim3(16, 16, 5), 0, false},
        {dim3(0), dim3(32), 0, false},
        {dim3(1, 0), dim3(32), 0, false},
        {dim3(1, 1, 0), dim3(32), 0, false},
        {dim3(1), dim3(0), 0, false},
        {dim3(1), dim3(32, 0), 0, false},
        {dim3(1), dim3(32, 1, 0), 0, false},
        {dim3(1, 65536), dim3(1), 0, false},
        {dim3(1, 1, 65536), dim3(1), 0, false},
        {dim3(2147483648u), dim3(1), 0, false},
        {dim3(1), dim3(32), 49153, false},
    };
    int* counter = nullptr;
    ASSERT_EQ(cudaMalloc(&counter, sizeof(int)), cudaSuccess);
    for (const Config& c : cases) {
        SCOPED_TRACE(testing::Message() << "grid " << c.grid.x << "x" << c.grid.y << "x" << c.grid.z << " block "
                                        << c.block.x << "x" << c.block.y << "x" << c.block.z << " shared " << c.shared);
        // The counter is shared by all cases, so it must return to zero or the threads of earlier
        // cases would be counted again.
        ASSERT_EQ(cudaMemset(counter, 0, sizeof(int)), cudaSuccess);
        LAUNCH(count_threads, c.grid, c.block, c.shared)(counter);
        // The 2 x 3 x 4 grid of 8 x 8 blocks must count 24 * 64 = 1536 threads. A refused launch
        // must leave the counter at 0.
        const int expected = c.accepted ? static_cast<int>(c.grid.x * c.grid.y * c.grid.z * c.block.x * c.block.y * c.block.z) : 0;
        EXPECT_EQ(download(counter, 1)[0], expected);
        const cudaError_t status = c.accepted ? cudaSuccess : cudaErrorInvalidConfiguration;
        // The order matters. Synchronizing reports the pending error without clearing it,
        // cudaGetLastError returns and clears it, and the second synchronization must then
        // succeed.
        EXPECT_EQ(cudaDeviceSynchronize(), status);
        EXPECT_EQ(cudaGetLastError(), status);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    }
    EXPECT_EQ(cudaFree(counter), cudaSuccess);
}

TEST_F(Launch, LimitsOfTheGridAreAccepted) {
    // Checked without running: such grids are far too large for a test.
    EXPECT_TRUE(cpudevice::accept_launch(dim3(2147483647u), dim3(1024), 0));
    EXPECT_TRUE(cpudevice::accept_launch(dim3(1, 65535, 65535), dim3(1), 0));
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(Launch, RefusedLaunchErrorIsPendingUntilRead) {
    int* counter = nullptr;
    ASSERT_EQ(cudaMalloc(&counter, sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMemset(counter, 0, sizeof(int)), cudaSuccess);
    // A block of 2048 threads is over the limit of 1024, so this launch only sets the error.
    LAUNCH(count_threads, dim3(1), dim3(2048))(counter);
    // Later work, accepted launches included, neither clears nor replaces it.
    LAUNCH(count_threads, dim3(2), dim3(3))(counter);
    // Two blocks of three threads add 6, which shows that an accepted launch still runs while an
    // older error is pending.
    EXPECT_EQ(download(counter, 1)[0], 6);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidConfiguration);
    // This read ends the pending state, so the two checks after it expect success. The
    // synchronizations and the peek above must leave the error in place.
    EXPECT_STREQ(cudaGetErrorString(cudaGetLastError()), "invalid configuration argument");
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(cudaFree(counter), cudaSuccess);
}

// Each thread adds its identity to the element it owns, so a missed or repeated thread shows.
__global__ void mark_elements(int* hits, unsigned* seen, int nx, int ny, int nz) {
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    const int z = blockIdx.z * blockDim.z + threadIdx.z;
    // The grid is rounded up to whole blocks, so threads past the edge must leave before they
    // touch memory. With 1000 elements in blocks of 256, 4 blocks give 1024 threads and 24 of them
    // return here.
    if (x >= nx || y >= ny || z >= nz) return;
    const int i = (z * ny + y) * nx + x;
    // A plain increment is enough because each element belongs to exactly one thread of the
    // launch.
    hits[i] += 1;
    // What the thread saw of the built-ins, packed: the grid and block shapes must be the launch's.
    seen[i] = gridDim.x * 1000000u + gridDim.y * 10000u + gridDim.z * 100u + blockDim.x * blockDim.y * blockDim.z;
}

// The element counts along the three axes, and the block used to cover them.
struct Shape {
    int nx, ny, nz;
    dim3 block;
};

TEST_F(Launch, EveryElementIsVisitedExactlyOnce) {
    const Shape shapes[] = {
        {1000, 1, 1, dim3(256)},    {1024, 1, 1, dim3(256)},  {1, 1, 1, dim3(32)},      {77, 45, 1, dim3(16, 16)},
        {64, 64, 1, dim3(16, 16)},  {33, 7, 1, dim3(1, 32)},  {9, 10, 11, dim3(4, 2, 3)}, {5, 6, 70, dim3(2, 2, 64)},
        {300, 2, 3, dim3(1024)},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(testing::Message() << s.nx << "x" << s.ny << "x" << s.nz << " in blocks " << s.block.x << "x"
                                        << s.block.y << "x" << s.block.z);
        const size_t n = static_cast<size_t>(s.nx) * s.ny * s.nz;
        int* hits = upload(std::vector<int>(n, 0));
        unsigned* seen = upload(std::vector<unsigned>(n, 0));
        // Division that rounds up, so a partly filled last block is still launched. For 77 x 45 in
        // blocks of 16 x 16 it gives (77 + 15) / 16 = 5 by (45 + 15) / 16 = 3 blocks.
        const dim3 grid((s.nx + s.block.x - 1) / s.block.x, (s.ny + s.block.y - 1) / s.block.y,
                        (s.nz + s.block.z - 1) / s.block.z);
        LAUNCH(mark_elements, grid, s.block)(hits, seen, s.nx, s.ny, s.nz);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_EQ(download(hits, n), std::vector<int>(n, 1));
        // Must use the same formula as the kernel. For 9 x 10 x 11 in blocks of 4 x 2 x 3 the grid
        // is 3 x 5 x 4, which packs to 3000000 + 50000 + 400 + 24 = 3050424.
        const unsigned expected =
            grid.x * 1000000u + grid.y * 10000u + grid.z * 100u + s.block.x * s.block.y * s.block.z;
        EXPECT_EQ(download(seen, n), std::vector<unsigned>(n, expected));
        EXPECT_EQ(cudaFree(hits), cudaSuccess);
        EXPECT_EQ(cudaFree(seen), cudaSuccess);
    }
}

// One question to runs_inline: the size of the grid, the measured seconds per thread, where 0
// stands for no measurement yet, and the expected answer.
struct Placement {
    long blocks, threadsPerBlock;
    double threadSeconds;
    bool inlined;
};

TEST_F(Launch, SmallGridsRunInlineUnlessTheirThreadsAreCostly) {
    // The cost compared is blocks * threads * seconds: 63 * 256 = 16128 threads at 1e-8 s make 161
    // us. In the last case 2 * 8 threads cost exactly kInlineSeconds, which shows that reaching
    // the limit already sends the grid to the pool.
    const Placement cases[] = {
        {1, 1024, 1.0, true},                            // one block: nothing to share
        {64, 256, 0.0, false},                           // 16384 threads: the pool, whatever they cost
        {63, 256, 0.0, true},                            // not measured yet
        {63, 256, 1e-9, true},                           // 16 us of work
        {63, 256, 1e-8, false},                          // 161 us of work
        {2, 8, cpudevice::kInlineSeconds / 16, false},  // at the limit
    };
    for (const Placement& p : cases) {
        SCOPED_TRACE(testing::Message() << p.blocks << " blocks of " << p.threadsPerBlock << " at " << p.threadSeconds
                                        << " s a thread");
        EXPECT_EQ(cpudevice::runs_inline(p.blocks, p.threadsPerBlock, p.threadSeconds), p.inlined);
    }
}

// Marks its element after arithmetic that makes each thread cost microseconds.
__global__ void costly_mark(int* hits, float* sink, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    float x = static_cast<float>(i);
    // Each step depends on the one before, and the result is stored in sink, so the compiler
    // cannot drop the loop as unused work.
    for (int k = 0; k < 2000; ++k) x = x * 0.999f + 1.0f;
    sink[i] = x;
    hits[i] += 1;
}

TEST_F(Launch, CostlySmallGridsMoveToThePoolAndStillVisitEveryElementOnce) {
    constexpr int n = 4096;
    // 64 blocks of 64 threads are 4096 threads, well below the 16384 that go to the pool at any
    // cost. The placement therefore hangs on the measured time alone.
    const dim3 grid(n / 64), block(64);
    int* hits = upload(std::vector<int>(n, 0));
    float* sink = upload(std::vector<float>(n, 0.0f));
    if (cpudevice::strict_checks()) {  // known once the device has started
        // GTEST_SKIP returns from the test, so the arrays have to be freed before it.
        cudaFree(hits);
        cudaFree(sink);
        GTEST_SKIP() << "strict checks run every grid their own way";
    }
    // The hits are not reset between launches, so after launch number k each element must hold
    // exactly k, whichever way the grid was run.
    for (int launch = 1; launch <= 3; ++launch) {
        LAUNCH(costly_mark, grid, block)(hits, sink, n);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_EQ(download(hits, n), std::vector<int>(n, launch));
        // The first launch ran inline and measured the kernel: the next ones go to the pool.
        EXPECT_FALSE(cpudevice::runs_inline(grid.x, block.x, cpudevice::kernelThreadSeconds<costly_mark>.load()));
    }
    EXPECT_EQ(cudaFree(hits), cudaSuccess);
    EXPECT_EQ(cudaFree(sink), cudaSuccess);
}

// Thread (x, y, z) of block b appends its linear index to the block's log.
__global__ void log_order(int* log, int* length) {
    const int b = (blockIdx.z * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x;
    const int threads = blockDim.x * blockDim.y * blockDim.z;
    const int t = (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
    // length[b] is the next free slot of block b. The increment is not atomic: it relies on the
    // threads of one block running one after another, while different blocks use different slots.
    log[b * threads + length[b]++] = t;
}

TEST_F(Launch, ThreadsOfABlockRunInAscendingLinearOrder) {
    const dim3 grid(3, 2, 2), block(4, 3, 2);
    // These must equal the products of the dimensions above: 3 * 2 * 2 blocks and 4 * 3 * 2
    // threads. The buffers are sized from them.
    const int blocks = 12, threads = 24;
    int* log = upload(std::vector<int>(blocks * threads, -1));
    int* length = upload(std::vector<int>(blocks, 0));
    if (cpudevice::strict_checks()) GTEST_SKIP() << "strict checks run the threads of a block in other orders";
    LAUNCH(log_order, grid, block)(log, length);
    const std::vector<int> order = download(log, blocks * threads);
    // Position t of a block's log must hold t itself. Thread (1, 2, 1), for instance, has linear
    // index (1 * 3 + 2) * 4 + 1 = 21 and must be the 22nd entry.
    for (int b = 0; b < blocks; ++b)
        for (int t = 0; t < threads; ++t) EXPECT_EQ(order[b * threads + t], t) << "block " << b;
    EXPECT_EQ(cudaFree(log), cudaSuccess);
    EXPECT_EQ(cudaFree(length), cudaSuccess);
}

// Each thread stores a block-specific value in dynamic shared memory and, after the barrier,
// reads the value of a lower-indexed thread of its own block.
__global__ void shared_exchange(float* out, int n) {
    DYNAMIC_SHARED(float, buffer);
    const int t = threadIdx.x;
    buffer[t] = 1000.0f * blockIdx.x + t;
    // Without the barrier a thread could read an element before its owner had stored it.
    __syncthreads();
    const int i = blockIdx.x * blockDim.x + t;
    // Thread 10 of block 3 reads element 5 and must get 3005. A value left by another block would
    // differ by a multiple of 1000.
    if (i < n) out[i] = buffer[t / 2];
}

TEST_F(Launch, DynamicSharedMemoryBelongsToItsBlock) {
    for (unsigned threads : {1u, 64u, 1024u}) {
        SCOPED_TRACE(threads);
        const int blocks = 200;
        // One element fewer than there are threads, so the last thread of the last block has to be
        // stopped by the bounds test in the kernel.
        const int n = blocks * threads - 1;
        float* out = upload(std::vector<float>(n, -1.0f));
        LAUNCH(shared_exchange, blocks, threads, threads * sizeof(float))(out, n);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        const std::vector<float> got = download(out, n);
        for (int i = 0; i < n; ++i) {
            const int b = i / threads, t = i % threads;
            // Exact comparison is sound because the values are whole numbers far below 2^24, which
            // float holds without rounding.
            ASSERT_EQ(got[i], 1000.0f * b + t / 2) << "element " << i;
        }
        EXPECT_EQ(cudaFree(out), cudaSuccess);
    }
}

// The whole 48 KiB of a block: every thread fills its 12 words, then sums the block's first 12.
__global__ void fill_all_shared(float* out) {
    DYNAMIC_SHARED(float, buffer);
    // With 1024 threads this is 49152 / 4 / 1024 = 12 words each. The last thread writes up to
    // word 1023 * 12 + 11 = 12287, the very end of the block's memory.
    const int words = 49152 / sizeof(float) / blockDim.x;
    for (int k = 0; k < words; ++k) buffer[threadIdx.x * words + k] = blockIdx.x + 0.5f * k;
    __syncthreads();
    float sum = 0.0f;
    for (int k = 0; k < words; ++k) sum += buffer[k];
    // Adding the thread's own last word checks its own part of the buffer as well as the part
    // filled by thread 0.
    out[blockIdx.x * blockDim.x + threadIdx.x] = sum + buffer[threadIdx.x * words + words - 1];
}

TEST_F(Launch, WholeSharedMemoryLimitIsUsable) {
    const int blocks = 64, threads = 1024, words = 12;
    float* out = upload(std::vector<float>(blocks * threads, 0.0f));
    LAUNCH(fill_all_shared, blocks, threads, 49152)(out);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<float> got = download(out, blocks * threads);
    for (int b = 0; b < blocks; ++b) {
        float sum = 0.0f;
        for (int k = 0; k < words; ++k) sum += b + 0.5f * k;
        // For block b the sum is 12b + 33 and the last word b + 5.5, so block 2 must give 57 + 7.5
        // = 64.5 in each thread.
        for (int t = 0; t < threads; ++t) ASSERT_EQ(got[b * threads + t], sum + (b + 0.5f * (words - 1)));
    }
    EXPECT_EQ(cudaFree(out), cudaSuccess);
}

// Thread 0 forms the block's mean before the barrier; every thread reads it after.
__global__ void subtract_block_mean(const float* in, float* out) {
    // One variable for the whole block, not one per thread, which is how the mean reaches the
    // other threads.
    __shared__ float mean;
    const int base = blockIdx.x * blockDim.x;
    if (threadIdx.x == 0) {
        float sum = 0.0f;
        for (unsigned k = 0; k < blockDim.x; ++k) sum += in[base + k];
        mean = sum / blockDim.x;
    }
    // Separates the single write by thread 0 from the reads. Without it a thread could subtract a
    // mean that is not yet formed.
    __syncthreads();
    out[base + threadIdx.x] = in[base + threadIdx.x] - mean;
}

TEST_F(Launch, ValuesWrittenByThreadZeroAreSeenAfterTheBarrier) {
    const int blocks = 300, threads = 128, n = blocks * threads;
    std::vector<float> in(n);
    // The last term raises each block by another 0.25, so a mean taken from a neighbouring block
    // would not pass. All values are multiples of 0.25, which keeps the sums exact in float.
    for (int i = 0; i < n; ++i) in[i] = static_cast<float>((i * 37) % 101) + 0.25f * (i / threads);
    const float* dIn = upload(in);
    float* dOut = upload(std::vector<float>(n, 0.0f));
    LAUNCH(subtract_block_mean, blocks, threads)(dIn, dOut);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<float> got = download(dOut, n);
    for (int b = 0; b < blocks; ++b) {
        float sum = 0.0f;
        for (int k = 0; k < threads; ++k) sum += in[b * threads + k];
        const float mean = sum / threads;
        for (int k = 0; k < threads; ++k) ASSERT_EQ(got[b * threads + k], in[b * threads + k] - mean);
    }
    EXPECT_EQ(cudaFree(const_cast<float*>(dIn)), cudaSuccess);
    EXPECT_EQ(cudaFree(dOut), cudaSuccess);
}

// Arguments are converted to the kernel's parameter types, as a launch does.
__global__ void store_converted(double* out, double value, int count) {
    // The cast makes both sides unsigned, so count must not be negative: -1 would turn into a huge
    // limit.
    if (threadIdx.x < static_cast<unsigned>(count)) out[threadIdx.x] = value;
}

TEST_F(Launch, ArgumentsAreConvertedToTheParameterTypes) {
    double* out = upload(std::vector<double>(4, 0.0));
    // The float 2.5f has to arrive as a double and the long 3L as an int. Four threads run but
    // only three may write, so the last element keeps its 0.0.
    LAUNCH(store_converted, 1, 4)(out, 2.5f, 3L);
    EXPECT_EQ(download(out, 4), (std::vector<double>{2.5, 2.5, 2.5, 0.0}));
    EXPECT_EQ(cudaFree(out), cudaSuccess);
}

}  // namespace
