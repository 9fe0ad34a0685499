// --output on the reference's grid: pairs made from one scene by a known similarity, of equal
// and of different sizes, written as MAT, ENVI and GeoTIFF; --output-grid frame; --output-type.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cube_loader.h"
#include "cube_pairs.h"
#include "gdal_raster.h"
#include "process.h"
#include "readmat_libmatio.h"
#include "sample_type.h"

namespace {

constexpr int kSceneSide = 300;
constexpr int kBands = 6;
constexpr int kReferenceSide = 150;
constexpr int kReferenceCorner = (kSceneSide - kReferenceSide) / 2;  // the reference is the scene's middle
constexpr double kSceneCentre = (kSceneSide - 1) / 2.0;               // also the reference's and the targets'
constexpr double kCorrelation = 0.95;
// The refined answer is off by a fraction of a pixel and the cubic reaches 2 pixels: pixels this far
// inside the target's footprint are surely covered, this far outside surely not.
constexpr double kFootprintMargin = 2.5;

bool gdal_installed() {
    TempDir dir;
    const float sample = 1.0f;
    testing::internal::CaptureStdout();
    const bool written = write_gdal_tiff(dir.file("probe.tif"), &sample, 1, 1, 1);
    testing::internal::GetCapturedStdout();
    return written;
}

// Any output as the programs read it: no-data as NaN.
Cube read_product(const std::string& path) {
    Cube cube;
    CubeSource source;
    source.path = path.c_str();
    float* data = load_cube(source, &cube.rows, &cube.columns, &cube.bands, nullptr);
    cube.data.assign(data, data + static_cast<size_t>(cube.rows) * cube.columns * cube.bands);
    free(data);
    return cube;
}

// A target made from the scene about its centre, turned by angle and magnified by scale.
struct Pair {
    const char* what;
    int rows, columns;
    double angle, scale;
    int bands;  // the target's first bands of the scene
    const char* estimateBands;  // --bands, or null
};

const Pair kPairs[] = {
    {"equal size", kReferenceSide, kReferenceSide, 20.0, 1.1, kBands, nullptr},
    {"smaller target", 100, 90, 30.0, 0.9, kBands, nullptr},
    {"larger target with fewer bands, the estimate on three", 210, 200, 15.0, 1.2, 4, "1-3"},
};

// Where reference pixel (column x, row y) lies in the target, as the pair was made.
void target_position(const Pair& pair, int x, int y, double* tx, double* ty) {
    const double a = pair.angle * kPi / 180.0;
    const double sx = x + kReferenceCorner - kSceneCentre, sy = y + kReferenceCorner - kSceneCentre;
    *tx = pair.scale * (sx * std::cos(a) + sy * std::sin(a)) + (pair.columns - 1) / 2.0;
    *ty = pair.scale * (-sx * std::sin(a) + sy * std::cos(a)) + (pair.rows - 1) / 2.0;
}

// How far a position lies inside the target (negative: outside).
double depth_inside(const Pair& pair, double tx, double ty) {
    return std::min(std::min(tx, pair.columns - 1 - tx), std::min(ty, pair.rows - 1 - ty));
}

class ReferenceGrid : public ::testing::Test {
protected:
    void SetUp() override {
        scene_ = texture_cube(kSceneSide, kBands, 11);
        reference_ = crop(scene_, kReferenceCorner, kReferenceCorner, kReferenceSide, kReferenceSide);
    }
    // A folder holding ref.mat and the pair's tgt.mat.
    void write_pair(const Pair& pair, const TempDir& dir) const {
        std::vector<int> bands;
        for (int b = 0; b < pair.bands; ++b) bands.push_back(b);
        write_cube(dir.file("ref.mat"), reference_);
        write_cube(dir.file("tgt.mat"), select_bands(warp(scene_, kSceneCentre, kSceneCentre, pair.rows,
                                                          pair.columns, pair.angle, pair.scale),
                                                     bands));
    }
    Cube scene_, reference_;
};

// The product has the reference's rows and columns and every band of the target (also when the
// estimate takes fewer); it is NaN outside the target and correlates with the reference inside;
// every format holds the same samples.
TEST_F(ReferenceGrid, TheRegisteredTargetLiesOnTheReferencesGridInEveryFormat) {
    const bool gdal = gdal_installed();
    for (const Pair& pair : kPairs) {
        SCOPED_TRACE(pair.what);
        TempDir dir;
        write_pair(pair, dir);
        // Stems apart: the ENVI reader takes out.hdr for the header of any out.*.
        std::vector<std::string> outputs = {"mat.mat", "envi.hdr"};
        if (gdal) outputs.push_back("tiff.tif");
        std::vector<Cube> products;
        for (const std::string& output : outputs) {
            std::vector<std::string> args = {"ref.mat", "tgt.mat", "--subpixel", "--output", output};
            if (pair.estimateBands) args.insert(args.end(), {"--bands", pair.estimateBands});
            const ProcessResult run = run_program(ZOTAGPU_BIN, args, dir.path());
            ASSERT_EQ(run.status, 0) << output << ": " << run.out << run.err;
            products.push_back(read_product(dir.file(output)));
        }
        const Cube& product = products[0];
        ASSERT_EQ(product.rows, kReferenceSide);
        ASSERT_EQ(product.columns, kReferenceSide);
        ASSERT_EQ(product.bands, pair.bands);
        for (size_t k = 1; k < products.size(); ++k) {
            SCOPED_TRACE(outputs[k]);
            ASSERT_EQ(products[k].rows, product.rows);
            ASSERT_EQ(products[k].columns, product.columns);
            ASSERT_EQ(products[k].bands, product.bands);
            for (size_t i = 0; i < product.data.size(); ++i)
                if (std::isnan(product.data[i])) ASSERT_TRUE(std::isnan(products[k].data[i])) << i;
                else ASSERT_EQ(products[k].data[i], product.data[i]) << i;
        }
        int outside = 0;
        for (int b = 0; b < product.bands; ++b) {
            double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
            int n = 0;
            for (int y = 0; y < product.rows; ++y)
                for (int x = 0; x < product.columns; ++x) {
                    double tx = 0.0, ty = 0.0;
                    target_position(pair, x, y, &tx, &ty);
                    const double depth = depth_inside(pair, tx, ty);
                    const float v = product.at(b, y, x);
                    const std::string where = std::to_string(b) + " " + std::to_string(y) + " " + std::to_string(x);
                    if (depth < -kFootprintMargin) {
                        ASSERT_TRUE(std::isnan(v)) << where;
                        ++outside;
                    }
                    if (depth < kFootprintMargin) continue;
                    ASSERT_FALSE(std::isnan(v)) << where;
                    const double r = reference_.at(b, y, x);
                    sx += v, sy += r, sxx += static_cast<double>(v) * v, syy += r * r, sxy += v * r;
                    ++n;
                }
            ASSERT_GT(n, 1000);
            const double correlation = (sxy - sx * sy / n) / std::sqrt((sxx - sx * sx / n) * (syy - sy * sy / n));
            EXPECT_GE(correlation, kCorrelation) << "band " << b << " over " << n << " pixels";
        }
        // A larger target covers the whole reference; the others leave corners bare.
        if (pair.rows <= kReferenceSide) EXPECT_GT(outside, 0);
    }
}

// --output-grid frame writes the cube image2reg.mat holds (the target's grid for equal sizes, the
// NH x NH frame otherwise), no-data outside the target.
TEST_F(ReferenceGrid, FrameGridKeepsTheRegistrationsFrames) {
    for (const Pair& pair : kPairs) {
        SCOPED_TRACE(pair.what);
        TempDir dir;
        write_pair(pair, dir);
        const ProcessResult run = run_program(
            ZOTAGPU_BIN, {"ref.mat", "tgt.mat", "--output-grid", "frame", "--output", "frame.mat"}, dir.path());
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        const Cube product = read_product(dir.file("frame.mat"));
        int rows = 0, columns = 0, bands = 0;
        float* registered = importMATFile(dir.file("image2reg.mat").c_str(), &rows, &columns, &bands);
        const bool equal = pair.rows == kReferenceSide && pair.columns == kReferenceSide;
        const int NH = frame_side(std::max({kReferenceSide, pair.rows, pair.columns}));
        EXPECT_EQ(product.rows, equal ? pair.rows : NH);
        EXPECT_EQ(product.columns, equal ? pair.columns : NH);
        ASSERT_EQ(product.rows, rows);
        ASSERT_EQ(product.columns, columns);
        ASSERT_EQ(product.bands, pair.bands);
        size_t outside = 0;
        for (size_t i = 0; i < product.data.size(); ++i) {
            if (std::isnan(product.data[i])) ++outside;
            else ASSERT_EQ(product.data[i], registered[i]) << i;
        }
        free(registered);
        EXPECT_GT(outside, 0u);
    }
}

// The tags of a little-endian classic TIFF's first directory: numbers as decimal text, ASCII as it
// stands.
std::map<int, std::string> tiff_tags(const std::string& bytes) {
    std::map<int, std::string> tags;
    auto u16 = [&](size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
                                       static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8; };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    if (bytes.size() < 8 || bytes.compare(0, 4, std::string("II*\0", 4)) != 0) return tags;
    const size_t directory = u32(4);
    constexpr int kShort = 3, kLong = 4, kAscii = 2;
    for (unsigned k = 0; k < u16(directory); ++k) {
        const size_t entry = directory + 2 + 12 * k;
        const unsigned type = u16(entry + 2), count = u32(entry + 4);
        if (type == kShort) tags[u16(entry)] = std::to_string(u16(entry + 8));
        else if (type == kLong) tags[u16(entry)] = std::to_string(u32(entry + 8));
        else if (type == kAscii)
            tags[u16(entry)] = count <= 4 ? bytes.substr(entry + 8, count - 1) : bytes.substr(u32(entry + 8), count - 1);
    }
    return tags;
}

// --output-type: each sample of the float32 product rounded, clipped and its no-data marked as the
// type has it, declared as the file's no-data; GeoTIFFs tiled and DEFLATE-compressed with the
// type's predictor. A MAT output takes float32 alone.
TEST_F(ReferenceGrid, OutputTypesConvertTheFloat32Product) {
    const Pair& pair = kPairs[1];
    TempDir dir;
    write_pair(pair, dir);
    ASSERT_EQ(run_program(ZOTAGPU_BIN, {"ref.mat", "tgt.mat", "--output", "f32.mat"}, dir.path()).status, 0);
    const Cube product = read_product(dir.file("f32.mat"));
    struct Case {
        const char* output;
        SampleType type;
        const char* header;     // ENVI: its data type and data ignore value lines
        const char* predictor;  // GeoTIFF
        const char* nodata;
    };
    const Case cases[] = {
        {"envi_i16.hdr", SampleType::int16, "data type = 2\ninterleave = bsq\n", nullptr, "data ignore value = -32768\n"},
        {"envi_u16.hdr", SampleType::uint16, "data type = 12\ninterleave = bsq\n", nullptr, "data ignore value = 65535\n"},
        {"envi_f64.hdr", SampleType::float64, "data type = 5\ninterleave = bsq\n", nullptr, "data ignore value = NaN\n"},
        {"tiff_i16.tif", SampleType::int16, nullptr, "2", "-32768"},
        {"tiff_u16.tif", SampleType::uint16, nullptr, "2", "65535"},
        {"tiff_f32.tif", SampleType::float32, nullptr, "3", "nan"},
        {"tiff_f64.tif", SampleType::float64, nullptr, "3", "nan"},
    };
    const bool gdal = gdal_installed();
    constexpr int kCompression = 259, kPredictor = 317, kTileWidth = 322, kTileLength = 323, kNoData = 42113;
    constexpr int kDeflate = 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        if (c.predictor && !gdal) continue;
        const ProcessResult run = run_program(
            ZOTAGPU_BIN, {"ref.mat", "tgt.mat", "--output", c.output, "--output-type", sample_type_name(c.type)},
            dir.path());
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        const Cube typed = read_product(dir.file(c.output));
        ASSERT_EQ(typed.data.size(), product.data.size());
        for (size_t i = 0; i < product.data.size(); ++i) {
            const float p = product.data[i];
            if (std::isnan(p)) {
                ASSERT_TRUE(std::isnan(typed.data[i])) << i;
                continue;
            }
            const double expected = c.type == SampleType::int16    ? std::fmin(std::fmax(std::round(p), -32767.0), 32767.0)
                                    : c.type == SampleType::uint16 ? std::fmin(std::fmax(std::round(p), 0.0), 65534.0)
                                                                   : p;
            ASSERT_EQ(typed.data[i], static_cast<float>(expected)) << i << " from " << p;
        }
        const std::string file = read_file(dir.file(c.output));
        if (c.header) {
            EXPECT_NE(file.find(c.header), std::string::npos) << file;
            EXPECT_NE(file.find(c.nodata), std::string::npos) << file;
            continue;
        }
        std::map<int, std::string> tags = tiff_tags(file);
        EXPECT_EQ(tags[kCompression], std::to_string(kDeflate));
        EXPECT_EQ(tags[kPredictor], c.predictor);
        EXPECT_EQ(tags[kTileWidth], "256");
        EXPECT_EQ(tags[kTileLength], "256");
        EXPECT_EQ(tags[kNoData], c.nodata);
    }
    // A MAT output holds float32 alone: refused before any work, nothing written.
    TempDir refused;
    write_pair(pair, refused);
    const ProcessResult r =
        run_program(ZOTAGPU_BIN, {"ref.mat", "tgt.mat", "--output", "o.mat", "--output-type", "int16"}, refused.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              "--output-type int16: a .mat output holds float32 samples; the other types are for .hdr, .img, .tif "
              "and .tiff outputs.\n");
    EXPECT_FALSE(file_exists(refused.file("o.mat")));
    EXPECT_FALSE(file_exists(refused.file("image2reg.mat")));
}

}  // namespace
