// The written MAT file against what matio itself writes for the same variable: the same header
// fields, one compressed element filling the rest of the file, a valid zlib stream (its Adler-32
// checked by inflating) and, inflated, the very bytes matio compresses. Sizes span several of
// the writer's compression chunks; thread counts must not change the result.
#include <gtest/gtest.h>
#include <matio.h>
#include <omp.h>
#include <zlib.h>
#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "mat_deflate.h"
#include "mat_reader.h"
#include "process.h"
#include "readmat_libmatio.h"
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

// The reader inflates the pieces of a written file on all cores. It must read the file back
// exactly, and refuse every damage as the one-pass inflate does. zlib's own inflate is the
// reference: a stream it cannot inflate to the declared size with a valid checksum is refused;
// one it can (a change in padding bits) reads as the intact cube.
TEST(MatWrittenRead, PiecesReadBackAndEveryDamageIsRefused) {
    TempDir dir;
    const int saved = omp_get_max_threads();
    const int rows = 64, columns = 64, bands = 100;  // the header's piece and 4 of samples
    const size_t count = static_cast<size_t>(rows) * columns * bands;
    const size_t inflatedBytes = 80 + count * sizeof(double);
    std::vector<float> cube(count);
    for (int b = 0; b < bands; ++b)
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c)
                cube[(static_cast<size_t>(b) * rows + r) * columns + c] = static_cast<float>(sample(r, c, b));
    const std::string path = dir.file("written.mat");
    exportMATFile(path.c_str(), cube.data(), rows, columns, bands);
    const std::string intact = read_file(path);
    // Every restart marker's bytes and their neighbours, bytes across the stream, the checksum.
    std::vector<size_t> at;
    const std::string marker("\0\0\xff\xff", 4);
    for (size_t p = intact.find(marker, 136); p != std::string::npos; p = intact.find(marker, p + 1))
        for (const size_t k : {p - 1, p, p + 3, p + 4}) at.push_back(k);
    ASSERT_GE(at.size(), 16u) << "the pieces' restarts";
    for (size_t p = 136; p < intact.size(); p += intact.size() / 40) at.push_back(p);
    at.push_back(intact.size() - 1);
    for (int threads : {1, saved}) {
        omp_set_num_threads(threads);
        for (const size_t p : at) {
            SCOPED_TRACE(testing::Message() << "byte " << p << ", " << threads << " threads");
            std::string bytes = intact;
            bytes[p] = static_cast<char>(bytes[p] ^ 0x21);
            std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            const Element reference = compressed_element(path, inflatedBytes);
            float* got = nullptr;
            int r = 0, c = 0, b = 0;
            CubeRefusal refusal;
            const bool read = load_mat_cube<float>(path.c_str(), &got, &r, &c, &b, &refusal);
            if (reference.valid && reference.inflated.size() == inflatedBytes) {
                ASSERT_TRUE(read) << refusal.line;
                EXPECT_TRUE(std::equal(cube.begin(), cube.end(), got));
            } else {
                EXPECT_FALSE(read);
                EXPECT_EQ(std::string(refusal.line).rfind("The MAT file " + path + " is damaged", 0), 0u)
                    << refusal.line;
            }
            free(got);
        }
        // And the intact file.
        std::ofstream(path, std::ios::binary).write(intact.data(), static_cast<std::streamsize>(intact.size()));
        float* got = nullptr;
        int r = 0, c = 0, b = 0;
        CubeRefusal refusal;
        ASSERT_TRUE(load_mat_cube<float>(path.c_str(), &got, &r, &c, &b, &refusal)) << refusal.line;
        EXPECT_EQ(r, rows);
        EXPECT_EQ(c, columns);
        EXPECT_EQ(b, bands);
        EXPECT_TRUE(std::equal(cube.begin(), cube.end(), got));
        free(got);
    }
    omp_set_num_threads(saved);
}

// The cube's file bytes after the header text, which holds the date.
std::string after_header(const std::string& path) { return read_file(path).substr(128); }

// A cube written while its bands are made, one after the other, as the registration makes them:
// the bytes of exportMATFile's file for the finished cube. A band not yet made holds -7, so that
// a piece compressed before its last band is final shows. The shapes cut bands across deflate
// pieces (one band larger than a piece, bands a piece each, many bands a piece, a band count
// that is no multiple of the bands a piece holds).
TEST(MatStream, BandsMadeOneAtATimeGiveTheFileOfTheWholeCube) {
    TempDir dir;
    const int saved = omp_get_max_threads();
    const Cube32 shapes[] = {{1, 1, 1}, {400, 410, 7}, {512, 512, 3}, {61, 67, 37}, {256, 512, 5}};
    for (const Cube32& d : shapes) {
        const size_t band = static_cast<size_t>(d.rows) * d.columns;
        std::vector<float> finished(band * d.bands);
        for (int b = 0; b < d.bands; ++b)
            for (int r = 0; r < d.rows; ++r)
                for (int c = 0; c < d.columns; ++c)
                    finished[(static_cast<size_t>(b) * d.rows + r) * d.columns + c] = static_cast<float>(sample(r, c, b));
        const std::string whole = dir.file("whole.mat");
        ASSERT_TRUE(exportMATFile(whole.c_str(), finished.data(), d.rows, d.columns, d.bands));
        for (int threads : {1, 2, saved}) {
            SCOPED_TRACE(testing::Message() << d.rows << "x" << d.columns << "x" << d.bands << ", " << threads
                                            << " threads");
            omp_set_num_threads(threads);
            std::vector<float> cube(finished.size(), -7.0f);
            const std::string path = dir.file("streamed.mat");
            MatCubeStream* stream = begin_mat_stream(path.c_str(), cube.data(), d.rows, d.columns, d.bands);
            ASSERT_NE(stream, nullptr);
            for (int b = 0; b < d.bands; ++b) {
                std::copy(finished.begin() + b * band, finished.begin() + (b + 1) * band, cube.begin() + b * band);
                mat_stream_bands_ready(stream, b + 1);
                mat_stream_bands_ready(stream, b);  // told again, less: nothing changes
            }
            ASSERT_TRUE(end_mat_stream(stream));
            EXPECT_TRUE(after_header(path) == after_header(whole));
        }
        omp_set_num_threads(saved);
    }
}

// Entries of a folder whose names start with a dot, other than . and ..: temporaries.
int hidden_entries(const std::string& folder) {
    int hidden = 0;
    DIR* d = opendir(folder.c_str());
    for (dirent* e = d ? readdir(d) : nullptr; e != nullptr; e = readdir(d))
        hidden += e->d_name[0] == '.' && std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0;
    if (d) closedir(d);
    return hidden;
}

// A stream abandoned midway leaves the earlier file under the name and no temporary.
TEST(MatStream, AnAbandonedStreamLeavesTheEarlierFile) {
    TempDir dir;
    const int rows = 400, columns = 410, bands = 6;
    std::vector<float> cube(static_cast<size_t>(rows) * columns * bands, 3.5f);
    const std::string path = dir.file("streamed.mat");
    std::ofstream(path) << "an earlier file\n";
    MatCubeStream* stream = begin_mat_stream(path.c_str(), cube.data(), rows, columns, bands);
    ASSERT_NE(stream, nullptr);
    mat_stream_bands_ready(stream, 3);
    abandon_mat_stream(stream);
    EXPECT_EQ(read_file(path), "an earlier file\n");
    EXPECT_EQ(hidden_entries(dir.path()), 0);
}

// The pieces a stream may compress once a share of its samples is final: the header's piece, and
// the pieces of samples that lie wholly inside that share; never one that ends past it.
TEST(MatStream, OnlyPiecesWhollyFinalAreCompressed) {
    const size_t piece = kMatPieceBytes / sizeof(double);
    const struct {
        size_t samples, total, pieces;
    } cases[] = {
        {0, 3 * piece, 1},             {1, 3 * piece, 1},
        {piece - 1, 3 * piece, 1},     {piece, 3 * piece, 2},
        {piece + 1, 3 * piece, 2},     {3 * piece - 1, 3 * piece, 3},
        {3 * piece, 3 * piece, 4},     {2 * piece, 2 * piece + 7, 3},
        {2 * piece + 6, 2 * piece + 7, 3}, {2 * piece + 7, 2 * piece + 7, 4},
        {5, 7, 1},                     {7, 7, 2},
        {164000 * 3, 164000 * 7, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.samples << " of " << c.total << " samples");
        EXPECT_EQ(final_pieces(c.samples, c.total), c.pieces);
    }
}

}  // namespace
