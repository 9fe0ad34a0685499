// MAT cube export through matio and the import entry points, one template for both element types.
#include "readmat_libmatio.h"

#include <matio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cube_internal.h"
#include "mat_deflate.h"
#include "output_file.h"

namespace {

const char kVariableName[] = "Tessaline";

// A window of the cube as the file stores it: height x width per band, row index fastest.
template <typename T>
struct WindowSamples {
    const T* origin;  // the window's first sample
    size_t cubeBand, columns, height, width;
};

// MAT-order samples [first, first + count) of the window, as doubles: column by column, each
// read down the cube's rows.
template <typename T>
void fill_window(const void* context, size_t first, size_t count, double* out) {
    const WindowSamples<T>& w = *static_cast<const WindowSamples<T>*>(context);
    size_t column = first / w.height, row = first % w.height;  // column b * width + c
    while (count > 0) {
        const size_t n = std::min(count, w.height - row);
        const T* from = w.origin + column / w.width * w.cubeBand + column % w.width + row * w.columns;
        for (size_t k = 0; k < n; ++k) out[k] = static_cast<double>(from[k * w.columns]);
        out += n;
        count -= n;
        row = 0;
        ++column;
    }
}

// Writes the window {c0..c1} x {r0..r1} of every band as "Tessaline"; the caller has checked it.
// The file is written under a temporary name and renamed over `path` once it is whole.
template <typename T>
bool write_window(const char* path, const T* cube, int rows, int columns, int bands, int c0, int c1, int r0,
                  int r1) {
    PendingOutput pending;
    std::string error;
    mat_t* mat = begin_output(path, &pending, &error)
                     ? Mat_CreateVer(pending.writePath.c_str(), nullptr, MAT_FT_MAT5)
                     : nullptr;
    if (!mat) {
        puts("Error creating MAT file.");
        abandon_output(&pending);
        return false;
    }
    const size_t width = static_cast<size_t>(c1 - c0) + 1;
    const size_t height = static_cast<size_t>(r1 - r0) + 1;
    const size_t cubeBand = static_cast<size_t>(rows) * static_cast<size_t>(columns);
    const size_t count = width * height * static_cast<size_t>(bands);
    double* buffer = static_cast<double*>(calloc(count, sizeof(double)));
    if (!buffer) {
        puts("No se ha podido reservar memoria para almacenar los datos.");
        Mat_Close(mat);
        abandon_output(&pending);
        return false;
    }
    const WindowSamples<T> samples{
        cube + static_cast<size_t>(r0) * static_cast<size_t>(columns) + static_cast<size_t>(c0), cubeBand,
        static_cast<size_t>(columns), height, width};
    // matio has written the file's header; the variable follows, converted and deflated on all cores.
    Mat_Close(mat);
    const size_t dims[3] = {height, width, static_cast<size_t>(bands)};
    FILE* file = fopen(pending.writePath.c_str(), "r+b");
    bool written = file && fseek(file, 0, SEEK_END) == 0 &&
                   append_compressed_double(file, kVariableName, dims, 3, fill_window<T>, &samples, buffer);
    if (file) written = fclose(file) == 0 && written;
    free(buffer);
    if (!written || !commit_output(&pending, &error)) {
        puts("Error creating variable Tessaline in MAT file.");
        abandon_output(&pending);
        return false;
    }
    return true;
}

template <typename T>
bool write_limited(const char* path, const T* cube, int rows, int columns, int bands, const int* limit_window) {
    if (!window_inside(limit_window, rows, columns)) {
        printf("The window {%d, %d, %d, %d} is not inside the cube of %d rows and %d columns; no MAT file written.\n",
               limit_window[0], limit_window[1], limit_window[2], limit_window[3], rows, columns);
        return false;
    }
    return write_window(path, cube, rows, columns, bands, limit_window[0], limit_window[1], limit_window[2],
                        limit_window[3]);
}

}  // namespace

float* importMATFile(const char* path, int* rows, int* columns, int* bands) {
    return read_mat_cube<float>(path, rows, columns, bands);
}

bool exportMATFile(const char* path, float* cube, int rows, int columns, int bands) {
    return write_window<float>(path, cube, rows, columns, bands, 0, columns - 1, 0, rows - 1);
}

bool exportMATFile_limit(const char* path, float* cube, int rows, int columns, int bands, const int* limit_window) {
    return write_limited<float>(path, cube, rows, columns, bands, limit_window);
}

bool exportMATFile(const char* path, int32_t* cube, int rows, int columns, int bands) {
    return write_window<int32_t>(path, cube, rows, columns, bands, 0, columns - 1, 0, rows - 1);
}

bool exportMATFile_limit(const char* path, int32_t* cube, int rows, int columns, int bands,
                         const int* limit_window) {
    return write_limited<int32_t>(path, cube, rows, columns, bands, limit_window);
}
