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

// Confidence of a verification peak of an NH x NH surface, against the chance maximum of the
// surfaces of the verified hypotheses (see README).
double peak_confidence(double peak, int NH);

// The confidence of a refined answer: that of its peak, times the margin of its peak over the
// runner-up's, 3 (1 - runnerUp / peak) within [0, 1] (see README).
double refined_confidence(double peak, double runnerUp, int NH);

// Translation T of the resampling chain without shift on a W x H frame: the target pixel p lands
// on factor * R(angle) p + T.
void resample_translation(double factor, double angle, int W, int H, double* tx, double* ty);

#endif
