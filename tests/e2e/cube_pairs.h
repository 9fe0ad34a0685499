// Cubes for the end-to-end accuracy tests: real and synthetic scenes, resampling, placement,
// files and the comparison of a registered band with the reference.
#ifndef TESTS_E2E_CUBE_PAIRS_H
#define TESTS_E2E_CUBE_PAIRS_H

#include <string>
#include <vector>

constexpr double kPi = 3.14159265358979323846;

// A cube in the program's layout: band after band, row after row.
struct Cube {
    int rows = 0, columns = 0, bands = 0;
    std::vector<float> data;
    float at(int b, int r, int c) const { return data[(static_cast<size_t>(b) * rows + r) * columns + c]; }
    float& at(int b, int r, int c) { return data[(static_cast<size_t>(b) * rows + r) * columns + c]; }
};

Cube make_cube(int rows, int columns, int bands);
// A real cube with at most maxBands bands, evenly spread over its spectrum.
Cube load_cube(const std::string& path, int maxBands = 40);
// Smooth random texture: a few Gaussian-filtered noise fields mixed with smooth spectra, as whole
// numbers like the sensor counts of the real cubes (a single band takes the spectra's first sample).
Cube texture_cube(int side, int bands, unsigned seed);
// Keys cubic convolution weight (a = -0.5).
double keys(double x);
// Bicubic sample of one band at (y, x), border samples repeated.
double bicubic(const Cube& cube, int band, double y, double x);
// The scene about source point (centreY, centreX) turned counter-clockwise (as displayed, row 0 on
// top) by angle and scaled by scale, on a rows x columns grid centred on that point. A target
// point at offset (dx, dy) from its centre shows the source at the inverse similarity:
// (dx cos a - dy sin a, dx sin a + dy cos a) / scale. Samples are rounded to whole numbers.
Cube warp(const Cube& source, double centreY, double centreX, int rows, int columns, double angle, double scale);
Cube crop(const Cube& source, int row0, int column0, int rows, int columns);
// The cube flipped left to right: no similarity registers it onto the original.
Cube mirrored(const Cube& cube);
// The bands `bands` of a cube, in that order.
Cube select_bands(const Cube& cube, const std::vector<int>& bands);
// A cube placed in the middle of N x N frames, as the program shows cubes of different size.
Cube framed(const Cube& cube, int N);
void write_cube(const std::string& path, Cube cube);
// Pearson correlation of one band of two equally sized cubes over the samples that the
// registration filled: zero-filled borders and the two samples next to them are left out.
double overlap_correlation(const Cube& registered, const Cube& reference, int band, int* count);
double ring_distance(double a, double b);
// Side of the program's square frames for a largest cube side.
int frame_side(int largest);

#endif
