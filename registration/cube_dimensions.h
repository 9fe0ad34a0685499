// Dimensions of the two cubes of a run, set by the loader, and the checks on them.
#ifndef REGISTRATION_CUBE_DIMENSIONS_H
#define REGISTRATION_CUBE_DIMENSIONS_H

extern int ROWS, COLUMNS, BANDS;     // reference
extern int ROWS2, COLUMNS2, BANDS2;  // target

// Both cubes agree in rows, columns and bands.
bool equal_size_run();

// Largest side the frames can take: up to 8 frames of NH x NH complex samples are indexed with int.
constexpr int kLargestSide = 8192;
// The largest side must exceed this: smaller frames (below 32 x 32) are too small for the
// tiles of the zoomed transforms and for the candidates of the surface.
constexpr int kSmallSide = 16;

// Ends the run (message on standard output, status 1) when the cubes are outside what the
// stages handle: a single row or column, no band, a largest side of kSmallSide pixels or less,
// or a side above kLargestSide.
void refuse_unsupported_cubes();

#endif
