// --robust on pairs beyond the grid's reach: a target shrunk to a quarter, a magnified target
// cropped off the middle of a frame of 256, crops of 40 and 50 % of the reference's side, a
// single-band cube. --subpixel gets each wrong, --robust right, in the --subpixel output's own lines.
// Pairs that nothing registers keep a confidence below the distrust line under all its tries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "cube_pairs.h"
#include "process.h"

namespace {

// Right: within 2 degrees, 2 % of the scale and 2 pixels of the shift.
constexpr double kAngleTolerance = 2.0;
constexpr double kScaleTolerance = 0.02;
constexpr double kShiftTolerance = 2.0;

struct Answer {
    double scale = 0.0, angle = 0.0, shiftX = 0.0, shiftY = 0.0, confidence = -1.0;
};

Answer run_with(const TempDir& dir, const char* option) {
    const ProcessResult run =
        run_program(ZOTAGPU_BIN, {"reference.mat", "target.mat", option, "--no-snapshots"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    Answer a;
    EXPECT_EQ(sscanf(run.out.c_str(), "Scale: %lf\nRotation: %lf\nShift: (%lf,%lf)\nConfidence: %lf\n", &a.scale,
                     &a.angle, &a.shiftX, &a.shiftY, &a.confidence),
              5)
        << option << ": " << run.out;
    return a;
}

// A scene window as the reference, and the target showing the scene about (centreY, centreX)
// magnified by `scale` and turned by `angle`, `side` pixels square.
struct Case {
    const char* name;
    bool realScene;  // abu-mosaic-300.mat, else the tests' smooth texture
    int bands;
    int windowRow, windowColumn, windowSide;
    double angle, scale, centreY, centreX;
    int side;
};

// Where the target's centre lands on the reference in the program's NH x NH frame, less the
// frame's centre: the printed shift.
void expected_shift(const Case& c, double* x, double* y) {
    const int NH = frame_side(std::max(c.windowSide, c.side));
    const double frameCentre = (NH - 1) / 2.0;
    const double targetOffset = (NH - c.side) / 2;
    const double referenceOffset = (NH - c.windowSide) / 2;
    const double d = frameCentre - targetOffset - (c.side - 1) / 2.0;
    const double ca = std::cos(c.angle * kPi / 180.0), sa = std::sin(c.angle * kPi / 180.0);
    *x = c.centreX + d * (ca - sa) / c.scale - c.windowColumn + referenceOffset - frameCentre;
    *y = c.centreY + d * (sa + ca) / c.scale - c.windowRow + referenceOffset - frameCentre;
}

bool right(const Answer& a, const Case& c) {
    double x = 0.0, y = 0.0;
    expected_shift(c, &x, &y);
    return ring_distance(a.angle, c.angle) <= kAngleTolerance &&
           std::fabs(std::log(a.scale / c.scale)) <= kScaleTolerance &&
           std::hypot(a.shiftX - x, a.shiftY - y) <= kShiftTolerance;
}

// `count` bands spread evenly over the scene's.
Cube spread(const Cube& scene, int count) {
    std::vector<int> bands;
    for (int k = 0; k < count; ++k) bands.push_back(k * scene.bands / count);
    return select_bands(scene, bands);
}

const Case kCases[] = {
    // The reference registered onto the target (3.9x) finds it.
    {"texture shrunk to 0.25", false, 8, 70, 70, 160, 137.0, 0.25492256486469178, 145.4754205072679,
     139.62594186519036, 39},
    // The truth lies below the 50 strongest entries of a flat surface.
    {"texture magnified 1.84, 57 % of it, off the middle", false, 8, 75, 75, 150, 109.0, 1.8373443108039438,
     142.96867054977824, 180.82960202720017, 158},
    {"texture crop of half the side", false, 8, 90, 90, 120, 73.0, 0.89184517792101348, 147.84668408713196,
     162.24792786295447, 53},
    // Windows of the reference round the part of the scene the crop shows.
    {"texture crop of 40 %, off the middle", false, 8, 90, 90, 120, 228.0, 0.87258305907989797, 148.27067397370431,
     132.96728653586123, 42},
    {"real single band, crop of half the side", true, 1, 90, 90, 120, 251.0, 0.94051101334425169,
     165.61568087821169, 169.50026794318521, 54},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RobustEnvelope : public ::testing::TestWithParam<Case> {};

TEST_P(RobustEnvelope, SubpixelWrongRobustRight) {
    const Case& c = GetParam();
    Cube scene;
    if (c.realScene) {
        const std::string path = data_file("abu-mosaic-300.mat");
        if (path.empty()) GTEST_SKIP() << "abu-mosaic-300.mat is not in the data folder";
        scene = spread(load_cube(path, 40), c.bands);
    } else {
        scene = spread(texture_cube(300, 24, 3), c.bands);
    }
    TempDir dir;
    write_cube(dir.file("reference.mat"), crop(scene, c.windowRow, c.windowColumn, c.windowSide, c.windowSide));
    write_cube(dir.file("target.mat"), warp(scene, c.centreY, c.centreX, c.side, c.side, c.angle, c.scale));
    const Answer subpixel = run_with(dir, "--subpixel");
    const Answer robust = run_with(dir, "--robust");
    EXPECT_FALSE(right(subpixel, c)) << "--subpixel: scale " << subpixel.scale << ", rotation " << subpixel.angle;
    EXPECT_TRUE(right(robust, c)) << "--robust: scale " << robust.scale << ", rotation " << robust.angle
                                  << ", shift (" << robust.shiftX << "," << robust.shiftY << ")";
    EXPECT_GT(robust.confidence, subpixel.confidence);
}

INSTANTIATE_TEST_SUITE_P(Pairs, RobustEnvelope, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p != '\0'; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

}  // namespace

// Every try of --robust runs on a pair that nothing registers, and the best of their confidences
// must still say so.
TEST(RobustNegatives, UnrelatedAndMirroredTargetsStayBelowTheDistrustLine) {
    constexpr double kDistrusted = 0.2;
    const Cube scene = texture_cube(300, 8, 3);
    struct Negative {
        const char* name;
        Cube reference, target;
    };
    const Negative negatives[] = {
        {"unrelated scenes, frame of 64", texture_cube(60, 8, 5), texture_cube(60, 8, 6)},
        {"mirrored target, magnified 0.9 and turned 31 degrees, frame of 128", crop(scene, 90, 90, 120, 120),
         mirrored(warp(scene, 150.0, 150.0, 110, 110, 31.0, 0.9))},
    };
    for (const Negative& n : negatives) {
        TempDir dir;
        write_cube(dir.file("reference.mat"), n.reference);
        write_cube(dir.file("target.mat"), n.target);
        const Answer robust = run_with(dir, "--robust");
        printf("%s: --robust confidence %.3f\n", n.name, robust.confidence);
        EXPECT_GE(robust.confidence, 0.0) << n.name;
        EXPECT_LT(robust.confidence, kDistrusted) << n.name;
    }
}
