// The MATLAB_class attribute of a level 7.3 file as h5py writes it by default: a variable-length
// UTF-8 string, scalar (files made with the HDF5 C API the way h5py makes them).
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cubeio_test_util.h"
#include "damaged_files.h"
#include "mat_reader.h"
#include "process.h"

namespace {

// A level 7.3 file of one contiguous dataset "cube" of 3 bands, 2 columns and 4 rows of `type`,
// its MATLAB_class attribute a variable-length string (h5py's default for a str: UTF-8, scalar),
// or `count` such strings.
std::vector<uint8_t> h5py_style_file(const std::string& scratch, hid_t type, const char* className,
                                     H5T_cset_t characters = H5T_CSET_UTF8, hsize_t count = 0) {
    // Builds the file on disk through the HDF5 C API, then returns its bytes with the start
    // overwritten by a MAT header. The strings, the character set and the dataspace of the
    // attribute come from the arguments; nothing else in the file differs between cases.
    const std::string path = scratch + "/h5py.mat";
    const hid_t create = H5Pcreate(H5P_FILE_CREATE);
    // Reserves the first 512 bytes ahead of the HDF5 data. The MAT header is copied there at the
    // end; without the block it would overwrite HDF5's own superblock.
    H5Pset_userblock(create, 512);
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, create, H5P_DEFAULT);
    H5Pclose(create);
    const hsize_t dims[3] = {3, 2, 4};
    const hid_t space = H5Screate_simple(3, dims, nullptr);
    const hid_t set = H5Dcreate2(file, "cube", type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    std::vector<double> values(24);
    // The values are multiples of 3 from 0 to 21, so each sample type used here, uint8 included,
    // stores them exactly.
    for (size_t k = 0; k < values.size(); ++k) values[k] = static_cast<double>(k * 3 % 24);
    // The memory type is double whatever `type` is: HDF5 converts to the stored type while
    // writing.
    H5Dwrite(set, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
    const hid_t text = H5Tcopy(H5T_C_S1);
    H5Tset_size(text, H5T_VARIABLE);
    H5Tset_cset(text, characters);
    H5Tset_strpad(text, H5T_STR_NULLTERM);
    // A scalar dataspace and a list of one string are different shapes in HDF5, so a `count` of 0
    // means scalar and 1 a list with one element.
    const hid_t shape = count == 0 ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, &count, nullptr);
    const hid_t attribute = H5Acreate2(set, "MATLAB_class", text, shape, H5P_DEFAULT, H5P_DEFAULT);
    // A variable-length string is written from a pointer, so H5Awrite takes an array of pointers,
    // one per element; the scalar needs one too.
    std::vector<const char*> strings(count == 0 ? 1 : count, className);
    H5Awrite(attribute, text, strings.data());
    H5Aclose(attribute);
    H5Sclose(shape);
    H5Tclose(text);
    H5Dclose(set);
    H5Sclose(space);
    // Everything opened in the file is closed by now, so this close really ends the file and its
    // bytes are complete before they are read back.
    H5Fclose(file);
    const std::string written = read_file(path);
    std::vector<uint8_t> bytes(written.begin(), written.end());
    const std::vector<uint8_t> header = level5_file_header("MATLAB 7.3 MAT-file, written as h5py writes");
    std::memcpy(bytes.data(), header.data(), header.size());
    bytes[124] = 0x00;  // version 0x0200: level 7.3
    bytes[125] = 0x02;
    return bytes;
}

TEST(H5pyClassAttribute, AVariableLengthClassStringIsReadAndAMalformedOneRefused) {
    TempDir dir;
    const std::string path = dir.file("cube.mat");
    const std::string malformed = "The MAT file " + path + " is damaged: the class attribute of its first variable is malformed.";
    struct Case {
        const char* name;
        hid_t type;
        const char* className;
        H5T_cset_t characters;
        hsize_t count;
        std::string line;  // empty: read
    };
    // Kept in a named variable because the case below stores only the pointer from c_str().
    const std::string longName(40, 'd');
    const Case cases[] = {
        {"double, UTF-8", H5T_IEEE_F64LE, "double", H5T_CSET_UTF8, 0, ""},
        {"uint8, ASCII", H5T_STD_U8LE, "uint8", H5T_CSET_ASCII, 0, ""},
        {"single, one element of a list", H5T_IEEE_F32LE, "single", H5T_CSET_UTF8, 1, ""},
        {"two strings", H5T_IEEE_F64LE, "double", H5T_CSET_UTF8, 2, malformed},
        {"a class longer than any", H5T_IEEE_F64LE, longName.c_str(), H5T_CSET_UTF8, 0, malformed},
        {"an empty class", H5T_IEEE_F64LE, "", H5T_CSET_UTF8, 0,
         "The first variable in the MAT file must be a real numeric array."},
        {"char", H5T_STD_U16LE, "char", H5T_CSET_UTF8, 0, "The first variable in the MAT file must be a real numeric array."},
        {"double over int16 samples", H5T_STD_I16LE, "double", H5T_CSET_UTF8, 0,
         "The MAT file " + path + " is damaged: the data type of its first variable does not fit its class."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(path, h5py_style_file(dir.path(), c.type, c.className, c.characters, c.count));
        // Starts null, so the free at the end of the loop does nothing if a refusal leaves it
        // untouched.
        float* cube = nullptr;
        int rows = 0, columns = 0, bands = 0;
        CubeRefusal refusal;
        const bool read = load_mat_cube(path.c_str(), &cube, &rows, &columns, &bands, &refusal);
        EXPECT_EQ(read, c.line.empty()) << refusal.line;
        if (read) {
            // The dimensions come back reversed: {3, 2, 4} in HDF5 is 4 rows, 2 columns and 3
            // bands. Band 1, row 2, column 1 is HDF5 sample (1*2+1)*4+2 = 14, value 42 % 24 = 18,
            // and must land at cube index (1*4+2)*2+1 = 13.
            EXPECT_EQ(rows, 4);
            EXPECT_EQ(columns, 2);
            EXPECT_EQ(bands, 3);
            // HDF5 order: band, column, row, the row fastest; the cube: band, row, column.
            for (int b = 0; b < 3; ++b)
                for (int r = 0; r < 4; ++r)
                    for (int col = 0; col < 2; ++col)
                        EXPECT_EQ(cube[(b * 4 + r) * 2 + col], static_cast<float>(((b * 2 + col) * 4 + r) * 3 % 24));
        } else {
            EXPECT_EQ(std::string(refusal.line), c.line);
        }
        free(cube);
    }
}

}  // namespace
