// Cost of the CPU launcher on element-wise kernels against the plain loops it replaces.
#include <benchmark/benchmark.h>
#include <cufft.h>
#include <device_launch.h>

#include <vector>

namespace {

__global__ void scale_add(float* a, const float* b, float s, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) a[i] = a[i] * s + b[i];
}

__global__ void complex_multiply(cufftComplex* a, const cufftComplex* b, float s, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) {
        const cufftComplex x = a[i], y = b[i];
        a[i] = cufftComplex{(x.x * y.x - x.y * y.y) * s, (x.x * y.y + x.y * y.x) * s};
    }
}

inline void scale_add_one(float* a, const float* b, float s, int i) { a[i] = a[i] * s + b[i]; }

inline void complex_multiply_one(cufftComplex* a, const cufftComplex* b, float s, int i) {
    const cufftComplex x = a[i], y = b[i];
    a[i] = cufftComplex{(x.x * y.x - x.y * y.y) * s, (x.x * y.y + x.y * y.x) * s};
}

constexpr int kBlock = 256;
constexpr float kScale = 0.999f;

template <class T>
struct Buffers {
    T* a = nullptr;
    T* b = nullptr;
    explicit Buffers(int n) {
        cudaMalloc(&a, sizeof(T) * n);
        cudaMalloc(&b, sizeof(T) * n);
        std::vector<T> h(n);
        for (int i = 0; i < n; ++i) reinterpret_cast<float*>(&h[i])[0] = 1.0f + 1e-3f * (i % 97);
        cudaMemcpy(a, h.data(), sizeof(T) * n, cudaMemcpyHostToDevice);
        cudaMemcpy(b, h.data(), sizeof(T) * n, cudaMemcpyHostToDevice);
    }
    ~Buffers() {
        cudaFree(a);
        cudaFree(b);
    }
};

void report(benchmark::State& state, size_t bytesPerElement) {
    const int64_t n = state.range(0);
    state.SetItemsProcessed(state.iterations() * n);
    state.SetBytesProcessed(state.iterations() * n * static_cast<int64_t>(bytesPerElement));
}

void BM_ScaleAdd_Launch(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Buffers<float> buf(n);
    for (auto _ : state) {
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
        for (int i = 0; i < n; ++i) scale_add_one(a, b, kScale, i);
        benchmark::ClobberMemory();
    }
    report(state, 3 * sizeof(float));
}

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

}  // namespace

BENCHMARK(BM_ScaleAdd_Launch)->Arg(1 << 14)->Arg(1 << 20)->Arg(1 << 22)->UseRealTime();
BENCHMARK(BM_ScaleAdd_OpenMP)->Arg(1 << 14)->Arg(1 << 20)->Arg(1 << 22)->UseRealTime();
BENCHMARK(BM_ScaleAdd_Serial)->Arg(1 << 14)->Arg(1 << 20)->Arg(1 << 22)->UseRealTime();
BENCHMARK(BM_ComplexMultiply_Launch)->Arg(1 << 14)->Arg(1 << 20)->Arg(1 << 22)->UseRealTime();
BENCHMARK(BM_ComplexMultiply_OpenMP)->Arg(1 << 14)->Arg(1 << 20)->Arg(1 << 22)->UseRealTime();
BENCHMARK(BM_ComplexMultiply_Serial)->Arg(1 << 14)->Arg(1 << 20)->Arg(1 << 22)->UseRealTime();

BENCHMARK_MAIN();
