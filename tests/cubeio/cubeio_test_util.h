// Helpers for the cube file tests: MAT files written and read with matio directly (a path
// independent of the code under test), hand-made MAT and raw files, and death-test plumbing.
#ifndef TESTS_CUBEIO_CUBEIO_TEST_UTIL_H
#define TESTS_CUBEIO_CUBEIO_TEST_UTIL_H

#include <gtest/gtest.h>
#include <matio.h>

#include <cstdint>
#include <string>
#include <vector>

// The readers end the process, so their failures are death tests. They run in a freshly
// started child (the forked-child style would hang in the OpenMP runtime of the parent).
class CubeioDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

template <typename Param>
class CubeioDeathTestWithParam : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Inside a death test: make only the child's standard output (or only its standard error)
// reach the matcher, so that a message is checked on its own stream.
void keep_only_stdout();
void keep_only_stderr();
// Inside a death test: remove `path` (a directory tree) when the child exits.
void remove_at_exit(const std::string& path);

#define EXPECT_EXIT_STDOUT(call, status, regex) \
    EXPECT_EXIT((keep_only_stdout(), call), ::testing::ExitedWithCode(status), regex)
#define EXPECT_EXIT_STDERR(call, status, regex) \
    EXPECT_EXIT((keep_only_stderr(), call), ::testing::ExitedWithCode(status), regex)

// Writes the variables (made with matio's own constructors; freed here) into a new file.
bool write_mat(const std::string& path, const std::vector<matvar_t*>& variables, mat_ft version = MAT_FT_MAT5,
               matio_compression compression = MAT_COMPRESSION_NONE);

// A real numeric variable over a copy of `values` (MAT column-major order).
template <typename S>
matvar_t* numeric_var(const char* name, matio_classes classType, matio_types dataType, std::vector<size_t> dims,
                      const std::vector<S>& values, int flags = 0) {
    return Mat_VarCreate(name, classType, dataType, static_cast<int>(dims.size()), dims.data(),
                         const_cast<S*>(values.data()), flags);
}

// What a file holds, read with matio directly: the first variable's header and its data as doubles.
struct MatContent {
    int version = 0;
    int variables = 0;
    std::string name;
    matio_classes classType = MAT_C_EMPTY;
    bool complex = false;
    bool compressed = false;
    std::vector<size_t> dims;
    std::vector<double> values;  // MAT column-major order
};
MatContent read_mat_directly(const std::string& path);

// Hand-made files: level 5, one double variable "cube" announcing `dims` with no data bytes
// (its header reads, its data cannot); level 4, a rows x columns double matrix of which only
// `stored` values are present.
std::vector<uint8_t> level5_double_header_only(const std::vector<uint32_t>& dims);
std::vector<uint8_t> level4_double(int rows, int columns, int stored);

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<int32_t> read_int32_file(const std::string& path);
std::vector<uint8_t> to_bytes(const std::string& s);

#endif
