// Small int32 cubes in PV layout for the generator tests; the dimensions go to V, H, B.
#ifndef TESTS_GENERATOR_PV_CUBE_H
#define TESTS_GENERATOR_PV_CUBE_H

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "generator_dims.h"

// V, H and B describe only the cube made last, so finish with one cube before making another of a
// different size.
inline std::vector<int32_t> pv_cube(int rows, int columns, int bands, int32_t fill = 0) {
    V = rows;
    H = columns;
    B = bands;
    return std::vector<int32_t>(static_cast<size_t>(rows) * columns * bands, fill);
}

// The band varies fastest, then the column: with H 5 and B 2, pv(1, 2, 1) is (1 * 5 + 2) * 2 + 1 =
// 15.
inline size_t pv(int row, int column, int band) { return (static_cast<size_t>(row) * H + column) * B + band; }

inline std::vector<int32_t> random_pv_cube(int rows, int columns, int bands, int32_t low, int32_t high,
                                           unsigned seed) {
    std::vector<int32_t> cube = pv_cube(rows, columns, bands);
    std::mt19937 engine(seed);
    std::uniform_int_distribution<int32_t> value(low, high);
    for (int32_t& sample : cube) sample = value(engine);
    return cube;
}

#endif
