#include "filter.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "generator_dims.h"
#include "host_pool.h"

namespace {

// Bands filtered together. The PV layout keeps a pixel's bands adjacent, so a block is
// copied out once into a compact image; both passes then read whole contiguous rows.
constexpr int kBandBlock = 32;
// The rows of a block are summed in groups, each with its own row of vertical sums: enough
// groups that the pool's threads share them out evenly, few enough that the sums stay small.
constexpr int kRowGroups = 64;

int clamp_index(int p, int size) { return p < 0 ? 0 : (p >= size ? size - 1 : p); }

// The sample that NaN, infinite and out-of-range values read as: no-data.
constexpr int32_t kNoData = INT32_MIN;

}  // namespace

int filter_side_for_scale(double scale) {
    if (scale < 0.16666666666666666) return 9;
    if (scale < 0.25) return 7;
    if (scale < 0.5) return 5;
    if (scale < 1.0) return 3;
    return 0;
}

void filtrado_medio(int32_t* cube, int n) {
    const int half = (n - 1) / 2;
    const int block = std::min(B, kBandBlock);
    const int groups = std::min(V, kRowGroups);
    const size_t blockImage = static_cast<size_t>(V) * H * block;
    const size_t rowScratch = static_cast<size_t>(H) * block;
    // One row of vertical sums and one of their valid samples per group of rows, then the compact
    // block image. The sums are 64-bit: n*n samples of any int32 value cannot overflow them.
    int64_t* rowScratchAll = static_cast<int64_t*>(
        malloc(rowScratch * groups * 2 * sizeof(int64_t) + blockImage * sizeof(int32_t)));
    if (rowScratchAll == nullptr) {
        printf("no memoria\n");
        exit(255);
    }
    int64_t* rowCountsAll = rowScratchAll + rowScratch * groups;
    int32_t* scratch = reinterpret_cast<int32_t*>(rowCountsAll + rowScratch * groups);
    const int64_t divisor = n * n;

    for (int k0 = 0; k0 < B; k0 += block) {
        const int nb = std::min(block, B - k0);
        const size_t rowLength = static_cast<size_t>(H) * nb;
        std::atomic<bool> gaps{false};
        hostpool::parallel_ranges(V, [&](long first, long last) {
            bool gap = false;
            for (long i = first; i < last; ++i)
                for (int j = 0; j < H; ++j) {
                    const int32_t* in = cube + (static_cast<size_t>(i) * H + j) * B + k0;
                    std::copy(in, in + nb, scratch + (static_cast<size_t>(i) * H + j) * nb);
                    gap = gap || std::find(in, in + nb, kNoData) != in + nb;
                }
            if (gap) gaps = true;
        });
        // Without no-data every window holds n*n valid samples: the counts are not kept.
        const bool counted = gaps;
        // The copy above has ended the reads of the cube's block, so rows may be overwritten.
        hostpool::parallel_ranges(groups, [&](long firstGroup, long lastGroup) {
            for (long g = firstGroup; g < lastGroup; ++g) {
                int64_t* rowSums = rowScratchAll + rowScratch * g;
                int64_t* rowCounts = rowCountsAll + rowScratch * g;
                for (int i = static_cast<int>(V * g / groups); i < static_cast<int>(V * (g + 1) / groups); ++i) {
                    std::fill(rowSums, rowSums + rowLength, int64_t{0});
                    if (counted) std::fill(rowCounts, rowCounts + rowLength, int64_t{0});
                    for (int l = i - half; l < i - half + n; ++l) {
                        const int32_t* in = scratch + static_cast<size_t>(clamp_index(l, V)) * rowLength;
                        if (!counted) {
                            for (size_t m = 0; m < rowLength; ++m) rowSums[m] += in[m];
                            continue;
                        }
                        for (size_t m = 0; m < rowLength; ++m) {
                            const bool valid = in[m] != kNoData;
                            rowSums[m] += valid ? in[m] : 0;
                            rowCounts[m] += valid;
                        }
                    }
                    const int32_t* centre = scratch + static_cast<size_t>(i) * rowLength;
                    for (int j = 0; j < H; ++j) {
                        int64_t sum[kBandBlock] = {};
                        int64_t count[kBandBlock] = {};
                        for (int l = j - half; l < j - half + n; ++l) {
                            const size_t at = static_cast<size_t>(clamp_index(l, H)) * nb;
                            for (int kk = 0; kk < nb; ++kk) sum[kk] += rowSums[at + kk];
                            if (counted)
                                for (int kk = 0; kk < nb; ++kk) count[kk] += rowCounts[at + kk];
                        }
                        int32_t* out = cube + (static_cast<size_t>(i) * H + j) * B + k0;
                        for (int kk = 0; kk < nb; ++kk) {
                            if (!counted) {
                                out[kk] = static_cast<int32_t>(sum[kk] / divisor);
                                continue;
                            }
                            // A no-data sample stays one; the others' window holds their own sample.
                            const bool valid = centre[static_cast<size_t>(j) * nb + kk] != kNoData;
                            out[kk] = valid ? static_cast<int32_t>(sum[kk] / count[kk]) : kNoData;
                        }
                    }
                }
            }
        });
    }
    free(rowScratchAll);
}
