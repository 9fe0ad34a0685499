// A PNG from which a person can judge a registration: the reference and the registered target
// as a checkerboard of tiles or as a red/cyan blend, one band grey or three bands as RGB.
#ifndef CUBEIO_OVERLAY_H
#define CUBEIO_OVERLAY_H

#include <cstddef>

struct StretchRange {
    double low = 0.0;   // 2nd percentile: shown black
    double high = 0.0;  // 98th percentile: shown at full brightness
};

// The 2nd and 98th percentiles of the finite non-zero samples of a plane (both 0 when there are
// none): the zeros are the empty corners of warped and registered cubes, and would pull the stretch.
StretchRange percentile_range(const float* plane, size_t count);

// Byte of a sample stretched between low and high, clamped to 0..255 (NaN gives 0).
unsigned char stretched_byte(double v, const StretchRange& range);

// Writes an RGB PNG of width x height pixels, each repeated as a block of k x k, k the smallest
// whole factor that makes the longer side at least 512 pixels (1 when it is already). `channels`
// (1 or 3) planes of each picture, row after row, each with its stretch. Checker: tiles of an
// eighth of the larger side alternate between the reference (top-left tile) and the target.
// Blend: the reference in red, the target in green and blue (grey of the three channels for RGB).
// False after a line on standard output when the file cannot be written.
bool write_overlay_png(const char* path, int width, int height, int channels, const float* const* reference,
                       const StretchRange* referenceRanges, const float* const* target,
                       const StretchRange* targetRanges, bool checker);

#endif
