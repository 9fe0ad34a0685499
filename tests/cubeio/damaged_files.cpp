/*
 * Builds MAT files that are damaged in chosen ways, the intact files they derive from, and large
 * cubes of zeros that take little work or disk space to make. damaged_files has matio write an
 * intact cube for each level, reads the bytes back and alters one copy per case, then adds the
 * cases of crafted_v73_files, whose HDF5 structure is unusual or patched. The cases are returned
 * as bytes in memory, while write_zero_cube leaves its files on disk and returns the path to open.
 * Scratch files are reused under fixed names, so two calls must not share a scratch directory at
 * the same time. Words are copied in host order, which gives the little-endian layout on a
 * little-endian host.
 */
#include "damaged_files.h"

#include <hdf5.h>
#include <matio.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Flushing first makes a failure of the buffered write show up in this test rather than in the
    // destructor, which would swallow it.
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// memcpy is used because `at` need not be aligned. The caller must ensure that four bytes exist
// there.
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

// A nonzero upper half of the first word marks a small element, whose tag and data share 8 bytes.
// Otherwise the data follows an 8-byte tag and is padded to a multiple of 8: 12 bytes of
// dimensions put the next tag at 8 + 16 = 24 bytes further on.
size_t next_tag(const std::vector<uint8_t>& b, size_t at) {
    const uint32_t first = get32(b, at);
    if (first >> 16) return at + 8;
    return at + 8 + ((get32(b, at + 4) + 7u) & ~7u);
}

ArrayTags array_tags(const std::vector<uint8_t>& b, size_t matrix) {
    ArrayTags t{};
    // The elements have no index, so each tag is found by stepping over the one before it,
    // starting after the array's own 8-byte tag.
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
    // compress2 has set `length` to the bytes really used, so this trims the spare room and adds
    // the extra bytes. They are counted in the element's size below and so lie inside the element,
    // after the end of the zlib stream.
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
    // The size is unknown until the element's own tag is inflated, so the first call yields just
    // those 8 bytes and the second the rest.
    std::vector<uint8_t> out(8);
    // The stream starts after the 128-byte file header and the 8-byte tag of the compressed
    // element.
    z.next_in = const_cast<Bytef*>(file.data() + 136);
    z.avail_in = static_cast<uInt>(file.size() - 136);
    z.next_out = out.data();
    z.avail_out = 8;
    inflate(&z, Z_SYNC_FLUSH);
    out.resize(8 + get32(out, 4));
    // The resize may have moved the buffer, so the output pointer is set again, behind the tag
    // already inflated.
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
    // The product is taken in 64 bits. For 2000 x 2000 x 193 it is 1,544,000,000 bytes, which
    // still fits the 32-bit size fields.
    uint64_t bytes = 2;
    for (uint32_t d : dims) bytes *= d;
    append32(m, 3);
    append32(m, static_cast<uint32_t>(bytes));
    std::vector<uint8_t> element;
    append32(element, 14);
    // The element's size includes the absent samples, so the announced sizes agree with each other
    // and the shortage shows only against the bytes present.
    append32(element, static_cast<uint32_t>(m.size() + bytes));
    element.insert(element.end(), m.begin(), m.end());
    return element;
}

// A level 7.3 file whose first variable announces rows x columns x bands doubles that were
// never written: HDF5 allocates such a dataset late and reads fill values for it.
std::vector<uint8_t> hdf5_without_data(const std::string& scratch, hsize_t rows, hsize_t columns, hsize_t bands) {
    const std::string path = scratch + "/nodata.mat";
    const hid_t plist = H5Pcreate(H5P_FILE_CREATE);
    // HDF5 leaves a user block at the start of the file alone, which makes room for the 128-byte
    // MAT header.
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
    // The file is read back from disk below, so the objects in it and the file itself must be
    // closed first for HDF5 to have written everything out.
    H5Fclose(file);
    H5Pclose(plist);
    // The MAT header in the user block marks the file as level 7.3.
    std::vector<uint8_t> bytes = slurp(path);
    const std::vector<uint8_t> header = level5_header();
    std::memcpy(bytes.data(), header.data(), 128);
    // The copied header carries version 0x0100. These two bytes, low one first, turn it into
    // 0x0200, so they must be set after the copy.
    bytes[124] = 0x00;
    bytes[125] = 0x02;
    return bytes;
}

// Puts the level 7.3 MAT header over the start of the user block of an HDF5 file.
std::vector<uint8_t> as_level73(const std::string& path) {
    std::vector<uint8_t> bytes = slurp(path);
    const std::vector<uint8_t> header = level5_header();
    // The header covers 128 of the user block's 512 bytes, so the HDF5 data behind the block is
    // untouched.
    std::memcpy(bytes.data(), header.data(), 128);
    bytes[124] = 0x00;
    bytes[125] = 0x02;
    return bytes;
}

// An existing file at `path` is truncated, which lets one scratch path serve many cases. The
// caller closes the returned handle.
hid_t create_with_user_block(const std::string& path) {
    const hid_t plist = H5Pcreate(H5P_FILE_CREATE);
    H5Pset_userblock(plist, 512);
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, plist, H5P_DEFAULT);
    H5Pclose(plist);
    return file;
}

void set_matlab_class(hid_t object, const char* name) {
    const hid_t stringType = H5Tcopy(H5T_C_S1);
    // The string type is as long as the name without its terminating zero, so the attribute holds
    // exactly the letters: 5 bytes for "uint8".
    H5Tset_size(stringType, strlen(name));
    const hid_t scalar = H5Screate(H5S_SCALAR);
    const hid_t attribute = H5Acreate2(object, "MATLAB_class", stringType, scalar, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(attribute, stringType, name);
    H5Aclose(attribute);
    H5Sclose(scalar);
    H5Tclose(stringType);
}

// The crafted cube: 20 rows, 18 columns, 8 bands of uint8, HDF5 order {8, 18, 20}.
constexpr hsize_t kCraftedDims[3] = {8, 18, 20};
constexpr size_t kCraftedCount = 8 * 18 * 20;

std::vector<uint8_t> crafted_values() {
    std::vector<uint8_t> v(kCraftedCount);
    // The values run 0, 7, 14 and so on to 245, then 1, and repeat after 251 samples, a period
    // that does not line up with rows, columns or chunks.
    for (size_t k = 0; k < v.size(); ++k) v[k] = static_cast<uint8_t>((k * 7) % 251);
    return v;
}

// One uint8 dataset "cube" of the crafted dimensions with `create` (and data unless `write`
// is false), in a level 7.3 file; `before` may add to the file first.
std::vector<uint8_t> crafted_dataset(const std::string& path, hid_t create, bool write = true,
                                     void (*before)(hid_t file, const std::string& path) = nullptr) {
    const hid_t file = create_with_user_block(path);
    if (before) before(file, path);
    const hid_t space = H5Screate_simple(3, kCraftedDims, nullptr);
    const hid_t set = H5Dcreate2(file, "cube", H5T_STD_U8LE, space, H5P_DEFAULT, create, H5P_DEFAULT);
    const std::vector<uint8_t> values = crafted_values();
    // A dataset with external or virtual storage is created with `write` false, because writing to
    // it would go through to the other file and replace the bytes there.
    if (write) H5Dwrite(set, H5T_NATIVE_UINT8, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
    set_matlab_class(set, "uint8");
    H5Dclose(set);
    H5Sclose(space);
    H5Fclose(file);
    return as_level73(path);
}

size_t find_bytes(const std::vector<uint8_t>& b, const std::vector<uint8_t>& pattern) {
    // Adding on the left avoids an unsigned difference that would wrap when the pattern is longer
    // than the file.
    for (size_t at = 0; at + pattern.size() <= b.size(); ++at)
        if (std::memcmp(b.data() + at, pattern.data(), pattern.size()) == 0) return at;
    // Stopping here keeps a patch from landing at an arbitrary offset when the layout is not the
    // expected one.
    throw std::runtime_error("pattern not found in the crafted file");
}

uint64_t get64(const std::vector<uint8_t>& b, size_t at) {
    uint64_t v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}

void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

// The chunk index (a version-1 B-tree leaf: "TREE", type 1, level 0) of the chunked crafted file.
struct ChunkIndex {
    size_t node;
    // Keys and child addresses alternate after a 24-byte node header, 40 + 8 bytes a pair: key 0
    // is at node + 24, child 0 at node + 64 and key 1 at node + 72.
    size_t key(size_t k) const { return node + 24 + k * (kKeyBytes + 8); }  // size, mask, 4 offsets
    size_t child(size_t k) const { return key(k) + kKeyBytes; }
    static constexpr size_t kKeyBytes = 8 + 4 * 8;
};

// The type byte 1 is part of the pattern because groups use "TREE" nodes too, with type 0. The
// first match is taken.
ChunkIndex chunk_index(const std::vector<uint8_t>& b) { return {find_bytes(b, {'T', 'R', 'E', 'E', 1, 0})}; }

// Where the layout message of the chunked crafted file keeps its chunk dimensions: after
// version 3, class 2 (chunked), 4 dimensions and the index's address (relative to the user block).
size_t chunk_dims_at(const std::vector<uint8_t>& b) {
    // The index address is part of the pattern, since three small bytes alone could match
    // elsewhere. A node at file offset 2512 is stored as 2000, in eight bytes with the low one
    // first. The result is the offset just behind the match, where the chunk dimensions start, 4
    // bytes each.
    std::vector<uint8_t> message = {3, 2, 4};
    const uint64_t index = chunk_index(b).node - 512;
    for (int k = 0; k < 8; ++k) message.push_back(static_cast<uint8_t>(index >> (8 * k)));
    return find_bytes(b, message) + message.size();
}

void append16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// `head`, then a hole up to `size` bytes: the file takes no room for its zeros.
void write_sparse(const std::string& path, const std::vector<uint8_t>& head, uint64_t size) {
    write_file(path, head);
    // `size` must be at least the length of `head`, as truncate would otherwise cut it. The added
    // range reads as zeros.
    if (truncate(path.c_str(), static_cast<off_t>(size)) != 0) throw std::runtime_error("cannot extend " + path);
}

// A level-5 miMATRIX element of int16 "Tessaline" up to its first sample, its tag included.
std::vector<uint8_t> int16_matrix_prefix(uint32_t rows, uint32_t columns, uint32_t bands) {
    // The first factor is widened so that the product is formed in 64 bits. The size fields below
    // hold 32 bits, so the samples and the 72 bytes before them must stay under 4 GiB.
    const uint64_t dataBytes = uint64_t{rows} * columns * bands * sizeof(int16_t);
    const char name[] = "Tessaline";
    std::vector<uint8_t> b;
    append32(b, 14);  // miMATRIX; its size is the 72 bytes of flags, dimensions, name and data tag, then the data
    // The 72 bytes are 16 for the flags, 24 for the dimensions, 24 for the name and 8 for the data
    // tag. The element's own tag is not counted.
    append32(b, static_cast<uint32_t>(72 + dataBytes));
    for (const uint32_t v : {6u, 8u, 10u, 0u}) append32(b, v);  // miUINT32 flags: class int16
    for (const uint32_t v : {5u, 12u, rows, columns, bands, 0u}) append32(b, v);  // miINT32 dimensions, padded
    append32(b, 1);  // miINT8 name, padded to 16
    append32(b, sizeof name - 1);
    b.insert(b.end(), name, name + sizeof name - 1);
    // Nine letters are followed by seven zeros, which keeps the data tag on an 8-byte boundary.
    b.resize(b.size() + 16 - (sizeof name - 1), 0);
    append32(b, 3);  // miINT16
    append32(b, static_cast<uint32_t>(dataBytes));
    return b;
}

// The zlib stream of `prefix` followed by `zeros` zero bytes, made without compressing every
// zero: after a full flush deflate starts afresh at a byte boundary, so one megabyte of zeros
// compresses to the same bytes every time, and those bytes are repeated.
std::vector<uint8_t> deflated_zeros(const std::vector<uint8_t>& prefix, uint64_t zeros) {
    constexpr size_t kChunk = size_t{1} << 20;
    if (zeros % kChunk != 0) throw std::runtime_error("the zeros must be whole megabytes");
    const std::vector<uint8_t> chunk(kChunk, 0);
    z_stream z{};
    if (deflateInit(&z, Z_BEST_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit failed");
    // The calls share one deflate stream, so their order decides the bytes that each returns.
    auto deflate_all = [&](const uint8_t* in, size_t bytes, int flush) {
        std::vector<uint8_t> out(deflateBound(&z, bytes) + 64);
        z.next_in = const_cast<Bytef*>(in);
        z.avail_in = static_cast<uInt>(bytes);
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const int status = deflate(&z, flush);
        // Finishing must report the end of the stream and a flush must report Z_OK. Input left
        // over would mean that the output buffer was too small and the bytes incomplete.
        if (status != (flush == Z_FINISH ? Z_STREAM_END : Z_OK) || z.avail_in != 0) throw std::runtime_error("deflate failed");
        out.resize(out.size() - z.avail_out);
        return out;
    };
    std::vector<uint8_t> stream = deflate_all(prefix.data(), prefix.size(), Z_FULL_FLUSH);
    // This output is dropped. The call is made to move the stream past the prefix, so that the
    // next chunk follows zeros as the repeated ones do.
    deflate_all(chunk.data(), kChunk, Z_FULL_FLUSH);
    // The second chunk's bytes, made in the state every later chunk meets.
    const std::vector<uint8_t> repeated = deflate_all(chunk.data(), kChunk, Z_FULL_FLUSH);
    // The last four bytes are zlib's checksum of the prefix and the two chunks it was given. They
    // do not fit the repeated stream and are replaced below.
    const std::vector<uint8_t> end = deflate_all(nullptr, 0, Z_FINISH);
    deflateEnd(&z);
    uLong adler = adler32(1, prefix.data(), static_cast<uInt>(prefix.size()));
    const uLong chunkAdler = adler32(1, chunk.data(), static_cast<uInt>(kChunk));
    for (uint64_t k = 0; k < zeros / kChunk; ++k) {
        stream.insert(stream.end(), repeated.begin(), repeated.end());
        // The checksums of two adjoining pieces are joined from their values and the second one's
        // length, so the zeros are scanned once however many megabytes there are.
        adler = adler32_combine(adler, chunkAdler, static_cast<z_off_t>(kChunk));
    }
    // The final empty block, then the Adler-32 of everything (big-endian) for zlib's own.
    stream.insert(stream.end(), end.begin(), end.end() - 4);
    for (const int shift : {24, 16, 8, 0}) stream.push_back(static_cast<uint8_t>(adler >> shift));
    return stream;
}

// A little-endian TIFF of `bands` 8-bit samples a pixel in one uncompressed strip, its samples a
// hole.
void write_sparse_tiff(const std::string& path, uint32_t height, uint32_t width, uint16_t bands) {
    // The header, the directory of eleven entries, then two lists of `bands` shorts before the strip.
    constexpr uint32_t kDirectoryAt = 8, kListsAt = 256;
    // Two lists of 2-byte entries take 4 bytes a band: with 193 bands the strip starts at 256 +
    // 772 = 1028. The directory ends at 8 + 2 + 11 * 12 + 4 = 146, well before the lists.
    const uint32_t stripAt = kListsAt + 4u * bands;
    struct Entry {
        uint16_t tag, type;  // type 3: SHORT, 4: LONG
        uint32_t count, value;  // a list's offset, or a SHORT in the value's first two bytes
    };
    // TIFF wants the entries in ascending tag order. A value of up to 4 bytes sits in the entry
    // itself, so two sample sizes are packed inline and three or more go to the list. The extra
    // samples number one less than the bands, so they move to their list from four bands on.
    const Entry entries[] = {{256, 4, 1, width},
                             {257, 4, 1, height},
                             {258, 3, bands, bands > 2 ? kListsAt : 8u | 8u << 16},  // 8 bits a sample
                             {259, 3, 1, 1},                                        // not compressed
                             {262, 3, 1, 1},                                        // black is zero
                             {273, 4, 1, stripAt},
                             {277, 3, 1, bands},
                             {278, 4, 1, height},
                             {279, 4, 1, height * width * bands},
                             {284, 3, 1, 1},  // samples of a pixel together
                             {338, 3, bands - 1u, bands > 3 ? kListsAt + 2u * bands : 0u}};  // extra: unspecified
    std::vector<uint8_t> b = {'I', 'I', 42, 0};
    append32(b, kDirectoryAt);
    append16(b, static_cast<uint16_t>(std::size(entries)));
    for (const Entry& e : entries) {
        append16(b, e.tag);
        append16(b, e.type);
        append32(b, e.count);
        append32(b, e.value);
    }
    // A zero offset ends the chain of directories.
    append32(b, 0);
    b.resize(kListsAt, 0);
    for (uint16_t k = 0; k < bands; ++k) append16(b, 8);
    // The zeros up to the strip are also the second list, where zero marks an extra sample as
    // unspecified.
    b.resize(stripAt, 0);
    write_sparse(path, b, stripAt + uint64_t{height} * width * bands);
}

}  // namespace

std::vector<DamagedFile> crafted_v73_files(const std::string& scratch) {
    std::vector<DamagedFile> cases;
    auto add = [&](const std::string& name, std::vector<uint8_t> bytes) {
        // The last field is false for these cases, whereas damaged_files passes true for its
        // single-byte changes.
        cases.push_back({"v73_" + name, Level::kSevenThree, std::move(bytes), false});
    };
    const std::string path = scratch + "/crafted.mat";
    // Samples kept in another file: known bytes, which must never become a cube.
    std::vector<uint8_t> secret(kCraftedCount);
    for (size_t k = 0; k < secret.size(); ++k) secret[k] = kSecretBytes[k % (sizeof kSecretBytes - 1)];
    // The temporary stream is closed at the end of this statement, so the samples are on disk
    // before the dataset that refers to them is made.
    std::ofstream(external_samples_path(scratch), std::ios::binary)
        .write(reinterpret_cast<const char*>(secret.data()), static_cast<std::streamsize>(secret.size()));
    hid_t create = H5Pcreate(H5P_DATASET_CREATE);
    // The external range starts at byte 0 and covers the whole dataset, 2880 bytes, as HDF5 needs
    // for a dataset of fixed size.
    H5Pset_external(create, external_samples_path(scratch).c_str(), 0, secret.size());
    add("external_storage", crafted_dataset(path, create, false));
    H5Pclose(create);
    // A virtual dataset made from a dataset of another file, and links to elsewhere.
    const std::string source = scratch + "/source.h5";
    const hid_t sourceFile = H5Fcreate(source.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    const hid_t space = H5Screate_simple(3, kCraftedDims, nullptr);
    const hid_t sourceSet = H5Dcreate2(sourceFile, "cube", H5T_STD_U8LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    H5Dwrite(sourceSet, H5T_NATIVE_UINT8, H5S_ALL, H5S_ALL, H5P_DEFAULT, secret.data());
    set_matlab_class(sourceSet, "uint8");
    H5Dclose(sourceSet);
    H5Fclose(sourceFile);
    create = H5Pcreate(H5P_DATASET_CREATE);
    // The same dataspace describes both sides, so the whole of "/cube" in the source file maps
    // onto the whole dataset. It therefore stays open until after this case.
    H5Pset_virtual(create, space, source.c_str(), "/cube", space);
    add("virtual_dataset", crafted_dataset(path, create, false));
    H5Pclose(create);
    H5Sclose(space);
    for (const bool external : {true, false}) {
        const hid_t file = create_with_user_block(path);
        if (external) {
            // The file then holds no dataset of its own: the name "cube" leads to the source file.
            H5Lcreate_external(source.c_str(), "/cube", file, "cube", H5P_DEFAULT, H5P_DEFAULT);
        } else {
            const hid_t group = H5Gcreate2(file, "hidden", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
            const hid_t shape = H5Screate_simple(3, kCraftedDims, nullptr);
            const hid_t set = H5Dcreate2(group, "cube", H5T_STD_U8LE, shape, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
            const std::vector<uint8_t> values = crafted_values();
            H5Dwrite(set, H5T_NATIVE_UINT8, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
            set_matlab_class(set, "uint8");
            H5Dclose(set);
            H5Sclose(shape);
            H5Gclose(group);
            // Here the samples are in the same file, but the root's "cube" is a path to them and
            // not the dataset itself.
            H5Lcreate_soft("/hidden/cube", file, "cube", H5P_DEFAULT, H5P_DEFAULT);
        }
        H5Fclose(file);
        add(external ? "external_link" : "soft_link", as_level73(path));
    }
    // Filters that MATLAB does not write, on chunks of {4, 9, 10}.
    const hsize_t chunk[3] = {4, 9, 10};
    for (const char* filter : {"fletcher32", "nbit", "scaleoffset"}) {
        create = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(create, 3, chunk);
        if (std::string(filter) == "fletcher32") H5Pset_fletcher32(create);
        if (std::string(filter) == "nbit") H5Pset_nbit(create);
        if (std::string(filter) == "scaleoffset") H5Pset_scaleoffset(create, H5Z_SO_INT, H5Z_SO_INT_MINBITS_DEFAULT);
        // Real samples are written through the filter, so the filter is what sets these files
        // apart from a plain chunked one.
        add(std::string("filter_") + filter, crafted_dataset(path, create));
        H5Pclose(create);
    }
    // The chunk index and the chunk dimensions changed: 2 x 2 x 2 chunks of 360 bytes.
    create = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(create, 3, chunk);
    const std::vector<uint8_t> chunked = crafted_dataset(path, create);
    H5Pclose(create);
    // The offsets are found once in the unpatched file. They hold for each copy because the
    // patches overwrite bytes in place and never change the length.
    const ChunkIndex index = chunk_index(chunked);
    auto patched = [&](const std::string& name, auto change) {
        std::vector<uint8_t> b = chunked;
        change(b);
        add(name, std::move(b));
    };
    // The entry count follows the signature, the type and the level, at offset 6. The eighth
    // entry's bytes stay in place but are no longer counted.
    patched("chunk_missing", [&](std::vector<uint8_t>& b) { b[index.node + 6] = 7; });  // 7 of the 8 entries
    // Adding 8 skips the chunk's size and filter mask, and 16 more skips the band and column
    // offsets, which leaves the row offset.
    patched("chunk_off_the_grid", [&](std::vector<uint8_t>& b) { put64(b, index.key(1) + 8 + 16, 5); });  // row 5, not 10
    patched("chunk_repeated", [&](std::vector<uint8_t>& b) {
        std::memcpy(b.data() + index.key(1) + 8, b.data() + index.key(0) + 8, 32);  // the offsets of chunk 0 twice
    });
    // Addresses count from the end of the user block, so the file's length used as an address
    // points 512 bytes past the end of the file.
    patched("chunk_beyond_the_file", [&](std::vector<uint8_t>& b) { put64(b, index.child(2), b.size()); });
    // The mask says that the first filter was skipped for this chunk, though the dataset has no
    // filters.
    patched("chunk_filters_skipped", [&](std::vector<uint8_t>& b) { put32(b, index.key(3) + 4, 1); });
    // Half of the 360 bytes that an unfiltered chunk holds.
    patched("chunk_size_short", [&](std::vector<uint8_t>& b) { put32(b, index.key(4), 180); });
    // Chunk 5 now starts 8 bytes into chunk 4, so the two share 352 bytes.
    patched("chunk_overlaps_another", [&](std::vector<uint8_t>& b) { put64(b, index.child(5), get64(b, index.child(4)) + 8); });
    const size_t dims = chunk_dims_at(chunked);
    patched("chunk_larger_than_the_data", [&](std::vector<uint8_t>& b) { put32(b, dims, 16); });  // 16 bands of 8
    patched("chunk_dims_not_matching", [&](std::vector<uint8_t>& b) { put32(b, dims + 4, 6); });  // columns 6, not 9
    return cases;
}

std::string external_samples_path(const std::string& scratch) { return scratch + "/external_samples.bin"; }

std::vector<uint8_t> zero_cube_v73(const std::string& scratch, hsize_t rows, hsize_t columns, hsize_t bands) {
    const std::string path = scratch + "/zeros.mat";
    const hid_t file = create_with_user_block(path);
    // A chunk is exactly one band, which is what lets a single compressed stream stand for each of
    // them.
    const hsize_t dims[3] = {bands, columns, rows}, chunk[3] = {1, columns, rows};
    const hid_t space = H5Screate_simple(3, dims, nullptr);
    const hid_t create = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(create, 3, chunk);
    H5Pset_deflate(create, 9);
    const hid_t set = H5Dcreate2(file, "cube", H5T_STD_U8LE, space, H5P_DEFAULT, create, H5P_DEFAULT);
    // One band of zeros compressed once, stored as every band.
    const std::vector<uint8_t> band(rows * columns, 0);
    uLongf length = compressBound(band.size());
    std::vector<uint8_t> stream(length);
    if (compress2(stream.data(), &length, band.data(), band.size(), 9) != Z_OK) throw std::runtime_error("compress2 failed");
    for (hsize_t b = 0; b < bands; ++b) {
        const hsize_t offset[3] = {b, 0, 0};
        // This call bypasses the filters, so the bytes must already be what the deflate filter
        // would have made, a zlib stream. The mask 0 declares that no filter was skipped, and the
        // offset must be a chunk's first corner.
        H5Dwrite_chunk(set, H5P_DEFAULT, 0, offset, length, stream.data());
    }
    set_matlab_class(set, "uint8");
    H5Dclose(set);
    H5Pclose(create);
    H5Sclose(space);
    H5Fclose(file);
    return as_level73(path);
}

std::vector<uint8_t> level5_file_header(const std::string& text) {
    std::vector<uint8_t> h(128, ' ');
    // Text beyond 116 bytes is cut and shorter text keeps the blanks behind it. The 8 bytes that
    // follow are cleared, so they hold no subsystem data offset.
    std::memcpy(h.data(), text.data(), text.size() < 116 ? text.size() : 116);
    std::memset(h.data() + 116, 0, 8);
    // Version 0x0100 with the low byte first; the letters "IM" tell a reader that the file is
    // little-endian.
    h[124] = 0x00;
    h[125] = 0x01;
    h[126] = 'I';
    h[127] = 'M';
    return h;
}

IntactCube intact_cube(bool oneBand) {
    IntactCube cube;
    // Level 4 stores two-dimensional matrices, so its cube has a single band.
    if (oneBand) cube.bands = 1;
    cube.values.resize(static_cast<size_t>(cube.rows) * cube.columns * cube.bands);
    // The values go from 1.0 to 49.0 in steps of 0.5 and start again after 97 samples: k = 100
    // gives 3 * 0.5 + 1 = 2.5. They are exact in binary and never zero, so a sample that was not
    // read stands out from a zero-filled buffer.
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
    // Level 7.3 is written uncompressed as well, and damaged_files relies on that to find the
    // samples by their bytes.
    const int written = Mat_VarWrite(mat, var, level == Level::kFiveCompressed ? MAT_COMPRESSION_ZLIB : MAT_COMPRESSION_NONE);
    Mat_VarFree(var);
    Mat_Close(mat);
    // The result is checked after the variable and the file are released, so the exception leaks
    // neither. Closing also comes before the file is read back.
    if (written != 0) throw std::runtime_error("matio could not write the intact cube");
    return slurp(path);
}

// `stride` thins out the single-byte changes: 1 tries each byte of the compressed element, larger
// values skip some. It must be positive, or the loops would not advance.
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
            // For a file under 100 bytes `size - 100` wraps to a huge number and is dropped here
            // too. A cut at 128 would leave the bare file header, which is a complete file without
            // variables.
            if (cut >= size || (level != Level::kFour && cut == 128)) continue;
            add("cut_at_" + std::to_string(cut), level, std::vector<uint8_t>(intact.begin(), intact.begin() + cut));
        }
        if (level == Level::kFiveCompressed) {
            // Every byte of the compressed element changed, one at a time, two ways.
            for (size_t at = 128; at < size; at += static_cast<size_t>(stride)) {
                for (const uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}}) {
                    std::vector<uint8_t> b = intact;
                    b[at] ^= mask;
                    // A changed byte need not alter the decoded samples, so these cases pass true
                    // for mayReadIntact.
                    add("byte_" + std::to_string(at) + "_xor_" + std::to_string(mask), level, std::move(b), true);
                }
            }
        }
        if (level == Level::kSevenThree) {
            // HDF5 keeps no checksum of plain samples: only the bytes around them are changed.
            const IntactCube cube = intact_cube(false);
            const auto* first = reinterpret_cast<const uint8_t*>(cube.values.data());
            const size_t dataBytes = cube.values.size() * sizeof(double);
            // The samples are located by comparing bytes, and the loop below steps over that
            // range, as a change there would merely give other valid numbers.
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
            // The row count is the second word of a level-4 header. One more row announces one
            // more double for each column than the file holds.
            put32(b, 4, get32(b, 4) + 1);
            add("rows_beyond_the_data", level, std::move(b));
        }
        if (level == Level::kFive || level == Level::kFiveCompressed) {
            const bool compressed = level == Level::kFiveCompressed;
            // Both level-5 forms are reduced to the same plain element, so the edits below use the
            // same offsets for either.
            const std::vector<uint8_t> element =
                compressed ? inflated_element(intact) : std::vector<uint8_t>(intact.begin() + 128, intact.end());
            const ArrayTags t = array_tags(element, 0);
            // Changes one word and wraps the element again. The compressed form is deflated anew,
            // so its checksum matches and the fault lies in the MAT fields alone.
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
            // Behind the 8-byte tag the dimensions follow as rows, columns and bands, at offsets
            // 8, 12 and 16.
            with("one_row_more", t.dims + 8, get32(element, t.dims + 8) + 1);
            with("one_row_fewer", t.dims + 8, get32(element, t.dims + 8) - 1);
            with("one_column_more", t.dims + 12, get32(element, t.dims + 12) + 1);
            with("one_band_fewer", t.dims + 16, get32(element, t.dims + 16) - 1);
            // The second word of a tag is its byte count, and 8 bytes are one double. The
            // neighbouring sizes are left as they were, so they disagree with it.
            with("data_bytes_short", t.data + 4, get32(element, t.data + 4) - 8);
            with("data_bytes_long", t.data + 4, get32(element, t.data + 4) + 8);
            with("element_bytes_long", 4, get32(element, 4) + 8);
            with("element_bytes_short", 4, get32(element, 4) - 8);
            // An int64 is as wide as a double, so all sizes still agree and the type is the one
            // thing changed.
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
                // Offset 132 is the byte count in the compressed element's tag. One less leaves
                // the last byte of the stream's checksum outside the element.
                put32(b, 132, get32(b, 132) - 1);
                add("stream_bytes_short", level, std::move(b));
                add("bytes_after_the_stream", level, compressed_file(element, 4));
            }
        }
    }
    // Level 4 announcing 40000 x 40000 doubles in a few bytes.
    std::vector<uint8_t> v4;
    // The announced samples would take 12,800,000,000 bytes, more than 32 bits can count, while
    // three bytes follow the name.
    for (uint32_t v : {0u, 40000u, 40000u, 0u, 5u}) append32(v4, v);
    v4.insert(v4.end(), {'c', 'u', 'b', 'e', 0, 1, 2, 3});
    add("huge_40000x40000", Level::kFour, std::move(v4));
    // A later level-4 variable whose sizes wrap a 64-bit sum to 25 bytes, its own length.
    std::vector<uint8_t> wrapped = intact_file(Level::kFour, scratch);
    // 2^31 rows by 2^30 columns of 8 bytes make 2^64, which is 0 in 64 bits, so the 20-byte header
    // and 5-byte name are all that remains of the sum. The intact variable stays in front.
    for (uint32_t v : {0u, 0x80000000u, 0x40000000u, 0u, 5u}) append32(wrapped, v);
    wrapped.insert(wrapped.end(), {'w', 'r', 'a', 'p', 0});
    add("later_variable_sizes_wrap", Level::kFour, std::move(wrapped));
    add("no_data_2000x2000x193", Level::kSevenThree, hdf5_without_data(scratch, 2000, 2000, 193));
    for (DamagedFile& c : crafted_v73_files(scratch)) cases.push_back(std::move(c));
    return cases;
}

std::string regex_literal(const std::string& text) {
    std::string pattern;
    for (const char c : text) {
        // Characters with a meaning in a regular expression get a backslash, so "a.mat" becomes
        // "a\.mat" and matches just itself.
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
        pattern += c;
    }
    return pattern;
}

const char* zero_cube_name(ZeroCube format) {
    switch (format) {
        case ZeroCube::kMatCompressed: return "compressed MAT";
        case ZeroCube::kMatPlain: return "plain MAT";
        case ZeroCube::kMatLevel4: return "level-4 MAT";
        case ZeroCube::kEnvi: return "ENVI";
        case ZeroCube::kTiff: return "TIFF";
    }
    return "";
}

std::string write_zero_cube(ZeroCube format, const std::string& dir, uint32_t rows, uint32_t columns,
                            uint32_t bands) {
    const uint64_t count = uint64_t{rows} * columns * bands;
    std::vector<uint8_t> head;
    switch (format) {
        case ZeroCube::kMatCompressed: {
            // deflated_zeros takes whole megabytes, so count * 2 must be a multiple of 1,048,576
            // or it throws: 1024 x 512 x 1 is the smallest size that fits.
            const std::vector<uint8_t> stream =
                deflated_zeros(int16_matrix_prefix(rows, columns, bands), count * sizeof(int16_t));
            head = level5_file_header("MATLAB 5.0 MAT-file, zeros");
            append32(head, 15);  // miCOMPRESSED
            append32(head, static_cast<uint32_t>(stream.size()));
            head.insert(head.end(), stream.begin(), stream.end());
            write_file(dir + "/zeros.mat", head);
            return dir + "/zeros.mat";
        }
        case ZeroCube::kMatPlain: {
            head = level5_file_header("MATLAB 5.0 MAT-file, zeros");
            const std::vector<uint8_t> prefix = int16_matrix_prefix(rows, columns, bands);
            head.insert(head.end(), prefix.begin(), prefix.end());
            write_sparse(dir + "/zeros.mat", head, head.size() + count * sizeof(int16_t));
            return dir + "/zeros.mat";
        }
        case ZeroCube::kMatLevel4: {
            // Type 0: little-endian doubles, a full real matrix; the name with its terminating zero.
            for (const uint32_t v : {0u, rows, columns * bands, 0u, 10u}) append32(head, v);
            head.insert(head.end(), {'T', 'e', 's', 's', 'a', 'l', 'i', 'n', 'e', 0});
            write_sparse(dir + "/zeros.mat", head, head.size() + count * sizeof(double));
            return dir + "/zeros.mat";
        }
        case ZeroCube::kEnvi: {
            const std::string text = "ENVI\nsamples = " + std::to_string(columns) + "\nlines = " +
                                     std::to_string(rows) + "\nbands = " + std::to_string(bands) +
                                     "\ndata type = 5\ninterleave = bsq\nbyte order = 0\n";
            write_file(dir + "/zeros.hdr", std::vector<uint8_t>(text.begin(), text.end()));
            // The head is empty, so the sample file is one hole of 8 bytes a sample, matching data
            // type 5 in the header.
            write_sparse(dir + "/zeros.img", {}, count * sizeof(double));
            return dir + "/zeros.hdr";
        }
        case ZeroCube::kTiff:
            // TIFF keeps the samples per pixel in 16 bits, so `bands` must not exceed 65535.
            write_sparse_tiff(dir + "/zeros.tif", rows, columns, static_cast<uint16_t>(bands));
            return dir + "/zeros.tif";
    }
    return "";
}
