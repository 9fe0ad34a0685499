// makescene: writes a synthetic hyperspectral scene as a MAT cube, for demos and tests that must
// run without real data. The scene mixes a few materials with smooth spectra over abundance maps
// made of blobs, fields and a road grid, so it has texture at several scales and sharp edges.
#include <errno.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "readmat_libmatio.h"

namespace {

const char kUsage[] = "Use: ./makescene <out.mat> [rows] [columns] [bands] [seed]\n";

constexpr int kMaterials = 4;

// Abundance of each material at every pixel, summing to 1.
std::vector<double> abundance_maps(int rows, int columns, std::mt19937& rng) {
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    std::vector<double> maps(static_cast<size_t>(kMaterials) * rows * columns, 0.05);
    for (int material = 0; material < kMaterials; ++material) {
        double* map = &maps[static_cast<size_t>(material) * rows * columns];
        for (int blob = 0; blob < 12; ++blob) {
            const double cy = uni(rng) * rows, cx = uni(rng) * columns;
            const double sy = (0.03 + 0.12 * uni(rng)) * rows, sx = (0.03 + 0.12 * uni(rng)) * columns;
            const double weight = 0.5 + uni(rng);
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < columns; ++c) {
                    const double dy = (r - cy) / sy, dx = (c - cx) / sx;
                    map[r * columns + c] += weight * std::exp(-0.5 * (dx * dx + dy * dy));
                }
        }
    }
    // Rectangular fields and a road grid give straight edges.
    for (int field = 0; field < 6; ++field) {
        const int material = field % kMaterials;
        const int r0 = static_cast<int>(uni(rng) * rows * 0.8), c0 = static_cast<int>(uni(rng) * columns * 0.8);
        const int r1 = r0 + 4 + static_cast<int>(uni(rng) * rows * 0.2);
        const int c1 = c0 + 4 + static_cast<int>(uni(rng) * columns * 0.2);
        for (int r = r0; r < r1 && r < rows; ++r)
            for (int c = c0; c < c1 && c < columns; ++c) maps[(static_cast<size_t>(material) * rows + r) * columns + c] += 2.0;
    }
    const int roadStepR = std::max(8, rows / 5), roadStepC = std::max(8, columns / 4);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
            if ((r + rows / 7) % roadStepR < 2 || (c + columns / 9) % roadStepC < 2)
                maps[(static_cast<size_t>(kMaterials - 1) * rows + r) * columns + c] += 4.0;
    for (size_t p = 0; p < static_cast<size_t>(rows) * columns; ++p) {
        double sum = 0.0;
        for (int material = 0; material < kMaterials; ++material) sum += maps[material * static_cast<size_t>(rows) * columns + p];
        for (int material = 0; material < kMaterials; ++material) maps[material * static_cast<size_t>(rows) * columns + p] /= sum;
    }
    return maps;
}

// Smooth reflectance-like spectrum of a material over the bands.
double spectrum(int material, int band, int bands) {
    const double t = bands > 1 ? static_cast<double>(band) / (bands - 1) : 0.0;
    switch (material) {
        case 0: return 0.1 + 0.5 / (1.0 + std::exp(-(t - 0.45) * 18.0));      // vegetation red edge
        case 1: return 0.25 + 0.2 * t;                                        // soil
        case 2: return 0.3 * std::exp(-t * 3.0);                               // water
        default: return 0.35 + 0.05 * std::sin(6.0 * t);                      // roads and roofs
    }
}

// Usage on standard output, what was not understood on standard error, status 1.
int refuse(const char* program, const std::string& said) {
    printf("%s", kUsage);
    fprintf(stderr, "%s: %s; try '%s --help'\n", program_invocation_short_name, said.c_str(), program);
    return 1;
}

// The whole of `text` as a whole number.
bool whole_number(const char* text, long* value) {
    char* end = nullptr;
    errno = 0;
    *value = strtol(text, &end, 10);
    return *text != '\0' && *end == '\0' && errno == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<const char*> arguments;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            printf("%s", kUsage);
            printf("Writes a synthetic hyperspectral scene of whole sensor counts as a MAT cube (defaults: 200 x 200 "
                   "x 32, seed 7).\n");
            return 0;
        }
        // Every number the scene takes is positive: a leading '-' is an option.
        if (argv[i][0] == '-') return refuse(argv[0], std::string("unknown option '") + argv[i] + "'");
        arguments.push_back(argv[i]);
    }
    if (arguments.empty()) {
        printf("%s", kUsage);
        return 1;
    }
    if (arguments.size() > 5) return refuse(argv[0], std::string("unexpected argument '") + arguments[5] + "'");
    const char* const names[] = {"rows", "columns", "bands", "seed"};
    long numbers[4] = {200, 200, 32, 7};
    for (size_t i = 1; i < arguments.size(); ++i)
        if (!whole_number(arguments[i], &numbers[i - 1]))
            return refuse(argv[0], std::string("the ") + names[i - 1] + " '" + arguments[i] + "' is not a whole number");
    if (numbers[0] < 2 || numbers[1] < 2 || numbers[2] < 1 || numbers[0] > 8192 || numbers[1] > 8192 ||
        numbers[2] > 1024) {
        printf("Rows and columns must lie in 2..8192 and bands in 1..1024.\n");
        return 1;
    }
    const int rows = static_cast<int>(numbers[0]), columns = static_cast<int>(numbers[1]);
    const int bands = static_cast<int>(numbers[2]);
    const unsigned seed = static_cast<unsigned>(numbers[3]);
    std::mt19937 rng(seed);
    const std::vector<double> maps = abundance_maps(rows, columns, rng);
    std::normal_distribution<double> noise(0.0, 4.0);
    const size_t pixels = static_cast<size_t>(rows) * columns;
    std::vector<float> cube(pixels * bands);
    for (int band = 0; band < bands; ++band)
        for (size_t p = 0; p < pixels; ++p) {
            double value = 0.0;
            for (int material = 0; material < kMaterials; ++material)
                value += maps[material * pixels + p] * spectrum(material, band, bands);
            // Whole sensor counts, as a real instrument delivers them.
            cube[band * pixels + p] = static_cast<float>(std::floor(value * 4000.0 + noise(rng)));
        }
    return exportMATFile(arguments[0], cube.data(), rows, columns, bands) ? 0 : 1;
}
