#include "cube_loader.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <omp.h>

#include "cube_internal.h"
#include "gdal_raster.h"
#include "generator_dims.h"
#include "host_pool.h"
#include "input_file.h"
#include "mat_reader.h"
#include "readmat_libmatio.h"

namespace {

enum class CubeFormat { mat, envi, tiff };

// The cube a loader call is reading, which refuse_cube names; null between loads (a reader that
// returns has not refused it).
const CubeSource* gReading = nullptr;

// The reader for the source. A folder, a pipe or a device is refused before any reader opens it
// (a pipe would block it, a device never end); a path with nothing there is left to the reader's
// own message. A variable named for a cube that is not a MAT file is refused.
CubeFormat format_of(const CubeSource& source) {
    const char* path = source.path;
    const FileKind kind = file_kind(path);
    if (kind == FileKind::folder || kind == FileKind::other) {
        refuse_cube(not_regular_refusal(path), kind == FileKind::folder ? "is a folder" : "is not a regular file");
    }
    const CubeFormat format = !envi_header_for(path).empty() ? CubeFormat::envi
                              : is_tiff_file(path)           ? CubeFormat::tiff
                                                             : CubeFormat::mat;
    if (format != CubeFormat::mat && source.variable) {
        const std::string kindName = format == CubeFormat::envi ? "an ENVI cube" : "a TIFF file";
        refuse_cube(std::string(path) + " is " + kindName + ", not a MAT file: it holds no variable '" +
                        source.variable + "'.",
                    "is " + kindName + ", not a MAT file, and holds no variable '" + source.variable + "'");
    }
    return format;
}

}  // namespace

void refuse_cube(const std::string& line, const std::string& reason) {
    if (gReading) refuse_read_cube(*gReading, line, reason);
    puts(line.c_str());
    exit(1);
}

void refuse_read_cube(const CubeSource& source, const std::string& line, const std::string& reason) {
    // Standard error first: a batch records the last line a pair printed, the documented one.
    fflush(stdout);
    fprintf(stderr, "%s: %s '%s': %s\n", source.program, source.role, source.path,
            reason.empty() ? line.c_str() : reason.c_str());
    puts(line.c_str());
    exit(1);
}

float* load_cube(const CubeSource& source, int* rows, int* columns, int* bands, EnviMetadata* metadata) {
    gReading = &source;
    float* cube = nullptr;
    switch (format_of(source)) {
        case CubeFormat::envi: cube = read_envi_cube<float>(source.path, rows, columns, bands, metadata); break;
        case CubeFormat::tiff: cube = read_gdal_cube<float>(source.path, rows, columns, bands, metadata); break;
        case CubeFormat::mat: cube = read_mat_cube<float>(source.path, rows, columns, bands, source.variable); break;
    }
    gReading = nullptr;
    mark_nodata(cube, static_cast<size_t>(*rows) * *columns * *bands, source.nodata);
    return cube;
}

void load_cube_pair(const CubeLoad& first, const CubeLoad& second) {
    const CubeLoad* loads[2] = {&first, &second};
    CubeFormat formats[2];
    for (int k = 0; k < 2; ++k) {
        gReading = loads[k]->source;
        formats[k] = format_of(*loads[k]->source);
    }
    gReading = nullptr;
    if (formats[0] == CubeFormat::tiff || formats[1] == CubeFormat::tiff) {
        for (const CubeLoad* load : loads) *load->cube = load_cube(*load->source, load->rows, load->columns, load->bands, nullptr);
        return;
    }
    // An ENVI cube's header and data file are checked, and its cube allocated, before either
    // cube's samples are read: those refusals end the process at once.
    EnviLayout layouts[2];
    for (int k = 0; k < 2; ++k) {
        const CubeLoad& load = *loads[k];
        *load.cube = nullptr;
        if (formats[k] != CubeFormat::envi) continue;
        gReading = load.source;
        *load.cube = open_envi_cube<float>(load.source->path, &layouts[k]);
        gReading = nullptr;
        *load.rows = static_cast<int>(layouts[k].lines);
        *load.columns = static_cast<int>(layouts[k].samples);
        *load.bands = static_cast<int>(layouts[k].bands);
    }
    std::string lines[2], reasons[2];
    bool loaded[2] = {false, false};
    auto load_one = [&](int k) {
        const CubeLoad& load = *loads[k];
        if (formats[k] == CubeFormat::envi) {
            loaded[k] = read_envi_samples(layouts[k], *load.cube, &lines[k]);
            return;
        }
        CubeRefusal refusal;
        loaded[k] = load_mat_cube(load.source->path, load.cube, load.rows, load.columns, load.bands, &refusal,
                                  load.source->variable);
        lines[k] = refusal.line;
        reasons[k] = refusal.reason;
    };
    // A new thread starts with the default thread count, not the one the program set.
    const int threads = omp_get_max_threads();
    std::thread other([&] {
        omp_set_num_threads(threads);
        load_one(1);
    });
    load_one(0);
    other.join();
    for (int k = 0; k < 2; ++k) {
        if (loaded[k]) continue;
        free(*loads[0]->cube);
        free(*loads[1]->cube);
        *loads[0]->cube = *loads[1]->cube = nullptr;
        refuse_read_cube(*loads[k]->source, lines[k], reasons[k]);
    }
    for (const CubeLoad* load : loads) {
        mark_nodata(*load->cube, static_cast<size_t>(*load->rows) * *load->columns * *load->bands, load->source->nodata);
    }
}

void mark_nodata(float* cube, size_t samples, float nodata) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Most cubes hold none: the samples are only read then.
    hostpool::parallel_ranges(static_cast<long>(samples), [&](long first, long last) {
        for (long i = first; i < last; ++i)
            if (!std::isfinite(cube[i]) || cube[i] == nodata) cube[i] = nan;
    });
}

void load_cube_dimensions(const CubeSource& source, int* rows, int* columns, int* bands) {
    gReading = &source;
    switch (format_of(source)) {
        case CubeFormat::envi: read_envi_dimensions(source.path, rows, columns, bands); break;
        case CubeFormat::tiff: read_gdal_dimensions(source.path, rows, columns, bands); break;
        case CubeFormat::mat: importMATDimensions(source.path, rows, columns, bands, source.variable); break;
    }
    gReading = nullptr;
}

void load_cube_metadata(const CubeSource& source, EnviMetadata* metadata) {
    gReading = &source;
    switch (format_of(source)) {
        case CubeFormat::envi: read_envi_metadata(source.path, metadata); break;
        case CubeFormat::tiff: read_gdal_metadata(source.path, metadata); break;
        case CubeFormat::mat: break;
    }
    gReading = nullptr;
}

std::string gdal_cube_file(const char* path) {
    std::string header, data;
    envi_cube_files(path, &header, &data);
    if (!header.empty()) return data;
    return is_tiff_file(path) ? path : std::string();
}

int32_t* load_cube(const CubeSource& source) {
    gReading = &source;
    int32_t* cube = nullptr;
    switch (format_of(source)) {
        case CubeFormat::envi: cube = read_envi_cube<int32_t>(source.path, &V, &H, &B, nullptr); break;
        case CubeFormat::tiff: cube = read_gdal_cube<int32_t>(source.path, &V, &H, &B); break;
        case CubeFormat::mat: cube = read_mat_cube<int32_t>(source.path, &V, &H, &B, source.variable); break;
    }
    gReading = nullptr;
    return cube;
}

std::vector<std::string> cube_files(const char* path) {
    std::string header, data;
    envi_cube_files(path, &header, &data);
    if (header.empty()) return {path};
    std::vector<std::string> files = {header};
    if (!data.empty()) files.push_back(data);
    return files;
}
