#include "cube_dimensions.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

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
