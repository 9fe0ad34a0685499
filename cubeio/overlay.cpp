/*
 * Turns two pictures held as float planes into one 8-bit RGB PNG for comparing them by eye.
 * percentile_range yields the StretchRange by which stretched_byte maps a sample to a byte;
 * write_overlay_png builds the raster from those bytes, tile by tile or as a blend of greys. A
 * small raster is then enlarged, and write_png has libpng fill a temporary file that takes the
 * final name only after a clean close. Planes and ranges are only read, and nothing is kept
 * between calls.
 */
#include "overlay.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "output_file.h"

StretchRange percentile_range(const float* plane, size_t count) {
    // The samples are copied because nth_element reorders what it works on, while the plane is
    // read-only.
    std::vector<float> finite;
    finite.reserve(count);
    for (size_t k = 0; k < count; ++k)
        if (std::isfinite(plane[k]) && plane[k] != 0.0f) finite.push_back(plane[k]);
    StretchRange range;
    if (finite.empty()) return range;
    // Both ranks round down. With 101 kept samples they are 2 and 98; with two samples both are 0,
    // so low equals high and stretched_byte takes its flat-range branch.
    const size_t lowAt = (finite.size() - 1) * 2 / 100;
    const size_t highAt = (finite.size() - 1) * 98 / 100;
    // Only the value at the wanted rank is put in place, which is cheaper than a full sort. low is
    // copied out before the second call moves the elements again.
    std::nth_element(finite.begin(), finite.begin() + lowAt, finite.end());
    range.low = finite[lowAt];
    std::nth_element(finite.begin(), finite.begin() + highAt, finite.end());
    range.high = finite[highAt];
    return range;
}

unsigned char stretched_byte(double v, const StretchRange& range) {
    if (!(v == v)) return 0;
    // A flat range would divide by zero below, so samples are only split into above low (255) and
    // the rest (0).
    if (range.high <= range.low) return v > range.low ? 255 : 0;
    // With low 10 and high 20, a sample of 15 gives 127.5, which lround takes to 128; a sample of
    // 25 gives 382.5 and is clamped to 255.
    const double scaled = (v - range.low) * 255.0 / (range.high - range.low);
    return static_cast<unsigned char>(std::lround(std::min(255.0, std::max(0.0, scaled))));
}

namespace {

// Grey of the channels of one picture at sample k.
unsigned char grey(const float* const* planes, const StretchRange* ranges, int channels, size_t k) {
    int sum = 0;
    for (int i = 0; i < channels; ++i) sum += stretched_byte(planes[i][k], ranges[i]);
    // Adding half the divisor rounds to the nearest: bytes 10, 10 and 12 sum to 32, and (32 + 1) /
    // 3 is 11. With one channel the byte is unchanged.
    return static_cast<unsigned char>((sum + channels / 2) / channels);
}

bool write_png_file(const char* path, int width, int height, const std::vector<unsigned char>& rgb) {
    FILE* file = fopen(path, "wb");
    if (!file) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool written = false;
    // libpng reports an error by jumping back here with a nonzero value. The block is then skipped
    // with written still false, and the cleanup below runs on both paths.
    if (info && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int r = 0; r < height; ++r)
            png_write_row(png, rgb.data() + static_cast<size_t>(r) * width * 3);
        png_write_end(png, nullptr);
        written = true;
    }
    png_destroy_write_struct(&png, info ? &info : nullptr);
    // fclose comes first in the test so that the file is closed even after a libpng error; its
    // result counts because buffered bytes may fail to reach the file only then.
    return fclose(file) == 0 && written;
}

// A picture whose longer side is shorter than this is shown enlarged, so that a small cube's
// pixels can be told apart on a screen.
constexpr int kShortestLongerSide = 512;

// The smallest whole factor that brings the longer side to kShortestLongerSide or beyond; 1 for a
// picture already that large.
int enlargement(int width, int height) {
    const int longer = std::max(width, height);
    // The division rounds up: a longer side of 100 gives (512 + 99) / 100 = 6, so 600 pixels,
    // where 5 would stop at 500.
    return longer >= kShortestLongerSide ? 1 : (kShortestLongerSide + longer - 1) / longer;
}

// The RGB picture with every pixel repeated as a factor x factor block (nearest neighbour).
std::vector<unsigned char> enlarged(const std::vector<unsigned char>& rgb, int width, int height, int factor) {
    const size_t wideRow = static_cast<size_t>(width) * factor * 3;
    std::vector<unsigned char> big(wideRow * height * factor);
    for (int r = 0; r < height; ++r) {
        unsigned char* first = &big[static_cast<size_t>(r) * factor * wideRow];
        for (int c = 0; c < width; ++c)
            for (int k = 0; k < factor; ++k)
                memcpy(first + (static_cast<size_t>(c) * factor + k) * 3, &rgb[(static_cast<size_t>(r) * width + c) * 3],
                       3);
        // The loop above fills only the first line of the block; the other factor - 1 lines are
        // copies of it.
        for (int k = 1; k < factor; ++k) memcpy(first + k * wideRow, first, wideRow);
    }
    return big;
}

// The picture under a temporary name, renamed over `path` once it is whole.
bool write_png(const char* path, int width, int height, const std::vector<unsigned char>& rgb) {
    PendingOutput pending;
    std::string error;
    if (!begin_output(path, &pending, &error)) return false;
    // write_png_file has closed its handle by the time commit_output runs, as the commit requires.
    // A failure of either leads to abandon_output.
    if (write_png_file(pending.writePath.c_str(), width, height, rgb) && commit_output(&pending, &error)) return true;
    abandon_output(&pending);
    return false;
}

}  // namespace

bool write_overlay_png(const char* path, int width, int height, int channels, const float* const* reference,
                       const StretchRange* referenceRanges, const float* const* target,
                       const StretchRange* targetRanges, bool checker) {
    std::vector<unsigned char> rgb(static_cast<size_t>(width) * height * 3);
    // A 600 x 400 picture gets tiles of 75 pixels. The lower bound of 1 keeps the divisions below
    // valid when the larger side is under 8.
    const int tile = std::max(1, std::max(width, height) / 8);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            const size_t k = static_cast<size_t>(r) * width + c;
            unsigned char* pixel = &rgb[k * 3];
            if (!checker) {
                pixel[0] = grey(reference, referenceRanges, channels, k);
                pixel[1] = pixel[2] = grey(target, targetRanges, channels, k);
                continue;
            }
            // The parity of tile row plus tile column alternates in both directions; tile (0, 0)
            // is even and shows the reference.
            const bool showTarget = ((r / tile + c / tile) & 1) != 0;
            const float* const* planes = showTarget ? target : reference;
            const StretchRange* ranges = showTarget ? targetRanges : referenceRanges;
            for (int i = 0; i < 3; ++i) {
                // With one channel, plane 0 fills red, green and blue alike, which gives grey.
                const int channel = channels == 3 ? i : 0;
                pixel[i] = stretched_byte(planes[channel][k], ranges[channel]);
            }
        }
    const int factor = enlargement(width, height);
    const bool written = factor == 1 ? write_png(path, width, height, rgb)
                                     : write_png(path, width * factor, height * factor,
                                                 enlarged(rgb, width, height, factor));
    if (written) return true;
    printf("Cannot write the overlay picture %s.\n", path);
    return false;
}
