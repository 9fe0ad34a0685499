// Both programs on files that are no cube to read: a pipe, a device or a folder, named or found
// beside the path as its ENVI header or data file, and an ENVI header with no data file but
// itself, each refused at once with one line naming the file, status 1 and nothing written; and,
// under a lowered address-space limit, cubes that memory cannot hold refused from their headers
// while a small cube still registers. Every run has a time limit, so that a program waiting on a
// pipe fails its test instead of hanging the suite.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "damaged_files.h"
#include "gdal_raster.h"
#include "process.h"

namespace {

// Far longer than any run here takes; a run still going then is waiting on a pipe.
constexpr const char* kTimeLimitSeconds = "20";
// The programs' address space under the limit, in KiB: two pool threads and their libraries take
// about 600 MiB of it, so a small cube registers, and a cube needing 3 GiB does not fit.
constexpr const char* kAddressSpaceKiB = "2097152";

const char* const kOutputs[] = {"warpgen_out.mat", "image1_band4.pgm", "image2_band4.pgm", "image2reg_band4.pgm",
                                "image2reg.mat"};

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_text(const std::string& path, const std::string& text) {
    write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

const char kHeader[] = "ENVI\nsamples = 4\nlines = 3\nbands = 2\ndata type = 1\ninterleave = bsq\n";

// `program args` in `dir` through bash, under the time limit and, when given, the address-space
// limit; two pool threads.
ProcessResult run_limited(const TempDir& dir, const std::string& program, const std::vector<std::string>& args,
                          const char* addressSpaceKiB = nullptr) {
    // The stand-in's strict checks reserve a region the size of the device, beyond such a limit:
    // a run under one is a reader's test, made with the plain stand-in.
    const std::string limit =
        addressSpaceKiB ? std::string("unset CPUDEVICE_CHECKS; ulimit -v ") + addressSpaceKiB + " && " : "";
    std::vector<std::string> shell = {"-c", limit + "exec timeout " + kTimeLimitSeconds + " \"$@\"", "bash", program};
    shell.insert(shell.end(), args.begin(), args.end());
    return run_program("/bin/bash", shell, dir.path(), {{"OMP_NUM_THREADS", "2"}});
}

struct ProgramRun {
    std::string program;
    std::vector<std::string> args;
};

// warpgen on `path`, and ZOTAGPU with it as the reference and as the target beside a good cube.
std::vector<ProgramRun> runs_on(const std::string& path) {
    return {{WARPGEN_BIN, {path, "0.5", "30"}}, {ZOTAGPU_BIN, {path, "good.mat"}}, {ZOTAGPU_BIN, {"good.mat", path}}};
}

// Each program refuses `path` with exactly `line` (a pattern), status 1, nothing written.
void expect_refused(const TempDir& dir, const std::string& path, const std::string& line,
                    const char* addressSpaceKiB = nullptr) {
    for (const ProgramRun& run : runs_on(path)) {
        SCOPED_TRACE(run.program + " " + run.args[0] + " " + run.args[1]);
        const ProcessResult r = run_limited(dir, run.program, run.args, addressSpaceKiB);
        EXPECT_EQ(r.status, 1) << (r.status == 124 ? "still running at the time limit\n" : "") << r.out;
        EXPECT_TRUE(std::regex_match(r.out, std::regex(line + "\n"))) << r.out;
        for (const char* output : kOutputs) {
            EXPECT_FALSE(file_exists(dir.file(output))) << output;
            std::remove(dir.file(output).c_str());
        }
    }
}

struct InputCase {
    const char* name;
    std::function<void(const TempDir&)> make;
    const char* path;  // as given to the programs, in the folder
    const char* line;  // what they print
};

TEST(InputFiles, BothProgramsRefuseWhatIsNoCubeFileAtOnce) {
    const std::vector<InputCase> cases = {
        {"a pipe", [](const TempDir& d) { mkfifo(d.file("pipe.mat").c_str(), 0600); }, "pipe.mat",
         "pipe.mat is not a regular file."},
        {"/dev/zero", [](const TempDir&) {}, "/dev/zero", "/dev/zero is not a regular file."},
        {"/dev/urandom", [](const TempDir&) {}, "/dev/urandom", "/dev/urandom is not a regular file."},
        {"a folder", [](const TempDir& d) { mkdir(d.file("cubes").c_str(), 0700); }, "cubes",
         "cubes is not a regular file."},
        {"a pipe where the header would be",
         [](const TempDir& d) {
             write_file(d.file("x.img"), std::vector<uint8_t>(24, 7));
             mkfifo(d.file("x.hdr").c_str(), 0600);
         },
         "x.img", "x.hdr is not a regular file."},
        {"a pipe as the data file",
         [](const TempDir& d) {
             write_text(d.file("x.hdr"), kHeader);
             mkfifo(d.file("x.img").c_str(), 0600);
         },
         "x.hdr", "x.img is not a regular file."},
        {"a header named as a data file, alone", [](const TempDir& d) { write_text(d.file("c.img"), kHeader); },
         "c.img", "The ENVI header c.img has no data file beside it other than itself."},
    };
    for (const InputCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.file("good.mat"), intact_file(Level::kFive, dir.path()));
        c.make(dir);
        expect_refused(dir, c.path, regex_literal(c.line));
    }
}

TEST(InputFiles, UnderALowLimitACubeMemoryCannotHoldIsRefusedAndASmallOneRegisters) {
    if (kSanitizerBuild) GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit leaves";
    const float sample = 0;
    for (const LargeZeroCube& c : kLargeZeroCubes) {
        // Level 4 holds one band, which ZOTAGPU refuses from the header: the loader's tests take it.
        if (c.format == ZeroCube::kMatLevel4) continue;
        SCOPED_TRACE(zero_cube_name(c.format));
        TempDir dir;
        if (c.format == ZeroCube::kTiff && !write_gdal_tiff(dir.file("probe.tif"), &sample, 1, 1, 1)) continue;
        write_file(dir.file("good.mat"), intact_file(Level::kFive, dir.path()));
        const std::string path = write_zero_cube(c.format, dir.path(), c.rows, c.columns, c.bands);
        expect_refused(dir, path,
                       "The cube in " + regex_literal(path) + " needs " + regex_literal(c.needs) +
                           " GiB of memory to load; [0-9]+\\.[0-9]+ GiB are available\\.",
                       kAddressSpaceKiB);
    }
    TempDir dir;
    write_file(dir.file("good.mat"), intact_file(Level::kFive, dir.path()));
    ProcessResult r = run_limited(dir, WARPGEN_BIN, {"good.mat", "0.5", "30"}, kAddressSpaceKiB);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(file_exists(dir.file("warpgen_out.mat")));
    r = run_limited(dir, ZOTAGPU_BIN, {"good.mat", "good.mat"}, kAddressSpaceKiB);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind("Scale:", 0), 0u) << r.out;
    EXPECT_TRUE(file_exists(dir.file("image2reg.mat")));
}

}  // namespace
