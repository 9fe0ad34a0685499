#include "cube_loader.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "gdal_raster.h"
#include "generator_dims.h"
#include "host_pool.h"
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

float* load_cube(const char* path, int* rows, int* columns, int* bands, EnviMetadata* metadata, float nodata) {
    float* cube = nullptr;
    switch (format_of(path)) {
        case CubeFormat::envi: cube = read_envi_cube<float>(path, rows, columns, bands, metadata); break;
        case CubeFormat::tiff: cube = read_gdal_cube<float>(path, rows, columns, bands); break;
        case CubeFormat::mat: cube = importMATFile(path, rows, columns, bands); break;
    }
    mark_nodata(cube, static_cast<size_t>(*rows) * *columns * *bands, nodata);
    return cube;
}

void mark_nodata(float* cube, size_t samples, float nodata) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Most cubes hold none: the samples are only read then.
    hostpool::parallel_ranges(static_cast<long>(samples), [&](long first, long last) {
        for (long i = first; i < last; ++i)
            if (!std::isfinite(cube[i]) || cube[i] == nodata) cube[i] = nan;
    });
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
