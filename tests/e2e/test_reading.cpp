// What both programs read and how they say why they refuse a cube: the MAT variable named with
// --var, --var-ref and --var-target, the refusal of a name the file does not hold, and the line on
// standard error that names the cube (its role and path as given) beside each refusal of the
// readers.
#include <gtest/gtest.h>
#include <matio.h>
#include <sys/stat.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "cube_pairs.h"
#include "damaged_files.h"
#include "mat_levels.h"
#include "process.h"
#include "readmat_libmatio.h"

namespace {

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    if (!bytes.empty()) EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    fclose(file);
}

struct Variable {
    std::string name;
    std::vector<size_t> dims;
    std::vector<double> values;  // MAT order: column-major, band after band
};

// The cube as a MAT variable of doubles.
Variable as_variable(const std::string& name, const Cube& cube) {
    Variable v{name, {static_cast<size_t>(cube.rows), static_cast<size_t>(cube.columns), static_cast<size_t>(cube.bands)}, {}};
    for (int b = 0; b < cube.bands; ++b)
        for (int c = 0; c < cube.columns; ++c)
            for (int r = 0; r < cube.rows; ++r) v.values.push_back(cube.at(b, r, c));
    return v;
}

// A 2-D map of the cube's size, its first band halved.
Variable map_of(const Cube& cube) {
    Variable v = as_variable("band", cube);
    v.dims.pop_back();
    v.values.resize(v.dims[0] * v.dims[1]);
    for (double& x : v.values) x /= 2;
    return v;
}

void write_variables(const std::string& path, const std::vector<Variable>& variables, mat_ft version,
                     matio_compression compression) {
    mat_t* mat = Mat_CreateVer(path.c_str(), nullptr, version);
    ASSERT_NE(mat, nullptr) << path;
    for (const Variable& v : variables) {
        std::vector<size_t> dims = v.dims;
        matvar_t* var = Mat_VarCreate(v.name.c_str(), MAT_C_DOUBLE, MAT_T_DOUBLE, static_cast<int>(dims.size()),
                                      dims.data(), const_cast<double*>(v.values.data()), 0);
        ASSERT_NE(var, nullptr);
        EXPECT_EQ(Mat_VarWrite(mat, var, compression), 0);
        Mat_VarFree(var);
    }
    Mat_Close(mat);
}

// What a run printed and wrote.
struct RunOutputs {
    ProcessResult result;
    std::string snapshots;
    std::vector<float> registered;
};

// Runs ZOTAGPU in a folder of its own on `args`, those that name files of `source` taken there.
RunOutputs run_in(const TempDir& source, const std::vector<std::string>& args) {
    TempDir run;
    std::vector<std::string> located;
    for (const std::string& a : args) located.push_back(file_exists(source.file(a)) ? source.file(a) : a);
    RunOutputs out;
    out.result = run_program(ZOTAGPU_BIN, located, run.path());
    for (const char* name : {"image1_band4.pgm", "image2_band4.pgm", "image2reg_band4.pgm"}) out.snapshots += read_file(run.file(name));
    if (out.result.status == 0) {
        int rows = 0, columns = 0, bands = 0;
        float* cube = importMATFile(run.file("image2reg.mat").c_str(), &rows, &columns, &bands);
        out.registered.assign(cube, cube + static_cast<size_t>(rows) * columns * bands);
        free(cube);
    }
    return out;
}

// Files whose first variable is a 2-D map and whose cubes follow, at every level: named, the cube
// is read as the same cube alone in its file is; the two-argument form reads the map and refuses it.
TEST(ReadingVariables, NamedVariablesAreRegisteredAsTheCubesAloneAre) {
    TempDir dir;
    const Cube reference = texture_cube(48, 9, 3);
    const Cube shifted = crop(framed(reference, 64), 6, 5, 48, 48);
    write_cube(dir.file("R.mat"), reference);
    write_cube(dir.file("T1.mat"), shifted);
    write_cube(dir.file("T2.mat"), reference);
    const RunOutputs plain1 = run_in(dir, {"R.mat", "T1.mat"});
    const RunOutputs plain2 = run_in(dir, {"R.mat", "T2.mat"});
    ASSERT_EQ(plain1.result.status, 0) << plain1.result.out << plain1.result.err;
    ASSERT_EQ(plain2.result.status, 0) << plain2.result.out << plain2.result.err;
    ASSERT_NE(plain1.result.out, plain2.result.out);
    for (const MatLevel& level : kMatLevels) {
        SCOPED_TRACE(level.name);
        const std::string ref = std::string("ref_") + level.name + ".mat", tgt = std::string("tgt_") + level.name + ".mat";
        write_variables(dir.file(ref), {map_of(reference), as_variable("cube", reference)}, level.version, level.compression);
        write_variables(dir.file(tgt), {map_of(shifted), as_variable("cube", shifted), as_variable("other", reference)},
                        level.version, level.compression);
        struct Case {
            std::vector<std::string> args;
            const RunOutputs* same;
        };
        const Case cases[] = {
            {{"--var", "cube", ref, tgt}, &plain1},
            {{ref, "--var-ref", "cube", "--var-target", "other", tgt}, &plain2},
            {{"--var-target", "other", "--var", "cube", ref, tgt}, &plain2},
            {{"--var-ref", "cube", ref, "T1.mat"}, &plain1},
            {{"R.mat", tgt, "--var-target", "other"}, &plain2},
        };
        for (const Case& c : cases) {
            std::string line;
            for (const std::string& a : c.args) line += a + " ";
            SCOPED_TRACE(line);
            const RunOutputs named = run_in(dir, c.args);
            ASSERT_EQ(named.result.status, 0) << named.result.out << named.result.err;
            EXPECT_EQ(named.result.out, c.same->result.out);
            EXPECT_EQ(named.result.err, "");
            EXPECT_TRUE(named.snapshots == c.same->snapshots);
            EXPECT_TRUE(named.registered == c.same->registered);
        }
        // The first variable, a map of one band, is what the two-argument form reads: it registers
        // the maps, and its registered cube is the target's one-band map.
        const RunOutputs first = run_in(dir, {ref, tgt});
        EXPECT_EQ(first.result.status, 0) << first.result.out;
        EXPECT_FALSE(first.registered == plain1.registered);
    }
}

// A name the file does not hold: one line naming the file and listing its variables, and one on
// standard error naming the cube, status 1, before anything is loaded or written.
TEST(ReadingVariables, AMissingNameIsRefusedListingTheNames) {
    TempDir dir;
    const Cube cube = texture_cube(16, 8, 5);
    for (const MatLevel& level : kMatLevels) {
        SCOPED_TRACE(level.name);
        write_variables(dir.file("two.mat"), {map_of(cube), as_variable("cube", cube)}, level.version, level.compression);
        write_cube(dir.file("one.mat"), cube);
        struct Case {
            std::vector<std::string> args;
            std::string role;
        };
        const Case cases[] = {{{"--var", "nothing", "two.mat", "two.mat"}, "reference"},
                              {{"--var-target", "nothing", "one.mat", "two.mat"}, "target"},
                              {{"--var-ref", "cube", "--var-target", "nothing", "two.mat", "two.mat"}, "target"}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.role);
            const ProcessResult r = run_program(ZOTAGPU_BIN, c.args, dir.path(), {});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "The MAT file two.mat holds no variable 'nothing'; its variables: band, cube.\n");
            EXPECT_EQ(r.err, "ZOTAGPU: " + c.role + " cube 'two.mat': holds no variable 'nothing'; its variables: band, cube\n");
            for (const char* name : {"image2reg.mat", "image1_band4.pgm"}) EXPECT_FALSE(file_exists(dir.file(name)));
        }
    }
}

// An ENVI or TIFF cube holds no variables: a name given for one is refused, naming it.
TEST(ReadingVariables, ANameForACubeWithoutVariablesIsRefused) {
    TempDir dir;
    const Cube cube = texture_cube(16, 8, 6);
    write_variables(dir.file("one.mat"), {as_variable("cube", cube)}, MAT_FT_MAT5, MAT_COMPRESSION_NONE);
    FILE* header = fopen(dir.file("scene.hdr").c_str(), "w");
    fputs("ENVI\nsamples = 16\nlines = 16\nbands = 8\ndata type = 4\ninterleave = bsq\nbyte order = 0\n", header);
    fclose(header);
    FILE* data = fopen(dir.file("scene.img").c_str(), "wb");
    fwrite(cube.data.data(), sizeof(float), cube.data.size(), data);
    fclose(data);
    std::string tiff = "II*";
    tiff += '\0';
    tiff += std::string(60, '\0');
    FILE* picture = fopen(dir.file("picture.tif").c_str(), "wb");
    fwrite(tiff.data(), 1, tiff.size(), picture);
    fclose(picture);
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string out, err;
    };
    const std::string envi = "is an ENVI cube, not a MAT file";
    const Case cases[] = {
        {ZOTAGPU_BIN, {"--var-ref", "cube", "scene.hdr", "one.mat"}, "scene.hdr " + envi + ": it holds no variable 'cube'.\n",
         "ZOTAGPU: reference cube 'scene.hdr': " + envi + ", and holds no variable 'cube'\n"},
        {ZOTAGPU_BIN, {"--var", "cube", "one.mat", "scene.img"}, "scene.img " + envi + ": it holds no variable 'cube'.\n",
         "ZOTAGPU: target cube 'scene.img': " + envi + ", and holds no variable 'cube'\n"},
        {WARPGEN_BIN, {"--var", "cube", "picture.tif", "0.9", "10"},
         "picture.tif is a TIFF file, not a MAT file: it holds no variable 'cube'.\n",
         "warpgen: input cube 'picture.tif': is a TIFF file, not a MAT file, and holds no variable 'cube'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[2]);
        const ProcessResult r = run_program(c.program, c.args, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    // Without a name both are read.
    const ProcessResult r = run_program(WARPGEN_BIN, {"scene.hdr", "0.9", "10"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The usual failures to read a cube, as the reference, the target and warpgen's input: the line
// of standard output as it has always been, and before it on standard error the program, the
// cube's role, its path as given and why.
TEST(ReadingRefusals, EachNamesTheCubeOnStandardError) {
    TempDir dir;
    write_bytes(dir.file("good.mat"), intact_file(Level::kFive, dir.path()));
    const std::vector<uint8_t> intact = intact_file(Level::kFive, dir.path());
    write_bytes(dir.file("truncated.mat"), std::vector<uint8_t>(intact.begin(), intact.end() - 8));
    write_bytes(dir.file("empty.mat"), {});
    write_bytes(dir.file("header_only.mat"), level5_file_header("MATLAB 5.0 MAT-file, no variable"));
    std::vector<uint8_t> version = level5_file_header("MATLAB 5.0 MAT-file, of a version to come");
    version[125] = 0x03;
    write_bytes(dir.file("version3.mat"), version);
    std::vector<uint8_t> notHdf5 = level5_file_header("MATLAB 7.3 MAT-file, but no HDF5 after it");
    notHdf5[125] = 0x02;
    notHdf5.resize(1024, 'x');
    write_bytes(dir.file("not_hdf5.mat"), notHdf5);
    const std::string text = "reference,target\n";
    write_bytes(dir.file("notes.txt"), std::vector<uint8_t>(text.begin(), text.end()));
    mkdir(dir.file("cubes").c_str(), 0755);
    const std::string lone = "ENVI\nsamples = 4\nlines = 4\nbands = 8\ndata type = 4\n";
    write_bytes(dir.file("lone.hdr"), std::vector<uint8_t>(lone.begin(), lone.end()));
    {
        const std::vector<double> values(16, 1.0);
        size_t dims[4] = {2, 2, 2, 2};
        mat_t* mat = Mat_CreateVer(dir.file("four.mat").c_str(), nullptr, MAT_FT_MAT5);
        matvar_t* var = Mat_VarCreate("hyper", MAT_C_DOUBLE, MAT_T_DOUBLE, 4, dims, const_cast<double*>(values.data()), 0);
        Mat_VarWrite(mat, var, MAT_COMPRESSION_NONE);
        Mat_VarFree(var);
        Mat_Close(mat);
    }
    const std::string kOpenFailed = "Error opening MAT file. Maybe the format is wrong.";
    const std::string kNoVariable = "No se encuentran datos dentro del fichero indicado.";
    struct Case {
        std::string path;
        std::string out;     // regex of the line on standard output
        std::string reason;  // empty: the line itself
    };
    const Case cases[] = {
        {"missing.mat", regex_literal(kOpenFailed), "No such file or directory"},
        {"nowhere/cube.mat", regex_literal(kOpenFailed), "No such file or directory"},
        {"cubes", "cubes is not a regular file\\.", "is a folder"},
        {"/dev/null", "/dev/null is not a regular file\\.", "is not a regular file"},
        {"notes.txt", regex_literal(kOpenFailed), "is not a MAT, ENVI or TIFF cube"},
        {"empty.mat", regex_literal(kNoVariable), "is empty"},
        {"header_only.mat", regex_literal(kNoVariable), "holds no variable"},
        {"version3.mat", regex_literal(kOpenFailed), "has the header of a MAT file of an unknown version (0x0300)"},
        {"not_hdf5.mat", regex_literal(kOpenFailed),
         "has the header of a level 7.3 MAT file, but HDF5 cannot open what follows it"},
        {"four.mat", "El número de dimensiones debe ser 2 o 3\\.", "its first variable has 4 dimensions; a cube has 2 or 3"},
        {"truncated.mat", "The MAT file truncated\\.mat is truncated or damaged: .*", ""},
        {"lone.hdr", "The ENVI header lone\\.hdr has no data file beside it\\.", ""},
    };
    struct Role {
        std::string program;
        std::string prefix;
        std::vector<std::string> (*args)(const std::string& path);
    };
    const Role roles[] = {
        {ZOTAGPU_BIN, "ZOTAGPU: reference cube", [](const std::string& p) { return std::vector<std::string>{p, "good.mat"}; }},
        {ZOTAGPU_BIN, "ZOTAGPU: target cube", [](const std::string& p) { return std::vector<std::string>{"good.mat", p}; }},
        {WARPGEN_BIN, "warpgen: input cube",
         [](const std::string& p) { return std::vector<std::string>{p, "0.9", "10"}; }},
    };
    for (const Role& role : roles) {
        for (const Case& c : cases) {
            SCOPED_TRACE(role.prefix + " " + c.path);
            const ProcessResult r = run_program(role.program, role.args(c.path), dir.path());
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(std::regex_match(r.out, std::regex("^" + c.out + "\n$"))) << r.out;
            const std::string line = r.out.substr(0, r.out.size() - 1);
            EXPECT_EQ(r.err, role.prefix + " '" + c.path + "': " + (c.reason.empty() ? line : c.reason) + "\n");
            for (const char* name : {"warpgen_out.mat", "image2reg.mat", "image1_band4.pgm"})
                EXPECT_FALSE(file_exists(dir.file(name))) << name;
        }
    }
}

// Both cubes are read at once: a cube whose compressed samples are damaged past its header is
// refused after the load, as the one named whichever side it is on (the reference when both
// are), the good one beside it read and let go, nothing written; the good pair registers.
TEST(ReadingRefusals, ACubeDamagedInItsSamplesIsNamedBesideAGoodOneReadAtTheSameTime) {
    TempDir dir;
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> uniform(0.0, 1000.0);
    const std::vector<size_t> dims = {160, 144, 24};
    Variable cube{"cube", dims, std::vector<double>(dims[0] * dims[1] * dims[2])};
    for (double& v : cube.values) v = uniform(rng);
    write_variables(dir.file("good.mat"), {cube}, MAT_FT_MAT5, MAT_COMPRESSION_ZLIB);
    for (double& v : cube.values) v = uniform(rng);
    write_variables(dir.file("other.mat"), {cube}, MAT_FT_MAT5, MAT_COMPRESSION_ZLIB);
    // Bytes flipped three quarters into the stream: the header inflates, the samples do not.
    for (const char* name : {"damaged.mat", "damaged2.mat"}) {
        const std::string source = read_file(dir.file(name[7] == '2' ? "other.mat" : "good.mat"));
        std::vector<uint8_t> bytes(source.begin(), source.end());
        for (size_t k = bytes.size() * 3 / 4; k < bytes.size() * 3 / 4 + 64; ++k) bytes[k] ^= 0x5a;
        write_bytes(dir.file(name), bytes);
    }
    const std::string damagedLine =
        "The MAT file ([^ ]+) is damaged: the compressed data of its first variable do not decompress to the "
        "[0-9]+ bytes it declares\\.";
    struct Case {
        std::string reference, target, named;  // named: "reference" or "target"
    };
    const Case cases[] = {{"damaged.mat", "good.mat", "reference"},
                          {"good.mat", "damaged.mat", "target"},
                          {"damaged.mat", "damaged2.mat", "reference"},
                          {"damaged2.mat", "damaged.mat", "reference"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reference + " " + c.target);
        const RunOutputs run = run_in(dir, {c.reference, c.target});
        const std::string& damaged = c.named == "reference" ? c.reference : c.target;
        EXPECT_EQ(run.result.status, 1);
        std::smatch line;
        ASSERT_TRUE(std::regex_match(run.result.out, line, std::regex("^" + damagedLine + "\n$"))) << run.result.out;
        EXPECT_EQ(line[1].str(), dir.file(damaged));
        EXPECT_EQ(run.result.err, "ZOTAGPU: " + c.named + " cube '" + dir.file(damaged) + "': " +
                                      run.result.out.substr(0, run.result.out.size() - 1) + "\n");
        EXPECT_TRUE(run.snapshots.empty());
    }
    const RunOutputs good = run_in(dir, {"good.mat", "other.mat"});
    EXPECT_EQ(good.result.status, 0) << good.result.out << good.result.err;
}

}  // namespace
