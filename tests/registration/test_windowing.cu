// Blackman windowing of device cubes, against the window written out in the test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "cube_dimensions.h"
#include "device_buffer.h"
#include "random_values.h"
#include "windowing.h"

namespace {

std::vector<float> random_cube(int rows, int columns, int bands, unsigned seed) {
    return random_floats(static_cast<size_t>(rows) * columns * bands, seed, 1.0f, 1000.0f);
}

// 0.42 - 0.5 cos(2 pi i / (n - 1)) + 0.08 cos(4 pi i / (n - 1)), written from the window's
// definition with long double angles.
double reference_weight(int i, int n) {
    const long double angle = 2.0L * 3.14159265358979323846264338327950288L * i / (n - 1);
    return static_cast<double>(0.42L - 0.5L * std::cos(angle) + 0.08L * std::cos(2.0L * angle));
}

std::vector<float> blackman1_on_device(const std::vector<float>& cube, int rows, int columns, int bands) {
    float* d = upload(cube);
    LAUNCH(blackman1, dim3(iDivUp(rows, 16), iDivUp(columns, 16), 1), dim3(16, 16, 1))(d, rows, columns, bands);
    std::vector<float> out = download(d, cube.size());
    cudaFree(d);
    return out;
}

TEST(BlackmanWindow, FiveRowsGiveTheTextbookWeights) {
    const int rows = 5, columns = 5, bands = 1;
    const std::vector<float> ones(rows * columns, 1.0f);
    const std::vector<float> out = blackman1_on_device(ones, rows, columns, bands);
    const double w[] = {0.0, 0.34, 1.0, 0.34, 0.0};
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) EXPECT_NEAR(w[r] * w[c], out[r * columns + c], 1e-7) << r << "," << c;
}

TEST(BlackmanWindow, EverySampleCarriesItsPixelWeightForOddAndEvenSizes) {
    struct Size {
        int rows, columns, bands;
    };
    for (const Size s : {Size{7, 9, 3}, Size{8, 6, 2}, Size{33, 20, 4}, Size{17, 40, 1}}) {
        const std::vector<float> cube = random_cube(s.rows, s.columns, s.bands, s.rows * 100 + s.columns);
        const std::vector<float> out = blackman1_on_device(cube, s.rows, s.columns, s.bands);
        for (int b = 0; b < s.bands; ++b)
            for (int r = 0; r < s.rows; ++r)
                for (int c = 0; c < s.columns; ++c) {
                    const size_t i = (static_cast<size_t>(b) * s.rows + r) * s.columns + c;
                    const double expected = cube[i] * reference_weight(r, s.rows) * reference_weight(c, s.columns);
                    EXPECT_NEAR(expected, out[i], 1e-6 * cube[i] + 1e-12)
                        << s.rows << "x" << s.columns << " band " << b << " at " << r << "," << c;
                }
        // The border is zero up to double rounding of 0.42 - 0.5 + 0.08.
        for (int b = 0; b < s.bands; ++b)
            for (int r = 0; r < s.rows; ++r)
                for (int c = 0; c < s.columns; ++c) {
                    if (r != 0 && r != s.rows - 1 && c != 0 && c != s.columns - 1) continue;
                    const size_t i = (static_cast<size_t>(b) * s.rows + r) * s.columns + c;
                    EXPECT_LE(std::fabs(out[i]), 1e-15f * cube[i]) << r << "," << c;
                }
    }
}

TEST(BlackmanWindow, MiddleOfAnOddAxisKeepsFullWeight) {
    const int rows = 9, columns = 11, bands = 2;
    const std::vector<float> cube = random_cube(rows, columns, bands, 5);
    const std::vector<float> out = blackman1_on_device(cube, rows, columns, bands);
    for (int b = 0; b < bands; ++b) {
        const size_t centre = (static_cast<size_t>(b) * rows + rows / 2) * columns + columns / 2;
        EXPECT_FLOAT_EQ(cube[centre], out[centre]);
        // The middle row carries only the column weight.
        for (int c = 0; c < columns; ++c) {
            const size_t i = (static_cast<size_t>(b) * rows + rows / 2) * columns + c;
            EXPECT_NEAR(cube[i] * reference_weight(c, columns), out[i], 1e-6 * cube[i]);
        }
    }
}

TEST(BlackmanWindow, PairKernelMatchesTwoSingleLaunchesBitForBit) {
    const int rows = 37, columns = 29, bands = 5;
    const std::vector<float> cube1 = random_cube(rows, columns, bands, 1);
    const std::vector<float> cube2 = random_cube(rows, columns, bands, 2);
    float* d1 = upload(cube1);
    float* d2 = upload(cube2);
    LAUNCH(blackman2, dim3(iDivUp(rows, 16), iDivUp(columns, 16), 1), dim3(16, 16, 1))(d1, d2, rows, columns, bands);
    const std::vector<float> pair1 = download(d1, cube1.size());
    const std::vector<float> pair2 = download(d2, cube2.size());
    const std::vector<float> single1 = blackman1_on_device(cube1, rows, columns, bands);
    const std::vector<float> single2 = blackman1_on_device(cube2, rows, columns, bands);
    EXPECT_EQ(0, std::memcmp(pair1.data(), single1.data(), cube1.size() * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(pair2.data(), single2.data(), cube2.size() * sizeof(float)));
    EXPECT_NE(0, std::memcmp(pair1.data(), cube1.data(), cube1.size() * sizeof(float)));
    cudaFree(d1);
    cudaFree(d2);
}

TEST(BlackmanWindow, ZeroBandsLeaveTheBufferUntouched) {
    const int rows = 6, columns = 6;
    const std::vector<float> sentinel = random_cube(rows, columns, 1, 9);
    float* d1 = upload(sentinel);
    float* d2 = upload(sentinel);
    LAUNCH(blackman1, dim3(1, 1, 1), dim3(16, 16, 1))(d1, rows, columns, 0);
    LAUNCH(blackman2, dim3(1, 1, 1), dim3(16, 16, 1))(d1, d2, rows, columns, 0);
    EXPECT_EQ(sentinel, download(d1, sentinel.size()));
    EXPECT_EQ(sentinel, download(d2, sentinel.size()));
    cudaFree(d1);
    cudaFree(d2);
}

// The stage windows each cube with its own dimensions, in one launch when they agree.
TEST(BlackmanWindow, StageWindowsBothCubesWithTheirOwnSizes) {
    struct Run {
        int rows1, columns1, bands1, rows2, columns2, bands2;
    };
    for (const Run run : {Run{20, 24, 3, 20, 24, 3}, Run{20, 24, 3, 17, 31, 4}, Run{20, 24, 3, 20, 24, 2}}) {
        ROWS = run.rows1, COLUMNS = run.columns1, BANDS = run.bands1;
        ROWS2 = run.rows2, COLUMNS2 = run.columns2, BANDS2 = run.bands2;
        const std::vector<float> cube1 = random_cube(ROWS, COLUMNS, BANDS, 3);
        const std::vector<float> cube2 = random_cube(ROWS2, COLUMNS2, BANDS2, 4);
        float* d1 = upload(cube1);
        float* d2 = upload(cube2);
        window_cubes(d1, BANDS, d2, BANDS2);
        EXPECT_EQ(blackman1_on_device(cube1, ROWS, COLUMNS, BANDS), download(d1, cube1.size()));
        EXPECT_EQ(blackman1_on_device(cube2, ROWS2, COLUMNS2, BANDS2), download(d2, cube2.size()));
        cudaFree(d1);
        cudaFree(d2);
    }
}

}  // namespace
