/*
 * Reads one band of an int32 cube at a fractional position, x along columns and y along rows. Each
 * entry point settles far positions as 0, then uses the widest stage whose samples all lie inside
 * the band: 4 x 4 for cubic, 2 x 2 for bilinear, one for nearest. Near a border the result
 * therefore steps down to a simpler stage instead of reading outside the cube.
 */
#include "interpolation.h"

#include <cmath>
#include <cstddef>

#include "generator_dims.h"

namespace {

// A position two pixels or more beyond the border reaches no sample in any stage, so it
// is settled before floor or round are converted to int (NaN fails the test too).
bool within_reach(double x, double y) {
    return x > -2.0 && x < H + 2.0 && y > -2.0 && y < V + 2.0;
}

// Indices are not checked here: callers test them first.
int32_t at(const int32_t* cube, int band, int column, int row) {
    return cube[(static_cast<size_t>(row) * H + column) * B + band];
}

double s(const int32_t* cube, int band, int column, int row) { return at(cube, band, column, row); }

// Cubic convolution with a = -0.5 through p0..p3 at fraction f past p1.
double catmull_rom(double p0, double p1, double p2, double p3, double f) {
    // Gives p1 at f = 0 and p2 at f = 1, but may overshoot between them: 0, 100, 100, 0 at f = 0.5
    // gives 112.5.
    return p1 + f * (0.5 * p2 - 0.5 * p0) + f * f * (p0 - 2.5 * p1 + 2.0 * p2 - 0.5 * p3) +
           f * f * f * (1.5 * p1 - 0.5 * p0 - 1.5 * p2 + 0.5 * p3);
}

int32_t nearest_stage(const int32_t* cube, int band, double x, double y) {
    // Halves round away from zero, so -0.4 reads column 0 while -0.5 becomes -1 and yields 0.
    const int rx = static_cast<int>(std::round(x));
    const int ry = static_cast<int>(std::round(y));
    if (rx >= 0 && rx < H && ry >= 0 && ry < V) return at(cube, band, rx, ry);
    return 0;
}

bool bilinear_applies(int fx, int fy) { return fx >= 0 && fx + 1 < H && fy >= 0 && fy + 1 < V; }

int32_t bilinear_stage(const int32_t* cube, int band, int fx, int fy, double x, double y) {
    const double left = fx + 1 - x, right = x - fx;
    const double value = (s(cube, band, fx, fy) * left + s(cube, band, fx + 1, fy) * right) * (fy + 1 - y) +
                         (s(cube, band, fx, fy + 1) * left + s(cube, band, fx + 1, fy + 1) * right) * (y - fy);
    return static_cast<int32_t>(std::round(value));
}

}  // namespace

int32_t bicubica(const int32_t* cube, int band, double x, double y) {
    if (!within_reach(x, y)) return 0;
    const int fx = static_cast<int>(std::floor(x));
    const int fy = static_cast<int>(std::floor(y));
    // With H = 10, and y well inside, x = 7.9 is cubic, 8.5 bilinear, 9.3 reads column 9 and 9.6
    // gives 0.
    if (fx - 1 >= 0 && fx + 2 < H && fy - 1 >= 0 && fy + 2 < V) {
        const double t = x - fx;
        double q[4];
        for (int m = 0; m < 4; ++m) {
            const int row = fy - 1 + m;
            q[m] = catmull_rom(s(cube, band, fx - 1, row), s(cube, band, fx, row), s(cube, band, fx + 1, row),
                               s(cube, band, fx + 2, row), t);
        }
        // The row results stay doubles, so rounding happens once.
        return static_cast<int32_t>(std::round(catmull_rom(q[0], q[1], q[2], q[3], y - fy)));
    }
    if (bilinear_applies(fx, fy)) return bilinear_stage(cube, band, fx, fy, x, y);
    return nearest_stage(cube, band, x, y);
}

int32_t bilineal(const int32_t* cube, int band, double x, double y) {
    if (!within_reach(x, y)) return 0;
    const int fx = static_cast<int>(std::floor(x));
    const int fy = static_cast<int>(std::floor(y));
    if (bilinear_applies(fx, fy)) return bilinear_stage(cube, band, fx, fy, x, y);
    return nearest_stage(cube, band, x, y);
}

int32_t bicercana(const int32_t* cube, int band, double x, double y) {
    if (!within_reach(x, y)) return 0;
    return nearest_stage(cube, band, x, y);
}
