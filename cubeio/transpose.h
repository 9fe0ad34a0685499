// Batched out-of-place matrix transposition with element conversion, in square tiles so that
// both the reads and the writes stay within a few cache lines, tiles spread over the host pool;
// and the placement of a range of stored samples, as a file holds them, in a cube's layout.
#ifndef CUBEIO_TRANSPOSE_H
#define CUBEIO_TRANSPOSE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "host_pool.h"

// For every batch b < batches, i < n_rows, j < n_cols:
//   dst[b*n_rows*n_cols + j*n_rows + i] = convert(src[b*srcBatchStride + i*srcRowStride + j]).
template <typename D, typename S, typename Convert>
void transpose_batches(const S* src, size_t srcBatchStride, size_t srcRowStride, D* dst, size_t batches,
                       size_t nRows, size_t nCols, Convert convert) {
    constexpr size_t kTile = 32;
    const size_t tilesI = (nRows + kTile - 1) / kTile;
    const size_t tilesJ = (nCols + kTile - 1) / kTile;
    const size_t tilesPerBatch = tilesI * tilesJ;
    const long tiles = static_cast<long>(batches * tilesPerBatch);
    const bool worthThreads = batches * nRows * nCols >= (size_t{1} << 16);
    hostpool::parallel_ranges(
        tiles,
        [&](long first, long last) {
            for (long t = first; t < last; ++t) {
                const size_t b = static_cast<size_t>(t) / tilesPerBatch;
                const size_t inBatch = static_cast<size_t>(t) % tilesPerBatch;
                const size_t i0 = (inBatch / tilesJ) * kTile, i1 = std::min(i0 + kTile, nRows);
                const size_t j0 = (inBatch % tilesJ) * kTile, j1 = std::min(j0 + kTile, nCols);
                const S* s = src + b * srcBatchStride;
                D* d = dst + b * nRows * nCols;
                for (size_t i = i0; i < i1; ++i) {
                    for (size_t j = j0; j < j1; ++j) d[j * nRows + i] = convert(s[i * srcRowStride + j]);
                }
            }
        },
        worthThreads);
}

// memcpy split over the cores, for cube-sized blocks.
inline void parallel_copy(void* dst, const void* src, size_t bytes) {
    constexpr size_t kChunk = size_t{1} << 20;
    const long chunks = static_cast<long>((bytes + kChunk - 1) / kChunk);
    hostpool::parallel_ranges(
        chunks,
        [&](long first, long last) {
            const size_t offset = static_cast<size_t>(first) * kChunk;
            std::memcpy(static_cast<char*>(dst) + offset, static_cast<const char*>(src) + offset,
                        std::min(static_cast<size_t>(last - first) * kChunk, bytes - offset));
        },
        chunks > 1);
}

// A stored sample at `p`, in the other byte order when `swap`.
template <typename S>
S load_sample(const uint8_t* p, bool swap) {
    using Bits = std::conditional_t<sizeof(S) == 1, uint8_t,
                                    std::conditional_t<sizeof(S) == 2, uint16_t,
                                                       std::conditional_t<sizeof(S) == 4, uint32_t, uint64_t>>>;
    Bits bits;
    std::memcpy(&bits, p, sizeof bits);
    if constexpr (sizeof(S) == 2) bits = swap ? __builtin_bswap16(bits) : bits;
    if constexpr (sizeof(S) == 4) bits = swap ? __builtin_bswap32(bits) : bits;
    if constexpr (sizeof(S) == 8) bits = swap ? __builtin_bswap64(bits) : bits;
    S value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// How a file orders a cube's samples: blocks of `outer` runs of `inner` samples (the inner index
// fastest), and where each goes: sample (block, o, i) to block * blockStride + o * outerStride +
// i * innerStride of the cube.
struct StoredOrder {
    size_t inner, outer;
    size_t blockStride, outerStride, innerStride;
};

// Runs converted together, so that both the reads and the writes stay within a few cache lines.
constexpr size_t kPlaceTile = 32;

// Puts the stored samples [first, first + count) of the file's order, `sampleBytes` each at
// `src`, in their places in `cube`, each through `element(p)`. A range may begin and end inside a
// run: those parts go one sample at a time, whole runs tile by tile.
template <typename D, typename Element>
void place_stored(const StoredOrder& order, D* cube, const uint8_t* src, size_t sampleBytes, size_t first, size_t count,
                  Element element) {
    const size_t inner = order.inner, block = order.inner * order.outer, step = order.innerStride;
    auto value = [&](size_t k) { return element(src + (k - first) * sampleBytes); };
    auto place_of = [&](size_t k) {
        return cube + k / block * order.blockStride + k % block / inner * order.outerStride + k % inner * step;
    };
    const size_t end = first + count;
    size_t k = first;
    auto partial_run = [&]() {
        const size_t length = std::min(inner - k % inner, end - k);
        D* d = place_of(k);
        for (size_t i = 0; i < length; ++i) d[i * step] = value(k + i);
        k += length;
    };
    if (k % inner != 0) partial_run();
    while (end - k >= inner) {
        const size_t width = std::min({kPlaceTile, order.outer - k % block / inner, (end - k) / inner});
        D* d = place_of(k);
        for (size_t i0 = 0; i0 < inner; i0 += kPlaceTile) {
            const size_t i1 = std::min(i0 + kPlaceTile, inner);
            for (size_t o = 0; o < width; ++o) {
                D* run = d + o * order.outerStride;
                for (size_t i = i0; i < i1; ++i) run[i * step] = value(k + o * inner + i);
            }
        }
        k += width * inner;
    }
    if (k < end) partial_run();
}

#endif
