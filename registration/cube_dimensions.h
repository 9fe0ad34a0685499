// Dimensions of the two cubes of a run, set by the loader, and the checks on them.
#ifndef REGISTRATION_CUBE_DIMENSIONS_H
#define REGISTRATION_CUBE_DIMENSIONS_H

extern int ROWS, COLUMNS, BANDS;     // reference
extern int ROWS2, COLUMNS2, BANDS2;  // target

// Both cubes agree in rows, columns and bands.
bool equal_size_run();

// Largest side the frames can take: 8 frames of NH x NH complex samples are indexed with int.
constexpr int kLargestSide = 8192;

// Ends the run (message on standard output, status 1) when the cubes are outside what the
// stages handle: a single row or column, fewer than 8 bands, a largest side of 16 pixels or
// less (frames below 32 x 32), or a side above kLargestSide.
void refuse_unsupported_cubes();

#endif
