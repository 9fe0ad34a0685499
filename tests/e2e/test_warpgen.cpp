// The warpgen binary end to end: command line, messages, statuses and the written cube.
#include <gtest/gtest.h>
#include <matio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "process.h"

namespace {

// Refusals are compared with the whole of standard output, so a changed word or line break in the
// program's text has to be changed here too. The --help text is another one, of which only the
// first line and the option names are checked.
const char kUsage[] = "Something is wrong.\nUse: ./warpgen <image.mat> <scale> <angle>\n";
// Printed for a scale that reads as a number but cannot be used, such as "-2" or "nan". Text that
// is no number at all, such as "abc", gets kUsage instead.
const char kBadScale[] = "The scale must be a positive finite number.\n";

// A cube as the MAT file holds it: column-major, element (r, c, b) at r + c*rows + b*rows*columns.
struct MatCube {
    // The zeros matter: read_cube hands back such an empty cube when the file cannot be opened.
    int rows = 0, columns = 0, bands = 0;
    std::vector<double> data;
    // There is no bounds check. The casts come first so that the products are formed in size_t,
    // not int. In a 4 x 3 x 2 cube, element (1, 2, 1) is at 1 + 2*4 + 1*4*3 = 21.
    double at(int r, int c, int b) const {
        return data[static_cast<size_t>(r) + static_cast<size_t>(c) * rows + static_cast<size_t>(b) * rows * columns];
    }
};

// Returns void because ASSERT_NE leaves the function with a plain return. That ends this helper
// only: the calling test is marked as failed but goes on with its next statement.
void write_cube(const std::string& path, const MatCube& cube) {
    mat_t* mat = Mat_CreateVer(path.c_str(), nullptr, MAT_FT_MAT5);
    ASSERT_NE(mat, nullptr);
    size_t dims[3] = {static_cast<size_t>(cube.rows), static_cast<size_t>(cube.columns),
                      static_cast<size_t>(cube.bands)};
    // Option 0 makes matio copy the samples, so Mat_VarFree leaves the cube's vector alone. The
    // const_cast only satisfies the parameter type.
    matvar_t* var = Mat_VarCreate("cube", MAT_C_DOUBLE, MAT_T_DOUBLE, 3, dims,
                                  const_cast<double*>(cube.data.data()), 0);
    ASSERT_NE(var, nullptr);
    Mat_VarWrite(mat, var, MAT_COMPRESSION_NONE);
    Mat_VarFree(var);
    Mat_Close(mat);
}

// Reads the first variable; `name` receives its name. Fails the test when it is not real double.
MatCube read_cube(const std::string& path, std::string* name = nullptr) {
    MatCube cube;
    mat_t* mat = Mat_Open(path.c_str(), MAT_ACC_RDONLY);
    // EXPECT with a check by hand, since the ASSERT macros do not compile in a function that
    // returns a value.
    EXPECT_NE(mat, nullptr) << path;
    if (mat == nullptr) return cube;
    matvar_t* var = Mat_VarReadNext(mat);
    EXPECT_NE(var, nullptr);
    if (var != nullptr) {
        EXPECT_EQ(var->class_type, MAT_C_DOUBLE);
        EXPECT_EQ(var->isComplex, 0);
        if (name != nullptr) *name = var->name;
        cube.rows = static_cast<int>(var->dims[0]);
        cube.columns = static_cast<int>(var->dims[1]);
        // A rank 2 variable counts as one band, so a 5 x 6 map reads back as 5 x 6 x 1.
        cube.bands = var->rank > 2 ? static_cast<int>(var->dims[2]) : 1;
        const double* values = static_cast<const double*>(var->data);
        // The samples have to be copied out here, before Mat_VarFree releases the buffer that
        // `values` points into.
        cube.data.assign(values, values + static_cast<size_t>(cube.rows) * cube.columns * cube.bands);
        Mat_VarFree(var);
    }
    Mat_Close(mat);
    return cube;
}

// Samples are whole numbers from 0 to 4000, both ends included. Truncation on reading therefore
// leaves them as they are, and tests can compare the output with the input exactly. The fixed seed
// makes a cube repeatable from run to run.
MatCube random_cube(int rows, int columns, int bands, unsigned seed) {
    MatCube cube{rows, columns, bands, std::vector<double>(static_cast<size_t>(rows) * columns * bands)};
    std::mt19937 engine(seed);
    std::uniform_int_distribution<int> value(0, 4000);
    for (double& v : cube.data) v = value(engine);
    return cube;
}

// The program runs inside the temporary directory, which is why tests write dir.file("in.mat") but
// pass plain "in.mat", and look for warpgen_out.mat in the same place.
ProcessResult warpgen(const TempDir& dir, const std::vector<std::string>& args) {
    return run_program(WARPGEN_BIN, args, dir.path());
}

// One band of a cube, row-major, values truncated toward zero as the tool reads them.
std::vector<int32_t> int_band(const MatCube& cube, int band) {
    // Changes the order from r + c*rows to r*columns + c, the layout mean3 works on. The cast is
    // undefined for NaN and for values beyond int32_t, so this suits only bands of ordinary
    // numbers; the no-data test works out its means from the doubles instead.
    std::vector<int32_t> out(static_cast<size_t>(cube.rows) * cube.columns);
    for (int r = 0; r < cube.rows; ++r)
        for (int c = 0; c < cube.columns; ++c)
            out[static_cast<size_t>(r) * cube.columns + c] = static_cast<int32_t>(cube.at(r, c, band));
    return out;
}

// Direct 3 x 3 mean with the edge samples repeated, truncated toward zero.
std::vector<int32_t> mean3(const std::vector<int32_t>& band, int rows, int columns) {
    // A separate result keeps every mean based on the original samples, not on neighbours already
    // smoothed.
    std::vector<int32_t> out(band.size());
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            // Nine int32_t samples can exceed 32 bits, so the sum is wider.
            long long sum = 0;
            // Clamping repeats the edge, so there are nine terms everywhere. At corner (0, 0) the
            // corner sample counts four times, (0, 1) and (1, 0) twice each and (1, 1) once: 4 + 2
            // + 2 + 1 = 9.
            for (int dr = -1; dr <= 1; ++dr)
                for (int dc = -1; dc <= 1; ++dc)
                    sum += band[static_cast<size_t>(std::clamp(r + dr, 0, rows - 1)) * columns +
                                std::clamp(c + dc, 0, columns - 1)];
            // Integer division drops the fraction toward zero, so a sum of -10 gives -1, not -2.
            out[static_cast<size_t>(r) * columns + c] = static_cast<int32_t>(sum / 9);
        }
    return out;
}

// Cubic convolution weight for a sample at distance d. It is 1 at d = 0 and 0 at d = 1 and beyond
// 2, so a whole position returns its sample unchanged. Halfway between two samples the four
// weights are -0.0625, 0.5625, 0.5625 and -0.0625, which add up to 1.
double keys_weight(double d) {
    const double a = -0.5;
    d = std::fabs(d);
    if (d <= 1) return (a + 2) * d * d * d - (a + 3) * d * d + 1;
    if (d < 2) return a * d * d * d - 5 * a * d * d + 8 * a * d - 4 * a;
    return 0;
}

}  // namespace

// No in.mat is created, yet the answer is the usage text and not an error about opening the file:
// the count of arguments is judged first. Standard error stays empty here, unlike for arguments
// that are not understood.
TEST(Warpgen, TooFewArgumentsPrintUsage) {
    TempDir dir;
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"in.mat"}, {"in.mat", "0.5"}}) {
        const ProcessResult r = warpgen(dir, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kUsage);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(file_exists(dir.file("warpgen_out.mat")));
}

TEST(Warpgen, RefusesScalesWithoutAPositiveFiniteValue) {
    TempDir dir;
    // A readable input leaves the scale as the only reason for the refusals in the loop.
    write_cube(dir.file("in.mat"), random_cube(4, 4, 1, 1));
    // Numbers all ("abc" and "" are not: ScaleAngleAndArgumentsNotUnderstood).
    for (const char* scale : {"0", "-2", "-0.0", "inf", "-inf", "nan", "1e999", "0x0", "1e-320"}) {
        // Among the less plain cases, "1e999" is beyond the range of a double, and "1e-320" is
        // positive but so small that its reciprocal, the step between source samples, overflows to
        // infinity.
        const ProcessResult r = warpgen(dir, {"in.mat", scale, "0"});
        EXPECT_EQ(r.status, 1) << "scale '" << scale << "'";
        EXPECT_EQ(r.out, kBadScale) << "scale '" << scale << "'";
        EXPECT_FALSE(file_exists(dir.file("warpgen_out.mat"))) << "scale '" << scale << "'";
    }
    // The scale is judged before the input is opened.
    const ProcessResult r = warpgen(dir, {"missing.mat", "0", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBadScale);
}

TEST(Warpgen, MissingInputFile) {
    TempDir dir;
    const ProcessResult r = warpgen(dir, {"missing.mat", "0.5", "10"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error opening MAT file. Maybe the format is wrong.\n");
    EXPECT_FALSE(file_exists(dir.file("warpgen_out.mat")));
}

// What the command line holds but the program does not take is refused as too few arguments
// are, with the usage text on standard output, status 1 and nothing written; and on standard
// error what was not understood, with the way to the help as the program was called.
TEST(Warpgen, ScaleAngleAndArgumentsNotUnderstood) {
    TempDir dir;
    write_cube(dir.file("in.mat"), random_cube(4, 4, 1, 1));
    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    // The long angle is a whole number too large for 64 bits, so it gets a message of its own.
    // --var is refused both when nothing follows it and when an empty name does.
    const Case cases[] = {
        {{"in.mat", "0.9", "12", "out.mat"}, "unexpected argument 'out.mat'"},
        {{"in.mat", "0.9", "12.5"}, "the angle '12.5' is not a whole number of degrees"},
        {{"in.mat", "0.9", "12x"}, "the angle '12x' is not a whole number of degrees"},
        {{"in.mat", "0.9", ""}, "the angle '' is not a whole number of degrees"},
        {{"in.mat", "0.9", "99999999999999999999"}, "the angle '99999999999999999999' is out of range"},
        {{"in.mat", "0.9x", "12"}, "the scale '0.9x' is not a number"},
        {{"in.mat", "abc", "12"}, "the scale 'abc' is not a number"},
        {{"in.mat", "", "12"}, "the scale '' is not a number"},
        {{"in.mat", "0.9", "12", "--bogus"}, "unknown option '--bogus'"},
        {{"in.mat", "0.9", "12", "--var"}, "--var needs the name of a MAT variable"},
        {{"--var", "", "in.mat", "0.9", "12"}, "--var needs the name of a MAT variable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        const ProcessResult r = warpgen(dir, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kUsage);
        EXPECT_EQ(r.err, "warpgen: " + c.said + "; try '" + WARPGEN_BIN + " --help'\n");
        EXPECT_FALSE(file_exists(dir.file("warpgen_out.mat")));
    }
}

// --help and --version, anywhere on the line, print and end with status 0; the version is the
// programs' one.
TEST(Warpgen, HelpAndVersion) {
    TempDir dir;
    const ProcessResult zotagpu = run_program(ZOTAGPU_BIN, {"--version"}, dir.path());
    // rfind with position 0 tests for a prefix. It is an ASSERT because substr(8) below relies on
    // those eight characters being there.
    ASSERT_EQ(zotagpu.out.rfind("ZOTAGPU ", 0), 0u) << zotagpu.out;
    // The second line has too few arguments and names a file that does not exist; --version has to
    // win over both.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"in.mat", "1", "--version"}}) {
        const ProcessResult r = warpgen(dir, args);
        EXPECT_EQ(r.status, 0);
        // Dropping "ZOTAGPU " leaves the version and the rest of the output, which both programs
        // must share.
        EXPECT_EQ(r.out, "warpgen " + zotagpu.out.substr(8));
        EXPECT_EQ(r.err, "");
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"in.mat", "0.9", "12", "--help"}, {"--help", "--version"}}) {
        const ProcessResult r = warpgen(dir, args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("Use: ./warpgen <image> <scale> <angle> [options]\n", 0), 0u) << r.out;
        for (const char* option : {"--var NAME", "--help", "--version"})
            EXPECT_NE(r.out.find(option), std::string::npos) << option;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(file_exists(dir.file("warpgen_out.mat")));
}

// A file whose first variable is a 2-D map and whose second is the cube: --var names the cube; a
// name the file does not hold is refused, listing the names it holds.
TEST(Warpgen, VarNamesTheVariableRead) {
    TempDir dir;
    // The shapes differ, 5 x 6 x 1 against 4 x 3 x 2, so reading the wrong variable already shows
    // in the dimensions.
    const MatCube map = random_cube(5, 6, 1, 7), cube = random_cube(4, 3, 2, 8);
    mat_t* mat = Mat_CreateVer(dir.file("in.mat").c_str(), nullptr, MAT_FT_MAT5);
    ASSERT_NE(mat, nullptr);
    for (const auto& [name, variable] : {std::pair<const char*, const MatCube*>{"band", &map}, {"cube", &cube}}) {
        size_t dims[2] = {static_cast<size_t>(variable->rows), static_cast<size_t>(variable->columns)};
        matvar_t* var = Mat_VarCreate(name, MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims, const_cast<double*>(variable->data.data()), 0);
        // The map keeps its rank of 2. For the cube, the rank 2 variable just made would hold one
        // band only, so it is freed and made again with three dimensions.
        if (variable->bands > 1) {
            size_t cubeDims[3] = {dims[0], dims[1], static_cast<size_t>(variable->bands)};
            Mat_VarFree(var);
            var = Mat_VarCreate(name, MAT_C_DOUBLE, MAT_T_DOUBLE, 3, cubeDims, const_cast<double*>(variable->data.data()), 0);
        }
        // Compressed, unlike in write_cube, so reading compressed variables is exercised as well.
        Mat_VarWrite(mat, var, MAT_COMPRESSION_ZLIB);
        Mat_VarFree(var);
    }
    Mat_Close(mat);
    struct Case {
        std::vector<std::string> args;
        const MatCube* read;
    };
    for (const Case& c : {Case{{"--var", "cube", "in.mat", "1", "0"}, &cube}, Case{{"in.mat", "1", "0", "--var", "band"}, &map},
                          Case{{"in.mat", "1", "0"}, &map}}) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        // Without this, a run that wrote nothing could pass on the file left by the case before.
        std::remove(dir.file("warpgen_out.mat").c_str());
        const ProcessResult r = warpgen(dir, c.args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const MatCube output = read_cube(dir.file("warpgen_out.mat"));
        EXPECT_EQ(output.rows, c.read->rows);
        EXPECT_EQ(output.columns, c.read->columns);
        EXPECT_EQ(output.bands, c.read->bands);
        EXPECT_EQ(output.data, c.read->data);  // whole numbers, turned by 0 at scale 1
    }
    std::remove(dir.file("warpgen_out.mat").c_str());
    const ProcessResult r = warpgen(dir, {"--var", "nothing", "in.mat", "1", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "The MAT file in.mat holds no variable 'nothing'; its variables: band, cube.\n");
    EXPECT_EQ(r.err, "warpgen: input cube 'in.mat': holds no variable 'nothing'; its variables: band, cube\n");
    EXPECT_FALSE(file_exists(dir.file("warpgen_out.mat")));
}

TEST(Warpgen, ScaleOneAngleZeroWritesTheTruncatedCube) {
    // The negative fractions tell truncation from rounding down: -3.5 must become -3, not -4.
    const MatCube input{3, 4, 2, {12.7, -3.5, 7.99, -0.5, 0.0, 100.2, -100.9, 5.0, 1e6 + 0.5, -2.2, 3.3, 4.4,
                                  -12.9, 0.49, 6.0, -7.0, 8.5, 9.99, -10.01, 11.0, 0.0, 1.0, -1.0, 2.5}};
    // Numbers are read whole, in any of their forms.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"in.mat", "1", "0"}, {"in.mat", "1.0", "-0"}, {"in.mat", "1e0", "+0"}}) {
        TempDir dir;
        write_cube(dir.file("in.mat"), input);
        const ProcessResult r = warpgen(dir, args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        std::string name;
        const MatCube output = read_cube(dir.file("warpgen_out.mat"), &name);
        // The output variable has a fixed name, whatever the input's was ("cube" here).
        EXPECT_EQ(name, "Tessaline");
        ASSERT_EQ(output.rows, 3);
        ASSERT_EQ(output.columns, 4);
        ASSERT_EQ(output.bands, 2);
        for (size_t n = 0; n < input.data.size(); ++n) EXPECT_EQ(output.data[n], std::trunc(input.data[n])) << n;
    }
}

TEST(Warpgen, HalfScaleOnEightByEightWritesFourByFour) {
    TempDir dir;
    const MatCube input = random_cube(8, 8, 3, 2);
    write_cube(dir.file("in.mat"), input);
    const ProcessResult r = warpgen(dir, {"in.mat", "0.5", "0"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const MatCube output = read_cube(dir.file("warpgen_out.mat"));
    // Source position 2*i - 4 lies within 0 to 7 only for i from 2 to 5: i = 1 gives -2 and i = 6
    // gives 8. The output is cut to those four rows and columns.
    ASSERT_EQ(output.rows, 4);
    ASSERT_EQ(output.columns, 4);
    ASSERT_EQ(output.bands, 3);
    // Window rows and columns 2 to 5 sample the 3 x 3 mean at source 2*i - 4, a whole pixel.
    for (int b = 0; b < 3; ++b) {
        // Output (1, 3) is window row 3 and column 5, hence source row 2 and column 6,
        // filtered[22]. On a whole pixel interpolation adds nothing, so the mean is expected
        // exactly.
        const std::vector<int32_t> filtered = mean3(int_band(input, b), 8, 8);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) EXPECT_EQ(output.at(y, x, b), filtered[(2 * y) * 8 + 2 * x]) << y << " " << x;
    }
}

// NaN reads as INT32_MIN, no-data, which the smoothing of a shrink does not spread: a sampled
// no-data sample stays -2147483648 in the written cube, and the means around one leave it out.
TEST(Warpgen, HalfScaleKeepsNoDataOutOfTheMeans) {
    TempDir dir;
    MatCube input = random_cube(8, 8, 2, 2);
    // Returns a reference, so the same lambda plants the NaNs and later reads the samples for the
    // expected means. Its strides, 8 and 64, hold for this 8 x 8 input only.
    auto at = [&](int r, int c, int b) -> double& {
        return input.data[static_cast<size_t>(r) + static_cast<size_t>(c) * 8 + static_cast<size_t>(b) * 64];
    };
    at(3, 3, 0) = std::nan("");  // inside the windows of four sampled pixels
    at(2, 4, 1) = std::nan("");  // a sampled pixel
    write_cube(dir.file("in.mat"), input);
    const ProcessResult r = warpgen(dir, {"in.mat", "0.5", "0"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const MatCube output = read_cube(dir.file("warpgen_out.mat"));
    ASSERT_EQ(output.rows, 4);
    ASSERT_EQ(output.columns, 4);
    for (int b = 0; b < 2; ++b)
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) {
                const int sr = 2 * y, sc = 2 * x;
                if (std::isnan(at(sr, sc, b))) {
                    EXPECT_EQ(output.at(y, x, b), -2147483648.0);
                    continue;
                }
                // Sum and count leave out the same samples, so the mean around (2, 2) in band 0
                // divides by 8. The count cannot be 0, as the centre sample is known to be a
                // number by now.
                long long sum = 0, count = 0;
                for (int dr = -1; dr <= 1; ++dr)
                    for (int dc = -1; dc <= 1; ++dc) {
                        const double v = at(std::clamp(sr + dr, 0, 7), std::clamp(sc + dc, 0, 7), b);
                        if (std::isnan(v)) continue;
                        sum += static_cast<long long>(v);
                        ++count;
                    }
                EXPECT_EQ(output.at(y, x, b), static_cast<double>(sum / count)) << b << " " << y << " " << x;
            }
}

// With even sizes the centre of the picture lies between pixels, yet no row or column may be lost:
// output (0, 0) is input (3, 5), with its value exact.
TEST(Warpgen, HalfTurnOnEvenSizesMirrorsBothWays) {
    TempDir dir;
    const MatCube input = random_cube(4, 6, 3, 3);
    write_cube(dir.file("in.mat"), input);
    const ProcessResult r = warpgen(dir, {"in.mat", "1", "180"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const MatCube output = read_cube(dir.file("warpgen_out.mat"));
    ASSERT_EQ(output.rows, 4);
    ASSERT_EQ(output.columns, 6);
    ASSERT_EQ(output.bands, 3);
    for (int b = 0; b < 3; ++b)
        for (int r0 = 0; r0 < 4; ++r0)
            for (int c = 0; c < 6; ++c) EXPECT_EQ(output.at(r0, c, b), input.at(3 - r0, 5 - c, b));
}

// The angle is a whole number of degrees: a fractional one is refused (ScaleAngleAndArguments-
// NotUnderstood), not cut to its whole degrees.
TEST(Warpgen, WholeAnglesTurnByTheirDegrees) {
    const MatCube input = random_cube(15, 17, 2, 4);
    MatCube outputs[3];
    const char* angles[] = {"45", "+45", "46"};
    for (int n = 0; n < 3; ++n) {
        TempDir dir;
        write_cube(dir.file("in.mat"), input);
        const ProcessResult r = warpgen(dir, {"in.mat", "1", angles[n]});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        outputs[n] = read_cube(dir.file("warpgen_out.mat"));
    }
    EXPECT_EQ(outputs[0].rows, outputs[1].rows);
    EXPECT_EQ(outputs[0].columns, outputs[1].columns);
    EXPECT_EQ(outputs[0].data, outputs[1].data);
    // Guards against an angle that is ignored, which would satisfy the equalities above as well.
    EXPECT_NE(outputs[0].data, outputs[2].data);
    TempDir dir;
    write_cube(dir.file("in.mat"), input);
    const ProcessResult r = warpgen(dir, {"in.mat", "1", "45.9"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_FALSE(file_exists(dir.file("warpgen_out.mat")));
}

TEST(Warpgen, RealCubeShrunkAndTurned) {
    const std::string path = data_file("abu-beach-2.mat");
    if (path.empty()) GTEST_SKIP() << "abu-beach-2.mat is not available";
    const MatCube input = read_cube(path);
    TempDir dir;
    const ProcessResult r = warpgen(dir, {path, "0.6", "30"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    const MatCube output = read_cube(dir.file("warpgen_out.mat"));

    // Inverse mapping of a 30 degree counter-clockwise turn: source angle -30 + 360 degrees.
    const int rows = input.rows, columns = input.columns;
    const int cx = columns - columns / 2, cy = rows - rows / 2;
    const double step = 1.0 / 0.6;
    const double a = (330.0 * 3.141592653589793) / 180;
    // Takes row i and column j of the uncropped output frame to source column w and row v. The
    // centre maps to itself; one pixel to its right lands about 1.44 columns right and 0.83 rows
    // down in the source.
    auto source_of = [&](int i, int j, double* w, double* v) {
        const double x = j - cx, y = i - cy;
        *w = (x * std::cos(a) + y * std::sin(a)) * step + cx;
        *v = (y * std::cos(a) - x * std::sin(a)) * step + cy;
    };
    // The box starts at a pixel near the centre and only grows, ending as the smallest one around
    // all pixels that have a source.
    int c0 = columns / 2, c1 = columns / 2, r0 = rows / 2, r1 = rows / 2;
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < columns; ++j) {
            double w, v;
            source_of(i, j, &w, &v);
            // The lower limit tests the exact position, the upper one the rounded position. With
            // 150 columns, 149.4 is inside, while 149.5 rounds to 150 and is outside, and so is
            // -0.1.
            if (w >= 0 && std::lround(w) < columns && v >= 0 && std::lround(v) < rows) {
                c0 = std::min(c0, j);
                c1 = std::max(c1, j);
                r0 = std::min(r0, i);
                r1 = std::max(r1, i);
            }
        }
    ASSERT_EQ(output.rows, r1 - r0 + 1);
    ASSERT_EQ(output.columns, c1 - c0 + 1);
    ASSERT_EQ(output.bands, input.bands);

    // A few samples against cubic convolution on the 3 x 3 mean of their band.
    const int bands[] = {0, input.bands / 2, input.bands - 1};
    const int pixels[][2] = {{rows / 2, columns / 2}, {rows / 3, columns / 2 + 7}, {2 * rows / 3, columns / 3}};
    int compared = 0;
    for (int band : bands) {
        const std::vector<int32_t> filtered = mean3(int_band(input, band), rows, columns);
        for (const auto& p : pixels) {
            double w, v;
            source_of(p[0], p[1], &w, &v);
            const int fx = static_cast<int>(std::floor(w)), fy = static_cast<int>(std::floor(v));
            // Keeps all 16 samples of the 4 x 4 neighbourhood inside the image, so the sum below
            // needs no rule for edges.
            ASSERT_TRUE(fx >= 1 && fx + 2 < columns && fy >= 1 && fy + 2 < rows);
            double expected = 0;
            for (int sr = fy - 1; sr <= fy + 2; ++sr)
                for (int sc = fx - 1; sc <= fx + 2; ++sc)
                    expected += keys_weight(w - sc) * keys_weight(v - sr) * filtered[sr * columns + sc];
            // Near a half, the last bits of the arithmetic decide which way a value rounds, so
            // 812.5000003 would be skipped while 812.51 is compared.
            if (std::fabs(expected - std::floor(expected) - 0.5) < 1e-6) continue;
            // Subtracting r0 and c0 turns a position in the full frame into one in the cropped
            // output.
            EXPECT_EQ(output.at(p[0] - r0, p[1] - c0, band), std::round(expected))
                << "band " << band << " row " << p[0] << " column " << p[1];
            ++compared;
        }
    }
    // Three bands at three pixels make nine comparisons, so at most two may be skipped as
    // near-halves.
    EXPECT_GE(compared, 7);
}
