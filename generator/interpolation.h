// Samplers of one band of an int32 cube in PV layout (V rows, H columns, B bands) at a
// fractional position: x is the column position, y the row position, pixel (r, c) lies
// at x = c, y = r. A position outside the image, however far (or NaN), yields 0.
#ifndef GENERATOR_INTERPOLATION_H
#define GENERATOR_INTERPOLATION_H

#include <cstdint>

// Catmull-Rom bicubic; bilinear where the 4 x 4 neighbourhood leaves the image; nearest
// where even the 2 x 2 one does. Not clamped to the neighbours' range.
int32_t bicubica(const int32_t* cube, int band, double x, double y);
// Bilinear, nearest where the 2 x 2 neighbourhood leaves the image.
int32_t bilineal(const int32_t* cube, int band, double x, double y);
// Nearest sample, halves rounded away from zero.
int32_t bicercana(const int32_t* cube, int band, double x, double y);

#endif
