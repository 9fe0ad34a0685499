// ENVI cubes: every interleave, byte order and data type read in both element variants from files
// encoded here sample by sample; named by header or data file; damaged and unsupported files
// refused before allocation; the writer's header, samples and carried metadata.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <strings.h>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "cube_loader.h"
#include "cubeio_test_util.h"
#include "generator_dims.h"
#include "process.h"

namespace {

// Three different sizes, so that swapped dimensions cannot pass unnoticed. They make 60 samples,
// numbered 0 to 59.
constexpr int kRows = 3, kColumns = 4, kBands = 5;

// Sample i of a type: whole numbers over the type's range, its extremes among them, and for the
// floating types fractions that float32 cannot hold exactly.
double sample_value(int dataType, int i) {
    const double spread[] = {0, 1, 7, 100, 12.5, 0.1, -3.75, 42};
    switch (dataType) {
        case 1: return i == 1 ? 255 : (i * 37) % 256;
        // Samples 1 and 2 are the extremes of int16 and the rest lie between -15000 and 14999.
        // Sample 7, for example, is 6979 - 15000 = -8021.
        case 2: return i == 1 ? -32768 : i == 2 ? 32767 : (i * 997) % 30000 - 15000;
        case 12: return i == 1 ? 65535 : (i * 2741) % 65536;
        case 3: return i == 1 ? -2147483648.0 : i == 2 ? 2147483647.0 : (i * 1234567) % 2000000000 - 1000000000;
        // The product is formed in int before the remainder is taken, so this type can be used
        // only with sample numbers up to 280. The 60-sample cubes stay well below that.
        case 13: return i == 1 ? 4294967295.0 : (i * 7654321) % 4000000000ll;
        // Rounded to float here, so that the value stored and the value expected are the same
        // number. Sample 0 is 0 * -30, a negative zero.
        case 4: return static_cast<float>(spread[i % 8] * (i - 30));
        case 5: return spread[i % 8] * (i - 30) + 1e-9;
        // A double cannot hold -(2^53 + 1), so the literal becomes -9007199254740992. Code that
        // needs the exact integer must treat sample 1 by itself, as encode and expected_float do.
        case 14: return i == 1 ? -9007199254740993.0 : (i * 100003) - 3000000;
        // UINT64_MAX as a double rounds up to 2^64, one more than the type can hold.
        case 15: return i == 1 ? 18446744073709551615.0 : i * 100003;
    }
    return 0;
}

// Raw bytes of sample i, the integer types from exact integers (the 64-bit extremes included).
void encode(int dataType, int i, bool bigEndian, unsigned char* out) {
    const double v = sample_value(dataType, i);
    unsigned char bytes[8];
    int n = 0;
    auto put = [&](auto x) {
        // Records the width of the type just stored, which the copy loop at the end uses to
        // reverse the bytes.
        n = sizeof x;
        memcpy(bytes, &x, n);
    };
    switch (dataType) {
        case 1: put(static_cast<uint8_t>(v)); break;
        case 2: put(static_cast<int16_t>(v)); break;
        case 12: put(static_cast<uint16_t>(v)); break;
        case 3: put(static_cast<int32_t>(v)); break;
        case 13: put(static_cast<uint32_t>(v)); break;
        case 4: put(static_cast<float>(v)); break;
        case 5: put(v); break;
        // The double from sample_value has already lost the last digit, so sample 1 is written
        // from the integer literal.
        case 14: put(i == 1 ? INT64_C(-9007199254740993) : static_cast<int64_t>(v)); break;
        // Converting 2^64 back to uint64_t would be out of range and undefined, so the maximum is
        // given directly.
        case 15: put(i == 1 ? UINT64_MAX : static_cast<uint64_t>(v)); break;
    }
    // `bytes` is in the host's order, which is taken to be little-endian. The int16 sample 32767
    // is FF 7F in memory, copied as it is for byte order 0 and written as 7F FF for a big-endian
    // file.
    for (int k = 0; k < n; ++k) out[k] = bytes[bigEndian ? n - 1 - k : k];
}

int type_bytes(int dataType) {
    // The types not named here (3, 4 and 13) fall through to 4 bytes. The test for 14 and above
    // covers both 64-bit integer types.
    return dataType == 1 ? 1 : (dataType == 2 || dataType == 12) ? 2 : (dataType == 5 || dataType >= 14) ? 8 : 4;
}

// What each variant must hold for sample i: float32 rounds once; int32 truncates, out of range
// giving INT32_MIN.
float expected_float(int dataType, int i) {
    // Converts the exact integer to float in one step, whereas sample_value would give a number
    // already rounded to double.
    if (dataType == 14 && i == 1) return static_cast<float>(INT64_C(-9007199254740993));
    if (dataType == 15 && i == 1) return static_cast<float>(UINT64_MAX);
    return static_cast<float>(sample_value(dataType, i));
}
int32_t expected_int(int dataType, int i) {
    const double v = sample_value(dataType, i);
    // The range is tested before the cast because converting a double outside int32 is undefined.
    // The upper bound is exclusive: 2147483647 passes, while 4294967295 (sample 1 of type 13)
    // gives INT32_MIN.
    return (v >= -2147483648.0 && v < 2147483648.0) ? static_cast<int32_t>(v) : INT32_MIN;
}

// Position in the data file of element (r, c, b), in samples.
size_t file_index(const std::string& interleave, int r, int c, int b) {
    // Line by line, with each band's row in turn. Element (1, 2, 3) of the 3 x 4 x 5 cube is at (1
    // * 5 + 3) * 4 + 2 = 34.
    if (strcasecmp(interleave.c_str(), "bil") == 0) return (static_cast<size_t>(r) * kBands + b) * kColumns + c;
    // Pixel by pixel, with all bands of a pixel together. Element (1, 2, 3) is at (1 * 4 + 2) * 5
    // + 3 = 33.
    if (strcasecmp(interleave.c_str(), "bip") == 0) return (static_cast<size_t>(r) * kColumns + c) * kBands + b;
    // Any other name counts as band sequential, where the position equals the element number: (3 *
    // 3 + 1) * 4 + 2 = 42 for element (1, 2, 3).
    return (static_cast<size_t>(b) * kRows + r) * kColumns + c;
}

// Sample number of element (r, c, b): distinct for every element, so any layout slip shows.
int element_number(int r, int c, int b) { return (b * kRows + r) * kColumns + c; }

// One way of storing the small test cube. The byte order, data type and offset go into the header
// as they stand; order 1 is big-endian, and the offset counts bytes before the first sample.
struct Variant {
    std::string interleave;
    int byteOrder;
    int dataType;
    int offset;
};

std::string header_text(const Variant& v, int rows = kRows, int columns = kColumns, int bands = kBands) {
    // The description and the wavelengths run over several lines inside braces, and the spacing
    // before "=" varies, so the parser must cope with both. The refusal tests replace parts of
    // this text literally, so changing its wording or spacing also means changing them.
    return "ENVI\ndescription = {test\n cube}\nsamples = " + std::to_string(columns) + "\nlines   = " +
           std::to_string(rows) + "\nbands = " + std::to_string(bands) + "\nheader offset = " +
           std::to_string(v.offset) + "\nfile type = ENVI Standard\ndata type = " + std::to_string(v.dataType) +
           "\ninterleave = " + v.interleave + "\nbyte order = " + std::to_string(v.byteOrder) +
           "\nwavelength units = Nanometers\nwavelength = {\n 400.5, 410.5,\n 420.5, 430.5, 440.5}\n"
           "map info = {UTM, 1.000, 1.000, 500000.0, 4000000.0, 2.0, 2.0, 30, North}\n";
}

std::vector<unsigned char> data_bytes(const Variant& v) {
    const int n = type_bytes(v.dataType);
    // The bytes before the offset keep the filler 0xAB, so a reader that ignores the header offset
    // gets wrong samples.
    std::vector<unsigned char> bytes(v.offset + static_cast<size_t>(kRows) * kColumns * kBands * n, 0xAB);
    // A sample's value depends only on its element number; the interleave decides only where it is
    // put. One list of expected values therefore serves every layout.
    for (int b = 0; b < kBands; ++b)
        for (int r = 0; r < kRows; ++r)
            for (int c = 0; c < kColumns; ++c)
                encode(v.dataType, element_number(r, c, b), v.byteOrder == 1,
                       &bytes[v.offset + file_index(v.interleave, r, c, b) * n]);
    return bytes;
}

void write_text(const std::string& path, const std::string& text) {
    write_bytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::string name_of(const Variant& v) {
    // The name is used for files as well as traces, so it must differ between variants. Three
    // interleaves, two orders and nine types give 54 of them, besides the one in capitals.
    return v.interleave + "_order" + std::to_string(v.byteOrder) + "_type" + std::to_string(v.dataType) + "_offset" +
           std::to_string(v.offset);
}

TEST(EnviRead, EveryInterleaveByteOrderAndDataTypeInBothVariants) {
    std::vector<Variant> variants;
    for (const char* interleave : {"bsq", "bil", "bip"})
        for (int order : {0, 1})
            for (int type : {1, 2, 3, 4, 5, 12, 13, 14, 15})
                variants.push_back({interleave, order, type, (type * 7 + order * 3) % 11 == 0 ? 0 : 128});
    variants.push_back({"BIL", 1, 2, 0});  // the interleave's case does not matter
    TempDir dir;
    for (const Variant& v : variants) {
        SCOPED_TRACE(name_of(v));
        const std::string stem = dir.file(name_of(v));
        write_text(stem + ".hdr", header_text(v));
        write_bytes(stem + ".img", data_bytes(v));
        // Named by the header or the data file.
        for (const std::string& path : {stem + ".hdr", stem + ".img"}) {
            int rows = 0, columns = 0, bands = 0;
            EnviMetadata metadata;
            float* cube = load_cube({path.c_str()}, &rows, &columns, &bands, &metadata);
            // Fatal checks, because the loop below indexes the cube by the expected dimensions.
            ASSERT_EQ(rows, kRows);
            ASSERT_EQ(columns, kColumns);
            ASSERT_EQ(bands, kBands);
            int mismatches = 0;
            // A loaded cube is laid out band by band in row-major order whatever the file's
            // interleave, so position k must hold sample k.
            for (int k = 0; k < kRows * kColumns * kBands; ++k) {
                const float expected = expected_float(v.dataType, k);
                // Comparing bytes instead of numbers also tells -0.0 from 0.0, which matters for
                // sample 0 of type 4.
                mismatches += memcmp(&cube[k], &expected, sizeof expected) != 0;
            }
            free(cube);
            EXPECT_EQ(mismatches, 0);
            // The list spans two lines in the header but is counted as one, with an entry for each
            // of the five bands.
            EXPECT_EQ(metadata.wavelengthCount, 5);
            EXPECT_EQ(metadata.wavelengthUnits, "Nanometers");
            EXPECT_EQ(metadata.mapInfo, "UTM, 1.000, 1.000, 500000.0, 4000000.0, 2.0, 2.0, 30, North");
        }
        // Called with the source alone, load_cube is the int32 variant.
        int32_t* cube = load_cube({(stem + ".img").c_str()});
        ASSERT_EQ(V, kRows);
        ASSERT_EQ(H, kColumns);
        ASSERT_EQ(B, kBands);
        int mismatches = 0;
        for (int k = 0; k < kRows * kColumns * kBands; ++k) mismatches += cube[k] != expected_int(v.dataType, k);
        free(cube);
        EXPECT_EQ(mismatches, 0);
    }
}

TEST(EnviRead, DataFileNamesBesideAHeader) {
    // "x.hdr" beside "x", "x.dat" or "x.raw"; "x.bsq.hdr" beside "x.bsq".
    const Variant v{"bsq", 0, 4, 0};
    for (const std::pair<std::string, std::string>& names :
         {std::pair<std::string, std::string>{"x.hdr", "x"}, {"x.hdr", "x.dat"}, {"x.hdr", "x.raw"},
          {"x.bsq.hdr", "x.bsq"}}) {
        // Each pair gets a folder of its own. With a shared one, "x", "x.dat" and "x.raw" would
        // all lie beside the same "x.hdr" and the test could not tell which was read.
        TempDir dir;
        write_text(dir.file(names.first), header_text(v));
        write_bytes(dir.file(names.second), data_bytes(v));
        for (const std::string& path : {dir.file(names.first), dir.file(names.second)}) {
            SCOPED_TRACE(path);
            int rows = 0, columns = 0, bands = 0;
            float* cube = load_cube({path.c_str()}, &rows, &columns, &bands, nullptr);
            // One sample is enough, as the layouts are covered by the test above. Sample 7 of type
            // 4 is 42 * (7 - 30) = -966.
            EXPECT_EQ(cube[7], expected_float(4, 7));
            free(cube);
        }
    }
}

// A refusal in load_cube ends the process, so these checks run it as a death test and look at its
// exit status and output.
class EnviRefusal : public CubeioDeathTest {};

TEST_F(EnviRefusal, DamagedAndUnsupportedFilesEndWithOneLineAndStatus1) {
    // The offset of 16 and 60 samples of 2 bytes give the 136 bytes that the expected lines
    // mention.
    const Variant good{"bsq", 0, 2, 16};
    const std::string header = header_text(good);
    auto replaced = [&](const std::string& from, const std::string& to) {
        // Works on a copy, so each case differs from the good header in one place. `from` must
        // occur in the text exactly, or replace throws.
        std::string text = header;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::vector<unsigned char> data = data_bytes(good);
    // `line` is a regular expression, so literal dots and brackets in it are escaped. A dataBytes
    // of npos means that no data file is written.
    struct Case {
        const char* name;
        std::string header;
        size_t dataBytes;  // of the good data file
        const char* line;
    };
    // Each case breaks one thing, so the line expected is the one for that fault. With the offset
    // changed to 4000, the header declares 4000 + 120 = 4120 bytes while the file still holds 136.
    const Case cases[] = {
        {"short data file", header, data.size() - 1,
         "The ENVI data file .*cube\\.img holds 135 bytes; its header declares 136 \\(offset 16 \\+ 3 x 4 x 5 "
         "samples of 2 bytes\\)\\."},
        {"offset past the end", replaced("header offset = 16", "header offset = 4000"), data.size(),
         "The ENVI data file .* holds 136 bytes; its header declares 4120 .*"},
        {"no data file", header, std::string::npos, "The ENVI header .*cube\\.hdr has no data file beside it\\."},
        {"complex", replaced("data type = 2", "data type = 6"), data.size(),
         "The ENVI cube .* holds complex samples \\(data type 6\\); it must be real\\."},
        {"double complex", replaced("data type = 2", "data type = 9"), data.size(),
         "The ENVI cube .* holds complex samples \\(data type 9\\); it must be real\\."},
        {"unknown type", replaced("data type = 2", "data type = 7"), data.size(),
         "The ENVI cube .* has the unsupported data type 7\\."},
        {"interleave", replaced("interleave = bsq", "interleave = bxq"), data.size(),
         "The ENVI cube .* has the unsupported interleave \"bxq\"\\."},
        {"byte order", replaced("byte order = 0", "byte order = 2"), data.size(),
         "The ENVI header .* has an invalid \"byte order\" \\(2\\)\\."},
        {"no samples", replaced("samples = 4", "sample = 4"), data.size(),
         "The ENVI header .* has no \"samples\"\\."},
        {"zero lines", replaced("lines   = 3", "lines = 0"), data.size(),
         "The ENVI header .* has an invalid \"lines\" \\(0\\)\\."},
        {"text in bands", replaced("bands = 5", "bands = 5x"), data.size(),
         "The ENVI header .* has an invalid \"bands\" \\(5x\\)\\."},
        {"negative offset", replaced("header offset = 16", "header offset = -1"), data.size(),
         "The ENVI header .* has an invalid \"header offset\" \\(-1\\)\\."},
        {"huge cube", replaced("samples = 4", "samples = 2000000000"), data.size(),
         "The ENVI cube .* is too large \\(3 x 2000000000 x 5 elements\\)\\."},
        {"data ignore value", header + "data ignore value = none\n", data.size(),
         "The ENVI header .*cube\\.hdr has an invalid \"data ignore value\" \\(none\\)\\."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_text(dir.file("cube.hdr"), c.header);
        if (c.dataBytes != std::string::npos)
            write_bytes(dir.file("cube.img"), std::vector<uint8_t>(data.begin(), data.begin() + c.dataBytes));
        const std::string path = dir.file("cube.hdr");
        int rows = 0, columns = 0, bands = 0;
        // The anchors make the line the whole of the output, so an extra message before or after
        // it also fails the test.
        EXPECT_EXIT_STDOUT(load_cube({path.c_str()}, &rows, &columns, &bands, nullptr), 1,
                           std::string("^") + c.line + "\n$");
        // The same refusal is expected of the int32 variant.
        EXPECT_EXIT_STDOUT(load_cube({path.c_str()}), 1, std::string("^") + c.line + "\n$");
    }
}

TEST_F(EnviRefusal, AnUnclosedBraceIsRefused) {
    TempDir dir;
    // All the required fields are present and 4 x 3 x 5 one-byte samples match the 60 bytes
    // written next, so the open brace is the only thing left to refuse.
    write_text(dir.file("cube.hdr"), "ENVI\nsamples = 4\nlines = 3\nbands = 5\ndata type = 1\nwavelength = {1, 2,\n");
    write_bytes(dir.file("cube.img"), std::vector<uint8_t>(60));
    int rows = 0, columns = 0, bands = 0;
    EXPECT_EXIT_STDOUT(load_cube({dir.file("cube.hdr").c_str()}, &rows, &columns, &bands, nullptr), 1,
                       "^The ENVI header .* has an unclosed brace after \"wavelength\"\\.\n$");
}

TEST(EnviRead, AFileWithoutAnEnviHeaderIsLeftToTheMatReader) {
    TempDir dir;
    // A header file whose text does not begin with ENVI does not claim the data file beside it,
    // and the lookup answers with an empty string.
    write_text(dir.file("cube.hdr"), "not a header\n");
    write_bytes(dir.file("cube.img"), std::vector<uint8_t>(10));
    EXPECT_EQ(envi_header_for(dir.file("cube.img")), "");
    EXPECT_EQ(envi_header_for(dir.file("missing.img")), "");
    // The first line alone is enough for the lookup. Missing fields are reported later, when the
    // cube is loaded.
    write_text(dir.file("cube.hdr"), "ENVI\n");
    EXPECT_EQ(envi_header_for(dir.file("cube.img")), dir.file("cube.hdr"));
    // A MAT file beside a header of its name stays a MAT file.
    EXPECT_EQ(envi_header_for(dir.file("cube.mat")), "");
    // A data file without an extension is normally matched with its header, as "x" is with "x.hdr"
    // above. Here the MAT text at its start decides against that.
    write_text(dir.file("cube"), "MATLAB 5.0 MAT-file");
    EXPECT_EQ(envi_header_for(dir.file("cube")), "");
}

// The header's data ignore value marks no-data: NaN in the float32 variant, every sample equal to
// it as stored (a float64 sample that float32 would round to the same number is not one); the
// int32 variant keeps the samples. The header may name it in any of the usual spellings.
TEST(EnviRead, DataIgnoreValueIsNoDataInTheFloatVariant) {
    struct Case {
        int dataType;
        int ignored;  // the element whose value is declared
        const char* spelling;  // printf format of the value, "" for the exact value
    };
    // The formats print each value without loss: nine digits bring back any float and seventeen
    // any double. The int32 case is written as "2147483647.0", a whole number with a decimal part,
    // and the int16 one is -8021.
    const Case cases[] = {{2, 7, "%.0f"}, {12, 1, "%.0f"}, {4, 9, "%.9g"}, {5, 13, "%.17g"}, {3, 2, "%.1f"}};
    for (const Case& c : cases) {
        SCOPED_TRACE("data type " + std::to_string(c.dataType));
        const Variant v{"bil", 1, c.dataType, 0};
        const double ignored = sample_value(c.dataType, c.ignored);
        char value[64];
        snprintf(value, sizeof value, c.spelling, ignored);
        TempDir dir;
        // header_text ends with a newline, so the extra field starts on a line of its own.
        write_text(dir.file("cube.hdr"), header_text(v) + "data ignore value = " + value + "\n");
        write_bytes(dir.file("cube.img"), data_bytes(v));
        int rows = 0, columns = 0, bands = 0;
        float* cube = load_cube({dir.file("cube.hdr").c_str()}, &rows, &columns, &bands, nullptr);
        int nodata = 0;
        for (int k = 0; k < kRows * kColumns * kBands; ++k) {
            // The samples are compared as doubles before any rounding to float32, which is the
            // rule the reader must follow too.
            if (sample_value(c.dataType, k) == ignored) {
                EXPECT_TRUE(std::isnan(cube[k])) << k;
                ++nodata;
            } else {
                EXPECT_EQ(cube[k], expected_float(c.dataType, k)) << k;
            }
        }
        // At least one rather than exactly one, since another sample may have the same value. It
        // also shows that the declared value was found at all.
        EXPECT_GE(nodata, 1);
        free(cube);
        int32_t* whole = load_cube({dir.file("cube.hdr").c_str()});
        for (int k = 0; k < kRows * kColumns * kBands; ++k) EXPECT_EQ(whole[k], expected_int(c.dataType, k)) << k;
        free(whole);
    }
    // float64 samples equal to the value once rounded to float32, but not as stored, are data.
    const Variant v{"bsq", 0, 5, 0};
    TempDir dir;
    // Sample 13 is 0.1 * -17 + 1e-9, about -1.699999999, which float32 cannot hold. The header
    // declares the rounded number, while the file stores the unrounded one.
    const float rounded = static_cast<float>(sample_value(5, 13));
    char value[64];
    snprintf(value, sizeof value, "%.17g", static_cast<double>(rounded));
    // The case means something only if rounding really changes the value.
    ASSERT_NE(static_cast<double>(rounded), sample_value(5, 13));
    write_text(dir.file("cube.hdr"), header_text(v) + "data ignore value = " + value + "\n");
    write_bytes(dir.file("cube.img"), data_bytes(v));
    int rows = 0, columns = 0, bands = 0;
    float* cube = load_cube({dir.file("cube.hdr").c_str()}, &rows, &columns, &bands, nullptr);
    // A reader that compared after rounding would put NaN here, and NaN is equal to nothing, so
    // the check would fail.
    EXPECT_EQ(cube[13], rounded);
    free(cube);
}

// Cubes whose samples span many of the reader's stages, their boundaries inside lines and
// pixels, read as a pair (both at once, beside each other in every interleave) at several thread
// counts: every sample in the place its interleave gives it.
TEST(EnviRead, CubesOfManyStagesReadAsAPairInEveryInterleave) {
    struct Case {
        const char* interleave;
        int byteOrder, dataType;
        size_t rows, columns, bands;
    };
    // All the dimensions are prime, so reading in blocks of a round size rarely ends on a line or
    // pixel boundary. The uint16 cubes take 131 x 211 x 23 x 2 = 1271486 bytes and the double ones
    // 97 x 101 x 29 x 8 = 2272904.
    const Case cases[] = {{"bsq", 0, 12, 131, 211, 23}, {"bil", 1, 12, 131, 211, 23}, {"bip", 0, 12, 131, 211, 23},
                          {"bsq", 1, 5, 97, 101, 29},   {"bil", 0, 5, 97, 101, 29},   {"bip", 1, 5, 97, 101, 29},
                          {"bip", 0, 1, 173, 67, 3}};
    TempDir dir;
    for (const Case& c : cases) {
        const int bytes = type_bytes(c.dataType);
        const size_t count = c.rows * c.columns * c.bands;
        std::vector<uint8_t> data(count * bytes);
        for (size_t b = 0; b < c.bands; ++b) {
            for (size_t r = 0; r < c.rows; ++r) {
                for (size_t col = 0; col < c.columns; ++col) {
                    // file_index is tied to the small cube's dimensions, so the same three
                    // formulas are written out here for each case's own sizes.
                    const bool bil = strcmp(c.interleave, "bil") == 0, bip = strcmp(c.interleave, "bip") == 0;
                    const size_t at = bil   ? (r * c.bands + b) * c.columns + col
                                      : bip ? (r * c.columns + col) * c.bands + b
                                            : (b * c.rows + r) * c.columns + col;
                    // The largest element number is 635742. Multiplied by 2741 in sample_value it
                    // gives 1742568822, which still fits an int; larger cubes or other data types
                    // need that checked again.
                    encode(c.dataType, static_cast<int>((b * c.rows + r) * c.columns + col), c.byteOrder == 1,
                           &data[at * bytes]);
                }
            }
        }
        // All the files stay in one folder for the pairs below, so each case needs its own
        // combination of interleave and data type.
        const std::string stem = dir.file(std::string(c.interleave) + std::to_string(c.dataType));
        write_bytes(stem + ".img", data);
        write_text(stem + ".hdr", "ENVI\nsamples = " + std::to_string(c.columns) + "\nlines = " +
                                      std::to_string(c.rows) + "\nbands = " + std::to_string(c.bands) +
                                      "\ndata type = " + std::to_string(c.dataType) + "\ninterleave = " +
                                      c.interleave + "\nbyte order = " + std::to_string(c.byteOrder) + "\n");
    }
    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        // Pairs each case with the next and the last with the first, so every case is read once on
        // either side at each thread count.
        const Case& other = cases[(k + 1) % std::size(cases)];
        // The first cube is named by its data file and the second by its header, so both ways of
        // naming are used in a pair.
        const std::string paths[2] = {dir.file(std::string(c.interleave) + std::to_string(c.dataType) + ".img"),
                                      dir.file(std::string(other.interleave) + std::to_string(other.dataType) + ".hdr")};
        for (const int threads : {1, 3, 8}) {
            SCOPED_TRACE(paths[0] + " " + paths[1] + " threads " + std::to_string(threads));
            omp_set_num_threads(threads);
            // The sources keep pointers into `paths`, which must outlive the call.
            const CubeSource sources[2] = {{paths[0].c_str()}, {paths[1].c_str()}};
            float* cubes[2] = {nullptr, nullptr};
            int dims[2][3];
            load_cube_pair({&sources[0], &cubes[0], &dims[0][0], &dims[0][1], &dims[0][2]},
                           {&sources[1], &cubes[1], &dims[1][0], &dims[1][1], &dims[1][2]});
            for (int side = 0; side < 2; ++side) {
                // Each side is checked against its own case, as the two cubes differ in size or
                // layout, so results that were swapped would show up.
                const Case& read = side == 0 ? c : other;
                EXPECT_EQ(dims[side][0], static_cast<int>(read.rows));
                EXPECT_EQ(dims[side][1], static_cast<int>(read.columns));
                EXPECT_EQ(dims[side][2], static_cast<int>(read.bands));
                size_t mismatches = 0;
                for (size_t i = 0; i < read.rows * read.columns * read.bands; ++i) {
                    const float expected = expected_float(read.dataType, static_cast<int>(i));
                    mismatches += memcmp(&cubes[side][i], &expected, sizeof expected) != 0;
                }
                EXPECT_EQ(mismatches, 0u) << "side " << side;
                free(cubes[side]);
            }
        }
    }
}

TEST(EnviWrite, HeaderSamplesAndCarriedMetadata) {
    struct Case {
        const char* path;
        const char* header;
        const char* data;
        int wavelengths;  // entries in the reference's list
        bool carried;     // one a band: written
    };
    // The output may be named by either file. Only the last extension is replaced, so
    // "cube.v2.HDR" gives "cube.v2.img", and the header keeps its capitals.
    const Case cases[] = {
        {"out.hdr", "out.hdr", "out.img", 5, true},
        {"out.img", "out.hdr", "out.img", 5, true},
        {"cube.v2.HDR", "cube.v2.HDR", "cube.v2.img", 4, false},
    };
    std::vector<float> cube(static_cast<size_t>(kRows) * kColumns * kBands);
    // Multiples of a quarter from -3 to 11.75 are exact in float32, and none is NaN, the value
    // that the header declares as no-data.
    for (size_t k = 0; k < cube.size(); ++k) cube[k] = 0.25f * k - 3.0f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        TempDir dir;
        EnviMetadata metadata;
        metadata.mapInfo = "UTM, 1, 1, 500000, 4000000, 2, 2, 30, North";
        metadata.wavelengthUnits = "Nanometers";
        // The text and wavelengthCount must agree. Four entries for five bands make the list that
        // must be dropped.
        metadata.wavelength = c.wavelengths == 5 ? "1, 2, 3, 4, 5" : "1, 2, 3, 4";
        metadata.wavelengthCount = c.wavelengths;
        ASSERT_TRUE(write_envi_cube(dir.file(c.path), cube.data(), kRows, kColumns, kBands, metadata));
        const std::string header = read_file(dir.file(c.header));
        EXPECT_EQ(header.rfind("ENVI\n", 0), 0u);
        // Each field is sought with its newline, so that "samples = 4" cannot match a longer
        // number such as 40.
        for (const char* field : {"samples = 4\n", "lines = 3\n", "bands = 5\n", "data type = 4\n",
                                  "interleave = bsq\n", "header offset = 0\n", "data ignore value = NaN\n",
                                  "map info = {UTM, 1, 1, 500000, 4000000, 2, 2, 30, North}\n"})
            EXPECT_NE(header.find(field), std::string::npos) << field;
        // The list and its units go together: both are written with one entry a band, and neither
        // when the count differs from the bands.
        EXPECT_EQ(header.find("wavelength = {1, 2, 3, 4, 5}\n") != std::string::npos, c.carried);
        EXPECT_EQ(header.find("wavelength units = Nanometers\n") != std::string::npos, c.carried);
        // Read back through the reader: the same samples bit for bit.
        int rows = 0, columns = 0, bands = 0;
        float* back = load_cube({dir.file(c.data).c_str()}, &rows, &columns, &bands, nullptr);
        // No sample is equal to the declared NaN, so reading the file back must change nothing.
        EXPECT_EQ(memcmp(back, cube.data(), cube.size() * sizeof(float)), 0);
        free(back);
    }
}

TEST(EnviWrite, MapInfoFollowsThePlacement) {
    // The two shifts are added to the second and third fields, the reference pixel: 1 + 10 = 11
    // and 1 + 4 = 5. The other fields keep their text, trailing zeros included.
    EXPECT_EQ(shifted_map_info("UTM, 1.000, 1.000, 500000.0, 4000000.0, 2.0, 2.0, 30, North", 10, 4),
              "UTM, 11, 5, 500000.0, 4000000.0, 2.0, 2.0, 30, North");
    // Fractions survive and a shift of 0 changes nothing: 1.5 stays and 2.5 + 3 gives 5.5.
    EXPECT_EQ(shifted_map_info("Geographic Lat/Lon, 1.5, 2.5, -120.0, 38.0, 0.001, 0.001", 0, 3),
              "Geographic Lat/Lon, 1.5, 5.5, -120.0, 38.0, 0.001, 0.001");
    // A reference pixel that is not a number gives an empty string instead of a wrong position.
    EXPECT_EQ(shifted_map_info("UTM, x, 1, 5", 1, 1), "");
    // The same answer is given when the text ends before the two pixel fields.
    EXPECT_EQ(shifted_map_info("UTM", 1, 1), "");
}

}  // namespace
