// Registered output: snapshots of the middle band and the registered target cube, and what the
// options ask for besides (the cube at a path of the user's, an overlay picture).
#ifndef REGISTRATION_OUTPUT_H
#define REGISTRATION_OUTPUT_H

#include <string>
#include <vector>

#include "envi.h"
#include "options.h"

struct OutputExtras {
    const char* cubePath = nullptr;         // --output: .mat, ENVI .hdr/.img, or GeoTIFF .tif/.tiff
    OutputGrid cubeGrid = OutputGrid::reference;  // --output-grid
    SampleType cubeType = SampleType::float32;     // --output-type (ENVI and GeoTIFF)
    const EnviMetadata* metadata = nullptr;  // the reference's, carried into an ENVI output
    const char* overlayPath = nullptr;      // --overlay
    bool snapshots = true;                   // the three snapshots and image2reg.mat (not with --no-snapshots)
    const char* snapshotFolder = nullptr;    // --snapshots DIR: their folder; null: the current one
    OverlayStyle overlayStyle = OverlayStyle::checker;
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

// The snapshots, image2reg.mat and the overlay on the frames the registration works on; the cube
// at --output on the reference's grid (register_on_reference_grid with registration_matrix), or on
// those frames with --output-grid frame, its pixels outside the target no-data.
void write_registered_output(float* h_reference, float* h_target, int NH, double bestScale, double bestAngle,
                             double shiftX, double shiftY, const OutputExtras& extras = OutputExtras());

// Every file the run writes: the snapshots and the registered cube in the current folder or
// --snapshots DIR (named after the reference's middle band; none with --no-snapshots), the cube at --output (both files of an ENVI cube), the
// overlay. The dimensions must have been read.
std::vector<std::string> output_files(const OutputExtras& extras);

// Ends the run (one line on standard output, status 1) when a file it would write is a file the
// reference or the target is read from, or cannot be written where it is named (a missing or
// read-only folder, a folder of that name), so that nothing is lost and no work is wasted.
void refuse_unsafe_outputs(const OutputExtras& extras, const char* reference, const char* target);

// Ends the run (message on standard output, status 1) when an overlay band is not in both cubes.
void refuse_missing_overlay_bands(const OutputExtras& extras);

#endif
