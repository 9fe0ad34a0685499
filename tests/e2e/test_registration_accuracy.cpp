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

#include "cube_pairs.h"
#include "process.h"
#include "readmat_libmatio.h"

namespace {

struct Estimate {
    double scale = 0.0, angle = 0.0;
    int shiftX = 0, shiftY = 0;
};

bool parse_result(const std::string& out, Estimate* e) {
    const size_t at = out.find("Scale: ");
    return at != std::string::npos && sscanf(out.c_str() + at, "Scale: %lf\nRotation: %lf\nShift: (%d,%d)", &e->scale,
                                             &e->angle, &e->shiftX, &e->shiftY) == 4;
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
