#include "ranking.h"

#include <thrust/copy.h>
#include <thrust/sequence.h>
#include <thrust/sort.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "correlation.h"
#include "frft.h"
#include "logpolar.h"
#include "resample.h"

namespace {

// d_indices gets the flat indices of the surface in ascending order of real part (the surface is
// sorted with them), h_indices a copy. Thrust reports failures (out of memory, an earlier
// sticky error) by exceptions; they end the run like a failed guarded call.
void sort_surface(cufftComplex* d_corrSum, int entries, thrust::device_vector<int>& d_indices, int* h_indices) {
    try {
        // The merge sort works on a copy of the keys and the values.
        HOST_DEVICE_WORK_SCOPE(static_cast<size_t>(entries) * (sizeof(cufftComplex) + sizeof(int)));
        d_indices.resize(entries);
        thrust::sequence(d_indices.begin(), d_indices.end());
        // Stable: among equal real parts the flat indices stay ascending, so the walk of the
        // candidates meets the larger index first.
        thrust::device_ptr<cufftComplex> keys = thrust::device_pointer_cast(d_corrSum);
        thrust::stable_sort_by_key(keys, keys + entries, d_indices.begin(), compare_cufftComplex());
        thrust::copy(d_indices.begin(), d_indices.end(), h_indices);
    } catch (const std::exception& e) {
        fail_with_text(e.what(), __LINE__, __FILE__);
    }
}

}  // namespace

cufftComplex* component_loop(cufftComplex* d_complex1, cufftComplex* d_complex2, int m, int NH, int h) {
    const size_t surfaceBytes = static_cast<size_t>(h) * h * sizeof(cufftComplex);
    const size_t frameSamples = static_cast<size_t>(NH) * NH;
    cufftComplex* d_logpolar1 = nullptr;
    cufftComplex* d_logpolar2 = nullptr;
    cufftComplex* d_corrSum = nullptr;
    cufftComplex* d_frftBuf1 = nullptr;
    cufftComplex* d_frftBuf2 = nullptr;
    cudaMalloc(&d_logpolar1, surfaceBytes);
    cudaMalloc(&d_logpolar2, surfaceBytes);
    cudaMalloc(&d_corrSum, surfaceBytes);
    CUDA_CHECK(cudaMemset(d_corrSum, 0, surfaceBytes));
    cudaMalloc(&d_frftBuf1, frameSamples * sizeof(cufftComplex));
    cudaMalloc(&d_frftBuf2, frameSamples * sizeof(cufftComplex));
    CUDA_CHECK(cudaGetLastError());
    initFRFTexps(m, m, kZoomLayers);
    CUDA_CHECK(cudaGetLastError());

    const dim3 block(16, 16, 1);
    const dim3 grid(iDivUp(h, 16), iDivUp(h, 16), 1);
    for (int k = 0; k < kCorrelatedComponents; ++k) {
        CUDA_CHECK(cudaMemset(d_logpolar1, 0, surfaceBytes));
        CUDA_CHECK(cudaMemset(d_logpolar2, 0, surfaceBytes));
        logPolar_frftGPU(d_complex1 + k * frameSamples, d_logpolar1, NH, NH, h, h, d_frftBuf1, d_frftBuf2);
        logPolar_frftGPU(d_complex2 + k * frameSamples, d_logpolar2, NH, NH, h, h, d_frftBuf1, d_frftBuf2);
        correlacionGPU(d_logpolar1, d_logpolar2, h, h);
        LAUNCH(sumcufftComplex, grid, block)(d_corrSum, d_logpolar2, h);
    }

    cudaFree(d_frftBuf1);
    cudaFree(d_frftBuf2);
    cudaFree(dout);
    cudaFree(dexp);
    cudaFree(dexp2);
    cudaFree(d_logpolar1);
    cudaFree(d_logpolar2);
    return d_corrSum;
}

void rank_candidates(cufftComplex* d_corrSum, cufftComplex* d_complex1, cufftComplex* d_complex2, const double* h_rho,
                     int m, int NH, int h, cublasHandle_t cublasHandle, thrust::device_vector<int>& d_indices,
                     int** h_indices, cufftComplex** d_refSpectrum, cufftComplex** d_work, float** d_plane1,
                     float** d_plane2, double* bestScale, double* bestAngle, int* bestShiftX, int* bestShiftY,
                     double* bestPeak) {
    const int entries = h * h;
    *h_indices = static_cast<int*>(calloc(entries, sizeof(int)));
    sort_surface(d_corrSum, entries, d_indices, *h_indices);

    const size_t frameSamples = static_cast<size_t>(NH) * NH;
    CUDA_CHECK(cudaMalloc(d_refSpectrum, frameSamples * sizeof(cufftComplex)));
    CUDA_CHECK(cudaMalloc(d_work, frameSamples * sizeof(cufftComplex)));
    CUDA_CHECK(cudaMalloc(d_plane1, frameSamples * sizeof(float)));
    CUDA_CHECK(cudaMalloc(d_plane2, frameSamples * sizeof(float)));
    prepare_reference_spectrum(d_complex1, *d_refSpectrum, m);

    *bestPeak = 0.0;
    *bestScale = 1.0;
    *bestAngle = 0.0;
    *bestShiftX = 0;
    *bestShiftY = 0;
    bool verified = false;
    for (int p = entries - 1; p >= entries - kCandidates; --p) {
        const int k = (*h_indices)[p];
        const double scale = candidate_scale(k / h, h, h_rho);
        const double angle = candidate_angle(k % h, h);
        // A magnitude spectrum cannot tell an angle from the angle plus 180 degrees.
        for (int i = 0; i < 2; ++i) {
            const double theta = angle + 180.0 * i;
            int sx = 0;
            int sy = 0;
            const double v = verify_hypothesis(d_complex2, *d_work, *d_refSpectrum, *d_plane1, *d_plane2,
                                               1.0 / scale, -theta, NH, cublasHandle, &sx, &sy);
            if (v > *bestPeak) {
                *bestPeak = v;
                *bestScale = scale;
                *bestAngle = theta;
                *bestShiftX = sx;
                *bestShiftY = sy;
                verified = true;
            }
        }
    }
    *bestAngle = wrap_angle(*bestAngle);
    if (!verified)
        fprintf(stderr, "No hypothesis gave a correlation peak above 0; the identity transform is reported.\n");
}
