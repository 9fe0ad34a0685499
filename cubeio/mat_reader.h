// Reading one variable of a MAT file (the first, or the one named) without ending the process:
// every size is checked against the file and the element before anything is allocated, and a
// refusal comes back as the line that the programs print. Levels 4 and 5 (plain or compressed) are parsed here; level
// 7.3 has its metadata read through HDF5 in a child process and its samples read here
// (mat_hdf5.cpp).
#ifndef CUBEIO_MAT_READER_H
#define CUBEIO_MAT_READER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Why a file was refused: the line the programs print on standard output, without its newline,
// and what their line on standard error says after naming the file; an empty reason is the
// line itself.
struct CubeRefusal {
    char line[640];
    char reason[320];
};

// The numeric types a variable's samples are stored in.
enum class StoredType : uint8_t { kInt8, kUInt8, kInt16, kUInt16, kInt32, kUInt32, kInt64, kUInt64, kSingle, kDouble };
size_t stored_size(StoredType type);
// The stored type of a MAT data type number (miINT8 = 1 ... miUINT64 = 13, as matio numbers
// them too) and of a numeric array class (double = 6 ... uint64 = 15); false for any other.
bool stored_of_mi(uint32_t type, StoredType* stored);
bool stored_of_class(uint32_t arrayClass, StoredType* stored);

// What the variable read announces, after the checks of check_cube_header.
struct MatCubeHeader {
    size_t rows = 0, columns = 0, bands = 0;
    StoredType stored = StoredType::kDouble;
};

// A deflate stream cannot expand by more than this factor (a 258-byte match in 2 bits).
constexpr uint64_t kDeflateExpansion = 1032;

// printf into refusal->line, the reason left empty; always false, so that a check can
// `return refuse(...)`.
bool refuse(CubeRefusal* refusal, const char* format, ...) __attribute__((format(printf, 2, 3)));
// printf into refusal->reason, after refuse() for a line that does not say why itself; false.
bool explain(CubeRefusal* refusal, const char* format, ...) __attribute__((format(printf, 2, 3)));

// How the refusals name the variable read: "first variable" when none is named, else
// "variable 'NAME'".
std::string variable_words(const char* variable);

// The names a refusal lists: `name` (its `bytes`, not necessarily ended by a NUL) is added to
// `names`, bytes that are not printable ASCII shown as '?'; past the first few names, one more
// entry stands for the rest.
void add_listed_name(std::vector<std::string>* names, const char* name, size_t bytes);
// The refusal of a variable name that the file does not hold, listing the names it does.
bool refuse_missing_variable(CubeRefusal* refusal, const char* path, const char* variable,
                             const std::vector<std::string>& names);

// The checks every level shares, with the loader's messages: 2 or 3 dimensions, a real numeric
// class, no empty dimension, at most INT_MAX elements. `which` names the variable (variable_words).
bool check_cube_header(int rank, const size_t* dims, bool realNumeric, const char* which, CubeRefusal* refusal);

// Reads the header of the variable named `variable` (null: the first) only; false with the
// refusal when the file is refused or holds no such variable.
bool read_mat_header(const char* path, MatCubeHeader* header, CubeRefusal* refusal, const char* variable = nullptr);

// Reads the variable named `variable` (null: the first) as a cube (BV layout, malloc'd, owned by
// the caller).
template <typename T>
bool load_mat_cube(const char* path, T** cube, int* rows, int* columns, int* bands, CubeRefusal* refusal,
                   const char* variable = nullptr);
extern template bool load_mat_cube<float>(const char*, float**, int*, int*, int*, CubeRefusal*, const char*);
extern template bool load_mat_cube<int32_t>(const char*, int32_t**, int*, int*, int*, CubeRefusal*, const char*);

// Level 7.3: header, and with `samples` the samples as stored (malloc'd, to free), in the other
// byte order when `*otherByteOrder`, of the variable named `variable` (null: the first). Its
// metadata are read by a child process so that no fault of HDF5 reaches ours; before the samples
// are read, the memory the load needs at its peak, with a cube of `elementBytes` per sample, is
// checked against what is available.
bool read_hdf5_variable(const char* path, uint64_t fileSize, size_t elementBytes, MatCubeHeader* header,
                        void** samples, bool* otherByteOrder, CubeRefusal* refusal, const char* variable = nullptr);

#endif
