#include "resample.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "correlation.h"
#include "fft.h"
#include "host_pool.h"

namespace {


// Only warnings get here (errors end the run at NPP_CHECK): printed, and the work goes on.
void report_rotation_status(NppStatus status) {
    if (status != NPP_SUCCESS) printf("status: %s\n", _cudaGetErrorEnum(status));
}

// The no-data samples of each band of a cube that holds some: whether the band has any, and
// whether they lie where the previous band's lie (its mask is then the previous one's).
struct BandMasks {
    std::vector<char> noData;
    std::vector<char> likePrevious;
};
BandMasks band_masks(const float* cube, size_t planeSamples, int bands) {
    BandMasks masks{std::vector<char>(bands, 0), std::vector<char>(bands, 0)};
    hostpool::parallel_ranges(bands, [&](long first, long last) {
        for (long b = first; b < last; ++b) {
            const float* band = cube + b * planeSamples;
            bool any = false;
            bool like = b > 0;
            for (size_t i = 0; i < planeSamples; ++i) {
                const bool missing = !std::isfinite(band[i]);
                any = any || missing;
                if (like && missing != !std::isfinite(band[i - planeSamples])) like = false;
            }
            masks.noData[b] = any;
            masks.likePrevious[b] = any && like;
        }
    });
    return masks;
}

// mask = 1 where the band's sample is not finite, else 0.
__global__ void nodata_mask(const float* band, float* mask, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) mask[i] = std::isfinite(band[i]) ? 0.0f : 1.0f;
}

// The band's samples that are not finite become 0: the resampler's sums then stay finite beside
// them (a NaN times the weight 0 of a tap on a pixel's own position is NaN), and the pixels whose
// sums they reach are made no-data from the mask.
__global__ void zero_nodata(float* band, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n && !std::isfinite(band[i])) band[i] = 0.0f;
}

// NaN where the registered mask is not 0: a pixel whose interpolation reached a marked sample.
__global__ void apply_nodata(float* band, const float* mask, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n && mask[i] != 0.0f) band[i] = nanf("");
}

// 1 for every sample that is not 0: a mask the first step spread stays a mask of whole pixels.
__global__ void binarize(float* plane, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n && plane[i] != 0.0f) plane[i] = 1.0f;
}

__global__ void fill_plane(float* plane, int n, float value) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) plane[i] = value;
}

// Every pixel of a W x H plane set to `value`; zeros by a memset, as the registration always has.
void fill(float* plane, int W, int H, float value) {
    const int n = W * H;
    if (value == 0.0f) cudaMemset(plane, 0, static_cast<size_t>(n) * sizeof(float));
    else LAUNCH(fill_plane, element_grid(n), element_block())(plane, n, value);
}

// The registration's two steps on one W x H plane, in place (scratch: another plane): the resize
// by factor about the centre, then the rotation by angle with the shift. The pixels a step does
// not reach hold `background`; `mask` makes the first step's result a mask again (1 where it is
// not 0) before the second.
struct RegistrationSteps {
    double factor, angle, shiftX, shiftY;
    int W, H;
};
NppStatus register_plane(const RegistrationSteps& steps, float* plane, float* scratch, float background, bool mask) {
    const int W = steps.W;
    const int H = steps.H;
    const NppiSize size = {W, H};
    const NppiRect roi = {0, 0, W, H};
    const int step = W * static_cast<int>(sizeof(float));
    double xShift = 0.0;
    double yShift = 0.0;
    rotation_centring_shifts(steps.angle, W, H, &xShift, &yShift);
    fill(scratch, W, H, background);
    NPP_CHECK(nppiResizeSqrPixel_32f_C1R(plane, size, step, roi, scratch, step, roi, steps.factor, steps.factor,
                                         scale_offset(W, scaled_size(W, steps.factor)),
                                         scale_offset(H, scaled_size(H, steps.factor)), NPPI_INTER_CUBIC));
    CUDA_CHECK(cudaDeviceSynchronize());
    CUDA_CHECK(cudaGetLastError());
    if (mask) LAUNCH(binarize, element_grid(W * H), element_block())(scratch, W * H);
    fill(plane, W, H, background);
    const NppStatus status = NPP_CHECK(nppiRotate_32f_C1R(scratch, size, step, roi, plane, step, roi, steps.angle,
                                                          xShift + steps.shiftX, yShift + steps.shiftY,
                                                          NPPI_INTER_CUBIC));
    CUDA_CHECK(cudaDeviceSynchronize());
    CUDA_CHECK(cudaGetLastError());
    return status;
}

}  // namespace

SampleKinds sample_kinds(const float* cube, size_t samples) {
    std::atomic<bool> fractional{false};
    std::atomic<bool> noData{false};
    hostpool::parallel_ranges(static_cast<long>(samples), [&](long first, long last) {
        bool fraction = false;
        bool missing = false;
        for (long i = first; i < last && !(fraction && missing); ++i) {
            const float v = cube[i];
            if (!std::isfinite(v)) missing = true;
            else if (v != std::trunc(v)) fraction = true;
        }
        if (fraction) fractional = true;
        if (missing) noData = true;
    });
    return SampleKinds{!fractional, noData};
}

void rotation_centring_shifts(double angle, int W, int H, double* xShift, double* yShift) {
    const NppiRect roi = {0, 0, W, H};
    double bound[2][2];
    NPP_CHECK(nppiGetRotateBound(roi, bound, angle, 0.0, 0.0));
    const int boundWidth = static_cast<int>(ceil(fabs(bound[1][0] - bound[0][0] + 1)));
    const int boundHeight = static_cast<int>(ceil(fabs(bound[1][1] - bound[0][1] + 1)));
    *xShift = -bound[0][0] - static_cast<double>((boundWidth - W) / 2);
    *yShift = -bound[0][1] - static_cast<double>((boundHeight - H) / 2);
}

__global__ void cufftComplex_to_Npp32f(cufftComplex* source, float* destination, int n) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < static_cast<unsigned>(n)) destination[i] = source[i].x;
}

__global__ void Npp32f_to_cufftComplex(float* source, cufftComplex* destination, int n) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < static_cast<unsigned>(n)) {
        destination[i].x = source[i];
        destination[i].y = 0.0f;
    }
}

__global__ void rechear(float* destination, float* source, int n) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < static_cast<unsigned>(n)) destination[i] = source[0];
}

void prepare_reference_spectrum(cufftComplex* d_complex1, cufftComplex* d_refSpectrum, int NH) {
    cudaMemcpy(d_refSpectrum, d_complex1, static_cast<size_t>(NH) * NH * sizeof(cufftComplex),
               cudaMemcpyDeviceToDevice);
    cuFFT2D(d_refSpectrum, NH, CUFFT_FORWARD, cuFFT_NH);
}

VerificationBuffers create_verification_buffers(cufftComplex* d_complex1, int NH) {
    const size_t samples = static_cast<size_t>(NH) * NH;
    VerificationBuffers buffers = {};
    CUDA_CHECK(cudaMalloc(&buffers.d_refSpectrum, samples * sizeof(cufftComplex)));
    CUDA_CHECK(cudaMalloc(&buffers.d_work, samples * sizeof(cufftComplex)));
    CUDA_CHECK(cudaMalloc(&buffers.d_plane1, samples * sizeof(float)));
    CUDA_CHECK(cudaMalloc(&buffers.d_plane2, samples * sizeof(float)));
    prepare_reference_spectrum(d_complex1, buffers.d_refSpectrum, NH);
    return buffers;
}

void destroy_verification_buffers(const VerificationBuffers& buffers) {
    cudaFree(buffers.d_refSpectrum);
    cudaFree(buffers.d_work);
    cudaFree(buffers.d_plane1);
    cudaFree(buffers.d_plane2);
}

namespace {

// plane1 = the real part of image; plane2 = that plane scaled by factor and shifted, on a
// background of its first sample, over plane2's `resized` pixels.
void resize_real_part(cufftComplex* image, double factor, double shiftX, double shiftY, int W, int H,
                      NppiRect resized, float* plane1, float* plane2) {
    const int sw = scaled_size(W, factor);
    const int sh = scaled_size(H, factor);
    const int n = W * H;
    const dim3 block = element_block();
    const dim3 grid = element_grid(n);
    const NppiSize size = {W, H};
    const NppiRect roi = {0, 0, W, H};
    const int step = W * static_cast<int>(sizeof(float));

    LAUNCH(cufftComplex_to_Npp32f, grid, block)(image, plane1, n);
    // The scaled picture lies on the unscaled picture's first sample, not on zeros.
    LAUNCH(rechear, grid, block)(plane2, plane1, n);
    NPP_CHECK(nppiResizeSqrPixel_32f_C1R(plane1, size, step, roi, plane2, step, resized, factor, factor,
                                         scale_offset(W, sw) + shiftX, scale_offset(H, sh) + shiftY,
                                         NPPI_INTER_CUBIC));
}

// plane2 rotated by angle about the frame's centre onto plane1's `rotated` pixels; samples the
// rotation does not reach keep their value.
void rotate_plane(double angle, int W, int H, NppiRect rotated, float* plane1, float* plane2) {
    const NppiSize size = {W, H};
    const NppiRect roi = {0, 0, W, H};
    const int step = W * static_cast<int>(sizeof(float));
    double xShift = 0.0;
    double yShift = 0.0;
    rotation_centring_shifts(angle, W, H, &xShift, &yShift);
    report_rotation_status(NPP_CHECK(
        nppiRotate_32f_C1R(plane2, size, step, roi, plane1, step, rotated, angle, xShift, yShift, NPPI_INTER_CUBIC)));
}

}  // namespace

void resample_plane_regions(cufftComplex* image, double factor, double angle, double shiftX, double shiftY, int W,
                            int H, const ResampleRegions& regions, float* plane1, float* plane2) {
    resize_real_part(image, factor, shiftX, shiftY, W, H, regions.resized, plane1, plane2);
    rotate_plane(angle, W, H, regions.rotated, plane1, plane2);
}

void resample_planeGPU(cufftComplex* image, double factor, double angle, double shiftX, double shiftY, int W, int H,
                       float* plane1, float* plane2) {
    const NppiRect whole = {0, 0, W, H};
    resample_plane_regions(image, factor, angle, shiftX, shiftY, W, H, ResampleRegions{whole, whole}, plane1, plane2);
}

bool findMaxGPU(cufftComplex* data, int* index, int n, cublasHandle_t cublasHandle) {
    if (cublasIcamax_v2(cublasHandle, n, data, 1, index) != CUBLAS_STATUS_SUCCESS) {
        printf("Max failed\n");
        return false;
    }
    return true;
}

namespace {

// centred = source with its quadrants swapped along both axes, N x N.
__global__ void centred_copy(const cufftComplex* source, cufftComplex* centred, int N) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= N * N) return;
    centred[centred_index(i, N)] = source[i];
}

}  // namespace

// The cross-power spectrum stays in transform order: the two quadrant shifts around it would
// cancel.
void verification_surface(float* plane, cufftComplex* image, int NH, const cufftComplex* refSpectrum,
                          cufftComplex* centredCrossPower) {
    const int n = NH * NH;
    const dim3 block = element_block();
    const dim3 grid = element_grid(n);
    LAUNCH(Npp32f_to_cufftComplex, grid, block)(plane, image, n);
    uncentred_fft2d(image, CUFFT_FORWARD, cuFFT_NH);
    {
        PREFER_L1_SCOPE();
        LAUNCH(kernel_correlacion_centred, grid, block)(refSpectrum, image, NH);
    }
    if (centredCrossPower != nullptr) LAUNCH(centred_copy, grid, block)(image, centredCrossPower, NH);
    uncentred_fft2d(image, CUFFT_INVERSE, cuFFT_NH);
    LAUNCH(modulo2DGPU, grid, block)(image, NH, NH);
}

namespace {

// The correlation peak in d_work and its shift pair; a failed search scores 0 with shift (0, 0).
double correlation_peak(cufftComplex* d_work, int NH, cublasHandle_t cublasHandle, int* shiftX, int* shiftY) {
    int pos = 0;
    const bool found = findMaxGPU(d_work, &pos, NH * NH, cublasHandle);
    CUDA_CHECK(cudaDeviceSynchronize());
    *shiftX = 0;
    *shiftY = 0;
    if (!found) return 0.0;
    pos -= 1;
    cufftComplex h_peak;
    CUDA_CHECK(cudaMemcpy(&h_peak, d_work + pos, sizeof(cufftComplex), cudaMemcpyDeviceToHost));
    peak_shift(pos, NH, shiftX, shiftY);
    return static_cast<double>(h_peak.x);
}

}  // namespace

double verify_hypothesis(cufftComplex* d_complex2, cufftComplex* d_work, cufftComplex* d_refSpectrum,
                         float* d_plane1, float* d_plane2, double factor, double angle, int NH,
                         cublasHandle_t cublasHandle, int* shiftX, int* shiftY) {
    const int n = NH * NH;
    cudaMemcpy(d_work, d_complex2, static_cast<size_t>(n) * sizeof(cufftComplex), cudaMemcpyDeviceToDevice);
    resample_planeGPU(d_work, factor, angle, 0.0, 0.0, NH, NH, d_plane1, d_plane2);
    verification_surface(d_plane1, d_work, NH, d_refSpectrum);
    return correlation_peak(d_work, NH, cublasHandle, shiftX, shiftY);
}

double verify_turned_hypothesis(cufftComplex* d_complex2, cufftComplex* d_work, cufftComplex* d_refSpectrum,
                                float* d_plane1, float* d_plane2, double angle, int NH, cublasHandle_t cublasHandle,
                                int* shiftX, int* shiftY) {
    const int n = NH * NH;
    // Where the rotation does not reach, the plane keeps the target's samples, as after a resize.
    LAUNCH(cufftComplex_to_Npp32f, element_grid(n), element_block())(d_complex2, d_plane1, n);
    rotate_plane(angle, NH, NH, NppiRect{0, 0, NH, NH}, d_plane1, d_plane2);
    verification_surface(d_plane1, d_work, NH, d_refSpectrum);
    return correlation_peak(d_work, NH, cublasHandle, shiftX, shiftY);
}

void resize_rot_imaxeGPU(float* source, float* destination, double factor, double angle, double shiftX,
                         double shiftY, int W, int H, int bands, BandRegistered registered,
                         void* context) {
    const size_t planeSamples = static_cast<size_t>(W) * H;
    const size_t cubeSamples = planeSamples * bands;
    CUDA_CHECK(cudaGetLastError());

    // The bands go through the device one at a time, so that it holds planes, never the cube.
    float* d_band = nullptr;
    float* d_plane = nullptr;
    float* d_mask = nullptr;
    CUDA_CHECK(cudaMalloc(&d_band, planeSamples * sizeof(float)));
    CUDA_CHECK(cudaMalloc(&d_plane, planeSamples * sizeof(float)));
    // Both are read off the source before its first band is overwritten.
    const SampleKinds kinds = sample_kinds(source, cubeSamples);
    const BandMasks masks = kinds.noData ? band_masks(source, planeSamples, bands) : BandMasks();
    if (kinds.noData) CUDA_CHECK(cudaMalloc(&d_mask, planeSamples * sizeof(float)));
    CUDA_CHECK(cudaGetLastError());
    // The kernels count a plane's samples in int: a registered plane has at most 8192 x 8192.
    const int n = static_cast<int>(planeSamples);

    // A band's no-data samples spread to the registered pixels whose interpolation (in either
    // step) gives them a weight that is not 0: their mask, registered as the band is, is not 0 there.
    const RegistrationSteps steps = {factor, angle, shiftX, shiftY, W, H};
    for (int b = 0; b < bands; ++b) {
        float* band = destination + b * planeSamples;
        CUDA_CHECK(cudaMemcpy(d_band, source + b * planeSamples, planeSamples * sizeof(float), cudaMemcpyHostToDevice));
        const bool noData = kinds.noData && masks.noData[b];
        if (noData && !masks.likePrevious[b]) {
            LAUNCH(nodata_mask, element_grid(n), element_block())(d_band, d_mask, n);
            register_plane(steps, d_mask, d_plane, 0.0f, true);
        }
        if (noData) LAUNCH(zero_nodata, element_grid(n), element_block())(d_band, n);
        report_rotation_status(register_plane(steps, d_band, d_plane, 0.0f, false));
        if (noData) LAUNCH(apply_nodata, element_grid(n), element_block())(d_band, d_mask, n);
        CUDA_CHECK(cudaMemcpy(band, d_band, planeSamples * sizeof(float), cudaMemcpyDeviceToHost));
        if (kinds.wholeNumbers) {
            hostpool::parallel_ranges(static_cast<long>(planeSamples), [&](long first, long last) {
                for (long i = first; i < last; ++i) band[i] = whole_sample(band[i]);
            });
        }
        if (registered) registered(context, b);
    }
    cudaFree(d_band);
    cudaFree(d_plane);
    cudaFree(d_mask);
}

std::vector<unsigned char> registered_outside(double factor, double angle, double shiftX, double shiftY, int W,
                                              int H, const Footprint& footprint) {
    const size_t planeSamples = static_cast<size_t>(W) * H;
    std::vector<float> h_plane(planeSamples, 1.0f);
    for (int r = footprint.row0; r < footprint.row0 + footprint.rows; ++r)
        std::fill(h_plane.begin() + static_cast<size_t>(r) * W + footprint.column0,
                  h_plane.begin() + static_cast<size_t>(r) * W + footprint.column0 + footprint.columns, 0.0f);
    float* d_plane = nullptr;
    float* d_scratch = nullptr;
    CUDA_CHECK(cudaMalloc(&d_plane, planeSamples * sizeof(float)));
    CUDA_CHECK(cudaMalloc(&d_scratch, planeSamples * sizeof(float)));
    CUDA_CHECK(cudaMemcpy(d_plane, h_plane.data(), planeSamples * sizeof(float), cudaMemcpyHostToDevice));
    register_plane(RegistrationSteps{factor, angle, shiftX, shiftY, W, H}, d_plane, d_scratch, 1.0f, true);
    CUDA_CHECK(cudaMemcpy(h_plane.data(), d_plane, planeSamples * sizeof(float), cudaMemcpyDeviceToHost));
    cudaFree(d_plane);
    cudaFree(d_scratch);
    std::vector<unsigned char> outside(planeSamples);
    for (size_t i = 0; i < planeSamples; ++i) outside[i] = h_plane[i] != 0.0f;
    return outside;
}
