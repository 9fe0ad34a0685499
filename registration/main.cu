// ZOTAGPU: estimates the scale, rotation and shift that bring a target hyperspectral cube onto a
// reference cube, prints them and writes the registered target.
#include <cublas_v2.h>
#include <cufft.h>
#include <cusolverDn.h>

#include <cstdio>
#include <cstdlib>

#include "batch.h"
#include "context.h"
#include "cube_dimensions.h"
#include "cube_loader.h"
#include "fft.h"
#include "frames.h"
#include "frft.h"
#include "logpolar.h"
#include "options.h"
#include "output.h"
#include "pca.h"
#include "progress.h"
#include "ranking.h"
#include "report.h"
#include "subpixel.h"
#include "windowing.h"

namespace {

// One whole run on options.reference and options.target: the result printed, the files written,
// everything released; failures end the process.
void register_pair(const RunOptions& options, RunResult* answer) {
    OutputExtras extras;
    extras.cubePath = options.output;
    extras.overlayPath = options.overlay;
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
    load_cube_dimensions(options.reference, &ROWS, &COLUMNS, &BANDS);
    load_cube_dimensions(options.target, &ROWS2, &COLUMNS2, &BANDS2);
    refuse_unsupported_cubes();
    refuse_missing_overlay_bands(extras);
    EnviMetadata referenceMetadata;
    extras.metadata = &referenceMetadata;
    float* h_image1 = load_cube(options.reference, &ROWS, &COLUMNS, &BANDS, &referenceMetadata);
    float* h_image2 = load_cube(options.target, &ROWS2, &COLUMNS2, &BANDS2, nullptr);

    const int elements1 = ROWS * COLUMNS * BANDS;
    const int elements2 = ROWS2 * COLUMNS2 * BANDS2;
    float* d_image1 = nullptr;
    float* d_image2 = nullptr;
    CUDA_CHECK(cudaMalloc(&d_image1, static_cast<size_t>(elements1) * sizeof(float)));
    CUDA_CHECK(cudaMalloc(&d_image2, static_cast<size_t>(elements2) * sizeof(float)));
    CUDA_CHECK(cudaMemcpy(d_image1, h_image1, static_cast<size_t>(elements1) * sizeof(float),
                          cudaMemcpyHostToDevice));
    CUDA_CHECK(cudaMemcpy(d_image2, h_image2, static_cast<size_t>(elements2) * sizeof(float),
                          cudaMemcpyHostToDevice));

    // Stages 1 to 6: windowing, principal components, padded frames, plans, tables.
    progress_stage("windowing and principal components");
    window_cubes(d_image1, d_image2);
    cusolverDnHandle_t cusolverHandle = nullptr;
    float* d_pca1 = nullptr;
    float* d_pca2 = nullptr;
    reduce_cubes(d_image1, d_image2, h_image1, cublasHandle, &cusolverHandle, &d_pca1, &d_pca2);
    cufftComplex* d_complex1 = nullptr;
    cufftComplex* d_complex2 = nullptr;
    int m = 0;
    inicia_complex(d_pca1, d_pca2, &d_complex1, &d_complex2, &m);
    const FrameSize frame = frame_size(m);
    const int NH = frame.NH;
    create_fft_plans(NH);
    fill_highpass_table(NH);
    double* h_rho = build_logpolar_tables(NH);

    // Stages 7 and 8: the summed rotation-scale surface, then its candidates verified.
    progress_stage("log-polar spectra of the components");
    cufftComplex* d_corrSum = component_loop(d_complex1, d_complex2, frame);
    progress_stage("verifying the candidates");
    const RankingResult best = rank_candidates(d_corrSum, d_complex1, d_complex2, h_rho, frame, cublasHandle);
    RunResult result;
    result.NH = NH;
    result.scale = best.bestScale;
    result.angle = best.bestAngle;
    result.shiftX = best.bestShiftX;
    result.shiftY = best.bestShiftY;
    result.peak = best.bestPeak;
    RefinedTransform& refined = result.refinement;
    refined.scale = result.scale;
    refined.angle = result.angle;
    refined.shiftX = result.shiftX;
    refined.shiftY = result.shiftY;
    result.refined = options.subpixel;
    if (options.subpixel) {
        progress_stage("subpixel refinement");
        refine_transform(h_image1, h_image2, d_complex1, d_complex2, h_rho, NH, cublasHandle, best, &refined);
    }

    cudaFree(d_complex1);
    cudaFree(d_complex2);
    cudaFree(d_pca1);
    cudaFree(d_pca2);
    cudaFree(d_corrSum);
    destroy_logpolar_tables();
    destroy_highpass_table();
    cublasDestroy_v2(cublasHandle);
    cusolverDnDestroy(cusolverHandle);
    destroy_fft_plans();

    print_result(stdout, result, options.json);
    fflush(stdout);

    progress_stage("registered output");
    write_registered_output(h_image1, h_image2, NH, refined.scale, refined.angle, refined.shiftX, refined.shiftY,
                            extras);

    free(h_image1);
    free(h_image2);
    cudaDeviceReset();
    free(h_rho);
    *answer = result;
}

}  // namespace

int main(int argc, char** argv) {
    progress_start();
    RunOptions options;
    switch (parse_command_line(argc, argv, &options)) {
        case CommandLine::run: break;
        case CommandLine::help:
            if (options.help) print_help(stdout);
            else print_version(stdout);
            return 0;
        case CommandLine::usage:
        case CommandLine::malformed: print_usage(stdout); return 1;
    }
    if (options.batch != nullptr) return run_batch(options, register_pair);
    RunResult result;
    register_pair(options, &result);
    return 0;
}
