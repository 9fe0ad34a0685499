// ENVI cube files: a text header ("name.hdr") beside a raw data file of samples x lines x bands
// in BSQ, BIL or BIP interleave. Read for both element variants into the BV cube; written as
// BSQ in the machine's byte order, float32 or another sample type.
#ifndef CUBEIO_ENVI_H
#define CUBEIO_ENVI_H

#include <cstdio>
#include <string>
#include <vector>

#include "sample_type.h"

// What the registered cube carries from the input cubes, in an ENVI header's terms: list fields
// as the text between the braces, empty when absent. An ENVI header fills them from its fields, a
// GeoTIFF from GDAL's georeference, band descriptions and "ENVI" metadata; a MAT file has none.
struct EnviMetadata {
    std::string mapInfo;  // an ENVI header's `map info` as found; a GeoTIFF has only geoTransform
    // The georeference, in GDAL's order: the point (column, row), counted from the upper left
    // corner of the upper left pixel, is at (gt[0] + column gt[1] + row gt[2], gt[3] + column gt[4]
    // + row gt[5]).
    bool georeferenced = false;
    double geoTransform[6] = {0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    std::string projection;  // WKT: `coordinate system string`, or GDAL's projection
    std::string wavelength;
    std::string wavelengthUnits;
    std::string fwhm;
    int wavelengthCount = 0;  // entries of the wavelength list
    std::string bandNames;
};

// The metadata of a registered cube of `bands` bands (the target's): the reference's
// georeference; the wavelengths (with their units and fwhm) and the band names each from the
// target when it has one a band, else from the reference when it has as many, else none.
EnviMetadata carried_metadata(const EnviMetadata& reference, const EnviMetadata& target, int bands);

// The entries of a list field, trimmed; none for an empty text.
std::vector<std::string> list_items(const std::string& list);

// The header that belongs to `path`: a ".hdr" path that starts with "ENVI" is its own; else
// "path.hdr" or the path with its extension replaced by ".hdr" (either also in upper case) when
// that starts with "ENVI" or is a pipe or a device (which the reader then refuses); else the path
// itself when it starts with "ENVI"; "" when there is none (the file is not an ENVI cube). Files
// are probed without blocking, and a folder is never taken.
std::string envi_header_for(const std::string& path);

// The files of the ENVI cube that `path` names: its header and its data file ("" when none is
// found; never the header itself); both "" when `path` is not an ENVI cube.
void envi_cube_files(const std::string& path, std::string* header, std::string* data);

// Reads the ENVI cube that `path` (its header or its data file) names. Every failure (an
// unreadable or malformed header, a header or data file that is not a regular file, no data file
// but the header itself, an unsupported data type or interleave, complex samples, a data file
// missing or shorter than the header declares, a cube that memory cannot hold) prints one line on
// standard output and ends the process with status 1; sizes are checked against the file and the
// memory available before anything is allocated. In the float32 variant a sample equal to the
// header's `data ignore value` (compared as stored) is NaN; a value that does not read as a number
// is refused.
template <typename T>
T* read_envi_cube(const std::string& path, int* rows, int* columns, int* bands, EnviMetadata* metadata);

// An ENVI cube's samples as its files hold them.
enum class EnviInterleave { bsq, bil, bip };
struct EnviLayout {
    std::string data;
    FILE* dataFile = nullptr;  // open on the data file
    long long samples = 0, lines = 0, bands = 0;
    long long offset = 0;
    int dataType = 0;
    int sampleBytes = 0;
    EnviInterleave interleave = EnviInterleave::bsq;
    bool swapBytes = false;
    bool hasIgnoreValue = false;  // `data ignore value`: samples equal to it are no-data
    double ignoreValue = 0.0;
};
// read_envi_cube in two steps, so that two cubes are read at once: the header and data file read
// and checked, and the cube allocated, each failure refused as read_envi_cube refuses it; then
// the samples read a stage at a time on the host pool and put in their places (the data file
// closed), false with `*refusal` set when they cannot be read.
template <typename T>
T* open_envi_cube(const std::string& path, EnviLayout* layout);
template <typename T>
bool read_envi_samples(const EnviLayout& layout, T* cube, std::string* refusal);
// The dimensions alone, with the same checks (the data file's size included).
void read_envi_dimensions(const std::string& path, int* rows, int* columns, int* bands);
// The metadata alone, from the header (refused as the reader refuses it).
void read_envi_metadata(const std::string& path, EnviMetadata* metadata);

// Writes a float32 cube (BV layout) as BSQ in `type` (convert_samples): `path` names the header
// (".hdr") or the data file (".img"); the other gets the matching name. The header declares the
// type's no-data value as the data ignore value (NaN for the floats: registered cubes mark no-data
// so). Metadata fields that are not empty are written: `map info` as it is, else made from the
// geotransform; the wavelength list and the band names only when they have one entry a band.
// Both files are written whole under
// temporary names, then renamed over the final ones. False after a line on standard output when
// a file cannot be written; the final names are then left as they were.
bool write_envi_cube(const std::string& path, const float* cube, int rows, int columns, int bands,
                     const EnviMetadata& metadata, SampleType type = SampleType::float32);

// Map info of a picture placed `columns` columns right and `rows` rows down inside a larger one:
// the reference pixel moves with it. "" when the field's reference pixel is not two numbers.
std::string shifted_map_info(const std::string& mapInfo, int columns, int rows);

// The geotransform of an ENVI `map info`: {projection, reference pixel x, y (from 1, the upper
// left corner of the upper left pixel at 1, 1), its easting, northing, pixel width, height, ...}
// with an optional "rotation=DEGREES" entry, which turns the grid counter-clockwise about the
// reference pixel (as GDAL reads it); north up otherwise. False when the numbers are not there.
bool map_info_geotransform(const std::string& mapInfo, double gt[6]);

// The `map info` of a geotransform, its reference pixel 1, 1: "Arbitrary" (`coordinate system
// string` holds the projection), units "Degrees" for a geographic projection, else "Meters", and
// "rotation=" for a turned grid. "" when the grid is sheared or mirrored, which ENVI cannot say.
std::string geotransform_map_info(const double gt[6], const std::string& projection);

// The geotransform of a picture placed `columns` columns right and `rows` rows down inside a
// larger one, as the larger one's, in place.
void shift_geotransform(double gt[6], int columns, int rows);

// The two file names of an ENVI output path: the header and the data file.
void envi_output_names(const std::string& path, std::string* header, std::string* data);

#endif
