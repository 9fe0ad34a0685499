// Strict checks (CPUDEVICE_CHECKS=strict): the faults a GPU would show end the process with a
// message naming them; blocks with real barriers and deferred work expose what the plain mode
// hides (a missing __syncthreads, a texture destroyed before the work that reads it ran).
#include <cublas_v2.h>
#include <cuda_runtime.h>
#include <cufft.h>
#include <cusolverDn.h>
#include <device_launch.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "device_buffer.h"
#include "process.h"

namespace {

// Each test of the fixture runs in its own process under ctest; a reset re-reads the settings.
class Strict : public ::testing::Test {
protected:
    // The variable has to be set before the reset, since the reset is what reads it. In the
    // "threadsafe" style each EXPECT_EXIT starts the test binary again and reruns the test body up
    // to that statement. Everything set up above a death test therefore happens a second time in
    // the child, and device addresses may differ there, which is why the expected messages match
    // them by pattern.
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        setenv("CPUDEVICE_CHECKS", "strict", 1);
        cudaDeviceReset();
        ASSERT_TRUE(cpudevice::strict_checks());
    }
    // Both variables go before the reset, so that the settings it reads no longer hold what this
    // test or pin_fill() set.
    void TearDown() override {
        unsetenv("CPUDEVICE_CHECKS");
        unsetenv("CPUDEVICE_FILL");
        cudaDeviceReset();
    }
    // Device memory then holds this word wherever nothing wrote.
    static void pin_fill() {
        // Call this before the test allocates anything: the reset that makes the new fill take
        // effect also ends the life of earlier allocations. SetUp has already chosen strict
        // checks, and they stay on through this second reset.
        setenv("CPUDEVICE_FILL", "0x7FA5A5A5", 1);
        cudaDeviceReset();
    }
    // Must stay the same word as the string in pin_fill(). It meets signalling_nan(): the exponent
    // bits are all set, the quiet bit is clear and the fraction 0x25A5A5 is not zero.
    static constexpr uint32_t kPinnedFill = 0x7FA5A5A5u;
};

const int kStrictStatus = cpudevice::kStrictFailureStatus;

// The test on i lets a launch round up to whole blocks: with 4 blocks of 256 threads and n = 1000,
// the last 24 threads write nothing.
__global__ void fill_values(float* out, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[i] = static_cast<float>(i);
}

TEST_F(Strict, HostCodeTouchingDeviceMemoryEndsTheProcess) {
    float* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 64 * sizeof(float)), cudaSuccess);
    // Volatile keeps the compiler from dropping the accesses below, above all the read whose value
    // is thrown away.
    volatile float* p = d;
    EXPECT_EXIT(p[3] = 1.0f, ::testing::ExitedWithCode(kStrictStatus),
                "host code touched device memory at 0x[0-9a-f]+, outside a launch, a copy or a library call");
    // Only the child processes die at these accesses. The parent never runs them, so `d` is still
    // a live, unharmed allocation for the launch that follows.
    EXPECT_EXIT(static_cast<void>(p[60]), ::testing::ExitedWithCode(kStrictStatus), "host code touched device memory");
    // Through the runtime the same memory is fine.
    LAUNCH(fill_values, dim3(1), dim3(64))(d, 64);
    const std::vector<float> values = download(d, 64);
    EXPECT_EQ(values[63], 63.0f);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST_F(Strict, PointersThatAreNotDeviceMemoryAreRefusedByName) {
    // `fault` runs in the child process and has to end it; `message` is a regular expression
    // searched for in what the child wrote to stderr.
    struct Case {
        const char* name;
        std::function<void()> fault;
        const char* message;
    };
    // Static, so that the lambdas below can use it without capturing it. Its 64 floats also make
    // exactly the 32 complex elements the cuBLAS and cuFFT cases ask for, so size is not what is
    // wrong with it.
    static std::vector<float> host(64);
    const Case cases[] = {
        {"kernel given a host pointer", [] { LAUNCH(fill_values, dim3(1), dim3(64))(host.data(), 64); },
         "kernel .*fill_values, argument 1: 0x[0-9a-f]+ is not device memory"},
        {"kernel given a freed pointer",
         [] {
             float* d = nullptr;
             cudaMalloc(&d, 64 * sizeof(float));
             cudaFree(d);
             // The pointer still has the value of a former allocation, so the refusal must come
             // from looking at live allocations and not from the form of the address.
             LAUNCH(fill_values, dim3(1), dim3(64))(d, 64);
         },
         "kernel .*fill_values, argument 1: .* is not device memory"},
        {"cuBLAS given a host vector",
         [] {
             cublasHandle_t handle = nullptr;
             cublasCreate_v2(&handle);
             int index = 0;
             cublasIcamax_v2(handle, 32, reinterpret_cast<const cuComplex*>(host.data()), 1, &index);
         },
         "cublasIcamax_v2, argument x: .* is not device memory"},
        {"cuFFT given host data",
         [] {
             cufftHandle plan = 0;
             cufftPlan1d(&plan, 32, CUFFT_C2C, 1);
             auto* data = reinterpret_cast<cufftComplex*>(host.data());
             cufftExecC2C(plan, data, data, CUFFT_FORWARD);
         },
         "cufftExecC2C, argument idata: .* is not device memory"},
        {"host-to-device copy from device memory",
         [] {
             float* a = nullptr;
             float* b = nullptr;
             cudaMalloc(&a, 64 * sizeof(float));
             cudaMalloc(&b, 64 * sizeof(float));
             // The destination `a` is valid; only the source contradicts the stated direction. The
             // "kind 1" in the expected message is the value of cudaMemcpyHostToDevice.
             cudaMemcpy(a, b, 64 * sizeof(float), cudaMemcpyHostToDevice);
         },
         "cudaMemcpy: the host source .* of a copy of kind 1 lies in device memory"},
    };
    for (const Case& c : cases)
        EXPECT_EXIT(c.fault(), ::testing::ExitedWithCode(kStrictStatus), c.message) << c.name;
}

// A library call or copy with one operand at `operand`; true when it reports success.
using OperandCall = std::function<bool(char* operand)>;

// One row of the table below. The test places the operand `offset` bytes into an allocation that
// ends exactly at the operand's last byte, then into one that is a byte shorter. `bytes` must
// therefore be the exact extent: too large or too small a figure fails one of the two halves.
struct OperandCase {
    const char* call;
    const char* operand;
    size_t offset;  // of the operand in its allocation
    size_t bytes;   // the operand's extent, worked out by hand
    OperandCall run;
};

// A and B are stored as m x k and k x n, or the other way round when transposed. A matrix of r
// rows and c columns reaches over ld * (c - 1) + r elements, because the padding below the last
// column is not part of it.
bool sgemm(int m, int n, int k, const float* A, int lda, const float* B, int ldb, float* C, int ldc,
           cublasOperation_t ta = CUBLAS_OP_N, cublasOperation_t tb = CUBLAS_OP_N) {
    cublasHandle_t handle = nullptr;
    cublasCreate_v2(&handle);
    // With beta zero, C is output only, so callers may pass a buffer they never filled. Both
    // scalars are read through host pointers, the default pointer mode of a new handle.
    const float one = 1.0f, zero = 0.0f;
    const cublasStatus_t status = cublasSgemm_v2(handle, ta, tb, m, n, k, &one, A, lda, B, ldb, &zero, C, ldc);
    cublasDestroy_v2(handle);
    return status == CUBLAS_STATUS_SUCCESS;
}

// The vector lengths swap with the operation: x has n elements and y has m for the plain product,
// and the reverse when transposed.
bool sgemv(cublasOperation_t t, int m, int n, const float* A, int lda, const float* x, int incx, float* y, int incy) {
    cublasHandle_t handle = nullptr;
    cublasCreate_v2(&handle);
    const float one = 1.0f, zero = 0.0f;
    const cublasStatus_t status = cublasSgemv_v2(handle, t, m, n, &one, A, lda, x, incx, &zero, y, incy);
    cublasDestroy_v2(handle);
    return status == CUBLAS_STATUS_SUCCESS;
}

// The SVD of a 4 x 3 matrix with all of U and VT; each operand is the given one or a fresh buffer.
struct Svd {
    float* A = nullptr;
    float* U = nullptr;
    float* work = nullptr;
    // Goes with `work`: a caller that supplies its own workspace sets this to that buffer's length
    // in floats, since the call is told this number and not the buffer's real size.
    int lwork = 64;
    float* rwork = nullptr;
    // A null member means "use the local buffer", so a test case sets only the operand it is
    // about. The local sizes follow from m = 4 and n = 3: A has 12 elements, S 3, U 16, VT 9 and
    // rwork 2. The result is the call's status alone; `info` is not read back.
    bool run() {
        DeviceBuffer<float> a(12), s(3), u(16), vt(9), w(64), rw(2);
        DeviceBuffer<int> info(1);
        cusolverDnHandle_t handle = nullptr;
        cusolverDnCreate(&handle);
        const cusolverStatus_t status =
            cusolverDnSgesvd(handle, 'A', 'A', 4, 3, A ? A : a.p, 4, s.p, U ? U : u.p, 4, vt.p, 3,
                             work ? work : w.p, lwork, rwork ? rwork : rw.p, info.p);
        cusolverDnDestroy(handle);
        return status == CUSOLVER_STATUS_SUCCESS;
    }
};

// A zero `ny` selects `batch` one-dimensional transforms of length nx; otherwise the plan is a
// single nx x ny transform and `batch` is not used. Passing the same pointer twice transforms in
// place.
bool fft(int nx, int ny, int batch, cufftComplex* in, cufftComplex* out) {
    cufftHandle plan = 0;
    const cufftResult made = ny ? cufftPlan2d(&plan, nx, ny, CUFFT_C2C) : cufftPlan1d(&plan, nx, CUFFT_C2C, batch);
    const cufftResult ran = cufftExecC2C(plan, in, out, CUFFT_FORWARD);
    cufftDestroy(plan);
    return made == CUFFT_SUCCESS && ran == CUFFT_SUCCESS;
}

// Offsets other than zero show that the extent is measured from the operand and not from the start
// of its allocation. For typed operands they are multiples of the element size, as the casts need.
const OperandCase kOperandCases[] = {
    {"cublasSgemm_v2", "A", 0, 64 * 64 * 4,
     [](char* p) {
         DeviceBuffer<float> b(64 * 64), c(64 * 64);
         return sgemm(64, 64, 64, reinterpret_cast<float*>(p), 64, b.p, 64, c.p, 64);
     }},
    // 3 x 4 with leading dimension 10: three full columns and the last one's 3 elements.
    {"cublasSgemm_v2", "C", 40, (10 * 3 + 3) * 4,
     [](char* p) {
         // The extent is 33 floats, or 132 bytes. Counting four full columns of 10 would give 160
         // bytes and refuse a buffer that fits.
         DeviceBuffer<float> a(3 * 2), b(2 * 4);
         return sgemm(3, 4, 2, a.p, 3, b.p, 2, reinterpret_cast<float*>(p), 10);
     }},
    // Transposed, B is n x k = 4 x 2 with leading dimension 5.
    {"cublasSgemm_v2", "B", 4, (5 * 1 + 4) * 4,
     [](char* p) {
         // That is 9 floats, 36 bytes. If the transposition were overlooked, B would be taken as 2
         // x 4 and its extent as 5 * 3 + 2 = 17 floats, so the exact buffer would be refused.
         DeviceBuffer<float> a(3 * 2), c(3 * 4);
         return sgemm(3, 4, 2, a.p, 3, reinterpret_cast<float*>(p), 5, c.p, 3, CUBLAS_OP_N, CUBLAS_OP_T);
     }},
    // x of the plain product has n = 5 elements, 2 apart, read from the end.
    {"cublasSgemv_v2", "x", 12, (1 + 4 * 2) * 4,
     [](char* p) {
         // With a negative increment the pointer still names the lowest address: the first element
         // read is p[8] and the last is p[0]. The 9 floats therefore lie at and above `p`, none
         // below it.
         DeviceBuffer<float> a(3 * 5), y(3);
         return sgemv(CUBLAS_OP_N, 3, 5, a.p, 3, reinterpret_cast<float*>(p), -2, y.p, 1);
     }},
    // y of the transposed product has n = 5 elements.
    {"cublasSgemv_v2", "y", 0, 5 * 4,
     [](char* p) {
         DeviceBuffer<float> a(3 * 5), x(3);
         return sgemv(CUBLAS_OP_T, 3, 5, a.p, 3, x.p, 1, reinterpret_cast<float*>(p), 1);
     }},
    {"cublasSgemv_v2", "A", 8, (4 * 4 + 3) * 4,
     [](char* p) {
         // A is 3 x 5 with leading dimension 4: four full columns and 3 elements, 19 floats or 76
         // bytes.
         DeviceBuffer<float> x(5), y(3);
         return sgemv(CUBLAS_OP_N, 3, 5, reinterpret_cast<float*>(p), 4, x.p, 1, y.p, 1);
     }},
    // 4 complex elements 3 apart.
    {"cublasIcamax_v2", "x", 16, (1 + 3 * 3) * 8,
     [](char* p) {
         // The last element starts 9 places after the first, so the operand spans 10 complex
         // values of 8 bytes, 80 in all, although only 4 of them are read.
         cublasHandle_t handle = nullptr;
         cublasCreate_v2(&handle);
         int index = 0;
         const cublasStatus_t status = cublasIcamax_v2(handle, 4, reinterpret_cast<cuComplex*>(p), 3, &index);
         cublasDestroy_v2(handle);
         return status == CUBLAS_STATUS_SUCCESS;
     }},
    {"cusolverDnSgesvd", "A", 0, 4 * 3 * 4,
     [](char* p) {
         Svd svd;
         svd.A = reinterpret_cast<float*>(p);
         return svd.run();
     }},
    // All of U: 4 x 4.
    {"cusolverDnSgesvd", "U", 32, 4 * 4 * 4,
     [](char* p) {
         Svd svd;
         svd.U = reinterpret_cast<float*>(p);
         return svd.run();
     }},
    // The workspace as declared, more than the work needs.
    {"cusolverDnSgesvd", "work", 0, 200 * 4,
     [](char* p) {
         // The local buffer has only 64 floats, so `lwork` is raised together with the pointer.
         // The check is expected to go by the declared 200 floats, 800 bytes.
         Svd svd;
         svd.work = reinterpret_cast<float*>(p);
         svd.lwork = 200;
         return svd.run();
     }},
    // The n - 1 = 2 superdiagonal elements.
    {"cusolverDnSgesvd", "rwork", 0, 2 * 4,
     [](char* p) {
         Svd svd;
         svd.rwork = reinterpret_cast<float*>(p);
         return svd.run();
     }},
    // An 8 x 4 transform out of place.
    {"cufftExecC2C", "odata", 64, 8 * 4 * 8,
     [](char* p) {
         DeviceBuffer<cufftComplex> in(32);
         return fft(8, 4, 1, in.p, reinterpret_cast<cufftComplex*>(p));
     }},
    // Three transforms of 16 in place.
    {"cufftExecC2C", "idata", 0, 3 * 16 * 8,
     [](char* p) {
         // Input and output are the same 384 bytes, so both overrun in the short buffer; the
         // expected message names the input.
         auto* data = reinterpret_cast<cufftComplex*>(p);
         return fft(16, 0, 3, data, data);
     }},
    {"cudaMemcpy", "dst", 8, 100,
     [](char* p) {
         std::vector<char> host(100);
         return cudaMemcpy(p, host.data(), 100, cudaMemcpyHostToDevice) == cudaSuccess;
     }},
    {"cudaMemcpy", "src", 8, 100,
     [](char* p) {
         std::vector<char> host(100);
         return cudaMemcpy(host.data(), p, 100, cudaMemcpyDeviceToHost) == cudaSuccess;
     }},
    {"cudaMemcpy", "src", 4, 100,
     [](char* p) {
         DeviceBuffer<char> to(100);
         // The copy between device buffers may still be queued when cudaMemcpy returns.
         // Synchronising here makes it run while `to` still exists and brings a late failure into
         // the result.
         return cudaMemcpy(to.p, p, 100, cudaMemcpyDeviceToDevice) == cudaSuccess &&
                cudaDeviceSynchronize() == cudaSuccess;
     }},
    {"cudaMemcpy", "dst", 4, 100,
     [](char* p) {
         // The direction is left for the runtime to work out from the two pointers; the
         // destination's extent has to be checked in that case too.
         std::vector<char> host(100);
         return cudaMemcpy(p, host.data(), 100, cudaMemcpyDefault) == cudaSuccess;
     }},
    {"cudaMemset", "devPtr", 12, 100,
     [](char* p) { return cudaMemset(p, 0, 100) == cudaSuccess && cudaDeviceSynchronize() == cudaSuccess; }},
    // Three rows of 32 bytes, 40 apart.
    {"cudaMemcpy2DToArray", "src", 8, 2 * 40 + 32,
     [](char* p) {
         // The extent is 112 bytes, not 3 * 40 = 120, because the gap after the last row is never
         // read. A row of 32 bytes fills the 8 float texels of the array's width.
         const cudaChannelFormatDesc desc = cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat);
         cudaArray_t array = nullptr;
         cudaMallocArray(&array, &desc, 8, 3, 0);
         // The synchronise must come before the array is freed, as the queued copy writes into it.
         const bool copied = cudaMemcpy2DToArray(array, 0, 0, p, 40, 32, 3, cudaMemcpyDeviceToDevice) == cudaSuccess &&
                             cudaDeviceSynchronize() == cudaSuccess;
         cudaFreeArray(array);
         return copied;
     }},
};

// Every operand that fits its allocation exactly is accepted; one byte less and the call ends
// the process, naming the call, the operand, its extent and the allocation's.
TEST_F(Strict, OperandsThatRunPastTheirAllocationAreRefusedByName) {
    for (const OperandCase& c : kOperandCases) {
        SCOPED_TRACE(std::string(c.call) + " " + c.operand);
        {
            // Scoped so that the exact buffer is gone before the short one is tried.
            DeviceBuffer<char> fits(c.offset + c.bytes);
            EXPECT_TRUE(c.run(fits.p + c.offset));
        }
        // For operand C of the product this reads "132 bytes at ... (offset 40) run past the end
        // of its allocation of 171 bytes", since 40 + 132 - 1 = 171. The parentheses are escaped
        // because the text is used as a regular expression.
        const std::string message = std::string(c.call) + ", operand " + c.operand + ": " + std::to_string(c.bytes) +
                                    " bytes at 0x[0-9a-f]+ \\(offset " + std::to_string(c.offset) +
                                    "\\) run past the end of its allocation of " +
                                    std::to_string(c.offset + c.bytes - 1) + " bytes at 0x[0-9a-f]+";
        EXPECT_EXIT(
            {
                DeviceBuffer<char> short1(c.offset + c.bytes - 1);
                c.run(short1.p + c.offset);
            },
            ::testing::ExitedWithCode(kStrictStatus), message);
    }
}

TEST_F(Strict, ASquareProductOnASmallAllocationIsRefused) {
    DeviceBuffer<float> small(16), b(64 * 64), c(64 * 64);
    EXPECT_EXIT(sgemm(64, 64, 64, small.p, 64, b.p, 64, c.p, 64), ::testing::ExitedWithCode(kStrictStatus),
                "cublasSgemm_v2, operand A: 16384 bytes at .* \\(offset 0\\) run past the end of its allocation of "
                "64 bytes");
}

__global__ void read_texture(float* out, cudaTextureObject_t texture) {
    // Adding 0.5 aims at the centre of a texel, so that point sampling returns texel threadIdx.x
    // itself. There is no bound here: the block must not have more threads than `out` has
    // elements.
    out[threadIdx.x] = tex2D<float>(texture, threadIdx.x + 0.5f, 0.5f);
}

// A one-row float texture over `values`.
cudaTextureObject_t make_texture(const std::vector<float>& values, cudaArray_t* array) {
    // The caller receives both the array and the texture object and has to release them. Failures
    // are reported with EXPECT, as the ASSERT macros can't be used in a function that returns a
    // value.
    const cudaChannelFormatDesc desc = cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat);
    EXPECT_EQ(cudaMallocArray(array, &desc, values.size(), 1, 0), cudaSuccess);
    const size_t bytes = values.size() * sizeof(float);
    EXPECT_EQ(cudaMemcpy2DToArray(*array, 0, 0, values.data(), bytes, bytes, 1, cudaMemcpyHostToDevice), cudaSuccess);
    cudaResourceDesc resource = {};
    resource.resType = cudaResourceTypeArray;
    resource.res.array.array = *array;
    // Zeroing the description leaves normalised coordinates off, so the kernels address the
    // texture in texels.
    cudaTextureDesc sampling = {};
    sampling.addressMode[0] = sampling.addressMode[1] = sampling.addressMode[2] = cudaAddressModeClamp;
    sampling.filterMode = cudaFilterModePoint;
    sampling.readMode = cudaReadModeElementType;
    cudaTextureObject_t texture = 0;
    EXPECT_EQ(cudaCreateTextureObject(&texture, &resource, &sampling, nullptr), cudaSuccess);
    return texture;
}

TEST_F(Strict, TextureDestroyedBeforeTheWorkThatReadsItIsCaught) {
    std::vector<float> values(32);
    for (int i = 0; i < 32; ++i) values[i] = 0.5f * i;
    DeviceBuffer<float> out(32);
    cudaArray_t array = nullptr;
    const cudaTextureObject_t texture = make_texture(values, &array);

    // Synchronised first, as the log-polar stage does: the kernel has read the texture.
    LAUNCH(read_texture, dim3(1), dim3(32))(out.p, texture);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(cudaDestroyTextureObject(texture), cudaSuccess);
    EXPECT_EQ(out.download(), values);

    // Destroyed at once after the launch: on a GPU the kernel may not have run yet.
    const cudaTextureObject_t again = make_texture(values, &array);
    LAUNCH(read_texture, dim3(1), dim3(32))(out.p, again);
    // The child has repeated the launch above in its own process, so the kernel is waiting in its
    // queue when the texture is destroyed. A synchronise between the two would make the
    // destruction legal, as in the first half.
    EXPECT_EXIT(cudaDestroyTextureObject(again), ::testing::ExitedWithCode(kStrictStatus),
                "texture object 0x[0-9a-f]+ destroyed while the queued kernel .*read_texture still reads it");
}

// Thread 0 publishes its block's number in shared memory, every thread copies it out: without
// the barrier the others may read before thread 0 wrote.
template <bool Barrier>
__global__ void publish_block_number(int* out) {
    __shared__ int number;
    // Numbers start at 1 so that shared memory left at zero can't pass for the right answer in
    // block 0.
    if (threadIdx.x == 0) number = static_cast<int>(blockIdx.x) + 1;
    if (Barrier) __syncthreads();
    out[blockIdx.x * blockDim.x + threadIdx.x] = number;
}

int wrong_copies(const std::vector<int>& out, int threads) {
    int wrong = 0;
    // Element i belongs to block i / threads: with 64 threads a block, element 130 lies in block 2
    // and must hold 3.
    for (size_t i = 0; i < out.size(); ++i) wrong += out[i] != static_cast<int>(i / threads) + 1;
    return wrong;
}

TEST_F(Strict, AMissingBarrierShowsAndABarrierHolds) {
    const int blocks = 8, threads = 64;
    DeviceBuffer<int> out(blocks * threads);
    LAUNCH(publish_block_number<true>, dim3(blocks), dim3(threads))(out.p);
    EXPECT_EQ(wrong_copies(out.download(), threads), 0);
    LAUNCH(publish_block_number<false>, dim3(blocks), dim3(threads))(out.p);
    // How many threads read too early depends on the order they run in, so the test asks only for
    // at least one wrong copy.
    EXPECT_GT(wrong_copies(out.download(), threads), 0);
}

// Not a test of the fixture, so the checks are as the environment sets them. If that makes them
// strict, the expectation below doesn't apply and the test is skipped.
TEST(StrictOff, AMissingBarrierGoesUnseenWithoutStrictChecks) {
    const int blocks = 8, threads = 64;
    DeviceBuffer<int> out(blocks * threads);
    LAUNCH(publish_block_number<false>, dim3(blocks), dim3(threads))(out.p);
    if (cpudevice::strict_checks()) GTEST_SKIP() << "the suite runs under strict checks";
    EXPECT_EQ(wrong_copies(out.download(), threads), 0);
}

// Threads 16 to 31 write and finish without meeting a barrier, which leaves the first 16 waiting
// for good.
__global__ void barrier_in_half(int* out) {
    if (threadIdx.x < 16) __syncthreads();
    out[threadIdx.x] = 1;
}

// All the threads reach a barrier, but odd and even ones stop at different places in the code.
// Counting arrivals would find nothing wrong; the two barriers have to be told apart.
__global__ void two_barriers(int* out) {
    if (threadIdx.x % 2) {
        out[threadIdx.x] = 2;
        __syncthreads();
        out[threadIdx.x] += 2;
    } else {
        __syncthreads();
        out[threadIdx.x] = 1;
    }
}

TEST_F(Strict, DivergentBarriersAreReported) {
    DeviceBuffer<int> out(32);
    // The launch only queues the kernel, so the synchronise belongs inside the statement: that is
    // where the child runs the block and ends.
    EXPECT_EXIT(
        {
            LAUNCH(barrier_in_half, dim3(1), dim3(32))(out.p);
            cudaDeviceSynchronize();
        },
        ::testing::ExitedWithCode(kStrictStatus),
        "kernel .*barrier_in_half, block \\(0, 0, 0\\): divergent __syncthreads, 16 of 32 threads wait at a barrier "
        "that the others never reach");
    EXPECT_EXIT(
        {
            LAUNCH(two_barriers, dim3(1), dim3(32))(out.p);
            cudaDeviceSynchronize();
        },
        ::testing::ExitedWithCode(kStrictStatus), "kernel .*two_barriers, .*while others wait at another one");
}

__global__ void copy_element(float* out, const float* in, long offset) { out[0] = in[offset]; }

// Under AddressSanitizer a kernel that reads behind its allocation, into the rounding slack, or
// into a freed block is stopped at that read.
TEST_F(Strict, SlackAndFreedBlocksArePoisoned) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs a build with AddressSanitizer";
#endif
    float* out = nullptr;
    float* in = nullptr;
    float* freed = nullptr;
    ASSERT_EQ(cudaMalloc(&out, sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&in, 10 * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&freed, 16 * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaFree(freed), cudaSuccess);
    // `in` has 10 floats, 40 bytes. Offset 10 is the first element behind them, offset 15 ends at
    // byte 64, and the last offset leads into the freed block. The pointer handed to the kernel is
    // live each time, so the launch accepts it and only the read itself can fail.
    for (long offset : {10L, 15L, static_cast<long>(freed - in)})
        EXPECT_DEATH(
            {
                LAUNCH(copy_element, dim3(1), dim3(1))(out, in, offset);
                cudaDeviceSynchronize();
            },
            "AddressSanitizer: use-after-poison")
            << offset;
}

TEST_F(Strict, QueuedWorkRunsInIssueOrderAtTheSynchronisingCalls) {
    const int n = 1000;
    DeviceBuffer<float> a(n), b(n);
    LAUNCH(fill_values, dim3(4), dim3(256))(a.p, n);
    // The order matters in both directions: a copy run before the kernel would miss its values,
    // and one run after the memset would bring over zeros. Nothing is synchronised until the
    // downloads.
    ASSERT_EQ(cudaMemcpy(b.p, a.p, n * sizeof(float), cudaMemcpyDeviceToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemset(a.p, 0, n * sizeof(float)), cudaSuccess);
    const std::vector<float> copied = b.download(), cleared = a.download();
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(copied[i], static_cast<float>(i)) << i;
        ASSERT_EQ(cleared[i], 0.0f) << i;
    }
}

// ---------------------------------------------------------------- what nothing wrote

bool signalling_nan(uint32_t word) {
    // Infinity, 0x7F800000, fails for its zero fraction, and 0x7FC00000 fails because its quiet
    // bit is set.
    const uint32_t exponent = 0x7F800000u, quiet = 0x00400000u, fraction = 0x003FFFFFu;
    return (word & exponent) == exponent && !(word & quiet) && (word & fraction);
}

// A pointer inside a structure: the launch cannot check it, as it cannot on the platform.
struct Hidden {
    const uint32_t* p;
};

// `out` is an ordinary pointer argument, but `in` hides its pointer from the launch, so a stale
// address gets as far as the read.
__global__ void copy_words(uint32_t* out, Hidden in, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[i] = in.p[i];
}

__global__ void fetch_texels(float* out, cudaTextureObject_t texture, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[i] = tex2D<float>(texture, i + 0.5f, 0.5f);
}

// The words of a fresh one-row array, read through a point-sampled texture.
std::vector<uint32_t> fresh_array_words(int n) {
    const cudaChannelFormatDesc desc = cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat);
    cudaArray_t array = nullptr;
    EXPECT_EQ(cudaMallocArray(&array, &desc, n, 1, 0), cudaSuccess);
    cudaResourceDesc resource = {};
    resource.resType = cudaResourceTypeArray;
    resource.res.array.array = array;
    cudaTextureDesc sampling = {};
    sampling.addressMode[0] = sampling.addressMode[1] = sampling.addressMode[2] = cudaAddressModeClamp;
    sampling.filterMode = cudaFilterModePoint;
    sampling.readMode = cudaReadModeElementType;
    cudaTextureObject_t texture = 0;
    EXPECT_EQ(cudaCreateTextureObject(&texture, &resource, &sampling, nullptr), cudaSuccess);
    DeviceBuffer<float> out(n);
    // Rounds up to whole blocks: for n = 5123 this is 21 blocks or 5376 threads, of which the last
    // 253 do nothing.
    LAUNCH(fetch_texels, dim3((n + 255) / 256), dim3(256))(out.p, texture, n);
    // The download also makes the queued kernel run, which must happen before the texture it reads
    // is destroyed.
    const std::vector<float> texels = out.download();
    cudaDestroyTextureObject(texture);
    cudaFreeArray(array);
    std::vector<uint32_t> words(n);
    // The bits are copied, not converted: the fill is a NaN, which has no integer value and is
    // unequal even to itself when compared as a float.
    std::memcpy(words.data(), texels.data(), n * sizeof(uint32_t));
    return words;
}

TEST_F(Strict, MemoryNothingWroteHoldsTheFill) {
    pin_fill();
    // At 4 bytes a word this is 20492 bytes, five pages of 4096 and 12 bytes more.
    const int n = 5 * 1024 + 3;  // several whole pages and a part of one
    struct Case {
        // More than a label: under AddressSanitizer the loop below skips each case whose name
        // begins with "freed", so a new case that reads freed memory needs that beginning.
        const char* name;
        std::function<std::vector<uint32_t>()> read;
    };
    const Case cases[] = {
        {"fresh allocation",
         [&] {
             uint32_t* d = nullptr;
             EXPECT_EQ(cudaMalloc(&d, n * sizeof(uint32_t)), cudaSuccess);
             const std::vector<uint32_t> words = download(d, n);
             cudaFree(d);
             return words;
         }},
        {"freed allocation read through a stale pointer",
         [&] {
             // Allocated before `d` is freed, so that it can't be given the very block the kernel
             // is to read.
             DeviceBuffer<uint32_t> out(n);
             uint32_t* d = nullptr;
             EXPECT_EQ(cudaMalloc(&d, n * sizeof(uint32_t)), cudaSuccess);
             // Overwrites the fill of the fresh allocation. Finding the fill afterwards then
             // proves that freeing wrote it again.
             EXPECT_EQ(cudaMemset(d, 0, n * sizeof(uint32_t)), cudaSuccess);
             cudaFree(d);
             LAUNCH(copy_words, dim3((n + 255) / 256), dim3(256))(out.p, Hidden{d}, n);
             return out.download();
         }},
        {"fresh array", [&] { return fresh_array_words(n); }},
        {"freed allocation read through a stale pointer, after many blocks and a large one were freed",
         [&] {
             DeviceBuffer<uint32_t> out(n);
             const size_t large = size_t(40) << 20, piece = size_t(1) << 20;  // beyond and within what stays filled
             std::vector<void*> blocks(48);
             void* big = nullptr;
             EXPECT_EQ(cudaMalloc(&big, large), cudaSuccess);
             for (void*& b : blocks) EXPECT_EQ(cudaMalloc(&b, piece), cudaSuccess);
             cudaFree(blocks[0]);
             cudaFree(big);
             // The block read below is the last one freed, after the 40 MiB block and 47 pieces of
             // 1 MiB have gone before it.
             for (size_t k = 1; k < blocks.size(); ++k) cudaFree(blocks[k]);
             LAUNCH(copy_words, dim3((n + 255) / 256), dim3(256))(out.p, Hidden{static_cast<uint32_t*>(blocks.back())}, n);
             return out.download();
         }},
    };
    for (const Case& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
        // There freed blocks are poisoned: SlackAndFreedBlocksArePoisoned.
        if (std::strncmp(c.name, "freed", 5) == 0) continue;
#endif
        const std::vector<uint32_t> words = c.read();
        int others = 0;
        for (uint32_t w : words) others += w != kPinnedFill;
        EXPECT_EQ(others, 0) << c.name;
    }
}

TEST_F(Strict, FailureLinesNameTheFill) {
    pin_fill();
    static std::vector<float> host(64);
    float* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 64 * sizeof(float)), cudaSuccess);
    volatile float* p = d;
    EXPECT_EXIT(LAUNCH(fill_values, dim3(1), dim3(64))(host.data(), 64), ::testing::ExitedWithCode(kStrictStatus),
                "is not device memory \\(neither null nor inside a live allocation\\) \\(device memory fill 0x7FA5A5A5\\)");
    EXPECT_EXIT(p[3] = 1.0f, ::testing::ExitedWithCode(kStrictStatus),
                "outside a launch, a copy or a library call \\(device memory fill 0x7FA5A5A5\\)");
    cudaFree(d);
}

bool in_child() { return std::getenv("CPUDEVICE_TEST_CHILD") != nullptr; }

// Prints the word of a fresh allocation, after two resets that re-read the settings.
TEST(StrictChild, PrintsTheWordOfFreshMemory) {
    if (!in_child()) GTEST_SKIP() << "runs in a child process started by StrictFill";
    // The parent counts the start-up lines and compares the word they show with the one printed
    // here, so the resets must neither announce the fill again nor change it.
    cudaDeviceReset();
    cudaDeviceReset();
    ASSERT_TRUE(cpudevice::strict_checks());
    const std::vector<uint32_t> words = DeviceBuffer<uint32_t>(1000).download();
    for (uint32_t w : words) ASSERT_EQ(w, words[0]);
    // run_fill_child() finds this line by its text and fixed width, so the two must change
    // together.
    std::printf("fresh word 0x%08X\n", words[0]);
}

struct ChildFill {
    uint32_t fresh = 0;      // the word of fresh memory
    std::string shown;       // the start-up line, when asked for
    int shownLines = 0;
    std::string err;
};

// Runs this same test binary as a child with only the printing test selected, and gathers the word
// from its stdout and the start-up lines from its stderr. CPUDEVICE_TEST_CHILD is what keeps that
// test from skipping itself.
ChildFill run_fill_child(const char* pinned) {
    TempDir dir;
    const ProcessResult r =
        run_program(self_path(), {"--gtest_filter=StrictChild.PrintsTheWordOfFreshMemory"}, dir.path(),
                    {{"CPUDEVICE_TEST_CHILD", "1"}, {"CPUDEVICE_CHECKS", "strict"}, {"CPUDEVICE_SHOW_FILL", "1"},
                     {"CPUDEVICE_FILL", pinned}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ChildFill f;
    f.err = r.err;
    const size_t at = r.out.find("fresh word 0x");
    EXPECT_NE(at, std::string::npos) << r.out;
    // "fresh word " is 11 characters long; the 10 after it are "0x" and eight digits, which stoul
    // accepts in base 16.
    if (at != std::string::npos) f.fresh = static_cast<uint32_t>(std::stoul(r.out.substr(at + 11, 10), nullptr, 16));
    const std::string line = "cpudevice: strict device memory fill ";
    // Each search starts one character past the last match, so all the lines are counted; `shown`
    // keeps the word of the last.
    for (size_t k = r.err.find(line); k != std::string::npos; k = r.err.find(line, k + 1)) {
        ++f.shownLines;
        f.shown = r.err.substr(k + line.size(), 10);
    }
    return f;
}

TEST(StrictFill, EachRunHasItsOwnSignallingNanUnlessPinnedAndShowsItOnceWhenAsked) {
    const ChildFill a = run_fill_child(""), b = run_fill_child("");
    for (const ChildFill* f : {&a, &b}) {
        EXPECT_TRUE(signalling_nan(f->fresh)) << std::hex << f->fresh;
        EXPECT_EQ(f->shownLines, 1) << f->err;
        char word[16];
        std::snprintf(word, sizeof word, "0x%08X", f->fresh);
        EXPECT_EQ(f->shown, word) << f->err;
    }
    EXPECT_NE(a.fresh, b.fresh);
    // A pinned word is taken as it is and need not be a NaN; lower-case digits are read too.
    EXPECT_EQ(run_fill_child("0x00c0ffee").fresh, 0x00C0FFEEu);
    // Nine hex digits don't fit in 32 bits. The value is to be ignored with a message, and the run
    // gets a signalling NaN of its own as if nothing were pinned.
    const ChildFill malformed = run_fill_child("0x123456789");
    EXPECT_TRUE(signalling_nan(malformed.fresh)) << std::hex << malformed.fresh;
    EXPECT_NE(malformed.err.find("ignoring CPUDEVICE_FILL=\"0x123456789\""), std::string::npos) << malformed.err;
}

// Each thread reads its word of the block's dynamic shared memory before anything wrote it, then
// writes its block's number there for the next block to find, were the memory handed on.
__global__ void read_shared_first(uint32_t* out) {
    DYNAMIC_SHARED(uint32_t, words);
    out[blockIdx.x * blockDim.x + threadIdx.x] = words[threadIdx.x];
    // Puts the reads of the whole block ahead of its first write.
    __syncthreads();
    words[threadIdx.x] = blockIdx.x;
}

TEST_F(Strict, DynamicSharedMemoryStartsAsTheFillInEveryBlock) {
    pin_fill();
    const int blocks = 4, threads = 64;
    DeviceBuffer<uint32_t> out(blocks * threads);
    LAUNCH(read_shared_first, dim3(blocks), dim3(threads), threads * sizeof(uint32_t))(out.p);
    const std::vector<uint32_t> words = out.download();
    // Were the memory handed on, blocks 1 to 3 would show 0, 1 and 2, the numbers left by the
    // block before.
    for (size_t i = 0; i < words.size(); ++i) ASSERT_EQ(words[i], kPinnedFill) << "block " << i / threads;
}

// 64 KiB of locals a thread: more than a GPU thread's local memory should hold.
__global__ void large_local_array(float* out) {
    // Volatile and the read at the end keep the compiler from removing the array. The largest
    // index read is 31 * 7 = 217, well inside it, so the only fault is its size on the stack.
    volatile float local[16384];
    for (int i = 0; i < 16384; ++i) local[i] = static_cast<float>(i);
    out[threadIdx.x] = local[threadIdx.x * 7];
}

TEST_F(Strict, AKernelOverflowingItsThreadStackIsReported) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's fibers have larger stacks, and its locals live apart";
#endif
    DeviceBuffer<float> out(32);
    // Either of the two blocks may overflow first, hence [01] for the block number. The fill isn't
    // pinned here, so any eight digits are accepted.
    EXPECT_EXIT(
        {
            LAUNCH(large_local_array, dim3(2), dim3(32))(out.p);
            cudaDeviceSynchronize();
        },
        ::testing::ExitedWithCode(kStrictStatus),
        "kernel .*large_local_array, block \\([01], 0, 0\\): a thread overflowed its stack at 0x[0-9a-f]+ \\(local "
        "variables too large for a GPU thread\\) \\(device memory fill 0x[0-9A-F]{8}\\)");
}

}  // namespace
