// MAT cube files through matio. The in-memory cube is band after band, each band row
// after row (element (r, c, b) at b*rows*columns + r*columns + c); the file stores the
// MAT column-major order as one real double variable "Tessaline".
// float32 variant: the registration program. int32 variant: the generator tool.
#ifndef CUBEIO_READMAT_LIBMATIO_H
#define CUBEIO_READMAT_LIBMATIO_H

#include <cstdint>

// Reading takes the first variable of the file (MAT v4, v5 or v7.3), or the one named, 2-D (one
// band) or 3-D, of any real numeric class (logical arrays read as 0/1), exactly as written: a
// truncated or damaged file, one whose sizes disagree, or one without the variable named, is
// refused. Every failure prints one line on standard output and ends the process with status 1
// (refuse_cube). Writers write the file under a temporary name beside
// it and rename it over `path` once it is whole; on failure they print a line, leave `path` as it
// was and return false. The _limit writers refuse a window {c0, c1, r0, r1} that is not inside
// the cube.

// float32 variant: dimensions through the three out-parameters.
float* importMATFile(const char* path, int* rows, int* columns, int* bands);
// The dimensions from the header of the variable named `variable` (null: the first) alone, with
// the same checks and refusals.
void importMATDimensions(const char* path, int* rows, int* columns, int* bands, const char* variable);
bool exportMATFile(const char* path, float* cube, int rows, int columns, int bands);
bool exportMATFile_limit(const char* path, float* cube, int rows, int columns, int bands, const int* limit_window);

// int32 variant: dimensions into the generator's globals V (rows), H (columns), B (bands).
int32_t* importMATFile(const char* path);
bool exportMATFile(const char* path, int32_t* cube, int rows, int columns, int bands);
bool exportMATFile_limit(const char* path, int32_t* cube, int rows, int columns, int bands,
                         const int* limit_window);

#endif
