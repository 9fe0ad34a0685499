// warpgen <image.mat> <scale> <angle>: scales and turns a cube (MAT, or ENVI named by its header
// or data file) about its centre and writes the covered rectangle to "./warpgen_out.mat".
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cube_loader.h"
#include "generator_dims.h"
#include "layout.h"
#include "output_file.h"
#include "readmat_libmatio.h"
#include "transforms.h"

namespace {

const char* const kOutput = "./warpgen_out.mat";

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        printf("Something is wrong.\nUse: ./warpgen <image.mat> <scale> <angle>\n");
        return 1;
    }
    const double scale = strtod(argv[2], nullptr);
    const long angle = strtol(argv[3], nullptr, 10);
    // The sampling step is 1/scale: it must be a finite positive number too, which also
    // rules out scales so small that their reciprocal overflows.
    if (!(scale > 0.0) || !std::isfinite(scale) || !std::isfinite(1.0 / scale)) {
        printf("The scale must be a positive finite number.\n");
        return 1;
    }

    // Nothing is loaded before the output is known to be writable and not the input itself.
    std::string refusal = input_overwrite_refusal(kOutput, cube_files(argv[1]));
    if (refusal.empty()) refusal = output_refusal(kOutput);
    if (!refusal.empty()) {
        puts(refusal.c_str());
        return 1;
    }

    int32_t* input = load_cube(argv[1]);
    reorder_dataset_PV(input);
    int32_t* output = static_cast<int32_t*>(malloc(static_cast<size_t>(V) * H * B * sizeof(int32_t)));
    if (output == nullptr) {
        printf("no memoria\n");
        return 255;
    }
    int limit_window[4];
    scale_and_turn(input, output, 0, 0, limit_window, scale, static_cast<double>(angle));
    reorder_dataset_BV(output);
    const bool written = exportMATFile_limit(kOutput, output, V, H, B, limit_window);

    free(input);
    free(output);
    return written ? 0 : 1;
}
