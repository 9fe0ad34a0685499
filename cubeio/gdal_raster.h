// GeoTIFF (a file that starts as a TIFF does) through the GDAL library, loaded only when such a
// file is read or written, so that runs on MAT and ENVI cubes neither need nor start it.
#ifndef CUBEIO_GDAL_RASTER_H
#define CUBEIO_GDAL_RASTER_H

#include <limits>
#include <string>

#include "sample_type.h"

// True when the file is a regular file that starts with a TIFF or BigTIFF signature.
bool is_tiff_file(const std::string& path);

// Reads every band of the raster into the BV cube; in the float32 variant a sample equal to its
// band's no-data value (GDALGetRasterNoDataValue) is NaN. Every failure (GDAL not installed, a
// path that is not a regular file, a file GDAL cannot open or read, complex samples, a cube too
// large or more than memory can hold) prints one line on standard output and ends the process with
// status 1; the size is checked before anything is allocated.
template <typename T>
T* read_gdal_cube(const std::string& path, int* rows, int* columns, int* bands);
void read_gdal_dimensions(const std::string& path, int* rows, int* columns, int* bands);

// Writes a float32 BV cube as a GeoTIFF of `type` (convert_samples), one band a band, each with
// the no-data value `nodata` (NaN for registered cubes) in the floats, the type's own
// (sample_type_nodata) in the integers; tiled and DEFLATE-compressed, through a temporary renamed
// over `path`. False after a line on standard output, `path` left as it was.
bool write_gdal_tiff(const std::string& path, const float* cube, int rows, int columns, int bands,
                     double nodata = std::numeric_limits<double>::quiet_NaN(),
                     SampleType type = SampleType::float32);

#endif
