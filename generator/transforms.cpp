#include "transforms.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "generator_dims.h"
#include "interpolation.h"

void warpgen_imagen(const int32_t* source, int32_t* destination, int columnShift, int rowShift,
                    int* limit_window, double step, double angle) {
    int firstColumn = H / 2, lastColumn = H / 2, firstRow = V / 2, lastRow = V / 2;
    const int cx = H - H / 2;
    const int cy = V - V / 2;
    if (angle < 0) angle += 360;

    // Start offsets that keep the turned grid on the same pixel lattice for even sizes.
    int ox = -cx, oy = -cy;
    if (angle >= 45 && angle < 135) {
        oy = (H % 2 == 0) ? 1 - cy : -cy;
    } else if (angle >= 135 && angle < 225) {
        ox = (H % 2 == 0) ? 1 - cx : -cx;
        oy = (V % 2 == 0) ? 1 - cy : -cy;
    } else if (angle >= 225 && angle < 315) {
        ox = (V % 2 == 0) ? 1 - cx : -cx;
    }

    const double a = (angle * 3.141592653589793) / 180;
    const double cosA = std::cos(a), sinA = std::sin(a);

    // Rows are independent; each thread widens its own window and OpenMP merges them.
#pragma omp parallel for schedule(dynamic, 4) reduction(min : firstColumn, firstRow) \
    reduction(max : lastColumn, lastRow)
    for (int i = 0; i < V; ++i) {
        const double y = static_cast<double>(i) + oy + rowShift;
        for (int j = 0; j < H; ++j) {
            const double x = static_cast<double>(j) + ox + columnShift;
            const double w = (x * cosA + y * sinA) * step + cx;
            const double v = (y * cosA - x * sinA) * step + cy;
            if (w >= 0 && std::round(w) < H && v >= 0 && std::round(v) < V) {
                firstColumn = std::min(firstColumn, j);
                lastColumn = std::max(lastColumn, j);
                firstRow = std::min(firstRow, i);
                lastRow = std::max(lastRow, i);
            }
            int32_t* pixel = destination + (static_cast<size_t>(i) * H + j) * B;
            for (int k = 0; k < B; ++k) pixel[k] = bicubica(source, k, w, v);
        }
    }
    limit_window[0] = firstColumn;
    limit_window[1] = lastColumn;
    limit_window[2] = firstRow;
    limit_window[3] = lastRow;
}

void shift_imagen(const int32_t* source, int32_t* destination, int rowShift, int columnShift) {
#pragma omp parallel for schedule(static)
    for (int i = 0; i < V; ++i) {
        int32_t* row = destination + static_cast<size_t>(i) * H * B;
        std::fill(row, row + static_cast<size_t>(H) * B, 0);
        const long long sourceRow = static_cast<long long>(i) + rowShift;
        if (sourceRow < 0 || sourceRow >= V) continue;
        for (int j = 0; j < H; ++j) {
            const long long sourceColumn = static_cast<long long>(j) + columnShift;
            if (sourceColumn < 0 || sourceColumn >= H) continue;
            std::memcpy(row + static_cast<size_t>(j) * B,
                        source + (static_cast<size_t>(sourceRow) * H + static_cast<size_t>(sourceColumn)) * B,
                        sizeof(int32_t) * B);
        }
    }
}
