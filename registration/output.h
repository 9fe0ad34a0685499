// Registered output: snapshots of the middle band and the registered target cube, and what the
// options ask for besides (the cube at a path of the user's, an overlay picture).
#ifndef REGISTRATION_OUTPUT_H
#define REGISTRATION_OUTPUT_H

#include <string>
#include <vector>

#include "cube_loader.h"
#include "envi.h"
#include "options.h"

struct OutputExtras {
    const char* cubePath = nullptr;         // --output: .mat, ENVI .hdr/.img, or GeoTIFF .tif/.tiff
    OutputGrid cubeGrid = OutputGrid::reference;  // --output-grid
    SampleType cubeType = SampleType::float32;     // --output-type (ENVI and GeoTIFF)
    const EnviMetadata* metadata = nullptr;  // what the outputs carry (run_metadata)
    const char* georefPath = nullptr;       // --output-georef: a VRT of the target under its georeference
    const char* targetPath = nullptr;       // the target cube, the VRT's source
    const char* overlayPath = nullptr;      // --overlay
    bool snapshots = true;                   // the three snapshots and image2reg.mat (not with --no-snapshots)
    const char* snapshotFolder = nullptr;    // --snapshots DIR: their folder; null: the current one
    OverlayStyle overlayStyle = OverlayStyle::blend;
    int overlayBands[3] = {-1, -1, -1};  // -1: the middle band of each cube
    int overlayBandCount = 0;
};

// Band of the target shown before registration when the cubes differ in size: the reference's
// middle band BANDS/2, or the target's last band when the target has no such band.
inline int target_snapshot_band(int bands, int bands2) { return bands / 2 < bands2 ? bands / 2 : bands2 - 1; }

// The affine map of the registration write_registered_output makes with the same scale, angle and
// shifts: the target pixel (x, y) (column, row, from 0) lands on the reference pixel
// (matrix[0][0] x + matrix[0][1] y + matrix[0][2], matrix[1][0] x + matrix[1][1] y + matrix[1][2]),
// counted on the reference's own grid also when the registered cube is an NH x NH frame. The
// dimensions must have been read.
void registration_matrix(int NH, double bestScale, double bestAngle, double shiftX, double shiftY,
                         double matrix[2][3]);

// The georeference of the target as it is (not resampled) that the registration gives it: the
// reference's geotransform `reference` (GDAL's order and corner convention) after the matrix of
// registration_matrix (pixel centres at whole numbers, corners half a pixel before them).
void target_geotransform(const double reference[6], const double matrix[2][3], double target[6]);

// What the outputs carry, read from both cubes (the dimensions read): carried_metadata's fields
// for the target's bands; an ENVI reference's projection, when only its `map info` names it, as
// GDAL reads it there, for a product GDAL writes (a GeoTIFF --output, the VRT).
EnviMetadata run_metadata(const OutputExtras& extras, const CubeSource& reference, const CubeSource& target);

// Ends the run (one line on standard output, status 1) when --output-georef cannot be written: a
// MAT target, which GDAL cannot read, or a reference without a georeference (extras.metadata).
void refuse_unplaceable_target(const OutputExtras& extras, const char* reference, const char* target);

// Writes the VRT of --output-georef (when asked) with the geotransform of target_geotransform;
// a failure ends the run with status 1.
void write_placed_target(const OutputExtras& extras, const double geoTransform[6]);

// The snapshots, image2reg.mat and the overlay on the frames the registration works on; the cube
// at --output on the reference's grid (register_on_reference_grid with registration_matrix), or on
// those frames with --output-grid frame, its pixels outside the target no-data.
void write_registered_output(float* h_reference, float* h_target, int NH, double bestScale, double bestAngle,
                             double shiftX, double shiftY, const OutputExtras& extras = OutputExtras());

// Every file the run writes: the snapshots and the registered cube in the current folder or
// --snapshots DIR (named after the reference's middle band; none with --no-snapshots), the cube at --output (both files of an ENVI cube), the
// VRT of --output-georef, the overlay. The dimensions must have been read.
std::vector<std::string> output_files(const OutputExtras& extras);

// Ends the run (one line on standard output, status 1) when a file it would write is a file the
// reference or the target is read from, or cannot be written where it is named (a missing or
// read-only folder, a folder of that name), so that nothing is lost and no work is wasted.
void refuse_unsafe_outputs(const OutputExtras& extras, const char* reference, const char* target);

// Ends the run (message on standard output, status 1) when an overlay band is not in both cubes.
void refuse_missing_overlay_bands(const OutputExtras& extras);

#endif
