// The registered target on the reference's own grid: what --output writes unless --output-grid
// frame asks for the frames the registration works on.
#ifndef REGISTRATION_REFERENCE_GRID_H
#define REGISTRATION_REFERENCE_GRID_H

// The inverse of an affine map (x, y) -> (m[0][0] x + m[0][1] y + m[0][2], m[1][0] x + m[1][1] y +
// m[1][2]); the map must be invertible.
void inverse_affine(const double matrix[2][3], double inverse[2][3]);

// Registers a target cube of targetRows x targetColumns x bands (band after band, row after row)
// onto a grid of rows x columns: `matrix` takes a target pixel to the reference pixel it lands on
// (column x, row y, pixel centres at integers, as registration_matrix gives it), and every pixel
// of the grid takes the target band at the inverse image of its position, bicubic with the cubic
// of NPPI_INTER_CUBIC. A pixel is NaN (no-data) when its interpolation gives a weight that is not 0
// to a sample outside the target or to one that is not finite; a pixel on a sample's position
// takes that sample alone. A cube of whole numbers comes back as whole numbers (whole_sample).
// `registered` holds rows x columns x bands samples. The bands pass through the device one at a
// time, so that it holds a target plane and a grid plane, not the cube.
void register_on_reference_grid(const float* target, int targetRows, int targetColumns, int bands,
                                const double matrix[2][3], int rows, int columns, float* registered);

#endif
