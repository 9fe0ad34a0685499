// ENVI header parsing, the samples of any of the three interleaves read a stage at a time
// straight into the BV cube, and the BSQ writer.
#include "envi.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <type_traits>
#include <vector>

#include "cube_internal.h"
#include "host_pool.h"
#include "input_file.h"
#include "output_file.h"
#include "transpose.h"

namespace {

// A header is a few kilobytes; anything far larger is not one.
constexpr long long kLargestHeader = 16ll << 20;

// Does not return, so the code after a failed check may rely on the condition that was tested.
[[noreturn]] void refuse(const std::string& message) { refuse_cube(message); }

// The attribute has the compiler check the arguments against the pattern. Text beyond 1023
// characters is cut, so band lists and map info, whose length has no bound, must be joined with +
// instead of passing through here.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    char text[1024];
    va_list arguments;
    va_start(arguments, pattern);
    vsnprintf(text, sizeof text, pattern, arguments);
    va_end(arguments);
    return text;
}

// The regular file at `path`, open for reading, and its size; anything else is refused with a
// line that names it.
FILE* open_or_refuse(const std::string& path, long long* size) {
    std::string refusal;
    const int fd = open_regular_file(path.c_str(), &refusal);
    if (fd < 0) refuse(refusal);
    struct stat info;
    FILE* file = fstat(fd, &info) == 0 ? fdopen(fd, "rb") : nullptr;
    // Once fdopen succeeds, the stream owns the descriptor and fclose releases both. If fstat or
    // fdopen fails, the descriptor still belongs to this function and is closed here.
    if (file == nullptr) {
        close(fd);
        refuse(format("Cannot read %s.", path.c_str()));
    }
    *size = static_cast<long long>(info.st_size);
    return file;
}

bool starts_with(const std::string& path, const char* magic) {
    const size_t n = strlen(magic);
    // Room for a magic of at most 8 bytes; a longer one gives false before anything is read.
    char start[8] = {};
    return n <= sizeof start && read_file_start(path.c_str(), start, n) && memcmp(start, magic, n) == 0;
}

// True when both paths name one file (the same device and inode, after symbolic links).
bool same_file(const std::string& a, const std::string& b) {
    struct stat first, second;
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

std::string without_extension(const std::string& path) {
    const size_t dot = path.find_last_of('.');
    const size_t slash = path.find_last_of('/');
    // A dot before the last slash belongs to a folder: "run.1/cube" stays as it is, while
    // "run.1/cube.dat" becomes "run.1/cube".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
    return path.substr(0, dot);
}

bool ends_with(const std::string& text, const char* tail) {
    const size_t n = strlen(tail);
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (tolower(static_cast<unsigned char>(text[text.size() - n + i])) != tail[i]) return false;
    return true;
}

// Line breaks count as space too, so the carriage return of a CRLF header goes with the blanks.
// Text made of spaces alone gives an empty string.
std::string trimmed(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

// "key = value" lines after the "ENVI" line; a value in braces may span lines. Keys lower case.
std::map<std::string, std::string> parse_header(const std::string& path) {
    long long size = 0;
    FILE* file = open_or_refuse(path, &size);
    // Checked before the text is allocated, since the size comes from the file named and may be
    // anything.
    if (size > kLargestHeader) refuse(format("The ENVI header %s is too large (%lld bytes).", path.c_str(), size));
    std::string text(static_cast<size_t>(size), '\0');
    const bool read = fread(&text[0], 1, text.size(), file) == text.size();
    fclose(file);
    if (!read) refuse(format("Cannot read the ENVI header %s.", path.c_str()));
    if (text.compare(0, 4, "ENVI") != 0) refuse(format("%s is not an ENVI header.", path.c_str()));

    std::map<std::string, std::string> fields;
    // `at` is the index of the newline before the line being parsed. Starting from the first
    // newline skips the "ENVI" line; npos ends the loop.
    size_t at = text.find('\n');
    while (at != std::string::npos && at < text.size()) {
        // The last line may lack a newline, in which case the end of the text closes it.
        const size_t lineEnd = std::min(text.find('\n', at + 1), text.size());
        const size_t equals = text.find('=', at + 1);
        // The search for '=' runs through the whole text, so one found past lineEnd belongs to a
        // later line. The current line then holds no field and is skipped.
        if (equals == std::string::npos || equals > lineEnd) {
            at = lineEnd < text.size() ? lineEnd : std::string::npos;
            continue;
        }
        std::string key = trimmed(text.substr(at + 1, equals - at - 1));
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return tolower(c); });
        size_t valueStart = equals + 1;
        while (valueStart < lineEnd && isblank(static_cast<unsigned char>(text[valueStart]))) ++valueStart;
        size_t valueEnd = lineEnd;
        if (valueStart < text.size() && text[valueStart] == '{') {
            // The closing brace is looked for beyond the line's end, which is how a wavelength
            // list over many lines is taken whole.
            const size_t close = text.find('}', valueStart);
            if (close == std::string::npos)
                refuse(format("The ENVI header %s has an unclosed brace after \"%s\".", path.c_str(), key.c_str()));
            // Stored without its braces; write_envi_cube puts them back. A key that appears twice
            // keeps its last value.
            fields[key] = trimmed(text.substr(valueStart + 1, close - valueStart - 1));
            // Parsing resumes at the newline after the closing brace, so an '=' inside the value,
            // as in "units=Meters" of a map info, never starts a field of its own.
            valueEnd = std::min(text.find('\n', close), text.size());
        } else {
            fields[key] = trimmed(text.substr(valueStart, lineEnd - valueStart));
        }
        at = valueEnd < text.size() ? valueEnd : std::string::npos;
    }
    return fields;
}

long long integer_field(const std::map<std::string, std::string>& fields, const char* key, long long fallback,
                        long long lowest, long long highest, const std::string& header) {
    const auto found = fields.find(key);
    if (found == fields.end()) {
        // A fallback below `lowest` marks the field as required. "samples" passes -1 with a lowest
        // of 1 and is refused when absent; "header offset" passes 0 with a lowest of 0 and reads
        // as 0.
        if (fallback < lowest) refuse(format("The ENVI header %s has no \"%s\".", header.c_str(), key));
        return fallback;
    }
    const char* text = found->second.c_str();
    char* end = nullptr;
    // strtoll clamps an overflowing number to the largest long long, which the range check would
    // accept for "header offset", whose highest value is that same number. Only errno tells the
    // two apart, so it must be cleared before the call.
    errno = 0;
    const long long value = strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || value < lowest || value > highest)
        refuse(format("The ENVI header %s has an invalid \"%s\" (%s).", header.c_str(), key, text));
    return value;
}

std::string text_field(const std::map<std::string, std::string>& fields, const char* key) {
    // An absent field and an empty one look the same to callers: both give an empty string, and so
    // both select the default interleave or no ignore value.
    const auto found = fields.find(key);
    return found == fields.end() ? std::string() : found->second;
}

int sample_bytes(int dataType) {
    // Must accept the same codes as the switch in place_samples: a code with a size here but no
    // case there would be read and never placed. Zero marks an unsupported type.
    switch (dataType) {
        case 1: return 1;
        case 2:
        case 12: return 2;
        case 3:
        case 4:
        case 13: return 4;
        case 5:
        case 14:
        case 15: return 8;
        default: return 0;
    }
}

// The header's code of a sample type (ENVI's data types 2, 4, 5 and 12).
int envi_data_type(SampleType type) {
    switch (type) {
        case SampleType::int16: return 2;
        case SampleType::float64: return 5;
        case SampleType::uint16: return 12;
        case SampleType::float32: break;
    }
    // float32 leaves the switch to arrive here.
    return 4;
}

int host_byte_order() {
    const uint16_t one = 1;
    uint8_t first = 0;
    // The first byte in memory of the value 1 is 1 on a little-endian host, which the header's
    // "byte order" writes as 0.
    memcpy(&first, &one, 1);
    return first == 1 ? 0 : 1;
}

// A name beside a cube that may hold its header or its data file: a folder is passed over (one
// named like the cube is common); a pipe or a device is taken, so that reading it refuses it
// rather than the cube being read as something else.
bool may_be_companion(FileKind kind) { return kind == FileKind::regular || kind == FileKind::other; }

// The data file beside a header "x.hdr": "x", or "x" with one of the usual extensions; "" when
// there is none. A header is never its own data: a name of the header itself is passed over,
// and `*itself` (when given) then set.
std::string find_data_file(const std::string& header, bool* itself = nullptr) {
    // For "cube.img.hdr" the stem is "cube.img", tried first as it stands, then "cube" with each
    // extension. A header without ".hdr" is its own stem, so the first candidate is the header
    // itself and gets passed over.
    const std::string stem = ends_with(header, ".hdr") ? header.substr(0, header.size() - 4) : header;
    std::vector<std::string> candidates = {stem};
    for (const char* extension : {".img", ".dat", ".raw", ".bsq", ".bil", ".bip"})
        candidates.push_back(without_extension(stem) + extension);
    for (const std::string& candidate : candidates) {
        if (!may_be_companion(file_kind(candidate.c_str()))) continue;
        if (candidate == header || same_file(candidate, header)) {
            if (itself) *itself = true;
            continue;
        }
        return candidate;
    }
    return std::string();
}

std::string data_file_for(const std::string& header) {
    bool itself = false;
    const std::string data = find_data_file(header, &itself);
    if (data.empty())
        refuse(format(itself ? "The ENVI header %s has no data file beside it other than itself."
                             : "The ENVI header %s has no data file beside it.",
                      header.c_str()));
    return data;
}

EnviLayout read_layout(const std::string& header, const std::string& data) {
    const auto fields = parse_header(header);
    EnviLayout layout;
    // An empty `data` means the caller named only the header, so the data file is searched for
    // beside it.
    layout.data = data.empty() ? data_file_for(header) : data;
    layout.samples = integer_field(fields, "samples", -1, 1, INT32_MAX, header);
    layout.lines = integer_field(fields, "lines", -1, 1, INT32_MAX, header);
    layout.bands = integer_field(fields, "bands", -1, 1, INT32_MAX, header);
    layout.offset = integer_field(fields, "header offset", 0, 0, INT64_MAX, header);
    layout.dataType = static_cast<int>(integer_field(fields, "data type", -1, 0, INT32_MAX, header));
    const long long byteOrder = integer_field(fields, "byte order", 0, 0, 1, header);
    // Complex types get a message of their own before the general refusal of types without a size.
    if (layout.dataType == 6 || layout.dataType == 9)
        refuse(format("The ENVI cube %s holds complex samples (data type %d); it must be real.", header.c_str(),
                      layout.dataType));
    layout.sampleBytes = sample_bytes(layout.dataType);
    if (layout.sampleBytes == 0)
        refuse(format("The ENVI cube %s has the unsupported data type %d.", header.c_str(), layout.dataType));
    std::string interleave = text_field(fields, "interleave");
    std::transform(interleave.begin(), interleave.end(), interleave.begin(),
                   [](unsigned char c) { return tolower(c); });
    if (interleave.empty() || interleave == "bsq") layout.interleave = EnviInterleave::bsq;
    else if (interleave == "bil") layout.interleave = EnviInterleave::bil;
    else if (interleave == "bip") layout.interleave = EnviInterleave::bip;
    else refuse(format("The ENVI cube %s has the unsupported interleave \"%s\".", header.c_str(), interleave.c_str()));
    layout.swapBytes = byteOrder != host_byte_order();
    const std::string ignore = text_field(fields, "data ignore value");
    // A header value of "nan" parses and then equals no sample, which does no harm in the float32
    // cube: a NaN sample converts to NaN anyway.
    if (!ignore.empty()) {
        char* end = nullptr;
        layout.ignoreValue = strtod(ignore.c_str(), &end);
        if (*end != '\0')
            refuse(format("The ENVI header %s has an invalid \"data ignore value\" (%s).", header.c_str(),
                          ignore.c_str()));
        layout.hasIgnoreValue = true;
    }

    // Must come before `needed` is computed: with the element count held to an int and at most 8
    // bytes a sample, that product cannot overflow a long long.
    if (!cube_size_fits(layout.lines, layout.samples, layout.bands))
        refuse(format("The ENVI cube %s is too large (%lld x %lld x %lld elements).", header.c_str(), layout.lines,
                      layout.samples, layout.bands));
    long long size = 0;
    // The stream stays open in the layout, and whoever receives the layout must close it:
    // read_envi_samples does after reading, read_envi_dimensions at once.
    layout.dataFile = open_or_refuse(layout.data, &size);
    const long long needed = layout.samples * layout.lines * layout.bands * layout.sampleBytes;
    // The offset is compared with the size first, so the subtraction gives the bytes left after
    // it. With 1000 bytes and an offset of 100, a cube of 900 bytes is accepted and one of 901
    // refused; extra bytes at the end are allowed.
    if (layout.offset > size || size - layout.offset < needed)
        refuse(format("The ENVI data file %s holds %lld bytes; its header declares %lld (offset %lld + %lld x %lld "
                      "x %lld samples of %d bytes).",
                      layout.data.c_str(), size, layout.offset + needed, layout.offset, layout.lines, layout.samples,
                      layout.bands, layout.sampleBytes));
    return layout;
}

// A float32 sample equal to the header's `data ignore value` (compared as stored) is no-data,
// NaN; the int32 variant keeps it.
template <typename T, typename S>
T element_of(S v, const EnviLayout& layout) {
    // The comparison precedes the conversion because rounding could create a false match: an int32
    // sample of 16777217 becomes 16777216 as a float, yet must not be taken for an ignore value of
    // 16777216.
    if constexpr (std::is_same_v<T, float>)
        if (layout.hasIgnoreValue && static_cast<double>(v) == layout.ignoreValue)
            return std::numeric_limits<float>::quiet_NaN();
    return to_element<T>(v);
}

// Where the interleave puts each sample of the cube[b][r][c] it is read into: BSQ holds a band's
// lines, BIL a line's bands, BIP a pixel's bands.
StoredOrder stored_order(const EnviLayout& layout) {
    const size_t columns = layout.samples, rows = layout.lines, bands = layout.bands, plane = rows * columns;
    // The values are the counts of the innermost and middle stored index, then the cube steps of
    // the outer, middle and innermost one. A BIP cube of 2 rows, 3 columns and 4 bands gives {4,
    // 3, 3, 1, 6}: stored sample 5 is row 0, column 1, band 1, and goes to 0 * 3 + 1 * 1 + 1 * 6 =
    // 7, which is cube[1][0][1].
    switch (layout.interleave) {
        case EnviInterleave::bil: return {columns, bands, columns, plane, 1};
        case EnviInterleave::bip: return {bands, columns, columns, 1, plane};
        case EnviInterleave::bsq: break;
    }
    return {columns, rows, plane, columns, 1};
}

// Puts the stored samples [first, first + count) of the file's order, at `src`, in the cube.
template <typename T, typename S>
void place_range(const EnviLayout& layout, const StoredOrder& order, T* cube, const uint8_t* src, size_t first,
                 size_t count) {
    const bool swap = layout.swapBytes;
    // `first` counts samples from the start of the cube in file order, so a stage may begin in the
    // middle of a line. Bytes are swapped while loading, before the ignore value is compared.
    place_stored(order, cube, src, sizeof(S), first, count,
                 [&](const uint8_t* p) { return element_of<T>(load_sample<S>(p, swap), layout); });
}

template <typename T>
void place_samples(const EnviLayout& layout, const StoredOrder& order, T* cube, const uint8_t* src, size_t first,
                   size_t count) {
    // The type is chosen once per range, leaving the loop over samples without a switch. Types of
    // equal width need separate cases, since the same two bytes read differently as int16 and
    // uint16.
    switch (layout.dataType) {
        case 1: place_range<T, uint8_t>(layout, order, cube, src, first, count); break;
        case 2: place_range<T, int16_t>(layout, order, cube, src, first, count); break;
        case 3: place_range<T, int32_t>(layout, order, cube, src, first, count); break;
        case 4: place_range<T, float>(layout, order, cube, src, first, count); break;
        case 5: place_range<T, double>(layout, order, cube, src, first, count); break;
        case 12: place_range<T, uint16_t>(layout, order, cube, src, first, count); break;
        case 13: place_range<T, uint32_t>(layout, order, cube, src, first, count); break;
        case 14: place_range<T, int64_t>(layout, order, cube, src, first, count); break;
        case 15: place_range<T, uint64_t>(layout, order, cube, src, first, count); break;
    }
}

int list_entries(const std::string& list) { return static_cast<int>(list_items(list).size()); }

// The fields a registered cube carries, from a parsed header.
void fill_metadata(const std::map<std::string, std::string>& fields, EnviMetadata* metadata) {
    metadata->mapInfo = text_field(fields, "map info");
    // geoTransform is filled only when this returns true, so readers must test georeferenced
    // first.
    metadata->georeferenced = map_info_geotransform(metadata->mapInfo, metadata->geoTransform);
    metadata->projection = text_field(fields, "coordinate system string");
    metadata->wavelength = text_field(fields, "wavelength");
    metadata->wavelengthUnits = text_field(fields, "wavelength units");
    metadata->fwhm = text_field(fields, "fwhm");
    metadata->wavelengthCount = list_entries(metadata->wavelength);
    metadata->bandNames = text_field(fields, "band names");
}

// A whole text that reads as a finite number.
bool read_number(const std::string& text, double* value) {
    char* end = nullptr;
    *value = strtod(text.c_str(), &end);
    // The emptiness test is needed because strtod on an empty text also stops at the terminating
    // null. Infinity and NaN parse but are turned down.
    return !text.empty() && *end == '\0' && std::isfinite(*value);
}

// A WKT whose outermost node is a geographic coordinate system (WKT 1 or 2).
bool geographic_projection(const std::string& wkt) {
    const std::string start = trimmed(wkt);
    // Only the start counts: a projected system holds a geographic one nested inside, and its
    // units are not degrees.
    return start.rfind("GEOGCS[", 0) == 0 || start.rfind("GEOGCRS[", 0) == 0 || start.rfind("GEODCRS[", 0) == 0;
}

constexpr double kPi = 3.14159265358979323846;
// Entries of a `map info` up to the pixel height: projection, reference pixel x and y, easting,
// northing, pixel width and height.
constexpr size_t kGridEntries = 7;
// A row direction further than this (relative to the pixel size) from the column direction turned
// by 90 degrees is a shear, not a turn.
constexpr double kShearTolerance = 1e-9;

}  // namespace

std::vector<std::string> list_items(const std::string& list) {
    std::vector<std::string> items;
    // Blank text is a list of no items, not of one empty item. Otherwise empty items count, so
    // "a,,b" has 3 and "a," has 2; the comparisons with the band count depend on this.
    if (trimmed(list).empty()) return items;
    size_t begin = 0;
    while (true) {
        const size_t comma = list.find(',', begin);
        items.push_back(trimmed(list.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin)));
        if (comma == std::string::npos) return items;
        begin = comma + 1;
    }
}

EnviMetadata carried_metadata(const EnviMetadata& reference, const EnviMetadata& target, int bands) {
    EnviMetadata carried;
    carried.mapInfo = reference.mapInfo;
    carried.georeferenced = reference.georeferenced;
    std::copy(reference.geoTransform, reference.geoTransform + 6, carried.geoTransform);
    carried.projection = reference.projection;
    // Wavelengths, units and widths come from one source together, so they always describe the
    // same bands. The target's list is preferred, and a list whose length differs from `bands` is
    // not used: with 5 bands, a target list of 4 gives way to a reference list of 5.
    const EnviMetadata* spectral = target.wavelengthCount == bands      ? &target
                                   : reference.wavelengthCount == bands ? &reference
                                                                        : nullptr;
    if (spectral) {
        carried.wavelength = spectral->wavelength;
        carried.wavelengthUnits = spectral->wavelengthUnits;
        carried.fwhm = spectral->fwhm;
        carried.wavelengthCount = spectral->wavelengthCount;
    }
    // Band names are chosen separately from the wavelengths and may come from the other cube.
    if (list_entries(target.bandNames) == bands) carried.bandNames = target.bandNames;
    else if (list_entries(reference.bandNames) == bands) carried.bandNames = reference.bandNames;
    return carried;
}

bool map_info_geotransform(const std::string& mapInfo, double gt[6]) {
    const std::vector<std::string> items = list_items(mapInfo);
    // Every check precedes the first write to gt, so a false return leaves the caller's array
    // untouched.
    if (items.size() < kGridEntries) return false;
    double grid[kGridEntries - 1];  // reference x, y, easting, northing, width, height
    // Item 0 is the projection's name, so numbers start at item 1 and land one place lower in
    // `grid`.
    for (size_t i = 1; i < kGridEntries; ++i)
        if (!read_number(items[i], &grid[i - 1])) return false;
    if (grid[4] == 0.0 || grid[5] == 0.0) return false;
    double rotation = 0.0;
    for (size_t i = kGridEntries; i < items.size(); ++i) {
        const size_t equals = items[i].find('=');
        // Entries without '=' after the grid, such as a zone or a datum, carry nothing the
        // transform needs.
        if (equals == std::string::npos) continue;
        std::string key = trimmed(items[i].substr(0, equals));
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return tolower(c); });
        if (key == "rotation" && !read_number(trimmed(items[i].substr(equals + 1)), &rotation)) return false;
    }
    const double turn = rotation * kPi / 180.0;
    // gt maps a pixel position to x = gt[0] + column * gt[1] + row * gt[2] and y = gt[3] + column
    // * gt[4] + row * gt[5]. Without rotation, a 30 by 30 pixel gives 30, 0, 0, -30: y falls as
    // the row grows.
    gt[1] = grid[4] * std::cos(turn);
    gt[2] = grid[5] * std::sin(turn);
    gt[4] = grid[4] * std::sin(turn);
    gt[5] = -grid[5] * std::cos(turn);
    // The reference pixel (x, y), counted from 1, is the point (x - 1, y - 1) from the corner.
    const double column = grid[0] - 1.0, row = grid[1] - 1.0;
    // Steps back from the reference pixel to the corner. With reference pixel (11, 21) at 500000,
    // 4000000 and 30 unit pixels unrotated, gt[0] is 500000 - 10 * 30 = 499700 and gt[3] is
    // 4000000 + 20 * 30 = 4000600.
    gt[0] = grid[2] - column * gt[1] - row * gt[2];
    gt[3] = grid[3] - column * gt[4] - row * gt[5];
    for (int i = 0; i < 6; ++i) gt[i] += 0.0;  // no -0
    return true;
}

std::string geotransform_map_info(const double gt[6], const std::string& projection) {
    const double width = std::hypot(gt[1], gt[4]);
    const double height = std::hypot(gt[2], gt[5]);
    // Written as a negated comparison so that NaN is turned down along with zero.
    if (!(width > 0.0) || !(height > 0.0)) return std::string();
    // The rotation is taken from the column direction alone, and the row direction must then agree
    // with it. A sheared grid fails, and so does one whose rows run upwards: gt[5] = 30 at turn 0
    // differs from the expected -30 by 60. Both give an empty string, as a map info with positive
    // pixel sizes cannot express them.
    const double turn = std::atan2(gt[4], gt[1]);
    // Rows run along the columns' direction turned clockwise by 90 degrees (north up: down).
    if (std::fabs(gt[2] - height * std::sin(turn)) > kShearTolerance * height ||
        std::fabs(gt[5] + height * std::cos(turn)) > kShearTolerance * height)
        return std::string();
    // Reference pixel 1, 1 is the corner itself, so gt[0] and gt[3] serve as easting and northing
    // without a shift.
    std::string text = format("Arbitrary, 1, 1, %.15g, %.15g, %.15g, %.15g, units=%s", gt[0], gt[3], width, height,
                              geographic_projection(projection) ? "Degrees" : "Meters");
    if (turn != 0.0) text += format(", rotation=%.15g", turn * 180.0 / kPi);
    return text;
}

void shift_geotransform(double gt[6], int columns, int rows) {
    // Moves the origin so that the old corner becomes pixel (columns, rows). With gt {100, 30, 0,
    // 200, 0, -30}, 2 columns and 1 row give an origin of 40, 230. shifted_map_info makes the same
    // move on the text form, and the two must agree.
    gt[0] -= columns * gt[1] + rows * gt[2];
    gt[3] -= columns * gt[4] + rows * gt[5];
}

std::string envi_header_for(const std::string& path) {
    const bool header = starts_with(path, "ENVI");
    if (header && ends_with(path, ".hdr")) return path;
    // A MAT file keeps its reader even with a header of the same name beside it.
    if (!header && (ends_with(path, ".mat") || starts_with(path, "MATLAB"))) return std::string();
    // A header beside the path comes before the path's own first bytes: samples may spell "ENVI".
    for (const std::string& candidate :
         {path + ".hdr", without_extension(path) + ".hdr", path + ".HDR", without_extension(path) + ".HDR"}) {
        const FileKind kind = file_kind(candidate.c_str());
        // The path itself is passed over under any name, so a header is never paired with itself.
        if (candidate == path || !may_be_companion(kind) || same_file(candidate, path)) continue;
        // A pipe or device is returned without looking at its first bytes, since reading it could
        // block; opening it as a header later refuses it.
        if (kind == FileKind::other || starts_with(candidate, "ENVI")) return candidate;
    }
    // With no other header beside it, a file that begins with "ENVI" is taken as the header
    // whatever its extension.
    return header ? path : std::string();
}

namespace {

// The data file is the path given, unless the path is the header itself (by any name).
std::string data_named_by(const std::string& path, const std::string& header) {
    return path == header || same_file(path, header) ? "" : path;
}

}  // namespace

void envi_cube_files(const std::string& path, std::string* header, std::string* data) {
    *header = envi_header_for(path);
    *data = header->empty() ? std::string() : data_named_by(path, *header);
    // find_data_file is used rather than data_file_for, so a missing data file leaves `data` empty
    // instead of ending the process.
    if (!header->empty() && data->empty()) *data = find_data_file(*header);
}

template <typename T>
T* open_envi_cube(const std::string& path, EnviLayout* layout) {
    const std::string header = envi_header_for(path);
    *layout = read_layout(header, data_named_by(path, header));
    // read_layout has already held this product to the int range.
    const size_t count = static_cast<size_t>(layout->samples * layout->lines * layout->bands);
    // Asked before allocating because malloc may grant more memory than the system can back, and
    // the failure would then come only while the cube is filled.
    const std::string shortage = memory_refusal(path.c_str(), count * sizeof(T));
    if (!shortage.empty()) refuse(shortage);
    // The caller owns the block and frees it; its samples are unset until read_envi_samples fills
    // them. Passing stdout makes an allocation failure a refusal of this cube.
    return static_cast<T*>(cube_malloc(count, sizeof(T), stdout));
}

template float* open_envi_cube<float>(const std::string&, EnviLayout*);
template int32_t* open_envi_cube<int32_t>(const std::string&, EnviLayout*);

template <typename T>
bool read_envi_samples(const EnviLayout& layout, T* cube, std::string* refusal) {
    const size_t size = static_cast<size_t>(layout.sampleBytes);
    const size_t bytes = static_cast<size_t>(layout.samples * layout.lines * layout.bands) * size;
    const StoredOrder order = stored_order(layout);
    // A failure is reported through `refusal` instead of ending the process, because
    // load_cube_pair runs this on two threads and must join them and free both cubes before it
    // refuses.
    const StagedRead read = read_in_stages(fileno(layout.dataFile), static_cast<uint64_t>(layout.offset), bytes,
                                           [&](const uint8_t* stage, size_t at, size_t length) {
                                               // Stages start at multiples of 1 MiB, which every
                                               // sample size divides, so no sample is split between
                                               // two stages and both divisions are exact.
                                               place_samples(layout, order, cube, stage, at / size, length / size);
                                           });
    // Closed whatever the outcome, so a layout serves for one read only.
    fclose(layout.dataFile);
    if (read == StagedRead::kNoMemory) *refusal = format("Not enough memory for a block of %zu bytes.", kStageBytes);
    if (read == StagedRead::kUnread) *refusal = format("Cannot read the samples of the ENVI data file %s.", layout.data.c_str());
    return read == StagedRead::kDone;
}

template bool read_envi_samples<float>(const EnviLayout&, float*, std::string*);
template bool read_envi_samples<int32_t>(const EnviLayout&, int32_t*, std::string*);

template <typename T>
T* read_envi_cube(const std::string& path, int* rows, int* columns, int* bands, EnviMetadata* metadata) {
    EnviLayout layout;
    T* cube = open_envi_cube<T>(path, &layout);
    std::string refusal;
    if (!read_envi_samples(layout, cube, &refusal)) {
        free(cube);
        refuse(refusal);
    }
    *rows = static_cast<int>(layout.lines);
    *columns = static_cast<int>(layout.samples);
    *bands = static_cast<int>(layout.bands);
    // The header is parsed again because the layout keeps only what locating and converting the
    // samples needs.
    if (metadata) fill_metadata(parse_header(envi_header_for(path)), metadata);
    return cube;
}

template float* read_envi_cube<float>(const std::string&, int*, int*, int*, EnviMetadata*);
template int32_t* read_envi_cube<int32_t>(const std::string&, int*, int*, int*, EnviMetadata*);

void read_envi_dimensions(const std::string& path, int* rows, int* columns, int* bands) {
    const std::string header = envi_header_for(path);
    // All of the layout checks run, including the size of the data file, so dimensions are
    // returned only for a cube whose data file is long enough.
    const EnviLayout layout = read_layout(header, data_named_by(path, header));
    fclose(layout.dataFile);
    *rows = static_cast<int>(layout.lines);
    *columns = static_cast<int>(layout.samples);
    *bands = static_cast<int>(layout.bands);
}

void read_envi_metadata(const std::string& path, EnviMetadata* metadata) {
    // Reads the header alone; the data file is neither looked for nor checked.
    fill_metadata(parse_header(envi_header_for(path)), metadata);
}

std::string shifted_map_info(const std::string& mapInfo, int columns, int rows) {
    // {projection, reference pixel x, reference pixel y, easting, northing, ...}
    const size_t first = mapInfo.find(',');
    // A comma not found carries npos through to `third`, so a single test covers every missing
    // one.
    const size_t second = first == std::string::npos ? first : mapInfo.find(',', first + 1);
    const size_t third = second == std::string::npos ? second : mapInfo.find(',', second + 1);
    if (third == std::string::npos) return std::string();
    const std::string xText = trimmed(mapInfo.substr(first + 1, second - first - 1));
    const std::string yText = trimmed(mapInfo.substr(second + 1, third - second - 1));
    char* xEnd = nullptr;
    char* yEnd = nullptr;
    const double x = strtod(xText.c_str(), &xEnd);
    const double y = strtod(yText.c_str(), &yEnd);
    if (xText.empty() || yText.empty() || *xEnd != '\0' || *yEnd != '\0') return std::string();
    // Only the two reference numbers are rewritten; the rest of the text is kept as it was. "UTM,
    // 1, 1, 500000" shifted by 2 columns and 3 rows becomes "UTM, 3, 4, 500000": the same ground
    // point, now at a later pixel.
    return mapInfo.substr(0, first + 1) + format(" %.10g, %.10g", x + columns, y + rows) + mapInfo.substr(third);
}

void envi_output_names(const std::string& path, std::string* header, std::string* data) {
    // "out.hdr" gives out.hdr and out.img, "out.dat" gives out.hdr and out.dat, and "out" gives
    // out.hdr and out.
    const std::string stem = without_extension(path);
    *header = ends_with(path, ".hdr") ? path : stem + ".hdr";
    *data = ends_with(path, ".hdr") ? stem + ".img" : path;
}

bool write_envi_cube(const std::string& path, const float* cube, int rows, int columns, int bands,
                     const EnviMetadata& metadata, SampleType type) {
    std::string headerName, dataName;
    envi_output_names(path, &headerName, &dataName);
    const std::string ignore = is_float_type(type) ? "NaN" : format("%.0f", sample_type_nodata(type));
    // The layout announced here must match the writing loop below: bands one after the other from
    // byte 0, in the host's own byte order.
    std::string text = format(
        "ENVI\ndescription = {Registered cube}\nsamples = %d\nlines = %d\nbands = %d\nheader offset = 0\n"
        "file type = ENVI Standard\ndata type = %d\ninterleave = bsq\nbyte order = %d\ndata ignore value = %s\n",
        columns, rows, bands, envi_data_type(type), host_byte_order(), ignore.c_str());
    // The original text is preferred, since it keeps entries a transform cannot hold, such as the
    // projection's name. A transform that cannot be expressed gives an empty string, and the line
    // is left out.
    const std::string mapInfo =
        !metadata.mapInfo.empty() ? metadata.mapInfo
        : metadata.georeferenced  ? geotransform_map_info(metadata.geoTransform, metadata.projection)
                                  : std::string();
    if (!mapInfo.empty()) text += "map info = {" + mapInfo + "}\n";
    if (!metadata.projection.empty()) text += "coordinate system string = {" + metadata.projection + "}\n";
    // Per-band lists are written only when they have one entry for each band, so the header never
    // contradicts its own band count.
    if (list_entries(metadata.bandNames) == bands) text += "band names = {" + metadata.bandNames + "}\n";
    if (metadata.wavelengthCount == bands) {
        if (!metadata.wavelengthUnits.empty()) text += "wavelength units = " + metadata.wavelengthUnits + "\n";
        text += "wavelength = {" + metadata.wavelength + "}\n";
        if (list_entries(metadata.fwhm) == bands) text += "fwhm = {" + metadata.fwhm + "}\n";
    }
    // Both files are written whole under temporary names before either replaces its final name;
    // the data file goes first, so that a header never announces data that are not there yet.
    const size_t plane = static_cast<size_t>(rows) * columns;
    PendingOutput data, header;
    std::string error;
    bool written = begin_output(dataName, &data, &error) && begin_output(headerName, &header, &error);
    FILE* file = written ? fopen(data.writePath.c_str(), "wb") : nullptr;
    written = file != nullptr;
    // A band converted at a time.
    std::vector<unsigned char> converted(written ? plane * sample_type_bytes(type) : 0);
    for (int b = 0; written && b < bands; ++b) {
        // The cube is stored band after band, so band b starts at b * plane and is converted as
        // one block.
        convert_samples(cube + b * plane, plane, type, converted.data());
        written = fwrite(converted.data(), 1, converted.size(), file) == converted.size();
    }
    // fclose comes first in the condition so that it runs even after a failed write. Its result
    // counts because buffered bytes may reach the disk only then.
    if (file) written = fclose(file) == 0 && written;
    file = written ? fopen(header.writePath.c_str(), "wb") : nullptr;
    written = file && fwrite(text.data(), 1, text.size(), file) == text.size();
    if (file) written = fclose(file) == 0 && written;
    // Nothing is committed unless both temporaries were written and closed without error.
    written = written && commit_output(&data, &error) && commit_output(&header, &error);
    // A failure here is returned as false after the message, leaving the caller to decide what
    // follows.
    if (!written) {
        abandon_output(&data);
        abandon_output(&header);
        printf("Cannot write the ENVI cube %s.\n", path.c_str());
    }
    return written;
}
