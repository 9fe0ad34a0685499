// PGM band snapshots (float32 BV cubes and the generator's int32 PV cubes), band ranges,
// and placement of a cube in a frame.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>

#include "cubeio_test_util.h"
#include "generator_dims.h"
#include "process.h"
#include "snapshots.h"

namespace {

// Writes small cubes through the band snapshot functions, reads the files back and compares header
// and raster, with the expected bytes worked out from v = (sample - minimum) * 255 / (maximum -
// minimum), truncated and cut to its low eight bits. The float tests pass the sizes as arguments
// and write to a temporary directory. The generator tests set the globals V, H and B before the
// call and share one fixed path under a lock. Two further groups check the range search that
// leaves out no-data, and the centring of a cube in a larger or smaller frame.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Pgm {
    std::string header;
    std::vector<uint8_t> raster;
};

// Splits a file into its four header lines and the raster behind them.
Pgm parse_pgm(const std::string& file) {
    Pgm pgm;
    size_t at = 0;
    // Counts four newlines from the front instead of looking for the last one, because a raster
    // byte may itself have the value 10.
    for (int line = 0; line < 4 && at != std::string::npos; ++line) at = file.find('\n', at) + 1;
    pgm.header = file.substr(0, at);
    pgm.raster.assign(file.begin() + static_cast<std::ptrdiff_t>(at), file.end());
    return pgm;
}

// Builds the expected header, width before height; the windowed writer of the generator signs with
// another creator, hence the parameter.
std::string header(int width, int height, const char* creator = "Brudel") {
    return "P5\n#CREADOR " + std::string(creator) + "\n" + std::to_string(width) + " " + std::to_string(height) +
           "\n255\n";
}

TEST(BandSnapshot, HeaderIsFourLinesAndTheRasterOneBytePerSample) {
    TempDir dir;
    const std::vector<float> band = {0, 1, 2, 3, 4, 5};  // 3 columns, 2 rows
    save_imagen_TIPOPCA(dir.file("b.pgm").c_str(), band.data(), 3, 2, 0);
    const Pgm pgm = parse_pgm(read_file(dir.file("b.pgm")));
    EXPECT_EQ(pgm.header, "P5\n#CREADOR Brudel\n3 2\n255\n");
    // The range is 0 to 5, so one unit is 255 / 5 = 51 and no value needs truncation.
    EXPECT_EQ(pgm.raster, (std::vector<uint8_t>{0, 51, 102, 153, 204, 255}));
}

TEST(BandSnapshot, OwnRangeMapsMinimumToZeroAndMaximumTo255) {
    TempDir dir;
    // Band 1 of a two-band 2 x 2 cube; band 0 holds values that must not affect the range.
    const std::vector<float> cube = {-500, 900, 0, 1, 10, 15, 20, 12.5f};
    save_imagen_TIPOPCA(dir.file("b.pgm").c_str(), cube.data(), 2, 2, 1);
    const Pgm pgm = parse_pgm(read_file(dir.file("b.pgm")));
    EXPECT_EQ(pgm.header, header(2, 2));
    // Band 1 starts at element 4 and spans 10 to 20: 15 gives 127.5, cut to 127, and 12.5 gives
    // 63.75, cut to 63. Rounding to nearest would give 128 and 64.
    EXPECT_EQ(pgm.raster, (std::vector<uint8_t>{0, 127, 255, 63}));
}

struct GivenRangeCase {
    float sample;
    uint8_t byte;
};

// Samples outside the given range are not clamped. Sample 0 gives -255, whose low byte is 1, and
// 250 gives 382.5, cut to 382, which leaves 126 after taking off 256.
TEST(BandSnapshot, GivenRangeWrapsModulo256AndGivesZeroWhenOutOfInt32) {
    TempDir dir;
    // Range 100..200: v = (sample - 100) * 255 / 100.
    const GivenRangeCase cases[] = {
        {100, 0},    {200, 255}, {0, 1},    {250, 126},  {99.6f, 255} /* -1.02 -> -1 */, {200.4f, 0} /* 256 */,
        {217.7f, 44} /* 300 */,  {kNaN, 0}, {1e30f, 0} /* beyond int32 */,          {-1e30f, 0}, {150, 127},
        {100.3f, 0} /* 0.76 -> 0 */,
    };
    std::vector<float> band;
    for (const auto& c : cases) band.push_back(c.sample);
    // The maximum comes before the minimum in the argument list; the cases form one row, so that
    // raster byte k belongs to case k.
    save_imagen_TIPOPCA2(dir.file("b.pgm").c_str(), band.data(), static_cast<int>(band.size()), 1, 0, 200.0, 100.0);
    const Pgm pgm = parse_pgm(read_file(dir.file("b.pgm")));
    EXPECT_EQ(pgm.header, header(static_cast<int>(band.size()), 1));
    ASSERT_EQ(pgm.raster.size(), band.size());
    for (size_t k = 0; k < band.size(); ++k) EXPECT_EQ(pgm.raster[k], cases[k].byte) << "sample " << cases[k].sample;
}

// Maximum and minimum are equal here, so the formula would be 0 / 0; the expected byte is 0, as
// for a NaN sample.
TEST(BandSnapshot, ConstantBandIsAllZeroBytes) {
    TempDir dir;
    const std::vector<float> band(12, 42.5f);
    save_imagen_TIPOPCA(dir.file("b.pgm").c_str(), band.data(), 4, 3, 0);
    EXPECT_EQ(parse_pgm(read_file(dir.file("b.pgm"))).raster, std::vector<uint8_t>(12, 0));
}

TEST(BandSnapshot, LargeBandMatchesThePerSampleFormula) {
    TempDir dir;
    const int width = 301, height = 257;
    std::vector<float> cube(2 * width * height);
    // The sine swings to about 1000 either way, beyond the range of -650 to 700, so the raster
    // holds wrapped bytes on both sides: v runs from about -66 to 311.
    for (size_t k = 0; k < cube.size(); ++k) cube[k] = std::sin(0.001f * static_cast<float>(k)) * 1000.0f;
    const double maximum = 700.0, minimum = -650.0;
    save_imagen_TIPOPCA2(dir.file("b.pgm").c_str(), cube.data(), width, height, 1, maximum, minimum);
    const Pgm pgm = parse_pgm(read_file(dir.file("b.pgm")));
    ASSERT_EQ(pgm.raster.size(), static_cast<size_t>(width) * height);
    for (size_t k = 0; k < pgm.raster.size(); ++k) {
        const double v = (static_cast<double>(cube[width * height + k]) - minimum) * 255 / (maximum - minimum);
        // The cast truncates toward zero before the mask takes the low byte, so -1.02 becomes -1
        // and then 255; taking the floor would give 254.
        const long long t = static_cast<long long>(v);
        ASSERT_EQ(pgm.raster[k], static_cast<uint8_t>(t & 255)) << k;
    }
}

using SnapshotDeathTest = CubeioDeathTest;

// Both writers, the one that finds its range and the one that is given it, must end the process
// with the same message when the file cannot be created.
TEST_F(SnapshotDeathTest, UncreatableFileEndsWithStatus1) {
    const std::vector<float> band(4, 1.0f);
    EXPECT_EXIT_STDERR(save_imagen_TIPOPCA("/nonexistent-cubeio-dir/b.pgm", band.data(), 2, 2, 0), 1,
                       "^No puedo grabar fichero /nonexistent-cubeio-dir/b\\.pgm\n$");
    EXPECT_EXIT_STDERR(save_imagen_TIPOPCA2("/nonexistent-cubeio-dir/b.pgm", band.data(), 2, 2, 0, 1.0, 0.0), 1,
                       "^No puedo grabar fichero /nonexistent-cubeio-dir/b\\.pgm\n$");
}

// ---- Band range ----

TEST(BandRange, IgnoresWhatTheOutputsHeldAndSkipsNaNAfterTheFirstSample) {
    const std::vector<float> cube = {100, -100, /* band 1: */ 3, kNaN, -7, 11, kNaN, 2};
    // Starting values that would win a comparison, or spoil it in the case of NaN, if the search
    // began from what the outputs held.
    const double prior[] = {0.0, 1e300, -1e300, std::numeric_limits<double>::quiet_NaN()};
    for (double p : prior) {
        double maximum = p, minimum = -p;
        // Six samples from the start take in the NaN at index 3 as well, and the extremes stay 100
        // and -100.
        busca_max_min(cube.data(), 6, 0, &maximum, &minimum);
        EXPECT_EQ(maximum, 100.0);
        EXPECT_EQ(minimum, -100.0);
        maximum = p;
        minimum = p;
        busca_max_min(cube.data() + 2, 3, 1, &maximum, &minimum);  // samples 5..7: 11, NaN, 2
        EXPECT_EQ(maximum, 11.0);
        EXPECT_EQ(minimum, 2.0);
    }
}

// No-data (NaN, and infinities) takes no part in the range, wherever it stands; a band of no-data
// alone has the range 0 to 0.
TEST(BandRange, NoDataIsLeftOutWhereverItStands) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> band;
        double maximum, minimum;
    };
    const Case cases[] = {
        {{kNaN, 1, 2, 3}, 3, 1},
        {{kNaN, kNaN, -5, kNaN}, -5, -5},
        {{inf, 4, -inf, 7}, 7, 4},
        {{kNaN, kNaN}, 0, 0},
    };
    for (const Case& c : cases) {
        // Neither output starts at 0, so the band of NaN alone passes only if the search really
        // stores 0 in both.
        double maximum = -1, minimum = -1;
        busca_max_min(c.band.data(), static_cast<int>(c.band.size()), 0, &maximum, &minimum);
        EXPECT_EQ(maximum, c.maximum);
        EXPECT_EQ(minimum, c.minimum);
    }
}

// ---- Placement in a frame ----

struct Placement {
    int rows, columns, frameRows, frameColumns;
    // Expected position of the cube's first sample in the frame: half the spare rows or columns,
    // rounded down, and 0 where the cube is the larger. For 5 rows in 8 the offset is 3 / 2 = 1.
    int rowOffset, columnOffset;
    // Exact text expected on standard output, empty when the cube fits in both directions.
    const char* message;
};

class FramePlacement : public ::testing::TestWithParam<Placement> {};

TEST_P(FramePlacement, EveryBandLandsAtTheOffsetsAndNothingElseIsWritten) {
    const Placement p = GetParam();
    const int bands = 2;
    std::vector<float> source(static_cast<size_t>(p.rows) * p.columns * bands);
    // Distinct positive values, so a sample from a wrong place shows up and none can be taken for
    // the -7 fill.
    std::iota(source.begin(), source.end(), 1.0f);
    // The frame sits between guard zones that must survive.
    const size_t frameBand = static_cast<size_t>(p.frameRows) * p.frameColumns;
    const size_t guard = 4096;
    std::vector<float> memory(guard + frameBand * bands + guard, -7.0f);
    float* frame = memory.data() + guard;
    testing::internal::CaptureStdout();
    // The cube's size goes in as rows, columns, but the frame's as columns, rows.
    center_imagesPCA(source.data(), frame, p.rows, p.columns, p.frameColumns, p.frameRows, bands);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), p.message);
    // A cube larger than the frame keeps its first rows or columns; it is cut at the end, not
    // around its centre.
    const int copiedRows = std::min(p.rows, p.frameRows), copiedColumns = std::min(p.columns, p.frameColumns);
    for (size_t k = 0; k < memory.size(); ++k) {
        const bool inFrame = k >= guard && k < guard + frameBand * bands;
        float expected = -7.0f;
        if (inFrame) {
            const size_t f = k - guard;
            const int b = static_cast<int>(f / frameBand);
            // Row and column relative to the placed cube, negative above or left of it. For 5 x 6
            // in 8 x 9, frame element 10 is row 1, column 1, which becomes 0, 0 and so expects the
            // first source sample.
            const int r = static_cast<int>(f % frameBand) / p.frameColumns - p.rowOffset;
            const int c = static_cast<int>(f % frameBand) % p.frameColumns - p.columnOffset;
            if (r >= 0 && r < copiedRows && c >= 0 && c < copiedColumns)
                expected = source[(static_cast<size_t>(b) * p.rows + r) * p.columns + c];
        }
        ASSERT_EQ(memory[k], expected) << "index " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, FramePlacement,
                         ::testing::Values(Placement{300, 200, 512, 512, 106, 156, ""},
                                           Placement{17, 23, 17, 23, 0, 0, ""},
                                           Placement{5, 6, 8, 9, 1, 1, ""},
                                           Placement{12, 5, 8, 9, 0, 2, "Siiii ROWS\n"},
                                           Placement{5, 12, 8, 9, 1, 0, "Siiii COLS\n"},
                                           Placement{12, 12, 8, 9, 0, 0, "Siiii ROWS\nSiiii COLS\n"}));

// ---- The generator's int32 PV band writers ----

// The generator writes to a fixed path, so every process that runs these tests (parallel CTest
// jobs, other checkouts' suites) takes one advisory lock for the whole of each test.
class GeneratorBand : public ::testing::Test {
protected:
    void SetUp() override {
        // O_CLOEXEC keeps the descriptor out of programs started from here, which would otherwise
        // go on holding the lock after it is closed in this process.
        lock_ = open("/tmp/banda-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        ASSERT_GE(lock_, 0);
        ASSERT_EQ(flock(lock_, LOCK_EX), 0);
    }
    void TearDown() override {
        // The file goes before the lock does; in the other order this could delete a file that the
        // next holder has just written. This also runs when SetUp fails, hence the test of lock_
        // below.
        std::remove(path_.c_str());
        if (lock_ >= 0) close(lock_);  // closing releases the lock
    }
    std::string path_ = "/tmp/banda002.pgm";
    int lock_ = -1;
};

// The writer gets no sizes, so V, H and B must be set first. Samples lie pixel by pixel, with band
// b of pixel p at p * B + b, and the 999 in the other bands would stretch the range if it were
// read.
TEST_F(GeneratorBand, WholeBandScaledByItsInt32Range) {
    V = 2;
    H = 3;
    B = 3;
    // Band 2 of every pixel: 0, 10, 5 / 10, 2, 0.
    std::vector<int32_t> pv(18, 999);
    const int32_t band2[6] = {0, 10, 5, 10, 2, 0};
    for (int p = 0; p < 6; ++p) pv[p * 3 + 2] = band2[p];
    save_banda_pgm(pv.data(), 2);
    const Pgm pgm = parse_pgm(read_file(path_));
    EXPECT_EQ(pgm.header, header(3, 2));
    EXPECT_EQ(pgm.raster, (std::vector<uint8_t>{0, 255, 127, 255, 51, 0}));
}

TEST_F(GeneratorBand, DifferencesWrapInInt32) {
    V = 1;
    H = 3;
    B = 3;
    const int32_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
    // Three pixels of three bands; band 2 holds the smallest int32, the largest and 0.
    std::vector<int32_t> pv = {0, 0, lo, 0, 0, hi, 0, 0, 0};
    save_banda_pgm(pv.data(), 2);
    // max - min wraps to -1; sample - min: 0, -1, INT_MIN (wrapped), so v = 0, 255, 2^31 * 255.
    EXPECT_EQ(parse_pgm(read_file(path_)).raster, (std::vector<uint8_t>{0, 255, 0}));
}

TEST_F(GeneratorBand, WindowTakesTheRangeOfTheWholeBand) {
    V = 3;
    H = 4;
    B = 3;
    std::vector<int32_t> pv(36, 0);
    for (int p = 0; p < 12; ++p) pv[p * 3 + 2] = p * 10;  // 0 .. 110 over the band
    const int window[4] = {1, 2, 1, 2};                   // pixels 5, 6, 9, 10
    save_banda_pgm_limit(pv.data(), 2, window);
    const Pgm pgm = parse_pgm(read_file(path_));
    EXPECT_EQ(pgm.header, header(2, 2, "yo"));
    // The range stays 0 to 110: 50 gives 115.9, cut to 115, and 100 gives 231.8, cut to 231. The
    // window's own range of 50 to 100 would give 0 and 255 instead.
    EXPECT_EQ(pgm.raster, (std::vector<uint8_t>{115, 139, 208, 231}));
}

TEST_F(GeneratorBand, WindowOutsideTheCubeIsRefused) {
    V = 3;
    H = 4;
    B = 3;
    // A file left by an earlier run would make the final check fail although nothing was written.
    std::remove(path_.c_str());
    std::vector<int32_t> pv(36, 1);
    const int window[4] = {1, 4, 0, 0};
    testing::internal::CaptureStderr();
    save_banda_pgm_limit(pv.data(), 2, window);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "The window {1, 4, 0, 0} is not inside the cube of 3 rows and 4 columns; no file written.\n");
    EXPECT_FALSE(file_exists(path_));
}

}  // namespace
