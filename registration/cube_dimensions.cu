#include "cube_dimensions.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host_pool.h"
#include "pca.h"

static_assert(kFewestValidPixels == kComponents + 1, "the components need one valid pixel more than they are");

int ROWS, COLUMNS, BANDS;
int ROWS2, COLUMNS2, BANDS2;

bool equal_size_run() { return ROWS == ROWS2 && COLUMNS == COLUMNS2 && BANDS == BANDS2; }

namespace {

// Room for a refusal's line with a path of the longest a system takes.
constexpr size_t kLineBytes = 8192;

void refuse_cube(const CubeSource& source, const char* which, int rows, int columns, int bands) {
    if (rows >= 2 && columns >= 2 && bands >= 1) return;
    char line[kLineBytes], reason[kLineBytes];
    snprintf(line, sizeof line,
             "The %s cube is %d x %d x %d (rows x columns x bands); registration needs at least 2 rows, 2 columns "
             "and 1 band.",
             which, rows, columns, bands);
    snprintf(reason, sizeof reason,
             "is %d x %d x %d (rows x columns x bands); registration needs at least 2 x 2 x 1", rows, columns, bands);
    refuse_read_cube(source, line, reason);
}

}  // namespace

void refuse_unsupported_cubes(const CubeSource& reference, const CubeSource& target) {
    refuse_cube(reference, "reference", ROWS, COLUMNS, BANDS);
    refuse_cube(target, "target", ROWS2, COLUMNS2, BANDS2);
    const int largest = std::max({ROWS, COLUMNS, ROWS2, COLUMNS2});
    // The cube named is the one whose side it is.
    const CubeSource& larger = std::max(ROWS, COLUMNS) == largest ? reference : target;
    char line[kLineBytes], reason[kLineBytes];
    if (largest <= kSmallSide) {
        snprintf(line, sizeof line, "The largest side of the cubes is %d pixels; registration needs more than %d.",
                 largest, kSmallSide);
        snprintf(reason, sizeof reason,
                 "its sides, and the other cube's, are at most %d pixels; registration needs a side of more than %d",
                 largest, kSmallSide);
        refuse_read_cube(larger, line, reason);
    }
    if (largest > kLargestSide) {
        snprintf(line, sizeof line, "The largest side of the cubes is %d pixels; registration handles at most %d.",
                 largest, kLargestSide);
        snprintf(reason, sizeof reason, "has a side of %d pixels; registration handles at most %d", largest,
                 kLargestSide);
        refuse_read_cube(larger, line, reason);
    }
}

long valid_pixels(const float* cube, int rows, int columns, int bands) {
    const size_t plane = static_cast<size_t>(rows) * columns;
    std::atomic<long> valid{0};
    // Each range of pixels goes through the bands one after the other, reading them in order.
    hostpool::parallel_ranges(static_cast<long>(plane), [&](long first, long last) {
        std::vector<char> invalid(static_cast<size_t>(last - first), 0);
        for (int b = 0; b < bands; ++b) {
            const float* band = cube + b * plane;
            for (long p = first; p < last; ++p) invalid[p - first] |= !std::isfinite(band[p]);
        }
        valid += static_cast<long>(std::count(invalid.begin(), invalid.end(), 0));
    });
    return valid;
}

void refuse_too_few_valid_pixels(const CubeSource& source, const float* cube, int rows, int columns, int bands) {
    const long valid = valid_pixels(cube, rows, columns, bands);
    if (valid >= kFewestValidPixels) return;
    char line[kLineBytes], reason[kLineBytes];
    snprintf(line, sizeof line, "%s has %ld pixels valid in every band (of %ld); registration needs at least %d.",
             source.path, valid, static_cast<long>(rows) * columns, kFewestValidPixels);
    snprintf(reason, sizeof reason, "has %ld pixels valid in every band; registration needs at least %d", valid,
             kFewestValidPixels);
    refuse_read_cube(source, line, reason);
}
