// The answer of one registration, as the result lines or as one JSON object.
#ifndef REGISTRATION_REPORT_H
#define REGISTRATION_REPORT_H

#include <cstdio>
#include <string>

#include "subpixel.h"

// The exit status of a run whose confidence is below --min-confidence: a result, but a doubtful one.
constexpr int kDoubtfulStatus = 2;

struct RunResult {
    double scale = 1.0;  // the grid's winner
    double angle = 0.0;  // degrees, in [0, 360)
    int shiftX = 0;
    int shiftY = 0;
    double peak = 0.0;  // its verification peak
    int NH = 0;         // frame side
    bool refined = false;        // --subpixel ran: `refinement` holds its answer
    RefinedTransform refinement;
    bool doubtful = false;       // its confidence is below --min-confidence
    // The registration as an affine map from a target pixel (column, row) to the reference pixel
    // it lands on: [[a, b, tx], [c, d, ty]], as cv2.warpAffine takes it.
    double matrix[2][3] = {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}};
    // The reference is georeferenced: the target's georeference the registration gives it (GDAL's
    // geotransform).
    bool georeferenced = false;
    double targetGeoTransform[6] = {0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
};

// Text: "Scale:", "Rotation:", "Shift:" lines of the grid, or with a refinement its own lines and
// "Confidence:". JSON: {"scale", "rotation", "shift": [x, y], "nh", "peak"} and with a refinement
// "refined_scale", "refined_rotation", "refined_shift", "refined_peak" and "confidence", then
// "matrix": [[a, b, tx], [c, d, ty]] and, for a georeferenced reference, "target_geotransform":
// [six numbers], and "doubtful": true for a doubtful result, on one line.
void print_result(FILE* stream, const RunResult& result, bool json);

// The text as a JSON string, quoted, with its quotes, backslashes and control characters escaped.
std::string json_string(const std::string& text);

// The angle as printed: one a hair below 360 would print as 360.0000, so it prints as 0.
double printed_angle(double angle);

#endif
