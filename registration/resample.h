// Rotate-scale resampling with NPP: verification of a hypothesis and registration of a cube.
#ifndef REGISTRATION_RESAMPLE_H
#define REGISTRATION_RESAMPLE_H

#include <cublas_v2.h>
#include <cufft.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "context.h"
#include "warp_sampling.h"

// Side of a plane of `side` samples after scaling by factor, truncated toward zero.
inline int scaled_size(int side, double factor) { return static_cast<int>(side * factor); }
// Offset that centres a scaled side in the original one (integer halving, toward zero).
inline double scale_offset(int side, int scaledSide) { return static_cast<double>((side - scaledSide) / 2); }

// Shift pair of the correlation peak at flat position pos of an NH x NH surface: positions past
// the middle wrap round to negative shifts, so shifts lie in -(NH/2 - 1) .. NH/2.
inline void peak_shift(int pos, int NH, int* shiftX, int* shiftY) {
    const int h = NH / 2;
    int sy = pos / NH;
    int sx = pos % NH;
    if (sy > h) sy -= NH;
    if (sx > h) sx -= NH;
    *shiftX = sx;
    *shiftY = sy;
}

// A registered sample as a whole number: truncated toward zero, saturated to the int32 range;
// NaN (no-data) stays NaN.
inline float whole_sample(float v) {
    if (std::isnan(v)) return v;
    if (v >= 2147483648.0f) return static_cast<float>(INT32_MAX);
    if (v < -2147483648.0f) return static_cast<float>(INT32_MIN);
    return static_cast<float>(static_cast<int32_t>(v));
}

// What one pass over a cube tells the registration: whether every finite sample is a whole number
// (only such cubes are truncated after resampling, with whole_sample), and whether any sample is
// not finite (no-data).
struct SampleKinds {
    bool wholeNumbers;
    bool noData;
};
SampleKinds sample_kinds(const float* cube, size_t samples);

// The resampling that undoes an estimate: the target is scaled by 1/scale and turned by -angle.
struct Resampling {
    double factor;
    double angle;  // degrees
};
inline Resampling resampling_of(double scale, double angle) { return Resampling{1.0 / scale, -angle}; }

// The centred spectrum of the reference's first NH x NH component frame.
void prepare_reference_spectrum(cufftComplex* d_complex1, cufftComplex* d_refSpectrum, int NH);

// The device buffers of verifications of NH x NH frames one at a time, as the --subpixel
// refinement makes them: the centred spectrum of the reference's first component frame, a work
// frame and two planes.
struct VerificationBuffers {
    cufftComplex* d_refSpectrum;
    cufftComplex* d_work;
    float* d_plane1;
    float* d_plane2;
};
VerificationBuffers create_verification_buffers(cufftComplex* d_complex1, int NH);
void destroy_verification_buffers(const VerificationBuffers& buffers);
// Rotation shifts that move the footprint of a W x H frame rotated by angle (degrees) back to
// the frame's centre, in whole pixels of the footprint's size as the resamplers use them.
void rotation_centring_shifts(double angle, int W, int H, double* xShift, double* yShift);
// A verification in two steps. First the real parts of image scaled and rotated into plane1
// (plane2 is scratch).
void resample_planeGPU(cufftComplex* image, double factor, double angle, double shiftX, double shiftY, int W, int H,
                       float* plane1, float* plane2);
// The pixels resample_planeGPU computes: the rotated ones of plane1 and the resized ones of
// plane2 (on its background of image's first sample elsewhere). Pixels the rotation reads outside
// `resized` hold the background, and those outside `rotated` the real part of image.
struct ResampleRegions {
    NppiRect resized, rotated;
};
void resample_plane_regions(cufftComplex* image, double factor, double angle, double shiftX, double shiftY, int W,
                            int H, const ResampleRegions& regions, float* plane1, float* plane2);
// Then image (NH x NH) replaced by the modulus of the correlation surface of plane against the
// centred refSpectrum, zero translation at entry 0; centredCrossPower, when given, receives the
// normalised cross-power spectrum on the way, centred.
void verification_surface(float* plane, cufftComplex* image, int NH, const cufftComplex* refSpectrum,
                          cufftComplex* centredCrossPower = nullptr);
// Peak search with cublasIcamax_v2; index gets the 1-based position. On a failed search prints
// "Max failed" and returns false.
bool findMaxGPU(cufftComplex* data, int* index, int n, cublasHandle_t cublasHandle);

// The verification of hypotheses in batches: a stack of frames each warped at its hypothesis in
// one launch per step, their forward and inverse transforms by one batched plan, the cross-power
// spectrum and the peak search over the whole stack. A batch holds as many hypotheses as fit a
// fixed byte budget at the frame size (verification_stack_capacity), never fewer than one.
struct AxisTaps;
struct HypothesisWarp;
struct FramePeak;
struct VerificationStack {
    int NH;
    int capacity;                  // hypotheses a batch holds
    cufftHandle plan;              // the transforms of a full batch
    cufftComplex* d_refSpectrum;   // centred spectrum of the reference's first component frame
    float* d_target;               // real part of the target's first component frame
    float* d_resized;              // capacity planes
    cufftComplex* d_frames;        // capacity frames
    warp_sampling::ResizeMap* d_resizes;
    AxisTaps* d_taps;
    HypothesisWarp* d_warps;
    FramePeak* d_partials;
    FramePeak* d_peaks;
};
// The verification peak of a hypothesis and the whole-pixel shift at it.
struct VerificationOutcome {
    double peak;
    int shiftX, shiftY;
};
// The hypotheses a batch of NH x NH frames holds when `hypotheses` are to be verified.
int verification_stack_capacity(int NH, int hypotheses);
// The stack for verifying `hypotheses` of the target's first component frame of d_complex2
// against the reference's of d_complex1.
VerificationStack create_verification_stack(cufftComplex* d_complex1, cufftComplex* d_complex2, int NH,
                                            int hypotheses);
void destroy_verification_stack(const VerificationStack& stack);
// Outcomes of the hypotheses undone by undo[0 .. count): the target resized by the factor and
// turned by the angle, both bicubic about the frame's centre (the resize on a background of the
// target's first sample, the target's own samples where the turn does not reach), its correlation
// surface against the reference, the largest modulus and its first position. Hypotheses one after
// the other at the same factor share their resize. Each outcome is what the hypothesis gives alone.
void verify_hypotheses(const VerificationStack& stack, const Resampling* undo, int count,
                       VerificationOutcome* outcomes);
// Registers a host cube of W x H x bands (source and destination may be the same array): each band
// resized by factor about the centre, then turned by angle and shifted, both bicubic; the pixels
// that either step does not reach are 0. A cube of whole numbers comes back as whole numbers
// (whole_sample); any other cube keeps the resampled values. A sample that is not finite is
// no-data: the registered pixels whose interpolation, in either step, gives it a weight that is
// not 0 are NaN (a pixel on a grid position takes only its own sample), and no other pixel sees it.
// The bands pass through the device one at a time: it holds three planes, never the cube. After
// each band b is final in destination, registered(context, b) runs, when given.
using BandRegistered = void (*)(void* context, int band);
void resize_rot_imaxeGPU(float* source, float* destination, double factor, double angle, double shiftX,
                         double shiftY, int W, int H, int bands, BandRegistered registered = nullptr,
                         void* context = nullptr);

// The rectangle of a W x H frame that a target fills: rows x columns from (row0, column0).
struct Footprint {
    int row0, column0, rows, columns;
};
// For every pixel of a frame registered as resize_rot_imaxeGPU registers it, 1 when it lies
// outside the target: a step did not reach it, or its interpolation gives a weight that is not 0
// to a pixel outside the footprint or one the first step did not reach; 0 otherwise.
std::vector<unsigned char> registered_outside(double factor, double angle, double shiftX, double shiftY, int W,
                                              int H, const Footprint& footprint);

__global__ void cufftComplex_to_Npp32f(cufftComplex* source, float* destination, int n);
__global__ void Npp32f_to_cufftComplex(float* source, cufftComplex* destination, int n);
__global__ void rechear(float* destination, float* source, int n);

#endif
