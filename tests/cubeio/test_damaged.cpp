// The MAT loader on damaged and hostile files: each is refused with one line, or (for a change
// the format cannot see) read exactly as the intact cube; nothing in between.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <type_traits>

#include "cube_internal.h"
#include "cubeio_test_util.h"
#include "damaged_files.h"
#include "mat_reader.h"
#include "process.h"

namespace {

// The fixed messages of the loader that do not name the file.
bool fixed_message(const std::string& line) {
    // Each entry is only the beginning of a message, since the loader may follow it with numbers
    // or other detail.
    for (const char* fixed : {"Error opening MAT file. Maybe the format is wrong.",
                              "No se encuentran datos dentro del fichero indicado.", "El número de dimensiones",
                              "The first variable in the MAT file", "The cube in the MAT file is too large",
                              "Error reading the first variable of the MAT file."}) {
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        if (line.rfind(fixed, 0) == 0) return true;
    }
    return false;
}

// The lines that say neither the file nor why, each with a reason for the line beside it.
bool unexplained_message(const std::string& line) {
    // These are the first three entries of fixed_message. The other three already say in the line
    // itself what is wrong, so no separate reason is asked of them.
    for (const char* fixed : {"Error opening MAT file. Maybe the format is wrong.",
                              "No se encuentran datos dentro del fichero indicado.", "El número de dimensiones"}) {
        if (line.rfind(fixed, 0) == 0) return true;
    }
    return false;
}

// The file read as its first variable, or as the variable `variable` (matio names the intact
// cube "cube"): sought by name, a variable meets every check the first one does.
template <typename T>
void expect_refused_or_intact(const DamagedFile& c, const std::string& path, const char* variable = nullptr) {
    SCOPED_TRACE(c.name + (std::is_same_v<T, float> ? " float32" : " int32") + (variable ? " by name" : ""));
    T* cube = nullptr;
    int rows = 0, columns = 0, bands = 0;
    CubeRefusal refusal;
    // Emptied first, so that a refusal which writes no text is caught by the empty-line check
    // below instead of reading stale bytes.
    refusal.line[0] = '\0';
    if (load_mat_cube(path.c_str(), &cube, &rows, &columns, &bands, &refusal, variable)) {
        // A successful load is itself a failure unless the case is marked as a change the format
        // cannot see.
        EXPECT_TRUE(c.mayReadIntact) << "read as " << rows << " x " << columns << " x " << bands;
        const IntactCube intact = intact_cube(c.level == Level::kFour);
        EXPECT_EQ(rows, intact.rows);
        EXPECT_EQ(columns, intact.columns);
        EXPECT_EQ(bands, intact.bands);
        // The samples are compared only when the dimensions agree, because other dimensions would
        // index past the end of intact.values.
        if (rows == intact.rows && columns == intact.columns && bands == intact.bands) {
            size_t wrong = 0;
            // The loaded cube is row-major within a band and the intact values are column-major,
            // so the two indices differ. For band 0, row 1, column 2 of the 20 x 18 cube, cube[1 *
            // 18 + 2] = cube[20] is held against values[2 * 20 + 1] = values[41].
            for (int b = 0; b < bands; ++b)
                for (int r = 0; r < rows; ++r)
                    for (int col = 0; col < columns; ++col)
                        wrong += cube[(static_cast<size_t>(b) * rows + r) * columns + col] !=
                                 static_cast<T>(intact.values[(static_cast<size_t>(b) * columns + col) * rows + r]);
            EXPECT_EQ(wrong, 0u) << "samples differ from the intact cube";
        }
        // The loader hands over a buffer from the C heap, so the caller releases it with free.
        free(cube);
        return;
    }
    const std::string line = refusal.line;
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_TRUE(fixed_message(line) || line.find(path) != std::string::npos) << "does not name the file: " << line;
    EXPECT_TRUE(!unexplained_message(line) || refusal.reason[0] != '\0') << "no reason beside: " << line;
    EXPECT_EQ(std::string(refusal.reason).find('\n'), std::string::npos) << refusal.reason;
    // The header alone never accepts what the whole read refuses for its header.
    MatCubeHeader header;
    // The two lines are compared only when the header read refuses as well. Damage confined to the
    // samples can leave the header readable, and that passes here.
    CubeRefusal headerRefusal;
    if (!read_mat_header(path.c_str(), &header, &headerRefusal, variable)) {
        EXPECT_STREQ(headerRefusal.line, refusal.line);
    }
}

TEST(DamagedMatFiles, EveryCaseIsRefusedOrReadExactlyByBothVariants) {
    TempDir dir;
    const std::vector<DamagedFile> cases = damaged_files(dir.path());
    // Guards against a generator that returns few or no cases, with which the loop below would
    // pass without testing anything.
    ASSERT_GT(cases.size(), 100u);
    // One path is rewritten for every case, so the name in a refusal line stays the same while the
    // bytes change.
    const std::string path = dir.file("damaged.mat");
    for (const DamagedFile& c : cases) {
        write_bytes(path, c.bytes);
        expect_refused_or_intact<float>(c, path);
        expect_refused_or_intact<int32_t>(c, path);
        expect_refused_or_intact<float>(c, path, "cube");
    }
}

TEST(DamagedMatFiles, IntactFilesOfEveryLevelReadExactly) {
    TempDir dir;
    for (const Level level : {Level::kFour, Level::kFive, Level::kFiveCompressed, Level::kSevenThree}) {
        const std::string path = dir.file("intact.mat");
        write_bytes(path, intact_file(level, dir.path()));
        // The bytes stay empty because the helper reads the file at the path, not this member.
        // Setting mayReadIntact lets a successful load pass.
        const DamagedFile intact{level_name(level), level, {}, true};
        expect_refused_or_intact<float>(intact, path);
        expect_refused_or_intact<int32_t>(intact, path);
        expect_refused_or_intact<int32_t>(intact, path, "cube");
        float* cube = nullptr;
        int rows = 0, columns = 0, bands = 0;
        CubeRefusal refusal;
        // The helper above also accepts a well-formed refusal, so this second load is what demands
        // that an intact file is really read.
        EXPECT_TRUE(load_mat_cube(path.c_str(), &cube, &rows, &columns, &bands, &refusal)) << refusal.line;
        free(cube);
    }
}

// A null line marks a case whose message is checked only up to its variable end, further down.
struct NamedRefusal {
    const char* name;
    const char* line;  // %s: the file's path; %u: the bytes of its compressed element
};

// The classes of damage with their exact lines.
TEST(DamagedMatFiles, RefusalsNameTheFileAndWhatIsWrong) {
    TempDir dir;
    // The huge stride thins the long byte-by-byte series and leaves the individually named cases
    // that this test looks up.
    const std::vector<DamagedFile> cases = damaged_files(dir.path(), 1000000);
    const std::string path = dir.file("damaged.mat");
    // The sizes follow from the cubes. The intact one has 20 x 18 x 8 x 8 = 23040 bytes of
    // samples, and 64 bytes of tags and headers make 23104. Cutting at 200 leaves 200 - 128 = 72
    // bytes after the file header. The int16 case needs 2000 x 2000 x 193 x 2 + 64 = 1544000064
    // bytes.
    const NamedRefusal expected[] = {
        {"v5_cut_at_200", "The MAT file %s is truncated or damaged: its first variable needs 23104 bytes and the file holds 72."},
        {"v5_one_row_more",
         "The MAT file %s is damaged: its first variable is 21 x 18 x 8 elements of 8 bytes but holds 23040 bytes of data."},
        {"v5zlib_bytes_after_the_stream",
         "The MAT file %s is damaged: the compressed data of its first variable do not decompress to the 23104 bytes it declares."},
        {"v5zlib_huge_int16_2000x2000x193",
         "The MAT file %s is truncated or damaged: its first variable declares 1544000064 bytes, more than its %u compressed bytes can hold."},
        {"v4_huge_40000x40000",
         "The MAT file %s is truncated or damaged: its first variable needs 12800000025 bytes and the file holds 28."},
        {"v73_no_data_2000x2000x193", nullptr},
    };
    for (const NamedRefusal& e : expected) {
        SCOPED_TRACE(e.name);
        // Points into `cases`, which must not change while the pointer is in use.
        const DamagedFile* c = nullptr;
        for (const DamagedFile& d : cases)
            if (d.name == e.name) c = &d;
        // Stops the test if the generator no longer makes a case of this name, before the pointer
        // is followed.
        ASSERT_NE(c, nullptr);
        write_bytes(path, c->bytes);
        float* cube = nullptr;
        int rows = 0, columns = 0, bands = 0;
        CubeRefusal refusal;
        ASSERT_FALSE(load_mat_cube(path.c_str(), &cube, &rows, &columns, &bands, &refusal));
        if (e.line) {
            char line[1024];
            uint32_t streamBytes = 0;
            // In a level-5 file the first element's tag follows the 128-byte header: four bytes of
            // type, then its byte count at offset 132. A file shorter than 136 bytes has no
            // complete tag and keeps 0.
            if (c->bytes.size() >= 136) std::memcpy(&streamBytes, c->bytes.data() + 132, sizeof streamBytes);
            // The stream size is passed for every format. Those without %u ignore the extra
            // argument, as printf allows.
            snprintf(line, sizeof line, e.line, path.c_str(), streamBytes);
            EXPECT_STREQ(refusal.line, line);
        } else {
            // The message ends with the size of the HDF5 file, which is not fixed here, so only
            // the beginning is compared. The need is 2000 x 2000 x 193 doubles of 8 bytes, or
            // 6176000000 bytes.
            const std::string prefix = "The MAT file " + path + " is truncated or damaged: its first variable needs 6176000000 bytes, more than the file of ";
            EXPECT_EQ(std::string(refusal.line).rfind(prefix, 0), 0u) << refusal.line;
        }
    }
}

}  // namespace

namespace {

std::vector<std::string> files_under(const std::string& dir) {
    std::vector<std::string> files;
    std::error_code ec;
    // The error code keeps a missing folder from throwing when it is opened. The list is then
    // empty, which callers must check if they rely on having cases.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        if (entry.is_regular_file()) files.push_back(entry.path().string());
    return files;
}

// The fuzz seeds and the campaign's findings: each is read or refused, and the process goes on.
TEST(FuzzCases, EveryMatCaseReturnsFromBothVariants) {
    std::vector<std::string> files = files_under(std::string(FUZZ_DIR) + "/corpus/mat");
    const std::vector<std::string> level73 = files_under(std::string(FUZZ_DIR) + "/corpus/mat73");
    // Checked before the lists are joined, since the other seeds would hide an empty folder
    // afterwards.
    ASSERT_FALSE(level73.empty());
    files.insert(files.end(), level73.begin(), level73.end());
    const std::vector<std::string> findings = files_under(std::string(FUZZ_DIR) + "/regressions/mat");
    ASSERT_FALSE(files.empty());
    ASSERT_FALSE(findings.empty());
    files.insert(files.end(), findings.begin(), findings.end());
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        CubeRefusal refusal;
        refusal.line[0] = '\0';
        float* f = nullptr;
        int32_t* i = nullptr;
        int rows = 0, columns = 0, bands = 0;
        const bool readFloat = load_mat_cube(path.c_str(), &f, &rows, &columns, &bands, &refusal);
        EXPECT_TRUE(readFloat || refusal.line[0] != '\0');
        const bool readInt = load_mat_cube(path.c_str(), &i, &rows, &columns, &bands, &refusal);
        // Whether a file is accepted must not depend on the element type asked for.
        EXPECT_EQ(readFloat, readInt);
        // The seeds are intact files: they must read.
        if (path.find("/corpus/") != std::string::npos) EXPECT_TRUE(readFloat) << refusal.line;
        // The pointers start as null, so freeing them is harmless when a load was refused.
        free(f);
        free(i);
    }
}

TEST(FuzzCases, EveryRawCaseReturns) {
    for (const char* kind : {"/corpus/raw", "/regressions/raw"}) {
        for (const std::string& path : files_under(std::string(FUZZ_DIR) + kind)) {
            SCOPED_TRACE(path);
            int32_t* samples = nullptr;
            int bands = 0, columns = 0, rows = 0;
            // The dimensions come back as bands, columns, rows here, the reverse of load_mat_cube.
            const RawFailure failure = load_raw_samples(path.c_str(), &samples, &bands, &columns, &rows);
            // This holds in both directions: every seed must load, and every file under
            // regressions must be refused.
            EXPECT_EQ(failure == RawFailure::kNone, std::string(kind) == "/corpus/raw");
            free(samples);
        }
    }
}

}  // namespace

namespace {

void put_be32(std::vector<uint8_t>& b, uint32_t v) {
    // Shifts the most significant byte out first, whatever the host's own order: 14 becomes 00 00
    // 00 0E.
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

// A level-5 file written on a big-endian machine: a 2 x 3 double matrix, byte order swapped.
TEST(MatReaderByteOrder, BigEndianLevelFiveFileReadsLikeItsLittleEndianTwin) {
    const double values[6] = {1.5, -2.25, 3.0, 1e10, -0.5, 7.0};  // column-major
    std::vector<uint8_t> file = level5_file_header("MATLAB 5.0 MAT-file, big-endian");
    // The helper writes a little-endian header, so its last four bytes are replaced: the version
    // 0x0100 with its high byte first, and the mark "MI", which tells a reader to swap.
    file[124] = 0x01;
    file[125] = 0x00;
    file[126] = 'M';
    file[127] = 'I';
    // The matrix body is built apart because its tag needs the finished size.
    std::vector<uint8_t> m;
    // In order: an 8-byte flags element with the double class, an 8-byte dimensions element
    // holding 2 and 3, and the packed tag of a 4-byte name, whose length sits in the upper half of
    // the word.
    for (uint32_t v : {6u, 8u, 6u, 0u, 5u, 8u, 2u, 3u, (4u << 16) | 1u}) put_be32(m, v);
    m.insert(m.end(), {'c', 'u', 'b', 'e'});
    put_be32(m, 9);
    // The data element holds six doubles of 8 bytes, which makes 48.
    put_be32(m, 48);
    for (double v : values) {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        // The high word goes first and each word is written high byte first, so together they form
        // one big-endian double.
        put_be32(m, static_cast<uint32_t>(bits >> 32));
        put_be32(m, static_cast<uint32_t>(bits));
    }
    put_be32(file, 14);
    put_be32(file, static_cast<uint32_t>(m.size()));
    file.insert(file.end(), m.begin(), m.end());
    TempDir dir;
    write_bytes(dir.file("be.mat"), file);
    float* cube = nullptr;
    int rows = 0, columns = 0, bands = 0;
    CubeRefusal refusal;
    ASSERT_TRUE(load_mat_cube(dir.file("be.mat").c_str(), &cube, &rows, &columns, &bands, &refusal)) << refusal.line;
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(columns, 3);
    EXPECT_EQ(bands, 1);
    // Row 0 takes values 0, 2 and 4 of the column-major list and row 1 takes 1, 3 and 5.
    const std::vector<float> expected = {1.5f, 3.0f, -0.5f, -2.25f, 1e10f, 7.0f};  // row-major
    EXPECT_EQ(std::vector<float>(cube, cube + 6), expected);
    free(cube);
}

}  // namespace
