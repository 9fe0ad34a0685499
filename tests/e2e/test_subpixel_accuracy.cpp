// --subpixel on pairs of known similarity made with a windowed-sinc resampler of this test's
// own (non-integer angles and shifts, scales 0.5 to 2, crops, noise, disjoint band sets, cubes of
// few bands or of different band counts, --bands): the refined transform must beat the grid, lose
// no pair the grid gets, register the middle band at least as well, and its confidence must tell
// right registrations from wrong ones.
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

// A right registration's confidence is at least kTrusted on every frame; a wrong or partly wrong
// one's is below kDistrusted.
constexpr double kTrusted = 0.5;
constexpr double kDistrusted = 0.2;

// Lanczos window of 3 lobes.
double lanczos(double x) {
    x = std::fabs(x);
    if (x < 1e-12) return 1.0;
    if (x >= 3.0) return 0.0;
    const double px = kPi * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Weights and first tap of a Lanczos sample at t, the window widened by `stretch` source pixels
// per output pixel so that a shrunk scene is low-passed first. Taps past the border repeat it.
struct Taps {
    int first = 0;
    std::vector<double> weights;
};

Taps taps_at(double t, double stretch) {
    Taps taps;
    const double radius = 3.0 * stretch;
    taps.first = static_cast<int>(std::floor(t - radius)) + 1;
    const int last = static_cast<int>(std::ceil(t + radius)) - 1;
    double sum = 0.0;
    for (int i = taps.first; i <= last; ++i) {
        taps.weights.push_back(lanczos((t - i) / stretch));
        sum += taps.weights.back();
    }
    for (double& w : taps.weights) w /= sum;
    return taps;
}

// The similarity of a pair: target pixel q shows the scene at centre + R(angle) (q - cT) / scale,
// cT the target's centre, R turning counter-clockwise as displayed.
struct Similarity {
    double angle, scale, centreY, centreX;
    void scene_point(double qy, double qx, int rows, int columns, double* sy, double* sx) const {
        const double ca = std::cos(angle * kPi / 180.0), sa = std::sin(angle * kPi / 180.0);
        const double dx = qx - (columns - 1) / 2.0, dy = qy - (rows - 1) / 2.0;
        *sx = centreX + (dx * ca - dy * sa) / scale;
        *sy = centreY + (dx * sa + dy * ca) / scale;
    }
};

// Bands `bands` of the scene warped by the similarity onto rows x columns, as whole numbers,
// with Gaussian noise of `noise` times each band's spread added.
Cube sinc_warp(const Cube& scene, const Similarity& similarity, int rows, int columns, const std::vector<int>& bands,
               double noise, unsigned seed) {
    Cube target = make_cube(rows, columns, static_cast<int>(bands.size()));
    const double stretch = std::max(1.0, 1.0 / similarity.scale);
    std::vector<double> values(static_cast<size_t>(rows) * columns);
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    for (size_t k = 0; k < bands.size(); ++k) {
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c) {
                double sy = 0.0, sx = 0.0;
                similarity.scene_point(r, c, rows, columns, &sy, &sx);
                const Taps ty = taps_at(sy, stretch), tx = taps_at(sx, stretch);
                double v = 0.0;
                for (size_t i = 0; i < ty.weights.size(); ++i) {
                    const int rr = std::clamp(ty.first + static_cast<int>(i), 0, scene.rows - 1);
                    double line = 0.0;
                    for (size_t j = 0; j < tx.weights.size(); ++j)
                        line +=
                            tx.weights[j] *
                            scene.at(bands[k], rr, std::clamp(tx.first + static_cast<int>(j), 0, scene.columns - 1));
                    v += ty.weights[i] * line;
                }
                values[static_cast<size_t>(r) * columns + c] = v;
            }
        double mean = 0.0, spread = 0.0;
        for (double v : values) mean += v;
        mean /= values.size();
        for (double v : values) spread += (v - mean) * (v - mean);
        spread = std::sqrt(spread / values.size());
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c)
                target.at(static_cast<int>(k), r, c) = static_cast<float>(
                    std::round(values[static_cast<size_t>(r) * columns + c] + noise * spread * gauss(rng)));
    }
    return target;
}

std::vector<int> band_range(int first, int count, int step) {
    std::vector<int> bands;
    for (int k = 0; k < count; ++k) bands.push_back(first + k * step);
    return bands;
}

struct Result {
    double scale = 0.0, angle = 0.0, shiftX = 0.0, shiftY = 0.0, confidence = -1.0;
    double correlation = 0.0;
};

// One run of the binary, with `options`; the correlation of the registered target's band
// targetBand with the reference's band referenceBand (-1: both the middle band of the cube with
// fewer).
Result register_pair(const Cube& reference, const Cube& target, bool subpixel,
                     const std::vector<std::string>& options = {}, int referenceBand = -1, int targetBand = -1) {
    TempDir dir;
    write_cube(dir.file("reference.mat"), reference);
    write_cube(dir.file("target.mat"), target);
    std::vector<std::string> args = {"reference.mat", "target.mat"};
    if (subpixel) args.insert(args.begin() + 1, "--subpixel");
    args.insert(args.end(), options.begin(), options.end());
    const ProcessResult run = run_program(ZOTAGPU_BIN, args, dir.path());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    Result r;
    const size_t at = run.out.find("Scale: ");
    if (subpixel) {
        EXPECT_EQ(at, 0u) << run.out;
        EXPECT_EQ(sscanf(run.out.c_str(), "Scale: %lf\nRotation: %lf\nShift: (%lf,%lf)\nConfidence: %lf\n", &r.scale,
                         &r.angle, &r.shiftX, &r.shiftY, &r.confidence),
                  5)
            << run.out;
    } else {
        int sx = 0, sy = 0;
        EXPECT_EQ(
            sscanf(run.out.c_str() + at, "Scale: %lf\nRotation: %lf\nShift: (%d,%d)\n", &r.scale, &r.angle, &sx, &sy),
            4)
            << run.out;
        r.shiftX = sx, r.shiftY = sy;
    }
    int rows = 0, columns = 0, bands = 0;
    float* registered = importMATFile(dir.file("image2reg.mat").c_str(), &rows, &columns, &bands);
    const bool equal =
        reference.rows == target.rows && reference.columns == target.columns && reference.bands == target.bands;
    const int NH = frame_side(std::max({reference.rows, reference.columns, target.rows, target.columns}));
    const Cube shownReference = equal ? reference : framed(reference, NH);
    Cube result = make_cube(rows, columns, bands);
    std::copy(registered, registered + result.data.size(), result.data.begin());
    free(registered);
    const int middle = std::min(bands, shownReference.bands) / 2;
    int overlap = 0;
    r.correlation = overlap_correlation(select_bands(result, {targetBand < 0 ? middle : targetBand}),
                                        select_bands(shownReference, {referenceBand < 0 ? middle : referenceBand}), 0,
                                        &overlap);
    return r;
}

struct Case {
    const char* name;
    double angle, scale;
    double shiftX, shiftY;  // scene point at the target's centre, less the reference's centre
    int rows, columns;      // the target's size
    double noise;           // noise added to the target, in units of each band's spread
    bool disjointBands;     // reference on the even bands, target on the odd ones
    int referenceBands = 0;  // otherwise so many bands spread over the scene's, first to last (0: all)
    int targetBands = 0;
    int noiseBands = 0;             // the first bands of both cubes replaced by noise of their own
    const char* bandList = nullptr;  // --bands LIST for both runs
    bool mirrored = false;           // the target flipped left to right: no similarity registers it
    bool halves = false;             // reference on the lower half of the bands, target on the upper
};

// `count` bands spread over a scene of `bands` bands, its first and last included (0: all).
std::vector<int> spread_bands(int bands, int count) {
    if (count == 0 || count == bands) return band_range(0, bands, 1);
    if (count == 1) return {0};
    std::vector<int> spread;
    for (int k = 0; k < count; ++k) spread.push_back(static_cast<int>(std::lround(k * (bands - 1.0) / (count - 1))));
    return spread;
}

// The cube's first `count` bands replaced by independent noise far stronger than the scene, as
// bands of a failed detector.
void replace_with_noise(Cube* cube, int count, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(2000.0, 40000.0);
    const size_t plane = static_cast<size_t>(cube->rows) * cube->columns;
    for (size_t i = 0; i < count * plane; ++i) cube->data[i] = static_cast<float>(std::round(gauss(rng)));
}

// The band of `bands` (scene band numbers) nearest to scene band `band`, the first on a tie.
int nearest_band(const std::vector<int>& bands, int band) {
    int best = 0;
    for (size_t k = 1; k < bands.size(); ++k)
        if (std::abs(bands[k] - band) < std::abs(bands[best] - band)) best = static_cast<int>(k);
    return best;
}

struct Measured {
    std::string name;
    bool gridGot;  // the grid's estimate lies within one cell of the truth
    double angleSub, scaleSub, shiftSub;
};

// Registers every case of a table on `scene` (reference: the sideRows x sideColumns centre of the
// scene) and checks each pair; the rows are returned for the table's medians.
std::vector<Measured> register_table(const Cube& scene, int sideRows, int sideColumns, const std::vector<Case>& cases) {
    const int row0 = (scene.rows - sideRows) / 2, column0 = (scene.columns - sideColumns) / 2;
    std::vector<Measured> rows;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int half = scene.bands / 2;
        const std::vector<int> referenceBands = c.disjointBands ? band_range(0, half, 2)
                                                : c.halves      ? band_range(0, half, 1)
                                                                : spread_bands(scene.bands, c.referenceBands);
        const std::vector<int> targetBands = c.disjointBands ? band_range(1, half, 2)
                                             : c.halves      ? band_range(half, scene.bands - half, 1)
                                                             : spread_bands(scene.bands, c.targetBands);
        Cube reference = select_bands(crop(scene, row0, column0, sideRows, sideColumns), referenceBands);
        const double referenceCentreY = row0 + (sideRows - 1) / 2.0;
        const double referenceCentreX = column0 + (sideColumns - 1) / 2.0;
        const Similarity similarity{c.angle, c.scale, referenceCentreY + c.shiftY, referenceCentreX + c.shiftX};
        Cube target = sinc_warp(scene, similarity, c.rows, c.columns, targetBands, c.noise, 7);
        if (c.mirrored) target = mirrored(target);
        replace_with_noise(&reference, c.noiseBands, 11);
        replace_with_noise(&target, c.noiseBands, 12);
        std::vector<std::string> options;
        if (c.bandList != nullptr) options = {"--bands", c.bandList};
        // The registered target's middle band against the reference band nearest its scene band.
        const int targetBand = static_cast<int>(targetBands.size()) / 2;
        const int referenceBand = nearest_band(referenceBands, targetBands[targetBand]);

        // Where the target's centre lands on the reference (in the program's frame), less that
        // frame's centre: the printed shift.
        const bool equal =
            c.rows == sideRows && c.columns == sideColumns && referenceBands.size() == targetBands.size();
        const int NH = frame_side(std::max({sideRows, sideColumns, c.rows, c.columns}));
        const int frameRows = equal ? sideRows : NH, frameColumns = equal ? sideColumns : NH;
        const double frameCentreY = (frameRows - 1) / 2.0, frameCentreX = (frameColumns - 1) / 2.0;
        const double targetOffsetY = equal ? 0 : (NH - c.rows) / 2, targetOffsetX = equal ? 0 : (NH - c.columns) / 2;
        const double referenceOffsetY = equal ? 0 : (NH - sideRows) / 2;
        const double referenceOffsetX = equal ? 0 : (NH - sideColumns) / 2;
        double sy = 0.0, sx = 0.0;
        similarity.scene_point(frameCentreY - targetOffsetY, frameCentreX - targetOffsetX, c.rows, c.columns, &sy, &sx);
        const double expectedX = sx - column0 + referenceOffsetX - frameCentreX;
        const double expectedY = sy - row0 + referenceOffsetY - frameCentreY;

        const Result grid = register_pair(reference, target, false, options, referenceBand, targetBand);
        const Result sub = register_pair(reference, target, true, options, referenceBand, targetBand);
        const int h = NH / 2;
        const double angleCell = 360.0 / h, scaleCell = std::log((NH - 1) / 2.0) / (h - 1);
        const double angleGrid = ring_distance(grid.angle, c.angle);
        const double scaleGrid = std::fabs(std::log(grid.scale / c.scale));
        const Measured m{c.name, !c.mirrored && angleGrid <= angleCell && scaleGrid <= scaleCell,
                         ring_distance(sub.angle, c.angle),
                         std::fabs(std::log(sub.scale / c.scale)),
                         std::hypot(sub.shiftX - expectedX, sub.shiftY - expectedY)};
        printf(
            "%-22s grid %7.3f deg %6.2f %%   subpixel %7.3f deg %6.3f %% %6.2f px   band correlation %.4f -> "
            "%.4f   confidence %.3f\n",
            c.name, angleGrid, 100.0 * scaleGrid, m.angleSub, 100.0 * m.scaleSub, m.shiftSub, grid.correlation,
            sub.correlation, sub.confidence);
        EXPECT_GE(sub.confidence, 0.0);
        EXPECT_LE(sub.confidence, 1.0);
        if (m.gridGot && !c.mirrored) {
            // A pair the grid gets stays got, registers at least as well, and is trusted.
            EXPECT_LE(m.angleSub, angleCell / 4) << "rotation " << sub.angle << " for " << c.angle;
            EXPECT_LE(m.scaleSub, scaleCell / 4) << "scale " << sub.scale << " for " << c.scale;
            EXPECT_LE(m.shiftSub, 1.0) << "shift (" << sub.shiftX << "," << sub.shiftY << ") for (" << expectedX << ","
                                       << expectedY << ")";
            // An exact grid answer (a whole-pixel translation) correlates 1; within 1e-4 of it
            // is as good.
            EXPECT_GE(sub.correlation, std::min(grid.correlation, 0.9999));
        } else if (sub.correlation < 0.5) {
            // A registration that fails must say so.
            EXPECT_LT(sub.confidence, kDistrusted);
        }
        // The confidence tells right answers (within a quarter cell and a pixel) from wrong and
        // partly wrong ones, however well these correlate, on every frame.
        const bool right =
            !c.mirrored && m.angleSub <= angleCell / 4 && m.scaleSub <= scaleCell / 4 && m.shiftSub <= 1.0;
        if (right)
            EXPECT_GE(sub.confidence, kTrusted);
        else
            EXPECT_LT(sub.confidence, kDistrusted);
        rows.push_back(m);
    }
    return rows;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// Medians over the pairs that the grid gets, checked against the targets.
void check_medians(const char* what, const std::vector<Measured>& rows) {
    std::vector<double> angles, scales, shifts;
    for (const Measured& m : rows) {
        if (!m.gridGot) continue;
        angles.push_back(m.angleSub);
        scales.push_back(m.scaleSub);
        shifts.push_back(m.shiftSub);
    }
    ASSERT_FALSE(angles.empty());
    printf("medians over %zu of %zu %s pairs: %.4f deg, %.4f %%, %.3f px\n", angles.size(), rows.size(), what,
           median(angles), 100.0 * median(scales), median(shifts));
    EXPECT_LE(median(angles), 0.1);
    EXPECT_LE(median(scales), 0.001);
    EXPECT_LE(median(shifts), 0.2);
}

void append(std::vector<Measured>* all, const std::vector<Measured>& rows) {
    all->insert(all->end(), rows.begin(), rows.end());
}

// One table over a smooth random texture, the demo's synthetic scene and, when present, a real
// mosaic; the medians are checked over the synthetic pairs, and over all of them with the mosaic.
TEST(SubpixelAccuracy, KnownSimilarities) {
    std::vector<Measured> rows;
    append(&rows, register_table(texture_cube(400, 24, 23), 128, 128,
                                 {
                                     {"texture: turn, shift", 17.3, 1.0, 0.3, -0.6, 128, 128, 0.0, false},
                                     {"texture: x1.37", 101.7, 1.37, -1.4, 2.25, 128, 128, 0.0, false},
                                     {"texture: x0.74", 208.45, 0.74, 0.5, 0.5, 128, 128, 0.0, false},
                                     {"texture: x0.5", 333.1, 0.5, -0.25, 0.8, 128, 128, 0.0, false},
                                     {"texture: x2", 47.9, 2.0, 0.7, -0.2, 128, 128, 0.0, false},
                                     {"texture: noise", 271.3, 1.12, 1.6, 0.1, 128, 128, 0.3, false},
                                     {"texture: crop", 152.2, 0.9, -0.4, 1.3, 84, 100, 0.0, false},
                                     {"texture: bands", 62.6, 1.25, 0.2, -0.9, 128, 128, 0.0, true},
                                 }));
    {
        TempDir dir;
        const ProcessResult made = run_program(MAKESCENE_BIN, {"scene.mat", "400", "400", "24"}, dir.path());
        ASSERT_EQ(made.status, 0) << made.out << made.err;
        append(&rows, register_table(load_cube(dir.file("scene.mat")), 128, 128,
                                     {
                                         {"scene: turn, shift", 43.7, 1.0, -0.7, 0.45, 128, 128, 0.0, false},
                                         {"scene: x1.6", 166.3, 1.6, 0.35, -1.2, 128, 128, 0.0, false},
                                         {"scene: x0.6", 251.9, 0.6, 1.1, 0.6, 128, 128, 0.0, false},
                                         {"scene: noise", 318.45, 0.93, -0.2, -0.3, 128, 128, 0.2, false},
                                         {"scene: crop", 96.8, 1.08, 0.8, -0.55, 100, 72, 0.0, false},
                                         {"scene: bands", 199.2, 1.21, -1.3, 0.9, 128, 128, 0.0, true},
                                     }));
    }
    check_medians("synthetic", rows);
    const std::string mosaic = data_file("abu-mosaic-300.mat");
    if (!mosaic.empty())
        append(&rows, register_table(load_cube(mosaic, 32), 96, 96,
                                     {
                                         {"mosaic: turn, shift", 12.4, 1.0, 0.4, -0.3, 96, 96, 0.0, false},
                                         {"mosaic: x1.6", 123.8, 1.6, -0.7, 0.6, 96, 96, 0.0, false},
                                         {"mosaic: x0.55", 237.25, 0.55, 0.3, 1.7, 96, 96, 0.0, false},
                                         {"mosaic: noise", 300.9, 0.85, -1.1, -0.45, 96, 96, 0.3, false},
                                         {"mosaic: crop", 190.6, 1.1, 0.6, 0.2, 70, 90, 0.0, false},
                                         {"mosaic: bands", 35.35, 1.3, -0.3, -0.8, 96, 96, 0.0, true},
                                     }));
    // A tiny frame (NH 64) and pure translations, kept out of the medians: a whole-pixel shift,
    // which the grid finds exactly and the refinement must keep, and a fractional one.
    const std::vector<Measured> small =
        register_table(texture_cube(48, 9, 7), 40, 36,
                       {
                           {"small: whole shift", 0.0, 1.0, -3.0, 2.0, 40, 36, 0.0, false},
                           {"small: fractional", 0.0, 1.0, -2.6, 1.35, 40, 36, 0.0, false},
                       });
    for (const Measured& m : small) EXPECT_TRUE(m.gridGot) << m.name;
    EXPECT_LE(small[0].angleSub, 0.25);
    EXPECT_LE(small[0].scaleSub, 0.0025);
    EXPECT_LE(small[0].shiftSub, 0.1);
    if (!mosaic.empty()) check_medians("synthetic and mosaic", rows);
}

// Multispectral and single-band cubes (as many components as bands) and cubes of different band
// counts (the fewer bands decide the components), of equal size and not: every pair must be got
// by the grid and refined.
TEST(SubpixelAccuracy, CubesOfFewBandsAndOfDifferentBandCounts) {
    std::vector<Measured> rows;
    for (const int bands : {1, 3, 5}) {
        const std::string name = std::to_string(bands) + " band" + (bands == 1 ? "" : "s");
        const std::string larger = name + ": x1.22", smaller = name + ": x0.83";
        append(&rows, register_table(texture_cube(400, bands, 30 + bands), 128, 128,
                                     {
                                         {larger.c_str(), 71.3, 1.22, 0.6, -1.1, 128, 128, 0.0, false},
                                         {smaller.c_str(), 253.6, 0.83, -0.9, 0.35, 128, 128, 0.0, false},
                                     }));
    }
    const Cube scene = texture_cube(400, 200, 37);
    append(&rows, register_table(scene, 128, 128,
                                 {
                                     {"200 against 3 bands", 143.6, 0.88, -0.5, 0.7, 128, 128, 0.0, false, 0, 3},
                                     {"3 against 200 bands", 318.2, 1.17, 1.2, -0.4, 128, 128, 0.0, false, 3, 0},
                                     {"200 against 3, crop", 205.3, 0.95, 0.8, -0.6, 100, 110, 0.0, false, 0, 3},
                                     // The reference's first component is no single band: --bands
                                     // takes the band the target holds from both.
                                     {"200 against 1, --bands 1", 27.4, 1.05, 0.3, 0.9, 110, 120, 0.0, false, 0, 1,
                                      0, "1"},
                                 }));
    for (const Measured& m : rows) EXPECT_TRUE(m.gridGot) << m.name;
}

// Bands 1 to 4 of both cubes are strong noise of their own, bands 5 to 12 the scene: the whole
// cubes lead the components with the noise and fail; --bands 5-12 (or the scene's bands spelled
// out in pieces) registers them, the --subpixel band means taken over those bands alone.
TEST(SubpixelAccuracy, BandsOptionLeavesNoisyBandsOut) {
    const Cube scene = texture_cube(400, 12, 41);
    const std::vector<Measured> rows =
        register_table(scene, 128, 128,
                       {
                           {"noisy bands", 61.8, 1.13, 0.45, -0.7, 128, 128, 0.0, false, 0, 0, 4},
                           {"--bands 5-12", 61.8, 1.13, 0.45, -0.7, 128, 128, 0.0, false, 0, 0, 4, "5-12"},
                           {"--bands 12,5-7,8-11", 61.8, 1.13, 0.45, -0.7, 128, 128, 0.0, false, 0, 0, 4,
                            "12,5-7,8-11"},
                           {"--bands 5,7,9,11", 208.3, 0.91, -0.2, 1.3, 128, 128, 0.0, false, 0, 0, 4, "5,7,9,11"},
                       });
    EXPECT_FALSE(rows[0].gridGot);
    for (size_t k = 1; k < rows.size(); ++k) EXPECT_TRUE(rows[k].gridGot) << rows[k].name;
}

// The flag may stand anywhere: the same four result lines and the same files wherever it is.
TEST(SubpixelAccuracy, TheFlagMayStandAnywhere) {
    const Cube scene = texture_cube(160, 10, 5);
    const Cube reference = crop(scene, 32, 32, 96, 96);
    const Cube target = sinc_warp(scene, Similarity{23.4, 1.1, 80.2, 79.6}, 96, 96, band_range(0, 10, 1), 0.0, 3);
    std::string firstOut;
    std::vector<std::string> firstFiles;
    const std::vector<std::vector<std::string>> lines = {{"--subpixel", "reference.mat", "target.mat"},
                                                         {"reference.mat", "--subpixel", "target.mat"},
                                                         {"reference.mat", "target.mat", "--subpixel"}};
    for (const std::vector<std::string>& args : lines) {
        TempDir dir;
        write_cube(dir.file("reference.mat"), reference);
        write_cube(dir.file("target.mat"), target);
        const ProcessResult run = run_program(ZOTAGPU_BIN, args, dir.path());
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.err, "");
        double scale = 0, angle = 0, sx = 0, sy = 0, confidence = 0;
        char end = 0;
        ASSERT_EQ(sscanf(run.out.c_str(), "Scale: %lf\nRotation: %lf\nShift: (%lf,%lf)\nConfidence: %lf%c", &scale,
                         &angle, &sx, &sy, &confidence, &end),
                  6)
            << run.out;
        EXPECT_EQ(end, '\n');
        char expected[200];
        snprintf(expected, sizeof(expected), "Scale: %.5f\nRotation: %9.4f\nShift: (%.2f,%.2f)\nConfidence: %.3f\n",
                 scale, angle, sx, sy, confidence);
        EXPECT_EQ(run.out, expected);
        const std::vector<std::string> files = {read_file(dir.file("image1_band5.pgm")),
                                                read_file(dir.file("image2_band5.pgm")),
                                                read_file(dir.file("image2reg_band5.pgm"))};
        if (firstOut.empty()) {
            firstOut = run.out;
            firstFiles = files;
        }
        EXPECT_EQ(run.out, firstOut);
        EXPECT_TRUE(files == firstFiles);
        EXPECT_TRUE(file_exists(dir.file("image2reg.mat")));
    }
}

// Right pairs that a confidence from the peak against a unit-phasor chance level and a steep
// margin over the runner-up distrusted: a frame of 64 (where a perfect match scored 0.35), a
// target under noise half as strong as the scene, the real mosaic's halves of the spectrum; and targets that no similarity registers,
// mirrored ones, which must be distrusted.
TEST(SubpixelAccuracy, ConfidenceTrustsRightPairsOnEveryFrameAndDistrustsMirroredOnes) {
    register_table(texture_cube(96, 9, 7), 48, 48,
                   {
                       {"64: turn, x1.2", 33.0, 1.2, 0.4, -0.3, 48, 48, 0.0, false},
                       {"64: mirrored", 33.0, 1.2, 0.4, -0.3, 48, 48, 0.0, false, 0, 0, 0, nullptr, true},
                   });
    register_table(texture_cube(400, 24, 23), 128, 128,
                   {
                       {"128: noise 6 dB", 140.2, 1.1, 0.6, -0.4, 128, 128, 0.5, false},
                       {"128: mirrored", 71.4, 0.9, -0.3, 0.5, 128, 128, 0.0, false, 0, 0, 0, nullptr, true},
                   });
    TempDir dir;
    const ProcessResult made = run_program(MAKESCENE_BIN, {"scene.mat", "400", "400", "24"}, dir.path());
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    register_table(load_cube(dir.file("scene.mat")), 128, 128,
                   {
                       {"128: scene mirrored", 71.4, 0.9, -0.3, 0.5, 128, 128, 0.0, false, 0, 0, 0, nullptr, true},
                   });
    // The real mosaic's two halves of the spectrum: their band means correlate far less than the
    // scene with itself, and the peak falls below that chance level.
    const std::string mosaic = data_file("abu-mosaic-300.mat");
    if (!mosaic.empty())
        register_table(load_cube(mosaic, 32), 96, 96,
                       {
                           {"mosaic: halves", 58.3, 1.15, 0.5, -0.7, 96, 96, 0.0, false, 0, 0, 0, nullptr, false, true},
                       });
}

// Unrelated cubes cannot be registered: the refined run must say so through a low confidence, on
// small frames and large.
TEST(SubpixelAccuracy, UnrelatedCubesGiveALowConfidence) {
    for (const int side : {48, 128, 256}) {
        const Cube first = texture_cube(side, 16, 3);
        const Cube second = texture_cube(side, 16, 4);
        const Result r = register_pair(first, second, true);
        printf("unrelated, %d pixels: confidence %.3f\n", side, r.confidence);
        EXPECT_LT(r.confidence, kDistrusted) << side;
    }
}

}  // namespace
