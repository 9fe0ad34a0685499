// No-data samples end to end: NaN, infinities, --nodata, an ENVI header's data ignore value and a
// GeoTIFF band's no-data value take no part in the estimate (pairs of known similarity must come
// back with it), a cube with too few valid pixels is refused, and the registered cubes mark
// no-data as NaN (image2reg.mat keeping zeros outside the target).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "cube_pairs.h"
#include "gdal_raster.h"
#include "process.h"
#include "readmat_libmatio.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kMissing = -9999.0f;

// Where a pixel of a cube made by warp(scene, centre, rows, columns, angle, scale) shows the scene,
// relative to the centre.
void scene_offset(int r, int c, int rows, int columns, double angle, double scale, double* x, double* y) {
    const double ca = std::cos(angle * kPi / 180.0), sa = std::sin(angle * kPi / 180.0);
    const double dx = c - (columns - 1) / 2.0, dy = r - (rows - 1) / 2.0;
    *x = (dx * ca - dy * sa) / scale;
    *y = (dx * sa + dy * ca) / scale;
}

// A rectangle of the scene about its centre (half sides), in scene pixels.
struct Box {
    double x, y, halfWidth, halfHeight;
    bool holds(double px, double py) const { return std::fabs(px - x) <= halfWidth && std::fabs(py - y) <= halfHeight; }
};

// What a level-2 product holds: the scene seen through a swath, `fill` outside it and in the
// holes (both fixed in the scene, so that both cubes of a pair miss the same ground).
struct Coverage {
    Box swath;
    std::vector<Box> holes;
    float border, hole;  // the fill outside the swath and in the holes
};

Cube product(const Cube& scene, int side, double angle, double scale, const Coverage& coverage) {
    const double centre = (scene.rows - 1) / 2.0;
    Cube cube = warp(scene, centre, centre, side, side, angle, scale);
    for (int r = 0; r < side; ++r)
        for (int c = 0; c < side; ++c) {
            double x = 0, y = 0;
            scene_offset(r, c, side, side, angle, scale, &x, &y);
            const bool outside = !coverage.swath.holds(x, y);
            const bool hole = std::any_of(coverage.holes.begin(), coverage.holes.end(),
                                          [&](const Box& box) { return box.holds(x, y); });
            if (!outside && !hole) continue;
            for (int b = 0; b < cube.bands; ++b) cube.at(b, r, c) = outside ? coverage.border : coverage.hole;
        }
    return cube;
}

// The reference turns the scene by this much too, as two products of one area do.
constexpr double kReferenceTurn = 12.0;
constexpr int kSide = 112;  // both cubes: frames of 128

struct Pair {
    Cube reference, target;
};

// A pair whose target is the reference turned counter-clockwise by `angle` and scaled by `scale`
// about the centre of both.
Pair product_pair(double angle, double scale, const Coverage& coverage) {
    const Cube scene = texture_cube(240, 16, 31);
    return {product(scene, kSide, kReferenceTurn, 1.0, coverage),
            product(scene, kSide, kReferenceTurn + angle, scale, coverage)};
}

const Box kSwath = {0.0, 0.0, 40.0, 62.0};
const std::vector<Box> kHoles = {{-22, -30, 5, 3}, {15, -12, 4, 6}, {-8, 18, 6, 4}, {25, 35, 3, 3}, {0, 0, 2, 2}};

// An ENVI cube, float32 BSQ, with extra header lines.
void write_envi(const std::string& stem, const Cube& cube, const std::string& extra) {
    const std::string header = "ENVI\nsamples = " + std::to_string(cube.columns) + "\nlines = " +
                               std::to_string(cube.rows) + "\nbands = " + std::to_string(cube.bands) +
                               "\nheader offset = 0\ndata type = 4\ninterleave = bsq\nbyte order = 0\n" + extra;
    FILE* file = fopen((stem + ".hdr").c_str(), "wb");
    fwrite(header.data(), 1, header.size(), file);
    fclose(file);
    file = fopen((stem + ".img").c_str(), "wb");
    fwrite(cube.data.data(), sizeof(float), cube.data.size(), file);
    fclose(file);
}

bool gdal_installed() {
    TempDir dir;
    const float sample[1] = {0.0f};
    testing::internal::CaptureStdout();
    const bool written = write_gdal_tiff(dir.file("probe.tif"), sample, 1, 1, 1);
    testing::internal::GetCapturedStdout();
    return written;
}

// The number after "name": in a JSON line, and the pair after it for a pair.
double json_number(const std::string& json, const std::string& name, int index = 0) {
    const size_t at = json.find("\"" + name + "\": ");
    EXPECT_NE(at, std::string::npos) << name << " in " << json;
    if (at == std::string::npos) return kNaN;
    const char* text = json.c_str() + at + name.size() + 4;
    if (*text == '[') ++text;
    double v = std::strtod(text, nullptr);
    if (index == 1) v = std::strtod(strchr(text, ',') + 1, nullptr);
    return v;
}

// The JSON line of a run on a pair of kSide gives the pair's similarity, within a grid cell on the
// grid and a quarter of one (and a pixel of shift: the target's centre lands on the reference's)
// refined, trusted, as the accuracy tests ask of pairs without no-data.
void expect_known_similarity(const std::string& json, double angle, double scale) {
    const int NH = 128, h = NH / 2;
    const double angleCell = 360.0 / h, scaleCell = std::log((NH - 1) / 2.0) / (h - 1);
    EXPECT_EQ(json_number(json, "nh"), NH);
    EXPECT_LE(std::fabs(std::log(json_number(json, "scale") / scale)), scaleCell) << json;
    EXPECT_LE(ring_distance(json_number(json, "rotation"), angle), angleCell) << json;
    EXPECT_LE(std::fabs(std::log(json_number(json, "refined_scale") / scale)), scaleCell / 4) << json;
    EXPECT_LE(ring_distance(json_number(json, "refined_rotation"), angle), angleCell / 4) << json;
    EXPECT_LE(std::hypot(json_number(json, "refined_shift", 0), json_number(json, "refined_shift", 1)), 1.0) << json;
    EXPECT_GE(json_number(json, "confidence"), 0.5) << json;
}

enum class Format { mat, envi, tiff };

struct NoDataCase {
    const char* name;
    double angle, scale;
    Coverage coverage;
    Format format;
    std::vector<std::string> options;
    std::string enviHeader;  // extra lines of the ENVI headers
};

void PrintTo(const NoDataCase& c, std::ostream* out) { *out << c.name; }

class NoDataRegistration : public ::testing::TestWithParam<NoDataCase> {};

// The pair comes back with its similarity (expect_known_similarity); the registered target holds
// NaN where its own no-data lands.
TEST_P(NoDataRegistration, GivesTheKnownSimilarity) {
    const NoDataCase& c = GetParam();
    if (c.format == Format::tiff && !gdal_installed()) GTEST_SKIP() << "GDAL is not installed";
    const Pair pair = product_pair(c.angle, c.scale, c.coverage);
    TempDir dir;
    std::vector<std::string> args;
    switch (c.format) {
        case Format::mat:
            write_cube(dir.file("ref.mat"), pair.reference);
            write_cube(dir.file("tgt.mat"), pair.target);
            args = {"ref.mat", "tgt.mat"};
            break;
        case Format::envi:
            write_envi(dir.file("ref"), pair.reference, c.enviHeader);
            write_envi(dir.file("tgt"), pair.target, c.enviHeader);
            args = {"ref.hdr", "tgt.hdr"};
            break;
        case Format::tiff:
            ASSERT_TRUE(write_gdal_tiff(dir.file("ref.tif"), pair.reference.data.data(), kSide, kSide,
                                        pair.reference.bands, kMissing));
            ASSERT_TRUE(write_gdal_tiff(dir.file("tgt.tif"), pair.target.data.data(), kSide, kSide,
                                        pair.target.bands, kMissing));
            args = {"ref.tif", "tgt.tif"};
            break;
    }
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"--subpixel", "--json"});
    const ProcessResult run = run_program(ZOTAGPU_BIN, args, dir.path());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    ASSERT_TRUE(std::regex_match(run.out, std::regex("^\\{[^\n]*\\}\n$"))) << run.out;
    expect_known_similarity(run.out, c.angle, c.scale);

    int rows = 0, columns = 0, bands = 0;
    float* registered = importMATFile(dir.file("image2reg.mat").c_str(), &rows, &columns, &bands);
    ASSERT_EQ(rows * columns * bands, static_cast<int>(pair.target.data.size()));
    const long nan = std::count_if(registered, registered + rows * columns, [](float v) { return std::isnan(v); });
    const long finite =
        std::count_if(registered, registered + rows * columns, [](float v) { return std::isfinite(v); });
    free(registered);
    // The swath covers about four fifths of each cube; the rest of the registered target is
    // no-data, but for the zeros the resampling brings in from outside the target.
    EXPECT_GT(nan, rows * columns / 8);
    EXPECT_GT(finite, rows * columns / 4);
    EXPECT_EQ(nan + finite, rows * columns);
}

const Coverage kNaNBorders = {kSwath, {}, kNaN, kNaN};
const Coverage kNaNHoles = {kSwath, kHoles, kNaN, kNaN};
const Coverage kInfinities = {kSwath, kHoles, kInf, -kInf};
const Coverage kMissingValues = {kSwath, kHoles, kMissing, kMissing};

// A test's name from its case's name, letters and digits only.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* p = info.param.name; *p; ++p)
        if (isalnum(static_cast<unsigned char>(*p))) name += *p;
    return name;
}

INSTANTIATE_TEST_SUITE_P(
    Markings, NoDataRegistration,
    ::testing::Values(NoDataCase{"NaN borders", 62.0, 0.9, kNaNBorders, Format::mat, {}, ""},
                      NoDataCase{"NaN holes inside", 118.0, 1.1, kNaNHoles, Format::mat, {}, ""},
                      NoDataCase{"infinite samples", 197.0, 1.0, kInfinities, Format::mat, {}, ""},
                      NoDataCase{"nodata option", 305.0, 1.1, kMissingValues, Format::mat, {"--nodata", "-9999"}, ""},
                      NoDataCase{"ENVI data ignore value", 228.0, 0.9, kMissingValues, Format::envi, {},
                                 "data ignore value = -9999\n"},
                      NoDataCase{"GeoTIFF no-data value", 175.0, 1.1, kMissingValues, Format::tiff, {}, ""}),
    case_name<NoDataCase>);

// Samples added to the scene of the footprint cases: band means far above the texture, as in the
// radiances of a real product. The components then hold the window's envelope of those means, and
// a no-data border is an edge unless its taper ends on that envelope (featureless ground).
constexpr float kBrightLevel = 10000.0f;

// The fill outside a product's footprint, named by --nodata.
constexpr float kOutsideFootprint = 0.0f;

// `fill` at the pixels of a kSide cube whose ground lies outside another kSide cube of which it
// shows the picture turned counter-clockwise by `angle` and scaled by `scale` about the centre.
void mark_outside(Cube* cube, double angle, double scale, float fill) {
    const double half = (kSide - 1) / 2.0;
    for (int r = 0; r < kSide; ++r)
        for (int c = 0; c < kSide; ++c) {
            double x = 0, y = 0;
            scene_offset(r, c, kSide, kSide, angle, scale, &x, &y);
            if (std::fabs(x) <= half && std::fabs(y) <= half) continue;
            for (int b = 0; b < cube->bands; ++b) cube->at(b, r, c) = fill;
        }
}

// A pair of equal size whose target is the reference turned by `angle` and scaled by `scale`, as
// warpgen makes one: no-data where either cube shows ground the other does not, in the target,
// in the reference or in both.
struct FootprintCase {
    const char* name;
    double angle, scale;
    bool referenceNoData, targetNoData;
};

void PrintTo(const FootprintCase& c, std::ostream* out) { *out << c.name; }

class NoDataFootprints : public ::testing::TestWithParam<FootprintCase> {};

// The pair comes back with its similarity (expect_known_similarity), whichever cube misses ground.
TEST_P(NoDataFootprints, GiveTheKnownSimilarity) {
    const FootprintCase& c = GetParam();
    Cube scene = texture_cube(240, 16, 31);
    for (float& v : scene.data) v += kBrightLevel;
    const double centre = (scene.rows - 1) / 2.0;
    Cube reference = warp(scene, centre, centre, kSide, kSide, kReferenceTurn, 1.0);
    Cube target = warp(scene, centre, centre, kSide, kSide, kReferenceTurn + c.angle, c.scale);
    if (c.referenceNoData) mark_outside(&reference, -c.angle, 1.0 / c.scale, kOutsideFootprint);
    if (c.targetNoData) mark_outside(&target, c.angle, c.scale, kOutsideFootprint);
    TempDir dir;
    write_cube(dir.file("ref.mat"), reference);
    write_cube(dir.file("tgt.mat"), target);
    const ProcessResult run = run_program(
        ZOTAGPU_BIN, {"ref.mat", "tgt.mat", "--nodata", std::to_string(kOutsideFootprint), "--subpixel", "--json"},
        dir.path());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    ASSERT_TRUE(std::regex_match(run.out, std::regex("^\\{[^\n]*\\}\n$"))) << run.out;
    expect_known_similarity(run.out, c.angle, c.scale);
}

INSTANTIATE_TEST_SUITE_P(Cubes, NoDataFootprints,
                         ::testing::Values(FootprintCase{"target only", 118.0, 1.1, false, true},
                                           FootprintCase{"reference only", 228.0, 0.9, true, false},
                                           FootprintCase{"both", 305.0, 1.1, true, true}),
                         case_name<FootprintCase>);

// A cube with fewer pixels valid in every band than the components need is refused before the
// registration, naming the file and the count; nothing is written.
TEST(NoDataRefusal, TooFewValidPixels) {
    struct Case {
        int valid;
        bool refused;
    };
    for (const Case& c : {Case{0, true}, Case{8, true}, Case{9, false}}) {
        SCOPED_TRACE(std::to_string(c.valid) + " valid pixels");
        const Cube scene = texture_cube(40, 9, 3);
        Cube target = scene;
        // The valid pixels are a few of one row; a pixel that misses one band is no-data too.
        for (int r = 0; r < 40; ++r)
            for (int col = 0; col < 40; ++col)
                if (r != 20 || col >= c.valid) target.at(4, r, col) = kNaN;
        TempDir dir;
        write_cube(dir.file("ref.mat"), scene);
        write_cube(dir.file("tgt.mat"), target);
        const ProcessResult run = run_program(ZOTAGPU_BIN, {"ref.mat", "tgt.mat"}, dir.path());
        EXPECT_EQ(run.err, c.refused ? "ZOTAGPU: target cube 'tgt.mat': has " + std::to_string(c.valid) +
                                           " pixels valid in every band; registration needs at least 9\n"
                                     : "");
        if (!c.refused) {
            EXPECT_EQ(run.status, 0) << run.out;
            continue;
        }
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "tgt.mat has " + std::to_string(c.valid) +
                               " pixels valid in every band (of 1600); registration needs at least 9.\n");
        for (const char* name : {"image1_band4.pgm", "image2_band4.pgm", "image2reg_band4.pgm", "image2reg.mat"})
            EXPECT_FALSE(file_exists(dir.file(name))) << name;
    }
}

std::vector<float> mat_samples(const std::string& path, int* rows, int* columns, int* bands) {
    float* cube = importMATFile(path.c_str(), rows, columns, bands);
    std::vector<float> samples(cube, cube + static_cast<size_t>(*rows) * *columns * *bands);
    free(cube);
    return samples;
}

// What a registered cube should hold at one sample: the target's own (NaN for its no-data), or
// `outside` where the registration brings the pixel from outside the target.
enum class Expected { sample, nodata, outside };

// A pure translation registers exactly, every pixel from one pixel of the target: the registered
// cube is the target moved by the printed shift, its no-data NaN, zeros outside the target in
// image2reg.mat and NaN there in every --output format. Cubes of equal size register in their own
// frame, a smaller target in the 64 x 64 frame; --output holds the reference's place in it.
TEST(NoDataOutput, NaNWhereTheTargetHadNoDataZerosOutsideIt) {
    // No-data on the ground, which both cubes miss: a hole of 3 x 2 pixels in every band and a
    // line of pixels with one no-data band; and the target's first sample.
    Cube scene = texture_cube(48, 9, 7);
    for (int b = 0; b < scene.bands; ++b)
        for (int r = 16; r < 19; ++r)
            for (int col = 23; col < 25; ++col) scene.at(b, r, col) = kNaN;
    for (int r = 20; r < 30; ++r) scene.at(6, r, 12) = kNaN;
    const Cube reference = crop(scene, 4, 6, 40, 36);
    struct Case {
        const char* what;
        int rows, columns;    // the target, cut from the same corner of the scene
        int shiftX, shiftY;   // where the frames place the cubes (the reference 4 rows and 6 columns in)
    };
    const bool gdal = gdal_installed();
    for (const Case& c : {Case{"equal size", 40, 36, -3, 2}, Case{"smaller target", 34, 30, -6, -1}}) {
        SCOPED_TRACE(c.what);
        Cube target = crop(scene, 6, 3, c.rows, c.columns);
        target.at(0, 0, 0) = kNaN;
        TempDir dir;
        write_cube(dir.file("ref.mat"), reference);
        write_cube(dir.file("tgt.mat"), target);
        const ProcessResult run = run_program(ZOTAGPU_BIN, {"ref.mat", "tgt.mat", "--output", "out.mat"}, dir.path());
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        ASSERT_EQ(run.out, "Scale: 1.000\nRotation:   0.000\nShift: (" + std::to_string(c.shiftX) + "," +
                               std::to_string(c.shiftY) + ")\n");
        const ProcessResult envi = run_program(ZOTAGPU_BIN, {"ref.mat", "tgt.mat", "--output", "out.hdr"}, dir.path());
        ASSERT_EQ(envi.status, 0) << envi.out;
        EXPECT_NE(read_file(dir.file("out.hdr")).find("\ndata ignore value = NaN\n"), std::string::npos);
        if (gdal)
            ASSERT_EQ(run_program(ZOTAGPU_BIN, {"ref.mat", "tgt.mat", "--output", "out.tif"}, dir.path()).status, 0);

        const bool equal = c.rows == reference.rows && c.columns == reference.columns;
        const int W = equal ? c.columns : 64, H = equal ? c.rows : 64;
        const int offR = equal ? 0 : (64 - c.rows) / 2, offC = equal ? 0 : (64 - c.columns) / 2;
        const int referenceR = equal ? 0 : (64 - reference.rows) / 2, referenceC = equal ? 0 : (64 - reference.columns) / 2;
        int rows = 0, columns = 0, bands = 0;
        const std::vector<float> registered = mat_samples(dir.file("image2reg.mat"), &rows, &columns, &bands);
        ASSERT_EQ(rows, H);
        ASSERT_EQ(columns, W);
        std::vector<std::vector<float>> outputs = {mat_samples(dir.file("out.mat"), &rows, &columns, &bands)};
        ASSERT_EQ(rows, reference.rows);
        ASSERT_EQ(columns, reference.columns);
        const size_t outputSamples = outputs[0].size();
        const std::string data = read_file(dir.file("out.img"));
        ASSERT_EQ(data.size(), outputSamples * sizeof(float));
        outputs.emplace_back(outputSamples);
        memcpy(outputs.back().data(), data.data(), data.size());
        if (gdal) {
            float* tiff = read_gdal_cube<float>(dir.file("out.tif"), &rows, &columns, &bands);
            outputs.emplace_back(tiff, tiff + outputSamples);
            free(tiff);
        }
        int counts[3] = {0, 0, 0};
        for (int b = 0; b < target.bands; ++b)
            for (int r = 0; r < H; ++r)
                for (int col = 0; col < W; ++col) {
                    // The frame's pixel (r, col) holds the target's pixel that the shift brings there.
                    const int tr = r - c.shiftY - offR, tc = col - c.shiftX - offC;
                    const bool inside = tr >= 0 && tr < c.rows && tc >= 0 && tc < c.columns;
                    const Expected expected = !inside                             ? Expected::outside
                                              : std::isnan(target.at(b, tr, tc)) ? Expected::nodata
                                                                                 : Expected::sample;
                    ++counts[static_cast<int>(expected)];
                    const size_t i = (static_cast<size_t>(b) * H + r) * W + col;
                    const float got = registered[i];
                    const std::string where = std::to_string(b) + " " + std::to_string(r) + " " + std::to_string(col);
                    switch (expected) {
                        case Expected::sample: ASSERT_EQ(got, target.at(b, tr, tc)) << where; break;
                        case Expected::nodata: ASSERT_TRUE(std::isnan(got)) << where; break;
                        case Expected::outside: ASSERT_EQ(got, 0.0f) << where; break;
                    }
                    const int outputR = r - referenceR, outputC = col - referenceC;
                    if (outputR < 0 || outputR >= reference.rows || outputC < 0 || outputC >= reference.columns)
                        continue;
                    const size_t o = (static_cast<size_t>(b) * reference.rows + outputR) * reference.columns + outputC;
                    for (const std::vector<float>& output : outputs) {
                        if (expected == Expected::sample) ASSERT_EQ(output[o], got) << where;
                        else ASSERT_TRUE(std::isnan(output[o])) << where;
                    }
                }
        EXPECT_GT(counts[static_cast<int>(Expected::nodata)], 6 * target.bands);
        EXPECT_GT(counts[static_cast<int>(Expected::outside)], 0);
    }
}

// The snapshots stretch each band over its valid samples; no-data is black, and so is the overlay.
TEST(NoDataOutput, SnapshotsAndOverlayShowNoDataBlack) {
    const Cube scene = texture_cube(48, 9, 7);
    const Cube reference = crop(scene, 4, 6, 40, 36);
    Cube target = crop(scene, 6, 3, 40, 36);
    for (int b = 0; b < target.bands; ++b)
        for (int col = 0; col < 36; ++col) target.at(b, 0, col) = kNaN;
    TempDir dir;
    write_cube(dir.file("ref.mat"), reference);
    write_cube(dir.file("tgt.mat"), target);
    const ProcessResult run =
        run_program(ZOTAGPU_BIN, {"ref.mat", "tgt.mat", "--overlay", "o.png", "--overlay-style", "blend"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string pgm = read_file(dir.file("image2_band4.pgm"));
    const std::string raster = pgm.substr(pgm.size() - 40 * 36);
    // The first row is no-data: black; the others span the grey levels from 0 to 255.
    EXPECT_EQ(raster.substr(0, 36), std::string(36, '\0'));
    const auto [low, high] = std::minmax_element(raster.begin() + 36, raster.end(), [](char a, char b) {
        return static_cast<unsigned char>(a) < static_cast<unsigned char>(b);
    });
    EXPECT_EQ(static_cast<unsigned char>(*low), 0);
    EXPECT_EQ(static_cast<unsigned char>(*high), 255);
    EXPECT_EQ(read_file(dir.file("o.png")).substr(1, 3), "PNG");
}

}  // namespace
