// Real hyperspectral cubes read by both variants, checked against a second path that reads the
// same variable with matio and indexes its column-major data here.
#include <gtest/gtest.h>
#include <matio.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>

#include "generator_dims.h"
#include "process.h"
#include "readmat_libmatio.h"

namespace {

struct RealCube {
    const char* file;
    int rows, columns, bands;
    // Checked against the file before any sample is compared; it also decides whether the int32
    // variant is run on this cube.
    matio_classes classType;
};

const RealCube kRealCubes[] = {
    {"hydice.mat", 80, 100, 162, MAT_C_UINT16},
    {"abu-beach-2.mat", 100, 100, 193, MAT_C_DOUBLE},
    {"abu-mosaic-300.mat", 300, 300, 188, MAT_C_DOUBLE},
};

struct MatFileCloser {
    // unique_ptr calls its deleter only for a non-null pointer, so a failed open or read never
    // reaches matio's release functions.
    void operator()(mat_t* mat) const { Mat_Close(mat); }
};
struct MatVarFreer {
    void operator()(matvar_t* var) const { Mat_VarFree(var); }
};

// The first variable, in full, as matio returns it.
std::unique_ptr<matvar_t, MatVarFreer> first_variable(const std::string& path) {
    std::unique_ptr<mat_t, MatFileCloser> mat(Mat_Open(path.c_str(), MAT_ACC_RDONLY));
    if (!mat) return nullptr;
    // Reads only the header, which supplies the name for the full read below. Both info and the
    // file close on return, while the returned variable owns its samples.
    std::unique_ptr<matvar_t, MatVarFreer> info(Mat_VarReadNextInfo(mat.get()));
    if (!info) return nullptr;
    return std::unique_ptr<matvar_t, MatVarFreer>(Mat_VarRead(mat.get(), info->name));
}

// Sample (r, c, b) of the file: column-major within a band.
double file_sample(const matvar_t* var, size_t rows, size_t columns, size_t r, size_t c, size_t b) {
    // With 80 rows and 100 columns, row 1, column 2 of band 0 is at 2 * 80 + 1 = 161, whereas the
    // cube under test keeps it at 1 * 100 + 2 = 102.
    const size_t at = b * rows * columns + c * rows + r;
    switch (var->data_type) {
        case MAT_T_DOUBLE: return static_cast<const double*>(var->data)[at];
        case MAT_T_UINT16: return static_cast<const uint16_t*>(var->data)[at];
        // ADD_FAILURE marks the test as failed but doesn't stop it, so a value still has to be
        // returned.
        default: ADD_FAILURE() << "unexpected data type " << var->data_type; return 0;
    }
}

class RealData : public ::testing::TestWithParam<RealCube> {};

TEST_P(RealData, BothVariantsMatchTheFileSampleBySampleAndBandByBand) {
    const RealCube& expected = GetParam();
    const std::string path = data_file(expected.file);
    // The cubes may be absent on a machine, which skips the test instead of failing it.
    if (path.empty()) GTEST_SKIP() << expected.file << " is not available";

    const auto var = first_variable(path);
    ASSERT_TRUE(var);
    ASSERT_EQ(var->class_type, expected.classType);
    ASSERT_EQ(var->rank, 3);
    ASSERT_EQ(var->dims[0], size_t(expected.rows));
    ASSERT_EQ(var->dims[1], size_t(expected.columns));
    ASSERT_EQ(var->dims[2], size_t(expected.bands));
    const size_t R = expected.rows, C = expected.columns, Bn = expected.bands;

    int rows = 0, columns = 0, bands = 0;
    // The buffer is released with free, not delete, so the deleter is named explicitly.
    std::unique_ptr<float, decltype(&free)> cube(importMATFile(path.c_str(), &rows, &columns, &bands), &free);
    ASSERT_EQ(rows, expected.rows);
    ASSERT_EQ(columns, expected.columns);
    ASSERT_EQ(bands, expected.bands);

    // Corners, centre and scattered positions.
    std::vector<std::array<size_t, 3>> positions = {
        {0, 0, 0}, {R - 1, 0, 0}, {0, C - 1, 0}, {R - 1, C - 1, Bn - 1}, {R / 2, C / 3, Bn / 2}};
    // The fixed seed picks the same 40 positions on each run, so a failure can be repeated.
    std::mt19937 rng(17);
    for (int k = 0; k < 40; ++k) positions.push_back({rng() % R, rng() % C, rng() % Bn});
    for (const auto& p : positions) {
        const double v = file_sample(var.get(), R, C, p[0], p[1], p[2]);
        // The file's double is rounded to float before the comparison, because that is the
        // precision the cube holds.
        EXPECT_EQ(cube.get()[p[2] * R * C + p[0] * C + p[1]], static_cast<float>(v))
            << "(" << p[0] << ", " << p[1] << ", " << p[2] << ")";
    }

    for (size_t b = 0; b < Bn; ++b) {
        double fromFile = 0, fromCube = 0;
        for (size_t c = 0; c < C; ++c)
            for (size_t r = 0; r < R; ++r) fromFile += static_cast<float>(file_sample(var.get(), R, C, r, c, b));
        for (size_t k = 0; k < R * C; ++k) fromCube += cube.get()[b * R * C + k];
        // The two sums add the same floats in different orders, by columns and by rows, so
        // rounding may differ slightly. The tolerance is relative, about 0.1 for a sum of 1e8, and
        // the added 1e-9 covers a sum near zero.
        ASSERT_NEAR(fromCube, fromFile, 1e-9 * std::fabs(fromFile) + 1e-9) << "band " << b;
    }

    // Only integer samples are compared here, so the expected int32 values need no truncation.
    if (expected.classType == MAT_C_UINT16) {
        std::unique_ptr<int32_t, decltype(&free)> whole(importMATFile(path.c_str()), &free);
        ASSERT_EQ(V, expected.rows);
        ASSERT_EQ(H, expected.columns);
        ASSERT_EQ(B, expected.bands);
        for (const auto& p : positions)
            EXPECT_EQ(whole.get()[p[2] * R * C + p[0] * C + p[1]],
                      static_cast<int32_t>(file_sample(var.get(), R, C, p[0], p[1], p[2])));
    }
}

INSTANTIATE_TEST_SUITE_P(Cubes, RealData, ::testing::ValuesIn(kRealCubes), [](const auto& info) {
    std::string name = info.param.file;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

}  // namespace
