// Cost of the CPU launcher on element-wise kernels against the plain loops it replaces.
#include <benchmark/benchmark.h>
#include <cufft.h>
#include <device_launch.h>

#include <sys/resource.h>

#include <chrono>
#include <vector>

namespace {

// Device form of a[i] = a[i] * s + b[i], one thread per element. The launches round the block
// count up, so the last block can reach past the data and the guard drops the excess: n = 1000
// with blocks of 256 gives 4 blocks, 1024 threads, of which 24 do nothing.
__global__ void scale_add(float* a, const float* b, float s, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) a[i] = a[i] * s + b[i];
}

// In-place complex product scaled by s; the bound on i serves the same rounded-up grid as in
// scale_add.
__global__ void complex_multiply(cufftComplex* a, const cufftComplex* b, float s, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) {
        const cufftComplex x = a[i], y = b[i];
        a[i] = cufftComplex{(x.x * y.x - x.y * y.y) * s, (x.x * y.y + x.y * y.x) * s};
    }
}

// Loop body shared by the OpenMP and serial variants. Its arithmetic must stay equal to that of
// scale_add, or the timings would compare different work.
inline void scale_add_one(float* a, const float* b, float s, int i) { a[i] = a[i] * s + b[i]; }

// Host counterpart of complex_multiply, to be kept in step with it for the same reason.
inline void complex_multiply_one(cufftComplex* a, const cufftComplex* b, float s, int i) {
    const cufftComplex x = a[i], y = b[i];
    a[i] = cufftComplex{(x.x * y.x - x.y * y.y) * s, (x.x * y.y + x.y * y.x) * s};
}

constexpr int kBlock = 256;
// Being below 1, it keeps scale_add bounded however many iterations run on the same buffer: a
// settles towards b / (1 - 0.999), about 1000 times b.
constexpr float kScale = 0.999f;

// Owns the two operand arrays of a benchmark and frees them on scope exit. It is built before the
// timing loop, so allocation and filling are not measured.
template <class T>
struct Buffers {
    T* a = nullptr;
    T* b = nullptr;
    explicit Buffers(int n) {
        cudaMalloc(&a, sizeof(T) * n);
        cudaMalloc(&b, sizeof(T) * n);
        std::vector<T> h(n);
        // Writes only the first float of each element: the whole value for float, the real part
        // for cufftComplex, whose imaginary part stays at the vector's zero. Values repeat every
        // 97 elements, from 1.0 up to 1.096.
        for (int i = 0; i < n; ++i) reinterpret_cast<float*>(&h[i])[0] = 1.0f + 1e-3f * (i % 97);
        cudaMemcpy(a, h.data(), sizeof(T) * n, cudaMemcpyHostToDevice);
        cudaMemcpy(b, h.data(), sizeof(T) * n, cudaMemcpyHostToDevice);
    }
    ~Buffers() {
        cudaFree(a);
        cudaFree(b);
    }
};

// Must run after the timing loop, when the iteration count is final. Callers pass three element
// sizes, for reading a, reading b and writing a: 12 bytes for float, so n = 16384 counts 196608
// bytes an iteration.
void report(benchmark::State& state, size_t bytesPerElement) {
    const int64_t n = state.range(0);
    state.SetItemsProcessed(state.iterations() * n);
    state.SetBytesProcessed(state.iterations() * n * static_cast<int64_t>(bytesPerElement));
}

void BM_ScaleAdd_Launch(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Buffers<float> buf(n);
    for (auto _ : state) {
        // The ceiling division covers a partial last block; 1 << 20 elements make exactly 4096
        // blocks.
        LAUNCH(scale_add, (n + kBlock - 1) / kBlock, kBlock)(buf.a, buf.b, kScale, n);
        benchmark::ClobberMemory();
    }
    report(state, 3 * sizeof(float));
}

void BM_ScaleAdd_OpenMP(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Buffers<float> buf(n);
    for (auto _ : state) {
        float* a = buf.a;
        const float* b = buf.b;
#pragma omp parallel for schedule(static)
        // The static schedule splits the range evenly up front, so this baseline carries no cost
        // for handing out work dynamically.
        for (int i = 0; i < n; ++i) scale_add_one(a, b, kScale, i);
        benchmark::ClobberMemory();
    }
    report(state, 3 * sizeof(float));
}

// Single-threaded baseline: the same element function with neither launcher nor OpenMP.
void BM_ScaleAdd_Serial(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Buffers<float> buf(n);
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) scale_add_one(buf.a, buf.b, kScale, i);
        benchmark::ClobberMemory();
    }
    report(state, 3 * sizeof(float));
}

void BM_ComplexMultiply_Launch(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Buffers<cufftComplex> buf(n);
    for (auto _ : state) {
        LAUNCH(complex_multiply, (n + kBlock - 1) / kBlock, kBlock)(buf.a, buf.b, kScale, n);
        benchmark::ClobberMemory();
    }
    report(state, 3 * sizeof(cufftComplex));
}

void BM_ComplexMultiply_OpenMP(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Buffers<cufftComplex> buf(n);
    for (auto _ : state) {
        cufftComplex* a = buf.a;
        const cufftComplex* b = buf.b;
#pragma omp parallel for schedule(static)
        for (int i = 0; i < n; ++i) complex_multiply_one(a, b, kScale, i);
        benchmark::ClobberMemory();
    }
    report(state, 3 * sizeof(cufftComplex));
}

void BM_ComplexMultiply_Serial(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Buffers<cufftComplex> buf(n);
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) complex_multiply_one(buf.a, buf.b, kScale, i);
        benchmark::ClobberMemory();
    }
    report(state, 3 * sizeof(cufftComplex));
}

// A launch after host work of state.range(1) microseconds (a busy wait on the launching
// thread), as between the stages of a run: the launch's time, and the CPU time the whole process
// spent an iteration beyond the host work itself (the launch's own work, pool threads that
// spin, sleep and wake).
double process_cpu_seconds() {
    // RUSAGE_SELF adds up all threads of the process, user and system time, so a difference of two
    // readings can exceed the elapsed time when pool threads are busy.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

void BM_ScaleAdd_LaunchAfterPause(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const auto pause = std::chrono::microseconds(state.range(1));
    Buffers<float> buf(n);
    double pauses = 0.0;
    // Read after the buffers are filled, so that their set-up is not charged to the launches.
    const double cpuBefore = process_cpu_seconds();
    for (auto _ : state) {
        const auto hostWork = std::chrono::steady_clock::now();
        // Spinning rather than sleeping makes the wait consume CPU time equal to its length, which
        // the subtraction after the loop relies on. A pause of 0 leaves at the first test.
        while (std::chrono::steady_clock::now() - hostWork < pause) {
        }
        const auto start = std::chrono::steady_clock::now();
        LAUNCH(scale_add, (n + kBlock - 1) / kBlock, kBlock)(buf.a, buf.b, kScale, n);
        benchmark::ClobberMemory();
        const auto end = std::chrono::steady_clock::now();
        // Sums the wait as measured, including any overshoot past the requested pause.
        pauses += std::chrono::duration<double>(start - hostWork).count();
        // Only the launch is reported as iteration time; this needs UseManualTime at registration.
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    // For example, 1000 iterations with 0.05 s of waits and 0.08 s of process CPU time leave 0.03
    // s, reported as 30 microseconds an iteration.
    const double cpuBeyondPauses = process_cpu_seconds() - cpuBefore - pauses;
    state.counters["cpu_beyond_pause_us"] = 1e6 * cpuBeyondPauses / static_cast<double>(state.iterations());
}

// Four linearly filtered fetches per output element around a rotated, scaled position, as the
// cubic B-spline sampling does; 16 x 16 blocks over an n x n output.
__global__ void sample_four(cudaTextureObject_t tex, cufftComplex* out, int n, float c, float s) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    const int j = blockIdx.y * blockDim.y + threadIdx.y;
    if (i >= n || j >= n) return;
    // With n = 1024, c = 0.8 and s = 0.6, x runs from about -235 to 1197 on a texture 1024 wide,
    // so some fetches fall outside and depend on the clamp addressing.
    const float x = c * i - s * j + 0.37f * n, y = s * i + c * j + 0.11f * n;
    // The four positions lie one texel apart in x and y, and all of them enter the weighted sum
    // below, whose weights add up to 1.
    const float2 a = tex2D<float2>(tex, x - 0.4f, y - 0.3f), b = tex2D<float2>(tex, x + 0.6f, y - 0.3f);
    const float2 d = tex2D<float2>(tex, x - 0.4f, y + 0.7f), e = tex2D<float2>(tex, x + 0.6f, y + 0.7f);
    out[j * n + i] = cufftComplex{0.3f * a.x + 0.2f * b.x + 0.4f * d.x + 0.1f * e.x, 0.0f};
}

void BM_Texture_FourFetches(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int w = 1024;
    std::vector<cufftComplex> texels(static_cast<size_t>(w) * w);
    // As 1024 is 11 more than 1013, each row is the one above shifted by 11 values, so neighbours
    // differ in both directions.
    for (size_t k = 0; k < texels.size(); ++k) texels[k] = cufftComplex{static_cast<float>(k % 1013), 0.0f};
    // Two 32-bit float channels, matching both cufftComplex and the float2 that sample_four
    // fetches.
    const cudaChannelFormatDesc desc = cudaCreateChannelDesc(32, 32, 0, 0, cudaChannelFormatKindFloat);
    cudaArray_t array = nullptr;
    cudaMallocArray(&array, &desc, w, w);
    cudaMemcpy2DToArray(array, 0, 0, texels.data(), w * sizeof(cufftComplex), w * sizeof(cufftComplex), w,
                        cudaMemcpyHostToDevice);
    cudaResourceDesc res = {};
    res.resType = cudaResourceTypeArray;
    res.res.array.array = array;
    // Zero initialisation leaves normalized coordinates off, so sample_four addresses the texture
    // in texels.
    cudaTextureDesc td = {};
    td.addressMode[0] = td.addressMode[1] = cudaAddressModeClamp;
    td.filterMode = cudaFilterModeLinear;
    td.readMode = cudaReadModeElementType;
    cudaTextureObject_t tex = 0;
    cudaCreateTextureObject(&tex, &res, &td, nullptr);
    cufftComplex* out = nullptr;
    cudaMalloc(&out, sizeof(cufftComplex) * n * n);
    const dim3 block(16, 16), grid((n + 15) / 16, (n + 15) / 16);
    for (auto _ : state) {
        LAUNCH(sample_four, grid, block)(tex, out, n, 0.8f, 0.6f);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n * n * 4);  // fetches
    cudaFree(out);
    // The texture object goes before the array it reads from.
    cudaDestroyTextureObject(tex);
    cudaFreeArray(array);
}

}  // namespace

BENCHMARK(BM_Texture_FourFetches)->Arg(512)->Arg(1024)->UseRealTime();
// The smallest size equals kParallelKernelThreads in cpudevice_launch.h, so changing either moves
// this case relative to that threshold. Real time is used because the work is spread over several
// threads.
BENCHMARK(BM_ScaleAdd_Launch)->Arg(1 << 14)->Arg(1 << 20)->Arg(1 << 22)->UseRealTime();
// 256 x 256 floats: a frame a small pair's stages launch on, after pauses from none to longer
// than idle threads spin.
BENCHMARK(BM_ScaleAdd_LaunchAfterPause)
    ->ArgsProduct({{1 << 16}, {0, 5, 20, 50, 200, 1000}})
    ->UseManualTime();
BENCHMARK(BM_ScaleAdd_OpenMP)->Arg(1 << 14)->Arg(1 << 20)->Arg(1 << 22)->UseRealTime();
BENCHMARK(BM_ScaleAdd_Serial)->Arg(1 << 14)->Arg(1 << 20)->Arg(1 << 22)->UseRealTime();
BENCHMARK(BM_ComplexMultiply_Launch)->Arg(1 << 14)->Arg(1 << 20)->Arg(1 << 22)->UseRealTime();
BENCHMARK(BM_ComplexMultiply_OpenMP)->Arg(1 << 14)->Arg(1 << 20)->Arg(1 << 22)->UseRealTime();
BENCHMARK(BM_ComplexMultiply_Serial)->Arg(1 << 14)->Arg(1 << 20)->Arg(1 << 22)->UseRealTime();

BENCHMARK_MAIN();
