#include "logpolar.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "fft.h"
#include "frft.h"

double* d_rholX = nullptr;
double* d_rholY = nullptr;
cudaArray_t coeffArray = nullptr;
cudaTextureObject_t coeffs = 0;

namespace {

// Extent of coeffArray, which is allocated once and kept for every layer of the run.
int arrayWidth = 0;
int arrayHeight = 0;

// One axis of the cubic B-spline as two linear fetches: weights g0, g1 and fetch coordinates p0, p1.
__device__ __forceinline__ void bspline_axis(float x, float& g0, float& g1, float& p0, float& p1) {
    const float s = x - 0.5f;
    const float b = floorf(s);
    const float t = s - b;
    const float u = 1.0f - t;
    const float w0 = u * u * u / 6.0f;
    const float w1 = 2.0f / 3.0f - 0.5f * t * t * (2.0f - t);
    const float w2 = 2.0f / 3.0f - 0.5f * u * u * (1.0f + t);
    const float w3 = t * t * t / 6.0f;
    g0 = w0 + w1;
    g1 = w2 + w3;
    p0 = w1 / g0 - 0.5f + b;
    p1 = w3 / g1 + 1.5f + b;
}

}  // namespace

__global__ void calcRhol(double* rho, double* X, double* Y, double w, double angleStep, double centreX,
                         double centreY, int columns, int rows, double L) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned j = blockIdx.y * blockDim.y + threadIdx.y;
    const double e = (static_cast<double>(i) * L) / static_cast<double>(rows - 1);
    const double r = pow(w, e);
    rho[i] = r;
    const double theta = static_cast<double>(j) * angleStep;
    X[i * columns + j] = fma(r, cos(theta), centreX) - 1.0;
    Y[i * columns + j] = fma(r, sin(theta), centreY) - 1.0;
}

double* build_logpolar_tables(int NH) {
    const int h = NH / 2;
    // The rings' centre, less the half texel of the spline's fetch, falls half a sample plus half
    // a layer texel short of the spectrum's zero frequency (sample NH/2) along both axes. Measured,
    // not overlooked: centred on it exactly, the windows' own spectra, which neither cube's warp
    // moves, won the surface at scale 1 and lost 3 of 48 magnified, cropped real targets (frames
    // of 256) that come back right as it is (docs/magnified-targets.md).
    const double c = (NH + 1.0) * 0.5;
    const double w = exp(log(static_cast<double>(h)) / h);
    const double L = log(NH - c) / log(w);

    double* h_rho = static_cast<double*>(malloc(h * sizeof(double)));
    double* d_rho = nullptr;
    CUDA_CHECK(cudaMalloc(&d_rholX, static_cast<size_t>(h) * h * sizeof(double)));
    CUDA_CHECK(cudaMalloc(&d_rholY, static_cast<size_t>(h) * h * sizeof(double)));
    CUDA_CHECK(cudaMalloc(&d_rho, h * sizeof(double)));
    LAUNCH(calcRhol, tile_grid(h, h), tile_block())(d_rho, d_rholX, d_rholY, w, 6.283185307179586 / h, c, c, h, h,
                                                    L);
    CUDA_CHECK(cudaMemcpy(h_rho, d_rho, h * sizeof(double), cudaMemcpyDeviceToHost));
    CUDA_CHECK(cudaFree(d_rho));
    return h_rho;
}

void destroy_logpolar_tables() {
    cudaFree(d_rholX);
    cudaFree(d_rholY);
    d_rholX = d_rholY = nullptr;
}

__global__ void highpassGPU(cufftComplex* frame, int rowLength, int, const double* table) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned j = blockIdx.y * blockDim.y + threadIdx.y;
    const unsigned idx = i * rowLength + j;
    const double weight = table[idx];
    frame[idx].x = static_cast<float>(weight * static_cast<double>(frame[idx].x));
    frame[idx].y = static_cast<float>(weight * static_cast<double>(frame[idx].y));
}

void initTexture(cufftComplex* frame, int width, int height) {
    if (coeffArray && (arrayWidth != width || arrayHeight != height)) destroy_logpolar_array();
    if (!coeffArray) {
        const cudaChannelFormatDesc desc = cudaCreateChannelDesc(32, 32, 0, 0, cudaChannelFormatKindFloat);
        CUDA_CHECK(cudaMallocArray(&coeffArray, &desc, width, height, 0));
        arrayWidth = width;
        arrayHeight = height;

        cudaResourceDesc resource;
        memset(&resource, 0, sizeof resource);
        resource.resType = cudaResourceTypeArray;
        resource.res.array.array = coeffArray;
        cudaTextureDesc sampling;
        memset(&sampling, 0, sizeof sampling);
        sampling.addressMode[0] = cudaAddressModeClamp;
        sampling.addressMode[1] = cudaAddressModeClamp;
        sampling.addressMode[2] = cudaAddressModeClamp;
        sampling.filterMode = cudaFilterModeLinear;
        sampling.readMode = cudaReadModeElementType;
        sampling.normalizedCoords = 0;
        CUDA_CHECK(cudaCreateTextureObject(&coeffs, &resource, &sampling, nullptr));
    }
    // Ordered after the launches that sampled the previous contents.
    const size_t rowBytes = static_cast<size_t>(width) * sizeof(cufftComplex);
    CUDA_CHECK(cudaMemcpy2DToArray(coeffArray, 0, 0, frame, rowBytes, rowBytes, height, cudaMemcpyDeviceToDevice));
}

void destroy_logpolar_array() {
    if (coeffs) {
        // The sampling launches may still be reading the texture: it goes only once the work is done.
        CUDA_CHECK(cudaDeviceSynchronize());
        CUDA_CHECK(cudaDestroyTextureObject(coeffs));
        coeffs = 0;
    }
    cudaFreeArray(coeffArray);
    coeffArray = nullptr;
    arrayWidth = arrayHeight = 0;
}

__global__ void logpolarGPU(cufftComplex*, cufftComplex* out, const double* X, const double* Y, double alpha,
                            double nx, double ny, double zoomCentreX, double zoomCentreY, int rowLength,
                            cudaTextureObject_t texture) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned j = blockIdx.y * blockDim.y + threadIdx.y;
    const unsigned idx = i * rowLength + j;
    const double zx = (X[idx] - zoomCentreX) / alpha + zoomCentreX;
    const double zy = (Y[idx] - zoomCentreY) / alpha + zoomCentreY;
    // Only the points inside this layer's zoomed spectrum; finer layers come later and overwrite.
    const bool inside = static_cast<int>(floor(zx)) >= 0 && static_cast<int>(floor(zy)) >= 0 &&
                        static_cast<int>(ceil(zx)) < nx && static_cast<int>(ceil(zy)) < ny;
    if (!inside) return;

    float gx0, gx1, px0, px1, gy0, gy1, py0, py1;
    bspline_axis(static_cast<float>(zx), gx0, gx1, px0, px1);
    bspline_axis(static_cast<float>(zy), gy0, gy1, py0, py1);
    const float2 t00 = tex2D<float2>(texture, px0, py0);
    const float2 t10 = tex2D<float2>(texture, px1, py0);
    const float2 t01 = tex2D<float2>(texture, px0, py1);
    const float2 t11 = tex2D<float2>(texture, px1, py1);
    cufftComplex value;
    value.x = gx0 * (gy0 * t00.x + gy1 * t01.x) + gx1 * (gy0 * t10.x + gy1 * t11.x);
    value.y = gx0 * (gy0 * t00.y + gy1 * t01.y) + gx1 * (gy0 * t10.y + gy1 * t11.y);
    out[idx] = value;
}

void logPolar_frftGPU(const cufftComplex* image, cufftComplex* out, int nx, int ny, int rows, int columns,
                      cufftComplex* work, cufftComplex* backup) {
    const size_t bytes = static_cast<size_t>(nx) * ny * sizeof(cufftComplex);

    // High-pass filtered image, computed once; every layer transforms it into work.
    cudaMemcpy(backup, image, bytes, cudaMemcpyDeviceToDevice);
    cuFFT2D(backup, nx, CUFFT_FORWARD, cuFFT_NH);
    LAUNCH(highpassGPU, tile_grid(ny, nx), tile_block())(backup, nx, ny, etaNeta);
    cuFFT2D(backup, nx, CUFFT_INVERSE, cuFFT_NH);
    CUDA_CHECK(cudaMemset(out, 0, static_cast<size_t>(rows) * columns * sizeof(cufftComplex)));

    for (int l = 0; l < kZoomLayers; ++l) {
        FRFT2D_modulus_GPU(backup, work, nx, l);
        initTexture(work, nx, ny);
        LAUNCH(logpolarGPU, tile_grid(rows, columns), tile_block())(
            work, out, d_rholX, d_rholY, a[l], static_cast<double>(nx), static_cast<double>(ny),
            static_cast<double>(nx / 2), static_cast<double>(ny / 2), columns, coeffs);
    }
}
