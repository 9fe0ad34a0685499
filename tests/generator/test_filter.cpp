#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "filter.h"
#include "pv_cube.h"

namespace {

constexpr int32_t kNoData = std::numeric_limits<int32_t>::min();

// Direct n x n window over the clamped neighbourhood, summed in 64 bits over its samples that are
// not no-data; a no-data sample stays no-data.
std::vector<int32_t> reference_mean(const std::vector<int32_t>& cube, int n) {
    std::vector<int32_t> out(cube.size());
    const int half = (n - 1) / 2;
    for (int k = 0; k < B; ++k)
        for (int i = 0; i < V; ++i)
            for (int j = 0; j < H; ++j) {
                long long sum = 0, count = 0;
                for (int dy = 0; dy < n; ++dy)
                    for (int dx = 0; dx < n; ++dx) {
                        const int r = std::clamp(i - half + dy, 0, V - 1);
                        const int c = std::clamp(j - half + dx, 0, H - 1);
                        if (cube[pv(r, c, k)] == kNoData) continue;
                        sum += cube[pv(r, c, k)];
                        ++count;
                    }
                out[pv(i, j, k)] = cube[pv(i, j, k)] == kNoData ? kNoData : static_cast<int32_t>(sum / count);
            }
    return out;
}

}  // namespace

TEST(MeanFilter, SideChosenByScale) {
    struct Case {
        double scale;
        int side;
    };
    const Case cases[] = {{0.01, 9},  {0.1, 9},  {0.16, 9},  {0.16666666666666666, 7}, {0.2, 7}, {0.24, 7},
                          {0.25, 5},  {0.3, 5},  {0.49, 5},  {0.5, 3},                 {0.8, 3}, {0.999, 3},
                          {1.0, 0},   {1.5, 0},  {10.0, 0}};
    for (const Case& c : cases) EXPECT_EQ(filter_side_for_scale(c.scale), c.side) << "scale " << c.scale;
}

TEST(MeanFilter, SingleSamplesAmidZeros) {
    struct Case {
        std::string name;
        int row, column;
        int32_t value;
        std::vector<int32_t> expected;  // 5 x 5, row after row
    };
    const std::vector<int32_t> zeros(25, 0);
    const Case cases[] = {
        {"9 in the middle", 2, 2, 9, {0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 1, 1, 1, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0}},
        {"8 truncates to 0", 2, 2, 8, zeros},
        {"-8 truncates toward 0", 1, 3, -8, zeros},
        {"9 in a corner repeats at the edges", 0, 0, 9,
         {4, 2, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Band 0 holds the picture, band 1 a constant, band 2 the negated picture: truncation
        // toward zero makes its mean the negated mean, and no band may leak into another.
        std::vector<int32_t> cube = pv_cube(5, 5, 3);
        for (int i = 0; i < V; ++i)
            for (int j = 0; j < H; ++j) cube[pv(i, j, 1)] = 1000;
        cube[pv(c.row, c.column, 0)] = c.value;
        cube[pv(c.row, c.column, 2)] = -c.value;
        filtrado_medio(cube.data(), 3);
        for (int i = 0; i < V; ++i)
            for (int j = 0; j < H; ++j) {
                ASSERT_EQ(cube[pv(i, j, 0)], c.expected[i * 5 + j]) << "row " << i << " column " << j;
                ASSERT_EQ(cube[pv(i, j, 1)], 1000) << "row " << i << " column " << j;
                ASSERT_EQ(cube[pv(i, j, 2)], -c.expected[i * 5 + j]) << "row " << i << " column " << j;
            }
    }
}

TEST(MeanFilter, MatchesTheDirectWindowMean) {
    struct Case {
        int rows, columns, bands, n;
    };
    const Case cases[] = {{11, 13, 20, 3}, {11, 13, 20, 5}, {12, 9, 33, 7}, {10, 14, 16, 9},
                          {3, 4, 17, 9},   {1, 1, 1, 3},    {6, 2, 5, 5},   {40, 30, 1, 3}};
    unsigned seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.columns) + " x " + std::to_string(c.bands) +
                     ", side " + std::to_string(c.n));
        std::vector<int32_t> cube = random_pv_cube(c.rows, c.columns, c.bands, -1000000, 1000000, seed++);
        const std::vector<int32_t> expected = reference_mean(cube, c.n);
        filtrado_medio(cube.data(), c.n);
        EXPECT_EQ(cube, expected);
    }
}

// INT32_MAX samples make window sums far outside int32, which must still give the exact mean;
// INT32_MIN (what NaN, infinite and out-of-range values read as) is no-data beside them.
TEST(MeanFilter, ExtremeSamplesGiveTheExactMean) {
    const int32_t lowest = std::numeric_limits<int32_t>::min(), highest = std::numeric_limits<int32_t>::max();
    for (const int n : {3, 9}) {
        SCOPED_TRACE("side " + std::to_string(n));
        std::vector<int32_t> cube = random_pv_cube(12, 11, 5, -1000, 1000, 7);
        for (int i = 0; i < V; ++i)
            for (int j = 0; j < H; ++j) {
                cube[pv(i, j, 0)] = lowest;
                cube[pv(i, j, 1)] = highest;
                cube[pv(i, j, 2)] = (i + j) % 2 ? lowest : highest;
                if ((i * 7 + j) % 5 == 0) cube[pv(i, j, 3)] = lowest;
            }
        const std::vector<int32_t> expected = reference_mean(cube, n);
        filtrado_medio(cube.data(), n);
        EXPECT_EQ(cube, expected);
        EXPECT_EQ(cube[pv(5, 5, 0)], lowest);
        EXPECT_EQ(cube[pv(5, 5, 1)], highest);
    }
}

// No-data (INT32_MIN) is not smoothed into its neighbours: it stays one no-data sample, and the
// means around it are taken over the window's valid samples. Band 1 has none and keeps the
// plain n x n mean.
TEST(MeanFilter, NoDataStaysOneSampleAndTheMeansAroundItLeaveItOut) {
    struct Case {
        std::string name;
        int n;
        std::vector<std::pair<int, int>> nodata;  // (row, column) in band 0
    };
    const Case cases[] = {
        {"one sample, side 3", 3, {{4, 5}}},
        {"one sample, side 9", 9, {{4, 5}}},
        {"a corner", 5, {{0, 0}}},
        {"a row of them", 3, {{6, 0}, {6, 1}, {6, 2}, {6, 3}, {6, 4}, {6, 5}, {6, 6}, {6, 7}, {6, 8}, {6, 9}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int32_t> cube = random_pv_cube(11, 10, 2, 1000, 2000, 3);
        for (const auto& [r, col] : c.nodata) cube[pv(r, col, 0)] = kNoData;
        const std::vector<int32_t> expected = reference_mean(cube, c.n);
        filtrado_medio(cube.data(), c.n);
        EXPECT_EQ(cube, expected);
        // Every other sample of band 0 is a mean of samples between 1000 and 2000.
        long nodata = 0;
        for (int i = 0; i < V; ++i)
            for (int j = 0; j < H; ++j) {
                const int32_t v = cube[pv(i, j, 0)];
                if (v == kNoData) ++nodata;
                else EXPECT_TRUE(v >= 1000 && v <= 2000) << v << " at " << i << "," << j;
            }
        EXPECT_EQ(nodata, static_cast<long>(c.nodata.size()));
    }
}
