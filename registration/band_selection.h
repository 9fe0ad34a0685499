// --bands: the bands of both cubes the estimate is made on, counted from 1; the output keeps
// every band.
#ifndef REGISTRATION_BAND_SELECTION_H
#define REGISTRATION_BAND_SELECTION_H

#include <cstddef>
#include <vector>

#include "cube_loader.h"
#include "options.h"

// Ends the run (one line on standard output, one on standard error naming the cube, status 1) when
// --bands names a band beyond a cube (BANDS, BANDS2).
void refuse_missing_bands(const RunOptions& options, const CubeSource& reference, const CubeSource& target);

// Bands the estimate takes of a cube of `bands` bands.
int selected_band_count(const std::vector<BandRange>& ranges, int bands);

// The estimate's cube of `selected` bands of a loaded cube of `plane` samples a band: the cube
// itself without --bands, a single range of bands where it lies, several ranges gathered into a
// buffer of their own (*gathered, for the caller to free; nullptr otherwise).
const float* estimate_cube(const float* cube, size_t plane, int selected, const RunOptions& options,
                           const char* path, float** gathered);

#endif
