#include "frft.h"

#include <cstdio>
#include <cstdlib>

#include "fft.h"

const double a[kZoomLayers] = {1.0, 0.25, 0.0625, 0.015625};
double* etaNeta = nullptr;
cufftComplex* dexp = nullptr;
cufftComplex* dexp2 = nullptr;
cufftComplex* dout = nullptr;
cufftComplex* d_frftPad = nullptr;

namespace {

// Complex product with one fused multiply-add per component.
__device__ __forceinline__ cufftComplex cmul(cufftComplex p, cufftComplex q) {
    cufftComplex r;
    r.x = fmaf(p.x, q.x, -(p.y * q.y));
    r.y = fmaf(p.x, q.y, p.y * q.x);
    return r;
}

__device__ __forceinline__ cufftComplex conjugate(cufftComplex p) {
    cufftComplex r;
    r.x = p.x;
    r.y = -p.y;
    return r;
}

// exp(i*pi*t), the argument reduced exactly so that large t keeps its accuracy.
__device__ __forceinline__ cufftComplex unit_phase(double t) {
    cufftComplex r;
    r.x = static_cast<float>(cospi(t));
    r.y = static_cast<float>(sinpi(t));
    return r;
}

}  // namespace

__global__ void calcEtaNetaX(double stepX, double stepY, double* table, int N) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned j = blockIdx.y * blockDim.y + threadIdx.y;
    const double u = fma(static_cast<double>(i), stepX, -0.5);
    const double v = fma(static_cast<double>(j), stepY, -0.5);
    const double p = cospi(u);
    const double q = cospi(v);
    table[i * N + j] = fma(-p, q, 1.0) * fma(-p, q, 2.0);
}

void fill_highpass_table(int NH) {
    CUDA_CHECK(cudaMalloc(&etaNeta, static_cast<size_t>(NH) * NH * sizeof(double)));
    const double step = 1.0 / static_cast<double>(NH - 1);
    LAUNCH(calcEtaNetaX, tile_grid(NH, NH), tile_block())(step, step, etaNeta, NH);
}

void destroy_highpass_table() {
    cudaFree(etaNeta);
    etaNeta = nullptr;
}

__global__ void def_dexp(cufftComplex* E, cufftComplex* G, int N, double alpha) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned n = static_cast<unsigned>(N);
    const int k = static_cast<int>(i);
    if (i < 2 * n) {
        // The second half mirrors the first: E[N + m] = E[N - m].
        const int r = (i <= n) ? k : 2 * N - k;
        E[i] = unit_phase(static_cast<double>(r * r) * alpha / static_cast<double>(N));
    }
    int lag;
    if (i < n) {
        lag = k - N / 2;
    } else if (i < 2 * n) {
        lag = k - N / 2 - 2 * N;
    } else {
        return;
    }
    G[i] = unit_phase(static_cast<double>(lag * lag) * alpha / static_cast<double>(N));
}

void initFRFTexps(int N) {
    const int M = 2 * N;
    const dim3 block(kChirpThreads, 1, 1);
    const dim3 grid(iDivUp(M, kChirpThreads), 1, 1);

    cufftHandle plan;
    check_fft_plan(cufftPlan1d(&plan, M, CUFFT_C2C, 1));
    const size_t bytes = static_cast<size_t>(kZoomLayers) * M * sizeof(cufftComplex);
    cudaMalloc(&dexp, bytes);
    cudaMalloc(&dexp2, bytes);
    cudaMalloc(&dout, bytes);
    // The padded frame of every transform of the run, allocated once.
    cudaMalloc(&d_frftPad, static_cast<size_t>(M) * M * sizeof(cufftComplex));
    // A table that did not fit would be a null pointer the chirp kernels write through.
    CUDA_CHECK(cudaGetLastError());
    for (int l = 0; l < kZoomLayers; ++l) {
        {
            PREFER_L1_SCOPE();
            LAUNCH(def_dexp, grid, block)(dexp + l * M, dexp2 + l * M, N, a[l]);
        }
        // The spectrum of the convolution chirp, so that no transform of it is needed per image.
        check_fft_exec(cufftExecC2C(plan, dexp2 + l * M, dout + l * M, CUFFT_FORWARD));
    }
    cufftDestroy(plan);
}

void destroy_frft_tables() {
    cudaFree(dexp);
    cudaFree(dexp2);
    cudaFree(dout);
    cudaFree(d_frftPad);
    dexp = dexp2 = dout = d_frftPad = nullptr;
}

namespace {

// A sample times the conjugate chirps of its row i and column j.
__device__ __forceinline__ cufftComplex times_conjugate_chirps(cufftComplex v, const cufftComplex* chirp, unsigned i,
                                                               unsigned j) {
    return cmul(cmul(v, conjugate(chirp[i])), conjugate(chirp[j]));
}

}  // namespace

__global__ void padFRFT(cufftComplex* padded, const cufftComplex* image, const cufftComplex* chirp, int Nx) {
    const unsigned j = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned i = blockIdx.y * blockDim.y + threadIdx.y;
    const unsigned n = static_cast<unsigned>(Nx);
    // The zeros of the padding go through the product too, so that they keep the signs it gives them.
    const cufftComplex v = (i < n && j < n) ? image[i * n + j] : make_cuFloatComplex(0.0f, 0.0f);
    padded[2 * i * n + j] = times_conjugate_chirps(v, chirp, i, j);
}

__global__ void prod_dexp(cufftComplex* buffer, const cufftComplex* chirp, int rowLength, int) {
    const unsigned j = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned i = blockIdx.y * blockDim.y + threadIdx.y;
    const unsigned idx = i * rowLength + j;
    buffer[idx] = cmul(cmul(buffer[idx], chirp[i]), chirp[j]);
}

template <bool Modulus>
__global__ void unpadFRFT(cufftComplex* image, const cufftComplex* padded, const cufftComplex* chirp, int Nx) {
    const unsigned j = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned i = blockIdx.y * blockDim.y + threadIdx.y;
    const unsigned n = static_cast<unsigned>(Nx);
    // The forward and inverse transforms of the convolution leave the factor (2N)^2.
    const float scale = static_cast<float>(4 * Nx * Nx);
    const cufftComplex v = times_conjugate_chirps(padded[2 * i * n + j], chirp, i, j);
    cufftComplex r;
    r.x = v.x / scale;
    r.y = v.y / scale;
    if (Modulus) r = make_cuFloatComplex(sqrtf(r.x * r.x + r.y * r.y), 0.0f);
    image[i * n + j] = r;
}

namespace {

template <bool Modulus>
void zoomed_transform(const cufftComplex* image, cufftComplex* result, int N, int layer) {
    const int M = 2 * N;
    // Square grids whose x runs over the columns: the threads of a block, and the host threads of
    // the CPU build, walk along rows.
    const dim3 block = tile_block();
    const dim3 fullGrid(M / kTile, M / kTile, 1);
    const dim3 cornerGrid(N / kTile, N / kTile, 1);

    // Pre-multiplication by the conjugate chirp, the image in the top-left corner of the padding.
    {
        PREFER_L1_SCOPE();
        LAUNCH(padFRFT, fullGrid, block)(d_frftPad, image, dexp + M * layer, N);
    }

    // Circular convolution with the chirp through its precomputed spectrum.
    check_fft_exec(cufftExecC2C(FRFTplan2d, d_frftPad, d_frftPad, CUFFT_FORWARD));
    {
        PREFER_L1_SCOPE();
        LAUNCH(prod_dexp, fullGrid, block)(d_frftPad, dout + M * layer, M, M);
    }
    check_fft_exec(cufftExecC2C(FRFTplan2d, d_frftPad, d_frftPad, CUFFT_INVERSE));

    const cudaError_t error = cudaGetLastError();
    if (error != cudaSuccess) {
        fprintf(stderr, "Cuda error: %s: %s.\n", "FRFT2D", cudaGetErrorString(error));
        exit(1);
    }
    // Post-multiplication, only where the output is kept.
    PREFER_L1_SCOPE();
    LAUNCH(unpadFRFT<Modulus>, cornerGrid, block)(result, d_frftPad, dexp2 + M * layer, N);
}

}  // namespace

void FRFT2D_GPU(const cufftComplex* image, cufftComplex* result, int N, int layer) {
    zoomed_transform<false>(image, result, N, layer);
}

void FRFT2D_modulus_GPU(const cufftComplex* image, cufftComplex* result, int N, int layer) {
    zoomed_transform<true>(image, result, N, layer);
}
