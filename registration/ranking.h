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

// Stage 7: the h x h surface summed over the 8 components (left to the caller).
cufftComplex* component_loop(cufftComplex* d_complex1, cufftComplex* d_complex2, int m, int NH, int h);


// Stage 8: ranks the surface and verifies the 50 strongest candidates, both angle hypotheses each.
// Fills the result record; the index vectors and the verification buffers are left to the caller.
void rank_candidates(cufftComplex* d_corrSum, cufftComplex* d_complex1, cufftComplex* d_complex2, const double* h_rho,
                     int m, int NH, int h, cublasHandle_t cublasHandle, thrust::device_vector<int>& d_indices,
                     int** h_indices, cufftComplex** d_refSpectrum, cufftComplex** d_work, float** d_plane1,
                     float** d_plane2, double* bestScale, double* bestAngle, int* bestShiftX, int* bestShiftY);

#endif
