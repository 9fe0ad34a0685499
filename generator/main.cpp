// warpgen <image.mat> <scale> <angle> [--var NAME]: scales and turns a cube (MAT, ENVI named by
// its header or data file, or GeoTIFF) about its centre and writes the covered rectangle to
// "./warpgen_out.mat". --help and --version print and end with status 0.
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
// The version of the programs, as ZOTAGPU --version prints it.
const char* const kVersion = ZOTAGPU_VERSION;

void print_usage() { printf("Something is wrong.\nUse: ./warpgen <image.mat> <scale> <angle>\n"); }

void print_help() {
    printf("Use: ./warpgen <image> <scale> <angle> [options]\n"
           "Magnifies the cube by <scale> and turns it counter-clockwise by <angle>, a whole number of degrees,\n"
           "about its centre, and writes the covered rectangle to ./warpgen_out.mat.\n"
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

    // Nothing is loaded before the output is known to be writable and not the input itself.
    const char* input = command.paths[0];
    std::string refusal = input_overwrite_refusal(kOutput, cube_files(input));
    if (refusal.empty()) refusal = output_refusal(kOutput);
    if (!refusal.empty()) {
        puts(refusal.c_str());
        return 1;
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
    const bool written = exportMATFile_limit(kOutput, output, V, H, B, limit_window);

    free(cube);
    free(output);
    return written ? 0 : 1;
}
