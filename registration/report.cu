#include "report.h"

#include <cmath>

namespace {

// JSON has no NaN or infinity.
void json_number(FILE* stream, double v) {
    if (std::isfinite(v)) fprintf(stream, "%.10g", v);
    else fputs("null", stream);
}

void json_field(FILE* stream, const char* name, double v) {
    fprintf(stream, ", \"%s\": ", name);
    json_number(stream, v);
}

void json_pair(FILE* stream, const char* name, double x, double y) {
    fprintf(stream, ", \"%s\": [", name);
    json_number(stream, x);
    fputs(", ", stream);
    json_number(stream, y);
    fputc(']', stream);
}

void json_matrix(FILE* stream, const char* name, const double matrix[2][3]) {
    fprintf(stream, ", \"%s\": [", name);
    for (int row = 0; row < 2; ++row) {
        fputs(row == 0 ? "[" : ", [", stream);
        for (int column = 0; column < 3; ++column) {
            if (column > 0) fputs(", ", stream);
            json_number(stream, matrix[row][column]);
        }
        fputc(']', stream);
    }
    fputc(']', stream);
}

void json_list(FILE* stream, const char* name, const double* values, int count) {
    fprintf(stream, ", \"%s\": [", name);
    for (int i = 0; i < count; ++i) {
        if (i > 0) fputs(", ", stream);
        json_number(stream, values[i]);
    }
    fputc(']', stream);
}

}  // namespace

std::string json_string(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", c);
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

double printed_angle(double angle) { return angle >= 359.99995 ? 0.0 : angle; }

void print_result(FILE* stream, const RunResult& result, bool json) {
    const RefinedTransform& refined = result.refinement;
    if (json) {
        fputs("{\"scale\": ", stream);
        json_number(stream, result.scale);
        json_field(stream, "rotation", result.angle);
        json_pair(stream, "shift", result.shiftX, result.shiftY);
        fprintf(stream, ", \"nh\": %d", result.NH);
        json_field(stream, "peak", result.peak);
        if (result.refined) {
            json_field(stream, "refined_scale", refined.scale);
            json_field(stream, "refined_rotation", printed_angle(refined.angle));
            json_pair(stream, "refined_shift", refined.centreShiftX, refined.centreShiftY);
            json_field(stream, "refined_peak", refined.peak);
            json_field(stream, "confidence", refined.confidence);
        }
        json_matrix(stream, "matrix", result.matrix);
        if (result.georeferenced) json_list(stream, "target_geotransform", result.targetGeoTransform, 6);
        if (result.doubtful) fputs(", \"doubtful\": true", stream);
        fputs("}\n", stream);
        return;
    }
    if (result.refined) {
        fprintf(stream, "Scale: %.5f\n", refined.scale);
        fprintf(stream, "Rotation: %9.4f\n", printed_angle(refined.angle));
        fprintf(stream, "Shift: (%.2f,%.2f)\n", refined.centreShiftX, refined.centreShiftY);
        fprintf(stream, "Confidence: %.3f\n", refined.confidence);
        return;
    }
    fprintf(stream, "Scale: %5.3f\n", result.scale);
    fprintf(stream, "Rotation: %7.3f\n", result.angle);
    fprintf(stream, "Shift: (%d,%d)\n", result.shiftX, result.shiftY);
}
