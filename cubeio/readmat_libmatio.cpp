// MAT cube export through matio and the import entry points, one template for both element types.
#include "readmat_libmatio.h"

#include <matio.h>

#include <cstdio>
#include <cstdlib>

#include "cube_internal.h"
#include "mat_deflate.h"
#include "transpose.h"

namespace {

const char kVariableName[] = "Tessaline";

// Writes the window {c0..c1} x {r0..r1} of every band as "Tessaline"; the caller has checked it.
template <typename T>
void write_window(const char* path, const T* cube, int rows, int columns, int bands, int c0, int c1, int r0,
                  int r1) {
    mat_t* mat = Mat_CreateVer(path, nullptr, MAT_FT_MAT5);
    if (!mat) {
        puts("Error creating MAT file.");
        return;
    }
    const size_t width = static_cast<size_t>(c1 - c0) + 1;
    const size_t height = static_cast<size_t>(r1 - r0) + 1;
    const size_t cubeBand = static_cast<size_t>(rows) * static_cast<size_t>(columns);
    const size_t count = width * height * static_cast<size_t>(bands);
    double* buffer = static_cast<double*>(calloc(count, sizeof(double)));
    if (!buffer) {
        puts("No se ha podido reservar memoria para almacenar los datos.");
        Mat_Close(mat);
        return;
    }
    const T* origin = cube + static_cast<size_t>(r0) * static_cast<size_t>(columns) + static_cast<size_t>(c0);
    transpose_batches(origin, cubeBand, static_cast<size_t>(columns), buffer, static_cast<size_t>(bands), height,
                      width, [](T v) { return static_cast<double>(v); });
    // matio has written the file's header; the variable follows, deflated on all cores.
    Mat_Close(mat);
    const size_t dims[3] = {height, width, static_cast<size_t>(bands)};
    FILE* file = fopen(path, "r+b");
    bool written =
        file && fseek(file, 0, SEEK_END) == 0 && append_compressed_double(file, kVariableName, dims, 3, buffer);
    if (file) written = fclose(file) == 0 && written;
    free(buffer);
    if (!written) {
        puts("Error creating variable Tessaline in MAT file.");
        remove(path);
    }
}

template <typename T>
void write_limited(const char* path, const T* cube, int rows, int columns, int bands, const int* limit_window) {
    if (!window_inside(limit_window, rows, columns)) {
        printf("The window {%d, %d, %d, %d} is not inside the cube of %d rows and %d columns; no MAT file written.\n",
               limit_window[0], limit_window[1], limit_window[2], limit_window[3], rows, columns);
        return;
    }
    write_window(path, cube, rows, columns, bands, limit_window[0], limit_window[1], limit_window[2],
                 limit_window[3]);
}

}  // namespace

float* importMATFile(const char* path, int* rows, int* columns, int* bands) {
    return read_mat_cube<float>(path, rows, columns, bands);
}

void exportMATFile(const char* path, float* cube, int rows, int columns, int bands) {
    write_window<float>(path, cube, rows, columns, bands, 0, columns - 1, 0, rows - 1);
}

void exportMATFile_limit(const char* path, float* cube, int rows, int columns, int bands, const int* limit_window) {
    write_limited<float>(path, cube, rows, columns, bands, limit_window);
}

void exportMATFile(const char* path, int32_t* cube, int rows, int columns, int bands) {
    write_window<int32_t>(path, cube, rows, columns, bands, 0, columns - 1, 0, rows - 1);
}

void exportMATFile_limit(const char* path, int32_t* cube, int rows, int columns, int bands,
                         const int* limit_window) {
    write_limited<int32_t>(path, cube, rows, columns, bands, limit_window);
}
