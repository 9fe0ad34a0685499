// The MAT reader puts each stage of samples it reads or inflates straight into the cube's layout:
// files built byte by byte here (every stored type, both byte orders, plain and compressed, odd
// sizes, cubes whose samples span many stages with their boundaries inside a column), each
// sample checked against the place the file's order gives it, for both element variants and
// any thread count.
#include <gtest/gtest.h>
#include <omp.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cube_internal.h"
#include "mat_reader.h"
#include "process.h"
#include "readmat_libmatio.h"

namespace {

// One sample type. The level-5 writer copies arrayClass and miType into the file, size is the
// bytes per sample, and floating tells random_samples to make finite values instead of raw bits.
// The name also selects the conversion in expected_element.
struct StoredKind {
    const char* name;
    uint32_t arrayClass, miType;
    size_t size;
    bool floating;
};

// Tests pick entries by position (0 double, 1 single, 3 uint8, 4 int16, 5 uint16, 6 int32), so
// inserting or reordering one changes what they cover. A new name also needs its own line in
// expected_element, where an unknown name is read as uint64.
const StoredKind kKinds[] = {{"double", 6, 9, 8, true},  {"single", 7, 7, 4, true},  {"int8", 8, 1, 1, false},
                             {"uint8", 9, 2, 1, false},  {"int16", 10, 3, 2, false}, {"uint16", 11, 4, 2, false},
                             {"int32", 12, 5, 4, false}, {"uint32", 13, 6, 4, false}, {"int64", 14, 12, 8, false},
                             {"uint64", 15, 13, 8, false}};

struct Size {
    size_t rows, columns, bands;
};

// Samples in the machine's byte order, MAT order (row index fastest, then column, then band).
std::vector<uint8_t> random_samples(const StoredKind& kind, size_t count, unsigned seed) {
    // A fixed seed gives the same samples on every run, so a reported misplacement can be
    // reproduced.
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> bytes(count * kind.size);
    for (size_t k = 0; k < count; ++k) {
        uint64_t bits = rng();
        if (kind.floating) {
            // The shift leaves 52 bits, and subtracting 2^51 centres them on zero; after the
            // division the values lie within about ±2.25e9. They are always finite, and some lie
            // just outside the int32 range.
            const double value = static_cast<double>(static_cast<int64_t>(bits >> 12) - (int64_t{1} << 51)) / 1e6;
            const float single = static_cast<float>(value);
            // For a single only the first four bytes of bits are replaced, and those are the only
            // ones copied out below.
            kind.size == 8 ? std::memcpy(&bits, &value, 8) : std::memcpy(&bits, &single, 4);
        }
        // Integer kinds keep the first bytes of the raw random word, so their whole range can
        // occur, extremes included.
        std::memcpy(bytes.data() + k * kind.size, &bits, kind.size);
    }
    return bytes;
}

// Appends one 32-bit word in the file's byte order. The swap for big takes the machine to be
// little-endian.
void put32(std::vector<uint8_t>& b, uint32_t v, bool big) {
    if (big) v = __builtin_bswap32(v);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
    b.insert(b.end(), p, p + 4);
}

// Gives the samples in the file's byte order by reversing the bytes of each one. The length must
// be a multiple of size; with one-byte samples nothing changes.
std::vector<uint8_t> in_order(const std::vector<uint8_t>& samples, size_t size, bool big) {
    std::vector<uint8_t> out = samples;
    if (big)
        for (size_t k = 0; k < out.size(); k += size) std::reverse(out.begin() + k, out.begin() + k + size);
    return out;
}

// A level-5 file of one variable, plain or in one zlib stream, in either byte order.
std::vector<uint8_t> level5_file(const StoredKind& kind, const Size& s, const std::vector<uint8_t>& samples, bool big,
                                 bool compressed) {
    std::vector<uint8_t> file(128, ' ');
    const char text[] = "MATLAB 5.0 MAT-file, placed samples";
    // The length leaves out the string's closing zero, so the text runs on into the spaces that
    // fill the header.
    std::memcpy(file.data(), text, sizeof text - 1);
    std::fill(file.begin() + 116, file.begin() + 124, 0);
    // Bytes 124 to 127 are two 16-bit values in the file's own order: 0x0100, then the letters MI,
    // which a little-endian file therefore shows as IM.
    file[124] = big ? 0x01 : 0x00;
    file[125] = big ? 0x00 : 0x01;
    file[126] = big ? 'M' : 'I';
    file[127] = big ? 'I' : 'M';
    // Rounds the data up to a multiple of 8: 37x53x5 samples of int8 are 9805 bytes, padded to
    // 9808.
    const size_t dataBytes = samples.size(), padded = (dataBytes + 7) / 8 * 8;
    std::vector<uint8_t> element;
    put32(element, 14, big);
    // The size of all that follows this tag: 16 bytes for the four flag words, 24 for the
    // dimensions with their tag and padding, 16 for the name with its tag, 8 for the data's tag,
    // then the padded data. Adding or dropping a word below means changing this sum.
    put32(element, static_cast<uint32_t>(16 + 24 + 16 + 8 + padded), big);
    for (const uint32_t v : {6u, 8u, kind.arrayClass, 0u}) put32(element, v, big);
    for (const uint32_t v : {5u, 12u}) put32(element, v, big);
    for (const size_t d : {s.rows, s.columns, s.bands}) put32(element, static_cast<uint32_t>(d), big);
    // Three dimensions take 12 bytes; this zero word brings them to 16, so the next tag starts on
    // a multiple of 8.
    put32(element, 0, big);
    put32(element, 1, big);
    put32(element, 4, big);
    element.insert(element.end(), {'c', 'u', 'b', 'e', 0, 0, 0, 0});
    put32(element, kind.miType, big);
    // The tag gives the length without padding; the zero bytes that fill it up are added after the
    // samples.
    put32(element, static_cast<uint32_t>(dataBytes), big);
    const std::vector<uint8_t> data = in_order(samples, kind.size, big);
    element.insert(element.end(), data.begin(), data.end());
    element.resize(element.size() + padded - dataBytes, 0);
    if (!compressed) {
        file.insert(file.end(), element.begin(), element.end());
        return file;
    }
    uLongf bound = compressBound(element.size());
    std::vector<uint8_t> stream(bound);
    // On entry bound is the room in the buffer, on return the length of the stream, which the
    // resize then cuts to. EXPECT is used because an ASSERT cannot return from a function that
    // gives back a value.
    EXPECT_EQ(compress2(stream.data(), &bound, element.data(), element.size(), Z_BEST_SPEED), Z_OK);
    stream.resize(bound);
    // The outer tag stays uncompressed and carries the compressed length; the element with its own
    // tag lies inside the stream.
    put32(file, 15, big);
    put32(file, static_cast<uint32_t>(stream.size()), big);
    file.insert(file.end(), stream.begin(), stream.end());
    return file;
}

// A level-4 file of one 2-D variable (rows x columns * bands); `precision` is MOPT's P digit.
std::vector<uint8_t> level4_file(uint32_t precision, const Size& s, const std::vector<uint8_t>& samples, size_t size,
                                 bool big) {
    std::vector<uint8_t> file;
    // Five header words: MOPT, rows, columns, a zero, and the name's length counting its closing
    // zero. MOPT adds 1000 for big-endian to ten times the precision digit, so big-endian int16,
    // digit 3, gives 1030. The bands are laid side by side as further columns.
    for (const uint32_t v : {(big ? 1000u : 0u) + 10 * precision, static_cast<uint32_t>(s.rows),
                             static_cast<uint32_t>(s.columns * s.bands), 0u, 5u}) {
        put32(file, v, big);
    }
    file.insert(file.end(), {'c', 'u', 'b', 'e', 0});
    const std::vector<uint8_t> data = in_order(samples, size, big);
    file.insert(file.end(), data.begin(), data.end());
    return file;
}

// Reads sample k as the stored type S and converts it with to_element, so the expected value
// follows that conversion and the tests are about placement. The memcpy avoids reading S through a
// byte pointer.
template <typename S, typename T>
T element_at(const uint8_t* samples, size_t k) {
    S v;
    std::memcpy(&v, samples + k * sizeof(S), sizeof v);
    return to_element<T>(v);
}

template <typename T>
T expected_element(const StoredKind& kind, const uint8_t* samples, size_t k) {
    const std::string name = kind.name;
    if (name == "double") return element_at<double, T>(samples, k);
    if (name == "single") return element_at<float, T>(samples, k);
    if (name == "int8") return element_at<int8_t, T>(samples, k);
    if (name == "uint8") return element_at<uint8_t, T>(samples, k);
    if (name == "int16") return element_at<int16_t, T>(samples, k);
    if (name == "uint16") return element_at<uint16_t, T>(samples, k);
    if (name == "int32") return element_at<int32_t, T>(samples, k);
    if (name == "uint32") return element_at<uint32_t, T>(samples, k);
    if (name == "int64") return element_at<int64_t, T>(samples, k);
    return element_at<uint64_t, T>(samples, k);
}

// Loads `path` and checks every element against the sample the file holds for its place; the
// first misplaced element is reported.
template <typename T>
void expect_placed(const std::string& path, const StoredKind& kind, const Size& s, const std::vector<uint8_t>& samples) {
    T* cube = nullptr;
    int rows = 0, columns = 0, bands = 0;
    CubeRefusal refusal;
    ASSERT_TRUE(load_mat_cube(path.c_str(), &cube, &rows, &columns, &bands, &refusal)) << refusal.line;
    const size_t b = static_cast<size_t>(bands), plane = s.rows * s.columns;
    // The count must agree before the loop indexes the cube by the sizes in s, or it could read
    // past the end.
    ASSERT_EQ(static_cast<size_t>(rows) * columns * b, plane * s.bands);
    for (size_t k = 0; k < plane * s.bands; ++k) {
        // File order: row fastest, then column, then band; the cube's: column fastest, then row.
        const size_t band = k / plane, column = k % plane / s.rows, row = k % s.rows;
        // For 37x53x5, sample 2000 has plane 1961, so band 1, column 39 / 37 = 1 and row 2000 % 37
        // = 2; its place is 1961 + 2 * 53 + 1 = 2068. Taking the row from k directly works because
        // a plane is a whole number of columns.
        const size_t at = band * plane + row * s.columns + column;
        const T want = expected_element<T>(kind, samples.data(), k);
        // Compares bits, not values, so a zero of the wrong sign counts as a mismatch.
        if (std::memcmp(&cube[at], &want, sizeof want) != 0) {
            ADD_FAILURE() << "sample " << k << " (band " << band << ", row " << row << ", column " << column
                          << ") misplaced";
            // One shifted stage would misplace a great many samples, so the first is enough;
            // leaving by break still reaches the free.
            break;
        }
    }
    free(cube);
}

// Opening with "wb" truncates, which lets the tests reuse one file name for every case.
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    fclose(file);
}

// Sizes whose stages end inside a column and inside a tile: one sample, a single row or column,
// rows or columns of a tile and one more, and cubes of many stages (9 MB of doubles).
const Size kSizes[] = {{1, 1, 1}, {37, 53, 5}, {1000, 3, 2}, {3, 1000, 2}, {33, 31, 7}, {1, 5000, 30}, {2000, 1, 300}};
// Over a million samples each. The first needs a real transposition in every band; the second has
// a single column, so its file order and cube order are the same.
const Size kManyStages[] = {{301, 299, 13}, {1031, 1, 1021}};

TEST(PlacedSamples, EveryStoredTypeByteOrderAndSizeLandsInItsPlace) {
    TempDir dir;
    unsigned seed = 1;
    for (const Size& s : kSizes) {
        for (const StoredKind& kind : kKinds) {
            // Made once per size and kind, so both byte orders, plain and compressed, must yield
            // the same cube.
            const std::vector<uint8_t> samples = random_samples(kind, s.rows * s.columns * s.bands, seed++);
            for (const bool big : {false, true}) {
                for (const bool compressed : {false, true}) {
                    SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(s.rows) + "x" + std::to_string(s.columns) +
                                 "x" + std::to_string(s.bands) + (big ? " big-endian" : " little-endian") +
                                 (compressed ? " compressed" : " plain"));
                    const std::string path = dir.file("cube.mat");
                    write_bytes(path, level5_file(kind, s, samples, big, compressed));
                    expect_placed<float>(path, kind, s, samples);
                    expect_placed<int32_t>(path, kind, s, samples);
                }
            }
        }
    }
}

TEST(PlacedSamples, CubesOfManyStagesLandInTheirPlacesOnAnyThreadCount) {
    TempDir dir;
    const int threads = omp_get_max_threads();
    unsigned seed = 100;
    for (const Size& s : kManyStages) {
        // Double, uint8 and int16: sample widths of 8, 1 and 2 bytes, so a stage's boundary falls
        // at different sample counts.
        for (const StoredKind& kind : {kKinds[0], kKinds[3], kKinds[4]}) {
            const std::vector<uint8_t> samples = random_samples(kind, s.rows * s.columns * s.bands, seed++);
            for (const bool big : {false, true}) {
                for (const bool compressed : {false, true}) {
                    const std::string path = dir.file("cube.mat");
                    write_bytes(path, level5_file(kind, s, samples, big, compressed));
                    for (const int t : {1, 3, threads}) {
                        SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(s.rows) + "x" +
                                     std::to_string(s.columns) + "x" + std::to_string(s.bands) +
                                     (big ? " big-endian" : " little-endian") + (compressed ? " compressed" : " plain") +
                                     ", threads " + std::to_string(t));
                        omp_set_num_threads(t);
                        expect_placed<float>(path, kind, s, samples);
                    }
                }
            }
        }
    }
    // The thread count outlives the test, so the earlier setting is put back for those that run
    // after it.
    omp_set_num_threads(threads);
}

// Our writer's stream restarts every megabyte: its pieces are inflated apart, each into a stage,
// and must land as the one-pass inflate would put them.
TEST(PlacedSamples, OurWritersPiecesLandInTheirPlaces) {
    TempDir dir;
    for (const Size& s : kManyStages) {
        const size_t count = s.rows * s.columns * s.bands;
        // The single kind, because the writer takes floats.
        const std::vector<uint8_t> samples = random_samples(kKinds[1], count, 7);
        std::vector<float> cube(count);
        // The writer takes the cube's layout; the file holds MAT order.
        for (size_t k = 0; k < count; ++k) {
            const size_t plane = s.rows * s.columns, band = k / plane, column = k % plane / s.rows, row = k % s.rows;
            // Copied as bytes, so the writer gets exactly the bits that expect_placed later looks
            // for.
            std::memcpy(&cube[band * plane + row * s.columns + column], samples.data() + 4 * k, 4);
        }
        const std::string path = dir.file("written.mat");
        exportMATFile(path.c_str(), cube.data(), static_cast<int>(s.rows), static_cast<int>(s.columns),
                      static_cast<int>(s.bands));
        expect_placed<float>(path, kKinds[1], s, samples);
        expect_placed<int32_t>(path, kKinds[1], s, samples);
    }
}

TEST(PlacedSamples, Level4VariablesLandInTheirPlaces) {
    TempDir dir;
    struct Precision {
        uint32_t digit;
        const StoredKind& kind;
    };
    // Pairs each precision digit with the kind it stores. The entries refer to kKinds by position
    // and do not copy it.
    const Precision precisions[] = {{0, kKinds[0]}, {1, kKinds[1]}, {2, kKinds[6]},
                                    {3, kKinds[4]}, {4, kKinds[5]}, {5, kKinds[3]}};
    // One band each, since a level-4 variable has two dimensions; the last size is again over a
    // million samples.
    for (const Size& s : {Size{37, 53, 1}, Size{3, 1000, 1}, Size{1031, 1021, 1}}) {
        for (const Precision& p : precisions) {
            const std::vector<uint8_t> samples = random_samples(p.kind, s.rows * s.columns, p.digit + 50);
            for (const bool big : {false, true}) {
                SCOPED_TRACE(std::string(p.kind.name) + " " + std::to_string(s.rows) + "x" + std::to_string(s.columns) +
                             (big ? " big-endian" : " little-endian"));
                const std::string path = dir.file("level4.mat");
                write_bytes(path, level4_file(p.digit, s, samples, p.kind.size, big));
                expect_placed<float>(path, p.kind, s, samples);
                expect_placed<int32_t>(path, p.kind, s, samples);
            }
        }
    }
}

}  // namespace
