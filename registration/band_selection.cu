#include "band_selection.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cube_dimensions.h"

void refuse_missing_bands(const RunOptions& options, const CubeSource& reference, const CubeSource& target) {
    if (options.bands.empty()) return;
    const int largest = options.bands.back().last;
    if (largest <= BANDS && largest <= BANDS2) return;
    const bool inReference = largest > BANDS;
    const int bands = inReference ? BANDS : BANDS2;
    // The first band named beyond the cube: the ranges are ascending and apart.
    size_t beyond = 0;
    while (options.bands[beyond].last <= bands) ++beyond;
    const int missing = std::max(options.bands[beyond].first, bands + 1);
    char line[512];
    snprintf(line, sizeof line, "--bands %s: band %d is not in the %s cube, which has %d band%s (counted from 1).",
             options.bandList, missing, inReference ? "reference" : "target", bands, bands == 1 ? "" : "s");
    refuse_read_cube(inReference ? reference : target, line,
                     "has " + std::to_string(bands) + (bands == 1 ? " band" : " bands") + ", not band " +
                         std::to_string(missing) + " of --bands " + options.bandList);
}

int selected_band_count(const std::vector<BandRange>& ranges, int bands) {
    if (ranges.empty()) return bands;
    int count = 0;
    for (const BandRange& range : ranges) count += range.last - range.first + 1;
    return count;
}

const float* estimate_cube(const float* cube, size_t plane, int selected, const RunOptions& options,
                           const char* path, float** gathered) {
    *gathered = nullptr;
    const std::vector<BandRange>& ranges = options.bands;
    if (ranges.empty()) return cube;
    if (ranges.size() == 1) return cube + static_cast<size_t>(ranges[0].first - 1) * plane;
    const size_t bytes = static_cast<size_t>(selected) * plane * sizeof(float);
    *gathered = static_cast<float*>(malloc(bytes));
    if (*gathered == nullptr) {
        printf("Not enough memory for the %.2f GiB of the bands --bands %s selects of %s.\n",
               static_cast<double>(bytes) / (1u << 30), options.bandList, path);
        exit(1);
    }
    float* to = *gathered;
    for (const BandRange& range : ranges) {
        const size_t samples = static_cast<size_t>(range.last - range.first + 1) * plane;
        memcpy(to, cube + static_cast<size_t>(range.first - 1) * plane, samples * sizeof(float));
        to += samples;
    }
    return *gathered;
}
