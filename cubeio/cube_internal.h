// Internal to cubeio (its white-box tests and fuzz targets aside): pieces shared by the cube
// file units of both element variants: element conversions, size and window checks, checked
// allocation, the PGM byte mapping and writer, and the templates that the generator's int32
// entry points instantiate with V, H, B.
#ifndef CUBEIO_CUBE_INTERNAL_H
#define CUBEIO_CUBE_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>

// double -> element: float32 rounds to nearest (ties to even); int32 truncates toward zero,
// NaN and values outside the int32 range giving INT32_MIN.
template <typename T>
inline T element_from_double(double v);

template <>
inline float element_from_double<float>(double v) {
    return static_cast<float>(v);
}

template <>
inline int32_t element_from_double<int32_t>(double v) {
    return (v >= -2147483648.0 && v < 2147483648.0) ? static_cast<int32_t>(v) : INT32_MIN;
}

// Any real sample -> element by the rule above. Every source type is exact in double except
// the 64-bit integers; those go straight to float so that they are rounded only once (for
// int32 the detour through double is exact: in-range values are exact, the others stay out
// of range).
template <typename T, typename S>
inline T to_element(S v) {
    if constexpr (std::is_same_v<T, float> && std::is_integral_v<S> && sizeof(S) == 8) {
        return static_cast<float>(v);
    } else {
        return element_from_double<T>(static_cast<double>(v));
    }
}

// True when every dimension is at least 1 and rows*columns*bands fits an int.
bool cube_size_fits(size_t rows, size_t columns, size_t bands);

// True when the window {c0, c1, r0, r1} satisfies 0 <= c0 <= c1 < columns, 0 <= r0 <= r1 < rows.
bool window_inside(const int* window, int rows, int columns);

// Prints that a block of count elements could not be allocated and ends with status 1; on
// standard output, a refusal of the cube being read (refuse_cube).
[[noreturn]] void out_of_memory(size_t count, size_t elementSize, FILE* messages);
// malloc of count elements; on failure prints a message on `messages` and ends with status 1.
void* cube_malloc(size_t count, size_t elementSize, FILE* messages);

// Bytes of samples read or inflated at a time before they are placed in the cube: a multiple of
// every sample size, small enough to stay in a core's cache.
constexpr size_t kStageBytes = size_t{1} << 20;

// Two cubes read at once take turns on the host pool: a job that spreads over it waits for the
// other's instead of running on its caller's thread alone, while their one-pass inflates run
// side by side.
extern std::mutex gPoolTurn;

// Reads `bytes` at `offset` of `fd` a stage at a time on the host pool, each stage handed to
// place(stage, at, length), `at` counted from `offset`: no block of the file's size is held.
enum class StagedRead { kDone, kUnread, kNoMemory };
StagedRead read_in_stages(int fd, uint64_t offset, size_t bytes,
                          const std::function<void(const uint8_t*, size_t, size_t)>& place);

// Low 8 bits of v truncated to int32; 0 when v is NaN or truncates outside the int32 range.
inline uint8_t pgm_byte(double v) {
    return (v > -2147483649.0 && v < 2147483648.0) ? static_cast<uint8_t>(static_cast<int32_t>(v)) : 0;
}

// Header of the band snapshots (width, height, 255).
constexpr const char* kPgmHeader = "P5\n#CREADOR Brudel\n%d %d\n%d\n";
// Writes a binary greymap: the header from `headerFormat` (width, height, 255), then the raster,
// through a temporary renamed over `path`. A file that cannot be written whole ends the process
// with status 1 and leaves `path` as it was.
void write_pgm(const char* path, const char* headerFormat, int width, int height, const uint8_t* raster);

// Raw cube files: reading the header and samples, creating. A header that is short or announces
// a non-positive or overflowing size, or more samples than the file holds, is kShort; the sample
// block is malloc'd (PV order) and owned by the caller on kNone.
enum class RawFailure { kNone, kOpen, kShort, kMemory };
RawFailure load_raw_samples(const char* path, int32_t** samples, int* bands, int* columns, int* rows);
FILE* create_raw(const char* path);
void write_raw_header(FILE* file, int bands, int columns, int rows);

// The MAT variable named `variable` (null: the first) as a cube; a refusal ends the process
// through refuse_cube.
template <typename T>
T* read_mat_cube(const char* path, int* rows, int* columns, int* bands, const char* variable = nullptr);
extern template float* read_mat_cube<float>(const char*, int*, int*, int*, const char*);
extern template int32_t* read_mat_cube<int32_t>(const char*, int*, int*, int*, const char*);

// Ends the process on a refusal of a cube file: `line` on standard output, the line the programs
// have always printed, and before it, while the loader reads a cube (cube_loader.h), one line on
// standard error naming that cube as the program was given it: "PROGRAM: ROLE 'PATH': REASON",
// REASON being `reason`, or the line itself when `reason` is empty. Status 1.
[[noreturn]] void refuse_cube(const std::string& line, const std::string& reason = std::string());

template <typename T>
void reorder_to_pv(T* cube, int rows, int columns, int bands);
template <typename T>
void reorder_to_bv(T* cube, int rows, int columns, int bands);
extern template void reorder_to_pv<float>(float*, int, int, int);
extern template void reorder_to_pv<int32_t>(int32_t*, int, int, int);
extern template void reorder_to_bv<float>(float*, int, int, int);
extern template void reorder_to_bv<int32_t>(int32_t*, int, int, int);

#endif
