// The runtime stand-in: error texts and sticky errors, the allocation table and its pointer
// checks, device capacity, virtual devices, reset, cache preference and the device math.
#include <cuda_runtime.h>
#include <cufft.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <omp.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "process.h"

namespace {

// Leaves no error behind for the next test.
class Runtime : public ::testing::Test {
protected:
    // Reading the error also resets it, so a failure left pending by whatever ran earlier in this
    // process cannot be taken for one of this test's own.
    void SetUp() override { cudaGetLastError(); }
    // A test that provokes a failure must read it with cudaGetLastError before it returns. An
    // error still pending here fails the test, even if all its other checks passed.
    void TearDown() override { EXPECT_EQ(cudaGetLastError(), cudaSuccess); }
};

// The code is kept as an int rather than as cudaError_t so that the table can also hold numbers
// that the enumeration does not name; the test casts it at the call.
struct ErrorText {
    int code;
    const char* text;
    const char* name;
};

// The last two rows are codes outside the enumeration, one large and one negative. For these the
// text and the name are the same string, so a lookup must handle both ends of the range and not
// index a table blindly.
const ErrorText kErrorTexts[] = {
    {cudaSuccess, "no error", "cudaSuccess"},
    {cudaErrorInvalidValue, "invalid argument", "cudaErrorInvalidValue"},
    {cudaErrorMemoryAllocation, "out of memory", "cudaErrorMemoryAllocation"},
    {cudaErrorInitializationError, "initialization error", "cudaErrorInitializationError"},
    {cudaErrorInvalidConfiguration, "invalid configuration argument", "cudaErrorInvalidConfiguration"},
    {cudaErrorInvalidDevice, "invalid device ordinal", "cudaErrorInvalidDevice"},
    {cudaErrorNoDevice, "no CUDA-capable device is detected", "cudaErrorNoDevice"},
    {cudaErrorInvalidResourceHandle, "invalid resource handle", "cudaErrorInvalidResourceHandle"},
    {cudaErrorLaunchFailure, "unspecified launch failure", "cudaErrorLaunchFailure"},
    {cudaErrorInvalidChannelDescriptor, "invalid channel descriptor", "cudaErrorInvalidChannelDescriptor"},
    {cudaErrorInvalidTexture, "invalid texture", "cudaErrorInvalidTexture"},
    {12345, "unrecognized error code", "unrecognized error code"},
    {-1, "unrecognized error code", "unrecognized error code"},
};

TEST(RuntimeErrors, TextsAndNamesOfTheCodes) {
    for (const ErrorText& e : kErrorTexts) {
        SCOPED_TRACE(e.code);
        // EXPECT_STREQ compares characters, not addresses, so the runtime is free to return any
        // pointer to the right text.
        EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(e.code)), e.text);
        EXPECT_STREQ(cudaGetErrorName(static_cast<cudaError_t>(e.code)), e.name);
    }
}

// cudaMemcpy2D copies rows of `width` bytes between pitches, as a chunk of pixels of every band is
// read from a band-sequential cube: the rows land at their pitch and nothing between them moves.
TEST_F(Runtime, Memcpy2DCopiesRowsBetweenPitches) {
    // In floats, the source holds 5 x 11 = 55 and the destination 5 x 6 = 30. Copying 4 of every 6
    // leaves two gap columns in each destination row, which show whether the copy strays outside
    // its width.
    const int rows = 5, sourcePitch = 11, width = 4, destinationPitch = 6;
    std::vector<float> source(rows * sourcePitch);
    // Each element holds its own index, so a value from a wrong row or column is recognised. Zero
    // occurs only at index 0, which lies outside the chunk, so a zero read back means a cell that
    // was not written.
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<float>(i);
    float* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, rows * destinationPitch * sizeof(float)), cudaSuccess);
    // The gap columns need a known value before the copy, because a fresh allocation cannot be
    // assumed to be cleared.
    ASSERT_EQ(cudaMemset(d, 0, rows * destinationPitch * sizeof(float)), cudaSuccess);
    const int offset = 3;  // the chunk's first pixel
    // Pitches and width are in bytes, while the height is a count of rows. The chunk takes columns
    // 3 to 6 of each source row; the last row starts at element 3 + 4 * 11 = 47 and ends before
    // 51, inside the 55.
    ASSERT_EQ(cudaMemcpy2D(d, destinationPitch * sizeof(float), source.data() + offset, sourcePitch * sizeof(float),
                           width * sizeof(float), rows, cudaMemcpyHostToDevice),
              cudaSuccess);
    std::vector<float> back(rows * destinationPitch);
    // Reading back the full pitch as the width brings the gap columns along, which a copy of the 4
    // pixel width would leave out.
    ASSERT_EQ(cudaMemcpy2D(back.data(), destinationPitch * sizeof(float), d, destinationPitch * sizeof(float),
                           destinationPitch * sizeof(float), rows, cudaMemcpyDeviceToHost),
              cudaSuccess);
    // For example row 1, column 0 must hold source[1 * 11 + 3] = 14, while columns 4 and 5 of
    // every row must still be zero.
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < destinationPitch; ++c)
            EXPECT_EQ(c < width ? source[r * sourcePitch + offset + c] : 0.0f, back[r * destinationPitch + c])
                << r << "," << c;
    cudaFree(d);
}

// cudaMemcpy2D refuses what the platform refuses: a pitch narrower than a row, a span that leaves the
// device allocation, a host pointer as the device side, a null pointer, an unknown direction.
TEST_F(Runtime, Memcpy2DRefusals) {
    char* d = nullptr;
    // The cases below are worked out against this size of 256 bytes: a copy reaches pitch * (rows
    // - 1) + width bytes from its start.
    ASSERT_EQ(cudaMalloc(&d, 256), cudaSuccess);
    char host[512] = {};
    // The calls are stored as lambdas without captures, which convert to plain function pointers.
    // Nothing runs while the table is built, so the loop can choose between calling in this
    // process and calling in a death test.
    struct Case {
        const char* what;
        cudaError_t (*call)(char* d, char* host);
        cudaError_t expected;
        // Under strict checks a span that starts in the allocation and runs past its end ends
        // the process instead.
        bool strictFault;
    };
    // With four rows, a pitch and width of 65 reach 3 * 65 + 65 = 260 bytes, past the 256, while
    // 64 reaches 3 * 64 + 64 = 256 and just fits. The last row of the table shows that a height of
    // zero is a success and not an argument error.
    const Case cases[] = {
        {"destination pitch below the row",
         [](char* d, char* h) { return cudaMemcpy2D(d, 8, h, 16, 12, 4, cudaMemcpyHostToDevice); },
         cudaErrorInvalidPitchValue, false},
        {"source pitch below the row",
         [](char* d, char* h) { return cudaMemcpy2D(h, 16, d, 8, 12, 4, cudaMemcpyDeviceToHost); },
         cudaErrorInvalidPitchValue, false},
        {"last row past the end",
         [](char* d, char* h) { return cudaMemcpy2D(d, 65, h, 65, 65, 4, cudaMemcpyHostToDevice); },
         cudaErrorInvalidValue, true},
        {"last row up to the end",
         [](char* d, char* h) { return cudaMemcpy2D(d, 64, h, 64, 64, 4, cudaMemcpyHostToDevice); }, cudaSuccess,
         false},
        {"host memory as the device side",
         [](char*, char* h) { return cudaMemcpy2D(h, 16, h + 256, 16, 16, 4, cudaMemcpyHostToDevice); },
         cudaErrorInvalidValue, false},
        {"null source", [](char* d, char*) { return cudaMemcpy2D(d, 16, nullptr, 16, 16, 4, cudaMemcpyHostToDevice); },
         cudaErrorInvalidValue, false},
        {"unknown direction",
         [](char* d, char* h) { return cudaMemcpy2D(d, 16, h, 16, 16, 4, static_cast<cudaMemcpyKind>(9)); },
         cudaErrorInvalidMemcpyDirection, false},
        {"no rows", [](char* d, char* h) { return cudaMemcpy2D(d, 16, h, 16, 16, 0, cudaMemcpyHostToDevice); },
         cudaSuccess, false},
    };
    // This style starts the test program again for each death test instead of only forking, which
    // is the dependable way in a process that may already have worker threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (cpudevice::strict_checks() && c.strictFault) {
            // The call ends a child process, so this process sees neither its result nor a pending
            // error. That is why the loop moves on without the two checks below.
            EXPECT_EXIT(c.call(d, host), ::testing::ExitedWithCode(cpudevice::kStrictFailureStatus),
                        "cudaMemcpy2D, operand dst");
            continue;
        }
        EXPECT_EQ(c.call(d, host), c.expected);
        // Besides checking that the returned code was also recorded, this clears it, so the next
        // case starts without an error. For the accepted cases it shows that success records
        // nothing.
        EXPECT_EQ(cudaGetLastError(), c.expected);
    }
    cudaFree(d);
}

TEST_F(Runtime, ErrorStaysUntilReadThenResets) {
    int host[4] = {};
    // An array on the stack is not in the allocation table, so the clear is refused and the error
    // becomes pending for the checks that follow.
    EXPECT_EQ(cudaMemset(host, 0, sizeof host), cudaErrorInvalidValue);
    void* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 64), cudaSuccess);  // a later success does not clear it
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidValue);
    // The repeated peek shows that peeking leaves the error in place; of the two reads with
    // cudaGetLastError below, the first returns it and the second finds it gone.
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
    // The latest failure is the one reported.
    EXPECT_EQ(cudaFree(host), cudaErrorInvalidValue);
    // This second failure replaces the pending cudaErrorInvalidValue, so the read below must
    // return the device error and not the first one.
    EXPECT_EQ(cudaSetDevice(99), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST_F(Runtime, AllocationsAreAlignedAndHoldData) {
    std::vector<float> in(1000), out(1000, 0.0f);
    // Multiples of one half in this range are exact in float, so the copies can be compared with
    // plain equality.
    for (size_t i = 0; i < in.size(); ++i) in[i] = 0.5f * static_cast<float>(i) - 7.0f;
    float *a = nullptr, *b = nullptr;
    ASSERT_EQ(cudaMalloc(&a, in.size() * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&b, in.size() * sizeof(float)), cudaSuccess);
    // A multiple of 64 is checked on both blocks, since a single one could be aligned by chance.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 64, 0u);
    ASSERT_EQ(cudaMemcpy(a, in.data(), in.size() * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(b, a, in.size() * sizeof(float), cudaMemcpyDeviceToDevice), cudaSuccess);
    // Clearing a after it was copied to b, and before b is read back, proves that the two blocks
    // do not share storage: b must still hold the input while a reads as zeros.
    ASSERT_EQ(cudaMemset(a, 0, in.size() * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(out.data(), b, out.size() * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(out, in);
    ASSERT_EQ(cudaMemcpy(out.data(), a, out.size() * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(out, std::vector<float>(1000, 0.0f));
    // A byte value is replicated into every byte.
    ASSERT_EQ(cudaMemset(a + 10, 0xff, 3 * sizeof(float)), cudaSuccess);
    // The bytes are read back as integers because a float with all bits set is a NaN, which
    // compares unequal even to itself.
    uint32_t words[3];
    ASSERT_EQ(cudaMemcpy(words, a + 10, sizeof words, cudaMemcpyDeviceToHost), cudaSuccess);
    for (uint32_t w : words) EXPECT_EQ(w, 0xffffffffu);
    EXPECT_EQ(cudaFree(a), cudaSuccess);
    EXPECT_EQ(cudaFree(b), cudaSuccess);
}

TEST_F(Runtime, LargeCopiesAndClearsAreComplete) {
    // This gives 2359296 + 13 = 2359309 words, or 9 MiB and 52 bytes. The tail is not a whole
    // 64-byte line, so work split into even parts must still take care of the remainder.
    const size_t n = (size_t(9) << 20) / sizeof(uint32_t) + 13;  // above the parallel threshold, odd tail
    std::vector<uint32_t> in(n), out(n);
    // Multiplying by an odd number modulo 2^32 maps different indices to different words, so a
    // block that is copied to the wrong place or left out cannot match by accident.
    for (size_t i = 0; i < n; ++i) in[i] = static_cast<uint32_t>(i * 2654435761u);
    uint32_t *a = nullptr, *b = nullptr;
    ASSERT_EQ(cudaMalloc(&a, n * sizeof(uint32_t)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&b, n * sizeof(uint32_t)), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(a, in.data(), n * sizeof(uint32_t), cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(b, a, n * sizeof(uint32_t), cudaMemcpyDeviceToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(out.data(), b, n * sizeof(uint32_t), cudaMemcpyDeviceToHost), cudaSuccess);
    // The vectors are compared inside EXPECT_TRUE so that a mismatch reports only a failure and
    // does not print millions of elements.
    EXPECT_TRUE(out == in);
    // The byte differs from anything a missed range would hold by design of the input pattern, so
    // b must be overwritten from its first word to its last to pass the comparison with
    // 0x5a5a5a5a.
    ASSERT_EQ(cudaMemset(b, 0x5a, n * sizeof(uint32_t)), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(out.data(), b, n * sizeof(uint32_t), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_TRUE(out == std::vector<uint32_t>(n, 0x5a5a5a5au));
    EXPECT_EQ(cudaFree(a), cudaSuccess);
    EXPECT_EQ(cudaFree(b), cudaSuccess);
}

// The device side of every copy, clear and release must lie inside a live allocation.
TEST_F(Runtime, DeviceSideOutsideALiveAllocationIsRefused) {
    const size_t bytes = 256;
    char* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, bytes), cudaSuccess);
    char host[512] = {};
    char* freed = nullptr;
    ASSERT_EQ(cudaMalloc(&freed, 64), cudaSuccess);
    // cudaFree takes the pointer by value, so freed keeps its old address and serves as the stale
    // pointer of the cases below. No further allocation is made in this test that could bring that
    // address back to life.
    ASSERT_EQ(cudaFree(freed), cudaSuccess);

    // The message is a regular expression, hence the escaped parentheses and the .* in place of an
    // address that changes between runs. It stays null for cases that return an error code in
    // either mode.
    struct Case {
        const char* what;
        cudaError_t (*call)(char* d, char* host, char* freed);
        cudaError_t expected;
        // Under strict checks a range that starts in the allocation and runs past its end
        // ends the process instead, with this message.
        const char* strictFault = nullptr;
    };
    // The bounds are tested on both sides of the 256 bytes: 200 + 57 = 257 and 1 + 256 = 257 are
    // refused, 100 + 156 = 256 is accepted. The order matters as well: the clear to 7 is the last
    // accepted write to d, and the check after the loop relies on it.
    const Case cases[] = {
        {"H2D into host memory", [](char*, char* h, char*) { return cudaMemcpy(h, h + 256, 16, cudaMemcpyHostToDevice); },
         cudaErrorInvalidValue},
        {"D2H from host memory", [](char*, char* h, char*) { return cudaMemcpy(h, h + 256, 16, cudaMemcpyDeviceToHost); },
         cudaErrorInvalidValue},
        {"D2D from host memory", [](char* d, char* h, char*) { return cudaMemcpy(d, h, 16, cudaMemcpyDeviceToDevice); },
         cudaErrorInvalidValue},
        {"D2D into host memory", [](char* d, char* h, char*) { return cudaMemcpy(h, d, 16, cudaMemcpyDeviceToDevice); },
         cudaErrorInvalidValue},
        {"H2D with host and device swapped",
         [](char* d, char* h, char*) { return cudaMemcpy(h, d, 16, cudaMemcpyHostToDevice); }, cudaErrorInvalidValue},
        {"H2D one byte past the end", [](char* d, char* h, char*) { return cudaMemcpy(d, h, 257, cudaMemcpyHostToDevice); },
         cudaErrorInvalidValue, "cudaMemcpy, operand dst: 257 bytes at .* \\(offset 0\\) run past the end of its "
                                "allocation of 256 bytes"},
        {"D2H from the middle past the end",
         [](char* d, char* h, char*) { return cudaMemcpy(h, d + 200, 57, cudaMemcpyDeviceToHost); }, cudaErrorInvalidValue,
         "cudaMemcpy, operand src: 57 bytes at .* \\(offset 200\\) run past the end of its allocation of 256 bytes"},
        {"H2D into a freed allocation",
         [](char*, char* h, char* f) { return cudaMemcpy(f, h, 16, cudaMemcpyHostToDevice); }, cudaErrorInvalidValue},
        {"H2D up to the end", [](char* d, char* h, char*) { return cudaMemcpy(d + 100, h, 156, cudaMemcpyHostToDevice); },
         cudaSuccess},
        {"D2D within one allocation",
         [](char* d, char*, char*) { return cudaMemcpy(d, d + 128, 128, cudaMemcpyDeviceToDevice); }, cudaSuccess},
        {"H2H", [](char*, char* h, char*) { return cudaMemcpy(h, h + 256, 256, cudaMemcpyHostToHost); }, cudaSuccess},
        {"H2D from a null source", [](char* d, char*, char*) { return cudaMemcpy(d, nullptr, 16, cudaMemcpyHostToDevice); },
         cudaErrorInvalidValue},
        {"memset of host memory", [](char*, char* h, char*) { return cudaMemset(h, 1, 16); }, cudaErrorInvalidValue},
        {"memset past the end", [](char* d, char*, char*) { return cudaMemset(d + 1, 1, 256); }, cudaErrorInvalidValue,
         "cudaMemset, operand devPtr: 256 bytes at .* \\(offset 1\\) run past the end of its allocation of 256 bytes"},
        {"memset of a freed allocation", [](char*, char*, char* f) { return cudaMemset(f, 1, 16); }, cudaErrorInvalidValue},
        {"memset of null", [](char*, char*, char*) { return cudaMemset(nullptr, 0, 16); }, cudaErrorInvalidValue},
        {"memset of the whole allocation", [](char* d, char*, char*) { return cudaMemset(d, 7, 256); }, cudaSuccess},
        {"free of host memory", [](char*, char* h, char*) { return cudaFree(h); }, cudaErrorInvalidValue},
        {"free inside an allocation", [](char* d, char*, char*) { return cudaFree(d + 64); }, cudaErrorInvalidValue},
        {"second free", [](char*, char*, char* f) { return cudaFree(f); }, cudaErrorInvalidValue},
        {"free of null", [](char*, char*, char*) { return cudaFree(nullptr); }, cudaSuccess},
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only a range that starts in a live allocation and overruns it ends the process. Host
        // pointers, freed pointers and null are still refused with an error code under strict
        // checks.
        if (cpudevice::strict_checks() && c.strictFault) {
            EXPECT_EXIT(c.call(d, host, freed), ::testing::ExitedWithCode(cpudevice::kStrictFailureStatus),
                        c.strictFault);
            continue;
        }
        EXPECT_EQ(c.call(d, host, freed), c.expected);
        // The read must come after the call in its own statement, and it leaves a clean state for
        // the next case whether this one failed or not.
        EXPECT_EQ(cudaGetLastError(), c.expected);
    }
    // The refused calls changed nothing: the allocation still holds the last accepted clear.
    char check[256];
    ASSERT_EQ(cudaMemcpy(check, d, bytes, cudaMemcpyDeviceToHost), cudaSuccess);
    // A refused call that had written part of its range before noticing the fault would show here
    // as a byte other than 7.
    for (char v : check) ASSERT_EQ(v, 7);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST_F(Runtime, EmptyAllocationIsKnownToTheTable) {
    void* a = nullptr;
    void* b = nullptr;
    // Two empty blocks are requested so that the test can tell a real entry for each from one
    // shared marker address.
    ASSERT_EQ(cudaMalloc(&a, 0), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&b, 0), cudaSuccess);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(a, b);
    // A range of zero bytes at the base fits an allocation of zero bytes, while one byte at the
    // same place already runs past the end.
    EXPECT_EQ(cudaMemset(a, 0, 0), cudaSuccess);
    if (cpudevice::strict_checks()) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(cudaMemset(a, 0, 1), ::testing::ExitedWithCode(cpudevice::kStrictFailureStatus),
                    "cudaMemset, operand devPtr: 1 bytes at .* run past the end of its allocation of 0 bytes");
    } else {
        EXPECT_EQ(cudaMemset(a, 0, 1), cudaErrorInvalidValue);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    }
    EXPECT_EQ(cudaFree(a), cudaSuccess);
    EXPECT_EQ(cudaFree(b), cudaSuccess);
    // Here the place for the result is itself null. This counts as an invalid argument and not as
    // a shortage of memory.
    EXPECT_EQ(cudaMalloc(static_cast<void**>(nullptr), 16), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

TEST_F(Runtime, MemGetInfoFollowsAllocations) {
    size_t free0 = 0, total = 0;
    ASSERT_EQ(cudaMemGetInfo(&free0, &total), cudaSuccess);
    EXPECT_GT(total, 0u);
    EXPECT_LE(free0, total);
    void* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 1000), cudaSuccess);
    size_t free1 = 0;
    ASSERT_EQ(cudaMemGetInfo(&free1, &total), cudaSuccess);
    // 1000 bytes need 16 lines, as 15 lines hold only 960, and 16 * 64 = 1024. The capacity is
    // charged by the rounded size, not by the requested one.
    EXPECT_EQ(free0 - free1, 1024u);  // whole 64-byte lines
    ASSERT_EQ(cudaFree(d), cudaSuccess);
    ASSERT_EQ(cudaMemGetInfo(&free1, &total), cudaSuccess);
    // The release must give back the same rounded size; returning only 1000 would lose 24 bytes on
    // every such pair of calls.
    EXPECT_EQ(free1, free0);
}

TEST_F(Runtime, OneDeviceWithACoreForEachMultiprocessor) {
    int count = -1;
    ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 1);
    cudaDeviceProp p;
    ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
    size_t free = 0, total = 0;
    ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
    // This and the device count of one hold for the default settings, where the single device
    // takes its multiprocessors from the processors that OpenMP reports.
    EXPECT_EQ(p.multiProcessorCount, omp_get_num_procs());
    EXPECT_GT(std::strlen(p.name), 0u);
    EXPECT_EQ(p.totalGlobalMem, total);
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    // The capacity equals the machine's physical memory only as long as the environment does not
    // override it, so the comparison is left out when the variable is set.
    if (!std::getenv("CPUDEVICE_MEMORY_BYTES"))
        EXPECT_EQ(p.totalGlobalMem, static_cast<size_t>(pages) * static_cast<size_t>(pageSize));
    EXPECT_EQ(p.maxThreadsPerBlock, 1024);
    EXPECT_EQ(p.maxThreadsDim[0], 1024);
    EXPECT_EQ(p.maxThreadsDim[1], 1024);
    EXPECT_EQ(p.maxThreadsDim[2], 64);
    EXPECT_EQ(p.maxGridSize[0], 2147483647);
    EXPECT_EQ(p.maxGridSize[1], 65535);
    EXPECT_EQ(p.maxGridSize[2], 65535);
    EXPECT_EQ(p.sharedMemPerBlock, 49152u);
    EXPECT_EQ(p.warpSize, 32);
    EXPECT_EQ(p.major, 8);
    EXPECT_EQ(p.minor, 0);

    EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
    int device = -1;
    EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
    EXPECT_EQ(device, 0);
    // 1 is the first ordinal past the only device, -1 catches a check of the upper bound alone,
    // and INT_MAX catches arithmetic on the ordinal that would overflow.
    for (int bad : {1, -1, INT_MAX}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(cudaSetDevice(bad), cudaErrorInvalidDevice);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
        EXPECT_EQ(cudaGetDeviceProperties(&p, bad), cudaErrorInvalidDevice);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    }
    // After all the refused ordinals the device chosen before them must still be the current one.
    EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
    EXPECT_EQ(device, 0);
}

TEST_F(Runtime, CachePreferenceIsRecorded) {
    // PreferNone comes last on purpose: the final check of this test expects it, and it leaves the
    // preference at the value that a reset also restores.
    for (cudaFuncCache c : {cudaFuncCachePreferShared, cudaFuncCachePreferL1, cudaFuncCachePreferEqual,
                            cudaFuncCachePreferNone}) {
        SCOPED_TRACE(static_cast<int>(c));
        ASSERT_EQ(cudaDeviceSetCacheConfig(c), cudaSuccess);
        // The start value matches no preference in the list, so a getter that reported success
        // without storing anything would be caught.
        cudaFuncCache back = static_cast<cudaFuncCache>(-1);
        ASSERT_EQ(cudaDeviceGetCacheConfig(&back), cudaSuccess);
        EXPECT_EQ(back, c);
    }
    EXPECT_EQ(cudaDeviceSetCacheConfig(static_cast<cudaFuncCache>(4)), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    // Starting from a preference other than the expected one shows that the value was really read,
    // and so that the refused setting did not replace PreferNone.
    cudaFuncCache back = cudaFuncCachePreferL1;
    ASSERT_EQ(cudaDeviceGetCacheConfig(&back), cudaSuccess);
    EXPECT_EQ(back, cudaFuncCachePreferNone);
}

// ---------------------------------------------------------------- settings, in a child process
// The cases below change the environment and reset the device, so each runs in a fresh copy of
// this test program started with the settings under test; run by themselves they do nothing.

bool in_child() { return std::getenv("CPUDEVICE_TEST_CHILD") != nullptr; }

// Runs RuntimeChild.<test> with the given settings; settings not given are cleared (empty).
ProcessResult run_child(const std::string& test, const std::vector<std::pair<std::string, std::string>>& settings) {
    TempDir dir;
    // The settings of interest are blanked first, so values from the surrounding shell do not
    // reach the child. An empty value counts as not set: the peak test below expects a child
    // without settings to print nothing on its error stream.
    std::vector<std::pair<std::string, std::string>> env = {
        {"CPUDEVICE_MEMORY_BYTES", ""}, {"CPUDEVICE_DEVICES", ""}, {"CPUDEVICE_REPORT_PEAK", ""},
        {"CPUDEVICE_TEST_CHILD", "1"}};
    // The caller's settings go after the blanks, so a variable can appear twice, first empty and
    // then with its value. The later entry has to win.
    env.insert(env.end(), settings.begin(), settings.end());
    return run_program(self_path(), {"--gtest_filter=RuntimeChild." + test}, dir.path(), env);
}

void expect_child_passes(const std::string& test, const std::vector<std::pair<std::string, std::string>>& env) {
    const ProcessResult r = run_child(test, env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // An exit status of 0 is not enough, because a filter that matches no test, or a test that is
    // skipped, also ends with 0. Requiring the line for one passed test catches a misspelled name
    // and a child that did not see CPUDEVICE_TEST_CHILD.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// GTEST_SKIP returns from the function it stands in, so the macro must be used directly in the
// test body, and before the first call that touches the device.
#define CHILD_ONLY() \
    if (!in_child()) GTEST_SKIP() << "runs in a child process started by RuntimeSettings"

TEST(RuntimeChild, CapacityLimitsAllocations) {
    CHILD_ONLY();
    size_t free = 0, total = 0;
    ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
    // MemoryCapacity starts this child with 1048576 bytes, which is 2^20. Total and free must both
    // show it, since nothing has been allocated yet.
    EXPECT_EQ(total, 1u << 20);
    EXPECT_EQ(free, 1u << 20);
    cudaDeviceProp p;
    ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
    EXPECT_EQ(p.totalGlobalMem, 1u << 20);

    // An arbitrary marker instead of null shows that a failed allocation leaves the caller's
    // pointer as it was.
    void* big = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(cudaMalloc(&big, (1u << 20) + 1), cudaErrorMemoryAllocation);
    EXPECT_EQ(big, reinterpret_cast<void*>(0x1234));
    EXPECT_STREQ(cudaGetErrorString(cudaGetLastError()), "out of memory");
    // Rounding this size up to whole lines would wrap around to a small number, so the request
    // must be refused before or in spite of the rounding.
    EXPECT_EQ(cudaMalloc(&big, SIZE_MAX), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);

    void* half = nullptr;
    void* rest = nullptr;
    // Two blocks of 512 KiB use up the capacity exactly, so even the single byte requested next
    // has no room.
    ASSERT_EQ(cudaMalloc(&half, 1u << 19), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&rest, 1u << 19), cudaSuccess);
    void* one = nullptr;
    EXPECT_EQ(cudaMalloc(&one, 1), cudaErrorMemoryAllocation);
    EXPECT_EQ(one, nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    // Arrays use up the same memory.
    const cudaChannelFormatDesc desc = cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat);
    cudaArray_t array = nullptr;
    // 16 x 16 floats are only 1024 bytes, but nothing is free while both halves are held.
    EXPECT_EQ(cudaMallocArray(&array, &desc, 16, 16), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    ASSERT_EQ(cudaFree(rest), cudaSuccess);
    ASSERT_EQ(cudaMallocArray(&array, &desc, 256, 256), cudaSuccess);  // 256 KiB
    // Half the capacity and the array of 256 x 256 x 4 = 262144 bytes leave 2^18 bytes, so a
    // request for one byte more has to fail.
    EXPECT_EQ(cudaMalloc(&one, (1u << 18) + 1), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    ASSERT_EQ(cudaFreeArray(array), cudaSuccess);
    // Getting a full 512 KiB again proves that releasing the array returned its memory.
    ASSERT_EQ(cudaMalloc(&one, 1u << 19), cudaSuccess);
    EXPECT_EQ(cudaFree(one), cudaSuccess);
    // So do cuFFT's work areas, one transform's data each, for as long as the plan lives.
    cufftHandle plan = 0;
    // A complex value takes 8 bytes, so this plan needs 256 * 512 * 8 = 1048576 bytes with only
    // 524288 free. The smaller plan needs 256 * 256 * 8 = 524288 and fills the rest exactly.
    EXPECT_EQ(cufftPlan2d(&plan, 256, 512, CUFFT_C2C), CUFFT_ALLOC_FAILED);  // 1 MiB beside the half
    ASSERT_EQ(cufftPlan2d(&plan, 256, 256, CUFFT_C2C), CUFFT_SUCCESS);      // the other 512 KiB
    ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
    EXPECT_EQ(free, 0u);
    EXPECT_EQ(cudaMalloc(&one, 1), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    // Destroying the plan must return its work area, which the free memory below confirms as the
    // 512 KiB beside half.
    EXPECT_EQ(cufftDestroy(plan), CUFFT_SUCCESS);
    ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
    EXPECT_EQ(free, 1u << 19);
    EXPECT_EQ(cudaFree(half), cudaSuccess);
}

TEST(RuntimeChild, ResetReleasesEverythingAndRereadsTheSettings) {
    CHILD_ONLY();
    void* a = nullptr;
    // This takes the whole capacity of 1 MiB, so that the array allocation below is bound to fail.
    ASSERT_EQ(cudaMalloc(&a, 1u << 20), cudaSuccess);
    const cudaChannelFormatDesc desc = cudaCreateChannelDesc(32, 32, 0, 0, cudaChannelFormatKindFloat);
    cudaArray_t array = nullptr;
    // The error of this call is left unread on purpose; the reset further down has to clear it.
    EXPECT_EQ(cudaMallocArray(&array, &desc, 8, 8), cudaErrorMemoryAllocation);
    ASSERT_EQ(cudaDeviceSetCacheConfig(cudaFuncCachePreferShared), cudaSuccess);

    // The variable is changed inside the running process. The new capacity is expected only after
    // the reset, which reads the settings again.
    ASSERT_EQ(setenv("CPUDEVICE_MEMORY_BYTES", "3000000", 1), 0);
    EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // the failed array allocation is forgotten
    size_t free = 0, total = 0;
    ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
    EXPECT_EQ(total, 3000000u);
    EXPECT_EQ(free, 3000000u);
    // The pointer still has its old value, but the reset emptied the allocation table, so both the
    // clear and the release are refused. Both give the same code, and one read below clears it.
    EXPECT_EQ(cudaMemset(a, 0, 16), cudaErrorInvalidValue);  // no longer an allocation
    EXPECT_EQ(cudaFree(a), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    cudaFuncCache cache = cudaFuncCachePreferL1;
    ASSERT_EQ(cudaDeviceGetCacheConfig(&cache), cudaSuccess);
    EXPECT_EQ(cache, cudaFuncCachePreferNone);
    // The pointer is simply overwritten, since the reset already released the old block. 2000000
    // bytes would not have fitted the first capacity, and together with the array's 64 * 64 * 8 =
    // 32768 they fit the new one.
    ASSERT_EQ(cudaMalloc(&a, 2000000), cudaSuccess);
    ASSERT_EQ(cudaMallocArray(&array, &desc, 64, 64), cudaSuccess);
    EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
    // The second reset released the array too, so its handle is now unknown. Arrays report an
    // invalid resource handle where plain allocations report an invalid value.
    EXPECT_EQ(cudaFreeArray(array), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
}

TEST(RuntimeChild, VirtualDevicesWithTheirMultiprocessors) {
    CHILD_ONLY();
    int count = 0;
    ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    ASSERT_EQ(count, 2);
    // The choice the program makes: the device with the most multiprocessors.
    int best = -1, bestCount = -1;
    // These are the two numbers in the CPUDEVICE_DEVICES value that VirtualDevices passes to this
    // child, in order of ordinal.
    const int expected[] = {20, 28};
    for (int d = 0; d < count; ++d) {
        cudaDeviceProp p;
        ASSERT_EQ(cudaGetDeviceProperties(&p, d), cudaSuccess);
        EXPECT_EQ(p.multiProcessorCount, expected[d]);
        // Starting from -1 means that the first device is always taken, and the strict comparison
        // keeps the lower ordinal on a tie. Here 20 is taken first and then replaced by 28, which
        // gives device 1.
        if (p.multiProcessorCount > bestCount) best = d, bestCount = p.multiProcessorCount;
    }
    EXPECT_EQ(best, 1);
    ASSERT_EQ(cudaSetDevice(best), cudaSuccess);
    int current = -1;
    ASSERT_EQ(cudaGetDevice(&current), cudaSuccess);
    EXPECT_EQ(current, 1);
    // Ordinals run from 0 to count - 1, so 2 is the first one refused.
    EXPECT_EQ(cudaSetDevice(2), cudaErrorInvalidDevice);
    EXPECT_STREQ(cudaGetErrorString(cudaGetLastError()), "invalid device ordinal");
}

TEST(RuntimeChild, WithoutDevicesEveryCallFails) {
    CHILD_ONLY();
    int count = -1;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
    // The count is written even though the call fails: it was -1 before and must now be 0, so a
    // caller that looks only at the count also finds no device.
    EXPECT_EQ(count, 0);
    EXPECT_STREQ(cudaGetErrorString(cudaGetLastError()), "no CUDA-capable device is detected");
    void* d = nullptr;
    char host[16] = {};
    cudaDeviceProp p;
    cudaFuncCache cache;
    size_t free = 0, total = 0;
    const cudaChannelFormatDesc desc = cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat);
    cudaArray_t array = nullptr;
    // The calls run in the order written, as the elements of a braced list do, and are compared
    // afterwards. Releasing a host pointer must give cudaErrorNoDevice and not an invalid value,
    // and even a copy between host buffers fails, so the check for a device comes before the
    // checks of the arguments.
    const cudaError_t results[] = {
        cudaMalloc(&d, 16),
        cudaFree(host),
        cudaMemcpy(host, host + 8, 8, cudaMemcpyHostToHost),
        cudaMemset(host, 0, 8),
        cudaMemGetInfo(&free, &total),
        cudaGetDeviceProperties(&p, 0),
        cudaSetDevice(0),
        cudaDeviceSetCacheConfig(cudaFuncCachePreferL1),
        cudaDeviceGetCacheConfig(&cache),
        cudaDeviceSynchronize(),
        cudaMallocArray(&array, &desc, 4, 4),
    };
    for (size_t i = 0; i < sizeof results / sizeof results[0]; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i], cudaErrorNoDevice);
    }
    // The failed allocation left the pointer untouched.
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaErrorNoDevice);
}

TEST(RuntimeChild, MalformedSettingsFallBackToTheDefaults) {
    CHILD_ONLY();
    int count = 0;
    // MalformedValuesAreReported runs this test once for each bad setting, so the checks cover the
    // defaults for devices and memory together, whichever of the settings was malformed. The
    // messages are checked by the parent.
    ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 1);
    cudaDeviceProp p;
    ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
    EXPECT_EQ(p.multiProcessorCount, omp_get_num_procs());
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    EXPECT_EQ(p.totalGlobalMem, static_cast<size_t>(pages) * static_cast<size_t>(pageSize));
}

// Two MiB live at once, then less; a reset in between keeps the peak.
TEST(RuntimeChild, PeakOfTwoMebibytes) {
    CHILD_ONLY();
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(cudaMalloc(&a, 1u << 20), cudaSuccess);
    // Here 1 MiB + 1 MiB = 2097152 bytes are held at once, which is the peak that
    // PeakReportedAtExit expects. Afterwards the total is at most 1.5 MiB, so a report of the last
    // or the current amount would differ.
    ASSERT_EQ(cudaMalloc(&b, 1u << 20), cudaSuccess);
    ASSERT_EQ(cudaFree(a), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&a, 1u << 19), cudaSuccess);
    // The reset releases both blocks without a cudaFree, and must not set the recorded peak back
    // to zero.
    EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&a, 1u << 20), cudaSuccess);
    EXPECT_EQ(cudaFree(a), cudaSuccess);
}

TEST(RuntimeSettings, MemoryCapacity) { expect_child_passes("CapacityLimitsAllocations", {{"CPUDEVICE_MEMORY_BYTES", "1048576"}}); }

TEST(RuntimeSettings, ResetRereadsTheEnvironment) {
    expect_child_passes("ResetReleasesEverythingAndRereadsTheSettings", {{"CPUDEVICE_MEMORY_BYTES", "1048576"}});
}

// The value lists one number for each device, its count of multiprocessors, so two numbers make
// two devices.
TEST(RuntimeSettings, VirtualDevices) { expect_child_passes("VirtualDevicesWithTheirMultiprocessors", {{"CPUDEVICE_DEVICES", "20,28"}}); }

TEST(RuntimeSettings, NoDevice) { expect_child_passes("WithoutDevicesEveryCallFails", {{"CPUDEVICE_DEVICES", "none"}}); }

// CPUDEVICE_REPORT_PEAK=1: one line at exit with the most device memory held at once.
TEST(RuntimeSettings, PeakReportedAtExit) {
    // The child is run directly and not through expect_child_passes, because the text on its error
    // stream is needed.
    const ProcessResult r = run_child("PeakOfTwoMebibytes", {{"CPUDEVICE_REPORT_PEAK", "1"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The whole error stream is compared, so the report must be printed exactly once and without
    // other output. The second run, without the setting, must print nothing at all.
    EXPECT_EQ(r.err, "cpudevice: peak device memory 2097152 bytes\n");
    EXPECT_EQ(run_child("PeakOfTwoMebibytes", {}).err, "");
}

TEST(RuntimeSettings, MalformedValuesAreReported) {
    // The values cover trailing letters, a negative size, an empty item in a list, a device
    // without multiprocessors, and unknown words. Each runs in a child of its own, so one bad
    // value cannot hide the handling of another.
    for (const auto& setting : std::vector<std::pair<std::string, std::string>>{
             {"CPUDEVICE_MEMORY_BYTES", "12abc"}, {"CPUDEVICE_MEMORY_BYTES", "-5"}, {"CPUDEVICE_DEVICES", "20,,28"},
             {"CPUDEVICE_DEVICES", "0"}, {"CPUDEVICE_DEVICES", "many"}, {"CPUDEVICE_CHECKS", "paranoid"},
             {"CPUDEVICE_REPORT_PEAK", "yes"}}) {
        SCOPED_TRACE(setting.first + "=" + setting.second);
        const ProcessResult r = run_child("MalformedSettingsFallBackToTheDefaults", {setting});
        // A malformed setting must not stop the program: the child still passes with the defaults,
        // and the message names the variable and quotes the value it ignored.
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.err.find("ignoring " + setting.first + "=\"" + setting.second + "\""), std::string::npos) << r.err;
    }
}

// ---------------------------------------------------------------- device math

// sin(pi t), cos(pi t) from an exact reduction in long double.
long double ref_sinpi(double t) { return std::sin(3.14159265358979323846264338327950288L * std::fmod(static_cast<long double>(t), 2.0L)); }
// fmod is exact and keeps the parity of the whole part, because the period is 2. The reduced
// argument lies between -2 and 2, so the product with pi stays small and loses almost nothing in
// long double.
long double ref_cospi(double t) { return std::cos(3.14159265358979323846264338327950288L * std::fmod(static_cast<long double>(t), 2.0L)); }

TEST(DeviceMath, SinpiAndCospiAreExactAtMultiplesOfOneHalf) {
    // The last two values are 2^52, from where doubles have no fraction, and 2^53 - 1, which is
    // odd. They show that the parity is still found correctly at the upper end.
    for (double n : {0.0, 1.0, -1.0, 2.0, 3.0, -7.0, 1e9, 1e9 + 1, 4503599627370496.0, 9007199254740991.0}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(sinpi(n), 0.0);
        // The absolute value keeps the parity test simple for negative numbers: -7 gives fmod(7,
        // 2) = 1 and so an expected cosine of -1.
        EXPECT_EQ(cospi(n), std::fmod(std::fabs(n), 2.0) == 0.0 ? 1.0 : -1.0);
        // The conversion can change a large value, for example 1e9 + 1 becomes 1e9 in float, but
        // the result is still whole, so the sine stays zero. The parity may change, and the cosine
        // is therefore not checked here.
        EXPECT_EQ(sinpif(static_cast<float>(n)), 0.0f);
    }
    // These values stay below 2^52 so that adding one half is exact. At 2^52 the sum would round
    // back to a whole number and the expected zero would be wrong.
    for (double n : {0.0, 1.0, -1.0, 2.0, -7.0, 1e9, -1e9 - 1, 1e15}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(cospi(n + 0.5), 0.0);
        // A comparison with 0.0 also accepts -0.0, so the sign of the zero needs its own check.
        EXPECT_FALSE(std::signbit(cospi(n + 0.5)));
        EXPECT_EQ(cospi(n - 0.5), 0.0);
        // The sign alternates with the parity of n, so only the magnitude is checked here; the
        // single values below fix the signs.
        EXPECT_EQ(std::fabs(sinpi(n + 0.5)), 1.0);
    }
    EXPECT_EQ(cospi(0.5), 0.0);
    EXPECT_EQ(cospi(-0.5), 0.0);
    EXPECT_EQ(sinpi(0.5), 1.0);
    EXPECT_EQ(sinpi(-0.5), -1.0);
    EXPECT_EQ(sinpi(1.5), -1.0);
    EXPECT_EQ(sinpi(2.5), 1.0);
    EXPECT_EQ(cospif(0.5f), 0.0f);
    EXPECT_EQ(cospif(-0.5f), 0.0f);
    EXPECT_EQ(cospif(3.0f), -1.0f);
    EXPECT_TRUE(std::isnan(sinpi(INFINITY)));
    EXPECT_TRUE(std::isnan(cospi(NAN)));
}

TEST(DeviceMath, LargeArgumentsKeepFullAccuracy) {
    const double cases[] = {0.1, 0.25, 1.0 / 3, -0.75, -7.3, 12.999, 1000.1, 123456789.125, 1e9 + 0.25, 1e9 + 1.0 / 3,
                            -987654321.0625, 999999999.9};
    for (double t : cases) {
        SCOPED_TRACE(t);
        // The tolerance is just above 2^-52, about 2.22e-16, and does not grow with the argument,
        // so an error in the reduction near 1e9 would exceed it at once.
        EXPECT_NEAR(sinpi(t), static_cast<double>(ref_sinpi(t)), 2.3e-16);
        EXPECT_NEAR(cospi(t), static_cast<double>(ref_cospi(t)), 2.3e-16);
        // The argument is rounded to float first and the reference uses the rounded value too, so
        // the loss in the conversion is not counted as an error of sinpif. 123456789.125, for
        // instance, becomes 123456792.
        EXPECT_NEAR(sinpif(static_cast<float>(t)), static_cast<float>(ref_sinpi(static_cast<float>(t))), 6e-8f);
        EXPECT_NEAR(cospif(static_cast<float>(t)), static_cast<float>(ref_cospi(static_cast<float>(t))), 6e-8f);
    }
    // The plain product pi * t loses the fraction of a large argument; the reduction does not.
    EXPECT_GT(std::fabs(std::sin(M_PI * (1e9 + 0.25)) - std::sqrt(0.5)), 1e-8);
    EXPECT_NEAR(sinpi(1e9 + 0.25), std::sqrt(0.5), 2.3e-16);
}

TEST(DeviceMath, FusedMultiplyAddAndSquareRootAreCorrectlyRounded) {
    // a*a - 1 with a single rounding keeps the square of the small term, which a separately
    // rounded product drops.
    const float a = 1.0f + std::ldexp(1.0f, -12);
    EXPECT_EQ(fmaf(a, a, -1.0f), std::ldexp(1.0f, -11) + std::ldexp(1.0f, -24));
    // The same in double: the square is 1 + 2^-26 + 2^-54, and the last term is below the spacing
    // of 2^-52. The difference 2^-26 + 2^-54 itself is exactly representable.
    const double b = 1.0 + std::ldexp(1.0, -27);
    EXPECT_EQ(fma(b, b, -1.0), std::ldexp(1.0, -26) + std::ldexp(1.0, -54));
    for (float v : {2.0f, 3.0f, 0.1f, 1e-30f, 12345.678f, 16777215.0f}) {
        SCOPED_TRACE(v);
        // Correct rounding: the float result is the double root rounded once (exact in double for floats).
        EXPECT_EQ(sqrtf(v), static_cast<float>(std::sqrt(static_cast<double>(v))));
    }
}

}  // namespace
