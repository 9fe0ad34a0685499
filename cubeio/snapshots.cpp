// PGM snapshots of one band of a float32 BV cube, and placement of a cube in a larger frame.
#include "snapshots.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cube_internal.h"
#include "host_pool.h"
#include "output_file.h"

namespace {

// Writes the PGM through a temporary; false, with a line on standard error, when that fails.
bool pgm_written(const char* path, const char* headerFormat, int width, int height, const uint8_t* raster) {
    // headerFormat must take three ints: the width, the height and the largest grey value, 255.
    // The raster follows the header as width * height raw bytes.
    PendingOutput pending;
    std::string error;
    // The file is opened only once begin_output has made the temporary; a null `file` then stands
    // for the failure of either step.
    FILE* file = begin_output(path, &pending, &error) ? fopen(pending.writePath.c_str(), "wb") : nullptr;
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height);
    bool written = file != nullptr && fprintf(file, headerFormat, width, height, 255) > 0 &&
                   fwrite(raster, 1, bytes, file) == bytes;
    // The close is tested before `written` so that it happens even after a short write. It must
    // also precede commit_output, which expects the writer to have closed the file.
    if (file != nullptr) written = fclose(file) == 0 && written;
    if (!written || !commit_output(&pending, &error)) {
        abandon_output(&pending);
        fprintf(stderr, "No puedo grabar fichero %s\n", path);
        return false;
    }
    return true;
}

}  // namespace

// The variant for callers that cannot go on without the picture: a failure ends the process with
// status 1, after pgm_written has printed its line.
void write_pgm(const char* path, const char* headerFormat, int width, int height, const uint8_t* raster) {
    if (!pgm_written(path, headerFormat, width, height, raster)) exit(1);
}

// Samples that are NaN or infinite are skipped; a band without finite samples gives 0 for both
// results.
void busca_max_min(const float* cube, int samplesPerBand, int band, double* maximum, double* minimum) {
    const float* samples = cube + static_cast<size_t>(band) * static_cast<size_t>(samplesPerBand);
    double high = 0.0, low = 0.0;
    bool found = false;
    for (int k = 0; k < samplesPerBand; ++k) {
        const double v = samples[k];
        if (!std::isfinite(v)) continue;
        // The first finite sample sets both extremes, whatever its sign. For -7 and -2 the maximum
        // is therefore -2; compared with the initial 0 alone it would stay 0.
        if (!found || v > high) high = v;
        if (!found || v < low) low = v;
        found = true;
    }
    *maximum = high;
    *minimum = low;
}

// Stretches the picture between the band's own extremes, whereas save_imagen_TIPOPCA2 takes them
// from the caller, so that several pictures can share one scale.
void save_imagen_TIPOPCA(const char* path, const float* cube, int width, int height, int band) {
    double maximum, minimum;
    busca_max_min(cube, width * height, band, &maximum, &minimum);
    save_imagen_TIPOPCA2(path, cube, width, height, band, maximum, minimum);
}

void save_imagen_TIPOPCA2(const char* path, const float* cube, int width, int height, int band, double maximum,
                          double minimum) {
    if (!write_band_snapshot(path, cube, width, height, band, maximum, minimum)) exit(1);
}

// Returns false on a write failure instead of ending the process, which is what
// save_imagen_TIPOPCA2 adds on top.
bool write_band_snapshot(const char* path, const float* cube, int width, int height, int band, double maximum,
                         double minimum) {
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    const float* samples = cube + static_cast<size_t>(band) * count;
    uint8_t* raster = static_cast<uint8_t*>(cube_malloc(count, 1, stderr));
    const double range = maximum - minimum;
    // Each index writes only its own raster byte, so the ranges can run in any order. The last
    // argument becomes true at 65536 samples, a 256 x 256 picture for example.
    hostpool::parallel_ranges(
        static_cast<long>(count),
        [&](long first, long last) {
            for (long k = first; k < last; ++k)
                raster[k] = pgm_byte(((static_cast<double>(samples[k]) - minimum) * 255) / range);
        },
        count >= (size_t{1} << 16));
    const bool written = pgm_written(path, kPgmHeader, width, height, raster);
    free(raster);
    return written;
}

// The frame's size is passed columns first, unlike the source's rows and columns. Only the copied
// rectangle of each band is written; the rest of the frame keeps what the caller put there.
void center_imagesPCA(const float* source, float* frame, int rows, int columns, int frameColumns, int frameRows,
                      int bands) {
    int copiedRows = rows, copiedColumns = columns;
    if (frameRows < rows) {
        puts("Siiii ROWS");
        copiedRows = frameRows;
    }
    if (frameColumns < columns) {
        puts("Siiii COLS");
        copiedColumns = frameColumns;
    }
    // A source larger than the frame keeps its top-left part at the frame's edge rather than
    // starting before the frame.
    const int rowOffset = frameRows > rows ? (frameRows - rows) / 2 : 0;
    // An odd margin leaves the extra column on the right: 100 columns in a frame of 105 start at
    // column 2, with 3 left over.
    const int columnOffset = frameColumns > columns ? (frameColumns - columns) / 2 : 0;
    const size_t sourceBand = static_cast<size_t>(rows) * static_cast<size_t>(columns);
    const size_t frameBand = static_cast<size_t>(frameRows) * static_cast<size_t>(frameColumns);
    // The work is counted in rows over all bands, so that even a cube of few bands divides into
    // many pieces.
    const long copies = static_cast<long>(bands) * copiedRows;
    hostpool::parallel_ranges(
        copies,
        [&](long first, long last) {
            for (long t = first; t < last; ++t) {
                // Splits the running number into band and row: with 100 copied rows, t = 250 is
                // row 50 of band 2.
                const size_t k = static_cast<size_t>(t / copiedRows), i = static_cast<size_t>(t % copiedRows);
                // The row steps use the full widths of frame and source, while the length is the
                // clipped one, so a cropped source still advances by whole rows. memcpy requires
                // that the two buffers do not overlap.
                memcpy(frame + k * frameBand + (rowOffset + i) * static_cast<size_t>(frameColumns) + columnOffset,
                       source + k * sourceBand + i * static_cast<size_t>(columns),
                       static_cast<size_t>(copiedColumns) * sizeof(float));
            }
        },
        copies >= 256);
}
