// Which MAT variable is read: the first, or the one named, at every level (files written by matio
// directly); the refusals of a name the file does not hold and of a named variable that is no
// cube.
#include <gtest/gtest.h>
#include <matio.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "cubeio_test_util.h"
#include "damaged_files.h"
#include "mat_levels.h"
#include "mat_reader.h"
#include "process.h"

namespace {

const MatLevel kLevels[] = {kLevelFour, kMatLevels[0], kMatLevels[1], kMatLevels[2]};

// A 2-D map, then the cube: rows x columns (x bands but in level 4, which holds matrices only) of
// values that tell every sample apart, in MAT order.
struct TwoVariables {
    std::vector<size_t> mapDims = {5, 6}, cubeDims;
    std::vector<double> map, cube;
};

TwoVariables two_variables(mat_ft version) {
    TwoVariables v;
    v.cubeDims = version == MAT_FT_MAT4 ? std::vector<size_t>{4, 3} : std::vector<size_t>{4, 3, 2};
    for (size_t k = 0; k < 30; ++k) v.map.push_back(1000.0 + static_cast<double>(k));
    for (size_t k = 0; k < (version == MAT_FT_MAT4 ? 12u : 24u); ++k) v.cube.push_back(static_cast<double>(k) - 7.0);
    return v;
}

// The cube (BV order: band, row, column) that the MAT-order values make.
std::vector<float> bv_order(const std::vector<double>& values, const std::vector<size_t>& dims) {
    const size_t rows = dims[0], columns = dims[1], bands = dims.size() > 2 ? dims[2] : 1;
    std::vector<float> cube(values.size());
    for (size_t b = 0; b < bands; ++b)
        for (size_t r = 0; r < rows; ++r)
            for (size_t c = 0; c < columns; ++c)
                cube[(b * rows + r) * columns + c] = static_cast<float>(values[(b * columns + c) * rows + r]);
    return cube;
}

class VariableByNameAtEveryLevel : public ::testing::TestWithParam<MatLevel> {};

TEST_P(VariableByNameAtEveryLevel, TheNamedVariableIsReadAndAMissingNameListsTheNames) {
    const MatLevel& level = GetParam();
    TempDir dir;
    const std::string path = dir.file("two.mat");
    const TwoVariables v = two_variables(level.version);
    ASSERT_TRUE(write_mat(path,
                          {numeric_var("band", MAT_C_DOUBLE, MAT_T_DOUBLE, v.mapDims, v.map),
                           numeric_var("cube", MAT_C_DOUBLE, MAT_T_DOUBLE, v.cubeDims, v.cube)},
                          level.version, level.compression));
    struct Read {
        const char* variable;
        const std::vector<size_t>* dims;
        const std::vector<double>* values;
    };
    for (const Read& read : {Read{nullptr, &v.mapDims, &v.map}, Read{"band", &v.mapDims, &v.map},
                             Read{"cube", &v.cubeDims, &v.cube}}) {
        SCOPED_TRACE(read.variable ? read.variable : "(first)");
        const std::vector<size_t>& dims = *read.dims;
        float* cube = nullptr;
        int rows = 0, columns = 0, bands = 0;
        CubeRefusal refusal;
        ASSERT_TRUE(load_mat_cube(path.c_str(), &cube, &rows, &columns, &bands, &refusal, read.variable))
            << refusal.line;
        EXPECT_EQ(rows, static_cast<int>(dims[0]));
        EXPECT_EQ(columns, static_cast<int>(dims[1]));
        EXPECT_EQ(bands, dims.size() > 2 ? static_cast<int>(dims[2]) : 1);
        EXPECT_EQ(std::vector<float>(cube, cube + read.values->size()), bv_order(*read.values, dims));
        free(cube);
        int32_t* whole = nullptr;
        EXPECT_TRUE(load_mat_cube(path.c_str(), &whole, &rows, &columns, &bands, &refusal, read.variable));
        free(whole);
        MatCubeHeader header;
        ASSERT_TRUE(read_mat_header(path.c_str(), &header, &refusal, read.variable)) << refusal.line;
        EXPECT_EQ(header.rows, dims[0]);
        EXPECT_EQ(header.columns, dims[1]);
    }
    // A name the file does not hold (nor one that only begins a name it holds): one line naming
    // the file and listing the names it holds, the header refused alike.
    for (const char* missing : {"nothing", "cub", "cubes", "Cube"}) {
        SCOPED_TRACE(missing);
        float* cube = nullptr;
        int rows = 0, columns = 0, bands = 0;
        CubeRefusal refusal;
        ASSERT_FALSE(load_mat_cube(path.c_str(), &cube, &rows, &columns, &bands, &refusal, missing));
        EXPECT_EQ(std::string(refusal.line),
                  "The MAT file " + path + " holds no variable '" + missing + "'; its variables: band, cube.");
        EXPECT_EQ(std::string(refusal.reason),
                  std::string("holds no variable '") + missing + "'; its variables: band, cube");
        MatCubeHeader header;
        CubeRefusal headerRefusal;
        EXPECT_FALSE(read_mat_header(path.c_str(), &header, &headerRefusal, missing));
        EXPECT_STREQ(headerRefusal.line, refusal.line);
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, VariableByNameAtEveryLevel, ::testing::ValuesIn(kLevels),
                         [](const auto& info) { return std::string(info.param.name); });

int forks = 0;
void count_fork() { ++forks; }

// The child that reads a level 7.3 file's metadata is started afresh, never forked off the
// process (which may hold a device context by then); with standard input closed too, where the
// memory file it reports into would otherwise land.
TEST(Level73Reader, StartsItsChildWithoutForkingAlsoWithStandardInputClosed) {
    static const bool counting = pthread_atfork(count_fork, nullptr, nullptr) == 0;
    ASSERT_TRUE(counting);
    TempDir dir;
    const std::string path = dir.file("two.mat");
    const TwoVariables v = two_variables(MAT_FT_MAT73);
    ASSERT_TRUE(write_mat(path,
                          {numeric_var("band", MAT_C_DOUBLE, MAT_T_DOUBLE, v.mapDims, v.map),
                           numeric_var("cube", MAT_C_DOUBLE, MAT_T_DOUBLE, v.cubeDims, v.cube)},
                          MAT_FT_MAT73, MAT_COMPRESSION_NONE));
    const int input = dup(STDIN_FILENO);
    ASSERT_GE(input, 0);
    close(STDIN_FILENO);
    forks = 0;
    float* cube = nullptr;
    int rows = 0, columns = 0, bands = 0;
    CubeRefusal refusal;
    const bool read = load_mat_cube(path.c_str(), &cube, &rows, &columns, &bands, &refusal, "cube");
    dup2(input, STDIN_FILENO);
    close(input);
    ASSERT_TRUE(read) << refusal.line;
    EXPECT_EQ(forks, 0);
    EXPECT_EQ(std::vector<float>(cube, cube + v.cube.size()), bv_order(v.cube, v.cubeDims));
    free(cube);
}

matvar_t* text_variable() {
    size_t dims[2] = {1, 5};
    return Mat_VarCreate("label", MAT_C_CHAR, MAT_T_UINT8, 2, dims, const_cast<char*>("hello"), 0);
}

matvar_t* complex_variable() {
    static double re[4] = {1, 2, 3, 4}, im[4] = {0, 1, 0, 1};
    mat_complex_split_t split{re, im};
    size_t dims[2] = {2, 2};
    return Mat_VarCreate("z", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims, &split, MAT_F_COMPLEX);
}

// A named variable meets every check the first one does, and the refusal names it; the first
// variable, whatever it is, is not looked at but for its name.
TEST(VariableByName, TheNamedVariableIsCheckedAsTheFirstIsAndNamedInItsRefusal) {
    struct Case {
        const char* variable;
        std::string line;  // %s: the path
        std::string reason;
    };
    const Case cases[] = {
        {"cube", "", ""},
        {"z", "The variable 'z' in the MAT file must be a real numeric array.", ""},
        {"four", "El número de dimensiones debe ser 2 o 3.", "its variable 'four' has 4 dimensions; a cube has 2 or 3"},
        {"empty", "The variable 'empty' in the MAT file is empty (3 x 0 x 1).", ""},
        {"label", "The variable 'label' in the MAT file must be a real numeric array.", ""},
    };
    for (const MatLevel& level : kLevels) {
        if (level.version == MAT_FT_MAT4) continue;  // matrices of doubles only
        SCOPED_TRACE(level.name);
        TempDir dir;
        const std::string path = dir.file("mixed.mat");
        ASSERT_TRUE(write_mat(path,
                              {text_variable(), complex_variable(),
                               numeric_var("four", MAT_C_DOUBLE, MAT_T_DOUBLE, {2, 2, 2, 2}, std::vector<double>(16, 1)),
                               numeric_var("empty", MAT_C_DOUBLE, MAT_T_DOUBLE, {3, 0}, std::vector<double>{}),
                               numeric_var("cube", MAT_C_UINT16, MAT_T_UINT16, {2, 3, 2},
                                           std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
                              level.version, level.compression));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.variable);
            float* cube = nullptr;
            int rows = 0, columns = 0, bands = 0;
            CubeRefusal refusal;
            const bool read = load_mat_cube(path.c_str(), &cube, &rows, &columns, &bands, &refusal, c.variable);
            free(cube);
            EXPECT_EQ(read, c.line.empty()) << refusal.line;
            if (read) {
                EXPECT_EQ(rows * 100 + columns * 10 + bands, 232);
                continue;
            }
            EXPECT_EQ(std::string(refusal.line), c.line);
            EXPECT_EQ(std::string(refusal.reason), c.reason);
        }
    }
}

// A refusal lists the first twenty names, then "...".
TEST(VariableByName, ALongListOfNamesIsCut) {
    TempDir dir;
    const std::string path = dir.file("many.mat");
    std::vector<matvar_t*> variables;
    std::string listed;
    for (int k = 0; k < 25; ++k) {
        const std::string name = "v" + std::to_string(k);
        variables.push_back(numeric_var(name.c_str(), MAT_C_DOUBLE, MAT_T_DOUBLE, {1, 1}, std::vector<double>{1.0}));
        if (k < 20) listed += name + ", ";
    }
    ASSERT_TRUE(write_mat(path, variables));
    float* cube = nullptr;
    int rows = 0, columns = 0, bands = 0;
    CubeRefusal refusal;
    ASSERT_FALSE(load_mat_cube(path.c_str(), &cube, &rows, &columns, &bands, &refusal, "cube"));
    EXPECT_EQ(std::string(refusal.line), "The MAT file " + path + " holds no variable 'cube'; its variables: " + listed +
                                             "....");
}

// Level 7.3: a link where the named variable would be is refused as the first variable's is,
// without being followed.
TEST(VariableByName, ANamedLinkIsRefusedAsALink) {
    TempDir dir;
    const std::string path = dir.file("link.mat");
    for (const DamagedFile& c : crafted_v73_files(dir.path())) {
        const bool soft = c.name == "v73_soft_link";
        if (!soft && c.name != "v73_external_link") continue;
        SCOPED_TRACE(c.name);
        write_bytes(path, c.bytes);
        float* cube = nullptr;
        int rows = 0, columns = 0, bands = 0;
        CubeRefusal refusal;
        ASSERT_FALSE(load_mat_cube(path.c_str(), &cube, &rows, &columns, &bands, &refusal, "cube"));
        EXPECT_EQ(std::string(refusal.line), "The MAT file " + path + " is refused: its variable 'cube' is a " +
                                                 (soft ? "soft" : "external") + " link, not a variable stored in it.");
    }
}

}  // namespace
