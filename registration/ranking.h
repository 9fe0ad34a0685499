// The component loop (summed rotation-scale surface) and the candidate ranking.
#ifndef REGISTRATION_RANKING_H
#define REGISTRATION_RANKING_H

#include <cufft.h>
#include <vector>

#include "context.h"
#include "frames.h"

struct compare_cufftComplex {
    __host__ __device__ bool operator()(const cufftComplex& x, const cufftComplex& y) const { return x.x < y.x; }
};

constexpr int kCandidates = 50;  // strongest surface entries verified

// Scale of log-polar row r: rows above h/2 wrap round to scales below 1.
inline double candidate_scale(int r, int h, const double* h_rho) {
    return r > h / 2 ? 1.0 / h_rho[h - r] : h_rho[r];
}
// Angle in degrees of angular column c, in [0, 360).
inline double candidate_angle(int c, int h) { return 360.0 * c / h; }
// Brings a hypothesis angle (at most angle + 180, below 540) back into [0, 360).
inline double wrap_angle(double angle) { return angle >= 360.0 ? angle - 360.0 : angle; }

// Stage 7: the h x h surface summed over the `components` frames of both stacks (left to the
// caller).
cufftComplex* component_loop(cufftComplex* d_complex1, cufftComplex* d_complex2, const FrameSize& frame,
                             int components);

// A verified hypothesis and its verification peak.
struct VerifiedHypothesis {
    double scale, angle, peak;
    int shiftX, shiftY;
};

// The run result record, and the order in which the ranking took the surface's entries.
struct RankingResult {
    double bestScale = 1.0;
    double bestAngle = 0.0;  // degrees, in [0, 360)
    int bestShiftX = 0;
    int bestShiftY = 0;
    double bestPeak = 0.0;   // the winner's verification peak
    std::vector<int> order;  // flat surface indices, ascending real part
    std::vector<VerifiedHypothesis> verified;  // every hypothesis verified, in the order verified
};

// Stage 8: sorts the surface (in place) and verifies the 50 strongest candidates, both angle
// hypotheses each, against the first component frames; its buffers are released before it
// returns. When no hypothesis scores above 0 the record holds the identity transform (scale 1,
// angle 0, shift 0) and a line on standard error says so.
RankingResult rank_candidates(cufftComplex* d_corrSum, cufftComplex* d_complex1, cufftComplex* d_complex2,
                              const double* h_rho, const FrameSize& frame);

// Verifies the surface entries ranked verifiedEntries to entries - 1 after rank_candidates (the
// surface and the frames as it left them) into the same record; true when the best changed.
bool extend_ranking(RankingResult* result, int verifiedEntries, int entries, cufftComplex* d_complex1,
                    cufftComplex* d_complex2, const double* h_rho, const FrameSize& frame);

// The verification peak and whole-pixel shift of one hypothesis (scale, angle in degrees) of the
// target d_complex2 against the reference d_complex1, as the ranking verifies its candidates.
VerifiedHypothesis verify_single_hypothesis(double scale, double angle, cufftComplex* d_complex1,
                                            cufftComplex* d_complex2, int NH);

#endif
