// Blackman windowing of device cubes (applied by stage 2's centring pass, here with zero means),
// against the window written out in the test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "cube_dimensions.h"
#include "device_buffer.h"
#include "random_values.h"
#include "pca.h"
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

// The cube windowed in place by the centring pass of stage 2 with every band's mean 0.
std::vector<float> window_on_device(const std::vector<float>& cube, int rows, int columns, int bands) {
    float* d = upload(cube);
    float* d_means = upload(std::vector<float>(bands, 0.0f));
    double* d_window = upload_window(rows, columns);
    const int pixels = rows * columns;
    LAUNCH(centreChunk, dim3(1, bands, 1), dim3(iDivUp(pixels, 256), 1, 1))(d, pixels, d_window, d_means, nullptr,
                                                                         nullptr, nullptr, rows, columns, 0, pixels,
                                                                         0.0);
    std::vector<float> out = download(d, cube.size());
    cudaFree(d_window);
    cudaFree(d_means);
    cudaFree(d);
    return out;
}

TEST(BlackmanWindow, FiveRowsGiveTheTextbookWeights) {
    const int rows = 5, columns = 5, bands = 1;
    const std::vector<float> ones(rows * columns, 1.0f);
    const std::vector<float> out = window_on_device(ones, rows, columns, bands);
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
        const std::vector<float> out = window_on_device(cube, s.rows, s.columns, s.bands);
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
    const std::vector<float> out = window_on_device(cube, rows, columns, bands);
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

}  // namespace
