// BV <-> PV reordering for both element types, raw cube file primitives, and the
// registration program's raw reader and writer.
#include "layout.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "cube_internal.h"
#include "transpose.h"

namespace {

// A cube is a matrix of `outer` x `inner` elements in one layout and its transpose in the other:
// BV is bands x pixels, PV is pixels x bands.
template <typename T>
void transpose_in_place(T* cube, size_t outer, size_t inner) {
    // Despite the name, this needs a second buffer as large as the cube while it runs; the
    // caller's pointer stays valid and only the order of its elements changes.
    const size_t count = outer * inner;
    T* temporary = static_cast<T*>(cube_malloc(count, sizeof(T), stderr));
    transpose_batches(cube, count, inner, temporary, 1, outer, inner, [](T v) { return v; });
    parallel_copy(cube, temporary, count * sizeof(T));
    free(temporary);
}

// Each factor is widened before the product: 50000 x 50000 is 2,500,000,000, which a 32-bit int
// cannot hold.
size_t pixels_of(int rows, int columns) {
    return static_cast<size_t>(rows) * static_cast<size_t>(columns);
}

// Elements of a cube, 0 when a dimension is not positive.
size_t elements_of(int rows, int columns, int bands) {
    // The signs are tested first because a negative int cast to size_t would become a huge count.
    return rows > 0 && columns > 0 && bands > 0 ? pixels_of(rows, columns) * static_cast<size_t>(bands) : 0;
}

}  // namespace

template <typename T>
void reorder_to_pv(T* cube, int rows, int columns, int bands) {
    if (elements_of(rows, columns, bands) == 0) return;
    // Element b * pixels + p moves to p * bands + b: with 2 bands of 3 pixels, band 1 of pixel 1
    // goes from index 4 to index 3.
    transpose_in_place(cube, static_cast<size_t>(bands), pixels_of(rows, columns));
}

template <typename T>
void reorder_to_bv(T* cube, int rows, int columns, int bands) {
    if (elements_of(rows, columns, bands) == 0) return;
    // The same transpose with the two sizes exchanged, which undoes reorder_to_pv: index 3 goes
    // back to 4 in that example.
    transpose_in_place(cube, pixels_of(rows, columns), static_cast<size_t>(bands));
}

// The template bodies are visible only in this source file, so each element type used elsewhere
// must be instantiated here.
template void reorder_to_pv<float>(float*, int, int, int);
template void reorder_to_pv<int32_t>(int32_t*, int, int, int);
template void reorder_to_bv<float>(float*, int, int, int);
template void reorder_to_bv<int32_t>(int32_t*, int, int, int);

// `*samples` is the caller's to use and free only when the result is kNone.
RawFailure load_raw_samples(const char* path, int32_t** samples, int* bands, int* columns, int* rows) {
    FILE* file = fopen(path, "rb");
    if (!file) return RawFailure::kOpen;
    int32_t header[3];
    struct stat st;
    // Starting from kShort lets every test that fails below, from a short header to a failing
    // fstat, end in the same result.
    RawFailure failure = RawFailure::kShort;
    if (fread(header, sizeof(int32_t), 3, file) == 3 && header[0] > 0 && header[1] > 0 && header[2] > 0 &&
        cube_size_fits(static_cast<size_t>(header[2]), static_cast<size_t>(header[1]),
                       static_cast<size_t>(header[0])) &&
        fstat(fileno(file), &st) == 0) {
        // For 2 bands, 3 columns and 4 rows the count is 24, so the file must have 12 + 96 = 108
        // bytes; extra bytes at the end are ignored.
        const size_t count = static_cast<size_t>(header[0]) * static_cast<size_t>(header[1]) *
                             static_cast<size_t>(header[2]);
        // Samples the file cannot hold are missing; nothing is allocated for them.
        if (static_cast<uint64_t>(st.st_size) - 12 >= count * sizeof(int32_t)) {
            *samples = static_cast<int32_t*>(malloc(count * sizeof(int32_t)));
            // Set before the pointer is tested, so it stands if malloc returned null.
            failure = RawFailure::kMemory;
            if (*samples) failure = fread(*samples, sizeof(int32_t), count, file) == count ? RawFailure::kNone
                                                                                        : RawFailure::kShort;
            if (failure == RawFailure::kShort) free(*samples);
        }
    }
    fclose(file);
    // The dimensions are also handed back on kMemory, so that the caller can work out the size
    // that could not be allocated.
    if (failure == RawFailure::kNone || failure == RawFailure::kMemory) {
        *bands = header[0];
        *columns = header[1];
        *rows = header[2];
    }
    return failure;
}

// Never returns null, so callers need no test; an existing file is emptied.
FILE* create_raw(const char* path) {
    FILE* file = fopen(path, "wb");
    if (!file) {
        fprintf(stderr, "No puedo abrir fichero %s\n", path);
        exit(1);
    }
    return file;
}

// The file's order is bands, columns, rows, the reverse of the rows, columns, bands that the
// reordering functions take.
void write_raw_header(FILE* file, int bands, int columns, int rows) {
    const int32_t header[3] = {bands, columns, rows};
    fwrite(header, sizeof(int32_t), 3, file);
}

void reorder_dataset_PV(float* cube, int rows, int columns, int bands) {
    reorder_to_pv(cube, rows, columns, bands);
}

void reorder_dataset_BV(float* cube, int rows, int columns, int bands) {
    reorder_to_bv(cube, rows, columns, bands);
}

// Any failure ends the program, so the three dimensions are set only together with a complete
// cube, which the caller then owns.
float* read_raw_TIPOPCA(const char* path, int* rows, int* columns, int* bands) {
    int b = 0, c = 0, r = 0;
    int32_t* samples = nullptr;
    const RawFailure failure = load_raw_samples(path, &samples, &b, &c, &r);
    if (failure == RawFailure::kOpen) {
        printf("Can not open file %s\n", path);
        exit(255);
    }
    if (failure == RawFailure::kShort) {
        fputs("NOT ENOUGH DATA\n", stderr);
        exit(255);
    }
    const size_t pixels = pixels_of(r, c);
    const size_t count = pixels * static_cast<size_t>(b);
    if (failure == RawFailure::kMemory) out_of_memory(count, sizeof(int32_t), stderr);
    // The samples are PV (pixels x bands); converting while transposing gives BV directly.
    float* cube = static_cast<float*>(cube_malloc(count, sizeof(float), stderr));
    // Both buffers exist at once here. A float holds every integer only up to 16,777,216, so
    // larger samples may be rounded.
    transpose_batches(samples, count, static_cast<size_t>(b), cube, 1, pixels, static_cast<size_t>(b),
                      [](int32_t v) { return to_element<float>(v); });
    free(samples);
    *rows = r;
    *columns = c;
    *bands = b;
    return cube;
}

// The caller's cube is left in PV order; it must go through reorder_dataset_BV before it is used
// as BV again.
void save_raw(float* cube, const char* path, int rows, int columns, int bands) {
    FILE* file = create_raw(path);
    reorder_to_pv(cube, rows, columns, bands);
    write_raw_header(file, bands, columns, rows);
    // Zero when a dimension is not positive; the file then holds just its header.
    const size_t count = elements_of(rows, columns, bands);
    constexpr size_t kChunk = 16384;
    int32_t chunk[kChunk];
    for (size_t start = 0; start < count; start += kChunk) {
        // The last chunk may be partial: 40000 samples go out as 16384, 16384 and 7232.
        const size_t n = count - start < kChunk ? count - start : kChunk;
        for (size_t k = 0; k < n; ++k) chunk[k] = to_element<int32_t>(cube[start + k]);
        fwrite(chunk, sizeof(int32_t), n, file);
    }
    fclose(file);
}
