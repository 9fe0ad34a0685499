#include "transforms.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "filter.h"
#include "generator_dims.h"
#include "host_pool.h"
#include "interpolation.h"

namespace {

// Where warpgen_imagen samples the source: the destination pixel (column j, row i) shows the
// source at (column, row) = step R (j + ox + columnShift, i + oy + rowShift) + (cx, cy), with
// R = [[cos a, sin a], [-sin a, cos a]].
struct SamplingGrid {
    double cosA, sinA;
    int ox, oy;  // start offsets
    int cx, cy;  // the centre
};

SamplingGrid sampling_grid(double angle) {
    SamplingGrid grid;
    grid.cx = H - H / 2;
    grid.cy = V - V / 2;
    if (angle < 0) angle += 360;

    // Start offsets that keep the turned grid on the same pixel lattice for even sizes.
    const int cx = grid.cx, cy = grid.cy;
    int ox = -cx, oy = -cy;
    if (angle >= 45 && angle < 135) {
        oy = (H % 2 == 0) ? 1 - cy : -cy;
    } else if (angle >= 135 && angle < 225) {
        ox = (H % 2 == 0) ? 1 - cx : -cx;
        oy = (V % 2 == 0) ? 1 - cy : -cy;
    } else if (angle >= 225 && angle < 315) {
        ox = (V % 2 == 0) ? 1 - cx : -cx;
    }
    grid.ox = ox;
    grid.oy = oy;
    const double a = (angle * 3.141592653589793) / 180;
    grid.cosA = std::cos(a);
    grid.sinA = std::sin(a);
    return grid;
}

}  // namespace

void warpgen_imagen(const int32_t* source, int32_t* destination, int columnShift, int rowShift,
                    int* limit_window, double step, double angle) {
    int firstColumn = H / 2, lastColumn = H / 2, firstRow = V / 2, lastRow = V / 2;
    const SamplingGrid grid = sampling_grid(angle);
    const int cx = grid.cx, cy = grid.cy, ox = grid.ox, oy = grid.oy;
    const double cosA = grid.cosA, sinA = grid.sinA;

    // Rows are independent; each range of rows widens its own window, merged into the whole
    // one (minima and maxima, so the merge order does not matter).
    std::mutex merge;
    hostpool::parallel_ranges(V, [&](long first, long last) {
        int c0 = firstColumn, c1 = lastColumn, r0 = firstRow, r1 = lastRow;
        for (int i = static_cast<int>(first); i < last; ++i) {
            const double y = static_cast<double>(i) + oy + rowShift;
            for (int j = 0; j < H; ++j) {
                const double x = static_cast<double>(j) + ox + columnShift;
                const double w = (x * cosA + y * sinA) * step + cx;
                const double v = (y * cosA - x * sinA) * step + cy;
                if (w >= 0 && std::round(w) < H && v >= 0 && std::round(v) < V) {
                    c0 = std::min(c0, j);
                    c1 = std::max(c1, j);
                    r0 = std::min(r0, i);
                    r1 = std::max(r1, i);
                }
                int32_t* pixel = destination + (static_cast<size_t>(i) * H + j) * B;
                for (int k = 0; k < B; ++k) pixel[k] = bicubica(source, k, w, v);
            }
        }
        std::lock_guard<std::mutex> lock(merge);
        firstColumn = std::min(firstColumn, c0);
        lastColumn = std::max(lastColumn, c1);
        firstRow = std::min(firstRow, r0);
        lastRow = std::max(lastRow, r1);
    });
    limit_window[0] = firstColumn;
    limit_window[1] = lastColumn;
    limit_window[2] = firstRow;
    limit_window[3] = lastRow;
}

void shift_imagen(const int32_t* source, int32_t* destination, int rowShift, int columnShift) {
    hostpool::parallel_ranges(V, [&](long first, long last) {
        for (long i = first; i < last; ++i) {
            int32_t* row = destination + static_cast<size_t>(i) * H * B;
            std::fill(row, row + static_cast<size_t>(H) * B, 0);
            const long long sourceRow = i + rowShift;
            if (sourceRow < 0 || sourceRow >= V) continue;
            for (int j = 0; j < H; ++j) {
                const long long sourceColumn = static_cast<long long>(j) + columnShift;
                if (sourceColumn < 0 || sourceColumn >= H) continue;
                std::memcpy(row + static_cast<size_t>(j) * B,
                            source + (static_cast<size_t>(sourceRow) * H + static_cast<size_t>(sourceColumn)) * B,
                            sizeof(int32_t) * B);
            }
        }
    });
}

void scale_and_turn(int32_t* source, int32_t* destination, int columnShift, int rowShift, int* limit_window,
                    double scale, double angle) {
    const int side = filter_side_for_scale(scale);
    if (side > 0) filtrado_medio(source, side);
    warpgen_imagen(source, destination, columnShift, rowShift, limit_window, 1.0 / scale, -angle);
}

void scale_and_turn_matrix(const int* limit_window, double scale, double angle, double matrix[2][3]) {
    const double step = 1.0 / scale;
    const SamplingGrid grid = sampling_grid(-angle);
    // The output's pixel (0, 0) is the destination pixel at the window's first column and row.
    const double x0 = limit_window[0] + grid.ox;
    const double y0 = limit_window[2] + grid.oy;
    matrix[0][0] = step * grid.cosA;
    matrix[0][1] = step * grid.sinA;
    matrix[0][2] = step * (grid.cosA * x0 + grid.sinA * y0) + grid.cx;
    matrix[1][0] = -step * grid.sinA;
    matrix[1][1] = step * grid.cosA;
    matrix[1][2] = step * (grid.cosA * y0 - grid.sinA * x0) + grid.cy;
    // No entry prints as -0 (the sine of a turn by 0).
    for (int row = 0; row < 2; ++row)
        for (int column = 0; column < 3; ++column) matrix[row][column] += 0.0;
}
