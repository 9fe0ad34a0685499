/*
 * Makes and reads back small files for the cube tests, and arranges the output streams and cleanup
 * of a death test's child process. MAT files go through matio directly or are laid out byte by
 * byte, and the hand-made builders return their bytes in memory for the caller to store with
 * write_bytes. The stream switches change the process's own descriptors and are not undone, so
 * they belong in the child.
 */
#include "cubeio_test_util.h"

#include "damaged_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// The list is built on first use. remove_at_exit touches it before registering the handler, so at
// exit the handler runs before the list is destroyed.
std::vector<std::string>& paths_to_remove() {
    static std::vector<std::string> paths;
    return paths;
}

void remove_registered_paths() {
    // The error_code overload reports a failure instead of throwing, since an exception leaving an
    // exit handler would terminate the process.
    std::error_code ec;
    for (const auto& p : paths_to_remove()) std::filesystem::remove_all(p, ec);
}

void put32(std::vector<uint8_t>& b, uint32_t v) {
    // Low byte first on any host: 0x01020304 is appended as 04 03 02 01.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

template <typename S>
void append_as_double(const void* data, size_t count, std::vector<double>& out) {
    const S* s = static_cast<const S*>(data);
    for (size_t k = 0; k < count; ++k) out.push_back(static_cast<double>(s[k]));
}

}  // namespace

void keep_only_stdout() {
    // Text still buffered would otherwise come out on the new targets after the switch.
    fflush(stdout);
    fflush(stderr);
    // The matcher reads standard error, so that descriptor is duplicated before it is pointed at
    // /dev/null; standard output then takes over the duplicate.
    const int matcherStream = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    dup2(matcherStream, STDOUT_FILENO);
}

void keep_only_stderr() {
    fflush(stdout);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
}

void remove_at_exit(const std::string& path) {
    // One handler serves all paths, so it is registered with the first path alone.
    if (paths_to_remove().empty()) std::atexit(remove_registered_paths);
    paths_to_remove().push_back(path);
}

bool write_mat(const std::string& path, const std::vector<matvar_t*>& variables, mat_ft version,
               matio_compression compression) {
    mat_t* mat = Mat_CreateVer(path.c_str(), nullptr, version);
    bool ok = mat != nullptr;
    for (matvar_t* v : variables) {
        // After a failure the later writes are skipped, but each variable is still freed.
        ok = ok && v && Mat_VarWrite(mat, v, compression) == 0;
        Mat_VarFree(v);
    }
    if (mat) Mat_Close(mat);
    return ok;
}

MatContent read_mat_directly(const std::string& path) {
    MatContent content;
    mat_t* mat = Mat_Open(path.c_str(), MAT_ACC_RDONLY);
    if (!mat) return content;
    content.version = Mat_GetVersion(mat);
    while (matvar_t* info = Mat_VarReadNextInfo(mat)) {
        if (content.variables == 0) {
            content.name = info->name ? info->name : "";
            content.classType = info->class_type;
            content.complex = info->isComplex != 0;
            content.compressed = info->compression == MAT_COMPRESSION_ZLIB;
            content.dims.assign(info->dims, info->dims + info->rank);
        }
        ++content.variables;
        Mat_VarFree(info);
    }
    // The header pass ran to the end of the file, so reading the first variable's data needs a
    // rewind.
    Mat_Rewind(mat);
    matvar_t* first = Mat_VarReadNext(mat);
    if (first && first->data && !first->isComplex) {
        const size_t count = first->nbytes / static_cast<size_t>(first->data_size);
        switch (first->data_type) {
            case MAT_T_DOUBLE: append_as_double<double>(first->data, count, content.values); break;
            case MAT_T_SINGLE: append_as_double<float>(first->data, count, content.values); break;
            case MAT_T_UINT16: append_as_double<uint16_t>(first->data, count, content.values); break;
            case MAT_T_UINT8: append_as_double<uint8_t>(first->data, count, content.values); break;
            // Another sample type leaves `values` empty, though the header fields are filled in.
            default: break;
        }
    }
    Mat_VarFree(first);
    Mat_Close(mat);
    return content;
}

std::vector<uint8_t> level5_double_header_only(const std::vector<uint32_t>& dims) {
    std::vector<uint8_t> file = level5_file_header("MATLAB 5.0 MAT-file, hand-made");
    std::vector<uint8_t> matrix;
    put32(matrix, 6);  // array flags: miUINT32, 8 bytes, class double
    put32(matrix, 8);
    put32(matrix, MAT_C_DOUBLE);
    put32(matrix, 0);
    put32(matrix, 5);  // dimensions: miINT32
    put32(matrix, static_cast<uint32_t>(4 * dims.size()));
    for (uint32_t d : dims) put32(matrix, d);
    // Elements are padded to 8 bytes: three dimensions take 12 bytes and need a zero word, four
    // take 16 and need none.
    if (dims.size() % 2) put32(matrix, 0);
    put32(matrix, (4u << 16) | 1u);  // name, small element of 4 miINT8
    matrix.insert(matrix.end(), {'c', 'u', 'b', 'e'});
    put32(matrix, 9);  // real part: miDOUBLE, no bytes
    put32(matrix, 0);
    put32(file, 14);  // miMATRIX
    put32(file, static_cast<uint32_t>(matrix.size()));
    file.insert(file.end(), matrix.begin(), matrix.end());
    return file;
}

std::vector<uint8_t> level4_double(int rows, int columns, int stored) {
    std::vector<uint8_t> file;
    put32(file, 0);  // little-endian, double, full matrix
    put32(file, static_cast<uint32_t>(rows));
    put32(file, static_cast<uint32_t>(columns));
    put32(file, 0);
    // The name length counts the terminating zero: four letters and one.
    put32(file, 5);
    file.insert(file.end(), {'c', 'u', 'b', 'e', 0});
    for (int k = 0; k < stored; ++k) {
        const double v = k + 0.5;
        const auto* p = reinterpret_cast<const uint8_t*>(&v);
        file.insert(file.end(), p, p + sizeof v);
    }
    return file;
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<int32_t> read_int32_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Bytes after the last whole value are dropped: 10 bytes give 2 values.
    std::vector<int32_t> values(raw.size() / sizeof(int32_t));
    std::memcpy(values.data(), raw.data(), values.size() * sizeof(int32_t));
    return values;
}

std::vector<uint8_t> to_bytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}
