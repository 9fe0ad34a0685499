#include "damaged_files.h"

#include <hdf5.h>
#include <matio.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

std::vector<uint8_t> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

void append32(std::vector<uint8_t>& b, uint32_t v) {
    const size_t at = b.size();
    b.resize(at + 4);
    put32(b, at, v);
}

// Offsets of the tags of a level-5 array's flags, dimensions, name and real part, for the
// array whose own tag is at `matrix`.
struct ArrayTags {
    size_t flags, dims, name, data;
};

size_t next_tag(const std::vector<uint8_t>& b, size_t at) {
    const uint32_t first = get32(b, at);
    if (first >> 16) return at + 8;
    return at + 8 + ((get32(b, at + 4) + 7u) & ~7u);
}

ArrayTags array_tags(const std::vector<uint8_t>& b, size_t matrix) {
    ArrayTags t{};
    t.flags = matrix + 8;
    t.dims = next_tag(b, t.flags);
    t.name = next_tag(b, t.dims);
    t.data = next_tag(b, t.name);
    return t;
}

std::vector<uint8_t> level5_header() { return level5_file_header("MATLAB 5.0 MAT-file, damaged on purpose"); }

// A compressed file: the level-5 header, then one compressed element holding `element`
// (a whole miMATRIX element, tag included), with `extra` bytes appended to the stream.
std::vector<uint8_t> compressed_file(const std::vector<uint8_t>& element, size_t extra = 0) {
    uLongf length = compressBound(element.size());
    std::vector<uint8_t> stream(length);
    if (compress2(stream.data(), &length, element.data(), element.size(), 6) != Z_OK) {
        throw std::runtime_error("compress2 failed");
    }
    stream.resize(length + extra, 0x5A);
    std::vector<uint8_t> file = level5_header();
    append32(file, 15);
    append32(file, static_cast<uint32_t>(stream.size()));
    file.insert(file.end(), stream.begin(), stream.end());
    return file;
}

// The miMATRIX element inside a compressed file made by matio.
std::vector<uint8_t> inflated_element(const std::vector<uint8_t>& file) {
    z_stream z{};
    inflateInit(&z);
    std::vector<uint8_t> out(8);
    z.next_in = const_cast<Bytef*>(file.data() + 136);
    z.avail_in = static_cast<uInt>(file.size() - 136);
    z.next_out = out.data();
    z.avail_out = 8;
    inflate(&z, Z_SYNC_FLUSH);
    out.resize(8 + get32(out, 4));
    z.next_out = out.data() + 8;
    z.avail_out = static_cast<uInt>(out.size() - 8);
    inflate(&z, Z_FINISH);
    inflateEnd(&z);
    return out;
}

// A level-5 array element announcing `dims` of int16 samples (all that many bytes declared) but
// holding none of them.
std::vector<uint8_t> int16_header_only(const std::vector<uint32_t>& dims) {
    std::vector<uint8_t> m;
    for (uint32_t v : {6u, 8u, 10u, 0u, 5u, static_cast<uint32_t>(4 * dims.size())}) append32(m, v);
    for (uint32_t d : dims) append32(m, d);
    if (dims.size() % 2) append32(m, 0);
    append32(m, (4u << 16) | 1u);
    m.insert(m.end(), {'c', 'u', 'b', 'e'});
    uint64_t bytes = 2;
    for (uint32_t d : dims) bytes *= d;
    append32(m, 3);
    append32(m, static_cast<uint32_t>(bytes));
    std::vector<uint8_t> element;
    append32(element, 14);
    append32(element, static_cast<uint32_t>(m.size() + bytes));
    element.insert(element.end(), m.begin(), m.end());
    return element;
}

// A level 7.3 file whose first variable announces rows x columns x bands doubles that were
// never written: HDF5 allocates such a dataset late and reads fill values for it.
std::vector<uint8_t> hdf5_without_data(const std::string& scratch, hsize_t rows, hsize_t columns, hsize_t bands) {
    const std::string path = scratch + "/nodata.mat";
    const hid_t plist = H5Pcreate(H5P_FILE_CREATE);
    H5Pset_userblock(plist, 512);
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, plist, H5P_DEFAULT);
    const hsize_t dims[3] = {bands, columns, rows};  // HDF5 lists the slowest dimension first
    const hid_t space = H5Screate_simple(3, dims, nullptr);
    const hid_t create = H5Pcreate(H5P_DATASET_CREATE);
    const hsize_t chunk[3] = {1, 64, 64};
    H5Pset_chunk(create, 3, chunk);
    const hid_t set = H5Dcreate2(file, "cube", H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, create, H5P_DEFAULT);
    const hid_t stringType = H5Tcopy(H5T_C_S1);
    H5Tset_size(stringType, 6);
    const hid_t scalar = H5Screate(H5S_SCALAR);
    const hid_t attribute = H5Acreate2(set, "MATLAB_class", stringType, scalar, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(attribute, stringType, "double");
    H5Aclose(attribute);
    H5Sclose(scalar);
    H5Tclose(stringType);
    H5Dclose(set);
    H5Pclose(create);
    H5Sclose(space);
    H5Fclose(file);
    H5Pclose(plist);
    // The MAT header in the user block marks the file as level 7.3.
    std::vector<uint8_t> bytes = slurp(path);
    const std::vector<uint8_t> header = level5_header();
    std::memcpy(bytes.data(), header.data(), 128);
    bytes[124] = 0x00;
    bytes[125] = 0x02;
    return bytes;
}

}  // namespace

std::vector<uint8_t> level5_file_header(const std::string& text) {
    std::vector<uint8_t> h(128, ' ');
    std::memcpy(h.data(), text.data(), text.size() < 116 ? text.size() : 116);
    std::memset(h.data() + 116, 0, 8);
    h[124] = 0x00;
    h[125] = 0x01;
    h[126] = 'I';
    h[127] = 'M';
    return h;
}

IntactCube intact_cube(bool oneBand) {
    IntactCube cube;
    if (oneBand) cube.bands = 1;
    cube.values.resize(static_cast<size_t>(cube.rows) * cube.columns * cube.bands);
    for (size_t k = 0; k < cube.values.size(); ++k) cube.values[k] = static_cast<double>(k % 97) * 0.5 + 1.0;
    return cube;
}

const char* level_name(Level level) {
    switch (level) {
        case Level::kFour: return "v4";
        case Level::kFive: return "v5";
        case Level::kFiveCompressed: return "v5zlib";
        case Level::kSevenThree: return "v73";
    }
    return "";
}

std::vector<uint8_t> intact_file(Level level, const std::string& scratch) {
    IntactCube cube = intact_cube(level == Level::kFour);
    const std::string path = scratch + "/intact_" + level_name(level) + ".mat";
    const mat_ft version = level == Level::kFour ? MAT_FT_MAT4 : level == Level::kSevenThree ? MAT_FT_MAT73 : MAT_FT_MAT5;
    mat_t* mat = Mat_CreateVer(path.c_str(), nullptr, version);
    size_t dims[3] = {static_cast<size_t>(cube.rows), static_cast<size_t>(cube.columns), static_cast<size_t>(cube.bands)};
    matvar_t* var = Mat_VarCreate("cube", MAT_C_DOUBLE, MAT_T_DOUBLE, level == Level::kFour ? 2 : 3, dims,
                                  cube.values.data(), 0);
    const int written = Mat_VarWrite(mat, var, level == Level::kFiveCompressed ? MAT_COMPRESSION_ZLIB : MAT_COMPRESSION_NONE);
    Mat_VarFree(var);
    Mat_Close(mat);
    if (written != 0) throw std::runtime_error("matio could not write the intact cube");
    return slurp(path);
}

std::vector<DamagedFile> damaged_files(const std::string& scratch, int stride) {
    std::vector<DamagedFile> cases;
    auto add = [&](const std::string& name, Level level, std::vector<uint8_t> bytes, bool mayReadIntact = false) {
        cases.push_back({std::string(level_name(level)) + "_" + name, level, std::move(bytes), mayReadIntact});
    };
    const Level levels[] = {Level::kFour, Level::kFive, Level::kFiveCompressed, Level::kSevenThree};
    for (const Level level : levels) {
        const std::vector<uint8_t> intact = intact_file(level, scratch);
        const size_t size = intact.size();
        // Cut anywhere: in the headers, in the tags, in the data, one byte short.
        for (size_t cut : {size_t{1}, size_t{19}, size_t{20}, size_t{100}, size_t{127}, size_t{129}, size_t{136},
                           size_t{150}, size_t{200}, size_t{511}, size_t{600}, size / 3, size / 2, size - 100,
                           size - 8, size - 1}) {
            if (cut >= size || (level != Level::kFour && cut == 128)) continue;
            add("cut_at_" + std::to_string(cut), level, std::vector<uint8_t>(intact.begin(), intact.begin() + cut));
        }
        if (level == Level::kFiveCompressed) {
            // Every byte of the compressed element changed, one at a time, two ways.
            for (size_t at = 128; at < size; at += static_cast<size_t>(stride)) {
                for (const uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}}) {
                    std::vector<uint8_t> b = intact;
                    b[at] ^= mask;
                    add("byte_" + std::to_string(at) + "_xor_" + std::to_string(mask), level, std::move(b), true);
                }
            }
        }
        if (level == Level::kSevenThree) {
            // HDF5 keeps no checksum of plain samples: only the bytes around them are changed.
            const IntactCube cube = intact_cube(false);
            const auto* first = reinterpret_cast<const uint8_t*>(cube.values.data());
            const size_t dataBytes = cube.values.size() * sizeof(double);
            size_t data = 0;
            while (data + dataBytes <= size && std::memcmp(intact.data() + data, first, dataBytes) != 0) ++data;
            for (size_t at = 512; at < size; at += 89 * static_cast<size_t>(stride)) {
                if (at >= data && at < data + dataBytes) continue;
                std::vector<uint8_t> b = intact;
                b[at] ^= 0xFF;
                add("hdf5_byte_" + std::to_string(at), level, std::move(b), true);
            }
        }
        if (level == Level::kFour) {
            std::vector<uint8_t> b = intact;
            put32(b, 4, get32(b, 4) + 1);
            add("rows_beyond_the_data", level, std::move(b));
        }
        if (level == Level::kFive || level == Level::kFiveCompressed) {
            const bool compressed = level == Level::kFiveCompressed;
            const std::vector<uint8_t> element =
                compressed ? inflated_element(intact) : std::vector<uint8_t>(intact.begin() + 128, intact.end());
            const ArrayTags t = array_tags(element, 0);
            auto with = [&](const std::string& name, size_t at, uint32_t value) {
                std::vector<uint8_t> e = element;
                put32(e, at, value);
                std::vector<uint8_t> b = level5_header();
                if (compressed) {
                    b = compressed_file(e);
                } else {
                    b.insert(b.end(), e.begin(), e.end());
                }
                add(name, level, std::move(b));
            };
            with("one_row_more", t.dims + 8, get32(element, t.dims + 8) + 1);
            with("one_row_fewer", t.dims + 8, get32(element, t.dims + 8) - 1);
            with("one_column_more", t.dims + 12, get32(element, t.dims + 12) + 1);
            with("one_band_fewer", t.dims + 16, get32(element, t.dims + 16) - 1);
            with("data_bytes_short", t.data + 4, get32(element, t.data + 4) - 8);
            with("data_bytes_long", t.data + 4, get32(element, t.data + 4) + 8);
            with("element_bytes_long", 4, get32(element, 4) + 8);
            with("element_bytes_short", 4, get32(element, 4) - 8);
            with("data_type_int64", t.data, 12);
            add("huge_int16_2000x2000x193", level,
                compressed ? compressed_file(int16_header_only({2000, 2000, 193})) : [&] {
                    std::vector<uint8_t> b = level5_header();
                    const std::vector<uint8_t> e = int16_header_only({2000, 2000, 193});
                    b.insert(b.end(), e.begin(), e.end());
                    return b;
                }());
            if (compressed) {
                std::vector<uint8_t> b = intact;
                put32(b, 132, get32(b, 132) - 1);
                add("stream_bytes_short", level, std::move(b));
                add("bytes_after_the_stream", level, compressed_file(element, 4));
            }
        }
    }
    // Level 4 announcing 40000 x 40000 doubles in a few bytes.
    std::vector<uint8_t> v4;
    for (uint32_t v : {0u, 40000u, 40000u, 0u, 5u}) append32(v4, v);
    v4.insert(v4.end(), {'c', 'u', 'b', 'e', 0, 1, 2, 3});
    add("huge_40000x40000", Level::kFour, std::move(v4));
    // A later level-4 variable whose sizes wrap a 64-bit sum to 25 bytes, its own length.
    std::vector<uint8_t> wrapped = intact_file(Level::kFour, scratch);
    for (uint32_t v : {0u, 0x80000000u, 0x40000000u, 0u, 5u}) append32(wrapped, v);
    wrapped.insert(wrapped.end(), {'w', 'r', 'a', 'p', 0});
    add("later_variable_sizes_wrap", Level::kFour, std::move(wrapped));
    add("no_data_2000x2000x193", Level::kSevenThree, hdf5_without_data(scratch, 2000, 2000, 193));
    return cases;
}

std::string regex_literal(const std::string& text) {
    std::string pattern;
    for (const char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
        pattern += c;
    }
    return pattern;
}
