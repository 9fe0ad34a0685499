// warpgen_out.json: the transform warpgen made its cube with, in the convention of ZOTAGPU --json's
// matrix (an output pixel to the input's pixel it shows), checked against the known similarity,
// against the output's own samples and against what ZOTAGPU finds on the pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "cube_pairs.h"
#include "process.h"
#include "python_json.h"
#include "readmat_libmatio.h"

namespace {

constexpr int kSide = 256;  // makescene's scene, as the demo's
constexpr int kBands = 16;
// warpgen smooths a shrink by a scale from 0.5 to 1 with a 3 x 3 mean (truncated to a whole number).
constexpr int kShrinkMean = 3;
// That truncation and the final rounding move a resampled sample by less than this.
constexpr double kSampleTolerance = 2.0;
// Pixels this close to the input's edge are sampled with repeated borders: left out.
constexpr int kEdge = 3;

// The leaves' matrix, [row][column].
void matrix_of(const std::map<std::string, std::string>& leaves, double matrix[2][3]) {
    for (int row = 0; row < 2; ++row)
        for (int column = 0; column < 3; ++column) {
            const std::string name = "matrix." + std::to_string(row) + "." + std::to_string(column);
            EXPECT_EQ(leaves.count(name), 1u) << name;
            matrix[row][column] = leaves.count(name) ? std::stod(leaves.at(name)) : NAN;
        }
}

// Band `band` of the cube smoothed by an n x n mean, truncated, borders repeated.
Cube mean_filtered(const Cube& cube, int band, int n) {
    Cube filtered = make_cube(cube.rows, cube.columns, 1);
    for (int r = 0; r < cube.rows; ++r)
        for (int c = 0; c < cube.columns; ++c) {
            double sum = 0.0;
            for (int i = -n / 2; i <= n / 2; ++i)
                for (int j = -n / 2; j <= n / 2; ++j)
                    sum += cube.at(band, std::clamp(r + i, 0, cube.rows - 1), std::clamp(c + j, 0, cube.columns - 1));
            filtered.at(0, r, c) = static_cast<float>(std::trunc(sum / (n * n)));
        }
    return filtered;
}

TEST(WarpgenTransform, TheJsonMatrixIsTheTransformOfTheCubeAndWhatZotagpuFinds) {
    TempDir dir;
    ASSERT_EQ(run_program(MAKESCENE_BIN, {"scene.mat", std::to_string(kSide), std::to_string(kSide),
                                          std::to_string(kBands)},
                          dir.path())
                  .status,
              0);
    const Cube scene = load_cube(dir.file("scene.mat"), kBands);
    const int band = kBands / 2;
    struct Case {
        double scale;
        int angle;
    };
    const Case cases[] = {{0.9, 30}, {0.7, 0}, {1.3, 100}, {0.8, 250}, {1.1, -20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.scale) + " " + std::to_string(c.angle));
        const ProcessResult made =
            run_program(WARPGEN_BIN, {"scene.mat", std::to_string(c.scale), std::to_string(c.angle)}, dir.path());
        ASSERT_EQ(made.status, 0) << made.out << made.err;
        const std::string json = read_file(dir.file("warpgen_out.json"));
        std::map<std::string, std::string> leaves;
        std::string problem;
        ASSERT_TRUE(json_leaves(json, &leaves, &problem)) << problem << json;
        EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 1) << json;
        EXPECT_DOUBLE_EQ(std::stod(leaves["scale"]), c.scale);
        EXPECT_EQ(leaves["angle"], std::to_string(c.angle));
        double matrix[2][3];
        matrix_of(leaves, matrix);

        // The known similarity: a = d = cos(angle) / scale, c = -b = sin(angle) / scale.
        const double radians = c.angle * kPi / 180.0;
        EXPECT_NEAR(matrix[0][0], std::cos(radians) / c.scale, 1e-9);
        EXPECT_NEAR(matrix[0][1], -std::sin(radians) / c.scale, 1e-9);
        EXPECT_NEAR(matrix[1][0], std::sin(radians) / c.scale, 1e-9);
        EXPECT_NEAR(matrix[1][1], std::cos(radians) / c.scale, 1e-9);

        // The crop is the output's size, and every output pixel is the input resampled where the
        // matrix sends it.
        int rows = 0, columns = 0, bands = 0;
        float* output = importMATFile(dir.file("warpgen_out.mat").c_str(), &rows, &columns, &bands);
        ASSERT_NE(output, nullptr);
        EXPECT_EQ(leaves["crop.rows"], std::to_string(rows));
        EXPECT_EQ(leaves["crop.columns"], std::to_string(columns));
        const Cube source = c.scale < 1.0 ? mean_filtered(scene, band, kShrinkMean) : select_bands(scene, {band});
        int compared = 0;
        double worst = 0.0;
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < columns; ++x) {
                const double sx = matrix[0][0] * x + matrix[0][1] * y + matrix[0][2];
                const double sy = matrix[1][0] * x + matrix[1][1] * y + matrix[1][2];
                if (sx < kEdge || sy < kEdge || sx > kSide - 1 - kEdge || sy > kSide - 1 - kEdge) continue;
                const float sample = output[(static_cast<size_t>(band) * rows + y) * columns + x];
                worst = std::max(worst, std::fabs(sample - bicubic(source, 0, sy, sx)));
                ++compared;
            }
        free(output);
        EXPECT_GT(compared, rows * columns / 2);
        EXPECT_LE(worst, kSampleTolerance);

        // ZOTAGPU's --json matrix on the pair is the same map: its linear part within a percent,
        // the output's corners and centre sent within a pixel of where warpgen's matrix sends them.
        const ProcessResult found =
            run_program(ZOTAGPU_BIN, {"scene.mat", "warpgen_out.mat", "--subpixel", "--json"}, dir.path());
        ASSERT_EQ(found.status, 0) << found.out << found.err;
        std::map<std::string, std::string> answer;
        ASSERT_TRUE(json_leaves(found.out, &answer, &problem)) << problem << found.out;
        double registration[2][3];
        matrix_of(answer, registration);
        for (int row = 0; row < 2; ++row)
            for (int column = 0; column < 2; ++column)
                EXPECT_NEAR(registration[row][column], matrix[row][column], 0.01 / c.scale) << found.out << json;
        const double points[5][2] = {{0, 0}, {columns - 1.0, 0}, {0, rows - 1.0}, {columns - 1.0, rows - 1.0},
                                     {(columns - 1) / 2.0, (rows - 1) / 2.0}};
        for (const auto& p : points) {
            const double dx = (registration[0][0] - matrix[0][0]) * p[0] + (registration[0][1] - matrix[0][1]) * p[1] +
                              registration[0][2] - matrix[0][2];
            const double dy = (registration[1][0] - matrix[1][0]) * p[0] + (registration[1][1] - matrix[1][1]) * p[1] +
                              registration[1][2] - matrix[1][2];
            EXPECT_LE(std::hypot(dx, dy), 1.0) << p[0] << "," << p[1] << " " << found.out << json;
        }
    }
}

}  // namespace
