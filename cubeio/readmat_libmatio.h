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

// A float32 cube written while its bands are still being registered: begin_mat_stream starts the
// file of the rows x columns x bands cube at `cube` (null, with exportMATFile's line, when it
// cannot); each mat_stream_bands_ready says that the first `bands` bands are final, and they are
// compressed and written meanwhile; end_mat_stream finishes and renames the file (false as
// exportMATFile on failure); abandon_mat_stream stops and leaves `path` as it was. Both free the
// stream. The file is exportMATFile's, byte for byte past the header's date.
struct MatCubeStream;
MatCubeStream* begin_mat_stream(const char* path, const float* cube, int rows, int columns, int bands);
void mat_stream_bands_ready(MatCubeStream* stream, int bands);
bool end_mat_stream(MatCubeStream* stream);
void abandon_mat_stream(MatCubeStream* stream);

// int32 variant: dimensions into the generator's globals V (rows), H (columns), B (bands).
int32_t* importMATFile(const char* path);
bool exportMATFile(const char* path, int32_t* cube, int rows, int columns, int bands);
bool exportMATFile_limit(const char* path, int32_t* cube, int rows, int columns, int bands,
                         const int* limit_window);

#endif
