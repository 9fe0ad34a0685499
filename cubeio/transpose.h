// Batched out-of-place matrix transposition with element conversion, in square tiles so that
// both the reads and the writes stay within a few cache lines, tiles spread over the host pool.
#ifndef CUBEIO_TRANSPOSE_H
#define CUBEIO_TRANSPOSE_H

#include <algorithm>
#include <cstddef>
#include <cstring>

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

#endif
