// Registration accuracy of the ZOTAGPU binary: targets made from a cube by a known similarity
// (turned counter-clockwise by an angle and scaled about the centre, with a bicubic resampler of
// this test's own) must come back with that scale and angle, and the registered middle band must
// match the reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "process.h"
#include "readmat_libmatio.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kMaxBands = 40;  // bands kept from a real cube, to keep the runs short

// A cube in the program's layout: band after band, row after row.
struct Cube {
    int rows = 0, columns = 0, bands = 0;
    std::vector<float> data;
    float at(int b, int r, int c) const { return data[(static_cast<size_t>(b) * rows + r) * columns + c]; }
    float& at(int b, int r, int c) { return data[(static_cast<size_t>(b) * rows + r) * columns + c]; }
};

Cube make_cube(int rows, int columns, int bands) {
    Cube cube;
    cube.rows = rows, cube.columns = columns, cube.bands = bands;
    cube.data.assign(static_cast<size_t>(rows) * columns * bands, 0.0f);
    return cube;
}

// A real cube with at most kMaxBands bands, evenly spread over its spectrum.
Cube load_cube(const std::string& path) {
    int rows = 0, columns = 0, bands = 0;
    float* all = importMATFile(path.c_str(), &rows, &columns, &bands);
    const int kept = std::min(bands, kMaxBands);
    Cube cube = make_cube(rows, columns, kept);
    for (int j = 0; j < kept; ++j) {
        const int band = static_cast<int>(static_cast<long>(j) * bands / kept);
        std::copy(all + static_cast<size_t>(band) * rows * columns, all + static_cast<size_t>(band + 1) * rows * columns,
                  cube.data.begin() + static_cast<size_t>(j) * rows * columns);
    }
    free(all);
    return cube;
}

// Smooth random texture: a few Gaussian-filtered noise fields mixed with smooth spectra, as whole
// numbers like the sensor counts of the real cubes.
Cube texture_cube(int side, int bands, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    const int fields = 4;
    const double sigma = 4.0;
    const int radius = 12;
    std::vector<double> kernel(2 * radius + 1);
    for (int i = -radius; i <= radius; ++i) kernel[i + radius] = std::exp(-0.5 * i * i / (sigma * sigma));
    std::vector<std::vector<double>> maps(fields, std::vector<double>(static_cast<size_t>(side) * side));
    for (std::vector<double>& map : maps) {
        std::vector<double> white(map.size()), rowsFiltered(map.size(), 0.0);
        for (double& v : white) v = noise(rng);
        for (int r = 0; r < side; ++r)
            for (int c = 0; c < side; ++c)
                for (int k = -radius; k <= radius; ++k) {
                    const int cc = std::clamp(c + k, 0, side - 1);
                    rowsFiltered[static_cast<size_t>(r) * side + c] += kernel[k + radius] * white[static_cast<size_t>(r) * side + cc];
                }
        for (int r = 0; r < side; ++r)
            for (int c = 0; c < side; ++c) {
                double v = 0.0;
                for (int k = -radius; k <= radius; ++k) {
                    const int rr = std::clamp(r + k, 0, side - 1);
                    v += kernel[k + radius] * rowsFiltered[static_cast<size_t>(rr) * side + c];
                }
                map[static_cast<size_t>(r) * side + c] = v;
            }
    }
    Cube cube = make_cube(side, side, bands);
    for (int b = 0; b < bands; ++b) {
        const double t = static_cast<double>(b) / (bands - 1);
        const double weights[fields] = {1.0 - t, t, std::sin(kPi * t), 0.5 * std::cos(3.0 * t)};
        for (int r = 0; r < side; ++r)
            for (int c = 0; c < side; ++c) {
                double v = 2000.0;
                for (int f = 0; f < fields; ++f) v += 300.0 * weights[f] * maps[f][static_cast<size_t>(r) * side + c];
                cube.at(b, r, c) = static_cast<float>(std::round(v));
            }
    }
    return cube;
}

// Keys cubic convolution weight (a = -0.5).
double keys(double x) {
    x = std::fabs(x);
    if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
    if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
    return 0.0;
}

// Bicubic sample of one band at (y, x), border samples repeated.
double bicubic(const Cube& cube, int band, double y, double x) {
    const int y0 = static_cast<int>(std::floor(y)), x0 = static_cast<int>(std::floor(x));
    double v = 0.0;
    for (int i = -1; i <= 2; ++i) {
        const int r = std::clamp(y0 + i, 0, cube.rows - 1);
        const double wy = keys(y - (y0 + i));
        for (int j = -1; j <= 2; ++j) {
            const int c = std::clamp(x0 + j, 0, cube.columns - 1);
            v += wy * keys(x - (x0 + j)) * cube.at(band, r, c);
        }
    }
    return v;
}

// The scene about source point (centreY, centreX) turned counter-clockwise (as displayed, row 0 on
// top) by angle and scaled by scale, on a rows x columns grid centred on that point. A target
// point at offset (dx, dy) from its centre shows the source at the inverse similarity:
// (dx cos a - dy sin a, dx sin a + dy cos a) / scale.
Cube warp(const Cube& source, double centreY, double centreX, int rows, int columns, double angle, double scale) {
    Cube target = make_cube(rows, columns, source.bands);
    const double ca = std::cos(angle * kPi / 180.0), sa = std::sin(angle * kPi / 180.0);
    const double cy = (rows - 1) / 2.0, cx = (columns - 1) / 2.0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const double dx = c - cx, dy = r - cy;
            const double sx = centreX + (dx * ca - dy * sa) / scale;
            const double sy = centreY + (dx * sa + dy * ca) / scale;
            for (int b = 0; b < source.bands; ++b)
                target.at(b, r, c) = static_cast<float>(std::round(bicubic(source, b, sy, sx)));
        }
    return target;
}

Cube crop(const Cube& source, int row0, int column0, int rows, int columns) {
    Cube out = make_cube(rows, columns, source.bands);
    for (int b = 0; b < source.bands; ++b)
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c) out.at(b, r, c) = source.at(b, row0 + r, column0 + c);
    return out;
}

// A cube placed in the middle of N x N frames, as the program shows cubes of different size.
Cube framed(const Cube& cube, int N) {
    Cube out = make_cube(N, N, cube.bands);
    const int dr = (N - cube.rows) / 2, dc = (N - cube.columns) / 2;
    for (int b = 0; b < cube.bands; ++b)
        for (int r = 0; r < cube.rows; ++r)
            for (int c = 0; c < cube.columns; ++c) out.at(b, dr + r, dc + c) = cube.at(b, r, c);
    return out;
}

void write_cube(const std::string& path, Cube cube) {
    exportMATFile(path.c_str(), cube.data.data(), cube.rows, cube.columns, cube.bands);
}

// Pearson correlation of one band of two equally sized cubes over the samples that the
// registration filled: zero-filled borders and the two samples next to them are left out.
double overlap_correlation(const Cube& registered, const Cube& reference, int band, int* count) {
    const int rows = registered.rows, columns = registered.columns, margin = 2;
    std::vector<char> filled(static_cast<size_t>(rows) * columns);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) filled[static_cast<size_t>(r) * columns + c] = registered.at(band, r, c) != 0.0f;
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    int n = 0;
    for (int r = margin; r < rows - margin; ++r)
        for (int c = margin; c < columns - margin; ++c) {
            bool inside = true;
            for (int i = -margin; i <= margin && inside; ++i)
                for (int j = -margin; j <= margin && inside; ++j)
                    inside = filled[static_cast<size_t>(r + i) * columns + c + j] != 0;
            if (!inside) continue;
            const double x = registered.at(band, r, c), y = reference.at(band, r, c);
            sx += x, sy += y, sxx += x * x, syy += y * y, sxy += x * y;
            ++n;
        }
    *count = n;
    const double cov = sxy - sx * sy / n, vx = sxx - sx * sx / n, vy = syy - sy * sy / n;
    return cov / std::sqrt(vx * vy);
}

struct Estimate {
    double scale = 0.0, angle = 0.0;
    int shiftX = 0, shiftY = 0;
};

bool parse_result(const std::string& out, Estimate* e) {
    const size_t at = out.find("Scale: ");
    return at != std::string::npos && sscanf(out.c_str() + at, "Scale: %lf\nRotation: %lf\nShift: (%d,%d)", &e->scale,
                                             &e->angle, &e->shiftX, &e->shiftY) == 4;
}

double ring_distance(double a, double b) {
    const double d = std::fmod(std::fabs(a - b), 360.0);
    return std::min(d, 360.0 - d);
}

int frame_side(int largest) {
    int NH = 1;
    while (NH < largest) NH *= 2;
    return NH;
}

// Registers target against reference with the binary and checks the estimate and the registered
// middle band against the similarity that made the target.
void expect_registered(const Cube& reference, const Cube& target, double angle, double scale) {
    SCOPED_TRACE("angle " + std::to_string(angle) + ", scale " + std::to_string(scale));
    TempDir dir;
    write_cube(dir.file("reference.mat"), reference);
    write_cube(dir.file("target.mat"), target);
    const ProcessResult run = run_program(ZOTAGPU_BIN, {"reference.mat", "target.mat"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    Estimate e;
    ASSERT_TRUE(parse_result(run.out, &e)) << run.out;

    const int NH = frame_side(std::max({reference.rows, reference.columns, target.rows, target.columns}));
    const int h = NH / 2;
    const double rowRatio = std::pow((NH - 1) / 2.0, 1.0 / (h - 1));
    // One log-polar row, plus the rounding of the three printed decimals.
    EXPECT_LE(std::fabs(std::log(e.scale / scale)), std::log(rowRatio) + 0.0006 / scale)
        << "scale " << e.scale << " for " << scale;
    EXPECT_LE(ring_distance(e.angle, angle), 360.0 / h + 0.0005) << "rotation " << e.angle << " for " << angle;

    int rows = 0, columns = 0, bands = 0;
    float* registered = importMATFile(dir.file("image2reg.mat").c_str(), &rows, &columns, &bands);
    const bool equal = reference.rows == target.rows && reference.columns == target.columns &&
                       reference.bands == target.bands;
    const Cube shownReference = equal ? reference : framed(reference, NH);
    ASSERT_EQ(rows, shownReference.rows);
    ASSERT_EQ(columns, shownReference.columns);
    ASSERT_EQ(bands, target.bands);
    Cube result = make_cube(rows, columns, bands);
    std::copy(registered, registered + result.data.size(), result.data.begin());
    free(registered);
    int overlap = 0;
    const double correlation = overlap_correlation(result, shownReference, bands / 2, &overlap);
    EXPECT_GT(overlap, target.rows * target.columns / 4);
    EXPECT_GT(correlation, 0.9) << "over " << overlap << " samples; estimate: scale " << e.scale << ", rotation "
                                << e.angle << ", shift (" << e.shiftX << "," << e.shiftY << ")";
}

struct Case {
    double angle, scale;
};

// Targets of the reference's size, cut from the scene around the reference's centre: equal-size
// runs, the target filled with scene content everywhere.
void register_equal_size(const Cube& scene, int side, const std::vector<Case>& cases) {
    const int row0 = (scene.rows - side) / 2, column0 = (scene.columns - side) / 2;
    const Cube reference = crop(scene, row0, column0, side, side);
    const double centreY = row0 + (side - 1) / 2.0, centreX = column0 + (side - 1) / 2.0;
    for (const Case& c : cases) {
        // The target's corners must stay inside the scene.
        ASSERT_LE((side / 2.0) * std::sqrt(2.0) / c.scale + 2.0, std::min(centreY, centreX));
        expect_registered(reference, warp(scene, centreY, centreX, side, side, c.angle, c.scale), c.angle, c.scale);
    }
}

// A whole small cube as the reference and a smaller square target from within it: cubes of
// different size, registered through the square frames.
void register_smaller_target(const Cube& scene, const std::vector<Case>& cases) {
    const double centreY = (scene.rows - 1) / 2.0, centreX = (scene.columns - 1) / 2.0;
    for (const Case& c : cases) {
        const int side = static_cast<int>(2.0 * (std::min(centreY, centreX) - 2.0) * c.scale / std::sqrt(2.0));
        expect_registered(scene, warp(scene, centreY, centreX, side, side, c.angle, c.scale), c.angle, c.scale);
    }
}

TEST(RegistrationAccuracy, SyntheticTextureAllRoundTheCircle) {
    const Cube scene = texture_cube(300, 24, 17);
    register_equal_size(scene, 160, {{35.0, 1.15}, {230.0, 0.85}, {320.0, 1.0}});
}

TEST(RegistrationAccuracy, MosaicSceneAllRoundTheCircle) {
    const std::string path = data_file("abu-mosaic-300.mat");
    if (path.empty()) GTEST_SKIP() << "abu-mosaic-300.mat is not in the data folder";
    const Cube scene = load_cube(path);
    register_equal_size(scene, 160,
                        {{10.0, 1.0}, {75.0, 1.2}, {160.0, 0.85}, {200.0, 1.0}, {290.0, 1.2}, {345.0, 0.8}});
}

TEST(RegistrationAccuracy, SmallerTargetsOfSmallCubes) {
    const std::string beach = data_file("abu-beach-2.mat");
    const std::string hydice = data_file("hydice.mat");
    if (beach.empty() || hydice.empty()) GTEST_SKIP() << "abu-beach-2.mat or hydice.mat is not in the data folder";
    // Frames of 128 resolve 5.625 degrees and a scale ratio q: a misfit of half a step moves the
    // corners of these small bands by more than a pixel, so the beach targets sit on the grid.
    const double q = std::pow(63.5, 1.0 / 63.0);
    register_smaller_target(load_cube(beach), {{50.625, q}, {253.125, 1.0 / q}});
    register_smaller_target(load_cube(hydice), {{120.0, 1.0}});
}

}  // namespace
