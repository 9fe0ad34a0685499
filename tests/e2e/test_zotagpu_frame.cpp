// The ZOTAGPU binary's run frame: command line, loading, refusals, guarded failures, the result
// lines and the files of a successful run.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "process.h"
#include "readmat_libmatio.h"

namespace {

const char kUsage[] = "Something is wrong.\nUse: ./ZOTAGPU <reference_image.mat> <target_image.mat>\n";

// A small smooth random cube written as a MAT file.
void write_cube(const std::string& path, int rows, int columns, int bands, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 100.0f);
    std::vector<float> cube(static_cast<size_t>(rows) * columns * bands);
    for (float& v : cube) v = static_cast<float>(static_cast<int>(u(rng)));
    exportMATFile(path.c_str(), cube.data(), rows, columns, bands);
}

std::vector<std::string> files_in(const TempDir& dir, const std::vector<std::string>& inputs) {
    std::vector<std::string> written;
    for (const char* name : {"image1_band4.pgm", "image2_band4.pgm", "image2reg_band4.pgm", "image2reg.mat"})
        if (file_exists(dir.file(name))) written.push_back(name);
    for (const auto& input : inputs) EXPECT_TRUE(file_exists(dir.file(input)));
    return written;
}

TEST(ZotagpuFrame, FewerThanTwoArgumentsPrintUsageAndWriteNothing) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"a.mat"}}) {
        TempDir dir;
        const ProcessResult r = run_program(ZOTAGPU_BIN, args, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kUsage);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(files_in(dir, {}).empty());
    }
}

// A third path is refused, not ignored: the usage text on standard output (with --json, as the
// error of its one JSON line), and on standard error the argument not taken with the way to the
// help as the program was called; nothing written.
TEST(ZotagpuFrame, AThirdPathIsRefusedNamingIt) {
    TempDir dir;
    write_cube(dir.file("ref.mat"), 40, 36, 9, 1);
    const std::string usageJson =
        "{\"error\": \"Something is wrong. Use: ./ZOTAGPU <reference_image.mat> <target_image.mat>\", \"status\": 1}\n";
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"ref.mat", "ref.mat", "extra.mat"}, kUsage},
        {{"--subpixel", "ref.mat", "--json", "ref.mat", "extra.mat", "--help"}, usageJson}};
    for (const auto& [args, printed] : cases) {
        const ProcessResult r = run_program(ZOTAGPU_BIN, args, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, printed);
        EXPECT_EQ(r.err, std::string("ZOTAGPU: unexpected argument 'extra.mat' (two cube paths are taken); try '") +
                             ZOTAGPU_BIN + " --help'\n");
        EXPECT_TRUE(files_in(dir, {"ref.mat"}).empty());
    }
}

TEST(ZotagpuFrame, IdenticalCubesGiveTheIdentityAndTheFourFiles) {
    TempDir dir;
    write_cube(dir.file("ref.mat"), 40, 36, 9, 1);
    const ProcessResult r = run_program(ZOTAGPU_BIN, {"ref.mat", "ref.mat"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Scale: 1.000\nRotation:   0.000\nShift: (0,0)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(files_in(dir, {"ref.mat"}).size(), 4u);
    int rows = 0, columns = 0, bands = 0;
    float* registered = importMATFile(dir.file("image2reg.mat").c_str(), &rows, &columns, &bands);
    EXPECT_EQ(rows, 40);
    EXPECT_EQ(columns, 36);
    EXPECT_EQ(bands, 9);
    free(registered);
}

// The stand-in's strict checks (pointer checks, protected device memory, barrier-true blocks,
// deferred work) find nothing in a whole run, and change nothing in what it prints and writes.
TEST(ZotagpuFrame, StrictDeviceChecksGiveTheSameRun) {
    TempDir source;
    write_cube(source.file("ref.mat"), 64, 60, 8, 5);
    ASSERT_EQ(run_program(WARPGEN_BIN, {"ref.mat", "1.1", "25"}, source.path()).status, 0);
    const std::vector<std::string> args = {source.file("ref.mat"), source.file("warpgen_out.mat")};
    TempDir plain, strict;
    const ProcessResult p = run_program(ZOTAGPU_BIN, args, plain.path(), {{"CPUDEVICE_CHECKS", ""}});
    const ProcessResult s = run_program(ZOTAGPU_BIN, args, strict.path(), {{"CPUDEVICE_CHECKS", "strict"}});
    ASSERT_EQ(p.status, 0) << p.err;
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.out, p.out);
    EXPECT_EQ(s.err, p.err);
    for (const char* name : {"image1_band4.pgm", "image2_band4.pgm", "image2reg_band4.pgm"})
        EXPECT_EQ(read_file(strict.file(name)), read_file(plain.file(name))) << name;
    int dims[2][3];
    float* cubes[2];
    for (int k = 0; k < 2; ++k)
        cubes[k] = importMATFile((k ? strict : plain).file("image2reg.mat").c_str(), &dims[k][0], &dims[k][1], &dims[k][2]);
    ASSERT_TRUE(cubes[0] && cubes[1]);
    ASSERT_EQ(std::vector<int>(dims[1], dims[1] + 3), std::vector<int>(dims[0], dims[0] + 3));
    const size_t samples = static_cast<size_t>(dims[0][0]) * dims[0][1] * dims[0][2];
    EXPECT_EQ(std::vector<float>(cubes[1], cubes[1] + samples), std::vector<float>(cubes[0], cubes[0] + samples));
    free(cubes[0]);
    free(cubes[1]);
}

TEST(ZotagpuFrame, UnreadableTargetEndsWithTheLoaderMessage) {
    TempDir dir;
    write_cube(dir.file("ref.mat"), 40, 40, 8, 2);
    const ProcessResult r = run_program(ZOTAGPU_BIN, {"ref.mat", "missing.mat"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error opening MAT file. Maybe the format is wrong.\n");
    EXPECT_TRUE(files_in(dir, {"ref.mat"}).empty());
}

TEST(ZotagpuFrame, CubesTheStagesCannotTakeAreRefusedBeforeTheUpload) {
    struct Case {
        int rows, columns, bands;
        const char* message;
    };
    const Case cases[] = {
        {1, 40, 8, "The target cube is 1 x 40 x 8 (rows x columns x bands); registration needs at least 2 rows, "
                   "2 columns and 1 band.\n"},
        {40, 1, 3, "The target cube is 40 x 1 x 3 (rows x columns x bands); registration needs at least 2 rows, "
                   "2 columns and 1 band.\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_cube(dir.file("ref.mat"), 40, 40, 8, 3);
        write_cube(dir.file("target.mat"), c.rows, c.columns, c.bands, 4);
        const ProcessResult r = run_program(ZOTAGPU_BIN, {"ref.mat", "target.mat"}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.message);
        EXPECT_EQ(r.err, "ZOTAGPU: target cube 'target.mat': is " + std::to_string(c.rows) + " x " +
                             std::to_string(c.columns) + " x " + std::to_string(c.bands) +
                             " (rows x columns x bands); registration needs at least 2 x 2 x 1\n");
        EXPECT_TRUE(files_in(dir, {"ref.mat", "target.mat"}).empty());
    }
    TempDir dir;
    write_cube(dir.file("small.mat"), 16, 12, 8, 5);
    write_cube(dir.file("smaller.mat"), 12, 12, 8, 5);
    const ProcessResult r = run_program(ZOTAGPU_BIN, {"smaller.mat", "small.mat"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "The largest side of the cubes is 16 pixels; registration needs more than 16.\n");
    EXPECT_EQ(r.err, "ZOTAGPU: target cube 'small.mat': its sides, and the other cube's, are at most 16 pixels; "
                     "registration needs a side of more than 16\n");
}

// A device too small for the cubes: stage 2's guarded allocations fail for real.
TEST(ZotagpuFrame, OutOfDeviceMemoryGivesOneErrorLine) {
    TempDir dir;
    write_cube(dir.file("ref.mat"), 40, 40, 8, 6);
    const ProcessResult r =
        run_program(ZOTAGPU_BIN, {"ref.mat", "ref.mat"}, dir.path(), {{"CPUDEVICE_MEMORY_BYTES", "60000"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_match(r.err, std::regex("Error out of memory at line [0-9]+ in file pca\\.cu\n"))) << r.err;
    EXPECT_TRUE(files_in(dir, {"ref.mat"}).empty());
}

// Room for the cubes, their components and frames but not for the FFT plans' work areas: the
// plans fail as on a GPU, and the run ends with the FFT layer's own words (no newline, status 255).
TEST(ZotagpuFrame, FftPlansThatDoNotFitEndTheRunWithTheirLine) {
    TempDir dir;
    write_cube(dir.file("ref.mat"), 40, 40, 8, 6);
    // The frames of 64 x 64 take about 630 kB; the plans' work areas 42 x 64 x 64 bytes more.
    const ProcessResult r =
        run_program(ZOTAGPU_BIN, {"ref.mat", "ref.mat"}, dir.path(), {{"CPUDEVICE_MEMORY_BYTES", "700000"}});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "CUFFT error: Plan creation failed");
    EXPECT_TRUE(files_in(dir, {"ref.mat"}).empty());
}

TEST(ZotagpuFrame, NoDeviceGivesOneErrorLineBeforeLoading) {
    TempDir dir;
    const ProcessResult r =
        run_program(ZOTAGPU_BIN, {"missing1.mat", "missing2.mat"}, dir.path(), {{"CPUDEVICE_DEVICES", "none"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex("Error no CUDA-capable device is detected at line [0-9]+ in file context\\.cu\n")))
        << r.err;
}

}  // namespace
