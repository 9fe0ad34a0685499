// MAT cube import and export through matio, one template for both element types.
#include "readmat_libmatio.h"

#include <matio.h>

#include <cstdio>
#include <cstdlib>

#include "cube_common.h"
#include "transpose.h"

namespace {

const char kVariableName[] = "Tessaline";

bool is_real_numeric(const matvar_t* var) {
    if (var->isComplex) return false;
    switch (var->class_type) {
        case MAT_C_DOUBLE:
        case MAT_C_SINGLE:
        case MAT_C_INT8:
        case MAT_C_UINT8:
        case MAT_C_INT16:
        case MAT_C_UINT16:
        case MAT_C_INT32:
        case MAT_C_UINT32:
        case MAT_C_INT64:
        case MAT_C_UINT64:
            return true;
        default:
            return false;
    }
}

[[noreturn]] void refuse(mat_t* mat, matvar_t* info, const char* message) {
    puts(message);
    Mat_VarFree(info);
    Mat_Close(mat);
    exit(1);
}

// The file's band is a columns x rows matrix (row index fastest); the cube's is rows x columns.
template <typename T, typename S>
void bands_to_cube(const void* data, T* cube, size_t rows, size_t columns, size_t bands) {
    transpose_batches(static_cast<const S*>(data), rows * columns, rows, cube, bands, columns, rows,
                      [](S v) { return to_element<T>(v); });
}

// Converts the variable's data in the type matio holds it in; false when that is not a real
// numeric type or the data are shorter than the cube.
template <typename T>
bool convert_variable(const matvar_t* var, T* cube, size_t rows, size_t columns, size_t bands) {
    const size_t count = rows * columns * bands;
    if (!var->data || var->isComplex || var->data_size <= 0 ||
        var->nbytes / static_cast<size_t>(var->data_size) < count) {
        return false;
    }
    switch (var->data_type) {
        case MAT_T_DOUBLE: bands_to_cube<T, double>(var->data, cube, rows, columns, bands); return true;
        case MAT_T_SINGLE: bands_to_cube<T, float>(var->data, cube, rows, columns, bands); return true;
        case MAT_T_INT8: bands_to_cube<T, int8_t>(var->data, cube, rows, columns, bands); return true;
        case MAT_T_UINT8: bands_to_cube<T, uint8_t>(var->data, cube, rows, columns, bands); return true;
        case MAT_T_INT16: bands_to_cube<T, int16_t>(var->data, cube, rows, columns, bands); return true;
        case MAT_T_UINT16: bands_to_cube<T, uint16_t>(var->data, cube, rows, columns, bands); return true;
        case MAT_T_INT32: bands_to_cube<T, int32_t>(var->data, cube, rows, columns, bands); return true;
        case MAT_T_UINT32: bands_to_cube<T, uint32_t>(var->data, cube, rows, columns, bands); return true;
        case MAT_T_INT64: bands_to_cube<T, int64_t>(var->data, cube, rows, columns, bands); return true;
        case MAT_T_UINT64: bands_to_cube<T, uint64_t>(var->data, cube, rows, columns, bands); return true;
        default: return false;
    }
}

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
    size_t dims[3] = {height, width, static_cast<size_t>(bands)};
    matvar_t* var = Mat_VarCreate(kVariableName, MAT_C_DOUBLE, MAT_T_DOUBLE, 3, dims, buffer, MAT_F_DONT_COPY_DATA);
    if (!var) {
        puts("Error creating variable Tessaline in MAT file.");
        free(buffer);
        Mat_Close(mat);
        return;
    }
    Mat_VarWrite(mat, var, MAT_COMPRESSION_ZLIB);
    Mat_VarFree(var);
    free(buffer);
    Mat_Close(mat);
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

template <typename T>
T* read_mat_cube(const char* path, int* rows, int* columns, int* bands) {
    mat_t* mat = Mat_Open(path, MAT_ACC_RDONLY);
    if (!mat) {
        puts("Error opening MAT file. Maybe the format is wrong.");
        exit(1);
    }
    matvar_t* info = Mat_VarReadNextInfo(mat);
    if (!info) refuse(mat, nullptr, "No se encuentran datos dentro del fichero indicado.");
    if (info->rank != 2 && info->rank != 3) refuse(mat, info, "El número de dimensiones debe ser 2 o 3.");
    if (!is_real_numeric(info)) refuse(mat, info, "The first variable in the MAT file must be a real numeric array.");
    const size_t r = info->dims[0], c = info->dims[1], b = info->rank == 3 ? info->dims[2] : 1;
    char message[200];
    if (r == 0 || c == 0 || b == 0) {
        snprintf(message, sizeof message, "The first variable in the MAT file is empty (%zu x %zu x %zu).", r, c, b);
        refuse(mat, info, message);
    }
    if (!cube_size_fits(r, c, b)) {
        snprintf(message, sizeof message, "The cube in the MAT file is too large (%zu x %zu x %zu elements).", r, c,
                 b);
        refuse(mat, info, message);
    }
    matvar_t* var = Mat_VarRead(mat, info->name);
    if (!var) refuse(mat, info, "Error reading the first variable of the MAT file.");
    Mat_VarFree(info);
    T* cube = static_cast<T*>(cube_malloc(r * c * b, sizeof(T), stdout));
    if (!convert_variable(var, cube, r, c, b)) {
        free(cube);
        refuse(mat, var, "Error reading the first variable of the MAT file.");
    }
    Mat_VarFree(var);
    Mat_Close(mat);
    *rows = static_cast<int>(r);
    *columns = static_cast<int>(c);
    *bands = static_cast<int>(b);
    return cube;
}

template float* read_mat_cube<float>(const char*, int*, int*, int*);
template int32_t* read_mat_cube<int32_t>(const char*, int*, int*, int*);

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
