// Both programs on damaged and hostile cube files: each is refused (status 1..127 or 255) with
// no file written, within a minute and well under 3 GiB; or, for a change the format cannot
// see, the run goes through.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "damaged_files.h"
#include "process.h"
#include "readmat_libmatio.h"

namespace {

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const char* const kOutputs[] = {"warpgen_out.mat", "image1_band4.pgm", "image2_band4.pgm", "image2reg_band4.pgm",
                                "image2reg.mat"};

struct ProgramRun {
    std::string program;
    std::vector<std::string> args;
    const char* named;  // how a refusal of the damaged cube names it on standard error
};

// Runs each program on `damaged` (in `dir`, beside the intact "good.mat") and checks the outcome.
void expect_refused(const TempDir& dir, const std::string& name, bool mayRun) {
    const ProgramRun runs[] = {{WARPGEN_BIN, {"damaged.mat", "0.5", "30"}, "warpgen: input cube 'damaged.mat': "},
                               {ZOTAGPU_BIN, {"good.mat", "damaged.mat"}, "ZOTAGPU: target cube 'damaged.mat': "},
                               {ZOTAGPU_BIN, {"damaged.mat", "good.mat"}, "ZOTAGPU: reference cube 'damaged.mat': "}};
    for (const ProgramRun& run : runs) {
        SCOPED_TRACE(name + ": " + run.program + " " + run.args[0] + " " + run.args[1]);
        const auto start = std::chrono::steady_clock::now();
        const ProcessResult r = run_program(run.program, run.args, dir.path(), {{"OMP_NUM_THREADS", "2"}});
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, 60.0);
        bool wrote = false;
        for (const char* output : kOutputs) {
            wrote = wrote || file_exists(dir.file(output));
            std::remove(dir.file(output).c_str());
        }
        if (mayRun && r.status == 0) continue;
        EXPECT_TRUE((r.status >= 1 && r.status <= 127) || r.status == 255) << "status " << r.status << "\n" << r.out;
        EXPECT_FALSE(wrote) << "an output file was written";
        EXPECT_NE(r.out, "") << "no message";
        EXPECT_EQ(r.out.find("Scale:"), std::string::npos) << r.out;
        // A refusal of the readers (not one of the registration's, of a cube it cannot take)
        // names the cube on standard error, in one line.
        const bool registration = r.out.rfind("The reference cube is ", 0) == 0 || r.out.rfind("The target cube is ", 0) == 0;
        if (r.status == 1 && !registration) {
            EXPECT_EQ(r.err.rfind(run.named, 0), 0u) << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        }
    }
}

void expect_children_stayed_small() {
    struct rusage usage;
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
    EXPECT_LT(usage.ru_maxrss, 3L << 20) << "a run took " << usage.ru_maxrss << " KiB";
}

TEST(DamagedInputs, BothProgramsRefuseEveryClassOfDamage) {
    TempDir dir;
    write_bytes(dir.file("good.mat"), intact_file(Level::kFive, dir.path()));
    // One case in 23 of the byte-by-byte series keeps the run short; the loader test takes all.
    for (const DamagedFile& c : damaged_files(dir.path(), 23)) {
        write_bytes(dir.file("damaged.mat"), c.bytes);
        expect_refused(dir, c.name, c.mayReadIntact);
    }
    expect_children_stayed_small();
}

// The fuzz campaign's findings (crafted v7.3 files that drive HDF5 past its buffers or into
// gigabyte allocations among them).
TEST(DamagedInputs, FuzzFindingsAreRefusedByBothPrograms) {
    TempDir dir;
    write_bytes(dir.file("good.mat"), intact_file(Level::kFive, dir.path()));
    int findings = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(FUZZ_DIR) + "/regressions/mat")) {
        write_bytes(dir.file("damaged.mat"), slurp(entry.path().string()));
        expect_refused(dir, entry.path().filename().string(), false);
        ++findings;
    }
    EXPECT_GT(findings, 0);
    expect_children_stayed_small();
}

TEST(DamagedInputs, DamagedCopiesOfTheRealCubesAreRefused) {
    const std::string hydice = data_file("hydice.mat"), beach = data_file("abu-beach-2.mat");
    if (hydice.empty() || beach.empty()) GTEST_SKIP() << "real cubes not present";
    TempDir dir;
    std::vector<uint8_t> good = slurp(hydice);
    write_bytes(dir.file("good.mat"), good);
    // The first 200 bytes of the plain cube, half of it, all but its last byte.
    for (const size_t cut : {size_t{200}, good.size() / 2, good.size() - 1}) {
        write_bytes(dir.file("damaged.mat"), std::vector<uint8_t>(good.begin(), good.begin() + cut));
        expect_refused(dir, "hydice cut at " + std::to_string(cut), false);
    }
    // The compressed cube cut, and with bytes of its stream changed (the file holds more variables
    // after it; those are not inflated).
    const std::vector<uint8_t> compressed = slurp(beach);
    write_bytes(dir.file("damaged.mat"), std::vector<uint8_t>(compressed.begin(), compressed.end() - 1000));
    expect_refused(dir, "abu-beach-2 cut", false);
    // Bytes of the cube's own stream: its start, its middle, its checksum.
    uint32_t streamBytes;
    std::memcpy(&streamBytes, compressed.data() + 132, 4);
    for (const size_t at : {size_t{140}, size_t{136} + streamBytes / 2, size_t{136} + streamBytes - 3}) {
        std::vector<uint8_t> changed = compressed;
        changed[at] ^= 0x10;
        write_bytes(dir.file("damaged.mat"), changed);
        expect_refused(dir, "abu-beach-2 byte " + std::to_string(at), false);
    }
    // The plain cube announcing one row more than it holds.
    std::vector<uint8_t> rows = good;
    uint32_t declared;
    std::memcpy(&declared, rows.data() + 128 + 8 + 16 + 8, 4);
    ++declared;
    std::memcpy(rows.data() + 128 + 8 + 16 + 8, &declared, 4);
    write_bytes(dir.file("damaged.mat"), rows);
    expect_refused(dir, "hydice one row more", false);
    expect_children_stayed_small();
}

}  // namespace

namespace {

// A cube of one row whose compressed data are damaged: ZOTAGPU must refuse it for its rows, from
// its header, before it inflates (and so before it could see the damage).
TEST(DamagedInputs, ZotagpuRefusesAnUnsupportedCubeFromItsHeaderBeforeLoading) {
    TempDir dir;
    write_bytes(dir.file("good.mat"), intact_file(Level::kFive, dir.path()));
    std::vector<float> cube(1 * 360 * 4);
    for (size_t k = 0; k < cube.size(); ++k) cube[k] = static_cast<float>((k * 7919) % 1009);
    exportMATFile(dir.file("row.mat").c_str(), cube.data(), 1, 360, 4);
    std::vector<uint8_t> bytes = slurp(dir.file("row.mat"));
    bytes[136 + (bytes.size() - 136) * 3 / 4] ^= 0x55;  // among the samples' deflate codes
    write_bytes(dir.file("row.mat"), bytes);
    const std::string need = " cube is 1 x 360 x 4 (rows x columns x bands); registration needs at least 2 rows, "
                             "2 columns and 1 band.\n";
    ProcessResult r = run_program(ZOTAGPU_BIN, {"row.mat", "good.mat"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "The reference" + need);
    r = run_program(ZOTAGPU_BIN, {"good.mat", "row.mat"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "The target" + need);
    // The same file as a whole read is refused for its damaged data.
    r = run_program(WARPGEN_BIN, {"row.mat", "0.5", "0"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("compressed data of its first variable"), std::string::npos) << r.out;
}

// Two damaged cubes: ZOTAGPU prints the refusal of the first damaged file in argument order alone.
TEST(DamagedInputs, ZotagpuReportsTheFirstOfTwoDamagedCubes) {
    TempDir dir;
    write_bytes(dir.file("good.mat"), intact_file(Level::kFive, dir.path()));
    std::vector<float> cube(20 * 18 * 8);
    for (size_t k = 0; k < cube.size(); ++k) cube[k] = static_cast<float>((k * 7919) % 1009);
    for (const char* name : {"one.mat", "two.mat"}) {
        exportMATFile(dir.file(name).c_str(), cube.data(), 20, 18, 8);
        std::vector<uint8_t> bytes = slurp(dir.file(name));
        bytes[136 + (bytes.size() - 136) * 3 / 4] ^= 0x55;  // among the samples' deflate codes
        write_bytes(dir.file(name), bytes);
    }
    const struct {
        const char* reference;
        const char* target;
        const char* refused;
    } cases[] = {{"one.mat", "two.mat", "one.mat"},
                 {"two.mat", "one.mat", "two.mat"},
                 {"good.mat", "two.mat", "two.mat"},
                 {"one.mat", "good.mat", "one.mat"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reference) + " " + c.target);
        const ProcessResult r = run_program(ZOTAGPU_BIN, {c.reference, c.target}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, std::string("The MAT file ") + c.refused + " is damaged: the compressed data of its first "
                             "variable do not decompress to the 23120 bytes it declares.\n");
    }
}

}  // namespace

namespace {

// HDF5 faulting inside its file open (a preloaded stand-in for a crafted file that makes it
// fault): both programs report the file as damaged, with the signal, and write nothing.
TEST(DamagedInputs, FaultInsideHdf5EndsInARefusal) {
    TempDir dir;
    write_bytes(dir.file("good.mat"), intact_file(Level::kFive, dir.path()));
    write_bytes(dir.file("cube73.mat"), intact_file(Level::kSevenThree, dir.path()));
    const std::vector<std::pair<std::string, std::string>> env = {{"LD_PRELOAD", HDF5_FAULT_LIB}};
    const std::string line = "The MAT file cube73.mat is damaged: reading it ended with signal 11 (Segmentation fault).\n";
    const ProgramRun runs[] = {{WARPGEN_BIN, {"cube73.mat", "0.5", "30"}},
                        {ZOTAGPU_BIN, {"good.mat", "cube73.mat"}},
                        {ZOTAGPU_BIN, {"cube73.mat", "good.mat"}}};
    for (const ProgramRun& run : runs) {
        SCOPED_TRACE(run.program + " " + run.args[0] + " " + run.args[1]);
        const ProcessResult r = run_program(run.program, run.args, dir.path(), env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, line);
        for (const char* output : kOutputs) EXPECT_FALSE(file_exists(dir.file(output))) << output;
    }
    // Without the fault the same file registers.
    const ProcessResult r = run_program(ZOTAGPU_BIN, {"good.mat", "cube73.mat"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace

namespace {

const ProgramRun kRunsOn[] = {{WARPGEN_BIN, {"crafted.mat", "1", "0"}},
                              {ZOTAGPU_BIN, {"good.mat", "crafted.mat"}},
                              {ZOTAGPU_BIN, {"crafted.mat", "good.mat"}}};

// Level 7.3 files whose samples lie elsewhere or whose chunks disagree with the data: warpgen
// and ZOTAGPU (the file as reference and as target) each refuse it with status 1, no file
// written, and one line naming it, the same line from every run.
TEST(DamagedInputs, CraftedLevel73FilesGetOneVerdictFromBothPrograms) {
    TempDir dir;
    write_bytes(dir.file("good.mat"), intact_file(Level::kFive, dir.path()));
    const std::vector<DamagedFile> cases = crafted_v73_files(dir.path());
    ASSERT_GE(cases.size(), 15u);
    for (const DamagedFile& c : cases) {
        write_bytes(dir.file("crafted.mat"), c.bytes);
        std::string verdict;
        for (const ProgramRun& run : kRunsOn) {
            SCOPED_TRACE(c.name + ": " + run.program + " " + run.args[0] + " " + run.args[1]);
            const ProcessResult r = run_program(run.program, run.args, dir.path(), {{"OMP_NUM_THREADS", "2"}});
            // The samples kept outside the file never become a cube, let alone warpgen's output.
            if (file_exists(dir.file("warpgen_out.mat"))) {
                EXPECT_EQ(read_file(dir.file("warpgen_out.mat")).find(kSecretBytes), std::string::npos);
            }
            for (const char* output : kOutputs) {
                EXPECT_FALSE(file_exists(dir.file(output))) << output;
                std::remove(dir.file(output).c_str());
            }
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
            EXPECT_NE(r.out.find("crafted.mat"), std::string::npos) << r.out;
            if (verdict.empty()) verdict = r.out;
            EXPECT_EQ(r.out, verdict);
        }
    }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

// A level 7.3 cube of 8000 x 8000 x 32 uint8 zeros (2 MB of file) needs 2 GiB as stored and 8
// GiB as a cube: under a 4 GiB address space both programs refuse it, before reading it, with the
// memory it needs.
TEST(DamagedInputs, Level73CubeBeyondTheMemoryIsRefusedBeforeItIsRead) {
    // The sanitizer's runtime reserves terabytes of address space.
    if (kAddressSanitizer) GTEST_SKIP() << "address space limits do not apply under AddressSanitizer";
    TempDir dir;
    write_bytes(dir.file("good.mat"), intact_file(Level::kFive, dir.path()));
    write_bytes(dir.file("crafted.mat"), zero_cube_v73(dir.path(), 8000, 8000, 32));
    // Stored 2048000000 bytes, then the cube of 4-byte elements beside them: 10240000000 bytes.
    const std::string need = "The cube in crafted.mat needs 9.54 GiB of memory to load; ";
    for (const ProgramRun& run : kRunsOn) {
        SCOPED_TRACE(run.program + " " + run.args[0] + " " + run.args[1]);
        // Without the stand-in's strict checks, whose region the size of the device this limit forbids.
        std::vector<std::string> args = {"-c", "unset CPUDEVICE_CHECKS; ulimit -v 4194304; exec \"$0\" \"$@\"",
                                         run.program};
        args.insert(args.end(), run.args.begin(), run.args.end());
        const ProcessResult r = run_program("/bin/bash", args, dir.path(), {{"OMP_NUM_THREADS", "2"}});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.out.rfind(need, 0), 0u) << r.out;
        for (const char* output : kOutputs) EXPECT_FALSE(file_exists(dir.file(output))) << output;
    }
    expect_children_stayed_small();
}

}  // namespace
