#include "output.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "cube_dimensions.h"
#include "cube_loader.h"
#include "gdal_raster.h"
#include "host_pool.h"
#include "output_file.h"
#include "overlay.h"
#include "readmat_libmatio.h"
#include "reference_grid.h"
#include "resample.h"
#include "snapshots.h"
#include "subpixel.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// The names of the files every run writes into the current folder or --snapshots DIR, k being
// the middle band.
struct OutputNames {
    std::string reference;
    std::string target;
    std::string registered;
    std::string cube;
};

OutputNames output_names(const OutputExtras& extras, int k) {
    std::string folder = extras.snapshotFolder ? extras.snapshotFolder : ".";
    if (folder.back() != '/') folder += '/';
    const std::string band = std::to_string(k);
    return {folder + "image1_band" + band + ".pgm", folder + "image2_band" + band + ".pgm",
            folder + "image2reg_band" + band + ".pgm", folder + "image2reg.mat"};
}

// The registered cube's snapshot and image2reg.mat, made from the registration's own pass: each
// band is compressed and written while the next one is registered.
struct RegisteredPass {
    MatCubeStream* cube;
    const float* registered;
    int width, height;
    int snapshotBand;
    const char* snapshotName;
    double maximum, minimum;
};

void band_registered(void* context, int band) {
    const RegisteredPass& pass = *static_cast<const RegisteredPass*>(context);
    if (band == pass.snapshotBand && !write_band_snapshot(pass.snapshotName, pass.registered, pass.width, pass.height,
                                                          band, pass.maximum, pass.minimum)) {
        abandon_mat_stream(pass.cube);
        exit(1);
    }
    mat_stream_bands_ready(pass.cube, band + 1);
}

// Registers the W x H x BANDS2 cube in place, writing from the same pass the snapshot of
// pass.snapshotBand and image2reg.mat when snapshots are asked for.
void register_cube(float* cube, int W, int H, const Resampling& undo, double shiftX, double shiftY, bool snapshots,
                   const char* cubeName, RegisteredPass pass) {
    if (!snapshots) {
        resize_rot_imaxeGPU(cube, cube, undo.factor, undo.angle, shiftX, shiftY, W, H, BANDS2);
        return;
    }
    pass.cube = begin_mat_stream(cubeName, cube, H, W, BANDS2);
    if (pass.cube == nullptr) exit(1);
    resize_rot_imaxeGPU(cube, cube, undo.factor, undo.angle, shiftX, shiftY, W, H, BANDS2, band_registered, &pass);
    if (!end_mat_stream(pass.cube)) exit(1);
}

bool tiff_path(const char* path) { return ends_with(path, ".tif") || ends_with(path, ".tiff"); }

// The registered cube at the user's path; an ENVI cube or a GeoTIFF keeps the reference's
// georeference, moved by where the reference lies in the output.
void write_requested_cube(const OutputExtras& extras, const float* cube, int rows, int columns, int bands,
                          int columnOffset, int rowOffset) {
    if (extras.cubePath == nullptr) return;
    if (ends_with(extras.cubePath, ".mat")) {
        if (!exportMATFile(extras.cubePath, const_cast<float*>(cube), rows, columns, bands)) exit(1);
        return;
    }
    EnviMetadata metadata = extras.metadata ? *extras.metadata : EnviMetadata();
    if (columnOffset != 0 || rowOffset != 0) {
        if (!metadata.mapInfo.empty()) metadata.mapInfo = shifted_map_info(metadata.mapInfo, columnOffset, rowOffset);
        shift_geotransform(metadata.geoTransform, columnOffset, rowOffset);
    }
    if (tiff_path(extras.cubePath)) {
        if (!write_gdal_tiff(extras.cubePath, cube, rows, columns, bands, std::numeric_limits<double>::quiet_NaN(),
                             extras.cubeType, metadata))
            exit(1);
        return;
    }
    if (!write_envi_cube(extras.cubePath, cube, rows, columns, bands, metadata, extras.cubeType)) exit(1);
}

// The bands an overlay shows and their stretches, measured on the cubes as loaded (the target
// before registration, so that the empty border of the registered picture does not count).
struct OverlayBands {
    int channels = 1;
    int reference[3] = {0, 0, 0};
    int target[3] = {0, 0, 0};
    StretchRange referenceRange[3];
    StretchRange targetRange[3];
};

OverlayBands overlay_bands(const OutputExtras& extras, const float* h_reference, const float* h_target) {
    OverlayBands bands;
    bands.channels = extras.overlayBandCount == 3 ? 3 : 1;
    const size_t referenceBand = static_cast<size_t>(ROWS) * COLUMNS;
    const size_t targetBand = static_cast<size_t>(ROWS2) * COLUMNS2;
    for (int i = 0; i < bands.channels; ++i) {
        bands.reference[i] = extras.overlayBandCount > 0 ? extras.overlayBands[i] : BANDS / 2;
        bands.target[i] = extras.overlayBandCount > 0 ? extras.overlayBands[i] : BANDS2 / 2;
        bands.referenceRange[i] = percentile_range(h_reference + bands.reference[i] * referenceBand, referenceBand);
        bands.targetRange[i] = percentile_range(h_target + bands.target[i] * targetBand, targetBand);
    }
    return bands;
}

// Band i of the overlay from a cube of width x height bands.
void band_planes(const float* cube, const int* bandIndexes, int channels, int width, int height,
                 const float** planes) {
    for (int i = 0; i < channels; ++i) planes[i] = cube + bandIndexes[i] * (static_cast<size_t>(width) * height);
}

void write_overlay(const OutputExtras& extras, const OverlayBands& bands, const float* const* reference,
                   const float* registeredCube, int width, int height) {
    const float* target[3];
    band_planes(registeredCube, bands.target, bands.channels, width, height, target);
    if (!write_overlay_png(extras.overlayPath, width, height, bands.channels, reference, bands.referenceRange, target,
                           bands.targetRange, extras.overlayStyle == OverlayStyle::checker))
        exit(1);
}

// The registered cube (W x H frames) from the cube registered as image2reg.mat holds it (no-data
// NaN, zeros outside the target): the cube at --output also marks the pixels outside the target
// (the footprint of the frame it fills) as no-data, in place.
void mark_outside_target(float* registered, int W, int H, int bands, const Footprint& footprint, double factor,
                         double angle, double shiftX, double shiftY) {
    const std::vector<unsigned char> outside = registered_outside(factor, angle, shiftX, shiftY, W, H, footprint);
    const size_t plane = static_cast<size_t>(W) * H;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    hostpool::parallel_ranges(static_cast<long>(plane), [&](long first, long last) {
        for (int b = 0; b < bands; ++b)
            for (long p = first; p < last; ++p)
                if (outside[p]) registered[b * plane + p] = nan;
    });
}

// The target registered onto the reference's grid: ROWS x COLUMNS x BANDS2.
float* reference_grid_cube(const char* path, const float* h_target, int NH, double bestScale, double bestAngle,
                           double shiftX, double shiftY) {
    double matrix[2][3];
    registration_matrix(NH, bestScale, bestAngle, shiftX, shiftY, matrix);
    float* cube = static_cast<float*>(malloc(static_cast<size_t>(ROWS) * COLUMNS * BANDS2 * sizeof(float)));
    if (cube == nullptr) {
        printf("Not enough memory for the registered cube %s.\n", path);
        exit(1);
    }
    register_on_reference_grid(h_target, ROWS2, COLUMNS2, BANDS2, matrix, ROWS, COLUMNS, cube);
    return cube;
}

}  // namespace

std::vector<std::string> output_files(const OutputExtras& extras) {
    std::vector<std::string> files;
    if (extras.snapshots) {
        const OutputNames names = output_names(extras, BANDS / 2);
        files = {names.reference, names.target, names.registered, names.cube};
    }
    if (extras.cubePath != nullptr) {
        if (ends_with(extras.cubePath, ".hdr") || ends_with(extras.cubePath, ".img")) {
            std::string header, data;
            envi_output_names(extras.cubePath, &header, &data);
            files.push_back(header);
            files.push_back(data);
        } else {
            files.push_back(extras.cubePath);
        }
    }
    if (extras.georefPath != nullptr) files.push_back(extras.georefPath);
    if (extras.overlayPath != nullptr) files.push_back(extras.overlayPath);
    return files;
}

EnviMetadata run_metadata(const OutputExtras& extras, const CubeSource& reference, const CubeSource& target) {
    EnviMetadata referenceMetadata, targetMetadata;
    load_cube_metadata(reference, &referenceMetadata);
    load_cube_metadata(target, &targetMetadata);
    EnviMetadata carried = carried_metadata(referenceMetadata, targetMetadata, BANDS2);
    const bool gdalProduct = extras.georefPath != nullptr || (extras.cubePath != nullptr && tiff_path(extras.cubePath));
    const bool enviReference = !envi_header_for(reference.path).empty();
    if (gdalProduct && carried.georeferenced && carried.projection.empty() && enviReference)
        carried.projection = gdal_projection(gdal_cube_file(reference.path));
    return carried;
}

void refuse_unplaceable_target(const OutputExtras& extras, const char* reference, const char* target) {
    if (extras.georefPath == nullptr) return;
    if (gdal_cube_file(target).empty()) {
        printf("--output-georef %s: the target %s is a MAT file, which GDAL cannot read; --output writes the "
               "registered cube with the reference's georeference instead.\n",
               extras.georefPath, target);
        exit(1);
    }
    if (extras.metadata == nullptr || !extras.metadata->georeferenced) {
        printf("--output-georef %s: the reference %s has no georeference to place the target with.\n",
               extras.georefPath, reference);
        exit(1);
    }
}

void target_geotransform(const double reference[6], const double matrix[2][3], double target[6]) {
    // A target corner q (the centre q - 0.5) lands on the reference corner M (q - 0.5) + 0.5.
    const double half = 0.5;
    const double x = matrix[0][2] + half - (matrix[0][0] + matrix[0][1]) * half;
    const double y = matrix[1][2] + half - (matrix[1][0] + matrix[1][1]) * half;
    target[0] = reference[0] + reference[1] * x + reference[2] * y;
    target[1] = reference[1] * matrix[0][0] + reference[2] * matrix[1][0];
    target[2] = reference[1] * matrix[0][1] + reference[2] * matrix[1][1];
    target[3] = reference[3] + reference[4] * x + reference[5] * y;
    target[4] = reference[4] * matrix[0][0] + reference[5] * matrix[1][0];
    target[5] = reference[4] * matrix[0][1] + reference[5] * matrix[1][1];
    for (int i = 0; i < 6; ++i) target[i] += 0.0;  // no -0
}

void write_placed_target(const OutputExtras& extras, const double geoTransform[6]) {
    if (extras.georefPath == nullptr) return;
    EnviMetadata georeference = *extras.metadata;
    std::copy(geoTransform, geoTransform + 6, georeference.geoTransform);
    // The VRT names its source by an absolute path, which holds from wherever it is opened.
    const std::string source = gdal_cube_file(extras.targetPath);
    char* absolute = realpath(source.c_str(), nullptr);
    if (absolute == nullptr)
        printf("Cannot write the VRT %s: %s: %s\n", extras.georefPath, source.c_str(), strerror(errno));
    const bool written = absolute != nullptr && write_gdal_vrt(extras.georefPath, absolute, georeference);
    free(absolute);
    if (!written) exit(1);
}

void refuse_unsafe_outputs(const OutputExtras& extras, const char* reference, const char* target) {
    std::vector<std::string> inputs = cube_files(reference);
    const std::vector<std::string> targetFiles = cube_files(target);
    inputs.insert(inputs.end(), targetFiles.begin(), targetFiles.end());
    for (const std::string& output : output_files(extras)) {
        std::string refusal = input_overwrite_refusal(output, inputs);
        if (refusal.empty()) refusal = output_refusal(output);
        if (refusal.empty()) continue;
        puts(refusal.c_str());
        exit(1);
    }
}

void refuse_missing_overlay_bands(const OutputExtras& extras) {
    for (int i = 0; i < extras.overlayBandCount; ++i) {
        const int band = extras.overlayBands[i];
        if (band < BANDS && band < BANDS2) continue;
        printf("Overlay band %d is not in both cubes (the reference has %d bands, the target %d; counted from 0).\n",
               band, BANDS, BANDS2);
        exit(1);
    }
}

void registration_matrix(int NH, double bestScale, double bestAngle, double shiftX, double shiftY,
                         double matrix[2][3]) {
    const Resampling undo = resampling_of(bestScale, bestAngle);
    // An equal-size run registers on the target's own grid, which is the reference's; otherwise
    // both cubes lie in the NH x NH frame as center_imagesPCA places them.
    const bool own = equal_size_run();
    const int W = own ? COLUMNS2 : NH;
    const int H = own ? ROWS2 : NH;
    const double targetX = own ? 0 : (NH - COLUMNS2) / 2;
    const double targetY = own ? 0 : (NH - ROWS2) / 2;
    const double referenceX = own ? 0 : (NH - COLUMNS) / 2;
    const double referenceY = own ? 0 : (NH - ROWS) / 2;
    // A frame pixel p goes to factor R(angle) p + T + shift, R(a) = [[cos a, sin a], [-sin a, cos a]].
    double tx = 0.0;
    double ty = 0.0;
    resample_translation(undo.factor, undo.angle, W, H, &tx, &ty);
    const double c = undo.factor * std::cos(undo.angle * kPi / 180.0);
    const double s = undo.factor * std::sin(undo.angle * kPi / 180.0);
    matrix[0][0] = c;
    matrix[0][1] = s;
    matrix[0][2] = c * targetX + s * targetY + tx + shiftX - referenceX;
    matrix[1][0] = -s;
    matrix[1][1] = c;
    matrix[1][2] = -s * targetX + c * targetY + ty + shiftY - referenceY;
    // No entry prints as -0 (the sine of an angle 0 undone is -0).
    for (int row = 0; row < 2; ++row)
        for (int column = 0; column < 3; ++column) matrix[row][column] += 0.0;
}

void write_registered_output(float* h_reference, float* h_target, int NH, double bestScale, double bestAngle,
                             double shiftX, double shiftY, const OutputExtras& extras) {
    const int k = BANDS / 2;
    const OutputNames names = output_names(extras, k);
    const char* const referenceName = names.reference.c_str();
    const char* const targetName = names.target.c_str();
    const char* const registeredName = names.registered.c_str();
    const char* const cubeName = names.cube.c_str();
    const bool snapshots = extras.snapshots;
    const Resampling undo = resampling_of(bestScale, bestAngle);
    const double factor = undo.factor;
    const double angle = undo.angle;
    double maximum = 0.0;
    double minimum = 0.0;

    OverlayBands overlayBands;
    if (extras.overlayPath) overlayBands = overlay_bands(extras, h_reference, h_target);
    // Made from the target as loaded, which an equal-size run registers in place below; written
    // where the frame's cube would be.
    float* onReferenceGrid = extras.cubePath && extras.cubeGrid == OutputGrid::reference
                                 ? reference_grid_cube(extras.cubePath, h_target, NH, bestScale, bestAngle, shiftX,
                                                       shiftY)
                                 : nullptr;
    // Nothing else asks for the registration's own grid: every band's resampling there is skipped.
    if (onReferenceGrid && !snapshots && !extras.overlayPath) {
        write_requested_cube(extras, onReferenceGrid, ROWS, COLUMNS, BANDS2, 0, 0);
        free(onReferenceGrid);
        return;
    }

    if (equal_size_run()) {
        if (snapshots) save_imagen_TIPOPCA(referenceName, h_reference, COLUMNS, ROWS, k);
        busca_max_min(h_target, COLUMNS2 * ROWS2, k, &maximum, &minimum);
        if (snapshots) save_imagen_TIPOPCA2(targetName, h_target, COLUMNS2, ROWS2, k, maximum, minimum);
        register_cube(h_target, COLUMNS2, ROWS2, undo, shiftX, shiftY, snapshots, cubeName,
                      RegisteredPass{nullptr, h_target, COLUMNS2, ROWS2, k, registeredName, maximum, minimum});
        if (extras.overlayPath) {
            const float* reference[3];
            band_planes(h_reference, overlayBands.reference, overlayBands.channels, COLUMNS, ROWS, reference);
            write_overlay(extras, overlayBands, reference, h_target, COLUMNS2, ROWS2);
        }
        if (onReferenceGrid) {
            write_requested_cube(extras, onReferenceGrid, ROWS, COLUMNS, BANDS2, 0, 0);
        } else if (extras.cubePath) {
            mark_outside_target(h_target, COLUMNS2, ROWS2, BANDS2, Footprint{0, 0, ROWS2, COLUMNS2}, factor, angle,
                                shiftX, shiftY);
            write_requested_cube(extras, h_target, ROWS2, COLUMNS2, BANDS2, 0, 0);
        }
        free(onReferenceGrid);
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
    if (snapshots) save_imagen_TIPOPCA2(referenceName, h_frames, NH, NH, k, maximum, minimum);
    // The overlay needs the reference's bands on the same frame; the stack is about to take the target.
    const size_t frame = static_cast<size_t>(NH) * NH;
    float* h_referenceFrames = nullptr;
    const float* overlayReference[3];
    if (extras.overlayPath) {
        h_referenceFrames = static_cast<float*>(malloc(frame * overlayBands.channels * sizeof(float)));
        if (h_referenceFrames == nullptr) {
            printf("Error reservando memoria\n");
            exit(1);
        }
        for (int i = 0; i < overlayBands.channels; ++i) {
            memcpy(h_referenceFrames + i * frame, h_frames + overlayBands.reference[i] * frame, frame * sizeof(float));
            overlayReference[i] = h_referenceFrames + i * frame;
        }
    }

    memset(h_frames, 0, frameSamples * sizeof(float));
    const int targetBand = target_snapshot_band(BANDS, BANDS2);
    busca_max_min(h_target, COLUMNS2 * ROWS2, targetBand, &maximum, &minimum);
    center_imagesPCA(h_target, h_frames, ROWS2, COLUMNS2, NH, NH, BANDS2);
    if (snapshots) save_imagen_TIPOPCA2(targetName, h_frames, NH, NH, targetBand, maximum, minimum);
    register_cube(h_frames, NH, NH, undo, shiftX, shiftY, snapshots, cubeName,
                  RegisteredPass{nullptr, h_frames, NH, NH, BANDS2 / 2, registeredName, maximum, minimum});
    if (extras.overlayPath) write_overlay(extras, overlayBands, overlayReference, h_frames, NH, NH);
    if (onReferenceGrid) {
        write_requested_cube(extras, onReferenceGrid, ROWS, COLUMNS, BANDS2, 0, 0);
    } else if (extras.cubePath) {
        // The target lies in the frames as center_imagesPCA placed it.
        const Footprint footprint = {(NH - ROWS2) / 2, (NH - COLUMNS2) / 2, ROWS2, COLUMNS2};
        mark_outside_target(h_frames, NH, NH, BANDS2, footprint, factor, angle, shiftX, shiftY);
        write_requested_cube(extras, h_frames, NH, NH, BANDS2, (NH - COLUMNS) / 2, (NH - ROWS) / 2);
    }
    free(onReferenceGrid);
    free(h_referenceFrames);
    free(h_frames);
}
