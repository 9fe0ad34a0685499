// In-place 2-D complex FFT: the platform's cufftExecC2C against FFTW called directly with a
// measured plan and with an estimated plan, both on all cores through FFTW's OpenMP threads.
// Every iteration starts from the same input, copied in while the clock is paused.
#include <benchmark/benchmark.h>
#include <cuda_runtime.h>
#include <cufft.h>
#include <fftw3.h>
#include <omp.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

std::vector<cufftComplex> random_frame(int n) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<cufftComplex> v(static_cast<size_t>(n) * n);
    for (auto& z : v) z = make_cuComplex(u(rng), u(rng));
    return v;
}

void set_counters(benchmark::State& state, int n) {
    state.counters["threads"] = omp_get_max_threads();
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n) * n);
}

void BM_CufftExecC2C(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const auto input = random_frame(n);
    const size_t bytes = input.size() * sizeof(cufftComplex);
    cufftComplex* d = nullptr;
    cufftHandle plan;
    if (cudaMalloc(&d, bytes) != cudaSuccess || cufftPlan2d(&plan, n, n, CUFFT_C2C) != CUFFT_SUCCESS) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        cudaMemcpy(d, input.data(), bytes, cudaMemcpyHostToDevice);
        state.ResumeTiming();
        if (cufftExecC2C(plan, d, d, CUFFT_FORWARD) != CUFFT_SUCCESS) state.SkipWithError("execution failed");
    }
    set_counters(state, n);
    cufftDestroy(plan);
    cudaFree(d);
}

void run_fftw(benchmark::State& state, unsigned flags) {
    static const bool threadsReady = fftwf_init_threads() != 0;
    const int n = static_cast<int>(state.range(0));
    const auto input = random_frame(n);
    const size_t bytes = input.size() * sizeof(cufftComplex);
    auto* d = static_cast<fftwf_complex*>(fftwf_malloc(bytes));
    if (!d) {
        state.SkipWithError("allocation failed");
        return;
    }
    // Threads for this plan only: the platform's own plans are single-threaded FFTW plans.
    fftwf_plan_with_nthreads(threadsReady ? omp_get_max_threads() : 1);
    fftwf_plan plan = fftwf_plan_dft_2d(n, n, d, d, FFTW_FORWARD, flags);
    fftwf_plan_with_nthreads(1);
    if (!plan) {
        fftwf_free(d);
        state.SkipWithError("planning failed");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(d, input.data(), bytes);
        state.ResumeTiming();
        fftwf_execute(plan);
    }
    set_counters(state, n);
    fftwf_destroy_plan(plan);
    fftwf_free(d);
    // Measured wisdom would otherwise shape later estimate plans of the same shapes.
    fftwf_forget_wisdom();
}

void BM_FftwMeasure(benchmark::State& state) { run_fftw(state, FFTW_MEASURE); }
void BM_FftwEstimate(benchmark::State& state) { run_fftw(state, FFTW_ESTIMATE); }

}  // namespace

BENCHMARK(BM_CufftExecC2C)->Arg(512)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FftwMeasure)->Arg(512)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FftwEstimate)->Arg(512)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
