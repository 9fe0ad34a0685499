// Cost of one zoomed transform against the two bare FFTs inside it, of its element-wise parts,
// and of one whole log-polar spectrum.
#include <benchmark/benchmark.h>
#include <cufft.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "fft.h"
#include "frft.h"
#include "logpolar.h"

namespace {

cufftComplex* random_frame(int side, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<cufftComplex> h(static_cast<size_t>(side) * side);
    for (auto& z : h) z = make_cuComplex(value(gen), 0.0f);
    cufftComplex* d = nullptr;
    cudaMalloc(&d, h.size() * sizeof(cufftComplex));
    cudaMemcpy(d, h.data(), h.size() * sizeof(cufftComplex), cudaMemcpyHostToDevice);
    return d;
}

// Plans and tables of a run of side NH, as the driver builds them.
struct Run {
    int NH;
    double* h_rho;
    explicit Run(int side) : NH(side) {
        create_fft_plans(NH);
        fill_highpass_table(NH);
        h_rho = build_logpolar_tables(NH);
        initFRFTexps(NH);
    }
    ~Run() {
        destroy_frft_tables();
        destroy_highpass_table();
        destroy_logpolar_tables();
        free(h_rho);
        destroy_fft_plans();
    }
};

// The image is restored outside the timed region: repeated in-place transforms would overflow.
void BM_FRFT2D(benchmark::State& state) {
    Run run(static_cast<int>(state.range(0)));
    const size_t bytes = static_cast<size_t>(run.NH) * run.NH * sizeof(cufftComplex);
    cufftComplex* original = random_frame(run.NH, 1);
    cufftComplex* image = random_frame(run.NH, 1);
    for (auto _ : state) {
        FRFT2D_GPU(image, image, run.NH, 1);
        state.PauseTiming();
        cudaMemcpy(image, original, bytes, cudaMemcpyDeviceToDevice);
        state.ResumeTiming();
    }
    cudaFree(image);
    cudaFree(original);
}

void BM_FRFT2D_BareFFTs(benchmark::State& state) {
    Run run(static_cast<int>(state.range(0)));
    const int side = 2 * run.NH;
    const size_t bytes = static_cast<size_t>(side) * side * sizeof(cufftComplex);
    cufftComplex* original = random_frame(side, 2);
    cufftComplex* pad = random_frame(side, 2);
    for (auto _ : state) {
        cufftExecC2C(FRFTplan2d, pad, pad, CUFFT_FORWARD);
        cufftExecC2C(FRFTplan2d, pad, pad, CUFFT_INVERSE);
        state.PauseTiming();
        cudaMemcpy(pad, original, bytes, cudaMemcpyDeviceToDevice);
        state.ResumeTiming();
    }
    cudaFree(pad);
    cudaFree(original);
}

// Two full-grid chirp products on the padded buffer (the transform has one, and a chirp product
// in each of its padding and unpadding launches).
void BM_FRFT2D_ChirpProduct(benchmark::State& state) {
    Run run(static_cast<int>(state.range(0)));
    const int side = 2 * run.NH;
    cufftComplex* pad = random_frame(side, 3);
    const dim3 grid(side / 16, side / 16, 1), block(16, 16, 1);
    for (auto _ : state) {
        LAUNCH(prod_dexp, grid, block)(pad, dout, side, side);
        LAUNCH(prod_dexp, grid, block)(pad, dout + side, side, side);
    }
    cudaFree(pad);
}

// The zero-filled scratch of one transform: allocation, clearing, release.
void BM_FRFT2D_Scratch(benchmark::State& state) {
    const int side = 2 * static_cast<int>(state.range(0));
    const size_t bytes = static_cast<size_t>(side) * side * sizeof(cufftComplex);
    for (auto _ : state) {
        cufftComplex* pad = nullptr;
        cudaMalloc(&pad, bytes);
        cudaMemset(pad, 0, bytes);
        cudaFree(pad);
    }
}

void BM_LogPolar(benchmark::State& state) {
    Run run(static_cast<int>(state.range(0)));
    const int h = run.NH / 2;
    cufftComplex* image = random_frame(run.NH, 4);
    cufftComplex* work = random_frame(run.NH, 5);
    cufftComplex* backup = random_frame(run.NH, 6);
    cufftComplex* out = random_frame(h, 7);
    for (auto _ : state) logPolar_frftGPU(image, out, run.NH, run.NH, h, h, work, backup);
    for (cufftComplex* p : {image, work, backup, out}) cudaFree(p);
}

// One layer's texture and sampling launch, the part of the log-polar spectrum beyond its transforms.
void BM_LogPolar_Sampling(benchmark::State& state) {
    Run run(static_cast<int>(state.range(0)));
    const int h = run.NH / 2;
    cufftComplex* frame = random_frame(run.NH, 8);
    cufftComplex* out = random_frame(h, 9);
    const dim3 grid(iDivUp(h, 16), iDivUp(h, 16), 1), block(16, 16, 1);
    for (auto _ : state) {
        initTexture(frame, run.NH, run.NH);
        LAUNCH(logpolarGPU, grid, block)(frame, out, d_rholX, d_rholY, a[0], double(run.NH), double(run.NH),
                                         double(run.NH / 2), double(run.NH / 2), h, coeffs);
        destroy_logpolar_array();
    }
    cudaFree(frame);
    cudaFree(out);
}

}  // namespace

BENCHMARK(BM_FRFT2D)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FRFT2D_BareFFTs)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FRFT2D_ChirpProduct)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FRFT2D_Scratch)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LogPolar)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LogPolar_Sampling)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
