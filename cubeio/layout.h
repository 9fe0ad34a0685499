// BV (band-sequential) and PV (pixel-interleaved) layouts, and raw cube files:
// int32 bands, columns, rows, then the samples as int32 in PV order. A header that is short or
// announces a non-positive or oversized cube is reported like missing samples (status 255).
#ifndef CUBEIO_LAYOUT_H
#define CUBEIO_LAYOUT_H

#include <cstdint>

// Registration program (float32), dimensions passed.
void reorder_dataset_PV(float* cube, int rows, int columns, int bands);
void reorder_dataset_BV(float* cube, int rows, int columns, int bands);
float* read_raw_TIPOPCA(const char* path, int* rows, int* columns, int* bands);
void save_raw(float* cube, const char* path, int rows, int columns, int bands);

// Generator tool (int32), dimensions V, H, B.
void reorder_dataset_PV(int32_t* cube);
void reorder_dataset_BV(int32_t* cube);
int32_t* read_raw(const char* path);
void save_raw(const char* path, int32_t* cube);
// Refuses (standard error, no file) a window that is not inside the cube.
void save_raw_limit(const char* path, int32_t* cube, const int* limit_window);

#endif
