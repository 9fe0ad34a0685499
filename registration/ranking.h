// The component loop (summed rotation-scale surface) and the candidate ranking.
#ifndef REGISTRATION_RANKING_H
#define REGISTRATION_RANKING_H

#include <cublas_v2.h>
#include <cufft.h>
#include <thrust/device_vector.h>

#include "context.h"

struct compare_cufftComplex {
    __host__ __device__ bool operator()(const cufftComplex& x, const cufftComplex& y) const { return x.x < y.x; }
};

constexpr int kCorrelatedComponents = 8;  // principal components correlated per cube
constexpr int kCandidates = 50;             // strongest surface entries verified
constexpr int kZoomLayers = 4;              // fractional-transform layers of each log-polar spectrum

// Scale of log-polar row r: rows above h/2 wrap round to scales below 1.
inline double candidate_scale(int r, int h, const double* h_rho) {
    return r > h / 2 ? 1.0 / h_rho[h - r] : h_rho[r];
}
// Angle in degrees of angular column c, in [0, 360).
inline double candidate_angle(int c, int h) { return 360.0 * c / h; }
// Brings a hypothesis angle (at most angle + 180, below 540) back into [0, 360).
inline double wrap_angle(double angle) { return angle >= 360.0 ? angle - 360.0 : angle; }

// Stage 7: the h x h surface summed over the 8 components (left to the caller).
cufftComplex* component_loop(cufftComplex* d_complex1, cufftComplex* d_complex2, int m, int NH, int h);

// Stage 8: ranks the surface and verifies the 50 strongest candidates, both angle hypotheses each.
// Fills the result record and the winner's verification peak; the index vectors and the verification buffers are left to the caller.
// When no hypothesis scores above 0 the record holds the identity transform (scale 1, angle 0,
// shift 0) and a line on standard error says so.
void rank_candidates(cufftComplex* d_corrSum, cufftComplex* d_complex1, cufftComplex* d_complex2, const double* h_rho,
                     int m, int NH, int h, cublasHandle_t cublasHandle, thrust::device_vector<int>& d_indices,
                     int** h_indices, cufftComplex** d_refSpectrum, cufftComplex** d_work, float** d_plane1,
                     float** d_plane2, double* bestScale, double* bestAngle, int* bestShiftX, int* bestShiftY,
                     double* bestPeak);

#endif
