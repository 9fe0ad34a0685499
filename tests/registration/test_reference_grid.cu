// The registered target on the reference's grid: against a direct evaluation of the map and the
// cubic on the host, and on transforms whose answer is exact (whole shifts, quarter turns).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "random_values.h"
#include "reference_grid.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Keys' cubic convolution kernel, a = -0.5, written from its definition.
double keys(double x) {
    x = std::fabs(x);
    if (x < 1.0) return 1.5 * x * x * x - 2.5 * x * x + 1.0;
    if (x < 2.0) return -0.5 * x * x * x + 2.5 * x * x - 4.0 * x + 2.0;
    return 0.0;
}

// The matrix of a similarity: target (x, y) lands on scale R(angle) (x, y) + (tx, ty), R as the
// registration's matrix has it ([[c, s], [-s, c]]).
void similarity(double scale, double degrees, double tx, double ty, double matrix[2][3]) {
    const double c = scale * std::cos(degrees * kPi / 180.0), s = scale * std::sin(degrees * kPi / 180.0);
    const double m[2][3] = {{c, s, tx}, {-s, c, ty}};
    for (int r = 0; r < 2; ++r)
        for (int k = 0; k < 3; ++k) matrix[r][k] = m[r][k];
}

// A plane of the target at reference pixel (x, y), solving the matrix for the target position
// (Cramer's rule) and summing the 16 taps of Keys' kernel; NaN when a tap of weight not 0 is
// outside or not finite.
double direct_sample(const std::vector<float>& plane, int rows, int columns, const double m[2][3], int x, int y) {
    const double det = m[0][0] * m[1][1] - m[0][1] * m[1][0];
    const double u = x - m[0][2], v = y - m[1][2];
    const double tx = (u * m[1][1] - m[0][1] * v) / det;
    const double ty = (m[0][0] * v - m[1][0] * u) / det;
    double sum = 0.0;
    for (int row = static_cast<int>(std::floor(ty)) - 1; row <= static_cast<int>(std::floor(ty)) + 2; ++row)
        for (int column = static_cast<int>(std::floor(tx)) - 1; column <= static_cast<int>(std::floor(tx)) + 2;
             ++column) {
            const double weight = keys(tx - column) * keys(ty - row);
            if (weight == 0.0) continue;
            if (row < 0 || row >= rows || column < 0 || column >= columns) return kNaN;
            const float sample = plane[static_cast<size_t>(row) * columns + column];
            if (!std::isfinite(sample)) return kNaN;
            sum += weight * sample;
        }
    return sum;
}

std::vector<float> on_reference_grid(const std::vector<float>& target, int rows, int columns, int bands,
                                     const double matrix[2][3], int gridRows, int gridColumns) {
    std::vector<float> registered(static_cast<size_t>(gridRows) * gridColumns * bands, -777.0f);
    register_on_reference_grid(target.data(), rows, columns, bands, matrix, gridRows, gridColumns, registered.data());
    return registered;
}

// Fractional samples (no truncation), a no-data sample and an infinite one, under similarities
// that shrink, magnify and turn past 180 degrees onto grids larger and smaller than the target.
TEST(ReferenceGrid, MatchesADirectEvaluationOfTheMapAndTheCubic) {
    constexpr int kRows = 23, kColumns = 31, kBands = 2;
    std::vector<float> target = random_floats(static_cast<size_t>(kRows) * kColumns * kBands, 5, -50.0f, 50.0f);
    target[7 * kColumns + 11] = kNaN;
    target[kRows * kColumns + 15 * kColumns + 20] = std::numeric_limits<float>::infinity();
    struct Case {
        double scale, angle, tx, ty;
        int gridRows, gridColumns;
    };
    const Case cases[] = {
        {0.8, 27.0, 6.3, 9.7, 29, 26},
        {1.3, -12.0, -4.2, 3.1, 20, 45},
        {1.0, 200.0, 33.5, 24.25, 27, 35},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("scale " + std::to_string(c.scale) + ", angle " + std::to_string(c.angle));
        double matrix[2][3];
        similarity(c.scale, c.angle, c.tx, c.ty, matrix);
        const std::vector<float> got = on_reference_grid(target, kRows, kColumns, kBands, matrix, c.gridRows,
                                                         c.gridColumns);
        int noData = 0, covered = 0;
        for (int b = 0; b < kBands; ++b) {
            const std::vector<float> plane(target.begin() + b * kRows * kColumns,
                                           target.begin() + (b + 1) * kRows * kColumns);
            for (int y = 0; y < c.gridRows; ++y)
                for (int x = 0; x < c.gridColumns; ++x) {
                    const double expected = direct_sample(plane, kRows, kColumns, matrix, x, y);
                    const float v = got[(static_cast<size_t>(b) * c.gridRows + y) * c.gridColumns + x];
                    const std::string where = std::to_string(b) + " " + std::to_string(y) + " " + std::to_string(x);
                    if (std::isnan(expected)) {
                        EXPECT_TRUE(std::isnan(v)) << where;
                        ++noData;
                    } else {
                        EXPECT_NEAR(v, expected, 1e-4 * (1.0 + std::fabs(expected))) << where;
                        ++covered;
                    }
                }
        }
        EXPECT_GT(noData, 0);
        EXPECT_GT(covered, c.gridRows * c.gridColumns / 4);
    }
}

// Whole shifts and quarter turns (their matrices as cos and sin give them, not rounded) move every
// sample exactly: a no-data sample makes its own pixel no-data and no other. Whole-number cubes come
// back as whole numbers: a shift by half a pixel truncates toward zero.
TEST(ReferenceGrid, WholeShiftsAndQuarterTurnsMoveSamplesExactly) {
    constexpr int kRows = 9, kColumns = 13;
    std::vector<float> target(kRows * kColumns);
    for (size_t i = 0; i < target.size(); ++i) target[i] = static_cast<float>(static_cast<int>(i * 37 % 101) - 50);
    target[4 * kColumns + 6] = kNaN;
    // Where reference pixel (x, y) takes its sample, or (-1, -1) outside the target.
    struct Case {
        const char* what;
        double angle, tx, ty;
        int gridRows, gridColumns;
        int (*sourceX)(int x, int y);
        int (*sourceY)(int x, int y);
    };
    const Case cases[] = {
        {"identity", 0.0, 0.0, 0.0, kRows, kColumns, [](int x, int) { return x; }, [](int, int y) { return y; }},
        {"shift (3, -2)", 0.0, 3.0, -2.0, 11, 12, [](int x, int) { return x - 3; }, [](int, int y) { return y + 2; }},
        // Target (x, y) lands on (y, kColumns - 1 - x): the grid is the target turned.
        {"quarter turn", 90.0, 0.0, kColumns - 1.0, kColumns, kRows, [](int, int y) { return kColumns - 1 - y; },
         [](int x, int) { return x; }},
        {"half turn", 180.0, kColumns - 1.0, kRows - 1.0, kRows, kColumns,
         [](int x, int) { return kColumns - 1 - x; }, [](int, int y) { return kRows - 1 - y; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        double matrix[2][3];
        similarity(1.0, c.angle, c.tx, c.ty, matrix);
        const std::vector<float> got = on_reference_grid(target, kRows, kColumns, 1, matrix, c.gridRows,
                                                         c.gridColumns);
        for (int y = 0; y < c.gridRows; ++y)
            for (int x = 0; x < c.gridColumns; ++x) {
                const int sx = c.sourceX(x, y), sy = c.sourceY(x, y);
                const bool inside = sx >= 0 && sx < kColumns && sy >= 0 && sy < kRows;
                const float v = got[static_cast<size_t>(y) * c.gridColumns + x];
                const std::string where = std::to_string(y) + " " + std::to_string(x);
                if (!inside || std::isnan(target[sy * kColumns + sx])) EXPECT_TRUE(std::isnan(v)) << where;
                else EXPECT_EQ(v, target[sy * kColumns + sx]) << where;
            }
    }
    // Half a pixel to the right: the cubic's taps of -1/16, 9/16, 9/16, -1/16 (exact in float),
    // truncated; the columns whose taps reach outside the target are no-data.
    double matrix[2][3];
    similarity(1.0, 0.0, 0.5, 0.0, matrix);
    const std::vector<float> got = on_reference_grid(target, kRows, kColumns, 1, matrix, kRows, kColumns);
    for (int x = 0; x < kColumns; ++x) {
        const std::vector<float> row(target.begin(), target.begin() + kColumns);
        const double expected = direct_sample(row, 1, kColumns, matrix, x, 0);
        if (std::isnan(expected)) EXPECT_TRUE(std::isnan(got[x])) << x;
        else EXPECT_EQ(got[x], std::trunc(static_cast<float>(expected))) << x;
    }
}

}  // namespace
