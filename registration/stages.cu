#include "stages.h"

#include <cstdlib>

#include "fft.h"
#include "frft.h"
#include "logpolar.h"
#include "pca.h"
#include "progress.h"

GridStages run_grid_stages(const float* h_image1, int bands1, const float* h_image2, int bands2,
                           cublasHandle_t cublasHandle) {
    GridStages stages;
    stages.components = component_count(bands1, bands2);
    // Stages 1 to 6: windowing, principal components, padded frames, plans, tables.
    progress_stage("windowing and principal components");
    reduce_cubes(h_image1, bands1, h_image2, bands2, stages.components, cublasHandle, &stages.cusolverHandle,
                 &stages.d_pca1, &stages.d_pca2);
    int m = 0;
    inicia_complex(stages.d_pca1, stages.d_pca2, stages.components, &stages.d_complex1, &stages.d_complex2, &m);
    stages.frame = frame_size(m);
    create_fft_plans(stages.frame.NH);
    fill_highpass_table(stages.frame.NH);
    stages.h_rho = build_logpolar_tables(stages.frame.NH);

    // Stages 7 and 8: the summed rotation-scale surface, then its candidates verified.
    progress_stage("log-polar spectra of the components");
    stages.d_corrSum = component_loop(stages.d_complex1, stages.d_complex2, stages.frame, stages.components);
    progress_stage("verifying the candidates");
    stages.best = rank_candidates(stages.d_corrSum, stages.d_complex1, stages.d_complex2, stages.h_rho, stages.frame);
    return stages;
}

void release_grid_stages(GridStages* stages) {
    cudaFree(stages->d_complex1);
    cudaFree(stages->d_complex2);
    cudaFree(stages->d_pca1);
    cudaFree(stages->d_pca2);
    cudaFree(stages->d_corrSum);
    destroy_logpolar_tables();
    destroy_highpass_table();
    cusolverDnDestroy(stages->cusolverHandle);
    destroy_fft_plans();
    free(stages->h_rho);
    *stages = GridStages();
}
