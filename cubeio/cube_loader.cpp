#include "cube_loader.h"

#include "generator_dims.h"
#include "readmat_libmatio.h"

float* load_cube(const char* path, int* rows, int* columns, int* bands, EnviMetadata* metadata) {
    if (envi_header_for(path).empty()) return importMATFile(path, rows, columns, bands);
    return read_envi_cube<float>(path, rows, columns, bands, metadata);
}

void load_cube_dimensions(const char* path, int* rows, int* columns, int* bands) {
    if (envi_header_for(path).empty()) importMATDimensions(path, rows, columns, bands);
    else read_envi_dimensions(path, rows, columns, bands);
}

int32_t* load_cube(const char* path) {
    if (envi_header_for(path).empty()) return importMATFile(path);
    return read_envi_cube<int32_t>(path, &V, &H, &B, nullptr);
}
