// MAT cube import and export in both element variants. Files are checked and prepared with
// matio directly, so the reader and the writers are never each other's only witness.
#include <gtest/gtest.h>
#include <matio.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include "cubeio_test_util.h"
#include "mat_levels.h"
#include "process.h"
#include "variants.h"

namespace {

// Casting the first factor makes the whole product a size_t, so a large cube's count isn't
// computed in int, where it could overflow.
size_t count_of(const Cube32& d) {
    return static_cast<size_t>(d.rows) * d.columns * d.bands;
}

// Declared without a general body: only the float and int32_t specialisations below exist, so
// another sample type fails at link time.
template <typename T>
std::vector<T> sample_cube(const Cube32& d, unsigned seed);

template <>
std::vector<float> sample_cube<float>(const Cube32& d, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1000.0f);
    std::vector<float> cube(count_of(d));
    for (auto& v : cube) v = normal(rng);
    // Values that a careless conversion would change: negative zero, the smallest subnormal, the
    // largest float, an infinity, NaN, and 0.1, which has no exact binary form. The literal
    // 16777217.0f is 2^24 + 1 and already rounds to 16777216 as a float.
    const float specials[] = {-0.0f, 1e-45f, std::numeric_limits<float>::max(), -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(), 16777217.0f, 0.1f};
    // Steps of 7, wrapped at the cube's size, scatter the specials instead of putting them in one
    // run. In 24 samples they land at 0, 7, 14, 21, 4, 11 and 18. A cube of one sample receives
    // just the first, -0.0f, because k must stay below the size.
    for (size_t k = 0; k < sizeof specials / sizeof specials[0] && k < cube.size(); ++k) cube[k * 7 % cube.size()] = specials[k];
    return cube;
}

template <>
std::vector<int32_t> sample_cube<int32_t>(const Cube32& d, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> uniform(std::numeric_limits<int32_t>::min(),
                                                   std::numeric_limits<int32_t>::max());
    std::vector<int32_t> cube(count_of(d));
    for (auto& v : cube) v = uniform(rng);
    // Both ends of the int32 range, and 16777217, which a float can't hold: a path that passed
    // int32 samples through float would return 16777216.
    const int32_t specials[] = {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), 0, -1, 16777217};
    for (size_t k = 0; k < sizeof specials / sizeof specials[0] && k < cube.size(); ++k) cube[k * 5 % cube.size()] = specials[k];
    return cube;
}

// MAT order (column-major per band) of a BV cube, as doubles.
template <typename T>
std::vector<double> mat_order(const std::vector<T>& cube, const Cube32& d) {
    std::vector<double> out(cube.size());
    // BV here means the bands lie one after another, each stored row by row. For 2 rows and 3
    // columns, the sample at row 1, column 0 of band 0 is read from index 3 and written to index
    // 1, directly below the sample at row 0.
    for (int b = 0; b < d.bands; ++b)
        for (int r = 0; r < d.rows; ++r)
            for (int c = 0; c < d.columns; ++c)
                out[(static_cast<size_t>(b) * d.columns + c) * d.rows + r] =
                    static_cast<double>(cube[(static_cast<size_t>(b) * d.rows + r) * d.columns + c]);
    return out;
}

bool same_doubles(const std::vector<double>& a, const std::vector<double>& b) {
    // Comparing bytes lets a NaN match the same NaN and tells -0.0 from 0.0, neither of which
    // operator== on doubles would do. The size check comes first, so memcmp never reads past the
    // shorter vector.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

std::string escaped(const std::string& text) {
    std::string out;
    for (char ch : text) {
        // Each regex metacharacter gets a backslash, so the dots and parentheses in the messages
        // match literally. Other bytes, such as those of the accented Spanish text, pass through
        // unchanged.
        if (std::strchr(".[]{}()\\*+?^$|", ch)) out += '\\';
        out += ch;
    }
    return out;
}

// The whole captured stream must be this one line.
std::string line_regex(const std::string& line) {
    // The anchors and the required newline make a second line or any stray output around the
    // message fail the match.
    return "^" + escaped(line) + "\n$";
}

template <typename T>
class MatVariants : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, int32_t>;
// Each TYPED_TEST below runs once per element type, and Variant<TypeParam> picks the reader and
// writers that belong to it.
TYPED_TEST_SUITE(MatVariants, ElementTypes);

// Rows and columns differ in each shape but the first, so a swap of the two axes shows up. The
// list also covers a single sample, a single band, and cubes both taller and wider than they are
// long in the other direction.
const Cube32 kShapes[] = {{1, 1, 1}, {2, 3, 1}, {3, 2, 4}, {37, 41, 5}, {64, 33, 3}, {5, 300, 2}};

TYPED_TEST(MatVariants, WriteThenReadGivesTheSameCubeBitForBit) {
    TempDir dir;
    unsigned seed = 1;
    for (const Cube32& shape : kShapes) {
        SCOPED_TRACE(testing::Message() << shape.rows << "x" << shape.columns << "x" << shape.bands);
        // A new seed for each shape keeps the cubes different, so data left over from the previous
        // round can't pass for the new cube.
        std::vector<TypeParam> cube = sample_cube<TypeParam>(shape, seed++);
        // A copy taken before the write serves two checks: that the file gives the samples back,
        // and that the writer left its input alone.
        const std::vector<TypeParam> original = cube;
        // The same path is used for each shape, so from the second round on the writer also has to
        // replace an existing file of another size.
        const std::string path = dir.file("round.mat");
        Variant<TypeParam>::write(path, cube, shape);
        Cube32 got;
        const std::vector<TypeParam> back = Variant<TypeParam>::read(path, got);
        EXPECT_EQ(got.rows, shape.rows);
        EXPECT_EQ(got.columns, shape.columns);
        EXPECT_EQ(got.bands, shape.bands);
        // Fatal on purpose: the memcmp below reads original.size() samples from back and would run
        // past a shorter result.
        ASSERT_EQ(back.size(), original.size());
        // The file stores doubles, and a double holds each int32 and each finite float exactly, so
        // no bit may change on the way. Bytes are compared because the float cube contains a NaN,
        // which is unequal to itself.
        EXPECT_EQ(std::memcmp(back.data(), original.data(), original.size() * sizeof(TypeParam)), 0);
        EXPECT_EQ(std::memcmp(cube.data(), original.data(), original.size() * sizeof(TypeParam)), 0)
            << "the writer changed its input";
    }
}

TYPED_TEST(MatVariants, WrittenFileHoldsOneCompressedDoubleVariableTessaline) {
    TempDir dir;
    // The second shape has a single band, the case in which a trailing dimension of 1 could be
    // dropped from the file.
    for (const Cube32& shape : {Cube32{3, 4, 2}, Cube32{5, 2, 1}}) {
        std::vector<TypeParam> cube = sample_cube<TypeParam>(shape, 7);
        const std::string path = dir.file("layout.mat");
        Variant<TypeParam>::write(path, cube, shape);
        const MatContent content = read_mat_directly(path);
        EXPECT_EQ(content.version, MAT_FT_MAT5);
        EXPECT_EQ(content.variables, 1);
        EXPECT_EQ(content.name, "Tessaline");
        EXPECT_EQ(content.classType, MAT_C_DOUBLE);
        EXPECT_FALSE(content.complex);
        EXPECT_TRUE(content.compressed);
        const std::vector<size_t> dims = {size_t(shape.rows), size_t(shape.columns), size_t(shape.bands)};
        EXPECT_EQ(content.dims, dims) << "three dimensions, also for one band";
        // mat_order works out the expected layout in this file, so an ordering mistake shared by
        // the reader and the writer would still be caught here.
        EXPECT_TRUE(same_doubles(content.values, mat_order(cube, shape)));
    }
}

TYPED_TEST(MatVariants, WindowWritesEachBandsRectangle) {
    TempDir dir;
    const Cube32 shape{4, 6, 3};
    std::vector<TypeParam> cube = sample_cube<TypeParam>(shape, 11);
    struct Window {
        int c0, c1, r0, r1;
    };
    // The windows are part of one row, the whole cube, a block that touches the top edge, and the
    // single sample in the last row and column.
    for (const Window w : {Window{2, 4, 1, 1}, Window{0, 5, 0, 3}, Window{1, 3, 0, 2}, Window{5, 5, 3, 3}}) {
        SCOPED_TRACE(testing::Message() << "{" << w.c0 << ", " << w.c1 << ", " << w.r0 << ", " << w.r1 << "}");
        // The writer takes the columns first and then the rows, each as a first and last index.
        const int window[4] = {w.c0, w.c1, w.r0, w.r1};
        const std::string path = dir.file("window.mat");
        Variant<TypeParam>::write_limit(path, cube, shape, window);
        const MatContent content = read_mat_directly(path);
        // Both ends belong to the window, hence the + 1: {2, 4, 1, 1} is 3 columns wide and 1 row
        // high.
        const size_t width = w.c1 - w.c0 + 1, height = w.r1 - w.r0 + 1;
        EXPECT_EQ(content.name, "Tessaline");
        EXPECT_TRUE(content.compressed);
        // Fatal because the loops below index content.values with these sizes. The extra
        // parentheses keep the commas inside the braces from splitting the macro's arguments.
        ASSERT_EQ(content.dims, (std::vector<size_t>{height, width, size_t(shape.bands)}));
        for (int b = 0; b < shape.bands; ++b)
            for (size_t y = 0; y < height; ++y)
                for (size_t x = 0; x < width; ++x) {
                    // The source index uses the full cube's rows and columns, while the file index
                    // below uses the window's height and width. For {1, 3, 0, 2} with b = 1, y =
                    // 0, x = 2, the cube index is (4 + 0 + 0) * 6 + 1 + 2 = 27 and the file index
                    // is (3 + 2) * 3 + 0 = 15.
                    const double expected = static_cast<double>(
                        cube[(static_cast<size_t>(b) * shape.rows + w.r0 + y) * shape.columns + w.c0 + x]);
                    const double got = content.values[(b * width + x) * height + y];
                    EXPECT_TRUE(std::memcmp(&expected, &got, sizeof got) == 0) << b << " " << y << " " << x;
                }
    }
}

TYPED_TEST(MatVariants, FullWindowWritesWhatTheWholeCubeWriterWrites) {
    TempDir dir;
    const Cube32 shape{7, 9, 4};
    std::vector<TypeParam> cube = sample_cube<TypeParam>(shape, 3);
    // The ends are inclusive, so the full window stops at columns - 1 and rows - 1; using the
    // counts themselves would be refused, as the next test shows.
    const int window[4] = {0, shape.columns - 1, 0, shape.rows - 1};
    Variant<TypeParam>::write_limit(dir.file("limit.mat"), cube, shape, window);
    Variant<TypeParam>::write(dir.file("whole.mat"), cube, shape);
    const MatContent limited = read_mat_directly(dir.file("limit.mat"));
    const MatContent whole = read_mat_directly(dir.file("whole.mat"));
    EXPECT_EQ(limited.name, whole.name);
    EXPECT_EQ(limited.classType, whole.classType);
    EXPECT_EQ(limited.dims, whole.dims);
    EXPECT_TRUE(same_doubles(limited.values, whole.values));
    // Without this count, two files that both came back empty would agree with each other and
    // pass.
    EXPECT_EQ(whole.values.size(), count_of(shape));
}

TYPED_TEST(MatVariants, WindowOutsideTheCubeIsRefusedAndNothingIsWritten) {
    TempDir dir;
    const Cube32 shape{4, 6, 2};
    std::vector<TypeParam> cube = sample_cube<TypeParam>(shape, 5);
    // One window for each way to leave the cube: a negative first column, columns in reverse
    // order, a last column equal to the column count, then the same three for rows, and finally a
    // window wholly past the last column.
    const std::vector<std::vector<int>> windows = {
        {-1, 2, 0, 1}, {3, 2, 0, 1}, {0, 6, 0, 1}, {0, 2, -1, 1}, {0, 2, 2, 1}, {0, 2, 0, 4}, {6, 6, 0, 0}};
    for (const auto& w : windows) {
        const std::string path = dir.file("refused.mat");
        // Only one capture of standard output can be active at a time, so each one is closed by
        // GetCapturedStdout before the loop comes round again.
        testing::internal::CaptureStdout();
        Variant<TypeParam>::write_limit(path, cube, shape, w.data());
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string expected = "The window {" + std::to_string(w[0]) + ", " + std::to_string(w[1]) + ", " +
                                     std::to_string(w[2]) + ", " + std::to_string(w[3]) +
                                     "} is not inside the cube of 4 rows and 6 columns; no MAT file written.\n";
        EXPECT_EQ(out, expected);
        // All windows share this path, so a file left by one refusal would also fail the checks
        // that follow it.
        EXPECT_FALSE(file_exists(path));
    }
}

TYPED_TEST(MatVariants, UncreatableFileIsReportedAndTheWriteAbandoned) {
    const Cube32 shape{2, 2, 1};
    std::vector<TypeParam> cube = sample_cube<TypeParam>(shape, 1);
    // This window covers the whole 2 x 2 cube and is valid, so the path is the only thing the
    // windowed writer can object to.
    const int window[4] = {0, 1, 0, 1};
    // Pass 0 calls the whole-cube writer and pass 1 the windowed one; both must print the same
    // line and return to the caller.
    for (int limited = 0; limited < 2; ++limited) {
        testing::internal::CaptureStdout();
        if (limited) {
            Variant<TypeParam>::write_limit("/nonexistent-cubeio-dir/out.mat", cube, shape, window);
        } else {
            Variant<TypeParam>::write("/nonexistent-cubeio-dir/out.mat", cube, shape);
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error creating MAT file.\n");
    }
}

// The samples are converted piece by piece as they are compressed: no buffer of the whole cube is
// asked for, and a cube beyond a level-5 element's sizes is refused before any sample is read.
TYPED_TEST(MatVariants, CubeTooLargeForALevelFiveElementIsRefusedAndTheWriteAbandoned) {
    TempDir dir;
    // The vector holds one sample although the dimensions claim 2^60, so a writer that went on to
    // read the samples would run off its end.
    std::vector<TypeParam> cube(1);
    // 2^60 samples of 8 bytes make 2^63 bytes, far beyond the 32-bit byte count in a level-5
    // element's tag.
    const Cube32 huge{1 << 20, 1 << 20, 1 << 20};
    testing::internal::CaptureStdout();
    Variant<TypeParam>::write(dir.file("huge.mat"), cube, huge);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error creating variable Tessaline in MAT file.\n");
    // The refusal is reported for the variable, not the file, yet no partly written file may
    // remain at the path.
    EXPECT_FALSE(file_exists(dir.file("huge.mat")));
    EXPECT_EQ(read_mat_directly(dir.file("huge.mat")).variables, 0) << "no file, no data";
}

TYPED_TEST(MatVariants, TwoDimensionalVariableIsOneBand) {
    TempDir dir;
    const std::vector<double> values = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // 3 x 4, column-major
    ASSERT_TRUE(write_mat(dir.file("plane.mat"), {numeric_var("plane", MAT_C_DOUBLE, MAT_T_DOUBLE, {3, 4}, values)}));
    Cube32 d;
    const std::vector<TypeParam> cube = Variant<TypeParam>::read(dir.file("plane.mat"), d);
    EXPECT_EQ(d.rows, 3);
    EXPECT_EQ(d.columns, 4);
    EXPECT_EQ(d.bands, 1);
    // The cube is indexed row by row and the file's values column by column: at r = 1, c = 2 the
    // cube's index 6 must hold values[7], which is 8. Whole numbers convert exactly to both
    // element types.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(cube[r * 4 + c], static_cast<TypeParam>(values[c * 3 + r]));
}

TYPED_TEST(MatVariants, FirstOfSeveralVariablesIsTheCube) {
    TempDir dir;
    const std::vector<double> first = {-1.25, 2, 3.75, 4, 5, 6};
    // The second variable carries the name that the writers use and is larger than the first, so a
    // reader choosing by name or by size would return 4 x 5 x 2 and fail.
    const std::vector<double> second(4 * 5 * 2, 9.0);
    ASSERT_TRUE(write_mat(dir.file("several.mat"),
                          {numeric_var("first", MAT_C_DOUBLE, MAT_T_DOUBLE, {2, 3}, first),
                           numeric_var("Tessaline", MAT_C_DOUBLE, MAT_T_DOUBLE, {4, 5, 2}, second)},
                          MAT_FT_MAT5, MAT_COMPRESSION_ZLIB));
    Cube32 d;
    const std::vector<TypeParam> cube = Variant<TypeParam>::read(dir.file("several.mat"), d);
    EXPECT_EQ(d.rows, 2);
    EXPECT_EQ(d.columns, 3);
    EXPECT_EQ(d.bands, 1);
    std::vector<TypeParam> expected;  // row-major; the int32 variant truncates -1.25 and 3.75
    // Stored by columns, the first variable is (-1.25, 2), (3.75, 4), (5, 6). Reading across its
    // two rows gives -1.25, 3.75, 5 and then 2, 4, 6.
    for (double v : {-1.25, 3.75, 5.0, 2.0, 4.0, 6.0}) expected.push_back(static_cast<TypeParam>(v));
    EXPECT_EQ(cube, expected);
}

// ---- Element classes: every real numeric class, in every container version ----

struct ClassCase {
    // Becomes part of the generated test name, so it may hold only letters, digits and underscores
    // and must differ from the other cases' names.
    const char* name;
    // The class is what the variable claims to be; the storage type in the next field can be
    // narrower, as in the double_as_uint8 case.
    matio_classes classType;
    matio_types dataType;  // as stored
    int flags;
    // Samples in the file's column-major order, to fill two rows, so their number must be even.
    // They are long double because a double would round values such as 2^60 + 2^36 + 1; this needs
    // a long double with at least 64 bits of precision.
    std::vector<long double> stored;
    // Expected results, index for index with stored. Both lists need as many entries as stored,
    // since the test walks all three with one counter.
    std::vector<float> asFloat;
    std::vector<int32_t> asInt32;
    bool level5Only = false;  // matio's v7.3 writer stores the class, not a narrower type
};

// Besides being an ordinary value, kMin is the expected int32 result for NaN, for the infinities
// and for numbers outside the int32 range on either side: 2147483648 gives kMin, not kMax.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The table is built on the first call and kept for the rest of the run, so the reference it
// returns stays valid.
const std::vector<ClassCase>& class_cases() {
    // Float results round to nearest, ties to even: 1 + 2^-24 lies halfway and falls to 1, while 1
    // + 3 * 2^-24 rises to 1 + 2^-22. Int32 results truncate toward zero before the range counts:
    // 2147483647.9 becomes kMax and -2147483648.9 becomes kMin, both still in range, but
    // 2147483648.0 is out of range and also gives kMin.
    static const std::vector<ClassCase> cases = {
        {"int8", MAT_C_INT8, MAT_T_INT8, 0, {-128, -1, 0, 127}, {-128, -1, 0, 127}, {-128, -1, 0, 127}},
        {"uint8", MAT_C_UINT8, MAT_T_UINT8, 0, {0, 1, 200, 255}, {0, 1, 200, 255}, {0, 1, 200, 255}},
        {"logical", MAT_C_UINT8, MAT_T_UINT8, MAT_F_LOGICAL, {0, 1, 1, 0}, {0, 1, 1, 0}, {0, 1, 1, 0}},
        {"int16", MAT_C_INT16, MAT_T_INT16, 0, {-32768, -1, 12345, 32767}, {-32768, -1, 12345, 32767},
         {-32768, -1, 12345, 32767}},
        {"uint16", MAT_C_UINT16, MAT_T_UINT16, 0, {0, 1, 40000, 65535}, {0, 1, 40000, 65535}, {0, 1, 40000, 65535}},
        {"int32", MAT_C_INT32, MAT_T_INT32, 0, {-2147483648.0L, 2147483647, 16777217, -16777219},
         {-2147483648.0f, 2147483648.0f, 16777216.0f, -16777220.0f}, {kMin, kMax, 16777217, -16777219}},
        {"uint32", MAT_C_UINT32, MAT_T_UINT32, 0, {0, 2147483647, 2147483648.0L, 4294967295.0L},
         {0, 2147483648.0f, 2147483648.0f, 4294967296.0f}, {0, kMax, kMin, kMin}},
        // 2^60 + 2^36 + 1 lies just above a float halfway point: rounding it through double first
        // would land on the halfway point and round down to 2^60.
        {"int64", MAT_C_INT64, MAT_T_INT64, 0, {0x1p60L + 0x1p36L + 1, -2147483648.0L, -2147483649.0L, 2147483647, -5, 0},
         {0x1.000002p60f, -2147483648.0f, -2147483648.0f, 2147483648.0f, -5, 0}, {kMin, kMin, kMin, kMax, -5, 0}},
        {"uint64", MAT_C_UINT64, MAT_T_UINT64, 0, {0x1p63L + 0x1p39L + 1, 18446744073709551615.0L, 7, 2147483648.0L},
         {0x1.000002p63f, 0x1p64f, 7, 2147483648.0f}, {kMin, kMin, 7, kMin}},
        {"single", MAT_C_SINGLE, MAT_T_SINGLE, 0, {1.5L, -2.75L, static_cast<long double>(kNaN), 3.0e38L, 1e-45L, -0.0L},
         {1.5f, -2.75f, kNaN, 3.0e38f, 1e-45f, -0.0f}, {1, -2, kMin, kMin, 0, 0}},
        {"double",
         MAT_C_DOUBLE,
         MAT_T_DOUBLE,
         0,
         {7.99L, -0.5L, 12.9L, -12.9L, static_cast<long double>(kNaN), 2147483647.9L, -2147483648.9L, 2147483648.0L,
          1e300L, -static_cast<long double>(kInf), 1 + 0x1p-24L, 1 + 3 * 0x1p-24L, 0.1L, -2147483647.5L},
         {7.99f, -0.5f, 12.9f, -12.9f, kNaN, 2147483648.0f, -2147483648.0f, 2147483648.0f, kInf, -kInf, 1.0f,
          1 + 0x1p-22f, 0.1f, -2147483648.0f},
         {7, 0, 12, -12, kMin, kMax, kMin, kMin, kMin, kMin, 1, 1, 0, -2147483647}},
        // Class double held in a narrower storage type, as MATLAB saves whole numbers.
        {"double_as_uint8", MAT_C_DOUBLE, MAT_T_UINT8, 0, {0, 1, 200, 255}, {0, 1, 200, 255}, {0, 1, 200, 255}, true},
    };
    return cases;
}

template <typename S>
std::vector<S> narrowed(const std::vector<long double>& values) {
    std::vector<S> out;
    // Converting a value outside an integer type's range is undefined in C++, so the integer cases
    // in the table list only values that their storage type can hold. Storage as float or double
    // rounds, as with 0.1.
    for (long double v : values) out.push_back(static_cast<S>(v));
    return out;
}

matvar_t* class_variable(const ClassCase& c) {
    // Two rows and half as many columns as samples; an odd count would lose its last sample here.
    const std::vector<size_t> dims = {2, c.stored.size() / 2};
    // The switch follows the storage type, not the class, because the buffer handed to matio must
    // have elements of that width. For double_as_uint8 it builds bytes while the class stays
    // double.
    switch (c.dataType) {
        case MAT_T_INT8: return numeric_var("v", c.classType, c.dataType, dims, narrowed<int8_t>(c.stored), c.flags);
        case MAT_T_UINT8: return numeric_var("v", c.classType, c.dataType, dims, narrowed<uint8_t>(c.stored), c.flags);
        case MAT_T_INT16: return numeric_var("v", c.classType, c.dataType, dims, narrowed<int16_t>(c.stored), c.flags);
        case MAT_T_UINT16: return numeric_var("v", c.classType, c.dataType, dims, narrowed<uint16_t>(c.stored), c.flags);
        case MAT_T_INT32: return numeric_var("v", c.classType, c.dataType, dims, narrowed<int32_t>(c.stored), c.flags);
        case MAT_T_UINT32: return numeric_var("v", c.classType, c.dataType, dims, narrowed<uint32_t>(c.stored), c.flags);
        case MAT_T_INT64: return numeric_var("v", c.classType, c.dataType, dims, narrowed<int64_t>(c.stored), c.flags);
        case MAT_T_UINT64: return numeric_var("v", c.classType, c.dataType, dims, narrowed<uint64_t>(c.stored), c.flags);
        case MAT_T_SINGLE: return numeric_var("v", c.classType, c.dataType, dims, narrowed<float>(c.stored), c.flags);
        case MAT_T_DOUBLE: return numeric_var("v", c.classType, c.dataType, dims, narrowed<double>(c.stored), c.flags);
        // Reached only if a case is added with a storage type that has no branch above.
        default: return nullptr;
    }
}


std::vector<std::tuple<ClassCase, MatLevel>> class_files() {
    std::vector<std::tuple<ClassCase, MatLevel>> files;
    // Pairs each class with each container in kMatLevels, except that level5Only cases keep just
    // the level-5 containers.
    for (const ClassCase& c : class_cases())
        for (const MatLevel& container : kMatLevels)
            if (!c.level5Only || container.version == MAT_FT_MAT5) files.emplace_back(c, container);
    return files;
}

class ClassConversion : public ::testing::TestWithParam<std::tuple<ClassCase, MatLevel>> {};

TEST_P(ClassConversion, EachSampleFollowsTheElementRule) {
    const ClassCase& c = std::get<0>(GetParam());
    const MatLevel& container = std::get<1>(GetParam());
    TempDir dir;
    const std::string path = dir.file("class.mat");
    // If the file can't be prepared the test stops here, so a failure of matio isn't reported as a
    // fault of the reader.
    ASSERT_TRUE(write_mat(path, {class_variable(c)}, container.version, container.compression));
    const int columns = static_cast<int>(c.stored.size() / 2);

    Cube32 d;
    const std::vector<float> f = Variant<float>::read(path, d);
    ASSERT_EQ(d.rows, 2);
    ASSERT_EQ(d.columns, columns);
    ASSERT_EQ(d.bands, 1);
    // The second variant reads the same file into the same d, so the dimensions are checked again
    // after it.
    const std::vector<int32_t> i = Variant<int32_t>::read(path, d);
    ASSERT_EQ(d.rows, 2);
    ASSERT_EQ(d.columns, columns);
    for (size_t k = 0; k < c.stored.size(); ++k) {
        // With 14 samples there are 7 columns: sample k = 3 is row 1, column 1 of the file and so
        // sits at 1 * 7 + 1 = 8 in the cube.
        const size_t at = (k % 2) * columns + k / 2;  // stored column-major, held row-major
        // Any NaN is accepted, since its payload isn't part of the rule. Other samples are
        // compared by bytes, so that -0.0 must keep its sign.
        if (std::isnan(c.asFloat[k])) {
            EXPECT_TRUE(std::isnan(f[at])) << "sample " << k;
        } else {
            EXPECT_EQ(std::memcmp(&f[at], &c.asFloat[k], sizeof(float)), 0)
                << "sample " << k << ": " << f[at] << " instead of " << c.asFloat[k];
        }
        EXPECT_EQ(i[at], c.asInt32[k]) << "sample " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(AllClasses, ClassConversion,
                         ::testing::ValuesIn(class_files()),
                         [](const auto& info) {
                             // The name joins the class and the container, which identifies the
                             // failing pair without decoding an index.
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// ---- Files the readers refuse: one line on standard output, status 1 ----

matvar_t* complex_variable() {
    static double re[4] = {1, 2, 3, 4}, im[4] = {0, 1, 0, 1};
    // The split struct may be local because matio copies the samples when MAT_F_DONT_COPY_DATA
    // isn't set.
    mat_complex_split_t split{re, im};
    size_t dims[2] = {2, 2};
    return Mat_VarCreate("z", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims, &split, MAT_F_COMPLEX);
}

matvar_t* char_variable() {
    size_t dims[2] = {1, 5};
    // The dimensions count five characters, so the string's terminating zero isn't stored. The
    // const_cast only fits the parameter type; matio copies the text.
    return Mat_VarCreate("text", MAT_C_CHAR, MAT_T_UINT8, 2, dims, const_cast<char*>("hello"), 0);
}

matvar_t* cell_variable() {
    size_t dims[2] = {1, 2};
    // matio takes over the two inner variables with the cell array and frees them with it, so they
    // must not be freed here.
    matvar_t* cells[2] = {numeric_var("", MAT_C_DOUBLE, MAT_T_DOUBLE, {1, 1}, std::vector<double>{1}),
                          numeric_var("", MAT_C_DOUBLE, MAT_T_DOUBLE, {1, 1}, std::vector<double>{2})};
    return Mat_VarCreate("cells", MAT_C_CELL, MAT_T_CELL, 2, dims, cells, 0);
}

matvar_t* struct_variable() {
    size_t dims[2] = {1, 1};
    const char* fields[1] = {"cube"};
    matvar_t* s = Mat_VarCreateStruct("s", 2, dims, fields, 1);
    // The struct keeps the pointer to the field's variable, so freeing the struct frees the field
    // too. The field is a valid 2 x 2 cube, which the reader must not go looking for.
    Mat_VarSetStructFieldByName(s, "cube", 0, numeric_var("cube", MAT_C_DOUBLE, MAT_T_DOUBLE, {2, 2}, std::vector<double>{1, 2, 3, 4}));
    return s;
}

matvar_t* sparse_variable() {
    // Column starts 0, 1, 2 give each column one entry, in rows 0 and 1, so the matrix has 5 and 6
    // on its diagonal.
    static mat_uint32_t ir[2] = {0, 1}, jc[3] = {0, 1, 2};
    static double data[2] = {5, 6};
    // Static, like the arrays it points to, because MAT_F_DONT_COPY_DATA makes matio keep the
    // pointer after this function returns.
    static mat_sparse_t sparse{2, ir, 2, jc, 3, 2, data};
    size_t dims[2] = {2, 2};
    return Mat_VarCreate("sp", MAT_C_SPARSE, MAT_T_DOUBLE, 2, dims, &sparse, MAT_F_DONT_COPY_DATA);
}

struct RefusalCase {
    const char* name;
    std::function<void(const std::string& path)> make;  // empty: the file is not there
    std::string line;  // %s: the file's path
};

const char kNotNumeric[] = "The first variable in the MAT file must be a real numeric array.";

const std::vector<RefusalCase>& refusal_cases() {
    // 46341 squared is 2147488281, just over the int32 maximum of 2147483647, while 65536 squared
    // is 2^32, which would wrap to 0 in 32 bits and look harmless. In DataMissing, 3 x 2 doubles
    // need 48 of the 73 bytes; only three are present, which leaves 73 - 24 = 49.
    static const std::vector<RefusalCase> cases = {
        {"MissingFile", nullptr, "Error opening MAT file. Maybe the format is wrong."},
        {"TextFile", [](const std::string& p) { write_bytes(p, to_bytes("this is not a MAT file at all\n")); },
         "Error opening MAT file. Maybe the format is wrong."},
        {"EmptyFile", [](const std::string& p) { write_bytes(p, {}); },
         "No se encuentran datos dentro del fichero indicado."},
        {"NoVariable", [](const std::string& p) { write_mat(p, {}); },
         "No se encuentran datos dentro del fichero indicado."},
        {"NoVariableV73", [](const std::string& p) { write_mat(p, {}, MAT_FT_MAT73); },
         "No se encuentran datos dentro del fichero indicado."},
        {"FourDimensions",
         [](const std::string& p) {
             write_mat(p, {numeric_var("c", MAT_C_DOUBLE, MAT_T_DOUBLE, {2, 2, 2, 2}, std::vector<double>(16, 1.0))});
         },
         "El número de dimensiones debe ser 2 o 3."},
        {"Complex", [](const std::string& p) { write_mat(p, {complex_variable()}); }, kNotNumeric},
        {"Char", [](const std::string& p) { write_mat(p, {char_variable()}); }, kNotNumeric},
        {"Cell", [](const std::string& p) { write_mat(p, {cell_variable()}); }, kNotNumeric},
        {"Struct", [](const std::string& p) { write_mat(p, {struct_variable()}); }, kNotNumeric},
        {"Sparse", [](const std::string& p) { write_mat(p, {sparse_variable()}); }, kNotNumeric},
        {"CharBeforeACube",
         [](const std::string& p) {
             // A readable cube comes second, yet the file is refused: the reader must not skip
             // ahead to the first variable that would suit it.
             write_mat(p, {char_variable(),
                           numeric_var("cube", MAT_C_DOUBLE, MAT_T_DOUBLE, {2, 2}, std::vector<double>{1, 2, 3, 4})});
         },
         kNotNumeric},
        {"ZeroRows",
         [](const std::string& p) {
             // A two-dimensional variable counts as one band, which is why the expected message
             // ends in x 1.
             write_mat(p, {numeric_var("c", MAT_C_DOUBLE, MAT_T_DOUBLE, {0, 5}, std::vector<double>{})});
         },
         "The first variable in the MAT file is empty (0 x 5 x 1)."},
        {"ZeroBands",
         [](const std::string& p) {
             write_mat(p, {numeric_var("c", MAT_C_UINT16, MAT_T_UINT16, {3, 4, 0}, std::vector<uint16_t>{})});
         },
         "The first variable in the MAT file is empty (3 x 4 x 0)."},
        {"TooManyElements", [](const std::string& p) { write_bytes(p, level5_double_header_only({65536, 65536, 1})); },
         "The cube in the MAT file is too large (65536 x 65536 x 1 elements)."},
        {"BarelyTooManyElements",
         [](const std::string& p) { write_bytes(p, level5_double_header_only({46341, 46341, 1})); },
         "The cube in the MAT file is too large (46341 x 46341 x 1 elements)."},
        {"DataMissing", [](const std::string& p) { write_bytes(p, level4_double(3, 2, 3)); },
         "The MAT file %s is truncated or damaged: its first variable needs 73 bytes and the file holds 49."},
    };
    return cases;
}

class MatRefusal : public CubeioDeathTestWithParam<std::tuple<RefusalCase, bool>> {};

TEST_P(MatRefusal, OneLineOnStandardOutputAndStatusOne) {
    const RefusalCase& c = std::get<0>(GetParam());
    const bool int32Variant = std::get<1>(GetParam());
    TempDir dir;
    // A case without a maker points into a folder that doesn't exist, so nothing has to be created
    // or removed for it.
    const std::string path = c.make ? dir.file("refused.mat") : "/nonexistent-cubeio-dir/cube.mat";
    if (c.make) c.make(path);
    auto read = [&] {
        // The reader ends the process through exit, which doesn't run the destructors of local
        // objects, so the TempDir of that process has to be removed by an exit handler.
        remove_at_exit(dir.path());
        Cube32 d;
        if (int32Variant) {
            Variant<int32_t>::read(path, d);
        } else {
            Variant<float>::read(path, d);
        }
    };
    // The death test runs in a fresh process with a folder of its own: any path of that file.
    const size_t at = c.line.find("%s");
    // A message without %s must match as it stands. Otherwise the text on both sides of the
    // placeholder is escaped separately, and the pattern between them accepts any folder but
    // insists on the file name.
    const std::string regex = at == std::string::npos ? line_regex(c.line)
                                                      : "^" + escaped(c.line.substr(0, at)) + "/[^\n]*/refused\\.mat" +
                                                            escaped(c.line.substr(at + 2)) + "\n$";
    EXPECT_EXIT_STDOUT(read(), 1, regex);
}

// Bool() runs each refusal twice, once per variant, and the suffix in the name tells them apart.
INSTANTIATE_TEST_SUITE_P(Files, MatRefusal,
                         ::testing::Combine(::testing::ValuesIn(refusal_cases()), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_int32" : "_float32");
                         });

TEST(MatReader, LevelFourFileWithItsDataIsRead) {
    TempDir dir;
    // The counterpart of the DataMissing case: the same 3 x 2 header, now with all six doubles
    // behind it, so the size check must let it through.
    write_bytes(dir.file("v4.mat"), level4_double(3, 2, 6));
    Cube32 d;
    const std::vector<float> cube = Variant<float>::read(dir.file("v4.mat"), d);
    EXPECT_EQ(d.rows, 3);
    EXPECT_EQ(d.columns, 2);
    EXPECT_EQ(d.bands, 1);
    // The file holds 0.5, 1.5, 2.5 as its first column and 3.5, 4.5, 5.5 as its second; read row
    // by row they alternate.
    EXPECT_EQ(cube, (std::vector<float>{0.5f, 3.5f, 1.5f, 4.5f, 2.5f, 5.5f}));
}

}  // namespace
