// The written MAT file against what matio itself writes for the same variable: the same header
// fields, one compressed element filling the rest of the file, a valid zlib stream (its Adler-32
// checked by inflating) and, inflated, the very bytes matio compresses. Sizes span several of
// the writer's compression chunks; thread counts must not change the result.
#include <gtest/gtest.h>
#include <matio.h>
#include <omp.h>
#include <zlib.h>

#include <cstring>

#include "process.h"
#include "variants.h"

namespace {

// A value per (row, column, band) that no transposition maps onto another's; whole numbers so
// that both element types hold it exactly.
double sample(int r, int c, int b) {
    return static_cast<double>((r * 7919 + c * 104729 + b * 1299709) % 2000003) - 1000001.0;
}

struct Element {
    std::string header;  // the 12 bytes after the header text: subsystem offset, version, endian
    uint32_t compressedBytes = 0;
    bool fillsTheFile = false;
    std::string inflated;
    bool valid = false;
};

Element compressed_element(const std::string& path, size_t inflatedBytes) {
    const std::string file = read_file(path);
    Element e;
    if (file.size() < 136) return e;
    e.header = file.substr(116, 12);
    uint32_t type = 0;
    std::memcpy(&type, file.data() + 128, 4);
    std::memcpy(&e.compressedBytes, file.data() + 132, 4);
    e.fillsTheFile = type == 15 && file.size() == 136 + static_cast<size_t>(e.compressedBytes);
    if (!e.fillsTheFile) return e;
    e.inflated.resize(inflatedBytes + 1);
    uLongf length = static_cast<uLongf>(e.inflated.size());
    e.valid = uncompress(reinterpret_cast<Bytef*>(&e.inflated[0]), &length,
                         reinterpret_cast<const Bytef*>(file.data() + 136), e.compressedBytes) == Z_OK;
    e.inflated.resize(length);
    return e;
}

template <typename T>
class MatWrite : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, int32_t>;
TYPED_TEST_SUITE(MatWrite, ElementTypes);

TYPED_TEST(MatWrite, InflatesToTheBytesMatioCompresses) {
    TempDir dir;
    const int saved = omp_get_max_threads();
    const Cube32 shapes[] = {{1, 1, 1}, {3, 4, 2}, {5, 2, 1}, {300, 301, 3}, {64, 64, 100}};
    for (const Cube32& d : shapes) {
        const size_t count = static_cast<size_t>(d.rows) * d.columns * d.bands;
        std::vector<TypeParam> cube(count);
        std::vector<double> matOrder(count);
        for (int b = 0; b < d.bands; ++b)
            for (int r = 0; r < d.rows; ++r)
                for (int c = 0; c < d.columns; ++c) {
                    cube[(static_cast<size_t>(b) * d.rows + r) * d.columns + c] = static_cast<TypeParam>(sample(r, c, b));
                    matOrder[(static_cast<size_t>(b) * d.columns + c) * d.rows + r] = sample(r, c, b);
                }
        const std::string reference = dir.file("matio.mat");
        mat_t* mat = Mat_CreateVer(reference.c_str(), nullptr, MAT_FT_MAT5);
        ASSERT_NE(mat, nullptr);
        size_t dims[3] = {size_t(d.rows), size_t(d.columns), size_t(d.bands)};
        matvar_t* var = Mat_VarCreate("Tessaline", MAT_C_DOUBLE, MAT_T_DOUBLE, 3, dims, matOrder.data(),
                                      MAT_F_DONT_COPY_DATA);
        ASSERT_NE(var, nullptr);
        ASSERT_EQ(Mat_VarWrite(mat, var, MAT_COMPRESSION_ZLIB), 0);
        Mat_VarFree(var);
        Mat_Close(mat);
        const size_t inflatedBytes = 80 + count * sizeof(double);
        const Element expected = compressed_element(reference, inflatedBytes);
        ASSERT_TRUE(expected.valid);
        ASSERT_EQ(expected.inflated.size(), inflatedBytes) << "the layout this test assumes";

        for (int threads : {1, saved}) {
            SCOPED_TRACE(testing::Message() << d.rows << "x" << d.columns << "x" << d.bands << ", " << threads
                                            << " threads");
            omp_set_num_threads(threads);
            const std::string path = dir.file("written.mat");
            Variant<TypeParam>::write(path, cube, d);
            const Element got = compressed_element(path, inflatedBytes);
            EXPECT_EQ(got.header, expected.header);
            EXPECT_TRUE(got.fillsTheFile);
            EXPECT_TRUE(got.valid) << "not one zlib stream with the right checksum";
            EXPECT_TRUE(got.inflated == expected.inflated);
            // The same level: within a few bytes per chunk of matio's single stream.
            EXPECT_LE(got.compressedBytes, expected.compressedBytes + 64 + count * sizeof(double) / 1000);
        }
        omp_set_num_threads(saved);
    }
}

}  // namespace
