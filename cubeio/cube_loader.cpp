#include "cube_loader.h"

#include <cstdio>
#include <cstdlib>

#include "gdal_raster.h"
#include "generator_dims.h"
#include "input_file.h"
#include "readmat_libmatio.h"

namespace {

enum class CubeFormat { mat, envi, tiff };

// The reader for `path`. A folder, a pipe or a device is refused before any reader opens it (a
// pipe would block it, a device never end); a path with nothing there is left to the reader's
// own message.
CubeFormat format_of(const char* path) {
    const FileKind kind = file_kind(path);
    if (kind == FileKind::folder || kind == FileKind::other) {
        puts(not_regular_refusal(path).c_str());
        exit(1);
    }
    if (!envi_header_for(path).empty()) return CubeFormat::envi;
    return is_tiff_file(path) ? CubeFormat::tiff : CubeFormat::mat;
}

}  // namespace

float* load_cube(const char* path, int* rows, int* columns, int* bands, EnviMetadata* metadata) {
    switch (format_of(path)) {
        case CubeFormat::envi: return read_envi_cube<float>(path, rows, columns, bands, metadata);
        case CubeFormat::tiff: return read_gdal_cube<float>(path, rows, columns, bands);
        case CubeFormat::mat: break;
    }
    return importMATFile(path, rows, columns, bands);
}

void load_cube_dimensions(const char* path, int* rows, int* columns, int* bands) {
    switch (format_of(path)) {
        case CubeFormat::envi: read_envi_dimensions(path, rows, columns, bands); return;
        case CubeFormat::tiff: read_gdal_dimensions(path, rows, columns, bands); return;
        case CubeFormat::mat: importMATDimensions(path, rows, columns, bands); return;
    }
}

int32_t* load_cube(const char* path) {
    switch (format_of(path)) {
        case CubeFormat::envi: return read_envi_cube<int32_t>(path, &V, &H, &B, nullptr);
        case CubeFormat::tiff: return read_gdal_cube<int32_t>(path, &V, &H, &B);
        case CubeFormat::mat: break;
    }
    return importMATFile(path);
}

std::vector<std::string> cube_files(const char* path) {
    std::string header, data;
    envi_cube_files(path, &header, &data);
    if (header.empty()) return {path};
    std::vector<std::string> files = {header};
    if (!data.empty()) files.push_back(data);
    return files;
}
