// GeoTIFF (a file that starts as a TIFF does) through the GDAL library, loaded only when such a
// file is read or written, so that runs on MAT and ENVI cubes neither need nor start it.
#ifndef CUBEIO_GDAL_RASTER_H
#define CUBEIO_GDAL_RASTER_H

#include <limits>
#include <string>

#include "envi.h"
#include "sample_type.h"

// True when the file is a regular file that starts with a TIFF or BigTIFF signature.
bool is_tiff_file(const std::string& path);

// Reads every band of the raster into the BV cube; in the float32 variant a sample equal to its
// band's no-data value (GDALGetRasterNoDataValue) is NaN. Every failure (GDAL not installed, a
// path that is not a regular file, a file GDAL cannot open or read, complex samples, a cube too
// large or more than memory can hold) prints one line on standard output and ends the process with
// status 1; the size is checked before anything is allocated. `metadata` (may be null) receives
// the georeference (a geotransform other than GDAL's identity default), the projection, the band
// descriptions as band names, and the wavelengths, their units and fwhm that GDAL's ENVI driver
// keeps (the "ENVI" domain, else every band's own items).
template <typename T>
T* read_gdal_cube(const std::string& path, int* rows, int* columns, int* bands, EnviMetadata* metadata = nullptr);
void read_gdal_dimensions(const std::string& path, int* rows, int* columns, int* bands);
// The metadata alone, with the same refusals.
void read_gdal_metadata(const std::string& path, EnviMetadata* metadata);

// The projection (WKT) GDAL reads in the raster at `path`; "" when it reads none or cannot open it.
std::string gdal_projection(const std::string& path);

// Writes a float32 BV cube as a GeoTIFF of `type` (convert_samples), one band a band, each with
// the no-data value `nodata` (NaN for registered cubes) in the floats, the type's own
// (sample_type_nodata) in the integers; tiled and DEFLATE-compressed, through a temporary renamed
// over `path`. The metadata's georeference and projection are the raster's; its band names (else
// "WAVELENGTH UNITS") the bands' descriptions; its wavelengths, their units and fwhm, when one a
// band, the "ENVI" domain's items as GDAL's ENVI driver keeps them ("wavelength" = "{400, 500}",
// "wavelength_units", "fwhm"). False after a line on standard output, `path` left as it was.
bool write_gdal_tiff(const std::string& path, const float* cube, int rows, int columns, int bands,
                     double nodata = std::numeric_limits<double>::quiet_NaN(),
                     SampleType type = SampleType::float32, const EnviMetadata& metadata = EnviMetadata());

// Writes at `path` a GDAL VRT of the raster GDAL opens at `source` (an absolute path, which the
// VRT names), every band as it is, under the georeference's geotransform and projection, through
// a temporary renamed over `path`. False after a line on standard output, `path` left as it was.
bool write_gdal_vrt(const std::string& path, const std::string& source, const EnviMetadata& georeference);

#endif
