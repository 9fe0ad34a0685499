// MAT levels 4 and 5 parsed directly, so that a file is read exactly as written or refused:
// every declared size is checked against what the file (or, compressed, what its deflate
// stream) can hold before any allocation. Plain samples and our writer's pieces go straight into
// the cube's layout a stage at a time; a single compressed stream is inflated whole by
// libdeflate, then placed on all cores, or by zlib a stage at a time when memory has no room for
// the inflated element. Either enforces the stream's end and its Adler-32, to exactly the size
// the variable declares.
#include "mat_reader.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <vector>

#include "cube_internal.h"
#include "host_pool.h"
#include "input_file.h"
#include "mat_deflate.h"
#include "readmat_libmatio.h"
#include "transpose.h"

namespace {

const char kOpenFailed[] = "Error opening MAT file. Maybe the format is wrong.";
const char kNoVariable[] = "No se encuentran datos dentro del fichero indicado.";
const char kTruncated[] = "The MAT file %s is truncated or damaged: its %s needs %llu bytes and the file holds %llu.";
const char kVariablesTruncated[] =
    "The MAT file %s is truncated or damaged: its variables need %llu bytes and the file holds %llu.";
const char kMalformed[] = "The MAT file %s is damaged: the header of its %s is malformed.";
// What the line on standard error says of a file that no reader takes.
const char kNoCube[] = "is not a MAT, ENVI or TIFF cube";

constexpr size_t kLevel5Header = 128;
constexpr size_t kLevel4Header = 20;
// Bytes of a level-4 name looked at when a variable is sought by name: MATLAB's names have at most
// 63 characters.
constexpr size_t kLevel4NameBytes = 256;
// A refusal lists this many names at most, then "...".
constexpr size_t kListedNames = 20;
// The part of a variable that holds its flags, dimensions and name; longer headers are refused.
constexpr size_t kHeaderPrefix = 4096;

// MAT level-5 data types and array classes.
enum : uint32_t {
    kMiInt8 = 1, kMiUInt8 = 2, kMiInt16 = 3, kMiUInt16 = 4, kMiInt32 = 5, kMiUInt32 = 6, kMiSingle = 7,
    kMiDouble = 9, kMiInt64 = 12, kMiUInt64 = 13, kMiMatrix = 14, kMiCompressed = 15
};
constexpr uint32_t kClassDouble = 6, kClassUInt64 = 15, kFlagComplex = 0x0800;

struct OpenFile {
    const char* path;
    int fd;
    uint64_t size;
    const char* variable;  // the name sought; null: the first variable
    std::string which;     // variable_words(variable)
};

bool read_at(const OpenFile& file, uint64_t offset, void* buffer, size_t bytes) {
    return read_exactly(file.fd, buffer, bytes, offset);
}

uint32_t get32(const uint8_t* p, bool swap) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return swap ? __builtin_bswap32(v) : v;
}

// Whether every value of `stored` is exact in `arrayType`, so that converting the stored
// sample straight to the element is what converting it through the class would give.
bool exact_in(StoredType stored, StoredType arrayType) {
    struct Range {
        bool integer;
        long double low, high;
    };
    auto range = [](StoredType t) -> Range {
        switch (t) {
            case StoredType::kInt8: return {true, -128.0L, 127.0L};
            case StoredType::kUInt8: return {true, 0.0L, 255.0L};
            case StoredType::kInt16: return {true, -32768.0L, 32767.0L};
            case StoredType::kUInt16: return {true, 0.0L, 65535.0L};
            case StoredType::kInt32: return {true, -2147483648.0L, 2147483647.0L};
            case StoredType::kUInt32: return {true, 0.0L, 4294967295.0L};
            case StoredType::kInt64: return {true, -0x1p63L, 0x1p63L - 1};
            case StoredType::kUInt64: return {true, 0.0L, 0x1p64L - 1};
            case StoredType::kSingle: return {false, 0x1p24L, 0.0L};
            case StoredType::kDouble: return {false, 0x1p53L, 0.0L};
        }
        return {false, 0.0L, 0.0L};
    };
    if (stored == arrayType) return true;
    const Range s = range(stored), a = range(arrayType);
    if (a.integer) return s.integer && s.low >= a.low && s.high <= a.high;
    // Floating classes: single holds double exactly only as itself; whole numbers up to 2^24 or 2^53.
    if (!s.integer) return stored == StoredType::kSingle && arrayType == StoredType::kDouble;
    return -s.low <= a.low && s.high <= a.low;
}

// One element tag: small (type and up to 4 bytes in 8) or normal (8-byte tag, data padded to 8).
struct Tag {
    uint32_t type = 0, bytes = 0;
    size_t data = 0, next = 0;
};

// The tag at `at` among `length` bytes; its data may lie beyond them.
bool tag_at(const uint8_t* p, size_t length, size_t at, bool swap, Tag* tag) {
    if (at > length || length - at < 8) return false;
    const uint32_t first = get32(p + at, swap);
    if (first >> 16) {
        tag->type = first & 0xFFFF;
        tag->bytes = first >> 16;
        tag->data = at + 4;
        tag->next = at + 8;
        return tag->bytes <= 4;
    }
    tag->type = first;
    tag->bytes = get32(p + at + 4, swap);
    tag->data = at + 8;
    tag->next = tag->data + ((static_cast<size_t>(tag->bytes) + 7) & ~size_t{7});
    return true;
}

bool data_within(const Tag& tag, size_t length) {
    return tag.data <= length && length - tag.data >= tag.bytes;
}

// Where a variable's samples are, once its header has been checked.
struct Located {
    MatCubeHeader header;
    bool swap = false;
    bool compressed = false;
    uint64_t offset = 0;  // samples (plain), or the deflate stream (compressed)
    size_t streamBytes = 0;
    size_t inflatedBytes = 0;  // the whole variable element once inflated
    size_t dataInInflated = 0;
};

// The flags and dimensions tags that begin a level-5 array's contents (`limit` bytes at `m`).
bool array_head(const uint8_t* m, size_t limit, bool swap, Tag* flags, Tag* dims) {
    return tag_at(m, limit, 0, swap, flags) && flags->type == kMiUInt32 && flags->bytes == 8 &&
           data_within(*flags, limit) && tag_at(m, limit, flags->next, swap, dims) && dims->type == kMiInt32 &&
           dims->bytes % 4 == 0 && dims->bytes >= 8 && data_within(*dims, limit);
}

// The name of a level-5 array from its contents, its trailing NULs left out; false when its
// header is malformed.
bool array_name(const uint8_t* m, size_t limit, bool swap, const char** name, size_t* bytes) {
    Tag flags, dims, tag;
    if (!array_head(m, limit, swap, &flags, &dims) || !tag_at(m, limit, dims.next, swap, &tag) ||
        !data_within(tag, limit)) {
        return false;
    }
    *name = reinterpret_cast<const char*>(m + tag.data);
    *bytes = tag.bytes;
    while (*bytes > 0 && (*name)[*bytes - 1] == '\0') --*bytes;
    return true;
}

// The contents of a level-5 numeric array (after its own tag): `available` of its `declared`
// bytes are at `m`. Sets the header and the samples' offset within the contents.
bool parse_level5_array(const OpenFile& file, const uint8_t* m, size_t available, size_t declared, bool swap,
                        Located* where, size_t* dataOffset, CubeRefusal* refusal) {
    const size_t limit = available < declared ? available : declared;
    Tag flags, dims, name, real;
    if (!array_head(m, limit, swap, &flags, &dims)) return refuse(refusal, kMalformed, file.path, file.which.c_str());
    const uint32_t flagWord = get32(m + flags.data, swap);
    const uint32_t arrayClass = flagWord & 0xFF;
    const int rank = static_cast<int>(dims.bytes / 4);
    size_t extent[3] = {1, 1, 1};
    for (int k = 0; k < rank && k < 3; ++k) {
        const int32_t d = static_cast<int32_t>(get32(m + dims.data + 4 * static_cast<size_t>(k), swap));
        if (d < 0) return refuse(refusal, kMalformed, file.path, file.which.c_str());
        extent[k] = static_cast<size_t>(d);
    }
    StoredType arrayType = StoredType::kDouble;
    const bool realNumeric = stored_of_class(arrayClass, &arrayType) && !(flagWord & kFlagComplex);
    if (!check_cube_header(rank, extent, realNumeric, file.which.c_str(), refusal)) return false;
    if (!tag_at(m, limit, dims.next, swap, &name) || !data_within(name, limit) ||
        !tag_at(m, limit, name.next, swap, &real)) {
        return refuse(refusal, kMalformed, file.path, file.which.c_str());
    }
    StoredType stored;
    if (!stored_of_mi(real.type, &stored) || !exact_in(stored, arrayType)) {
        return refuse(refusal, "The MAT file %s is damaged: the data type of its %s does not fit its class.", file.path,
                      file.which.c_str());
    }
    const size_t count = extent[0] * extent[1] * extent[2];
    const size_t bytes = count * stored_size(stored);
    if (real.bytes != bytes) {
        return refuse(refusal,
                      "The MAT file %s is damaged: its %s is %zu x %zu x %zu elements of %zu bytes but holds %u bytes "
                      "of data.",
                      file.path, file.which.c_str(), extent[0], extent[1], extent[2], stored_size(stored), real.bytes);
    }
    // Only the padding of the samples may follow them; an imaginary part needs the complex flag.
    if (real.data > declared || declared - real.data < bytes || declared - real.data - bytes > 7 ||
        real.data % stored_size(stored) != 0) {
        return refuse(refusal, kMalformed, file.path, file.which.c_str());
    }
    where->header = {extent[0], extent[1], extent[2], stored};
    *dataOffset = real.data;
    return true;
}

// The elements after the first one must end where the file does: a file cut inside a later
// variable is refused as well, although the cube itself is whole.
bool elements_fill_file(const OpenFile& file, uint64_t at, bool swap, CubeRefusal* refusal) {
    while (at < file.size) {
        uint8_t tag[8];
        if (file.size - at < 8 || !read_at(file, at, tag, 8)) break;
        at += 8ULL + get32(tag + 4, swap);
    }
    if (at == file.size) return true;
    return refuse(refusal, kVariablesTruncated, file.path,
                  static_cast<unsigned long long>(at > file.size ? at : file.size + 1),
                  static_cast<unsigned long long>(file.size));
}

// The start of a level-5 variable element: the array's contents after its own tag, `available`
// of its `declared` bytes at `contents`; for a compressed element, what its stream's start
// inflates to, and `inflated` the size of the whole element once inflated.
struct ElementStart {
    const uint8_t* contents = nullptr;
    size_t available = 0, declared = 0;
    uint64_t inflated = 0;
};

// Reads the start of the element at `at` (of `type` and `bytes`, inside the file) into `prefix`
// (kHeaderPrefix bytes); `which` names it in the refusals.
bool element_start(const OpenFile& file, uint64_t at, uint32_t type, uint32_t bytes, bool swap, const char* which,
                   uint8_t* prefix, ElementStart* start, CubeRefusal* refusal) {
    const size_t startBytes = bytes < kHeaderPrefix ? bytes : kHeaderPrefix;
    if (type == kMiMatrix) {
        if (!read_at(file, at + 8, prefix, startBytes)) return refuse(refusal, "The MAT file %s cannot be read.", file.path);
        *start = {prefix, startBytes, bytes, 8ULL + bytes};
        return true;
    }
    // Compressed: the variable's own tag and header come from the start of the stream.
    uint8_t streamStart[kHeaderPrefix];
    if (!read_at(file, at + 8, streamStart, startBytes)) {
        return refuse(refusal, "The MAT file %s cannot be read.", file.path);
    }
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return refuse(refusal, "Not enough memory to read the MAT file %s.", file.path);
    z.next_in = streamStart;
    z.avail_in = static_cast<uInt>(startBytes);
    z.next_out = prefix;
    z.avail_out = kHeaderPrefix;
    inflate(&z, Z_SYNC_FLUSH);
    const size_t produced = kHeaderPrefix - z.avail_out;
    inflateEnd(&z);
    Tag inner;
    if (!tag_at(prefix, produced, 0, swap, &inner) || inner.type != kMiMatrix || inner.data != 8) {
        return refuse(refusal, "The MAT file %s is damaged: the compressed data of its %s do not decompress.", file.path,
                      which);
    }
    *start = {prefix + 8, produced - 8, inner.bytes, 8ULL + inner.bytes};
    return true;
}

// Finds the header and samples of the variable element at `at` (inside the file).
bool locate_element(const OpenFile& file, uint64_t at, uint32_t type, uint32_t bytes, bool swap, Located* where,
                    CubeRefusal* refusal) {
    uint8_t prefix[kHeaderPrefix];
    ElementStart start;
    if (!element_start(file, at, type, bytes, swap, file.which.c_str(), prefix, &start, refusal)) return false;
    where->swap = swap;
    size_t dataOffset = 0;
    if (type == kMiMatrix) {
        if (!parse_level5_array(file, start.contents, start.available, start.declared, swap, where, &dataOffset,
                                refusal)) {
            return false;
        }
        where->offset = at + 8 + dataOffset;
        return true;
    }
    if (start.inflated > kDeflateExpansion * bytes) {
        return refuse(refusal,
                      "The MAT file %s is truncated or damaged: its %s declares %llu bytes, more than its %u "
                      "compressed bytes can hold.",
                      file.path, file.which.c_str(), static_cast<unsigned long long>(start.inflated), bytes);
    }
    if (!parse_level5_array(file, start.contents, start.available, start.declared, swap, where, &dataOffset, refusal)) {
        return false;
    }
    where->compressed = true;
    where->offset = at + 8;
    where->streamBytes = bytes;
    where->inflatedBytes = static_cast<size_t>(start.inflated);
    where->dataInInflated = 8 + dataOffset;
    return true;
}

// The variable named file.variable among the elements, which fill the file: each variable's name
// is read (inflated from a compressed one), and the one of that name located. Elements that are
// not variables are passed over.
bool find_level5_variable(const OpenFile& file, bool swap, Located* where, CubeRefusal* refusal) {
    std::vector<std::string> names;
    for (uint64_t at = kLevel5Header; at < file.size;) {
        uint8_t tag[8];
        if (!read_at(file, at, tag, 8)) return refuse(refusal, "The MAT file %s cannot be read.", file.path);
        const uint32_t type = get32(tag, swap), bytes = get32(tag + 4, swap);
        if (type == kMiMatrix || type == kMiCompressed) {
            const std::string which = "variable at byte " + std::to_string(at);
            uint8_t prefix[kHeaderPrefix];
            ElementStart start;
            const char* name = nullptr;
            size_t nameBytes = 0;
            if (!element_start(file, at, type, bytes, swap, which.c_str(), prefix, &start, refusal)) return false;
            if (!array_name(start.contents, std::min(start.available, start.declared), swap, &name, &nameBytes)) {
                return refuse(refusal, kMalformed, file.path, which.c_str());
            }
            if (nameBytes == strlen(file.variable) && memcmp(name, file.variable, nameBytes) == 0) {
                return locate_element(file, at, type, bytes, swap, where, refusal);
            }
            add_listed_name(&names, name, nameBytes);
        }
        at += 8ULL + bytes;
    }
    return refuse_missing_variable(refusal, file.path, file.variable, names);
}

bool locate_level5(const OpenFile& file, bool swap, Located* where, CubeRefusal* refusal) {
    const uint64_t remaining = file.size - kLevel5Header;
    if (remaining == 0) {
        refuse(refusal, "%s", kNoVariable);
        return explain(refusal, "holds no variable");
    }
    uint8_t tagBytes[8];
    // The first element is checked whichever variable is sought: it must be a variable, inside the file.
    const std::string first = variable_words(nullptr);
    if (remaining < 8 || !read_at(file, kLevel5Header, tagBytes, 8)) {
        return refuse(refusal, kTruncated, file.path, first.c_str(), 8ULL, static_cast<unsigned long long>(remaining));
    }
    const uint32_t type = get32(tagBytes, swap), declared = get32(tagBytes + 4, swap);
    if (type != kMiMatrix && type != kMiCompressed) {
        return refuse(refusal, "The MAT file %s is damaged: its first element (type %u) is not a variable.", file.path,
                      type);
    }
    const uint64_t needed = 8ULL + declared;
    if (needed > remaining) {
        return refuse(refusal, kTruncated, file.path, first.c_str(), static_cast<unsigned long long>(needed),
                      static_cast<unsigned long long>(remaining));
    }
    if (!elements_fill_file(file, kLevel5Header + needed, swap, refusal)) return false;
    if (file.variable) return find_level5_variable(file, swap, where, refusal);
    return locate_element(file, kLevel5Header, type, declared, swap, where, refusal);
}

// Level 4: a 20-byte header (type MOPT, rows, columns, imaginary flag, name length), the name,
// then the samples. The type's thousands digit gives the byte order.
bool level4_type(const uint8_t* p, bool* swap, uint32_t* mopt) {
    for (const bool s : {false, true}) {
        const uint32_t type = get32(p, s);
        if (type <= 9999 && type / 1000 == (s ? 1u : 0u) && (type / 100) % 10 == 0 && (type / 10) % 10 <= 5 &&
            type % 10 <= 2) {
            *swap = s;
            *mopt = type;
            return true;
        }
    }
    return false;
}

const StoredType kLevel4Precision[] = {StoredType::kDouble, StoredType::kSingle, StoredType::kInt32,
                                       StoredType::kInt16,  StoredType::kUInt16, StoredType::kUInt8};

// The level-4 variable whose header `head` (its type known to be one) is at `at`, as the variable
// read: its header checked, its samples inside the file, which they end at `*end` or before.
bool check_level4_variable(const OpenFile& file, uint64_t at, const uint8_t* head, Located* where, uint64_t* end,
                           CubeRefusal* refusal) {
    bool swap = false;
    uint32_t mopt = 0;
    level4_type(head, &swap, &mopt);
    const int32_t rows = static_cast<int32_t>(get32(head + 4, swap));
    const int32_t columns = static_cast<int32_t>(get32(head + 8, swap));
    const uint32_t imaginary = get32(head + 12, swap), nameBytes = get32(head + 16, swap);
    if (rows < 0 || columns < 0 || imaginary > 1 || nameBytes == 0 || nameBytes > file.size - at - kLevel4Header) {
        return refuse(refusal, kMalformed, file.path, file.which.c_str());
    }
    const size_t extent[3] = {static_cast<size_t>(rows), static_cast<size_t>(columns), 1};
    if (!check_cube_header(2, extent, mopt % 10 == 0 && imaginary == 0, file.which.c_str(), refusal)) return false;
    const StoredType stored = kLevel4Precision[(mopt / 10) % 10];
    const uint64_t needed = at + kLevel4Header + nameBytes + extent[0] * extent[1] * stored_size(stored);
    if (needed > file.size) {
        return refuse(refusal, kTruncated, file.path, file.which.c_str(), static_cast<unsigned long long>(needed),
                      static_cast<unsigned long long>(file.size));
    }
    where->header = {extent[0], extent[1], 1, stored};
    where->swap = swap;
    where->offset = at + kLevel4Header + nameBytes;
    *end = needed;
    return true;
}

// The variables from `at` on, each a header, a name and its real (and imaginary) samples, must
// fill the rest of the file. With file.variable, `*found` is where the variable of that name
// begins (UINT64_MAX when none has it) and `names` lists the others.
bool walk_level4(const OpenFile& file, uint64_t at, uint64_t* found, std::vector<std::string>* names,
                 CubeRefusal* refusal) {
    auto truncated = [&](unsigned long long needed) {
        return file.variable ? refuse(refusal, kVariablesTruncated, file.path, needed,
                                      static_cast<unsigned long long>(file.size))
                             : refuse(refusal, kTruncated, file.path, file.which.c_str(), needed,
                                      static_cast<unsigned long long>(file.size));
    };
    while (at < file.size) {
        uint8_t next[kLevel4Header];
        bool nextSwap = false;
        uint32_t nextType = 0;
        if (file.size - at < kLevel4Header || !read_at(file, at, next, kLevel4Header) ||
            !level4_type(next, &nextSwap, &nextType)) {
            return truncated(at + kLevel4Header);
        }
        // Sizes of a later variable are not bounded by the cube checks: a wrapped sum could move
        // backwards or land on the file's end, so every step is checked before it is taken.
        const uint64_t parts = get32(next + 12, nextSwap) ? 2 : 1;
        const uint32_t nameBytes = get32(next + 16, nextSwap);
        uint64_t bytes = 0;
        uint64_t step = 0;
        const bool wraps =
            __builtin_mul_overflow(static_cast<uint64_t>(get32(next + 4, nextSwap)), get32(next + 8, nextSwap),
                                   &bytes) ||
            __builtin_mul_overflow(bytes, stored_size(kLevel4Precision[(nextType / 10) % 10]) * parts, &bytes) ||
            __builtin_add_overflow(bytes, kLevel4Header + uint64_t{nameBytes}, &step);
        if (wraps || step > file.size - at) return truncated(wraps ? ULLONG_MAX : at + step);
        if (file.variable) {
            char name[kLevel4NameBytes];
            const size_t shown = std::min<size_t>(nameBytes, sizeof name);
            if (!read_at(file, at + kLevel4Header, name, shown)) {
                return refuse(refusal, "The MAT file %s cannot be read.", file.path);
            }
            // The name ends at its NUL, or with its bytes when all were read.
            const size_t length = strnlen(name, shown);
            const bool whole = length < shown || shown == nameBytes;
            if (whole && length == strlen(file.variable) && memcmp(name, file.variable, length) == 0 &&
                *found == UINT64_MAX) {
                *found = at;
            } else {
                add_listed_name(names, name, length);
            }
        }
        at += step;
    }
    if (at != file.size) return truncated(at);
    return true;
}

bool locate_level4(const OpenFile& file, const uint8_t* head, Located* where, CubeRefusal* refusal) {
    bool swap = false;
    uint32_t mopt = 0;
    if (file.size < kLevel4Header || !level4_type(head, &swap, &mopt)) {
        refuse(refusal, "%s", kOpenFailed);
        return explain(refusal, "%s", kNoCube);
    }
    uint64_t end = 0;
    if (!file.variable) {
        return check_level4_variable(file, 0, head, where, &end, refusal) && walk_level4(file, end, nullptr, nullptr, refusal);
    }
    uint64_t found = UINT64_MAX;
    std::vector<std::string> names;
    if (!walk_level4(file, 0, &found, &names, refusal)) return false;
    if (found == UINT64_MAX) return refuse_missing_variable(refusal, file.path, file.variable, names);
    uint8_t chosen[kLevel4Header];
    if (!read_at(file, found, chosen, sizeof chosen)) return refuse(refusal, "The MAT file %s cannot be read.", file.path);
    return check_level4_variable(file, found, chosen, where, &end, refusal);
}

enum class Level { kFour, kFive, kSevenThree };

// Opens the file and finds its level and the header of the variable sought.
bool open_and_locate(const char* path, const char* variable, OpenFile* file, Level* level, Located* where,
                     CubeRefusal* refusal) {
    file->path = path;
    file->variable = variable;
    file->which = variable_words(variable);
    // A pipe or a device is named as such; a file that cannot be opened keeps the reader's line.
    std::string reason;
    file->fd = open_regular_file(path, &reason);
    if (file->fd < 0) {
        const int error = errno;
        if (reason == not_regular_refusal(path)) return refuse(refusal, "%s", reason.c_str());
        refuse(refusal, "%s", kOpenFailed);
        return explain(refusal, "%s", strerror(error));
    }
    struct stat st;
    if (fstat(file->fd, &st) != 0) {
        const int error = errno;
        close(file->fd);
        refuse(refusal, "%s", kOpenFailed);
        return explain(refusal, "%s", strerror(error));
    }
    file->size = static_cast<uint64_t>(st.st_size);
    uint8_t head[kLevel5Header] = {};
    const size_t headBytes = file->size < kLevel5Header ? static_cast<size_t>(file->size) : kLevel5Header;
    bool ok = read_at(*file, 0, head, headBytes);
    if (!ok) {
        refuse(refusal, "%s", kOpenFailed);
        explain(refusal, "cannot be read");
    } else if (file->size == 0) {
        ok = refuse(refusal, "%s", kNoVariable);
        explain(refusal, "is empty");
    } else if (headBytes == kLevel5Header && (std::memcmp(head + 126, "IM", 2) == 0 || std::memcmp(head + 126, "MI", 2) == 0)) {
        const bool swap = head[126] == 'M';
        const unsigned version = swap ? (head[124] << 8 | head[125]) : (head[125] << 8 | head[124]);
        if (version == 0x0200) {
            *level = Level::kSevenThree;
        } else if (version == 0x0100) {
            *level = Level::kFive;
            ok = locate_level5(*file, swap, where, refusal);
        } else {
            ok = refuse(refusal, "%s", kOpenFailed);
            explain(refusal, "has the header of a MAT file of an unknown version (0x%04x)", version);
        }
    } else {
        *level = Level::kFour;
        ok = locate_level4(*file, head, where, refusal);
    }
    if (!ok) close(file->fd);
    return ok;
}

// The cube being filled: each band of the file is a columns x rows matrix (row index fastest),
// each band of the cube a rows x columns one.
template <typename T>
struct CubeTarget {
    T* cube;
    size_t rows, columns;
    StoredType stored;
    bool swap;
};

// Puts the stored samples [first, first + count) of the file's order, at `src`, in their places
// in the cube.
template <typename T, typename S>
void place_range(const CubeTarget<T>& target, const uint8_t* src, size_t first, size_t count) {
    const bool swap = target.swap;
    const StoredOrder order = {target.rows, target.columns, target.rows * target.columns, 1, target.columns};
    place_stored(order, target.cube, src, sizeof(S), first, count,
                 [swap](const uint8_t* p) { return to_element<T>(load_sample<S>(p, swap)); });
}

template <typename T>
void place_samples(const CubeTarget<T>& target, const uint8_t* src, size_t first, size_t count) {
    switch (target.stored) {
        case StoredType::kInt8: place_range<T, int8_t>(target, src, first, count); break;
        case StoredType::kUInt8: place_range<T, uint8_t>(target, src, first, count); break;
        case StoredType::kInt16: place_range<T, int16_t>(target, src, first, count); break;
        case StoredType::kUInt16: place_range<T, uint16_t>(target, src, first, count); break;
        case StoredType::kInt32: place_range<T, int32_t>(target, src, first, count); break;
        case StoredType::kUInt32: place_range<T, uint32_t>(target, src, first, count); break;
        case StoredType::kInt64: place_range<T, int64_t>(target, src, first, count); break;
        case StoredType::kUInt64: place_range<T, uint64_t>(target, src, first, count); break;
        case StoredType::kSingle: place_range<T, float>(target, src, first, count); break;
        case StoredType::kDouble: place_range<T, double>(target, src, first, count); break;
    }
}

static_assert(kStageBytes == kMatPieceBytes, "a piece of our writer's stream fills one stage");

// Touches every page of a fresh cube-sized block on all cores: taken one by one by the reading
// thread, its page faults cost about half as much as inflating into it.
void touch_pages(void* block, size_t bytes) {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const long pages = static_cast<long>((bytes + page - 1) / page);
    const std::lock_guard<std::mutex> turn(gPoolTurn);
    hostpool::parallel_ranges(
        pages,
        [&](long first, long last) {
            for (long k = first; k < last; ++k) static_cast<volatile uint8_t*>(block)[static_cast<size_t>(k) * page] = 0;
        },
        bytes >= (size_t{16} << 20));
}

// The samples of a block that holds them all as stored, placed in the cube on the host pool.
template <typename T>
void place_block(const CubeTarget<T>& target, const uint8_t* block, size_t count) {
    const size_t size = stored_size(target.stored), perStage = kStageBytes / size;
    const long stages = static_cast<long>((count + perStage - 1) / perStage);
    const std::lock_guard<std::mutex> turn(gPoolTurn);
    hostpool::parallel_ranges(
        stages,
        [&](long first, long last) {
            const size_t from = static_cast<size_t>(first) * perStage;
            place_samples(target, block + from * size, from, std::min(static_cast<size_t>(last) * perStage, count) - from);
        },
        stages > 1);
}

// The samples of a plain level-4 or level-5 variable, read a stage at a time on the host pool
// and placed in the cube: no block of the file's size is ever held.
template <typename T>
bool read_plain_samples(const OpenFile& file, const Located& where, const CubeTarget<T>& target,
                        CubeRefusal* refusal) {
    const size_t size = stored_size(where.header.stored);
    const size_t bytes = where.header.rows * where.header.columns * where.header.bands * size;
    const StagedRead read = read_in_stages(file.fd, where.offset, bytes, [&](const uint8_t* stage, size_t at, size_t length) {
        place_samples(target, stage, at / size, length / size);
    });
    if (read == StagedRead::kNoMemory) return refuse(refusal, "Not enough memory for a block of %zu bytes.", kStageBytes);
    if (read == StagedRead::kUnread) return refuse(refusal, "The MAT file %s cannot be read.", file.path);
    return true;
}

// One piece of a stream as our writer cuts it: its deflate bytes and where its output lies in the
// inflated element.
struct StreamPiece {
    const uint8_t* in;
    size_t inBytes;
    size_t outAt;
    size_t outBytes;
    bool last;
    bool inflated = false;
    uint32_t adler = 1;
};

// Inflates the piece with zlib into `out`, which refuses any reference before the piece's start.
// A piece other than the last must stop at a block boundary exactly at its end, where the stream
// read in one pass would be in the same state but for its history; the last must end the stream
// there. Either way it must fill its output exactly.
void inflate_piece(StreamPiece& piece, uint8_t* out) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return;
    z.next_in = const_cast<uint8_t*>(piece.in);
    z.avail_in = static_cast<uInt>(piece.inBytes);
    z.next_out = out;
    z.avail_out = static_cast<uInt>(piece.outBytes);
    bool ended = false;
    for (;;) {
        const int status = inflate(&z, Z_BLOCK);
        if (status == Z_STREAM_END) {
            ended = piece.last;
            break;
        }
        // 64: the final block has begun; 128: at a block boundary, with the low bits unused.
        if (status != Z_OK || ((z.data_type & 64) && !piece.last)) break;
        if (z.avail_in == 0 && (z.data_type & 128) && (z.data_type & 63) == 0) {
            ended = !piece.last;
            break;
        }
    }
    piece.inflated = ended && z.avail_in == 0 && z.avail_out == 0;
    inflateEnd(&z);
    if (piece.inflated) piece.adler = libdeflate_adler32(1, out, piece.outBytes);
}

// A stream that our writer made restarts after every piece: those pieces are inflated on the
// host pool, each into a stage whose samples are then placed in the cube. True when the whole
// stream was inflated so and its Adler-32 holds; false for any other stream, or any doubt (a
// restart marker found inside compressed data, a piece of another size), which leaves it to the
// one-pass inflate.
template <typename T>
bool inflate_writer_pieces(const uint8_t* stream, const Located& where, const CubeTarget<T>& target) {
    const size_t streamBytes = where.streamBytes, outBytes = where.inflatedBytes, headerBytes = where.dataInInflated;
    // zlib header: deflate, a window of at most 32 KiB, no preset dictionary, its check.
    if (streamBytes < 6 || headerBytes >= outBytes || headerBytes > kStageBytes || (stream[0] & 0x0f) != 8 ||
        (stream[0] >> 4) > 7 || (stream[1] & 0x20) || (stream[0] * 256 + stream[1]) % 31 != 0) {
        return false;
    }
    const size_t pieceCount = 1 + (outBytes - headerBytes + kMatPieceBytes - 1) / kMatPieceBytes;
    const uint8_t* deflate = stream + 2;
    const size_t deflateBytes = streamBytes - 6;
    static const uint8_t kRestart[4] = {0x00, 0x00, 0xff, 0xff};
    // Deflate never grows a block by more than a few bytes, so the header's piece and its marker
    // lie within this many bytes past the header's length.
    constexpr size_t kHeaderPieceSlack = 64;
    std::vector<StreamPiece> pieces;
    size_t from = 0, outAt = 0;
    while (pieces.size() < pieceCount) {
        const bool last = pieces.size() + 1 == pieceCount;
        const size_t span = pieces.empty() ? std::min(deflateBytes, headerBytes + kHeaderPieceSlack) : deflateBytes - from;
        const void* marker = last ? nullptr : memmem(deflate + from, span, kRestart, sizeof kRestart);
        if (!last && !marker) return false;
        const size_t to = last ? deflateBytes : static_cast<size_t>(static_cast<const uint8_t*>(marker) - deflate) + 4;
        const size_t length = pieces.empty() ? headerBytes : std::min(kMatPieceBytes, outBytes - outAt);
        pieces.push_back({deflate + from, to - from, outAt, length, last});
        // The header's piece first: another writer's stream (some restart often, but not right
        // after the header) fails it at once, before the rest of the stream is searched.
        if (pieces.size() == 1) {
            std::vector<uint8_t> header(headerBytes);
            inflate_piece(pieces[0], header.data());
            if (!pieces[0].inflated) return false;
        }
        from = to;
        outAt += length;
    }
    if (outAt != outBytes || from != deflateBytes) return false;
    const size_t size = stored_size(target.stored);
    const size_t sampleBytes = target.rows * target.columns * where.header.bands * size;
    std::atomic<bool> noMemory{false};
    std::unique_lock<std::mutex> turn(gPoolTurn);
    hostpool::parallel_ranges(static_cast<long>(pieces.size()) - 1, [&](long first, long last) {
        uint8_t* stage = static_cast<uint8_t*>(malloc(kStageBytes));
        if (!stage) noMemory = true;
        for (long k = first; stage && k < last; ++k) {
            StreamPiece& piece = pieces[static_cast<size_t>(k) + 1];
            inflate_piece(piece, stage);
            // The last piece ends with the padding of the samples.
            const size_t at = piece.outAt - headerBytes;
            const size_t samples = std::min(piece.outBytes, sampleBytes - std::min(at, sampleBytes)) / size;
            if (piece.inflated) place_samples(target, stage, at / size, samples);
        }
        free(stage);
    });
    turn.unlock();
    if (noMemory) return false;
    uLong adler = 1;
    for (const StreamPiece& piece : pieces) {
        if (!piece.inflated) return false;
        adler = adler32_combine(adler, piece.adler, static_cast<z_off_t>(piece.outBytes));
    }
    const uint8_t* trailer = stream + streamBytes - 4;
    return adler == (uLong{trailer[0]} << 24 | uLong{trailer[1]} << 16 | uLong{trailer[2]} << 8 | trailer[3]);
}

// Inflates the element's zlib stream in one pass, a stage at a time, each stage's samples placed
// in the cube as it fills. True when the stream ends, its Adler-32 holding, exactly after the
// element's declared bytes and at the end of its compressed bytes.
template <typename T>
bool inflate_into_cube(const uint8_t* stream, const Located& where, const CubeTarget<T>& target) {
    const size_t size = stored_size(target.stored);
    const size_t sampleBytes = target.rows * target.columns * where.header.bands * size;
    const size_t headerBytes = where.dataInInflated, padding = where.inflatedBytes - headerBytes - sampleBytes;
    uint8_t* stage = static_cast<uint8_t*>(malloc(kStageBytes));
    z_stream z{};
    if (!stage || inflateInit(&z) != Z_OK) {
        free(stage);
        return false;
    }
    z.next_in = const_cast<uint8_t*>(stream);
    z.avail_in = static_cast<uInt>(where.streamBytes);
    bool ended = false;
    // Fills `bytes` at `out`; false when the stream fails or ended before.
    auto fill = [&](uint8_t* out, size_t bytes) {
        if (ended) return false;
        z.next_out = out;
        z.avail_out = static_cast<uInt>(bytes);
        int status = Z_OK;
        while (z.avail_out > 0 && status == Z_OK) status = inflate(&z, Z_NO_FLUSH);
        ended = status == Z_STREAM_END;
        return z.avail_out == 0 && (status == Z_OK || ended);
    };
    bool ok = headerBytes <= kStageBytes && fill(stage, headerBytes);
    for (size_t at = 0; ok && at < sampleBytes; at += kStageBytes) {
        const size_t length = std::min(kStageBytes, sampleBytes - at);
        ok = fill(stage, length);
        if (ok) place_samples(target, stage, at / size, length / size);
    }
    ok = ok && (padding == 0 || fill(stage, padding));
    // Nothing may follow the declared bytes but the stream's end.
    if (ok && !ended) ok = !fill(stage, 1) && ended && z.avail_out == 1;
    ok = ok && ended && z.avail_in == 0;
    inflateEnd(&z);
    free(stage);
    return ok;
}

// Inflates the element's zlib stream whole with libdeflate (about twice as fast as zlib's
// pass) into `element`, a block of its inflated size, then places its samples in the cube on the
// host pool. True when the stream ends, its Adler-32 holding, exactly after the element's
// declared bytes and at the end of its compressed bytes.
template <typename T>
bool inflate_whole(libdeflate_decompressor* inflater, const uint8_t* stream, const Located& where, uint8_t* element,
                   const CubeTarget<T>& target) {
    // One thread writes the block: its pages are taken on all cores first.
    touch_pages(element, where.inflatedBytes);
    size_t consumed = 0, produced = 0;
    const libdeflate_result result = libdeflate_zlib_decompress_ex(inflater, stream, where.streamBytes, element,
                                                                   where.inflatedBytes, &consumed, &produced);
    if (result != LIBDEFLATE_SUCCESS || consumed != where.streamBytes || produced != where.inflatedBytes) return false;
    place_block(target, element + where.dataInInflated, target.rows * target.columns * where.header.bands);
    return true;
}

// The samples of a located level-4 or level-5 variable, placed in the cube. A compressed one is
// inflated in our writer's pieces, else whole when memory has room for the inflated element
// beside the cube, else a stage at a time.
template <typename T>
bool read_samples(const OpenFile& file, const Located& where, const CubeTarget<T>& target, CubeRefusal* refusal) {
    if (!where.compressed) return read_plain_samples(file, where, target, refusal);
    uint8_t* stream = static_cast<uint8_t*>(malloc(where.streamBytes));
    if (!stream) return refuse(refusal, "Not enough memory for a block of %zu bytes.", where.streamBytes);
    const bool read = read_at(file, where.offset, stream, where.streamBytes);
    bool inflated = read && inflate_writer_pieces(stream, where, target);
    if (read && !inflated) {
        const uint64_t cubeBytes = uint64_t{target.rows} * target.columns * where.header.bands * sizeof(T);
        const bool room = memory_refusal(file.path, where.inflatedBytes + cubeBytes).empty();
        uint8_t* element = room ? static_cast<uint8_t*>(malloc(where.inflatedBytes)) : nullptr;
        libdeflate_decompressor* inflater = element ? libdeflate_alloc_decompressor() : nullptr;
        if (inflater) {
            inflated = inflate_whole(inflater, stream, where, element, target);
        } else {
            touch_pages(target.cube, cubeBytes);
            inflated = inflate_into_cube(stream, where, target);
        }
        libdeflate_free_decompressor(inflater);
        free(element);
    }
    free(stream);
    if (!read) return refuse(refusal, "The MAT file %s cannot be read.", file.path);
    if (!inflated) {
        return refuse(refusal,
                      "The MAT file %s is damaged: the compressed data of its %s do not decompress to the %zu bytes "
                      "it declares.",
                      file.path, file.which.c_str(), where.inflatedBytes);
    }
    return true;
}

// What reading a located level-4 or level-5 variable into a cube of `elementSize` bytes holds at
// the least: the cube, and the deflate stream of a compressed one (a single stream inflated whole
// holds its inflated element too, only when memory has room for it).
uint64_t load_peak_bytes(const Located& where, size_t elementSize) {
    const MatCubeHeader& h = where.header;
    const uint64_t count = h.rows * h.columns * h.bands;
    return (where.compressed ? uint64_t{where.streamBytes} : 0) + count * elementSize;
}

}  // namespace

bool stored_of_mi(uint32_t type, StoredType* stored) {
    switch (type) {
        case kMiInt8: *stored = StoredType::kInt8; return true;
        case kMiUInt8: *stored = StoredType::kUInt8; return true;
        case kMiInt16: *stored = StoredType::kInt16; return true;
        case kMiUInt16: *stored = StoredType::kUInt16; return true;
        case kMiInt32: *stored = StoredType::kInt32; return true;
        case kMiUInt32: *stored = StoredType::kUInt32; return true;
        case kMiSingle: *stored = StoredType::kSingle; return true;
        case kMiDouble: *stored = StoredType::kDouble; return true;
        case kMiInt64: *stored = StoredType::kInt64; return true;
        case kMiUInt64: *stored = StoredType::kUInt64; return true;
        default: return false;
    }
}

bool stored_of_class(uint32_t arrayClass, StoredType* stored) {
    // The array classes double, single, int8 ... uint64 are numbered 6 to 15.
    static const StoredType kOfClass[] = {StoredType::kDouble, StoredType::kSingle, StoredType::kInt8,
                                          StoredType::kUInt8,  StoredType::kInt16,  StoredType::kUInt16,
                                          StoredType::kInt32,  StoredType::kUInt32, StoredType::kInt64,
                                          StoredType::kUInt64};
    if (arrayClass < kClassDouble || arrayClass > kClassUInt64) return false;
    *stored = kOfClass[arrayClass - kClassDouble];
    return true;
}

size_t stored_size(StoredType type) {
    switch (type) {
        case StoredType::kInt8:
        case StoredType::kUInt8: return 1;
        case StoredType::kInt16:
        case StoredType::kUInt16: return 2;
        case StoredType::kInt32:
        case StoredType::kUInt32:
        case StoredType::kSingle: return 4;
        case StoredType::kInt64:
        case StoredType::kUInt64:
        case StoredType::kDouble: return 8;
    }
    return 8;
}

bool refuse(CubeRefusal* refusal, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(refusal->line, sizeof refusal->line, format, args);
    va_end(args);
    refusal->reason[0] = '\0';
    return false;
}

bool explain(CubeRefusal* refusal, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(refusal->reason, sizeof refusal->reason, format, args);
    va_end(args);
    return false;
}

std::string variable_words(const char* variable) {
    return variable ? "variable '" + std::string(variable) + "'" : "first variable";
}

void add_listed_name(std::vector<std::string>* names, const char* name, size_t bytes) {
    if (names->size() > kListedNames) return;
    std::string shown;
    for (size_t k = 0; k < bytes; ++k) shown += name[k] >= ' ' && name[k] <= '~' ? name[k] : '?';
    names->push_back(shown);
}

bool refuse_missing_variable(CubeRefusal* refusal, const char* path, const char* variable,
                             const std::vector<std::string>& names) {
    if (names.empty()) {
        refuse(refusal, "%s", kNoVariable);
        return explain(refusal, "holds no variable, so no variable '%s'", variable);
    }
    std::string list;
    for (size_t k = 0; k < names.size(); ++k) list += (k ? ", " : "") + (k < kListedNames ? names[k] : "...");
    refuse(refusal, "The MAT file %s holds no variable '%s'; its variables: %s.", path, variable, list.c_str());
    return explain(refusal, "holds no variable '%s'; its variables: %s", variable, list.c_str());
}

bool check_cube_header(int rank, const size_t* dims, bool realNumeric, const char* which, CubeRefusal* refusal) {
    if (rank != 2 && rank != 3) {
        refuse(refusal, "El número de dimensiones debe ser 2 o 3.");
        return explain(refusal, "its %s has %d dimensions; a cube has 2 or 3", which, rank);
    }
    if (!realNumeric) return refuse(refusal, "The %s in the MAT file must be a real numeric array.", which);
    const size_t r = dims[0], c = dims[1], b = rank == 3 ? dims[2] : 1;
    if (r == 0 || c == 0 || b == 0) {
        return refuse(refusal, "The %s in the MAT file is empty (%zu x %zu x %zu).", which, r, c, b);
    }
    if (!cube_size_fits(r, c, b)) {
        return refuse(refusal, "The cube in the MAT file is too large (%zu x %zu x %zu elements).", r, c, b);
    }
    return true;
}

bool read_mat_header(const char* path, MatCubeHeader* header, CubeRefusal* refusal, const char* variable) {
    OpenFile file;
    Level level;
    Located where;
    if (!open_and_locate(path, variable, &file, &level, &where, refusal)) return false;
    close(file.fd);
    if (level == Level::kSevenThree) {
        return read_hdf5_variable(path, file.size, 0, header, nullptr, nullptr, refusal, variable);
    }
    *header = where.header;
    return true;
}

template <typename T>
bool load_mat_cube(const char* path, T** cube, int* rows, int* columns, int* bands, CubeRefusal* refusal,
                   const char* variable) {
    OpenFile file;
    Level level;
    Located where;
    if (!open_and_locate(path, variable, &file, &level, &where, refusal)) return false;
    void* block = nullptr;
    bool ok;
    if (level == Level::kSevenThree) {
        close(file.fd);
        file.fd = -1;
        ok = read_hdf5_variable(path, file.size, sizeof(T), &where.header, &block, &where.swap, refusal, variable);
    } else {
        const std::string shortage = memory_refusal(path, load_peak_bytes(where, sizeof(T)));
        ok = shortage.empty() || refuse(refusal, "%s", shortage.c_str());
    }
    const MatCubeHeader& h = where.header;
    const size_t count = h.rows * h.columns * h.bands;
    *cube = ok ? static_cast<T*>(malloc(count * sizeof(T))) : nullptr;
    if (ok && !*cube) ok = refuse(refusal, "Not enough memory for a block of %zu elements of %zu bytes.", count, sizeof(T));
    const CubeTarget<T> target = {*cube, h.rows, h.columns, h.stored, where.swap};
    if (ok && block) place_block(target, static_cast<const uint8_t*>(block), count);
    if (ok && file.fd >= 0) ok = read_samples(file, where, target, refusal);
    free(block);
    if (file.fd >= 0) close(file.fd);
    if (!ok) {
        free(*cube);
        *cube = nullptr;
        return false;
    }
    *rows = static_cast<int>(h.rows);
    *columns = static_cast<int>(h.columns);
    *bands = static_cast<int>(h.bands);
    return true;
}

template bool load_mat_cube<float>(const char*, float**, int*, int*, int*, CubeRefusal*, const char*);
template bool load_mat_cube<int32_t>(const char*, int32_t**, int*, int*, int*, CubeRefusal*, const char*);

template <typename T>
T* read_mat_cube(const char* path, int* rows, int* columns, int* bands, const char* variable) {
    T* cube = nullptr;
    CubeRefusal refusal;
    if (!load_mat_cube(path, &cube, rows, columns, bands, &refusal, variable)) refuse_cube(refusal.line, refusal.reason);
    return cube;
}

template float* read_mat_cube<float>(const char*, int*, int*, int*, const char*);
template int32_t* read_mat_cube<int32_t>(const char*, int*, int*, int*, const char*);

void importMATDimensions(const char* path, int* rows, int* columns, int* bands, const char* variable) {
    MatCubeHeader header;
    CubeRefusal refusal;
    if (!read_mat_header(path, &header, &refusal, variable)) refuse_cube(refusal.line, refusal.reason);
    *rows = static_cast<int>(header.rows);
    *columns = static_cast<int>(header.columns);
    *bands = static_cast<int>(header.bands);
}
