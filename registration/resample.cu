#include "resample.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "correlation.h"
#include "fft.h"
#include "host_pool.h"
#include "warp_sampling.h"

// What the rotation of one hypothesis of a batch takes: its map and the resized plane it turns.
struct HypothesisWarp {
    warp_sampling::RotateMap rotation;
    int resized;
};

// The cubic taps of one column or row of a resize, and whether its source lies in the frame.
struct AxisTaps {
    warp_sampling::CubicTaps taps;
    bool inside;
};

// The largest modulus of a frame, or of a part of one, and its flat position.
struct FramePeak {
    float value;
    int index;
};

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

// The verifications of a batch take at most this much device memory for their frames, the
// resized planes and the transforms' work area, whatever the frame size: 64 MiB holds the 100
// hypotheses of a ranking on frames of 128.
constexpr size_t kVerificationStackBytes = size_t{64} << 20;
// Per hypothesis at most: its frame, its own resized plane and its frame again as FFT work area.
constexpr size_t kStackBytesPerSample = 2 * sizeof(cufftComplex) + sizeof(float);
// Samples of a frame that one thread of the peak search scans.
constexpr int kPeakSamples = 1024;

int peak_parts(int NH) { return iDivUp(NH * NH, kPeakSamples); }

cufftHandle frame_stack_plan(int NH, int frames) {
    int sides[2] = {NH, NH};
    cufftHandle plan = 0;
    check_fft_plan(cufftPlanMany(&plan, 2, sides, nullptr, 1, 0, nullptr, 1, 0, CUFFT_C2C, frames));
    return plan;
}

__device__ inline warp_sampling::SourceRegion whole_plane(const float* plane, int NH) {
    return warp_sampling::source_region(plane, NH * static_cast<int>(sizeof(float)), 0, 0, NH - 1, NH - 1);
}

// A resize's source coordinates depend each on one destination coordinate: the taps of every
// column and row, 2 NH a resize (the columns first), computed once instead of at every pixel.
__global__ void resize_taps(const warp_sampling::ResizeMap* resizes, AxisTaps* taps, int NH) {
    const int t = blockIdx.x * blockDim.x + threadIdx.x;
    if (t >= NH) return;
    const warp_sampling::ResizeMap map = resizes[blockIdx.y];
    AxisTaps* own = taps + static_cast<size_t>(blockIdx.y) * 2 * NH;
    const double sx = map.source_x(t);
    const double sy = map.source_y(t);
    own[t] = AxisTaps{warp_sampling::cubic_taps(sx, 0, NH - 1), warp_sampling::within(sx, 0, NH - 1)};
    own[NH + t] = AxisTaps{warp_sampling::cubic_taps(sy, 0, NH - 1), warp_sampling::within(sy, 0, NH - 1)};
}

// Frame z of the stack: the target resized at the taps of resize z (the NPP resize's samples) on
// a background of its first sample.
__global__ void resize_stack(const float* target, float* resized, const AxisTaps* taps, int NH) {
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= NH || y >= NH) return;
    const AxisTaps* own = taps + static_cast<size_t>(blockIdx.z) * 2 * NH;
    const AxisTaps& column = own[x];
    const AxisTaps& row = own[NH + y];
    const float value = column.inside && row.inside
                            ? warp_sampling::cubic_sum(whole_plane(target, NH), column.taps, row.taps)
                            : target[0];
    resized[static_cast<size_t>(blockIdx.z) * NH * NH + static_cast<size_t>(y) * NH + x] = value;
}

// Frame z of the stack: its resized plane turned, the target's samples where the turn does not
// reach, as complex samples.
__global__ void rotate_stack(const float* target, const float* resized, const HypothesisWarp* warps,
                             cufftComplex* frames, int NH) {
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= NH || y >= NH) return;
    const size_t n = static_cast<size_t>(NH) * NH;
    const size_t i = static_cast<size_t>(y) * NH + x;
    const HypothesisWarp warp = warps[blockIdx.z];
    float value = target[i];
    warp_sampling::warp_pixel(whole_plane(resized + warp.resized * n, NH), warp.rotation, x, y, NPPI_INTER_CUBIC,
                              &value);
    frames[blockIdx.z * n + i] = make_cuFloatComplex(value, 0.0f);
}

// The largest modulus among samples [part * kPeakSamples, ...) of frame blockIdx.y and its first
// position; the first sample of a frame is always taken when met, so that a NaN there is
// the answer, as cublasIcamax gives it. Parts with no number hold (-1, -1).
__global__ void peak_parts_stack(const cufftComplex* frames, FramePeak* partials, int NH, int parts) {
    const int part = blockIdx.x * blockDim.x + threadIdx.x;
    if (part >= parts) return;
    const int n = NH * NH;
    const cufftComplex* frame = frames + static_cast<size_t>(blockIdx.y) * n;
    const int end = (part + 1) * kPeakSamples;
    const int last = end < n ? end : n;
    FramePeak best = {-1.0f, -1};
    for (int i = part * kPeakSamples; i < last; ++i) {
        const cufftComplex z = frame[i];
        const float modulus = sqrtf(z.x * z.x + z.y * z.y);
        if (modulus > best.value || i == 0) best = FramePeak{modulus, i};
    }
    partials[static_cast<size_t>(blockIdx.y) * parts + part] = best;
}

// The peak of each of `frames` frames from its parts, taken in order: the first of equal moduli.
__global__ void merge_peak_parts(const FramePeak* partials, FramePeak* peaks, int frames, int parts) {
    const int z = blockIdx.x * blockDim.x + threadIdx.x;
    if (z >= frames) return;
    const FramePeak* own = partials + static_cast<size_t>(z) * parts;
    FramePeak best = own[0];
    for (int p = 1; p < parts; ++p)
        if (own[p].value > best.value) best = own[p];
    peaks[z] = best;
}

// Each frame of the stack replaced by its correlation surface against the centred reference
// spectrum, zero translation at entry 0 (the peak search takes the modulus).
void correlate_stack(const VerificationStack& stack, int frames, cufftHandle plan) {
    const int NH = stack.NH;
    const dim3 grid(element_grid(NH * NH).x, frames, 1);
    uncentred_fft2d(stack.d_frames, CUFFT_FORWARD, plan);
    {
        PREFER_L1_SCOPE();
        LAUNCH(kernel_correlacion_centred, grid, element_block())(stack.d_refSpectrum, stack.d_frames, NH);
    }
    uncentred_fft2d(stack.d_frames, CUFFT_INVERSE, plan);
}

// Verifies hypotheses [0, count) of a batch no larger than the stack into outcomes.
void verify_batch(const VerificationStack& stack, const Resampling* undo, int count, VerificationOutcome* outcomes) {
    const int NH = stack.NH;
    std::vector<warp_sampling::ResizeMap> resizes;
    std::vector<HypothesisWarp> warps(count);
    for (int j = 0; j < count; ++j) {
        // Hypotheses one after the other at the same factor turn the same resize.
        if (j == 0 || undo[j].factor != undo[j - 1].factor) {
            const double offset = scale_offset(NH, scaled_size(NH, undo[j].factor));
            resizes.push_back(warp_sampling::ResizeMap{undo[j].factor, undo[j].factor, offset, offset});
        }
        double xShift = 0.0;
        double yShift = 0.0;
        rotation_centring_shifts(undo[j].angle, NH, NH, &xShift, &yShift);
        HypothesisWarp& warp = warps[j];
        warp_sampling::rotation_cos_sin(undo[j].angle, &warp.rotation.c, &warp.rotation.s);
        warp.rotation.xShift = xShift;
        warp.rotation.yShift = yShift;
        warp.resized = static_cast<int>(resizes.size()) - 1;
    }
    const int resized = static_cast<int>(resizes.size());
    CUDA_CHECK(cudaMemcpy(stack.d_resizes, resizes.data(), resized * sizeof(warp_sampling::ResizeMap),
                          cudaMemcpyHostToDevice));
    CUDA_CHECK(cudaMemcpy(stack.d_warps, warps.data(), count * sizeof(HypothesisWarp), cudaMemcpyHostToDevice));
    const dim3 frameGrid = tile_grid(NH, NH);
    LAUNCH(resize_taps, dim3(element_grid(NH).x, resized, 1), element_block())(stack.d_resizes, stack.d_taps, NH);
    LAUNCH(resize_stack, dim3(frameGrid.x, frameGrid.y, resized), tile_block())(stack.d_target, stack.d_resized,
                                                                                 stack.d_taps, NH);
    LAUNCH(rotate_stack, dim3(frameGrid.x, frameGrid.y, count), tile_block())(stack.d_target, stack.d_resized,
                                                                               stack.d_warps, stack.d_frames, NH);
    // A batch smaller than the stack, the last of a ranking, has a plan of its own.
    const cufftHandle plan = count == stack.capacity ? stack.plan : frame_stack_plan(NH, count);
    correlate_stack(stack, count, plan);
    if (plan != stack.plan) cufftDestroy(plan);
    const int parts = peak_parts(NH);
    LAUNCH(peak_parts_stack, dim3(iDivUp(parts, kElementThreads), count, 1), element_block())(stack.d_frames,
                                                                                            stack.d_partials, NH, parts);
    LAUNCH(merge_peak_parts, element_grid(count), element_block())(stack.d_partials, stack.d_peaks, count, parts);
    std::vector<FramePeak> peaks(count);
    CUDA_CHECK(cudaMemcpy(peaks.data(), stack.d_peaks, count * sizeof(FramePeak), cudaMemcpyDeviceToHost));
    for (int j = 0; j < count; ++j) {
        outcomes[j].peak = static_cast<double>(peaks[j].value);
        peak_shift(peaks[j].index, NH, &outcomes[j].shiftX, &outcomes[j].shiftY);
    }
}

}  // namespace

int verification_stack_capacity(int NH, int hypotheses) {
    const size_t perHypothesis = kStackBytesPerSample * NH * NH;
    const size_t fits = std::max<size_t>(1, kVerificationStackBytes / perHypothesis);
    return static_cast<int>(std::min<size_t>(fits, std::max(hypotheses, 1)));
}

VerificationStack create_verification_stack(cufftComplex* d_complex1, cufftComplex* d_complex2, int NH,
                                            int hypotheses) {
    const size_t n = static_cast<size_t>(NH) * NH;
    VerificationStack stack = {};
    stack.NH = NH;
    stack.capacity = verification_stack_capacity(NH, hypotheses);
    const size_t frames = stack.capacity;
    CUDA_CHECK(cudaMalloc(&stack.d_refSpectrum, n * sizeof(cufftComplex)));
    CUDA_CHECK(cudaMalloc(&stack.d_target, n * sizeof(float)));
    CUDA_CHECK(cudaMalloc(&stack.d_resized, frames * n * sizeof(float)));
    CUDA_CHECK(cudaMalloc(&stack.d_frames, frames * n * sizeof(cufftComplex)));
    CUDA_CHECK(cudaMalloc(&stack.d_resizes, frames * sizeof(warp_sampling::ResizeMap)));
    CUDA_CHECK(cudaMalloc(&stack.d_taps, frames * 2 * NH * sizeof(AxisTaps)));
    CUDA_CHECK(cudaMalloc(&stack.d_warps, frames * sizeof(HypothesisWarp)));
    CUDA_CHECK(cudaMalloc(&stack.d_partials, frames * peak_parts(NH) * sizeof(FramePeak)));
    CUDA_CHECK(cudaMalloc(&stack.d_peaks, frames * sizeof(FramePeak)));
    prepare_reference_spectrum(d_complex1, stack.d_refSpectrum, NH);
    LAUNCH(cufftComplex_to_Npp32f, element_grid(NH * NH), element_block())(d_complex2, stack.d_target, NH * NH);
    stack.plan = frame_stack_plan(NH, stack.capacity);
    return stack;
}

void destroy_verification_stack(const VerificationStack& stack) {
    cufftDestroy(stack.plan);
    for (void* p : {static_cast<void*>(stack.d_refSpectrum), static_cast<void*>(stack.d_target),
                    static_cast<void*>(stack.d_resized), static_cast<void*>(stack.d_frames),
                    static_cast<void*>(stack.d_resizes), static_cast<void*>(stack.d_taps),
                    static_cast<void*>(stack.d_warps),
                    static_cast<void*>(stack.d_partials), static_cast<void*>(stack.d_peaks)})
        cudaFree(p);
}

void verify_hypotheses(const VerificationStack& stack, const Resampling* undo, int count,
                       VerificationOutcome* outcomes) {
    for (int first = 0; first < count; first += stack.capacity)
        verify_batch(stack, undo + first, std::min(stack.capacity, count - first), outcomes + first);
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
