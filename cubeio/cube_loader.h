// Cube files of both programs, the reader picked by the file: ENVI when an ENVI header belongs to
// the path (the header or the data file named), GeoTIFF through GDAL when the file is a TIFF, MAT
// otherwise. Every file a cube is read from must be a regular file, and a MAT (levels 4 and 5),
// ENVI or GeoTIFF cube must fit in the memory available (memory_available()): anything else is
// refused with one line on standard output naming the file, and one on standard error naming
// the cube as the program was given it (refuse_cube), status 1, before a reader blocks or
// allocates.
#ifndef CUBEIO_CUBE_LOADER_H
#define CUBEIO_CUBE_LOADER_H

#include <errno.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "envi.h"

// A cube as a program reads it: the path given, the MAT variable to read (null: the first; an
// ENVI or TIFF cube, which holds no variables, is refused when one is named), and how the
// refusals' line on standard error names the program and the cube ("ZOTAGPU", "reference cube").
struct CubeSource {
    const char* path = nullptr;
    const char* variable = nullptr;
    const char* program = program_invocation_short_name;
    const char* role = "cube";
    float nodata = std::numeric_limits<float>::quiet_NaN();  // --nodata's value (NaN: none given)
};

// float32 variant. `metadata` (may be null) receives the fields worth carrying over (an ENVI
// header's, a GeoTIFF's georeference and band fields); it is left empty for a MAT file. Every
// no-data sample comes back as NaN: a sample that is not a number or infinite, one that equals the value the file declares (an ENVI header's `data ignore
// value`, a GeoTIFF band's no-data value; compared as stored), and one whose float32 value equals
// the source's `nodata`.
float* load_cube(const CubeSource& source, int* rows, int* columns, int* bands, EnviMetadata* metadata);
// A cube to load and where its samples and dimensions go.
struct CubeLoad {
    const CubeSource* source;
    float** cube;
    int* rows;
    int* columns;
    int* bands;
};
// Both cubes of a pair, as load_cube would one after the other, with the same refusals: MAT files
// (levels 4, 5 and 7.3) and ENVI cubes are read at once, each on its own thread, an ENVI cube's
// header and data file checked before either is read; a pair with a TIFF is read one after the
// other. When both are refused after their headers, the first is named; the other cube is freed
// before the process ends.
void load_cube_pair(const CubeLoad& first, const CubeLoad& second);
// NaN in place of every sample of the float32 cube that is not finite or equals `nodata`.
void mark_nodata(float* cube, size_t samples, float nodata);
// The dimensions alone, with the reader's checks and refusals.
void load_cube_dimensions(const CubeSource& source, int* rows, int* columns, int* bands);
// The metadata alone, with the reader's checks and refusals; none for a MAT file.
void load_cube_metadata(const CubeSource& source, EnviMetadata* metadata);
// The file GDAL opens for the cube at `path`: an ENVI cube's data file, a TIFF itself; "" for a
// MAT file, which GDAL cannot read.
std::string gdal_cube_file(const char* path);
// int32 variant: dimensions into the generator's globals V (rows), H (columns), B (bands).
int32_t* load_cube(const CubeSource& source);

// Ends the process as a reader's refusal does, for a cube refused after it was read (its sizes,
// its valid pixels): the line naming the cube on standard error (`reason`), then `line` on
// standard output, status 1.
[[noreturn]] void refuse_read_cube(const CubeSource& source, const std::string& line, const std::string& reason);

// The files the cube at `path` is read from: an ENVI cube's header and data file, or the one
// file otherwise (a companion not found is left out).
std::vector<std::string> cube_files(const char* path);

#endif
