// Geometric transforms of int32 cubes in PV layout with the dimensions V, H, B.
#ifndef GENERATOR_TRANSFORMS_H
#define GENERATOR_TRANSFORMS_H

#include <cstdint>

// Rotates by `angle` degrees and samples with `step` source pixels per destination pixel
// about the centre (H - H/2, V - V/2), bicubically, with an extra shift of the destination
// grid. Every destination element is written (0 outside the source). limit_window becomes
// {first column, last column, first row, last row} of the destination pixels whose source
// position lies inside the image, always including the middle pixel.
void warpgen_imagen(const int32_t* source, int32_t* destination, int columnShift, int rowShift,
                    int* limit_window, double step, double angle);

// warpgen's copy of a cube at `scale` and `angle` degrees: the mean filter a shrink needs, in
// place on source, then warpgen_imagen with the step 1 / scale and the turn -angle.
void scale_and_turn(int32_t* source, int32_t* destination, int columnShift, int rowShift, int* limit_window,
                    double scale, double angle);

// The affine map of scale_and_turn without extra shift, for the output cropped to limit_window
// (as it became there): the output pixel (x, y) (column, row, from 0, pixel centres at whole
// coordinates) shows the source pixel (matrix[0][0] x + matrix[0][1] y + matrix[0][2],
// matrix[1][0] x + matrix[1][1] y + matrix[1][2]). The dimensions are the source's.
void scale_and_turn_matrix(const int* limit_window, double scale, double angle, double matrix[2][3]);

// destination(i, j) = source(i + rowShift, j + columnShift), all bands; 0 where that
// pixel is outside the image.
void shift_imagen(const int32_t* source, int32_t* destination, int rowShift, int columnShift);

#endif
