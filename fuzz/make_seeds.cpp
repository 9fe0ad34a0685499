// Writes the seed corpus: small cubes of several classes as MAT level 4, 5, compressed 5 and
// 7.3 files, one written by our own writer, and at each level a map before the cube (into
// <dir>/mat); level 7.3 files alone, contiguous and chunked, deflated, shuffled, big-endian, the
// class as h5py writes it (into <dir>/mat73); and raw cube files (into <dir>/raw).
#include <hdf5.h>
#include <matio.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "readmat_libmatio.h"

namespace {

// Builds one variable named "cube" in memory and has matio write it at the given level. S must be
// the C type that dataType names, because matio takes the samples through an untyped pointer. The
// class may differ from it, as in the seed that declares class double over uint8 samples.
template <typename S>
bool write_one(const std::string& path, mat_ft version, matio_compression compression, matio_classes classType,
               matio_types dataType, std::vector<size_t> dims, int flags = 0) {
    size_t count = 1;
    for (size_t d : dims) count *= d;
    std::vector<S> values(count);
    // The values stay within 0 to 100, so they fit every S used here. As 37 and 101 share no
    // factor, they repeat only after 101 samples (0, 37, 74, 10, ...), and the largest cube passed
    // in has 60, so no two of its samples are equal.
    for (size_t k = 0; k < count; ++k) values[k] = static_cast<S>((k * 37) % 101);
    mat_t* mat = Mat_CreateVer(path.c_str(), nullptr, version);
    if (!mat) return false;
    matvar_t* var = Mat_VarCreate("cube", classType, dataType, static_cast<int>(dims.size()), dims.data(),
                                  values.data(), flags);
    // matio returns 0 on success. A failed create leaves var null, which Mat_VarFree accepts, so
    // both outcomes share the same cleanup.
    const bool ok = var && Mat_VarWrite(mat, var, compression) == 0;
    Mat_VarFree(var);
    Mat_Close(mat);
    return ok;
}

// A 2-D map "band", then the cube "cube": a variable sought by name past another.
bool write_two(const std::string& path, mat_ft version, matio_compression compression) {
    std::vector<size_t> mapDims = {3, 4}, cubeDims = {4, 3, 2};
    // Level 4 holds two-dimensional matrices only, so its cube is 4 x 3; at the other levels it is
    // 4 x 3 x 2 and uses all 24 values.
    if (version == MAT_FT_MAT4) cubeDims.pop_back();
    std::vector<double> values(24);
    for (size_t k = 0; k < values.size(); ++k) values[k] = static_cast<double>((k * 37) % 101);
    mat_t* mat = Mat_CreateVer(path.c_str(), nullptr, version);
    if (!mat) return false;
    bool ok = true;
    for (const auto& [name, dims] : {std::pair<const char*, std::vector<size_t>*>{"band", &mapDims}, {"cube", &cubeDims}}) {
        matvar_t* var = Mat_VarCreate(name, MAT_C_DOUBLE, MAT_T_DOUBLE, static_cast<int>(dims->size()), dims->data(),
                                      values.data(), 0);
        // Once a write has failed, a later variable is still created and freed but no longer
        // written, and the file is closed either way.
        ok = ok && var && Mat_VarWrite(mat, var, compression) == 0;
        Mat_VarFree(var);
    }
    Mat_Close(mat);
    return ok;
}

// Our writer's stream is cut into pieces that the reader inflates apart, a path of its own.
bool write_ours(const std::string& path, int rows, int columns, int bands) {
    std::vector<float> cube(static_cast<size_t>(rows) * columns * bands);
    for (size_t k = 0; k < cube.size(); ++k) cube[k] = static_cast<float>((k * 37) % 101);
    exportMATFile(path.c_str(), cube.data(), rows, columns, bands);
    FILE* file = fopen(path.c_str(), "rb");
    return file && fclose(file) == 0;
}

// A level 7.3 file made with HDF5 directly: storage that matio does not write but MATLAB may
// (shuffled before deflate) or that other writers make (big-endian samples, the class as a
// variable-length string as h5py writes it).
bool write_hdf5(const std::string& path, hid_t fileType, const char* matlabClass, bool shuffled,
                bool variableLengthClass = false) {
    const hid_t fileCreate = H5Pcreate(H5P_FILE_CREATE);
    // HDF5 leaves a user block untouched and takes 512 bytes as its smallest size. It must be
    // reserved at creation, for the 128-byte MAT header written at the end.
    H5Pset_userblock(fileCreate, 512);
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, fileCreate, H5P_DEFAULT);
    // HDF5 lists the slowest index first, the reverse of MATLAB, so this is a 4 x 5 x 3 cube
    // there. The chunks number 2 x 2 x 1 = 4, and the last ones along the first two directions
    // extend past the data, so partly filled chunks are covered too.
    const hsize_t dims[3] = {3, 5, 4}, chunk[3] = {2, 3, 4};
    const hid_t space = H5Screate_simple(3, dims, nullptr);
    const hid_t create = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(create, 3, chunk);
    // Filters run in the order they are added, so shuffle has to be set before deflate to regroup
    // the bytes ahead of compression.
    if (shuffled) H5Pset_shuffle(create);
    H5Pset_deflate(create, 6);
    const hid_t set = H5Dcreate2(file, "cube", fileType, space, H5P_DEFAULT, create, H5P_DEFAULT);
    int32_t values[3 * 5 * 4];
    for (int k = 0; k < 3 * 5 * 4; ++k) values[k] = (k * 37) % 101;
    // Memory holds native int32 whatever fileType is; HDF5 converts while writing, and values up
    // to 100 fit each type used. A create that failed above hands on an invalid handle, which
    // makes this call fail, so ok covers those steps as well.
    bool ok = H5Dwrite(set, H5T_NATIVE_INT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, values) >= 0;
    const hid_t text = H5Tcopy(H5T_C_S1);
    // The fixed length has no room for a terminating zero: "uint16" takes 6 bytes.
    H5Tset_size(text, variableLengthClass ? H5T_VARIABLE : strlen(matlabClass));
    if (variableLengthClass) H5Tset_cset(text, H5T_CSET_UTF8);
    const hid_t scalar = H5Screate(H5S_SCALAR);
    const hid_t attribute = H5Acreate2(set, "MATLAB_class", text, scalar, H5P_DEFAULT, H5P_DEFAULT);
    // For a variable-length string HDF5 expects the address of a char pointer, for a fixed-length
    // one the characters themselves.
    ok = ok && (variableLengthClass ? H5Awrite(attribute, text, &matlabClass) : H5Awrite(attribute, text, matlabClass)) >= 0;
    H5Aclose(attribute);
    H5Sclose(scalar);
    H5Tclose(text);
    H5Dclose(set);
    H5Pclose(create);
    H5Sclose(space);
    // H5Fclose stands first so that it runs even when ok is already false. The file must be closed
    // before the header is written through stdio below.
    ok = H5Fclose(file) >= 0 && ok;
    H5Pclose(fileCreate);
    // The MAT header in the user block marks the file as level 7.3.
    char header[128];
    // Layout of the 128 bytes: 116 of text padded with spaces, 8 of subsystem offset set to zero,
    // 2 of version and 2 of byte-order mark.
    memset(header, ' ', sizeof header);
    memcpy(header, "MATLAB 7.3 MAT-file", 19);
    memset(header + 116, 0, 8);
    // The version is 0x0200, low byte first, and "IM" is the mark of a little-endian file.
    header[124] = 0x00;
    header[125] = 0x02;
    header[126] = 'I';
    header[127] = 'M';
    // Mode "r+b" overwrites the start in place; "wb" would empty the file and lose the dataset.
    FILE* out = fopen(path.c_str(), "r+b");
    return ok && out && fwrite(header, 1, sizeof header, out) == sizeof header && fclose(out) == 0;
}

// Writes three int32 values (bands, columns, rows) and then the samples, all in the host's byte
// order. Each sample's value is its own index in the file. A cube of 4 bands, 3 columns and 2 rows
// takes 12 + 24 * 4 = 108 bytes.
bool write_raw(const std::string& path, int32_t bands, int32_t columns, int32_t rows) {
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) return false;
    const int32_t header[3] = {bands, columns, rows};
    fwrite(header, sizeof header[0], 3, file);
    for (int32_t k = 0; k < bands * columns * rows; ++k) fwrite(&k, sizeof k, 1, file);
    return fclose(file) == 0;
}

}  // namespace

// The subdirectories mat, mat73 and raw must already exist under the given directory, since
// nothing here creates them.
int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "Use: make_seeds <corpus directory>\n");
        return 1;
    }
    const std::string mat = std::string(argv[1]) + "/mat/", mat73 = std::string(argv[1]) + "/mat73/",
                      raw = std::string(argv[1]) + "/raw/";
    const mat_ft v4 = MAT_FT_MAT4, v5 = MAT_FT_MAT5, v73 = MAT_FT_MAT73;
    const matio_compression plain = MAT_COMPRESSION_NONE, zlib = MAT_COMPRESSION_ZLIB;
    // The chain stops at the first seed that fails; those written before it stay on disk. Raw file
    // names give rows x columns x bands, the reverse of write_raw's arguments.
    bool ok = write_one<double>(mat + "v4_double.mat", v4, plain, MAT_C_DOUBLE, MAT_T_DOUBLE, {3, 4}) &&
              write_one<double>(mat + "v5_double_3d.mat", v5, plain, MAT_C_DOUBLE, MAT_T_DOUBLE, {3, 4, 2}) &&
              write_one<uint8_t>(mat + "v5_double_as_uint8.mat", v5, plain, MAT_C_DOUBLE, MAT_T_UINT8, {2, 5}) &&
              write_one<int16_t>(mat + "v5_int16.mat", v5, plain, MAT_C_INT16, MAT_T_INT16, {4, 3, 3}) &&
              write_one<uint8_t>(mat + "v5_logical.mat", v5, plain, MAT_C_UINT8, MAT_T_UINT8, {2, 2}, MAT_F_LOGICAL) &&
              write_one<double>(mat + "v5z_double_3d.mat", v5, zlib, MAT_C_DOUBLE, MAT_T_DOUBLE, {5, 4, 3}) &&
              write_one<float>(mat + "v5z_single.mat", v5, zlib, MAT_C_SINGLE, MAT_T_SINGLE, {6, 2}) &&
              write_one<uint16_t>(mat + "v5z_uint16_3d.mat", v5, zlib, MAT_C_UINT16, MAT_T_UINT16, {3, 3, 4}) &&
              write_one<int64_t>(mat + "v5z_int64.mat", v5, zlib, MAT_C_INT64, MAT_T_INT64, {2, 3}) &&
              write_one<double>(mat + "v73_double_3d.mat", v73, plain, MAT_C_DOUBLE, MAT_T_DOUBLE, {3, 2, 2}) &&
              write_one<int32_t>(mat + "v73_int32.mat", v73, plain, MAT_C_INT32, MAT_T_INT32, {2, 4}) &&
              write_one<double>(mat + "v73z_double.mat", v73, zlib, MAT_C_DOUBLE, MAT_T_DOUBLE, {4, 4}) &&
              write_ours(mat + "ours_4x3x5.mat", 4, 3, 5) && write_two(mat + "v4_band_then_cube.mat", v4, plain) &&
              write_two(mat + "v5_band_then_cube.mat", v5, plain) && write_two(mat + "v5z_band_then_cube.mat", v5, zlib) &&
              write_two(mat + "v73_band_then_cube.mat", v73, plain) &&
              write_one<double>(mat73 + "double_3d.mat", v73, plain, MAT_C_DOUBLE, MAT_T_DOUBLE, {3, 2, 2}) &&
              write_one<int16_t>(mat73 + "z_int16_3d.mat", v73, zlib, MAT_C_INT16, MAT_T_INT16, {4, 3, 3}) &&
              write_one<float>(mat73 + "z_single.mat", v73, zlib, MAT_C_SINGLE, MAT_T_SINGLE, {6, 2}) &&
              write_one<uint8_t>(mat73 + "logical.mat", v73, plain, MAT_C_UINT8, MAT_T_UINT8, {2, 2}, MAT_F_LOGICAL) &&
              write_hdf5(mat73 + "shuffled_uint16.mat", H5T_STD_U16LE, "uint16", true) &&
              write_hdf5(mat73 + "big_endian_int32.mat", H5T_STD_I32BE, "int32", false) &&
              write_hdf5(mat73 + "h5py_class_int16.mat", H5T_STD_I16LE, "int16", false, true) &&
              write_raw(raw + "cube_2x3x4.raw", 4, 3, 2) && write_raw(raw + "cube_1x1x1.raw", 1, 1, 1) &&
              write_raw(raw + "cube_5x2x3.raw", 3, 2, 5);
    if (!ok) fprintf(stderr, "A seed could not be written.\n");
    return ok ? 0 : 1;
}
