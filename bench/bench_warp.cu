// The registration's two cubic warps of a float32 plane, a resize about the centre and a rotation
// with the centring shifts, on planes of 512 and 1024 pixels a side, beside a copy of the plane:
// the memory pass that bounds them.
#include <benchmark/benchmark.h>
#include <cuda_runtime.h>
#include <npp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// The factor and angle of warpgen's usual test pair.
constexpr double kFactor = 1.1;
constexpr double kAngle = 20.0;

struct Planes {
    int side;
    float* src = nullptr;
    float* dst = nullptr;
    explicit Planes(int s) : side(s) {
        const size_t n = static_cast<size_t>(s) * s;
        std::vector<float> host(n);
        for (size_t i = 0; i < n; ++i)
            host[i] = static_cast<float>(100.0 * std::sin(0.013 * static_cast<double>(i % s)) *
                                         std::cos(0.021 * static_cast<double>(i / s))) +
                      static_cast<float>(i % 7);
        if (cudaMalloc(&src, n * sizeof(float)) != cudaSuccess || cudaMalloc(&dst, n * sizeof(float)) != cudaSuccess ||
            cudaMemcpy(src, host.data(), n * sizeof(float), cudaMemcpyHostToDevice) != cudaSuccess) {
            fprintf(stderr, "bench: device allocation of two %d x %d planes failed\n", s, s);
            exit(1);
        }
        cudaMemset(dst, 0, n * sizeof(float));
    }
    ~Planes() {
        cudaFree(src);
        cudaFree(dst);
    }
    size_t bytes() const { return static_cast<size_t>(side) * side * sizeof(float); }
    int step() const { return side * static_cast<int>(sizeof(float)); }
    NppiSize size() const { return NppiSize{side, side}; }
    NppiRect whole() const { return NppiRect{0, 0, side, side}; }
};

void report(benchmark::State& state, const Planes& p) {
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(p.side) * p.side);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(p.bytes()));
}

void BM_Warp_Copy(benchmark::State& state) {
    Planes p(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        cudaMemcpy(p.dst, p.src, p.bytes(), cudaMemcpyDeviceToDevice);
        cudaDeviceSynchronize();
    }
    report(state, p);
}

// Scaled about the centre: the shift (W - (int)(W f)) / 2, halved as integers, of the registration.
void BM_Warp_ResizeCubic(benchmark::State& state) {
    Planes p(static_cast<int>(state.range(0)));
    const double shift = static_cast<double>((p.side - static_cast<int>(p.side * kFactor)) / 2);
    for (auto _ : state) {
        nppiResizeSqrPixel_32f_C1R(p.src, p.size(), p.step(), p.whole(), p.dst, p.step(), p.whole(), kFactor,
                                   kFactor, shift, shift, NPPI_INTER_CUBIC);
        cudaDeviceSynchronize();
    }
    report(state, p);
}

// Rotated about the centre: the shifts centre the rotated bounding box on the plane.
void BM_Warp_RotateCubic(benchmark::State& state) {
    Planes p(static_cast<int>(state.range(0)));
    double box[2][2];
    nppiGetRotateBound(p.whole(), box, kAngle, 0.0, 0.0);
    const int boundWidth = static_cast<int>(std::ceil(box[1][0] - box[0][0] + 1));
    const int boundHeight = static_cast<int>(std::ceil(box[1][1] - box[0][1] + 1));
    const double xShift = -box[0][0] - static_cast<double>((boundWidth - p.side) / 2);
    const double yShift = -box[0][1] - static_cast<double>((boundHeight - p.side) / 2);
    for (auto _ : state) {
        nppiRotate_32f_C1R(p.src, p.size(), p.step(), p.whole(), p.dst, p.step(), p.whole(), kAngle, xShift, yShift,
                           NPPI_INTER_CUBIC);
        cudaDeviceSynchronize();
    }
    report(state, p);
}

}  // namespace

BENCHMARK(BM_Warp_Copy)->Arg(512)->Arg(1024)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Warp_ResizeCubic)->Arg(512)->Arg(1024)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Warp_RotateCubic)->Arg(512)->Arg(1024)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
