#include "output.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame.h"
#include "readmat_libmatio.h"
#include "resample.h"
#include "snapshots.h"

namespace {

constexpr size_t kNameBytes = 200;
const char* const kDirectory = "./";

}  // namespace

void write_registered_output(float* h_reference, float* h_target, int NH, double bestScale, double bestAngle,
                             double shiftX, double shiftY) {
    const int k = BANDS / 2;
    char referenceName[kNameBytes];
    char targetName[kNameBytes];
    char registeredName[kNameBytes];
    char cubeName[kNameBytes];
    snprintf(referenceName, kNameBytes, "%simage1_band%d.pgm", kDirectory, k);
    snprintf(targetName, kNameBytes, "%simage2_band%d.pgm", kDirectory, k);
    snprintf(registeredName, kNameBytes, "%simage2reg_band%d.pgm", kDirectory, k);
    snprintf(cubeName, kNameBytes, "%simage2reg.mat", kDirectory);
    const double factor = 1.0 / bestScale;
    const double angle = -bestAngle;
    double maximum = 0.0;
    double minimum = 0.0;

    if (equal_size_run()) {
        save_imagen_TIPOPCA(referenceName, h_reference, COLUMNS, ROWS, k);
        busca_max_min(h_target, COLUMNS2 * ROWS2, k, &maximum, &minimum);
        save_imagen_TIPOPCA2(targetName, h_target, COLUMNS2, ROWS2, k, maximum, minimum);
        resize_rot_imaxeGPU(h_target, h_target, factor, angle, shiftX, shiftY, COLUMNS2, ROWS2, BANDS2);
        save_imagen_TIPOPCA2(registeredName, h_target, COLUMNS2, ROWS2, k, maximum, minimum);
        exportMATFile(cubeName, h_target, ROWS2, COLUMNS2, BANDS2);
        return;
    }

    // Both cubes go on NH x NH frames; the stack holds as many bands as the larger cube, so either
    // cube fits whatever the two band counts are.
    const size_t frameSamples = static_cast<size_t>(NH) * NH * std::max(BANDS, BANDS2);
    float* h_frames = static_cast<float*>(calloc(frameSamples, sizeof(float)));
    if (h_frames == nullptr) {
        printf("Error reservando memoria\n");
        exit(1);
    }
    busca_max_min(h_reference, ROWS * COLUMNS, k, &maximum, &minimum);
    center_imagesPCA(h_reference, h_frames, ROWS, COLUMNS, NH, NH, BANDS);
    save_imagen_TIPOPCA2(referenceName, h_frames, NH, NH, k, maximum, minimum);

    memset(h_frames, 0, frameSamples * sizeof(float));
    const int targetBand = target_snapshot_band(BANDS, BANDS2);
    busca_max_min(h_target, COLUMNS2 * ROWS2, targetBand, &maximum, &minimum);
    center_imagesPCA(h_target, h_frames, ROWS2, COLUMNS2, NH, NH, BANDS2);
    save_imagen_TIPOPCA2(targetName, h_frames, NH, NH, targetBand, maximum, minimum);
    resize_rot_imaxeGPU(h_frames, h_frames, factor, angle, shiftX, shiftY, NH, NH, BANDS2);
    save_imagen_TIPOPCA2(registeredName, h_frames, NH, NH, BANDS2 / 2, maximum, minimum);
    exportMATFile(cubeName, h_frames, NH, NH, BANDS2);
    free(h_frames);
}
