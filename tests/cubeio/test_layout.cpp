// BV <-> PV reordering and raw cube files in both programs' forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>

#include "cubeio_test_util.h"
#include "generator_dims.h"
#include "layout.h"
#include "process.h"
#include "random_values.h"

namespace {

struct Shape {
    int rows, columns, bands;
};

// The first factor is widened before multiplying, so the whole product is computed as size_t and
// not as int.
size_t count_of(const Shape& s) {
    return static_cast<size_t>(s.rows) * s.columns * s.bands;
}

// Independent reference: PV index (r*C + c)*Bn + k of every BV element k*R*C + r*C + c.
template <typename T>
std::vector<T> naive_pv(const std::vector<T>& bv, const Shape& s) {
    // For 2 x 3 x 2, pixel (0,1) in band 1 sits at (1*2+0)*3+1 = 7 in BV order and goes to
    // (0*3+1)*2+1 = 3 in PV order. Plain loops into a second buffer keep this free of the in-place
    // reordering it checks.
    std::vector<T> pv(bv.size());
    for (int r = 0; r < s.rows; ++r)
        for (int c = 0; c < s.columns; ++c)
            for (int k = 0; k < s.bands; ++k)
                pv[(static_cast<size_t>(r) * s.columns + c) * s.bands + k] =
                    bv[(static_cast<size_t>(k) * s.rows + r) * s.columns + c];
    return pv;
}

// Consecutive values make every element distinct, so a sample that lands in the wrong place cannot
// go unnoticed.
std::vector<int32_t> sequence(size_t n, int32_t first = 0) {
    std::vector<int32_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// Covers the degenerate shapes (one element, one row, one column, one band) as well as sides that
// are not powers of two and a cube of 539700 elements.
const Shape kShapes[] = {{1, 1, 1},  {2, 3, 2},   {1, 100, 40}, {100, 1, 3},
                         {7, 5, 33}, {64, 64, 1}, {33, 65, 17}, {300, 257, 7}};

class Reordering : public ::testing::TestWithParam<Shape> {};

TEST_P(Reordering, FloatCubeGoesToPixelOrderAndBack) {
    const Shape s = GetParam();
    const std::vector<float> bv = random_floats(count_of(s), static_cast<unsigned>(s.rows * 7 + s.bands), -1e6f, 1e6f);
    // The reordering works in place, so the original is kept apart for both comparisons.
    std::vector<float> cube = bv;
    reorder_dataset_PV(cube.data(), s.rows, s.columns, s.bands);
    EXPECT_EQ(cube, naive_pv(bv, s));
    // Applied to the result of the first call, this must be its exact inverse, not merely another
    // valid permutation.
    reorder_dataset_BV(cube.data(), s.rows, s.columns, s.bands);
    EXPECT_EQ(cube, bv);
}

TEST_P(Reordering, Int32CubeGoesToPixelOrderAndBackWithTheGeneratorsDimensions) {
    const Shape s = GetParam();
    // The int32 overloads take no dimensions; they use the globals V (rows), H (columns) and B
    // (bands), which must be set before either call.
    V = s.rows;
    H = s.columns;
    B = s.bands;
    const std::vector<int32_t> bv = sequence(count_of(s), -1000);
    std::vector<int32_t> cube = bv;
    reorder_dataset_PV(cube.data());
    EXPECT_EQ(cube, naive_pv(bv, s));
    reorder_dataset_BV(cube.data());
    EXPECT_EQ(cube, bv);
}

// GoogleTest allows only letters, digits and underscores in these names, hence "2x3x2" with the
// letter x.
INSTANTIATE_TEST_SUITE_P(Shapes, Reordering, ::testing::ValuesIn(kShapes), [](const auto& info) {
    return std::to_string(info.param.rows) + "x" + std::to_string(info.param.columns) + "x" +
           std::to_string(info.param.bands);
});

// The expected order is written out by hand, so it also guards against a mistake shared by
// naive_pv and the code. The suite name does not clash with the fixture above, whose tests are
// registered as Shapes/Reordering.
TEST(Reordering, TwoByThreeByTwoInPixelOrder) {
    std::vector<float> cube(12);
    std::iota(cube.begin(), cube.end(), 0.0f);
    reorder_dataset_PV(cube.data(), 2, 3, 2);
    EXPECT_EQ(cube, (std::vector<float>{0, 6, 1, 7, 2, 8, 3, 9, 4, 10, 5, 11}));
}

// ---- Registration program's raw files ----

TEST(RawFloat, WriterEmitsHeaderAndTruncatedPixelOrderAndLeavesTheCubePixelOrdered) {
    TempDir dir;
    const Shape s{2, 3, 4};
    std::vector<float> bv(count_of(s));
    // Signs alternate and each fraction is .7, which tells truncation from other conversions: -1.7
    // must become -1, where rounding or flooring would give -2.
    for (size_t k = 0; k < bv.size(); ++k) bv[k] = (k % 2 ? -1.0f : 1.0f) * (static_cast<float>(k) + 0.7f);
    bv[5] = -2.7f;
    std::vector<float> cube = bv;
    save_raw(cube.data(), dir.file("cube.raw").c_str(), s.rows, s.columns, s.bands);
    EXPECT_EQ(cube, naive_pv(bv, s)) << "the caller's cube stays in PV layout";

    // The file is three int32 values, bands, columns and rows in that order, followed by the
    // samples in PV order.
    const std::vector<int32_t> file = read_int32_file(dir.file("cube.raw"));
    ASSERT_EQ(file.size(), 3 + bv.size());
    EXPECT_EQ(file[0], 4);
    EXPECT_EQ(file[1], 3);
    EXPECT_EQ(file[2], 2);
    const std::vector<float> pv = naive_pv(bv, s);
    for (size_t k = 0; k < pv.size(); ++k) EXPECT_EQ(file[3 + k], static_cast<int32_t>(std::trunc(pv[k]))) << k;

    int rows = 0, columns = 0, bands = 0;
    // The reader undoes the layout but not the truncation, so the result is compared with the
    // truncated BV cube. It allocates the buffer, which the caller frees.
    float* back = read_raw_TIPOPCA(dir.file("cube.raw").c_str(), &rows, &columns, &bands);
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(columns, 3);
    EXPECT_EQ(bands, 4);
    for (size_t k = 0; k < bv.size(); ++k) EXPECT_EQ(back[k], std::trunc(bv[k])) << k;
    EXPECT_EQ(back[5], -2.0f);
    free(back);
}

TEST(RawFloat, ReaderTakesAGeneratorFileToBandOrderRoundingToFloat) {
    TempDir dir;
    const Shape s{3, 5, 6};
    V = s.rows;
    H = s.columns;
    B = s.bands;
    // The 90 values run from 16777200 to 16777289; the first 17, up to 2^24, convert exactly.
    std::vector<int32_t> pv = sequence(count_of(s), 16777200);  // crosses 2^24, where floats get coarser
    save_raw(dir.file("gen.raw").c_str(), pv.data());
    int rows = 0, columns = 0, bands = 0;
    float* cube = read_raw_TIPOPCA(dir.file("gen.raw").c_str(), &rows, &columns, &bands);
    ASSERT_EQ(rows, s.rows);
    ASSERT_EQ(columns, s.columns);
    ASSERT_EQ(bands, s.bands);
    for (int r = 0; r < s.rows; ++r)
        for (int c = 0; c < s.columns; ++c)
            for (int k = 0; k < s.bands; ++k) {
                // The same sample is looked up by its PV index in what was written and by its BV
                // index in what was read. For example, 16777217 must read as 16777216 and 16777219
                // as 16777220.
                const int32_t v = pv[(static_cast<size_t>(r) * s.columns + c) * s.bands + k];
                const float got = cube[(static_cast<size_t>(k) * s.rows + r) * s.columns + c];
                // Above 2^24 only even integers are floats; ties go to the multiple of 4.
                const float expected = v <= 16777216 ? static_cast<float>(v)
                                       : v % 2 == 0  ? static_cast<float>(v)
                                       : v % 4 == 1  ? static_cast<float>(v - 1)
                                                     : static_cast<float>(v + 1);
                EXPECT_EQ(got, expected) << v;
            }
    free(cube);
}

// ---- Generator tool's raw files ----

TEST(RawInt32, WriterAndReaderRoundTripAndSetTheDimensions) {
    TempDir dir;
    V = 4;
    H = 3;
    B = 5;
    const std::vector<int32_t> pv = sequence(60, -30);
    std::vector<int32_t> cube = pv;
    save_raw(dir.file("g.raw").c_str(), cube.data());
    const std::vector<int32_t> file = read_int32_file(dir.file("g.raw"));
    ASSERT_EQ(file.size(), 63u);
    EXPECT_EQ((std::vector<int32_t>(file.begin(), file.begin() + 3)), (std::vector<int32_t>{5, 3, 4}));
    EXPECT_EQ((std::vector<int32_t>(file.begin() + 3, file.end())), pv);

    // Cleared so that the values checked below can only have come from the file's header.
    V = H = B = 0;
    int32_t* back = read_raw(dir.file("g.raw").c_str());
    EXPECT_EQ(V, 4);
    EXPECT_EQ(H, 3);
    EXPECT_EQ(B, 5);
    EXPECT_EQ((std::vector<int32_t>(back, back + 60)), pv);
    free(back);
}

// A window is {first column, last column, first row, last row}, both ends included. {2, 3, 1, 2}
// starts at pixel (1,2), whose samples begin at (1*4+2)*2 = 12, and the header holds the window's
// size, not the cube's.
TEST(RawInt32, WindowWriterEmitsThePixelsOfTheWindowRowByRow) {
    TempDir dir;
    V = 3;
    H = 4;
    B = 2;
    std::vector<int32_t> pv = sequence(24);
    struct Case {
        std::vector<int> window;
        std::vector<int32_t> expected;
    };
    const Case cases[] = {
        {{1, 2, 0, 0}, {2, 2, 1, /* pixel (0,1) */ 2, 3, /* pixel (0,2) */ 4, 5}},
        {{2, 3, 1, 2}, {2, 2, 2, 12, 13, 14, 15, 20, 21, 22, 23}},
        {{0, 3, 0, 2}, {}},
    };
    // An empty expectation stands for the whole cube.
    std::vector<int32_t> whole{2, 4, 3};
    // The header of the whole cube is 2 bands, 4 columns and 3 rows, and the samples follow
    // unchanged.
    whole.insert(whole.end(), pv.begin(), pv.end());
    for (const Case& c : cases) {
        save_raw_limit(dir.file("w.raw").c_str(), pv.data(), c.window.data());
        EXPECT_EQ(read_int32_file(dir.file("w.raw")), c.expected.empty() ? whole : c.expected);
    }
}

// The windows fail in turn on a negative column, columns in reverse, column 4 of 0 to 3, rows in
// reverse, and row 3 of 0 to 2. This refusal returns to the caller instead of ending the process,
// so no death test is needed.
TEST(RawInt32, WindowOutsideTheCubeIsRefusedAndNothingIsWritten) {
    TempDir dir;
    V = 3;
    H = 4;
    B = 2;
    std::vector<int32_t> pv = sequence(24);
    for (const std::vector<int>& w : std::vector<std::vector<int>>{{-1, 0, 0, 0}, {2, 1, 0, 0}, {0, 4, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 3}}) {
        testing::internal::CaptureStderr();
        save_raw_limit(dir.file("w.raw").c_str(), pv.data(), w.data());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "The window {" + std::to_string(w[0]) + ", " + std::to_string(w[1]) + ", " +
                           std::to_string(w[2]) + ", " + std::to_string(w[3]) +
                           "} is not inside the cube of 3 rows and 4 columns; no file written.\n");
        EXPECT_FALSE(file_exists(dir.file("w.raw")));
    }
}

// ---- Raw files the readers refuse ----

std::vector<uint8_t> raw_bytes(std::vector<int32_t> header, size_t samples) {
    // Lays out a raw file in memory, the header values followed by samples 0, 1, 2 and so on. The
    // count is independent of the header, so the two can disagree on purpose.
    std::vector<int32_t> values = std::move(header);
    for (size_t k = 0; k < samples; ++k) values.push_back(static_cast<int32_t>(k));
    std::vector<uint8_t> bytes(values.size() * sizeof(int32_t));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

struct ShortCase {
    const char* name;
    std::vector<uint8_t> bytes;
};

const std::vector<ShortCase>& short_cases() {
    // A {4, 3, 2} header asks for 24 samples, so 23 is one short, and 11 bytes are one short of
    // the header itself. The negative case has all 24, leaving the sign as the only reason to
    // refuse. 65536 * 65536 is 2^32, which wraps to 0 in 32 bits and would make 4 samples look
    // like enough.
    static const std::vector<ShortCase> cases = {
        {"Empty", {}},
        {"FiveBytes", {4, 0, 0, 0, 3}},
        {"ElevenBytes", std::vector<uint8_t>(11, 1)},
        {"OneSampleShort", raw_bytes({4, 3, 2}, 23)},
        {"HeaderOnly", raw_bytes({4, 3, 2}, 0)},
        {"NegativeBands", raw_bytes({-4, 3, 2}, 24)},
        {"ZeroRows", raw_bytes({4, 3, 0}, 0)},
        {"Overflowing", raw_bytes({65536, 65536, 1}, 4)},
        {"OverflowingNegativeProduct", raw_bytes({-65536, -65536, 1}, 4)},
    };
    return cases;
}

// The bool picks the reader: true for the generator's read_raw, false for the registration's
// read_raw_TIPOPCA.
class RawRefusal : public CubeioDeathTestWithParam<std::tuple<ShortCase, bool>> {};

TEST_P(RawRefusal, ShortOrImpossibleFileEndsWithStatus255) {
    const ShortCase& c = std::get<0>(GetParam());
    const bool generator = std::get<1>(GetParam());
    TempDir dir;
    const std::string path = dir.file("short.raw");
    write_bytes(path, c.bytes);
    auto read = [&] {
        // Runs in the death test's child, which leaves through exit; that skips the destructor of
        // its TempDir, so the folder is removed by an exit handler.
        remove_at_exit(dir.path());
        if (generator) {
            read_raw(path.c_str());
        } else {
            int r, col, b;
            read_raw_TIPOPCA(path.c_str(), &r, &col, &b);
        }
    };
    // Both readers end with the same status but different messages, and the anchored pattern
    // allows no other output.
    EXPECT_EXIT_STDERR(read(), 255, generator ? "^faltan datos\n$" : "^NOT ENOUGH DATA\n$");
}

INSTANTIATE_TEST_SUITE_P(Files, RawRefusal, ::testing::Combine(::testing::ValuesIn(short_cases()), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_generator" : "_registration");
                         });

using RawDeathTest = CubeioDeathTest;

// A file that cannot be opened is reported on standard output, unlike a short one, whose message
// goes to standard error.
TEST_F(RawDeathTest, MissingFileIsReportedOnStandardOutputWithStatus255) {
    int r, c, b;
    EXPECT_EXIT_STDOUT(read_raw_TIPOPCA("/nonexistent-cubeio-dir/cube.raw", &r, &c, &b), 255,
                       "^Can not open file /nonexistent-cubeio-dir/cube\\.raw\n$");
    EXPECT_EXIT_STDOUT(read_raw("/nonexistent-cubeio-dir/cube.raw"), 255,
                       "^Can not open file /nonexistent-cubeio-dir/cube\\.raw\n$");
}

// The folder in the path does not exist, so creating the file fails in each of the three writers.
TEST_F(RawDeathTest, UncreatableFileEndsWithStatus1) {
    std::vector<float> cube(6, 1.0f);
    EXPECT_EXIT_STDERR(save_raw(cube.data(), "/nonexistent-cubeio-dir/out.raw", 1, 2, 3), 1,
                       "^No puedo abrir fichero /nonexistent-cubeio-dir/out\\.raw\n$");
    V = 1;
    H = 2;
    B = 3;
    std::vector<int32_t> pv(6, 1);
    // Covers the whole cube of 1 row and 2 columns, so the window itself is valid and the failure
    // comes from opening the file.
    const int window[4] = {0, 1, 0, 0};
    EXPECT_EXIT_STDERR(save_raw("/nonexistent-cubeio-dir/out.raw", pv.data()), 1,
                       "^No puedo abrir fichero /nonexistent-cubeio-dir/out\\.raw\n$");
    EXPECT_EXIT_STDERR(save_raw_limit("/nonexistent-cubeio-dir/out.raw", pv.data(), window), 1,
                       "^No puedo abrir fichero /nonexistent-cubeio-dir/out\\.raw\n$");
}

}  // namespace
