// ZOTAGPU: estimates the scale, rotation and shift that bring a target hyperspectral cube onto a
// reference cube, prints them and writes the registered target.
#include <cublas_v2.h>

#include <cstdio>
#include <cstdlib>

#include "band_selection.h"
#include "batch.h"
#include "context.h"
#include "cube_dimensions.h"
#include "cube_loader.h"
#include "json_outcome.h"
#include "options.h"
#include "output.h"
#include "progress.h"
#include "ranking.h"
#include "report.h"
#include "robust.h"
#include "stages.h"
#include "subpixel.h"

namespace {

// The grid's answer on the estimate's cubes, refined with --subpixel.
void register_estimate(const float* h_estimate1, int bands1, const float* h_estimate2, int bands2, bool subpixel,
                       cublasHandle_t cublasHandle, RunResult* result) {
    // Stages 1 to 8: from the windowing to the candidates verified.
    GridStages stages = run_grid_stages(h_estimate1, bands1, h_estimate2, bands2, cublasHandle);
    const int NH = stages.frame.NH;
    const RankingResult& best = stages.best;
    result->NH = NH;
    result->scale = best.bestScale;
    result->angle = best.bestAngle;
    result->shiftX = best.bestShiftX;
    result->shiftY = best.bestShiftY;
    result->peak = best.bestPeak;
    RefinedTransform& refined = result->refinement;
    refined.scale = result->scale;
    refined.angle = result->angle;
    refined.shiftX = result->shiftX;
    refined.shiftY = result->shiftY;
    result->refined = subpixel;
    if (subpixel) {
        progress_stage("subpixel refinement");
        refine_transform(h_estimate1, bands1, h_estimate2, bands2, stages.d_complex1, stages.d_complex2, stages.h_rho,
                         NH, cublasHandle, best, &refined);
    }
    release_grid_stages(&stages);
}

// One whole run on options.reference and options.target: the result printed, the files written,
// everything released; failures end the process.
void register_pair(const RunOptions& options, RunResult* answer) {
    OutputExtras extras;
    extras.cubePath = options.output;
    extras.cubeGrid = options.outputGrid;
    extras.cubeType = options.outputType;
    extras.overlayPath = options.overlay;
    extras.georefPath = options.outputGeoref;
    extras.targetPath = options.target;
    extras.snapshots = !options.noSnapshots;
    extras.snapshotFolder = options.snapshots;
    extras.overlayStyle = options.overlayStyle;
    extras.overlayBandCount = options.overlayBandCount;
    for (int i = 0; i < 3; ++i) extras.overlayBands[i] = options.overlayBands[i];

    // GPU context: device, NPP and kernel warm-up, cuBLAS, cache preference.
    inicia_cuda();
    inicia_nppi();
    double* d_warmup = nullptr;
    CUDA_CHECK(cudaMalloc(&d_warmup, sizeof(double)));
    LAUNCH(initGPU, dim3(1, 1, 1), dim3(1, 1, 1))(d_warmup);
    CUDA_CHECK(cudaDeviceSynchronize());
    CUDA_CHECK(cudaFree(d_warmup));
    cublasHandle_t cublasHandle = nullptr;
    LIBRARY_CHECK(cublasCreate_v2(&cublasHandle));
    CUDA_CHECK(cudaDeviceSetCacheConfig(cudaFuncCachePreferShared));

    // Refuse what the stages cannot take from the headers alone, then load both cubes.
    progress_stage("loading the cubes");
    const CubeSource reference = {options.reference,
                                  options.referenceVariable ? options.referenceVariable : options.variable, "ZOTAGPU",
                                  "reference cube", options.nodata};
    const CubeSource target = {options.target, options.targetVariable ? options.targetVariable : options.variable,
                               "ZOTAGPU", "target cube", options.nodata};
    load_cube_dimensions(reference, &ROWS, &COLUMNS, &BANDS);
    load_cube_dimensions(target, &ROWS2, &COLUMNS2, &BANDS2);
    refuse_unsupported_cubes(reference, target);
    refuse_missing_bands(options, reference, target);
    refuse_missing_overlay_bands(extras);
    refuse_unsafe_outputs(extras, options.reference, options.target);
    const EnviMetadata metadata = run_metadata(extras, reference, target);
    extras.metadata = &metadata;
    refuse_unplaceable_target(extras, options.reference, options.target);
    float* h_image1 = nullptr;
    float* h_image2 = nullptr;
    load_cube_pair({&reference, &h_image1, &ROWS, &COLUMNS, &BANDS}, {&target, &h_image2, &ROWS2, &COLUMNS2, &BANDS2});
    refuse_too_few_valid_pixels(reference, h_image1, ROWS, COLUMNS, BANDS);
    refuse_too_few_valid_pixels(target, h_image2, ROWS2, COLUMNS2, BANDS2);

    // The estimate is made on the bands --bands selects (all without it); the output takes the
    // whole cubes.
    const size_t plane1 = static_cast<size_t>(ROWS) * COLUMNS;
    const size_t plane2 = static_cast<size_t>(ROWS2) * COLUMNS2;
    const int bands1 = selected_band_count(options.bands, BANDS);
    const int bands2 = selected_band_count(options.bands, BANDS2);
    float* gathered1 = nullptr;
    float* gathered2 = nullptr;
    const float* h_estimate1 = estimate_cube(h_image1, plane1, bands1, options, options.reference, &gathered1);
    const float* h_estimate2 = estimate_cube(h_image2, plane2, bands2, options, options.target, &gathered2);
    RunResult result;
    if (options.robust) register_robustly(h_estimate1, bands1, h_estimate2, bands2, cublasHandle, &result);
    else register_estimate(h_estimate1, bands1, h_estimate2, bands2, options.subpixel, cublasHandle, &result);
    const RefinedTransform& refined = result.refinement;
    // Written as "not at least C", so that a confidence that is not a number is doubtful too.
    result.doubtful = options.minConfidence >= 0.0 && !(refined.confidence >= options.minConfidence);
    free(gathered1);
    free(gathered2);
    const int NH = result.NH;
    registration_matrix(NH, refined.scale, refined.angle, refined.shiftX, refined.shiftY, result.matrix);
    result.georeferenced = metadata.georeferenced;
    if (metadata.georeferenced) target_geotransform(metadata.geoTransform, result.matrix, result.targetGeoTransform);

    cublasDestroy_v2(cublasHandle);

    print_run_result(result, options.json);

    progress_stage("registered output");
    write_registered_output(h_image1, h_image2, NH, refined.scale, refined.angle, refined.shiftX, refined.shiftY,
                            extras);
    write_placed_target(extras, result.targetGeoTransform);

    free(h_image1);
    free(h_image2);
    cudaDeviceReset();
    *answer = result;
}

}  // namespace

int main(int argc, char** argv) {
    hold_output_for_json(argc, argv);
    progress_start();
    RunOptions options;
    const CommandLine parsed = parse_command_line(argc, argv, &options);
    if (parsed != CommandLine::malformed) release_held_output(options);
    switch (parsed) {
        case CommandLine::run: break;
        case CommandLine::help:
            if (options.help) print_help(stdout);
            else print_version(stdout);
            return 0;
        case CommandLine::usage:
        case CommandLine::malformed: print_usage(stdout); return 1;
    }
    if (options.quiet) progress_silence();
    if (options.batch != nullptr) return run_batch(options, register_pair);
    RunResult result;
    register_pair(options, &result);
    if (!result.doubtful) return 0;
    fprintf(stderr, "ZOTAGPU: confidence %.3f is below --min-confidence %g\n", result.refinement.confidence,
            options.minConfidence);
    return kDoubtfulStatus;
}
