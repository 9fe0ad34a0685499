// makescene: writes a synthetic hyperspectral scene as a MAT cube, for demos and tests that must
// run without real data. The scene mixes a few materials with smooth spectra over abundance maps
// made of blobs, fields and a road grid, so it has texture at several scales and sharp edges.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "readmat_libmatio.h"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        printf("Use: ./makescene <out.mat> [rows] [columns] [bands] [seed]\n");
        return 1;
    }
    const int rows = argc > 2 ? atoi(argv[2]) : 200;
    const int columns = argc > 3 ? atoi(argv[3]) : 200;
    const int bands = argc > 4 ? atoi(argv[4]) : 32;
    const unsigned seed = argc > 5 ? static_cast<unsigned>(strtoul(argv[5], nullptr, 10)) : 7u;
    if (rows < 2 || columns < 2 || bands < 1 || rows > 8192 || columns > 8192 || bands > 1024) {
        printf("Rows and columns must lie in 2..8192 and bands in 1..1024.\n");
        return 1;
    }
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
    return exportMATFile(argv[1], cube.data(), rows, columns, bands) ? 0 : 1;
}
