#include "robust.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "cube_dimensions.h"
#include "progress.h"
#include "ranking.h"
#include "stages.h"
#include "subpixel.h"

namespace {

// The surface declines too flatly for its cut when the last entry verified is at least this share
// of the winner's: on the pairs measured the truth then lay up to rank 400, while where the share
// was lower it lay among the 50 or beyond any reach.
constexpr double kFlatSurface = 0.5;

// The most surface entries verified when the surface declines flatly at the cut.
constexpr int kWidestCut = 400;

// The windows of the reference tried for a target that lies off its middle: kWindowShare of its
// side, on a kWindowGrid x kWindowGrid grid of centres kWindowStep of its side apart.
constexpr double kWindowShare = 0.6;
constexpr int kWindowGrid = 3;
constexpr double kWindowStep = 0.2;

// One registration's answer: the ranking (whose verified hypotheses give the refinement its
// runner-ups) and the refinement of its best.
struct Answer {
    RankingResult grid;
    RefinedTransform refined;
    int NH = 0;
    double scaleCell = 0.0;  // the grid's cells: log scale, and degrees
    double angleCell = 0.0;
};

// Answers this many cells apart or more in scale or in angle are rivals, as the refinement's
// runner-ups are: grid neighbours lie at whole cells, and 1.5 tells the next but one from the next.
constexpr double kRivalCells = 1.5;

// The surface entries to verify: kCandidates, or kWidestCut when the surface declines flatly at
// the cut.
int candidate_cut(const cufftComplex* d_sortedSurface, int entries) {
    if (entries <= kCandidates) return entries;
    cufftComplex strongest = {};
    cufftComplex last = {};
    CUDA_CHECK(cudaMemcpy(&strongest, d_sortedSurface + entries - 1, sizeof strongest, cudaMemcpyDeviceToHost));
    CUDA_CHECK(cudaMemcpy(&last, d_sortedSurface + entries - kCandidates, sizeof last, cudaMemcpyDeviceToHost));
    return last.x >= kFlatSurface * strongest.x ? std::min(kWidestCut, entries) : kCandidates;
}

void take_hypothesis(const VerifiedHypothesis& hypothesis, RankingResult* grid) {
    grid->bestScale = hypothesis.scale;
    grid->bestAngle = hypothesis.angle;
    grid->bestShiftX = hypothesis.shiftX;
    grid->bestShiftY = hypothesis.shiftY;
    grid->bestPeak = hypothesis.peak;
}

// The reference's and the target's dimensions trade places.
void swap_roles() {
    std::swap(ROWS, ROWS2);
    std::swap(COLUMNS, COLUMNS2);
    std::swap(BANDS, BANDS2);
}

// Registers h_image2 onto h_image1 (the dimensions as the globals hold them): the grid, or the
// hypothesis `seed` verified in its place, refined; an untrusted grid answer is refined again
// from the near-ties below the cut when one of them verifies above it, and the more confident
// refinement stands.
Answer register_pass(const float* h_image1, int bands1, const float* h_image2, int bands2,
                     cublasHandle_t cublasHandle, const VerifiedHypothesis* seed, bool widen = true) {
    GridStages stages = run_grid_stages(h_image1, bands1, h_image2, bands2, cublasHandle);
    Answer answer;
    answer.NH = stages.frame.NH;
    answer.scaleCell = std::log(stages.h_rho[1]);
    answer.angleCell = 360.0 / stages.frame.h;
    answer.grid = stages.best;
    if (seed != nullptr)
        take_hypothesis(
            verify_single_hypothesis(seed->scale, seed->angle, stages.d_complex1, stages.d_complex2, answer.NH),
            &answer.grid);
    progress_stage("subpixel refinement");
    refine_transform(h_image1, bands1, h_image2, bands2, stages.d_complex1, stages.d_complex2, stages.h_rho,
                     answer.NH, cublasHandle, answer.grid, &answer.refined);
    if (seed == nullptr && widen && answer.refined.confidence < kTrustedConfidence) {
        const int h = stages.frame.h;
        const int cut = candidate_cut(stages.d_corrSum, h * h);
        if (cut > kCandidates) progress_stage("verifying the near-ties");
        Answer wider = answer;
        if (cut > kCandidates && extend_ranking(&wider.grid, kCandidates, cut, stages.d_complex1, stages.d_complex2,
                                                stages.h_rho, stages.frame)) {
            progress_stage("subpixel refinement");
            refine_transform(h_image1, bands1, h_image2, bands2, stages.d_complex1, stages.d_complex2, stages.h_rho,
                             answer.NH, cublasHandle, wider.grid, &wider.refined);
            if (wider.refined.confidence > answer.refined.confidence) answer = wider;
        }
    }
    release_grid_stages(&stages);
    return answer;
}

// The forward hypothesis of a reference registered onto the target: the inverse similarity's
// scale and angle (its shift is found again by the forward verification).
VerifiedHypothesis inverted(const RefinedTransform& backward) {
    const double angle = backward.angle == 0.0 ? 0.0 : 360.0 - backward.angle;
    return VerifiedHypothesis{1.0 / backward.scale, angle, 0.0, 0, 0};
}

// The rows first to first + side - 1 and the same columns of every band of a cube of rows x columns.
std::vector<float> cut_window(const float* cube, int rows, int columns, int bands, int firstRow, int firstColumn,
                              int side) {
    std::vector<float> window(static_cast<size_t>(side) * side * bands);
    for (int b = 0; b < bands; ++b)
        for (int r = 0; r < side; ++r)
            std::copy_n(cube + (static_cast<size_t>(b) * rows + firstRow + r) * columns + firstColumn, side,
                        window.begin() + (static_cast<size_t>(b) * side + r) * side);
    return window;
}

// The target registered onto windows of the reference, each cut round its own part of the scene
// so that the reference's taper keeps what the target shows: the scale and angle of the most
// confident one into seed; false when no window could be registered.
bool windowed_hypothesis(const float* h_image1, int bands1, const float* h_image2, int bands2,
                         cublasHandle_t cublasHandle, VerifiedHypothesis* seed) {
    const int rows = ROWS;
    const int columns = COLUMNS;
    const int side = static_cast<int>(kWindowShare * std::min(rows, columns));
    Answer best;
    best.refined.confidence = -1.0;
    // The middle window of the grid sits at the reference's centre.
    const double offset = kWindowStep * (kWindowGrid / 2);
    for (int i = 0; i < kWindowGrid; ++i)
        for (int j = 0; j < kWindowGrid; ++j) {
            const int firstRow = static_cast<int>((rows - side) / 2 + (kWindowStep * i - offset) * rows);
            const int firstColumn = static_cast<int>((columns - side) / 2 + (kWindowStep * j - offset) * columns);
            const std::vector<float> window = cut_window(h_image1, rows, columns, bands1,
                                                         std::max(0, std::min(rows - side, firstRow)),
                                                         std::max(0, std::min(columns - side, firstColumn)), side);
            // A window the stages would refuse as a cube (too small a frame, too few valid pixels
            // for the components) is passed over.
            if (std::max({side, ROWS2, COLUMNS2}) <= kSmallSide ||
                valid_pixels(window.data(), side, side, bands1) < kFewestValidPixels)
                continue;
            ROWS = side;
            COLUMNS = side;
            const Answer answer = register_pass(window.data(), bands1, h_image2, bands2, cublasHandle, nullptr, false);
            ROWS = rows;
            COLUMNS = columns;
            if (answer.refined.confidence > best.refined.confidence) best = answer;
        }
    *seed = VerifiedHypothesis{best.refined.scale, best.refined.angle, 0.0, 0, 0};
    return best.refined.confidence >= 0.0;
}

bool rivals(const Answer& a, const Answer& b) {
    const double du = std::fabs(std::log(a.refined.scale / b.refined.scale)) / a.scaleCell;
    const double turn = std::fabs(a.refined.angle - b.refined.angle);
    const double dv = std::min(turn, 360.0 - turn) / a.angleCell;
    return du >= kRivalCells || dv >= kRivalCells;
}

// The most confident of the answers tried, each answer's runner-up raised to the best score of
// the other tries' answers that are its rivals: every answer is refined on the same pair and
// frame, and a try that finds a distant answer as strong says as much against it as a grid
// hypothesis would. Without this, an answer seeded from outside the grid would be measured
// against the grid's weak hypotheses alone.
Answer most_confident(const std::vector<Answer>& tried) {
    std::vector<Answer> judged = tried;
    for (size_t i = 0; i < tried.size(); ++i) {
        double runnerUp = tried[i].refined.runnerUp;
        for (size_t j = 0; j < tried.size(); ++j)
            if (j != i && rivals(tried[i], tried[j])) runnerUp = std::max(runnerUp, tried[j].refined.peak);
        judged[i].refined.runnerUp = runnerUp;
        judged[i].refined.confidence = refined_confidence(tried[i].refined.peak, runnerUp, tried[i].NH);
    }
    size_t best = 0;
    for (size_t i = 1; i < judged.size(); ++i)
        if (judged[i].refined.confidence > judged[best].refined.confidence) best = i;
    return judged[best];
}

}  // namespace

void register_robustly(const float* h_image1, int bands1, const float* h_image2, int bands2,
                       cublasHandle_t cublasHandle, RunResult* result) {
    std::vector<Answer> tried = {register_pass(h_image1, bands1, h_image2, bands2, cublasHandle, nullptr)};
    Answer best = tried.front();
    if (best.refined.confidence < kTrustedConfidence) {
        progress_stage("the reference registered onto the target");
        swap_roles();
        const Answer backward = register_pass(h_image2, bands2, h_image1, bands1, cublasHandle, nullptr);
        swap_roles();
        const VerifiedHypothesis seed = inverted(backward.refined);
        tried.push_back(register_pass(h_image1, bands1, h_image2, bands2, cublasHandle, &seed));
        best = most_confident(tried);
    }
    if (best.refined.confidence < kTrustedConfidence) {
        progress_stage("windows of the reference");
        VerifiedHypothesis seed{};
        if (windowed_hypothesis(h_image1, bands1, h_image2, bands2, cublasHandle, &seed)) {
            tried.push_back(register_pass(h_image1, bands1, h_image2, bands2, cublasHandle, &seed));
            best = most_confident(tried);
        }
    }
    result->NH = best.NH;
    result->scale = best.grid.bestScale;
    result->angle = best.grid.bestAngle;
    result->shiftX = best.grid.bestShiftX;
    result->shiftY = best.grid.bestShiftY;
    result->peak = best.grid.bestPeak;
    result->refined = true;
    result->refinement = best.refined;
}
