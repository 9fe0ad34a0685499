// --subpixel: the grid's winning hypothesis refined to a continuous scale and angle, the shift to
// a fraction of a pixel, and a confidence.
#ifndef REGISTRATION_SUBPIXEL_H
#define REGISTRATION_SUBPIXEL_H

#include <cublas_v2.h>
#include <cuda_runtime.h>
#include <cufft.h>

#include "ranking.h"

// Upsampling factors of the cross-power spectrum around a correlation peak: for the shift, and for
// the scores of the search, whose peak heights need no finer grid. The upsampled window spans
// 1.5 pixels about the whole-pixel peak.
constexpr int kUpsampling = 32;
constexpr int kScoreUpsampling = 8;
__host__ __device__ constexpr int upsampled_side(int upsampling) { return 3 * upsampling / 2; }
// Halvings of the search step, from half a grid cell down.
constexpr int kRefinementRounds = 4;
// The search's steps from the winner add up to 15/16 of a cell: an answer more than 7/8 of a cell
// out was reached by steps all one way, on a score that rose outwards to the rim of the search.
constexpr double kSearchRim = 0.875;
// How far beyond such an answer (in cells, along the axis on the rim) a rival is scored: as far
// as the grid's next cell is from the rim.
constexpr double kBeyondRim = 0.5;
// Strongest ranked hypotheses beyond the search's reach scored against the answer.
constexpr int kRunnerUps = 5;
// Hypotheses are scored on the spectrum weighted by a Gaussian of this width (a share of NH):
// the interpolation and aliasing of the resampler make the finest frequencies noise.
constexpr double kScoreBandwidth = 0.125;

struct RefinedTransform {
    double scale = 1.0;
    double angle = 0.0;   // degrees, in [0, 360)
    double shiftX = 0.0;  // the registration resampler's shifts (columns, rows)
    double shiftY = 0.0;
    double centreShiftX = 0.0;  // where the target's centre lands, less the centre (printed)
    double centreShiftY = 0.0;
    double peak = 0.0;      // upsampled verification peak, at most NH * NH
    double runnerUp = 0.0;  // the best score beyond the search's reach, on the same scale as peak
    double confidence = 0.0;
};

// A correlation peak located to a fraction of a pixel.
struct SubpixelPeak {
    double height = 0.0;
    double x = 0.0;  // columns, in the same wrapped range as the whole-pixel shift
    double y = 0.0;  // rows
};

// Peak of the correlation surface of a centred NH x NH cross-power spectrum near the whole-pixel
// peak (peakX, peakY) (surface indices), by a matrix-product DFT over a window of
// upsampled_side(upsampling)^2 points spaced 1/upsampling, the spectrum weighted by a Gaussian of standard
// deviation `width` frequency samples (infinity: unweighted). Positions are surface indices, not
// wrapped; the height is the modulus there.
SubpixelPeak upsampled_peak(const cufftComplex* d_crossPower, int NH, int peakX, int peakY, double width,
                            int upsampling);

// Upsampling tables a PeakUpsampler keeps. A table is one function of the whole-pixel peak's
// column (or row), the same for both passes, and the peaks of neighbouring hypotheses fall on a
// few neighbouring pixels.
constexpr int kUpsamplingTables = 4;

// The device buffers of upsampled_peak for one NH, width and upsampling, kept across peak
// searches; a table is built only for a peak column or row that none of the kept tables holds.
struct PeakUpsampler {
    int NH = 0;
    double width = 0.0;
    int upsampling = 0;
    cufftComplex* d_tables = nullptr;  // the block of the kUpsamplingTables tables and the partial
    cufftComplex* d_partial = nullptr;
    cufftComplex* d_window = nullptr;
    int tableOrigin[kUpsamplingTables] = {};  // the peak column or row of each table (-1: none yet)
    int nextTable = 0;                        // the table that a new origin replaces
};
PeakUpsampler create_peak_upsampler(int NH, double width, int upsampling);
void destroy_peak_upsampler(const PeakUpsampler& upsampler);
SubpixelPeak upsampled_peak(const cufftComplex* d_crossPower, int peakX, int peakY, PeakUpsampler* upsampler);

// Refines the grid winner within one grid cell from the upsampled verification peak on the
// tapered overlap of the two cubes' band means, and measures the fractional shift there on the
// first component frames of d_complex1 and d_complex2. h_image1 and h_image2 are the estimate's
// cubes on the host, of bands1 and bands2 bands (the bands --bands selects, or all). Its buffers
// are released before it returns.
void refine_transform(const float* h_image1, int bands1, const float* h_image2, int bands2,
                      cufftComplex* d_complex1, cufftComplex* d_complex2, const double* h_rho, int NH,
                      cublasHandle_t cublasHandle, const RankingResult& grid, RefinedTransform* result);

// The confidence's constants, measured by bench/calibrate_confidence.py (docs/confidence.md): the
// chance coherence of a frame of 64, and how it falls with the frame side (a wider frame averages
// more frequencies, though far slower than random phases would, as the scenes of wrong answers
// still correlate in part); the lead over the runner-up that gives nothing, and the span above it
// to full confidence, both in chance coherences.
constexpr double kChanceCoherence64 = 0.4;
constexpr double kSmallestCalibratedFrame = 64.0;
constexpr double kChanceFalloff = 0.4;
constexpr double kLeadFloor = 0.6;
constexpr double kLeadSpan = 0.3;

// The score of a perfect match: the upsampled peak when every cross-power sample of an NH x NH
// spectrum, weighted by the Gaussian of standard deviation `width` frequency samples, is in phase.
double perfect_peak(int NH, double width);

// The coherence (score over perfect_peak) that wrong answers on a frame of side NH reach:
// kChanceCoherence64 (64 / NH)^kChanceFalloff.
double chance_coherence(int NH);

// The confidence of a refined answer of score `peak` against the best score out of the search's
// reach `runnerUp`, both as a share of the perfect peak (coherence P and Q) against the chance
// coherence c: min(1, max(0, P / c - 1)) times min(1, max(0, (P - Q - 0.6 c) / (0.3 c))), in
// [0, 1] (see README).
double refined_confidence(double peak, double runnerUp, int NH);

// Translation T of the resampling chain without shift on a W x H frame: the target pixel p lands
// on factor * R(angle) p + T.
void resample_translation(double factor, double angle, int W, int H, double* tx, double* ty);

#endif
