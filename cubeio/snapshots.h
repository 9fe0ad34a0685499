// 8-bit PGM snapshots of one band, and placement of a cube in the middle of a frame.
#ifndef CUBEIO_SNAPSHOTS_H
#define CUBEIO_SNAPSHOTS_H

#include <cstdint>

// The largest and smallest finite samples of a band (no-data left out; both 0 when it has none).
void busca_max_min(const float* cube, int samplesPerBand, int band, double* maximum, double* minimum);
// Snapshots map a band's range onto the grey levels 0 to 255; a NaN sample (no-data) is black.
void save_imagen_TIPOPCA(const char* path, const float* cube, int width, int height, int band);
void save_imagen_TIPOPCA2(const char* path, const float* cube, int width, int height, int band, double maximum,
                          double minimum);
// The same, false (the line on standard error printed) instead of ending the process on failure.
bool write_band_snapshot(const char* path, const float* cube, int width, int height, int band, double maximum,
                         double minimum);
// A source larger than the frame in a direction is cut to the frame there and placed at offset 0.
void center_imagesPCA(const float* source, float* frame, int rows, int columns, int frameColumns, int frameRows,
                      int bands);

// Generator tool: bands of an int32 PV cube of V x H x B into "/tmp/banda%03d.pgm"; a window
// that is not inside the cube is refused on standard error and nothing is written.
void save_banda_pgm(const int32_t* cube, int band);
void save_banda_pgm_limit(const int32_t* cube, int band, const int* limit_window);

#endif
