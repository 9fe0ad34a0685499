// Damaged and hostile cube files made from small intact cubes written with matio: truncations,
// changed bytes, dimensions that disagree with the data, sizes beyond what the file holds, and
// crafted level 7.3 files. Shared by the loader tests and the tests of both programs.
#ifndef TESTS_CUBEIO_DAMAGED_FILES_H
#define TESTS_CUBEIO_DAMAGED_FILES_H

#include <cstdint>
#include <string>
#include <vector>

// The intact cube: 20 rows, 18 columns, 8 bands (one band in level 4) of doubles, MAT order.
struct IntactCube {
    int rows = 20, columns = 18, bands = 8;
    std::vector<double> values;  // column-major per band
};
IntactCube intact_cube(bool oneBand);

// The 128-byte header of a little-endian level-5 file with `text` as its description.
std::vector<uint8_t> level5_file_header(const std::string& text);

enum class Level { kFour, kFive, kFiveCompressed, kSevenThree };
const char* level_name(Level level);
// The bytes of the intact cube written by matio at `level` (through a file in `scratch`).
std::vector<uint8_t> intact_file(Level level, const std::string& scratch);

struct DamagedFile {
    std::string name;
    Level level;
    std::vector<uint8_t> bytes;
    // A change the format cannot see (padding bits, unused header bytes) may leave the cube intact:
    // then the file must read exactly as the intact one; otherwise it must be refused.
    bool mayReadIntact = false;
};

// Every case; `sampled` keeps one case in `stride` of the long byte-by-byte series.
std::vector<DamagedFile> damaged_files(const std::string& scratch, int stride = 1);

// `text` (a file name in a refusal line) as a regular expression that matches it alone.
std::string regex_literal(const std::string& text);

#endif
