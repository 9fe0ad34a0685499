// Dimensions of the two cubes of a run, set by the loader, and the checks on them.
#ifndef REGISTRATION_CUBE_DIMENSIONS_H
#define REGISTRATION_CUBE_DIMENSIONS_H

#include "cube_loader.h"

extern int ROWS, COLUMNS, BANDS;     // reference
extern int ROWS2, COLUMNS2, BANDS2;  // target

// Both cubes agree in rows, columns and bands.
bool equal_size_run();

// Largest side the frames can take: up to 8 frames of NH x NH complex samples are indexed with int.
constexpr int kLargestSide = 8192;
// The largest side must exceed this: smaller frames (below 32 x 32) are too small for the
// tiles of the zoomed transforms and for the candidates of the surface.
constexpr int kSmallSide = 16;

// Ends the run (message on standard output, one on standard error naming the cube, status 1)
// when the cubes are outside what the stages handle: a single row or column, no band, a largest
// side of kSmallSide pixels or less, or a side above kLargestSide.
void refuse_unsupported_cubes(const CubeSource& reference, const CubeSource& target);

// Principal components of P pixels span at most P - 1 directions (their spectra less the mean):
// the kComponents components need one pixel more than they are.
constexpr int kFewestValidPixels = 9;

// Pixels of a BV cube whose samples are valid (finite: no-data is NaN) in every band.
long valid_pixels(const float* cube, int rows, int columns, int bands);

// Ends the run (one line on standard output naming the file and the count, one on standard error
// naming the cube, status 1) when the cube has fewer than kFewestValidPixels pixels valid in every
// band.
void refuse_too_few_valid_pixels(const CubeSource& source, const float* cube, int rows, int columns, int bands);

#endif
