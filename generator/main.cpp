// warpgen <image.mat> <scale> <angle> [--var NAME]: scales and turns a cube (MAT, ENVI named by
// its header or data file, or GeoTIFF) about its centre and writes the covered rectangle to
// "./warpgen_out.mat", and the transform to "./warpgen_out.json". --help and --version print and
// end with status 0.
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cube_loader.h"
#include "generator_dims.h"
#include "layout.h"
#include "output_file.h"
#include "readmat_libmatio.h"
#include "transforms.h"

namespace {

const char* const kOutput = "./warpgen_out.mat";
// The transform the output was made with, for comparing with ZOTAGPU --json.
const char* const kTransformOutput = "./warpgen_out.json";
// The version of the programs, as ZOTAGPU --version prints it.
const char* const kVersion = ZOTAGPU_VERSION;

void print_usage() { printf("Something is wrong.\nUse: ./warpgen <image.mat> <scale> <angle>\n"); }

void print_help() {
    printf("Use: ./warpgen <image> <scale> <angle> [options]\n"
           "Magnifies the cube by <scale> and turns it counter-clockwise by <angle>, a whole number of degrees,\n"
           "about its centre, and writes the covered rectangle to ./warpgen_out.mat, and to ./warpgen_out.json\n"
           "the scale, the angle, the rectangle and the matrix from an output pixel to the input's pixel.\n"
           "Cubes: MAT files, ENVI files named by their header (.hdr) or their data file, or GeoTIFF\n"
           "(read through the GDAL library when it is installed).\n"
           "Options (anywhere on the line):\n"
           "  --var NAME   read the MAT variable NAME instead of the first one (refused for an ENVI or TIFF\n"
           "               cube, which holds no variables)\n"
           "  --help       this text\n"
           "  --version    the program's version\n");
}

// What the command line asks for; `problem` says on standard error what was not understood.
struct WarpCommand {
    const char* paths[3] = {};  // image, scale, angle
    int pathCount = 0;
    const char* variable = nullptr;
    bool help = false, version = false;
    std::string problem;
};

// Arguments that start with "--" are options, anywhere on the line; any other (a negative angle
// too) is one of the three positional arguments.
WarpCommand parse_command(int argc, char** argv) {
    WarpCommand command;
    for (int i = 1; i < argc && command.problem.empty(); ++i) {
        const char* argument = argv[i];
        if (strcmp(argument, "--help") == 0) {
            command.help = true;
        } else if (strcmp(argument, "--version") == 0) {
            command.version = true;
        } else if (strcmp(argument, "--var") == 0) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') command.problem = "--var needs the name of a MAT variable";
            else command.variable = argv[++i];
        } else if (strncmp(argument, "--", 2) == 0) {
            command.problem = std::string("unknown option '") + argument + "'";
        } else if (command.pathCount == 3) {
            command.problem = std::string("unexpected argument '") + argument + "'";
        } else {
            command.paths[command.pathCount++] = argument;
        }
    }
    return command;
}

// The scale: a number written whole (strtod's syntax, so "inf" and "nan" too, which the range
// check then refuses).
bool parse_scale(const char* text, double* scale, std::string* problem) {
    char* end = nullptr;
    *scale = strtod(text, &end);
    if (end != text && *end == '\0') return true;
    *problem = std::string("the scale '") + text + "' is not a number";
    return false;
}

// The angle: a whole number of degrees, written whole.
bool parse_angle(const char* text, long* angle, std::string* problem) {
    char* end = nullptr;
    errno = 0;
    *angle = strtol(text, &end, 10);
    if (end == text || *end != '\0') *problem = std::string("the angle '") + text + "' is not a whole number of degrees";
    else if (errno == ERANGE) *problem = std::string("the angle '") + text + "' is out of range";
    return problem->empty();
}

// A number as ZOTAGPU --json writes it.
std::string json_number(double v) {
    char text[32];
    snprintf(text, sizeof text, "%.10g", v);
    return text;
}

// {"scale", "angle", "crop": {"row", "column", "rows", "columns"}, "matrix"} on one line: the
// rectangle the output was cropped to, on the warped grid of the input's size, and the matrix
// from an output pixel to the input's pixel it shows, as ZOTAGPU --json's "matrix" goes from a
// target pixel to the reference's.
std::string transform_json(double scale, long angle, const int* limit_window) {
    double matrix[2][3];
    scale_and_turn_matrix(limit_window, scale, static_cast<double>(angle), matrix);
    std::string json = "{\"scale\": " + json_number(scale) + ", \"angle\": " + std::to_string(angle) +
                       ", \"crop\": {\"row\": " + std::to_string(limit_window[2]) +
                       ", \"column\": " + std::to_string(limit_window[0]) +
                       ", \"rows\": " + std::to_string(limit_window[3] - limit_window[2] + 1) +
                       ", \"columns\": " + std::to_string(limit_window[1] - limit_window[0] + 1) + "}, \"matrix\": [";
    for (int row = 0; row < 2; ++row) {
        json += row == 0 ? "[" : ", [";
        for (int column = 0; column < 3; ++column) json += (column > 0 ? ", " : "") + json_number(matrix[row][column]);
        json += "]";
    }
    return json + "]}\n";
}

bool write_transform(double scale, long angle, const int* limit_window) {
    const std::string json = transform_json(scale, angle, limit_window);
    std::string error;
    if (write_whole_file(kTransformOutput, json.data(), json.size(), &error)) return true;
    printf("Cannot write %s: %s.\n", kTransformOutput, error.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    WarpCommand command = parse_command(argc, argv);
    if (command.problem.empty() && (command.help || command.version)) {
        if (command.help) print_help();
        else printf("warpgen %s\n", kVersion);
        return 0;
    }
    double scale = 0.0;
    long angle = 0;
    if (command.problem.empty() && command.pathCount < 3) {
        print_usage();
        return 1;
    }
    if (command.problem.empty() && parse_scale(command.paths[1], &scale, &command.problem)) {
        parse_angle(command.paths[2], &angle, &command.problem);
    }
    if (!command.problem.empty()) {
        print_usage();
        fprintf(stderr, "warpgen: %s; try '%s --help'\n", command.problem.c_str(), argv[0]);
        return 1;
    }
    // The sampling step is 1/scale: it must be a finite positive number too, which also
    // rules out scales so small that their reciprocal overflows.
    if (!(scale > 0.0) || !std::isfinite(scale) || !std::isfinite(1.0 / scale)) {
        printf("The scale must be a positive finite number.\n");
        return 1;
    }

    // Nothing is loaded before the outputs are known to be writable and not the input itself.
    const char* input = command.paths[0];
    for (const char* path : {kOutput, kTransformOutput}) {
        std::string refusal = input_overwrite_refusal(path, cube_files(input));
        if (refusal.empty()) refusal = output_refusal(path);
        if (!refusal.empty()) {
            puts(refusal.c_str());
            return 1;
        }
    }

    int32_t* cube = load_cube(CubeSource{input, command.variable, "warpgen", "input cube"});
    reorder_dataset_PV(cube);
    int32_t* output = static_cast<int32_t*>(malloc(static_cast<size_t>(V) * H * B * sizeof(int32_t)));
    if (output == nullptr) {
        printf("no memoria\n");
        return 255;
    }
    int limit_window[4];
    scale_and_turn(cube, output, 0, 0, limit_window, scale, static_cast<double>(angle));
    reorder_dataset_BV(output);
    const bool written =
        exportMATFile_limit(kOutput, output, V, H, B, limit_window) && write_transform(scale, angle, limit_window);

    free(cube);
    free(output);
    return written ? 0 : 1;
}
