#include "cube_loader.h"

#include <system_error>
#include <thread>

#include "gdal_raster.h"
#include "generator_dims.h"
#include "mat_reader.h"
#include "readmat_libmatio.h"

namespace {

enum class CubeFormat { mat, envi, tiff };

CubeFormat format_of(const char* path) {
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

void load_cube_pair(const CubeRequest& first, EnviMetadata* metadata, const CubeRequest& second) {
    // A level 7.3 file is read by a forked child, which must not inherit another reader's state.
    auto concurrent = [](const char* path) { return format_of(path) == CubeFormat::mat && !is_hdf5_mat_file(path); };
    if (concurrent(first.path) && concurrent(second.path)) {
        const CubeRequest* requests[2] = {&first, &second};
        CubeRefusal refusals[2];
        bool read[2] = {false, false};
        auto load = [&](int k) {
            const CubeRequest& r = *requests[k];
            read[k] = load_mat_cube<float>(r.path, r.cube, r.rows, r.columns, r.bands, &refusals[k]);
        };
        std::thread other;
        try {
            other = std::thread(load, 1);
        } catch (const std::system_error&) {
            // No second thread: the second file is read after the first.
        }
        load(0);
        if (other.joinable()) {
            other.join();
        } else {
            load(1);
        }
        for (int k = 0; k < 2; ++k)
            if (!read[k]) exit_refused(refusals[k]);
        return;
    }
    *first.cube = load_cube(first.path, first.rows, first.columns, first.bands, metadata);
    *second.cube = load_cube(second.path, second.rows, second.columns, second.bands, nullptr);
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
