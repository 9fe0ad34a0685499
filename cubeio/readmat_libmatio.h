// MAT cube files through matio. The in-memory cube is band after band, each band row
// after row (element (r, c, b) at b*rows*columns + r*columns + c); the file stores the
// MAT column-major order as one real double variable "Tessaline".
// float32 variant: the registration program. int32 variant: the generator tool.
#ifndef CUBEIO_READMAT_LIBMATIO_H
#define CUBEIO_READMAT_LIBMATIO_H

#include <cstdint>

// float32 variant: dimensions through the three out-parameters.
float* importMATFile(const char* path, int* rows, int* columns, int* bands);
void exportMATFile(const char* path, float* cube, int rows, int columns, int bands);
void exportMATFile_limit(const char* path, float* cube, int rows, int columns, int bands, const int* limit_window);

// int32 variant: dimensions into the generator's globals V (rows), H (columns), B (bands).
int32_t* importMATFile(const char* path);
void exportMATFile(const char* path, int32_t* cube, int rows, int columns, int bands);
void exportMATFile_limit(const char* path, int32_t* cube, int rows, int columns, int bands,
                         const int* limit_window);

#endif
