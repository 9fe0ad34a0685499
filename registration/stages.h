// The registration stages 1 to 8 in their order, from the windowing to the verified candidates,
// and the release of what they leave.
#ifndef REGISTRATION_STAGES_H
#define REGISTRATION_STAGES_H

#include <cublas_v2.h>
#include <cufft.h>
#include <cusolverDn.h>

#include "frames.h"
#include "ranking.h"

// What the stages leave for the refinement and the registered output: the component frames of
// both cubes, the log-polar radii, the ranked answer, and the buffers, tables, plans and solver
// handle that release_grid_stages frees.
struct GridStages {
    FrameSize frame = {};
    int components = 0;  // frames in each stack: component_count of the estimate's bands
    cusolverDnHandle_t cusolverHandle = nullptr;
    float* d_pca1 = nullptr;
    float* d_pca2 = nullptr;
    cufftComplex* d_complex1 = nullptr;
    cufftComplex* d_complex2 = nullptr;
    cufftComplex* d_corrSum = nullptr;
    double* h_rho = nullptr;
    RankingResult best;
};

// Runs stages 1 to 8 on the estimate's host cubes: h_image1 holds bands1 bands of ROWS x COLUMNS,
// h_image2 bands2 bands of ROWS2 x COLUMNS2 (all of BANDS and BANDS2, or the bands --bands selects);
// stages 1 and 2 take them to the device one at a time. The stage names go to the progress display
// as the run reaches them.
GridStages run_grid_stages(const float* h_image1, int bands1, const float* h_image2, int bands2,
                           cublasHandle_t cublasHandle);

// Frees everything the stages left but the cuBLAS handle, which stays the caller's.
void release_grid_stages(GridStages* stages);

#endif
