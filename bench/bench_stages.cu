// Windowing, principal components and the phase correlation on synthetic 512 x 512 x 200 and
// 500 x 500 x 200 cube pairs (and on a real cube when the shared data is present), next to the
// bare BLAS product and the plain memory pass that bound them; stages 1 and 2 of one cube at
// 512 x 512 x 200 and 1024 x 1024 x 200 beside their floors, one double product X^T X and one copy
// of the cube, measured in the same run.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <cublas_v2.h>
#include <cufft.h>
#include <cusolverDn.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "correlation.h"
#include "cube_dimensions.h"
#include "fft.h"
#include "pca.h"
#include "readmat_libmatio.h"
#include "windowing.h"

namespace {

constexpr int kSide = 512;
constexpr int kBands = 200;
constexpr int kHalf = 256;

// Smooth spatial patterns whose mixture changes from band to band, plus hashed noise: a cube
// with a spread-out spectrum of principal components.
std::vector<float> synthetic_cube(int rows, int columns, int bands, uint32_t seed) {
    std::vector<float> cube(static_cast<size_t>(rows) * columns * bands);
#pragma omp parallel for schedule(static)
    for (int b = 0; b < bands; ++b)
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c) {
                uint32_t h = seed ^ (static_cast<uint32_t>((b * rows + r) * columns + c) * 2654435761u);
                h ^= h >> 15;
                h *= 2246822519u;
                h ^= h >> 13;
                const double noise = (h & 0xffff) / 65536.0 - 0.5;
                const double v = 1000.0 + 2.0 * b + 300.0 * std::sin(0.031 * r * (1 + b % 7)) * std::cos(0.017 * c) +
                                 150.0 * std::cos(0.05 * (r + c) + 0.1 * b) + 20.0 * noise;
                cube[(static_cast<size_t>(b) * rows + r) * columns + c] = static_cast<float>(v);
            }
    return cube;
}

float* device_copy(const float* host, size_t n) {
    float* d = nullptr;
    if (cudaMalloc(&d, n * sizeof(float)) != cudaSuccess ||
        cudaMemcpy(d, host, n * sizeof(float), cudaMemcpyHostToDevice) != cudaSuccess) {
        fprintf(stderr, "bench: device allocation of %zu floats failed\n", n);
        exit(1);
    }
    return d;
}

struct CubePair {
    int rows, columns, bands;
    std::vector<float> host1, host2;
    float* pristine1;
    float* pristine2;
    float* work1;
    float* work2;
    size_t elements() const { return static_cast<size_t>(rows) * columns * bands; }
};

CubePair make_pair(int rows, int columns, int bands, std::vector<float> host1, std::vector<float> host2) {
    CubePair p{rows, columns, bands, std::move(host1), std::move(host2), nullptr, nullptr, nullptr, nullptr};
    p.pristine1 = device_copy(p.host1.data(), p.elements());
    p.pristine2 = device_copy(p.host2.data(), p.elements());
    p.work1 = device_copy(p.host1.data(), p.elements());
    p.work2 = device_copy(p.host2.data(), p.elements());
    return p;
}

void release(CubePair& p) {
    for (float* d : {p.pristine1, p.pristine2, p.work1, p.work2}) cudaFree(d);
    p = CubePair{};
}

// The synthetic pair of the given side, kept until a pair of another side is asked for.
CubePair& synthetic_pair(int side) {
    static CubePair pair{};
    if (pair.rows != side) {
        release(pair);
        pair = make_pair(side, side, kBands, synthetic_cube(side, side, kBands, 1), synthetic_cube(side, side, kBands, 2));
    }
    return pair;
}

CubePair& mosaic_pair(const std::string& path) {
    static CubePair pair = [&] {
        int rows = 0, columns = 0, bands = 0;
        float* host = importMATFile(path.c_str(), &rows, &columns, &bands);
        std::vector<float> cube(host, host + static_cast<size_t>(rows) * columns * bands);
        free(host);
        return make_pair(rows, columns, bands, cube, cube);
    }();
    return pair;
}

void restore(const CubePair& p) {
    cudaMemcpy(p.work1, p.pristine1, p.elements() * sizeof(float), cudaMemcpyDeviceToDevice);
    cudaMemcpy(p.work2, p.pristine2, p.elements() * sizeof(float), cudaMemcpyDeviceToDevice);
}

void set_run_dimensions(const CubePair& p) {
    ROWS = ROWS2 = p.rows;
    COLUMNS = COLUMNS2 = p.columns;
    BANDS = BANDS2 = p.bands;
}

cublasHandle_t cublas() {
    static cublasHandle_t handle = [] {
        cublasHandle_t h = nullptr;
        cublasCreate_v2(&h);
        return h;
    }();
    return handle;
}

void label(benchmark::State& state, const CubePair& p) {
    state.SetLabel(std::to_string(p.rows) + "x" + std::to_string(p.columns) + "x" + std::to_string(p.bands));
}

// A read-multiply-write of both cubes by the window as a plain loop in memory order with the
// weights tabulated: what a memory-bound pass costs on this machine.
void windowing_plain_loop(benchmark::State& state, CubePair& p) {
    const auto weight = [](int i, int n) {
        return 0.42 - 0.5 * std::cos(i * 6.283185307179586 / (n - 1)) + 0.08 * std::cos(i * 12.566370614359172 / (n - 1));
    };
    std::vector<double> wr(p.rows), wc(p.columns);
    for (int r = 0; r < p.rows; ++r) wr[r] = weight(r, p.rows);
    for (int c = 0; c < p.columns; ++c) wc[c] = weight(c, p.columns);
    const size_t band = static_cast<size_t>(p.rows) * p.columns;
    for (auto _ : state) {
        state.PauseTiming();
        restore(p);
        state.ResumeTiming();
        float* a = p.work1;
        float* b = p.work2;
#pragma omp parallel for schedule(static) collapse(2)
        for (int k = 0; k < p.bands; ++k)
            for (int r = 0; r < p.rows; ++r) {
                const size_t row = k * band + static_cast<size_t>(r) * p.columns;
                for (int c = 0; c < p.columns; ++c) {
                    const double w = wr[r] * wc[c];
                    a[row + c] = static_cast<float>(a[row + c] * w);
                    b[row + c] = static_cast<float>(b[row + c] * w);
                }
            }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 2 * 2 * static_cast<int64_t>(p.elements() * sizeof(float)));
    label(state, p);
}

// Stage 2 for one cube: solver initialisation, centring, cross-product, SVD, projection.
void pca(benchmark::State& state, CubePair& p) {
    float* d_out = nullptr;
    cudaMalloc(&d_out, static_cast<size_t>(p.rows) * p.columns * kComponents * sizeof(float));
    for (auto _ : state) {
        state.PauseTiming();
        restore(p);
        state.ResumeTiming();
        cusolverDnHandle_t solver = init_cusolver(p.host1.data());
        PCA(p.work1, d_out, p.rows, p.columns, p.bands, kComponents, solver, cublas());
        cudaDeviceSynchronize();
        state.PauseTiming();
        cusolverDnDestroy(solver);
        state.ResumeTiming();
    }
    cudaFree(d_out);
    label(state, p);
}

void pca_centring(benchmark::State& state, CubePair& p) {
    for (auto _ : state) {
        center_data_TIPOPCA_gpu(p.work1, p.bands, p.rows * p.columns, cublas());
        cudaDeviceSynchronize();
    }
    state.SetBytesProcessed(state.iterations() * 3 * static_cast<int64_t>(p.elements() * sizeof(float)));
    label(state, p);
}

void pca_decomposition_and_projection(benchmark::State& state, CubePair& p) {
    cusolverDnHandle_t solver = init_cusolver(p.host1.data());
    center_data_TIPOPCA_gpu(p.work1, p.bands, p.rows * p.columns, cublas());
    float* d_out = nullptr;
    cudaMalloc(&d_out, static_cast<size_t>(p.rows) * p.columns * kComponents * sizeof(float));
    for (auto _ : state) {
        pcas_no_iterativo_gpu(p.work1, d_out, p.bands, p.rows * p.columns, kComponents, cublas(), solver);
        cudaDeviceSynchronize();
    }
    cudaFree(d_out);
    cusolverDnDestroy(solver);
    label(state, p);
}

// The cross-product of the PCA as one bare OpenBLAS call: the floor of the reduction.
void sgemm_cross_product(benchmark::State& state, CubePair& p) {
    const int P = p.rows * p.columns;
    std::vector<float> C(static_cast<size_t>(p.bands) * p.bands);
    for (auto _ : state) {
        cblas_sgemm(CblasColMajor, CblasTrans, CblasNoTrans, p.bands, p.bands, P, -1.0f / (P - 1), p.host1.data(), P,
                    p.host1.data(), P, 0.0f, C.data(), p.bands);
        benchmark::DoNotOptimize(C.data());
    }
    state.SetItemsProcessed(state.iterations() * 2 * static_cast<int64_t>(P) * p.bands * p.bands);
    label(state, p);
}

// Stages 1 and 2 of a run on a pair: solver, each cube uploaded, windowed, reduced and released.
void windowing_and_pca(benchmark::State& state, CubePair& p) {
    set_run_dimensions(p);
    for (auto _ : state) {
        cusolverDnHandle_t solver = nullptr;
        float* d_pca1 = nullptr;
        float* d_pca2 = nullptr;
        reduce_cubes(p.host1.data(), BANDS, p.host2.data(), BANDS2, kComponents, cublas(), &solver, &d_pca1, &d_pca2);
        cudaDeviceSynchronize();
        state.PauseTiming();
        cudaFree(d_pca1);
        cudaFree(d_pca2);
        cusolverDnDestroy(solver);
        state.ResumeTiming();
    }
    label(state, p);
}

// h x h frames for the correlation and its pieces.
struct Frames {
    cufftComplex* pristineA;
    cufftComplex* pristineB;
    cufftComplex* a;
    cufftComplex* b;
    size_t bytes;
};

Frames& correlation_frames() {
    static Frames f = [] {
        const size_t n = static_cast<size_t>(kHalf) * kHalf;
        std::vector<cufftComplex> host(n);
        for (size_t i = 0; i < n; ++i)
            host[i] = make_cuFloatComplex(static_cast<float>(std::sin(0.001 * i * i)), 0.0f);
        Frames fr{nullptr, nullptr, nullptr, nullptr, n * sizeof(cufftComplex)};
        for (cufftComplex** d : {&fr.pristineA, &fr.pristineB, &fr.a, &fr.b}) {
            cudaMalloc(d, fr.bytes);
            cudaMemcpy(*d, host.data(), fr.bytes, cudaMemcpyHostToDevice);
        }
        create_fft_plans(2 * kHalf);
        return fr;
    }();
    return f;
}

void restore(const Frames& f) {
    cudaMemcpy(f.a, f.pristineA, f.bytes, cudaMemcpyDeviceToDevice);
    cudaMemcpy(f.b, f.pristineB, f.bytes, cudaMemcpyDeviceToDevice);
}

void BM_PhaseCorrelation(benchmark::State& state) {
    Frames& f = correlation_frames();
    for (auto _ : state) {
        state.PauseTiming();
        restore(f);
        state.ResumeTiming();
        correlacionGPU(f.a, f.b, kHalf, kHalf);
        cudaDeviceSynchronize();
    }
}

void BM_FFT2D_Forward(benchmark::State& state) {
    Frames& f = correlation_frames();
    restore(f);
    for (auto _ : state) cufftExecC2C(cuFFT_halfNH, f.a, f.a, CUFFT_FORWARD);
}

void BM_QuadrantShift(benchmark::State& state) {
    Frames& f = correlation_frames();
    for (auto _ : state) fftshift2DGPU_intermedia(f.a, kHalf, kHalf);
    state.SetBytesProcessed(state.iterations() * 2 * static_cast<int64_t>(f.bytes));
}

void BM_CrossPower(benchmark::State& state) {
    Frames& f = correlation_frames();
    restore(f);
    const int blocks = iDivUp(kHalf, 16) * iDivUp(kHalf, 16);
    for (auto _ : state) LAUNCH(kernel_correlacion, dim3(blocks, 1, 1), dim3(256, 1, 1))(f.a, f.b, kHalf);
    state.SetBytesProcessed(state.iterations() * 3 * static_cast<int64_t>(f.bytes));
}

void BM_Modulus(benchmark::State& state) {
    Frames& f = correlation_frames();
    restore(f);
    const int blocks = iDivUp(kHalf, 16) * iDivUp(kHalf, 16);
    for (auto _ : state) LAUNCH(modulo2DGPU, dim3(blocks, 1, 1), dim3(256, 1, 1))(f.b, kHalf, kHalf);
    state.SetBytesProcessed(state.iterations() * 2 * static_cast<int64_t>(f.bytes));
}

}  // namespace

BENCHMARK(BM_PhaseCorrelation)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FFT2D_Forward)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_QuadrantShift)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CrossPower)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Modulus)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One synthetic cube of the given side on the device, its pristine copy, and a work copy; kept
// until a cube of another side is asked for (two cubes of 1024 x 1024 x 200 take 1.6 GB).
struct OneCube {
    int side = 0;
    std::vector<float> host;
    float* pristine = nullptr;
    float* work = nullptr;
    size_t elements() const { return static_cast<size_t>(side) * side * kBands; }
};

OneCube& one_cube(int side) {
    static OneCube cube;
    if (cube.side != side) {
        cudaFree(cube.pristine);
        cudaFree(cube.work);
        cube.side = side;
        cube.host = synthetic_cube(side, side, kBands, 1);
        cube.pristine = device_copy(cube.host.data(), cube.elements());
        cube.work = device_copy(cube.host.data(), cube.elements());
    }
    return cube;
}

void one_cube_label(benchmark::State& state, const OneCube& cube) {
    state.SetLabel(std::to_string(cube.side) + "x" + std::to_string(cube.side) + "x" + std::to_string(kBands));
}

// Stages 1 and 2 of one cube: its window, centring, covariance, decomposition and projection.
void BM_WindowingAndPcaOneCube(benchmark::State& state) {
    OneCube& cube = one_cube(static_cast<int>(state.range(0)));
    ROWS = ROWS2 = COLUMNS = COLUMNS2 = cube.side;
    BANDS = BANDS2 = kBands;
    float* d_out = nullptr;
    cudaMalloc(&d_out, static_cast<size_t>(cube.side) * cube.side * kComponents * sizeof(float));
    cusolverDnHandle_t solver = init_cusolver(cube.host.data());
    for (auto _ : state) {
        state.PauseTiming();
        cudaMemcpy(cube.work, cube.pristine, cube.elements() * sizeof(float), cudaMemcpyDeviceToDevice);
        state.ResumeTiming();
        PCA(cube.work, d_out, cube.side, cube.side, kBands, kComponents, solver, cublas(), true);
        cudaDeviceSynchronize();
    }
    cusolverDnDestroy(solver);
    cudaFree(d_out);
    one_cube_label(state, cube);
}

// The floor of the covariance: X^T X of the cube widened to double on the device, one cuBLAS
// product (the platform's tiles on the host pool; OpenBLAS's own threads beside the pool's
// idle ones took ten times as long).
void BM_DgemmCrossProductFloor(benchmark::State& state) {
    OneCube& cube = one_cube(static_cast<int>(state.range(0)));
    const int pixels = cube.side * cube.side;
    const std::vector<double> wide(cube.host.begin(), cube.host.end());
    double* d_wide = nullptr;
    double* d_C = nullptr;
    cudaMalloc(&d_wide, wide.size() * sizeof(double));
    cudaMalloc(&d_C, static_cast<size_t>(kBands) * kBands * sizeof(double));
    cudaMemcpy(d_wide, wide.data(), wide.size() * sizeof(double), cudaMemcpyHostToDevice);
    const double one = 1.0;
    const double zero = 0.0;
    for (auto _ : state) {
        cublasDgemm_v2(cublas(), CUBLAS_OP_T, CUBLAS_OP_N, kBands, kBands, pixels, &one, d_wide, pixels, d_wide,
                       pixels, &zero, d_C, kBands);
        cudaDeviceSynchronize();
    }
    cudaFree(d_C);
    cudaFree(d_wide);
    one_cube_label(state, cube);
}

// The floor of a pass over the cube: one copy of it, read and written once, on all cores.
void BM_CubeCopyFloor(benchmark::State& state) {
    OneCube& cube = one_cube(static_cast<int>(state.range(0)));
    const long pieces = 4 * omp_get_max_threads();
    const size_t piece = (cube.elements() + pieces - 1) / pieces;
    for (auto _ : state) {
#pragma omp parallel for schedule(static)
        for (long i = 0; i < pieces; ++i) {
            const size_t first = std::min(cube.elements(), i * piece);
            const size_t count = std::min(cube.elements() - first, piece);
            std::memcpy(cube.work + first, cube.pristine + first, count * sizeof(float));
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 2 * static_cast<int64_t>(cube.elements() * sizeof(float)));
    one_cube_label(state, cube);
}

// The stage and its floors side by side, the smaller cube first.
BENCHMARK(BM_WindowingAndPcaOneCube)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DgemmCrossProductFloor)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CubeCopyFloor)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WindowingAndPcaOneCube)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DgemmCrossProductFloor)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CubeCopyFloor)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

using CubeBenchmark = void (*)(benchmark::State&, CubePair&);

const struct {
    const char* name;
    CubeBenchmark run;
} kCubeBenchmarks[] = {
    {"WindowingPlainLoop", windowing_plain_loop},
    {"PCA", pca},
    {"PCA_Centring", pca_centring},
    {"PCA_DecompositionAndProjection", pca_decomposition_and_projection},
    {"SgemmCrossProduct", sgemm_cross_product},
    {"WindowingAndPCA", windowing_and_pca},
};

int main(int argc, char** argv) {
    // 512 is the side asked for; 500 shows the same work without power-of-two band strides.
    for (int side : {kSide, 500})
        for (const auto& b : kCubeBenchmarks)
            benchmark::RegisterBenchmark(("BM_" + std::string(b.name) + "/synthetic" + std::to_string(side)).c_str(),
                                         [=](benchmark::State& state) { b.run(state, synthetic_pair(side)); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
    const std::string mosaic = std::string(DATA_DIR) + "/abu-mosaic-300.mat";
    if (FILE* f = fopen(mosaic.c_str(), "rb")) {
        fclose(f);
        for (const auto& b : kCubeBenchmarks)
            benchmark::RegisterBenchmark(("BM_" + std::string(b.name) + "/mosaic").c_str(),
                                         [=](benchmark::State& state) { b.run(state, mosaic_pair(mosaic)); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
