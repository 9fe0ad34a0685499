// Mean filter that smooths a cube before it is shrunk.
#ifndef GENERATOR_FILTER_H
#define GENERATOR_FILTER_H

#include <cstdint>

// Side of the mean filter window for a scale factor; 0 when the cube is not shrunk.
int filter_side_for_scale(double scale);

// Replaces every band of an int32 PV cube (V, H, B) by its n x n mean, in place: 64-bit sums over
// the window (exact for any int32 samples) with the edge samples repeated, divided by the samples
// summed, truncating toward 0. INT32_MIN (what NaN and out-of-range values read as) is no-data: it
// stays INT32_MIN, and the means around it are taken over the window's other samples.
// Prints "no memoria" and ends with status 255 when the scratch cannot be allocated.
void filtrado_medio(int32_t* cube, int n);

#endif
