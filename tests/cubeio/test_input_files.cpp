// The files a cube is read from: regular files only (a pipe, a device or a folder, named or found
// beside the path as its ENVI header or data file, is refused at once and never waited on), an
// ENVI header never taken for its own data, and cubes that memory cannot hold refused from their
// headers before anything is allocated for them.
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cube_loader.h"
#include "cubeio_test_util.h"
#include "damaged_files.h"
#include "gdal_raster.h"
#include "generator_dims.h"
#include "process.h"

namespace {

// A reader that waits on a pipe is ended by SIGALRM after this long, failing the test instead of
// hanging the suite.
constexpr unsigned kSecondsBeforeHang = 20;

// A 4 x 3 x 2 cube of bytes whose first samples spell "ENVI", as a data file may.
const char kHeader[] = "ENVI\nsamples = 4\nlines = 3\nbands = 2\ndata type = 1\ninterleave = bsq\n";
std::vector<uint8_t> samples() {
    std::vector<uint8_t> bytes = {'E', 'N', 'V', 'I'};
    while (bytes.size() < 24) bytes.push_back(static_cast<uint8_t>(bytes.size() * 9));
    return bytes;
}

void write_header(const std::string& path) { write_bytes(path, to_bytes(kHeader)); }

// Samples that cannot be taken for a header, so that the reader looks for one beside them.
std::vector<uint8_t> plain_samples() { return std::vector<uint8_t>(24, 7); }

// A pattern for `path`: a death test's child makes its own folder, of another name than `dir`.
std::string path_pattern(const TempDir& dir, const std::string& path) {
    if (path.compare(0, dir.path().size(), dir.path()) != 0) return regex_literal(path);
    return "/[^ ]+" + regex_literal(path.substr(dir.path().size()));
}

void make_pipe(const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path; }

// In a death test's child: the time limit, and the child's copy of the folder removed at its end.
void in_child(const TempDir& dir) {
    alarm(kSecondsBeforeHang);
    remove_at_exit(dir.path());
}

struct NonRegularCase {
    const char* name;
    // Makes the files in the folder; returns the path to read and sets the one refused.
    std::function<std::string(const TempDir&, std::string* refused)> make;
};

const std::vector<NonRegularCase>& non_regular_cases() {
    static const std::vector<NonRegularCase> cases = {
        {"a pipe named",
         [](const TempDir& d, std::string* refused) {
             make_pipe(d.file("cube.mat"));
             return *refused = d.file("cube.mat");
         }},
        {"/dev/zero", [](const TempDir&, std::string* refused) { return *refused = "/dev/zero"; }},
        {"/dev/urandom", [](const TempDir&, std::string* refused) { return *refused = "/dev/urandom"; }},
        {"a folder",
         [](const TempDir& d, std::string* refused) {
             mkdir(d.file("cube").c_str(), 0700);
             return *refused = d.file("cube");
         }},
        {"a pipe where the header would be",
         [](const TempDir& d, std::string* refused) {
             write_bytes(d.file("x.img"), plain_samples());
             make_pipe(*refused = d.file("x.hdr"));
             return d.file("x.img");
         }},
        {"a pipe where the upper-case header would be",
         [](const TempDir& d, std::string* refused) {
             write_bytes(d.file("x.img"), plain_samples());
             make_pipe(*refused = d.file("x.HDR"));
             return d.file("x.img");
         }},
        {"a pipe as the data file beside the header",
         [](const TempDir& d, std::string* refused) {
             write_header(d.file("x.hdr"));
             make_pipe(*refused = d.file("x.img"));
             return d.file("x.hdr");
         }},
        {"a pipe named as the data file",
         [](const TempDir& d, std::string* refused) {
             write_header(d.file("x.hdr"));
             make_pipe(d.file("x.img"));
             return *refused = d.file("x.img");
         }},
        {"a device as the data file",
         [](const TempDir& d, std::string* refused) {
             write_header(d.file("x.hdr"));
             symlink("/dev/zero", (*refused = d.file("x.img")).c_str());
             return d.file("x.hdr");
         }},
    };
    return cases;
}

class InputFileRefusal : public CubeioDeathTest {};

TEST_F(InputFileRefusal, WhatIsNotARegularFileIsRefusedAtOnceByEveryEntryPoint) {
    for (const NonRegularCase& c : non_regular_cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string refused;
        const std::string path = c.make(dir, &refused);
        const std::string line = "^" + path_pattern(dir, refused) + " is not a regular file\\.\n$";
        int rows = 0, columns = 0, bands = 0;
        EXPECT_EXIT_STDOUT((in_child(dir), load_cube({path.c_str()}, &rows, &columns, &bands, nullptr)), 1, line);
        EXPECT_EXIT_STDOUT((in_child(dir), load_cube({path.c_str()})), 1, line);
        EXPECT_EXIT_STDOUT((in_child(dir), load_cube_dimensions({path.c_str()}, &rows, &columns, &bands)), 1, line);
        // Asking which files the cube has only looks at them.
        EXPECT_EXIT((in_child(dir), cube_files(path.c_str()), exit(0)), ::testing::ExitedWithCode(0), "");
    }
}

// GDAL opens the file itself: the path is checked before it is handed over.
TEST_F(InputFileRefusal, TheTiffReaderRefusesAPipe) {
    TempDir dir;
    make_pipe(dir.file("cube.tif"));
    const std::string path = dir.file("cube.tif");
    const std::string line = "^" + path_pattern(dir, path) + " is not a regular file\\.\n$";
    int rows = 0, columns = 0, bands = 0;
    EXPECT_EXIT_STDOUT((in_child(dir), read_gdal_dimensions(path, &rows, &columns, &bands)), 1, line);
    EXPECT_EXIT_STDOUT((in_child(dir), read_gdal_cube<float>(path, &rows, &columns, &bands)), 1, line);
}

struct HeaderCase {
    const char* name;
    std::function<void(const TempDir&)> make;
    const char* path;
    std::vector<std::string> files;  // cube_files(path), names in the folder
    const char* refusal;             // the line (a pattern after the folder), or null: the cube loads
};

const std::vector<HeaderCase>& header_cases() {
    static const std::vector<HeaderCase> cases = {
        {"a header named .img, alone", [](const TempDir& d) { write_header(d.file("c.img")); }, "c.img", {"c.img"},
         "c\\.img has no data file beside it other than itself\\."},
        {"a header named .img beside its data",
         [](const TempDir& d) {
             write_header(d.file("c.img"));
             write_bytes(d.file("c.dat"), samples());
         },
         "c.img", {"c.img", "c.dat"}, nullptr},
        {"a link to the header named as the data file",
         [](const TempDir& d) {
             write_header(d.file("x.hdr"));
             symlink(d.file("x.hdr").c_str(), d.file("y.img").c_str());
         },
         "y.img", {"y.img"}, "y\\.img has no data file beside it other than itself\\."},
        {"a second name of the header where the data file would be",
         [](const TempDir& d) {
             write_header(d.file("x.hdr"));
             link(d.file("x.hdr").c_str(), d.file("x").c_str());
         },
         "x.hdr", {"x.hdr"}, "x\\.hdr has no data file beside it other than itself\\."},
        {"a second name of the header before the data file",
         [](const TempDir& d) {
             write_header(d.file("x.hdr"));
             link(d.file("x.hdr").c_str(), d.file("x").c_str());
             write_bytes(d.file("x.img"), samples());
         },
         "x.hdr", {"x.hdr", "x.img"}, nullptr},
        // Samples may spell the header's first word: the data file is still data, by either name.
        {"data that start with ENVI, named by the data file",
         [](const TempDir& d) {
             write_header(d.file("x.hdr"));
             write_bytes(d.file("x.img"), samples());
         },
         "x.img", {"x.hdr", "x.img"}, nullptr},
        {"data that start with ENVI, named by the header",
         [](const TempDir& d) {
             write_header(d.file("x.hdr"));
             write_bytes(d.file("x.img"), samples());
         },
         "x.hdr", {"x.hdr", "x.img"}, nullptr},
    };
    return cases;
}

class EnviHeaderNotData : public CubeioDeathTest {};

TEST_F(EnviHeaderNotData, AHeaderIsNeverReadAsItsOwnData) {
    for (const HeaderCase& c : header_cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.make(dir);
        const std::string path = dir.file(c.path);
        std::vector<std::string> files;
        for (const std::string& name : c.files) files.push_back(dir.file(name));
        EXPECT_EQ(cube_files(path.c_str()), files);
        int rows = 0, columns = 0, bands = 0;
        if (c.refusal != nullptr) {
            const std::string line = "^The ENVI header " + path_pattern(dir, dir.path()) + "/" + c.refusal + "\n$";
            EXPECT_EXIT_STDOUT((in_child(dir), load_cube({path.c_str()}, &rows, &columns, &bands, nullptr)), 1, line);
            EXPECT_EXIT_STDOUT((in_child(dir), load_cube({path.c_str()})), 1, line);
            continue;
        }
        // In a child, so that a refusal fails this case alone.
        auto load_both = [&] {
            in_child(dir);
            float* cube = load_cube({path.c_str()}, &rows, &columns, &bands, nullptr);
            int32_t* whole = load_cube({path.c_str()});
            const std::vector<uint8_t> expected = samples();
            const bool same = std::vector<int>({rows, columns, bands, V, H, B}) == std::vector<int>({3, 4, 2, 3, 4, 2}) &&
                              std::vector<float>(cube, cube + 24) == std::vector<float>(expected.begin(), expected.end()) &&
                              std::vector<int32_t>(whole, whole + 24) == std::vector<int32_t>(expected.begin(), expected.end());
            free(cube);
            free(whole);
            if (!same) fprintf(stderr, "other samples than the data file's\n");
            exit(same ? 0 : 2);
        };
        EXPECT_EXIT(load_both(), ::testing::ExitedWithCode(0), "");
    }
}

// Room the child is left under its address-space limit.
constexpr uint64_t kRoom = uint64_t{2} << 30;

// In a death test's child: two pool threads (each takes address space for its stack and its
// allocator arena) and an address-space limit kRoom above what is mapped now.
void limit_address_space(const TempDir& dir) {
    in_child(dir);
    omp_set_num_threads(2);
    unsigned long long pages = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr || fscanf(statm, "%llu", &pages) != 1) exit(3);
    fclose(statm);
    const rlimit limit{pages * sysconf(_SC_PAGESIZE) + kRoom, RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) exit(3);
}

bool gdal_installed(const TempDir& dir) {
    const float sample = 0;
    return write_gdal_tiff(dir.file("probe.tif"), &sample, 1, 1, 1);
}

class CubeMemory : public CubeioDeathTest {};

TEST_F(CubeMemory, ACubeMemoryCannotHoldIsRefusedFromItsHeader) {
    if (kSanitizerBuild) GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit leaves";
    for (const LargeZeroCube& c : kLargeZeroCubes) {
        SCOPED_TRACE(zero_cube_name(c.format));
        TempDir dir;
        if (c.format == ZeroCube::kTiff && !gdal_installed(dir)) continue;
        const std::string path = write_zero_cube(c.format, dir.path(), c.rows, c.columns, c.bands);
        const std::string line = "^The cube in " + path_pattern(dir, path) + " needs " + regex_literal(c.needs) +
                                 " GiB of memory to load; [0-9]+\\.[0-9]+ GiB are available\\.\n$";
        int rows = 0, columns = 0, bands = 0;
        EXPECT_EXIT_STDOUT((limit_address_space(dir), load_cube({path.c_str()}, &rows, &columns, &bands, nullptr)), 1,
                           line);
        EXPECT_EXIT_STDOUT((limit_address_space(dir), load_cube({path.c_str()})), 1, line);
    }
}

// The same limit leaves a cube of 2^26 elements to load as TIFF, and one of 3 x 2^27 as MAT or
// ENVI (1.5 GiB, the samples going straight into the cube; with a block of the stored samples
// beside it, 2.25 GiB as int16 and 4.5 as level 4's and ENVI's doubles; a compressed one inflated
// a stage at a time, its inflated element finding no room beside the cube): the check counts what
// the load holds, not more.
TEST_F(CubeMemory, ALargeCubeThatFitsStillLoadsUnderTheSameLimit) {
    if (kSanitizerBuild) GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit leaves";
    for (const ZeroCube format :
         {ZeroCube::kMatCompressed, ZeroCube::kMatPlain, ZeroCube::kMatLevel4, ZeroCube::kEnvi, ZeroCube::kTiff}) {
        SCOPED_TRACE(zero_cube_name(format));
        TempDir dir;
        if (format == ZeroCube::kTiff && !gdal_installed(dir)) continue;
        const uint32_t bands = format != ZeroCube::kTiff ? 96 : 16;
        const std::string path = write_zero_cube(format, dir.path(), 2048, 2048, bands);
        auto load = [&] {
            limit_address_space(dir);
            int rows = 0, columns = 0, loadedBands = 0;
            float* cube = load_cube({path.c_str()}, &rows, &columns, &loadedBands, nullptr);
            const size_t count = static_cast<size_t>(rows) * columns * loadedBands;
            size_t nonzero = 0;
            for (size_t k = 0; k < count; ++k) nonzero += cube[k] != 0;
            free(cube);
            // Level 4 holds the bands side by side as one band.
            const int expectedBands = format == ZeroCube::kMatLevel4 ? 1 : static_cast<int>(bands);
            exit(count == size_t{2048} * 2048 * bands && loadedBands == expectedBands && nonzero == 0 ? 0 : 2);
        };
        EXPECT_EXIT(load(), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
