// The cube conversions' tiled transposition and block copy on the host pool: the bytes of the
// plain index formula, whether one thread or all of them run the tiles.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "transpose.h"

namespace {

struct Shape {
    size_t batches, rows, columns, rowStride;
};

// The source holds distinct values; each batch starts rowStride * rows + 3 elements after the
// previous one, so padding behind rows and batches must be skipped.
std::vector<double> transposed(const Shape& s, int threads) {
    const size_t batchStride = s.rowStride * s.rows + 3;
    std::vector<float> src(batchStride * s.batches);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i) * 0.25f;
    std::vector<double> dst(s.batches * s.rows * s.columns, -1.0);
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    transpose_batches(src.data(), batchStride, s.rowStride, dst.data(), s.batches, s.rows, s.columns,
                      [](float v) { return static_cast<double>(v) + 1.0; });
    omp_set_num_threads(saved);
    return dst;
}

TEST(Transpose, GivesTheIndexFormulasBytesOnOneAndOnAllThreads) {
    // From one element to several batches of ragged tiles, on both sides of the parallel size.
    const Shape shapes[] = {{1, 1, 1, 1}, {3, 33, 65, 70}, {1, 255, 257, 257}, {2, 300, 301, 310}, {200, 64, 48, 64}};
    for (const Shape& s : shapes) {
        SCOPED_TRACE(testing::Message() << s.batches << " x " << s.rows << " x " << s.columns);
        const size_t batchStride = s.rowStride * s.rows + 3;
        std::vector<double> expected(s.batches * s.rows * s.columns);
        for (size_t b = 0; b < s.batches; ++b)
            for (size_t i = 0; i < s.rows; ++i)
                for (size_t j = 0; j < s.columns; ++j)
                    expected[b * s.rows * s.columns + j * s.rows + i] =
                        static_cast<double>(static_cast<float>(b * batchStride + i * s.rowStride + j) * 0.25f) + 1.0;
        EXPECT_EQ(transposed(s, 1), expected);
        EXPECT_EQ(transposed(s, omp_get_max_threads()), expected);
    }
}

TEST(Transpose, BlockCopyCoversRaggedEnds) {
    for (size_t bytes : {size_t{0}, size_t{1}, (size_t{1} << 20) + 1, (size_t{5} << 20) - 7}) {
        SCOPED_TRACE(bytes);
        std::vector<uint8_t> src(bytes), dst(bytes + 1, 0xA5);
        for (size_t i = 0; i < bytes; ++i) src[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
        parallel_copy(dst.data(), src.data(), bytes);
        EXPECT_TRUE(std::equal(src.begin(), src.end(), dst.begin()));
        EXPECT_EQ(dst[bytes], 0xA5);
    }
}

}  // namespace
