// ENVI cube files: a text header ("name.hdr") beside a raw data file of samples x lines x bands
// in BSQ, BIL or BIP interleave. Read for both element variants into the BV cube; written as
// BSQ in the machine's byte order, float32 or another sample type.
#ifndef CUBEIO_ENVI_H
#define CUBEIO_ENVI_H

#include <string>

#include "sample_type.h"

// Header fields carried from a reference cube to the registered cube: the text between the
// braces (or after "=") as found in the header, empty when absent.
struct EnviMetadata {
    std::string mapInfo;
    std::string wavelength;
    std::string wavelengthUnits;
    std::string fwhm;
    int wavelengthCount = 0;  // entries of the wavelength list
};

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
// The dimensions alone, with the same checks (the data file's size included).
void read_envi_dimensions(const std::string& path, int* rows, int* columns, int* bands);

// Writes a float32 cube (BV layout) as BSQ in `type` (convert_samples): `path` names the header
// (".hdr") or the data file (".img"); the other gets the matching name. The header declares the
// type's no-data value as the data ignore value (NaN for the floats: registered cubes mark no-data
// so). Metadata fields that are not empty are written; the
// wavelength list only when it has one entry a band. Both files are written whole under
// temporary names, then renamed over the final ones. False after a line on standard output when
// a file cannot be written; the final names are then left as they were.
bool write_envi_cube(const std::string& path, const float* cube, int rows, int columns, int bands,
                     const EnviMetadata& metadata, SampleType type = SampleType::float32);

// Map info of a picture placed `columns` columns right and `rows` rows down inside a larger one:
// the reference pixel moves with it. "" when the field's reference pixel is not two numbers.
std::string shifted_map_info(const std::string& mapInfo, int columns, int rows);

// The two file names of an ENVI output path: the header and the data file.
void envi_output_names(const std::string& path, std::string* header, std::string* data);

#endif
