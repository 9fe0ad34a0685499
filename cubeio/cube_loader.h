// Cube files of both programs, the reader picked by the file: ENVI when an ENVI header belongs to
// the path (the header or the data file named), GeoTIFF through GDAL when the file is a TIFF, MAT
// otherwise.
#ifndef CUBEIO_CUBE_LOADER_H
#define CUBEIO_CUBE_LOADER_H

#include <cstdint>

#include "envi.h"

// float32 variant. `metadata` (may be null) receives the ENVI header fields worth carrying over;
// it is left empty for a MAT file.
float* load_cube(const char* path, int* rows, int* columns, int* bands, EnviMetadata* metadata);
// A cube file of a run and where its samples and dimensions go.
struct CubeRequest {
    const char* path;
    float** cube;
    int* rows;
    int* columns;
    int* bands;
};
// Both cubes of a run, each as load_cube reads it (`metadata` for the first). Two MAT files of
// level 4 or 5 are read at the same time; a refusal is printed as reading them in turn would
// print it, the first file's when both are refused.
void load_cube_pair(const CubeRequest& first, EnviMetadata* metadata, const CubeRequest& second);
// The dimensions alone, with the reader's checks and refusals.
void load_cube_dimensions(const char* path, int* rows, int* columns, int* bands);
// int32 variant: dimensions into the generator's globals V (rows), H (columns), B (bands).
int32_t* load_cube(const char* path);

#endif
