// MAT cube export through matio, streamed or whole, and the import entry points, one template for both element types.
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

// Ends the thread compressing the variable when the process exits before the file is done.
void stop_variable(void* variable) { stop_compressed_double(static_cast<CompressedDouble*>(variable)); }

// A window's file being written: its temporary, the open file and the variable in progress.
template <typename T>
struct WindowStream {
    PendingOutput pending;
    FILE* file = nullptr;
    CompressedDouble* variable = nullptr;
    WindowSamples<T> samples;
    size_t bandSamples = 0;  // MAT-order samples of one band
};

// Starts the file of the window {c0..c1} x {r0..r1} of every band as "Tessaline" under a
// temporary name; the caller has checked the window. False (a line printed, nothing left) when
// the file cannot be started.
template <typename T>
bool begin_window(const char* path, const T* cube, int rows, int columns, int bands, int c0, int c1, int r0, int r1,
                  WindowStream<T>* stream) {
    std::string error;
    mat_t* mat = begin_output(path, &stream->pending, &error)
                     ? Mat_CreateVer(stream->pending.writePath.c_str(), nullptr, MAT_FT_MAT5)
                     : nullptr;
    if (!mat) {
        puts("Error creating MAT file.");
        abandon_output(&stream->pending);
        return false;
    }
    const size_t width = static_cast<size_t>(c1 - c0) + 1;
    const size_t height = static_cast<size_t>(r1 - r0) + 1;
    stream->samples = WindowSamples<T>{
        cube + static_cast<size_t>(r0) * static_cast<size_t>(columns) + static_cast<size_t>(c0),
        static_cast<size_t>(rows) * static_cast<size_t>(columns), static_cast<size_t>(columns), height, width};
    stream->bandSamples = width * height;
    // matio has written the file's header; the variable follows, converted and deflated on all cores.
    Mat_Close(mat);
    const size_t dims[3] = {height, width, static_cast<size_t>(bands)};
    stream->file = fopen(stream->pending.writePath.c_str(), "r+b");
    if (stream->file && fseek(stream->file, 0, SEEK_END) == 0)
        stream->variable = begin_compressed_double(stream->file, kVariableName, dims, 3, fill_window<T>,
                                                   &stream->samples);
    if (stream->variable) {
        stop_writers_at_exit(&stream->pending, stop_variable, stream->variable);
        return true;
    }
    puts("Error creating variable Tessaline in MAT file.");
    if (stream->file) fclose(stream->file);
    abandon_output(&stream->pending);
    return false;
}

// Ends the variable and renames the file over its name; false (a line printed, nothing left)
// when any of it fails.
template <typename T>
bool end_window(WindowStream<T>* stream) {
    std::string error;
    stop_writers_at_exit(&stream->pending, nullptr, nullptr);
    bool written = end_compressed_double(stream->variable);
    written = fclose(stream->file) == 0 && written;
    if (!written || !commit_output(&stream->pending, &error)) {
        puts("Error creating variable Tessaline in MAT file.");
        abandon_output(&stream->pending);
        return false;
    }
    return true;
}

template <typename T>
bool write_window(const char* path, const T* cube, int rows, int columns, int bands, int c0, int c1, int r0,
                  int r1) {
    WindowStream<T> stream;
    return begin_window(path, cube, rows, columns, bands, c0, c1, r0, r1, &stream) && end_window(&stream);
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

struct MatCubeStream {
    WindowStream<float> window;
};

MatCubeStream* begin_mat_stream(const char* path, const float* cube, int rows, int columns, int bands) {
    MatCubeStream* stream = new MatCubeStream;
    if (begin_window(path, cube, rows, columns, bands, 0, columns - 1, 0, rows - 1, &stream->window)) return stream;
    delete stream;
    return nullptr;
}

void mat_stream_bands_ready(MatCubeStream* stream, int bands) {
    compressed_double_ready(stream->window.variable, stream->window.bandSamples * static_cast<size_t>(bands));
}

bool end_mat_stream(MatCubeStream* stream) {
    const bool written = end_window(&stream->window);
    delete stream;
    return written;
}

void abandon_mat_stream(MatCubeStream* stream) {
    stop_writers_at_exit(&stream->window.pending, nullptr, nullptr);
    abandon_compressed_double(stream->window.variable);
    fclose(stream->window.file);
    abandon_output(&stream->window.pending);
    delete stream;
}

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
