// ZOTAGPU: estimates the scale, rotation and shift that bring a target hyperspectral cube onto a
// reference cube, prints them and writes the registered target.
#include <cublas_v2.h>
#include <cufft.h>
#include <cusolverDn.h>

#include <cstdio>
#include <cstdlib>

#include "context.h"
#include "fft.h"
#include "frame.h"
#include "frames.h"
#include "frft.h"
#include "logpolar.h"
#include "options.h"
#include "output.h"
#include "pca.h"
#include "ranking.h"
#include "readmat_libmatio.h"
#include "subpixel.h"
#include "windowing.h"

int main(int argc, char** argv) {
    RunOptions options;
    if (!parse_command_line(argc, argv, &options)) {
        printf("Something is wrong.\nUse: ./ZOTAGPU <reference_image.mat> <target_image.mat>\n");
        return 1;
    }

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
    importMATDimensions(options.reference, &ROWS, &COLUMNS, &BANDS);
    importMATDimensions(options.target, &ROWS2, &COLUMNS2, &BANDS2);
    refuse_unsupported_cubes();
    float* h_image1 = importMATFile(options.reference, &ROWS, &COLUMNS, &BANDS);
    float* h_image2 = importMATFile(options.target, &ROWS2, &COLUMNS2, &BANDS2);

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
    window_cubes(d_image1, d_image2);
    cusolverDnHandle_t cusolverHandle = nullptr;
    float* d_pca1 = nullptr;
    float* d_pca2 = nullptr;
    reduce_cubes(d_image1, d_image2, h_image1, cublasHandle, &cusolverHandle, &d_pca1, &d_pca2);
    cufftComplex* d_complex1 = nullptr;
    cufftComplex* d_complex2 = nullptr;
    int m = 0;
    inicia_complex(d_pca1, d_pca2, &d_complex1, &d_complex2, &m);
    const int NH = 1 << m;
    const int h = NH / 2;
    create_fft_plans(NH);
    fill_highpass_table(NH);
    double* h_rho = build_logpolar_tables(NH);

    // Stages 7 and 8: the summed rotation-scale surface, then its candidates verified.
    cufftComplex* d_corrSum = component_loop(d_complex1, d_complex2, m, NH, h);
    thrust::device_vector<int> d_indices;
    int* h_indices = nullptr;
    cufftComplex* d_refSpectrum = nullptr;
    cufftComplex* d_work = nullptr;
    float* d_plane1 = nullptr;
    float* d_plane2 = nullptr;
    double bestScale = 1.0;
    double bestAngle = 0.0;
    int bestShiftX = 0;
    int bestShiftY = 0;
    rank_candidates(d_corrSum, d_complex1, d_complex2, h_rho, m, NH, h, cublasHandle, d_indices, &h_indices,
                    &d_refSpectrum, &d_work, &d_plane1, &d_plane2, &bestScale, &bestAngle, &bestShiftX,
                    &bestShiftY);
    RefinedTransform refined;
    refined.scale = bestScale;
    refined.angle = bestAngle;
    refined.shiftX = bestShiftX;
    refined.shiftY = bestShiftY;
    if (options.subpixel)
        refine_transform(h_image1, h_image2, d_complex2, d_refSpectrum, d_work, d_plane1, d_plane2, h_rho, NH,
                         cublasHandle, bestScale, bestAngle, bestShiftX, bestShiftY, &refined);

    cudaFree(d_plane1);
    cudaFree(d_plane2);
    cudaFree(d_refSpectrum);
    cudaFree(d_work);
    cudaFree(d_complex1);
    cudaFree(d_complex2);
    cudaFree(d_pca1);
    cudaFree(d_pca2);
    cudaFree(d_corrSum);
    cudaFree(d_rholY);
    cudaFree(d_rholX);
    cublasDestroy_v2(cublasHandle);
    cusolverDnDestroy(cusolverHandle);
    destroy_fft_plans();

    if (options.subpixel) {
        print_refined_transform(refined);
    } else {
        printf("Scale: %5.3f\n", bestScale);
        printf("Rotation: %7.3f\n", bestAngle);
        printf("Shift: (%d,%d)\n", bestShiftX, bestShiftY);
    }
    fflush(stdout);

    write_registered_output(h_image1, h_image2, NH, refined.scale, refined.angle, refined.shiftX, refined.shiftY);

    free(h_image1);
    free(h_image2);
    d_indices.clear();
    d_indices.shrink_to_fit();
    cudaDeviceReset();
    free(h_indices);
    free(h_rho);
    return 0;
}
