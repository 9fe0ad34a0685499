#include "ranking.h"

#include <thrust/copy.h>
#include <thrust/device_vector.h>
#include <thrust/sequence.h>
#include <thrust/sort.h>

#include <cstdio>
#include <exception>

#include "correlation.h"
#include "frft.h"
#include "logpolar.h"
#include "resample.h"

namespace {

// The flat indices of the surface in ascending order of real part (the surface is sorted with
// them). Thrust reports failures (out of memory, an earlier sticky error) by exceptions; they end
// the run like a failed guarded call.
std::vector<int> sort_surface(cufftComplex* d_corrSum, int entries) {
    std::vector<int> h_indices(entries);
    try {
        // The merge sort works on a copy of the keys and the values.
        HOST_DEVICE_WORK_SCOPE(static_cast<size_t>(entries) * (sizeof(cufftComplex) + sizeof(int)));
        // Sized at construction: growing an empty vector copies its zero elements from a null
        // begin, a zero-length memmove with a null source.
        thrust::device_vector<int> d_indices(entries);
        thrust::sequence(d_indices.begin(), d_indices.end());
        // Stable: among equal real parts the flat indices stay ascending, so the walk of the
        // candidates meets the larger index first.
        thrust::device_ptr<cufftComplex> keys = thrust::device_pointer_cast(d_corrSum);
        thrust::stable_sort_by_key(keys, keys + entries, d_indices.begin(), compare_cufftComplex());
        thrust::copy(d_indices.begin(), d_indices.end(), h_indices.begin());
    } catch (const std::exception& e) {
        fail_with_text(e.what(), __LINE__, __FILE__);
    }
    return h_indices;
}

}  // namespace

cufftComplex* component_loop(cufftComplex* d_complex1, cufftComplex* d_complex2, const FrameSize& frame,
                             int components) {
    const int NH = frame.NH;
    const int h = frame.h;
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
    cudaMalloc(&d_frftBuf1, frameSamples * sizeof(cufftComplex));
    cudaMalloc(&d_frftBuf2, frameSamples * sizeof(cufftComplex));
    // Checked before the clear, so that a surface that did not fit is reported as out of memory.
    CUDA_CHECK(cudaGetLastError());
    CUDA_CHECK(cudaMemset(d_corrSum, 0, surfaceBytes));
    initFRFTexps(NH);
    CUDA_CHECK(cudaGetLastError());

    for (int k = 0; k < components; ++k) {
        logPolar_frftGPU(d_complex1 + k * frameSamples, d_logpolar1, NH, NH, h, h, d_frftBuf1, d_frftBuf2);
        logPolar_frftGPU(d_complex2 + k * frameSamples, d_logpolar2, NH, NH, h, h, d_frftBuf1, d_frftBuf2);
        correlacionGPU(d_logpolar1, d_logpolar2, h, h);
        LAUNCH(sumcufftComplex, tile_grid(h, h), tile_block())(d_corrSum, d_logpolar2, h);
    }

    cudaFree(d_frftBuf1);
    cudaFree(d_frftBuf2);
    destroy_frft_tables();
    destroy_logpolar_array();
    cudaFree(d_logpolar1);
    cudaFree(d_logpolar2);
    return d_corrSum;
}

namespace {

// Verifies the surface entries ranked `first` to `last` - 1 (0: the strongest), both angle
// hypotheses each, into result; true when one of them scored above the best so far.
bool verify_ranked(RankingResult* result, int first, int last, cufftComplex* d_complex1, cufftComplex* d_complex2,
                   const double* h_rho, const FrameSize& frame) {
    const int h = frame.h;
    const int entries = h * h;
    std::vector<VerifiedHypothesis> hypotheses;
    std::vector<Resampling> undo;
    for (int p = entries - 1 - first; p >= entries - last; --p) {
        const int k = result->order[p];
        const double scale = candidate_scale(k / h, h, h_rho);
        const double angle = candidate_angle(k % h, h);
        // A magnitude spectrum cannot tell an angle from the angle plus 180 degrees.
        for (int i = 0; i < 2; ++i) {
            const double theta = angle + 180.0 * i;
            hypotheses.push_back({scale, wrap_angle(theta), 0.0, 0, 0});
            undo.push_back(resampling_of(scale, theta));
        }
    }
    const int count = static_cast<int>(hypotheses.size());
    std::vector<VerificationOutcome> outcomes(count);
    const VerificationStack stack = create_verification_stack(d_complex1, d_complex2, frame.NH, count);
    verify_hypotheses(stack, undo.data(), count, outcomes.data());
    destroy_verification_stack(stack);
    // In the order of the ranking, so that the first of equal peaks wins.
    bool improved = false;
    for (int j = 0; j < count; ++j) {
        VerifiedHypothesis v = hypotheses[j];
        v.peak = outcomes[j].peak;
        v.shiftX = outcomes[j].shiftX;
        v.shiftY = outcomes[j].shiftY;
        result->verified.push_back(v);
        if (v.peak > result->bestPeak) {
            result->bestPeak = v.peak;
            result->bestScale = v.scale;
            result->bestAngle = v.angle;
            result->bestShiftX = v.shiftX;
            result->bestShiftY = v.shiftY;
            improved = true;
        }
    }
    return improved;
}

}  // namespace

RankingResult rank_candidates(cufftComplex* d_corrSum, cufftComplex* d_complex1, cufftComplex* d_complex2,
                              const double* h_rho, const FrameSize& frame) {
    RankingResult result;
    result.order = sort_surface(d_corrSum, frame.h * frame.h);
    const bool verified = verify_ranked(&result, 0, kCandidates, d_complex1, d_complex2, h_rho, frame);
    if (!verified)
        fprintf(stderr, "No hypothesis gave a correlation peak above 0; the identity transform is reported.\n");
    return result;
}

bool extend_ranking(RankingResult* result, int verifiedEntries, int entries, cufftComplex* d_complex1,
                    cufftComplex* d_complex2, const double* h_rho, const FrameSize& frame) {
    return verify_ranked(result, verifiedEntries, entries, d_complex1, d_complex2, h_rho, frame);
}

VerifiedHypothesis verify_single_hypothesis(double scale, double angle, cufftComplex* d_complex1,
                                            cufftComplex* d_complex2, int NH) {
    const VerificationStack stack = create_verification_stack(d_complex1, d_complex2, NH, 1);
    const Resampling undo = resampling_of(scale, angle);
    VerificationOutcome outcome = {};
    verify_hypotheses(stack, &undo, 1, &outcome);
    destroy_verification_stack(stack);
    return VerifiedHypothesis{scale, angle, outcome.peak, outcome.shiftX, outcome.shiftY};
}
