// The generator tool's cube dimensions and the int32 operations that take the cube's size
// from them. Kept apart so that the registration program links none of it.
#include "generator_dims.h"

#include <cstdio>
#include <cstdlib>

#include "cube_internal.h"
#include "layout.h"
#include "readmat_libmatio.h"
#include "snapshots.h"

int V, H, B;

namespace {

size_t pv_index(int row, int column, int band) {
    return (static_cast<size_t>(row) * static_cast<size_t>(H) + static_cast<size_t>(column)) * static_cast<size_t>(B) +
           static_cast<size_t>(band);
}

// Writes the window {c0..c1} x {r0..r1} of a PV band scaled by the range of the whole band;
// the differences are int32 arithmetic, wrapping as the 32-bit registers do.
void write_band(const int32_t* cube, int band, int c0, int c1, int r0, int r1, const char* headerFormat) {
    int32_t maximum = cube[pv_index(0, 0, band)], minimum = maximum;
    for (int r = 0; r < V; ++r) {
        for (int c = 0; c < H; ++c) {
            const int32_t v = cube[pv_index(r, c, band)];
            if (v > maximum) maximum = v;
            if (v < minimum) minimum = v;
        }
    }
    const int width = c1 - c0 + 1, height = r1 - r0 + 1;
    uint8_t* raster = static_cast<uint8_t*>(
        cube_malloc(static_cast<size_t>(width) * static_cast<size_t>(height), 1, stderr));
    const double range = static_cast<int32_t>(static_cast<uint32_t>(maximum) - static_cast<uint32_t>(minimum));
    for (int r = r0; r <= r1; ++r) {
        for (int c = c0; c <= c1; ++c) {
            const int32_t above =
                static_cast<int32_t>(static_cast<uint32_t>(cube[pv_index(r, c, band)]) - static_cast<uint32_t>(minimum));
            raster[static_cast<size_t>(r - r0) * static_cast<size_t>(width) + static_cast<size_t>(c - c0)] =
                pgm_byte(static_cast<double>(above) * 255 / range);
        }
    }
    char path[200];
    snprintf(path, sizeof path, "/tmp/banda%03d.pgm", band);
    write_pgm(path, headerFormat, width, height, raster);
    free(raster);
}

// A window reaching outside the cube is refused before any file is created.
bool window_refused(const int* window) {
    if (window_inside(window, V, H)) return false;
    fprintf(stderr, "The window {%d, %d, %d, %d} is not inside the cube of %d rows and %d columns; no file written.\n",
            window[0], window[1], window[2], window[3], V, H);
    return true;
}

}  // namespace

int32_t* importMATFile(const char* path) {
    return read_mat_cube<int32_t>(path, &V, &H, &B);
}

void reorder_dataset_PV(int32_t* cube) {
    reorder_to_pv(cube, V, H, B);
}

void reorder_dataset_BV(int32_t* cube) {
    reorder_to_bv(cube, V, H, B);
}

int32_t* read_raw(const char* path) {
    int32_t* cube = nullptr;
    switch (load_raw_samples(path, &cube, &B, &H, &V)) {
        case RawFailure::kNone: return cube;
        case RawFailure::kOpen: printf("Can not open file %s\n", path); break;
        case RawFailure::kShort: fputs("faltan datos\n", stderr); break;
        case RawFailure::kMemory: fputs("No memory\n", stderr); break;
    }
    exit(255);
}

void save_raw(const char* path, int32_t* cube) {
    FILE* file = create_raw(path);
    write_raw_header(file, B, H, V);
    fwrite(cube, sizeof(int32_t), static_cast<size_t>(V) * static_cast<size_t>(H) * static_cast<size_t>(B), file);
    fclose(file);
}

void save_raw_limit(const char* path, int32_t* cube, const int* limit_window) {
    if (window_refused(limit_window)) return;
    const int c0 = limit_window[0], c1 = limit_window[1], r0 = limit_window[2], r1 = limit_window[3];
    FILE* file = create_raw(path);
    write_raw_header(file, B, c1 - c0 + 1, r1 - r0 + 1);
    // The pixels c0..c1 of one row lie next to each other in PV order.
    const size_t run = static_cast<size_t>(c1 - c0 + 1) * static_cast<size_t>(B);
    for (int r = r0; r <= r1; ++r) fwrite(cube + pv_index(r, c0, 0), sizeof(int32_t), run, file);
    fclose(file);
}

void save_banda_pgm(const int32_t* cube, int band) {
    write_band(cube, band, 0, H - 1, 0, V - 1, kPgmHeader);
}

void save_banda_pgm_limit(const int32_t* cube, int band, const int* limit_window) {
    if (window_refused(limit_window)) return;
    write_band(cube, band, limit_window[0], limit_window[1], limit_window[2], limit_window[3],
               "P5\n#CREADOR yo\n%d %d\n%d\n");
}
