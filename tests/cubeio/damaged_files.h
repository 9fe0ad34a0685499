// Damaged and hostile cube files made from small intact cubes written with matio: truncations,
// changed bytes, dimensions that disagree with the data, sizes beyond what the file holds, and
// crafted level 7.3 files; and small files of cubes too large for memory. Shared by the loader
// tests and the tests of both programs.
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

// Level 7.3 files whose storage MATLAB does not write, made with the HDF5 C API, each to be
// refused: samples in another file (external storage of kSecretBytes over and over, at
// external_samples_path; a virtual dataset; an external link), a soft link, filters other than
// shuffle and deflate, and a chunk index or chunk dimensions changed to disagree with the data.
// Side files are written into `scratch`.
constexpr char kSecretBytes[] = "not a cube: bytes kept outside the MAT file ";
std::string external_samples_path(const std::string& scratch);
std::vector<DamagedFile> crafted_v73_files(const std::string& scratch);
// An intact level 7.3 file of rows x columns x bands uint8 zeros, a few bytes per band of
// deflated chunks however large the cube.
std::vector<uint8_t> zero_cube_v73(const std::string& scratch, unsigned long long rows, unsigned long long columns,
                                   unsigned long long bands);

// Every case (the crafted level 7.3 files among them); `sampled` keeps one case in `stride` of
// the long byte-by-byte series.
std::vector<DamagedFile> damaged_files(const std::string& scratch, int stride = 1);

// Cubes of zeros that need far more memory than their files take: a compressed level-5 file
// (the variable inflates from about a thousandth of its size) or files whose samples are a hole
// of a sparse file. Level-5 MAT files store int16 (a variable holds at most 4 GiB of samples, and
// only the cube counts), level 4 and ENVI doubles (level 4: a rows x (columns * bands) matrix),
// the TIFF 8-bit samples, `bands` a pixel.
enum class ZeroCube { kMatCompressed, kMatPlain, kMatLevel4, kEnvi, kTiff };
const char* zero_cube_name(ZeroCube format);
// Writes the cube into the folder `dir` (the ENVI one as "zeros.hdr" and "zeros.img"); returns
// the path that names it.
std::string write_zero_cube(ZeroCube format, const std::string& dir, uint32_t rows, uint32_t columns,
                            uint32_t bands);

// Zero cubes that need 3 GiB or a little more to load as float32 or int32: a MAT or ENVI file's
// cube alone (their samples go straight into the cube; a compressed file's stream of 2 MB adds
// nothing at the refusal's precision), the TIFF's cube and one band's plane of doubles. `needs`
// is what the refusal line prints, in GiB.
struct LargeZeroCube {
    ZeroCube format;
    uint32_t rows, columns, bands;
    const char* needs;
};
constexpr LargeZeroCube kLargeZeroCubes[] = {{ZeroCube::kMatCompressed, 2048, 2048, 192, "3.00"},
                                             {ZeroCube::kMatPlain, 2048, 2048, 192, "3.00"},
                                             {ZeroCube::kMatLevel4, 2048, 2048, 192, "3.00"},
                                             {ZeroCube::kEnvi, 2048, 2048, 192, "3.00"},
                                             {ZeroCube::kTiff, 4096, 2048, 96, "3.06"}};

// Tests that load these under a lowered address-space limit skip under AddressSanitizer, whose
// runtime reserves far more address space than any such limit leaves.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

// `text` (a file name in a refusal line) as a regular expression that matches it alone.
std::string regex_literal(const std::string& text);

#endif
