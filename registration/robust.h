// --robust: the registration tried in more ways than the grid's, the answer of best confidence kept.
#ifndef REGISTRATION_ROBUST_H
#define REGISTRATION_ROBUST_H

#include <cublas_v2.h>

#include "report.h"

// An answer refined to this confidence is trusted, and --robust tries nothing more.
constexpr double kTrustedConfidence = 0.5;

// Registers the estimate's cubes h_image1 (bands1 bands of ROWS x COLUMNS) and h_image2 (bands2
// bands of ROWS2 x COLUMNS2) as --subpixel does; while the answer is not trusted, also with the
// surface's entries verified beyond the 50 strongest where it declines flatly, with the reference
// registered onto the target, and with the target registered onto windows of the reference, each
// of the latter two answers' scale and angle verified and refined as a forward one. The answer of
// the best confidence fills result's grid fields, NH and refinement; the dimensions are as they
// were.
void register_robustly(const float* h_image1, int bands1, const float* h_image2, int bands2,
                       cublasHandle_t cublasHandle, RunResult* result);

#endif
