#include "cube_dimensions.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "host_pool.h"
#include "pca.h"

static_assert(kFewestValidPixels == kComponents + 1, "the components need one valid pixel more than they are");

int ROWS, COLUMNS, BANDS;
int ROWS2, COLUMNS2, BANDS2;

bool equal_size_run() { return ROWS == ROWS2 && COLUMNS == COLUMNS2 && BANDS == BANDS2; }

namespace {

void refuse_cube(const char* which, int rows, int columns, int bands) {
    if (rows >= 2 && columns >= 2 && bands >= 1) return;
    printf("The %s cube is %d x %d x %d (rows x columns x bands); registration needs at least 2 rows, "
           "2 columns and 1 band.\n",
           which, rows, columns, bands);
    exit(1);
}

}  // namespace

void refuse_unsupported_cubes() {
    refuse_cube("reference", ROWS, COLUMNS, BANDS);
    refuse_cube("target", ROWS2, COLUMNS2, BANDS2);
    const int largest = std::max({ROWS, COLUMNS, ROWS2, COLUMNS2});
    if (largest <= kSmallSide) {
        printf("The largest side of the cubes is %d pixels; registration needs more than %d.\n", largest,
               kSmallSide);
        exit(1);
    }
    if (largest > kLargestSide) {
        printf("The largest side of the cubes is %d pixels; registration handles at most %d.\n", largest,
               kLargestSide);
        exit(1);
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

void refuse_too_few_valid_pixels(const char* path, const float* cube, int rows, int columns, int bands) {
    const long valid = valid_pixels(cube, rows, columns, bands);
    if (valid >= kFewestValidPixels) return;
    printf("%s has %ld pixels valid in every band (of %ld); registration needs at least %d.\n", path, valid,
           static_cast<long>(rows) * columns, kFewestValidPixels);
    exit(1);
}
