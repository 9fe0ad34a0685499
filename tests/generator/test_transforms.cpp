/*
 * Checks warpgen_imagen, which turns and scales a cube and reports the window of destination
 * pixels it covers, and shift_imagen, which moves a cube by whole pixels. Both are tested
 * backwards: for each destination pixel the test works out the source position and expects that
 * sample, or 0 when it lies outside. The warp tests go through run_warp, which needs V, H and B to
 * describe the source, so the source cube is made first.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "interpolation.h"
#include "pv_cube.h"
#include "transforms.h"

namespace {

// Inclusive bounds, in the order in which warpgen_imagen fills its window array.
struct Window {
    int firstColumn, lastColumn, firstRow, lastRow;
    bool operator==(const Window& o) const {
        return firstColumn == o.firstColumn && lastColumn == o.lastColumn && firstRow == o.firstRow &&
               lastRow == o.lastRow;
    }
};

// Lets GoogleTest print the four bounds when two windows differ.
std::ostream& operator<<(std::ostream& os, const Window& w) {
    return os << "{" << w.firstColumn << ", " << w.lastColumn << ", " << w.firstRow << ", " << w.lastRow << "}";
}

Window run_warp(const std::vector<int32_t>& source, std::vector<int32_t>& destination, double step, double angle,
                int columnShift = 0, int rowShift = 0) {
    // The window and the destination start with values no test expects, so an entry the warp
    // leaves unwritten shows up as a mismatch.
    int window[4] = {-7, -7, -7, -7};
    destination.assign(source.size(), 12345);
    // The column shift comes before the row shift here; shift_imagen takes the row shift first.
    warpgen_imagen(source.data(), destination.data(), columnShift, rowShift, window, step, angle);
    return {window[0], window[1], window[2], window[3]};
}

// Source pixel (row, column) that destination pixel (i, j) takes, or false when outside.
using PixelMap = std::function<bool(int i, int j, int* row, int* column)>;

struct MapCase {
    std::string name;
    int rows, columns;
    double step, angle;
    // The row and column it writes are used only when it returns true.
    PixelMap map;
    Window window;
};

}  // namespace

TEST(Warp, StepOneAngleZeroIsTheIdentity) {
    const std::vector<int32_t> source = random_pv_cube(7, 6, 3, -100000, 100000, 1);
    std::vector<int32_t> destination;
    const Window window = run_warp(source, destination, 1.0, 0.0);
    EXPECT_EQ(destination, source);
    EXPECT_EQ(window, (Window{0, 5, 0, 6}));
}

TEST(Warp, QuarterAndHalfTurnsAndShrinkingMovePixelsAsMapped) {
    const MapCase cases[] = {
        {"half turn, even sizes", 4, 6, 1.0, 180.0,
         [](int i, int j, int* r, int* c) {
             *r = 3 - i;
             *c = 5 - j;
             // With even sizes the turn maps the image onto itself: rows 0 to 3 come from 3 to 0,
             // columns 0 to 5 from 5 to 0.
             return true;
         },
         {0, 5, 0, 3}},
        {"half turn, 5 x 5", 5, 5, 1.0, 180.0,
         [](int i, int j, int* r, int* c) {
             *r = 6 - i;
             *c = 6 - j;
             // Row 1 would need source row 5 and row 0 source row 6, so only rows and columns 2 to
             // 4 are filled. Neither index can go below 2, so the upper bounds are enough.
             return *r < 5 && *c < 5;
         },
         {2, 4, 2, 4}},
        {"three quarter turn, 4 x 4", 4, 4, 1.0, 270.0,
         [](int i, int j, int* r, int* c) {
             *r = j + 1;
             *c = 4 - i;
             // Column 3 would need source row 4 and row 0 source column 4, which leaves columns 0
             // to 2 and rows 1 to 3.
             return *r < 4 && *c < 4;
         },
         {0, 2, 1, 3}},
        {"negative quarter turn is the same as 270", 4, 4, 1.0, -90.0,
         [](int i, int j, int* r, int* c) {
             *r = j + 1;
             *c = 4 - i;
             return *r < 4 && *c < 4;
         },
         {0, 2, 1, 3}},
        // 4 x 5: the row and column parities differ, so each turn picks its own offsets.
        {"quarter turn, 4 x 5", 4, 5, 1.0, 90.0,
         [](int i, int j, int* r, int* c) {
             *r = 5 - j;
             *c = i + 1;
             // Source row 5 - j is below 4 only from column 2 on, while source column i + 1 is at
             // most 4, so every row is kept.
             return *r < 4 && *c < 5;
         },
         {2, 4, 0, 3}},
        {"half turn, 4 x 5", 4, 5, 1.0, 180.0,
         [](int i, int j, int* r, int* c) {
             *r = 3 - i;
             *c = 6 - j;
             // Source row 3 - i is always inside, so only the column can fall out.
             return *c < 5;
         },
         {2, 4, 0, 3}},
        {"three quarter turn, 4 x 5", 4, 5, 1.0, 270.0,
         [](int i, int j, int* r, int* c) {
             *r = j;
             *c = 5 - i;
             // Column 4 would need source row 4 and row 0 source column 5; both are outside.
             return *r < 4 && *c < 5;
         },
         {0, 3, 1, 3}},
        {"step 2, 8 x 8", 8, 8, 2.0, 0.0,
         [](int i, int j, int* r, int* c) {
             *r = 2 * i - 4;
             *c = 2 * j - 4;
             // Here both ends can be passed: column 1 maps to -2 and column 6 to 8, while 2 to 5
             // map to 0, 2, 4 and 6.
             return *r >= 0 && *r < 8 && *c >= 0 && *c < 8;
         },
         {2, 5, 2, 5}},
    };
    for (const MapCase& mc : cases) {
        SCOPED_TRACE(mc.name);
        // Samples run from 1 to 1000, so a 0 in the destination cannot be mistaken for a copied
        // sample.
        const std::vector<int32_t> source = random_pv_cube(mc.rows, mc.columns, 2, 1, 1000, 3);
        std::vector<int32_t> destination;
        EXPECT_EQ(run_warp(source, destination, mc.step, mc.angle), mc.window);
        for (int i = 0; i < V; ++i)
            for (int j = 0; j < H; ++j) {
                int r = 0, c = 0;
                const bool inside = mc.map(i, j, &r, &c);
                for (int k = 0; k < B; ++k)
                    ASSERT_EQ(destination[pv(i, j, k)], inside ? source[pv(r, c, k)] : 0)
                        << "destination row " << i << " column " << j << " band " << k;
            }
    }
}

TEST(Warp, WindowHoldsEveryPixelWhoseSourceRoundsInside) {
    // Odd sizes: the start offsets are minus the centre whatever the angle.
    const std::vector<int32_t> source = random_pv_cube(41, 53, 2, 0, 5000, 4);
    // For 41 x 53 the centre is column 53 - 26 = 27 and row 41 - 20 = 21, one past the middle
    // pixel (row 20, column 26).
    const int cx = H - H / 2, cy = V - V / 2;
    for (double angle : {330.0, 100.0, 200.0, 250.0, 10.0}) {
        for (double step : {0.8, 1.25, 3.0}) {
            SCOPED_TRACE("angle " + std::to_string(angle) + " step " + std::to_string(step));
            const double a = angle * 3.141592653589793 / 180;
            // Starts at the middle pixel, which the window holds even when no source falls inside.
            Window expected{H / 2, H / 2, V / 2, V / 2};
            for (int i = 0; i < V; ++i)
                for (int j = 0; j < H; ++j) {
                    const double x = j - cx, y = i - cy;
                    // The offset from the centre is turned, then multiplied by the step, so a step
                    // above 1 shrinks the picture. At 90 degrees and step 1 the source column is i
                    // - cy + cx.
                    const double w = (x * std::cos(a) + y * std::sin(a)) * step + cx;
                    const double v = (y * std::cos(a) - x * std::sin(a)) * step + cy;
                    // The lower limit is 0 itself, while the upper one is applied after rounding:
                    // with 53 columns 52.4 counts, 52.5 and -0.3 do not.
                    if (w >= 0 && std::lround(w) < H && v >= 0 && std::lround(v) < V) {
                        expected.firstColumn = std::min(expected.firstColumn, j);
                        expected.lastColumn = std::max(expected.lastColumn, j);
                        expected.firstRow = std::min(expected.firstRow, i);
                        expected.lastRow = std::max(expected.lastRow, i);
                    }
                }
            std::vector<int32_t> destination;
            EXPECT_EQ(run_warp(source, destination, step, angle), expected);
            // Offset (-3, 2) from the centre stays under 11 pixels away even at step 3, well
            // inside the image, yet is off both axes, so a swapped sine or sign would show.
            const int i = V / 2 + 3, j = H / 2 - 2;
            const double x = j - cx, y = i - cy;
            const double w = (x * std::cos(a) + y * std::sin(a)) * step + cx;
            const double v = (y * std::cos(a) - x * std::sin(a)) * step + cy;
            EXPECT_EQ(destination[pv(i, j, 1)], bicubica(source.data(), 1, w, v));
        }
    }
}

TEST(Warp, ResultDoesNotDependOnTheThreadCount) {
    const std::vector<int32_t> source = random_pv_cube(60, 82, 3, -3000, 3000, 8);
    const int threads = omp_get_max_threads();
    for (double angle : {0.0, 30.0, 100.0, 180.0, 250.0, 330.0}) {
        SCOPED_TRACE("angle " + std::to_string(angle));
        std::vector<int32_t> serial, parallel;
        omp_set_num_threads(1);
        const Window serialWindow = run_warp(source, serial, 0.7, angle, 2, -3);
        // Asks for at least 4 threads, so that the comparison is not serial against serial on a
        // machine with one core.
        omp_set_num_threads(std::max(threads, 4));
        const Window parallelWindow = run_warp(source, parallel, 0.7, angle, 2, -3);
        // EXPECT rather than ASSERT: a mismatch must not leave the test before the thread count is
        // restored below.
        EXPECT_EQ(serialWindow, parallelWindow);
        EXPECT_EQ(serial, parallel);
    }
    omp_set_num_threads(threads);
}

TEST(Warp, ExtremeStepsSendEverySampleOutsideAndKeepTheMiddlePixel) {
    // 6 x 9: centre (row 3, column 5), middle pixel (row 3, column 4). With a huge finite
    // step only the pixel on the centre maps inside; an infinite one makes it NaN too.
    const std::vector<int32_t> source = pv_cube(6, 9, 2, 5);
    struct Case {
        double step;
        Window window;
        int32_t centre;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // On the centre the offset is 0, and 0 * 1e300 is still 0, so that pixel maps to itself and
    // widens the window from column 4 to 5. 0 * infinity is NaN, so the window stays at the middle
    // pixel and the centre reads 0.
    for (const Case& c : {Case{1e300, {4, 5, 3, 3}, 5}, Case{-1e300, {4, 5, 3, 3}, 5}, Case{inf, {4, 4, 3, 3}, 0}}) {
        SCOPED_TRACE("step " + std::to_string(c.step));
        std::vector<int32_t> destination;
        EXPECT_EQ(run_warp(source, destination, c.step, 30.0), c.window);
        for (int i = 0; i < V; ++i)
            for (int j = 0; j < H; ++j)
                for (int k = 0; k < B; ++k)
                    ASSERT_EQ(destination[pv(i, j, k)], (i == 3 && j == 5) ? c.centre : 0) << i << " " << j;
    }
}

TEST(Shift, MovesWholePixelsAndZeroesTheRest) {
    const std::vector<int32_t> source = random_pv_cube(4, 5, 2, 1, 1000, 6);
    struct Case {
        int rowShift, columnShift;
    };
    // Destination (i, j) takes source (i + rowShift, j + columnShift), so a positive shift moves
    // the picture up or left. With {3, 4} only the pixel (0, 0) is filled, from the last sample;
    // {4, 0} already empties the image.
    for (const Case& c : {Case{0, 0}, Case{1, -2}, Case{-1, 3}, Case{3, 4}, Case{4, 0}, Case{INT_MAX, 0},
                          Case{INT_MIN, INT_MIN}, Case{0, INT_MIN}}) {
        SCOPED_TRACE("shift " + std::to_string(c.rowShift) + ", " + std::to_string(c.columnShift));
        // -9 occurs in no source, so a pixel that is neither copied nor zeroed is caught.
        std::vector<int32_t> destination(source.size(), -9);
        shift_imagen(source.data(), destination.data(), c.rowShift, c.columnShift);
        for (int i = 0; i < V; ++i)
            for (int j = 0; j < H; ++j) {
                // Added in 64 bits, since i + INT_MAX overflows int from row 1 on.
                const long long r = static_cast<long long>(i) + c.rowShift;
                const long long col = static_cast<long long>(j) + c.columnShift;
                const bool inside = r >= 0 && r < V && col >= 0 && col < H;
                for (int k = 0; k < B; ++k)
                    ASSERT_EQ(destination[pv(i, j, k)], inside ? source[pv(static_cast<int>(r), static_cast<int>(col), k)] : 0);
            }
    }
}
