/*
 * Makes image cubes whose relative rotation, scale and placement are known, and measures how well
 * a registered band agrees with its reference. A cube is loaded from a MAT file or grown from
 * seeded noise, then resampled, cut, framed or mirrored; each of these steps returns a new cube
 * and leaves its source as it was. Zero carries a meaning across the functions: framed leaves it
 * around the cube, and overlap_correlation takes it for a sample that was not filled. Band numbers
 * and crop windows count from 0 and must lie within the source cube.
 */
#include "cube_pairs.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>

#include "readmat_libmatio.h"

Cube make_cube(int rows, int columns, int bands) {
    Cube cube;
    cube.rows = rows, cube.columns = columns, cube.bands = bands;
    // The cast comes first so that the whole product is computed in size_t; 2000 x 2000 x 600
    // samples would already overflow an int.
    cube.data.assign(static_cast<size_t>(rows) * columns * bands, 0.0f);
    return cube;
}

Cube load_cube(const std::string& path, int maxBands) {
    int rows = 0, columns = 0, bands = 0;
    float* all = importMATFile(path.c_str(), &rows, &columns, &bands);
    const int kept = std::min(bands, maxBands);
    Cube cube = make_cube(rows, columns, kept);
    for (int j = 0; j < kept; ++j) {
        // Spreads the kept bands over the file's: with 100 bands and 40 kept, j = 1 takes band 2
        // and j = 39 band 97. With no more than maxBands bands, band equals j.
        const int band = static_cast<int>(static_cast<long>(j) * bands / kept);
        std::copy(all + static_cast<size_t>(band) * rows * columns,
                  all + static_cast<size_t>(band + 1) * rows * columns,
                  cube.data.begin() + static_cast<size_t>(j) * rows * columns);
    }
    free(all);
    return cube;
}

Cube texture_cube(int side, int bands, unsigned seed) {
    // One generator feeds all the fields in turn, so a seed fixes the whole texture, though only
    // within one standard library, since the algorithm of std::normal_distribution is left to the
    // implementation.
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    const int fields = 4;
    const double sigma = 4.0;
    const int radius = 12;
    std::vector<double> kernel(2 * radius + 1);
    // The weights are not normalised: away from the borders the two passes give a map a standard
    // deviation of about 7 instead of the noise's 1, which sets the contrast below.
    for (int i = -radius; i <= radius; ++i) kernel[i + radius] = std::exp(-0.5 * i * i / (sigma * sigma));
    std::vector<std::vector<double>> maps(fields, std::vector<double>(static_cast<size_t>(side) * side));
    for (std::vector<double>& map : maps) {
        std::vector<double> white(map.size()), rowsFiltered(map.size(), 0.0);
        for (double& v : white) v = noise(rng);
        // The Gaussian is separable, so a pass along the rows and one along the columns replace a
        // 25 x 25 window by 2 x 25 products per sample.
        for (int r = 0; r < side; ++r)
            for (int c = 0; c < side; ++c)
                for (int k = -radius; k <= radius; ++k) {
                    const int cc = std::clamp(c + k, 0, side - 1);
                    rowsFiltered[static_cast<size_t>(r) * side + c] +=
                        kernel[k + radius] * white[static_cast<size_t>(r) * side + cc];
                }
        for (int r = 0; r < side; ++r)
            for (int c = 0; c < side; ++c) {
                double v = 0.0;
                for (int k = -radius; k <= radius; ++k) {
                    const int rr = std::clamp(r + k, 0, side - 1);
                    v += kernel[k + radius] * rowsFiltered[static_cast<size_t>(rr) * side + c];
                }
                map[static_cast<size_t>(r) * side + c] = v;
            }
    }
    Cube cube = make_cube(side, side, bands);
    for (int b = 0; b < bands; ++b) {
        // Runs from 0 at the first band to 1 at the last; the test for a single band avoids 0 / 0.
        const double t = bands > 1 ? static_cast<double>(b) / (bands - 1) : 0.0;
        const double weights[fields] = {1.0 - t, t, std::sin(kPi * t), 0.5 * std::cos(3.0 * t)};
        for (int r = 0; r < side; ++r)
            for (int c = 0; c < side; ++c) {
                double v = 2000.0;
                for (int f = 0; f < fields; ++f) v += 300.0 * weights[f] * maps[f][static_cast<size_t>(r) * side + c];
                cube.at(b, r, c) = static_cast<float>(std::round(v));
            }
    }
    return cube;
}

// The four weights around any point sum to 1: halfway between samples they are -0.0625, 0.5625,
// 0.5625 and -0.0625. At distance 0 the weight is 1 and at 1 or 2 it is 0, so whole positions
// reproduce their sample.
double keys(double x) {
    x = std::fabs(x);
    if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
    if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
    return 0.0;
}

double bicubic(const Cube& cube, int band, double y, double x) {
    const int y0 = static_cast<int>(std::floor(y)), x0 = static_cast<int>(std::floor(x));
    double v = 0.0;
    for (int i = -1; i <= 2; ++i) {
        const int r = std::clamp(y0 + i, 0, cube.rows - 1);
        // The weight uses the position before clamping, so the weights still sum to 1 where border
        // samples are repeated.
        const double wy = keys(y - (y0 + i));
        for (int j = -1; j <= 2; ++j) {
            const int c = std::clamp(x0 + j, 0, cube.columns - 1);
            v += wy * keys(x - (x0 + j)) * cube.at(band, r, c);
        }
    }
    return v;
}

Cube warp(const Cube& source, double centreY, double centreX, int rows, int columns, double angle, double scale) {
    Cube target = make_cube(rows, columns, source.bands);
    const double ca = std::cos(angle * kPi / 180.0), sa = std::sin(angle * kPi / 180.0);
    // The centre lies between samples when a side is even: 47.5 for 96 rows.
    const double cy = (rows - 1) / 2.0, cx = (columns - 1) / 2.0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const double dx = c - cx, dy = r - cy;
            // Target offsets are mapped back to the source, so every target sample gets a value.
            // At scale 2 and angle 0, an offset of 10 reads the source 5 from its centre.
            const double sx = centreX + (dx * ca - dy * sa) / scale;
            const double sy = centreY + (dx * sa + dy * ca) / scale;
            for (int b = 0; b < source.bands; ++b)
                target.at(b, r, c) = static_cast<float>(std::round(bicubic(source, b, sy, sx)));
        }
    return target;
}

Cube crop(const Cube& source, int row0, int column0, int rows, int columns) {
    Cube out = make_cube(rows, columns, source.bands);
    for (int b = 0; b < source.bands; ++b)
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c) out.at(b, r, c) = source.at(b, row0 + r, column0 + c);
    return out;
}

Cube select_bands(const Cube& cube, const std::vector<int>& bands) {
    Cube out = make_cube(cube.rows, cube.columns, static_cast<int>(bands.size()));
    const size_t plane = static_cast<size_t>(cube.rows) * cube.columns;
    for (size_t k = 0; k < bands.size(); ++k)
        std::copy(cube.data.begin() + bands[k] * plane, cube.data.begin() + (bands[k] + 1) * plane,
                  out.data.begin() + k * plane);
    return out;
}

Cube framed(const Cube& cube, int N) {
    Cube out = make_cube(N, N, cube.bands);
    // An odd difference leaves the extra row or column at the bottom or right: 95 rows in 128
    // start at row 16, with 17 below. N must be at least as large as both sides.
    const int dr = (N - cube.rows) / 2, dc = (N - cube.columns) / 2;
    for (int b = 0; b < cube.bands; ++b)
        for (int r = 0; r < cube.rows; ++r)
            for (int c = 0; c < cube.columns; ++c) out.at(b, dr + r, dc + c) = cube.at(b, r, c);
    return out;
}

// The cube is taken by value, which gives exportMATFile a writable buffer apart from the caller's
// cube.
void write_cube(const std::string& path, Cube cube) {
    exportMATFile(path.c_str(), cube.data.data(), cube.rows, cube.columns, cube.bands);
}

// A sample counts only if its whole 5 x 5 neighbourhood in the registered band is nonzero, so a
// genuine zero also excludes the samples around it. When none is left, *count is 0 and the result
// is NaN.
double overlap_correlation(const Cube& registered, const Cube& reference, int band, int* count) {
    const int rows = registered.rows, columns = registered.columns, margin = 2;
    std::vector<char> filled(static_cast<size_t>(rows) * columns);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
            filled[static_cast<size_t>(r) * columns + c] = registered.at(band, r, c) != 0.0f;
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    int n = 0;
    for (int r = margin; r < rows - margin; ++r)
        for (int c = margin; c < columns - margin; ++c) {
            bool inside = true;
            for (int i = -margin; i <= margin && inside; ++i)
                for (int j = -margin; j <= margin && inside; ++j)
                    inside = filled[static_cast<size_t>(r + i) * columns + c + j] != 0;
            if (!inside) continue;
            const double x = registered.at(band, r, c), y = reference.at(band, r, c);
            sx += x, sy += y, sxx += x * x, syy += y * y, sxy += x * y;
            ++n;
        }
    *count = n;
    const double cov = sxy - sx * sy / n, vx = sxx - sx * sx / n, vy = syy - sy * sy / n;
    return cov / std::sqrt(vx * vy);
}

double ring_distance(double a, double b) {
    // Differences wrap around the circle: 350 and 10 give 340, hence a distance of 20.
    const double d = std::fmod(std::fabs(a - b), 360.0);
    return std::min(d, 360.0 - d);
}

// Doubles up to the first power of two that is not below largest: 96 gives 128, and 128 stays 128.
int frame_side(int largest) {
    int NH = 1;
    while (NH < largest) NH *= 2;
    return NH;
}

// The cube flipped left to right.
Cube mirrored(const Cube& cube) {
    Cube flipped = cube;
    for (int b = 0; b < cube.bands; ++b)
        for (int r = 0; r < cube.rows; ++r)
            for (int c = 0; c < cube.columns; ++c) flipped.at(b, r, c) = cube.at(b, r, cube.columns - 1 - c);
    return flipped;
}
