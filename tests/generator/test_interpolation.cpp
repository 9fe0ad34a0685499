/*
 * Checks the samplers bicubica, bilineal and bicercana at whole, fractional and outside positions.
 * Random cubes are compared with double-precision references that evaluate the interpolation
 * formulas directly and are rounded with std::lround; small hand-made pictures pin undershoot,
 * ties and borders. Each test makes its cube first, because that sets the V, H and B that pv, the
 * loops and the position ranges rely on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "interpolation.h"
#include "pv_cube.h"

namespace {

using Sampler = int32_t (*)(const int32_t*, int, double, double);

struct NamedSampler {
    const char* name;
    Sampler sample;
};

// The three share one signature, cube, band, x, y, so a test can run the same positions through
// each; x is the column and comes before y, the row.
const NamedSampler kSamplers[] = {{"bicubica", bicubica}, {"bilineal", bilineal}, {"bicercana", bicercana}};

// Keys cubic convolution kernel with a = -0.5, written as weights of the distance.
double keys_weight(double d) {
    const double a = -0.5;
    d = std::fabs(d);
    // The pieces meet at distance 1, where both give 0, and the outer one reaches 0 at distance 2.
    // At 0.5 the weight is 0.1875 - 0.625 + 1 = 0.5625, at 1.5 it is -0.0625.
    if (d <= 1) return (a + 2) * d * d * d - (a + 3) * d * d + 1;
    if (d < 2) return a * d * d * d - 5 * a * d * d + 8 * a * d - 4 * a;
    return 0;
}

double reference_bicubic(const std::vector<int32_t>& cube, int band, double x, double y) {
    const int fx = static_cast<int>(std::floor(x)), fy = static_cast<int>(std::floor(y));
    double sum = 0;
    // Reads 4 x 4 samples without clamping, so the caller must keep x in [1, H - 2) and y in [1, V
    // - 2).
    for (int r = fy - 1; r <= fy + 2; ++r)
        for (int c = fx - 1; c <= fx + 2; ++c) sum += keys_weight(x - c) * keys_weight(y - r) * cube[pv(r, c, band)];
    return sum;
}

double reference_bilinear(const std::vector<int32_t>& cube, int band, double x, double y) {
    const int fx = static_cast<int>(std::floor(x)), fy = static_cast<int>(std::floor(y));
    const double t = x - fx, u = y - fy;
    // Needs the next row and column as well, so x must stay below H - 1 and y below V - 1.
    return (1 - t) * (1 - u) * cube[pv(fy, fx, band)] + t * (1 - u) * cube[pv(fy, fx + 1, band)] +
           (1 - t) * u * cube[pv(fy + 1, fx, band)] + t * u * cube[pv(fy + 1, fx + 1, band)];
}

// Rounded reference, or nothing when it sits too close to a rounding tie to decide.
bool decidable(double value) { return std::fabs(value - std::floor(value) - 0.5) > 1e-6; }

}  // namespace

TEST(Samplers, WholePositionsReturnTheSampleInEveryStage) {
    std::vector<int32_t> cube = random_pv_cube(6, 7, 2, -1000, 1000, 11);
    for (const NamedSampler& sampler : kSamplers)
        for (int r = 0; r < V; ++r)
            for (int c = 0; c < H; ++c)
                for (int k = 0; k < B; ++k)
                    ASSERT_EQ(sampler.sample(cube.data(), k, c, r), cube[pv(r, c, k)])
                        << sampler.name << " at row " << r << " column " << c << " band " << k;
}

TEST(Samplers, BicubicUndershootIsKeptAndTheBorderFallsBackToBilinear) {
    std::vector<int32_t> cube = pv_cube(5, 6, 1);
    for (int r = 0; r < V; ++r) cube[pv(r, 0, 0)] = 100;
    for (double y : {1.0, 2.0, 1.25}) {
        // Only column 0 is nonzero and it lies 1.5 away: 100 * -0.0625 = -6.25, rounded to -6 and
        // not clamped to 0. The rows are all alike, so y makes no difference.
        EXPECT_EQ(bicubica(cube.data(), 0, 1.5, y), -6) << "y " << y;
        // The 4 x 4 neighbourhood would need column -1, so the result is the bilinear 0.5 * 100 =
        // 50; the cubic weight would have given another value.
        EXPECT_EQ(bicubica(cube.data(), 0, 0.5, y), 50) << "y " << y;
        EXPECT_EQ(bilineal(cube.data(), 0, 0.5, y), 50) << "y " << y;
        EXPECT_EQ(bilineal(cube.data(), 0, 1.5, y), 0) << "y " << y;
    }
}

TEST(Samplers, BicubicMatchesCubicConvolutionInTheInterior) {
    std::vector<int32_t> cube = random_pv_cube(9, 10, 3, -500, 500, 5);
    std::mt19937 engine(7);
    std::uniform_real_distribution<double> column(1.0, H - 2.0), row(1.0, V - 2.0);
    int compared = 0;
    for (int n = 0; n < 400; ++n) {
        const double x = column(engine), y = row(engine);
        const int band = n % B;
        const double expected = reference_bicubic(cube, band, x, y);
        if (!decidable(expected)) continue;
        ASSERT_EQ(bicubica(cube.data(), band, x, y), std::lround(expected)) << "x " << x << " y " << y;
        ++compared;
    }
    // Keeps the skipping of near ties from emptying the test: fewer than 10 of the 400 positions
    // may be left out.
    EXPECT_GT(compared, 390);
}

TEST(Samplers, BilinearStageMatchesTheWeightedCorners) {
    std::vector<int32_t> cube = random_pv_cube(7, 8, 2, -500, 500, 9);
    std::mt19937 engine(3);
    std::uniform_real_distribution<double> edge(0.0, 1.0), row(0.0, V - 1.0), column(0.0, H - 1.0);
    for (int n = 0; n < 300; ++n) {
        // Column 0 to 1 is too close to the border for the 4 x 4 neighbourhood.
        const double x = edge(engine), y = row(engine);
        const int band = n % B;
        const double expected = reference_bilinear(cube, band, x, y);
        if (decidable(expected)) {
            ASSERT_EQ(bicubica(cube.data(), band, x, y), std::lround(expected)) << "x " << x << " y " << y;
        }
        const double xi = column(engine);
        const double inner = reference_bilinear(cube, band, xi, y);
        if (decidable(inner)) {
            ASSERT_EQ(bilineal(cube.data(), band, xi, y), std::lround(inner)) << "x " << xi << " y " << y;
        }
    }
}

TEST(Samplers, PositionsOutsideTheImageGiveZero) {
    std::vector<int32_t> cube = pv_cube(5, 6, 2, 7);
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double x, y;
        int32_t expected;
    };
    // A position counts as inside when it rounds to a sample: with 6 columns x may run from just
    // above -0.5 to just below 5.5, as halves round away from zero to -1 and 6. The huge values
    // lie beyond int32, where a plain conversion to int would be undefined. All samples are 7, so
    // 0 can only mean outside.
    const Case cases[] = {
        {1e300, 2, 0},          {2, 1e300, 0},         {-1e300, 2, 0},       {2, -1e300, 0},
        {nan, 2, 0},            {2, nan, 0},           {nan, nan, 0},        {-inf, 2, 0},
        {2, inf, 0},            {inf, -inf, 0},        {2147483648.0, 2, 0}, {-2147483649.0, 2, 0},
        {2, 4294967296.5, 0},   {-2.0, 2, 0},          {-0.5, 2, 0},         {-0.49, 2, 7},
        {5.5, 2, 0},            {5.49, 2, 7},          {2, 4.5, 0},          {2, 4.49, 7},
        {2, -0.5, 0},           {2, -0.49, 7},         {-0.49, -0.49, 7},    {5.49, 4.49, 7},
    };
    for (const NamedSampler& sampler : kSamplers)
        for (const Case& c : cases)
            for (int k = 0; k < B; ++k)
                EXPECT_EQ(sampler.sample(cube.data(), k, c.x, c.y), c.expected)
                    << sampler.name << " x " << c.x << " y " << c.y;
}

TEST(Samplers, NearestRoundsHalvesAwayFromZero) {
    std::vector<int32_t> cube = pv_cube(4, 5, 1);
    for (int r = 0; r < V; ++r)
        for (int c = 0; c < H; ++c) cube[pv(r, c, 0)] = 10 * r + c;
    // Each value spells its row and column. Column 2.5 goes to 3 and row 1.5 to 2, giving 23;
    // rounding halves to even would give 22.
    EXPECT_EQ(bicercana(cube.data(), 0, 2.5, 1.5), 23);
    EXPECT_EQ(bicercana(cube.data(), 0, 2.49, 1.51), 22);
    EXPECT_EQ(bicercana(cube.data(), 0, 3.5, 2.5), 34);
    // Last column: neither the bicubic nor the bilinear stage applies.
    EXPECT_EQ(bicubica(cube.data(), 0, 4.3, 1.0), 14);
    // Column 4.3 rounds to 4 and row 3.2 to 3, hence 34.
    EXPECT_EQ(bilineal(cube.data(), 0, 4.3, 3.2), 34);
}
