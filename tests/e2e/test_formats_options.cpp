// Both binaries on ENVI cubes, and ZOTAGPU's options end to end: the answer and the default
// files unchanged by them, --json, --output in each format, --overlay, --help, --version, and
// the refusals (nothing written); stage names on a terminal.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cube_pairs.h"
#include "gdal_raster.h"
#include "process.h"
#include "readmat_libmatio.h"

namespace {

const char kUsage[] = "Something is wrong.\nUse: ./ZOTAGPU <reference_image.mat> <target_image.mat>\n";
const char* const kDefaultFiles[] = {"image1_band4.pgm", "image2_band4.pgm", "image2reg_band4.pgm", "image2reg.mat"};

// An ENVI cube of whole-number samples: uint16 BIL big-endian with a header offset, or float32 BIP.
void write_envi(const std::string& stem, const Cube& cube, bool bil, const std::string& extra = "") {
    const int offset = bil ? 64 : 0;
    const int bytes = bil ? 2 : 4;
    std::string header = "ENVI\nsamples = " + std::to_string(cube.columns) + "\nlines = " + std::to_string(cube.rows) +
                         "\nbands = " + std::to_string(cube.bands) + "\nheader offset = " + std::to_string(offset) +
                         "\ndata type = " + (bil ? "12" : "4") + "\ninterleave = " + (bil ? "bil" : "bip") +
                         "\nbyte order = " + (bil ? "1" : "0") + "\n" + extra;
    std::vector<unsigned char> data(offset + cube.data.size() * bytes, 0);
    for (int b = 0; b < cube.bands; ++b)
        for (int r = 0; r < cube.rows; ++r)
            for (int c = 0; c < cube.columns; ++c) {
                const float v = cube.at(b, r, c);
                if (bil) {
                    const size_t at = offset + ((static_cast<size_t>(r) * cube.bands + b) * cube.columns + c) * 2;
                    const uint16_t u = static_cast<uint16_t>(v);
                    data[at] = static_cast<unsigned char>(u >> 8);
                    data[at + 1] = static_cast<unsigned char>(u & 0xFF);
                } else {
                    memcpy(&data[((static_cast<size_t>(r) * cube.columns + c) * cube.bands + b) * 4], &v, 4);
                }
            }
    FILE* file = fopen((stem + ".hdr").c_str(), "wb");
    fwrite(header.data(), 1, header.size(), file);
    fclose(file);
    file = fopen((stem + (bil ? ".bil" : ".img")).c_str(), "wb");
    fwrite(data.data(), 1, data.size(), file);
    fclose(file);
}

// A 40 x 36 x 9 reference (band 4 is the middle) and a target that the shift (-3, 2) registers.
struct Pair {
    Cube reference, target;
};
Pair shifted_pair() {
    Cube scene = texture_cube(48, 9, 7);
    for (float& v : scene.data) v = std::fabs(v) + 100.0f;
    return {crop(scene, 4, 6, 40, 36), crop(scene, 6, 3, 40, 36)};
}

std::vector<float> mat_samples(const std::string& path, int* rows, int* columns, int* bands) {
    float* cube = importMATFile(path.c_str(), rows, columns, bands);
    std::vector<float> samples(cube, cube + static_cast<size_t>(*rows) * *columns * *bands);
    free(cube);
    return samples;
}

std::vector<float> mat_samples(const std::string& path) {
    int rows = 0, columns = 0, bands = 0;
    return mat_samples(path, &rows, &columns, &bands);
}

std::vector<float> raw_floats(const std::string& path) {
    const std::string bytes = read_file(path);
    std::vector<float> samples(bytes.size() / 4);
    memcpy(samples.data(), bytes.data(), samples.size() * 4);
    return samples;
}

// The cube that --output writes is image2reg.mat's but for the pixels outside the target, which
// it marks as no-data (NaN) where image2reg.mat holds zeros; these pairs are pure translations,
// whose every other pixel comes from one of the target's (never 0 in these scenes).
void expect_output_cube(const std::vector<float>& output, const std::vector<float>& registered) {
    ASSERT_EQ(output.size(), registered.size());
    size_t outside = 0;
    for (size_t i = 0; i < output.size(); ++i) {
        if (std::isnan(output[i])) {
            ASSERT_EQ(registered[i], 0.0f) << i;
            ++outside;
        } else {
            ASSERT_EQ(output[i], registered[i]) << i;
            ASSERT_NE(registered[i], 0.0f) << i;
        }
    }
    EXPECT_GT(outside, 0u);
}

class FormatsAndOptions : public ::testing::Test {
protected:
    void SetUp() override {
        const Pair pair = shifted_pair();
        write_cube(dir_.file("ref.mat"), pair.reference);
        write_cube(dir_.file("tgt.mat"), pair.target);
        write_envi(dir_.file("ref"), pair.reference, true,
                   "map info = {UTM, 1, 1, 500000, 4000000, 30, 30, 31, North}\nwavelength = {1,2,3,4,5,6,7,8,9}\n");
        write_envi(dir_.file("tgt"), pair.target, false);
        plain_ = run_program(ZOTAGPU_BIN, {"ref.mat", "tgt.mat"}, dir_.path());
        ASSERT_EQ(plain_.status, 0) << plain_.out << plain_.err;
        for (const char* name : kDefaultFiles) plainFiles_.push_back(read_file(dir_.file(name)));
    }

    // Runs in a fresh folder holding the inputs; the default files' bytes (MAT: samples) must equal
    // the two-argument run's.
    ProcessResult run_beside_inputs(const std::vector<std::string>& args, TempDir& run) {
        for (const char* name : {"ref.mat", "tgt.mat", "ref.hdr", "ref.bil", "tgt.hdr", "tgt.img"})
            EXPECT_EQ(link(dir_.file(name).c_str(), run.file(name).c_str()), 0);
        return run_program(ZOTAGPU_BIN, args, run.path());
    }
    void expect_default_files(const TempDir& run) {
        for (int i = 0; i < 3; ++i) EXPECT_EQ(read_file(run.file(kDefaultFiles[i])), plainFiles_[i]) << kDefaultFiles[i];
        EXPECT_EQ(mat_samples(run.file("image2reg.mat")), mat_samples(dir_.file("image2reg.mat")));
    }

    TempDir dir_;
    ProcessResult plain_;
    std::vector<std::string> plainFiles_;
};

TEST_F(FormatsAndOptions, EnviInputsGiveTheMatRunsAnswerAndFiles) {
    EXPECT_EQ(plain_.out, "Scale: 1.000\nRotation:   0.000\nShift: (-3,2)\n");
    EXPECT_EQ(plain_.err, "");
    // Each named by its header or its data file, in either order of the line.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"ref.hdr", "tgt.img"},
                                                 std::vector<std::string>{"ref.bil", "tgt.hdr"}}) {
        TempDir run;
        const ProcessResult r = run_beside_inputs(args, run);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, plain_.out);
        EXPECT_EQ(r.err, "");
        expect_default_files(run);
    }
}

TEST_F(FormatsAndOptions, OptionsLeaveTheAnswerAndTheDefaultFilesAsTheyAre) {
    TempDir run;
    const ProcessResult r = run_beside_inputs(
        {"--output", "out.mat", "ref.mat", "--overlay", "o.png", "tgt.mat", "--overlay-style", "blend"}, run);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, plain_.out);
    EXPECT_EQ(r.err, "");
    expect_default_files(run);
    expect_output_cube(mat_samples(run.file("out.mat")), mat_samples(dir_.file("image2reg.mat")));
    EXPECT_EQ(read_file(run.file("o.png")).substr(1, 3), "PNG");
}

// The width and height a PNG's header (IHDR, right after the signature) declares.
std::pair<int, int> png_size(const std::string& png) {
    auto big_endian = [&](size_t at) {
        int value = 0;
        for (size_t i = at; i < at + 4 && i < png.size(); ++i) value = value * 256 + static_cast<unsigned char>(png[i]);
        return value;
    };
    constexpr size_t kWidthAt = 16;  // 8 bytes of signature, the chunk's length and type
    return {big_endian(kWidthAt), big_endian(kWidthAt + 4)};
}

// --overlay alone draws the blend, enlarged for a small cube (36 columns, 40 rows, equal sizes: 13
// times, to 468 x 520); an NH x NH frame of a pair of other sizes is enlarged the same way (64: 8
// times).
TEST_F(FormatsAndOptions, TheOverlayIsTheBlendByDefaultEnlargedToAtLeast512Pixels) {
    std::map<std::string, std::string> pictures;
    for (const char* style : {"", "blend", "checker"}) {
        TempDir run;
        std::vector<std::string> args = {"ref.mat", "tgt.mat", "--overlay", "o.png"};
        if (*style != '\0') args.insert(args.end(), {"--overlay-style", style});
        const ProcessResult r = run_beside_inputs(args, run);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        pictures[style] = read_file(run.file("o.png"));
        EXPECT_EQ(png_size(pictures[style]), std::make_pair(468, 520)) << style;
    }
    EXPECT_TRUE(pictures[""] == pictures["blend"]);
    EXPECT_FALSE(pictures[""] == pictures["checker"]);

    TempDir framed;
    write_cube(framed.file("small.mat"), crop(shifted_pair().target, 2, 2, 30, 30));
    const ProcessResult r =
        run_program(ZOTAGPU_BIN, {dir_.file("ref.mat"), "small.mat", "--overlay", "o.png"}, framed.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(png_size(read_file(framed.file("o.png"))), std::make_pair(512, 512));
}

TEST_F(FormatsAndOptions, JsonCarriesTheAnswerOnOneLine) {
    TempDir run;
    const ProcessResult r = run_beside_inputs({"ref.hdr", "--json", "tgt.img"}, run);
    ASSERT_EQ(r.status, 0);
    // The reference's map info puts the target, 3 columns left and 2 rows down of it, 90 m west
    // and 60 m south.
    const std::regex grid(
        "^\\{\"scale\": 1, \"rotation\": 0, \"shift\": \\[-3, 2\\], \"nh\": 64, \"peak\": [0-9.e+]+, "
        "\"matrix\": \\[\\[1, 0, -3\\], \\[0, 1, 2\\]\\], "
        "\"target_geotransform\": \\[499910, 30, 0, 3999940, 0, -30\\]\\}\n$");
    EXPECT_TRUE(std::regex_match(r.out, grid)) << r.out;
    expect_default_files(run);

    TempDir refined;
    const ProcessResult s = run_beside_inputs({"--subpixel", "--json", "ref.mat", "tgt.mat"}, refined);
    ASSERT_EQ(s.status, 0);
    const std::regex fields(
        "^\\{\"scale\": 1, \"rotation\": 0, \"shift\": \\[-3, 2\\], \"nh\": 64, \"peak\": [0-9.e+]+, "
        "\"refined_scale\": ([0-9.e+-]+), \"refined_rotation\": ([0-9.e+-]+), \"refined_shift\": \\[([0-9.e+-]+), "
        "([0-9.e+-]+)\\], \"refined_peak\": [0-9.e+]+, \"confidence\": ([0-9.e+-]+), "
        "\"matrix\": \\[\\[([0-9.e+-]+), ([0-9.e+-]+), ([0-9.e+-]+)\\], \\[([0-9.e+-]+), ([0-9.e+-]+), "
        "([0-9.e+-]+)\\]\\]\\}\n$");
    std::smatch refinedFields;
    ASSERT_TRUE(std::regex_match(s.out, refinedFields, fields)) << s.out;
    // The grid's answer is exact: the refinement keeps it, the shift to a fraction of a pixel.
    const double rotation = std::stod(refinedFields[2]);
    EXPECT_NEAR(std::stod(refinedFields[1]), 1.0, 0.0025) << s.out;
    EXPECT_LT(std::min(rotation, 360.0 - rotation), 0.25) << s.out;
    EXPECT_NEAR(std::stod(refinedFields[3]), -3.0, 0.1) << s.out;
    EXPECT_NEAR(std::stod(refinedFields[4]), 2.0, 0.1) << s.out;
    EXPECT_GT(std::stod(refinedFields[5]), 0.2) << s.out;
    // The pair is a pure translation: the matrix is [[1, 0, -3], [0, 1, 2]] up to the refinement.
    const double identity[6] = {1.0, 0.0, -3.0, 0.0, 1.0, 2.0};
    const double tolerance[6] = {0.0025, 0.005, 0.1, 0.005, 0.0025, 0.1};  // scale, sin 0.25 deg, shift
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(std::stod(refinedFields[6 + i]), identity[i], tolerance[i]) << s.out;
}

TEST_F(FormatsAndOptions, EnviOutputCarriesTheReferencesMapInfoAndWavelengths) {
    TempDir run;
    const ProcessResult r = run_beside_inputs({"ref.hdr", "tgt.img", "--output", "reg.hdr"}, run);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string header = read_file(run.file("reg.hdr"));
    EXPECT_NE(header.find("samples = 36\nlines = 40\nbands = 9\n"), std::string::npos) << header;
    EXPECT_NE(header.find("map info = {UTM, 1, 1, 500000, 4000000, 30, 30, 31, North}\n"), std::string::npos);
    EXPECT_NE(header.find("wavelength = {1,2,3,4,5,6,7,8,9}\n"), std::string::npos);
    expect_output_cube(raw_floats(run.file("reg.img")), mat_samples(run.file("image2reg.mat")));

    // Cubes of different size: the output lies on the reference's grid, its map info the reference's,
    // its samples the registered frame's where the reference lies in it (rows (64 - 40) / 2,
    // columns (64 - 36) / 2).
    TempDir framed;
    Cube small = crop(shifted_pair().target, 0, 0, 34, 30);
    write_cube(framed.file("small.mat"), small);
    for (const char* name : {"ref.hdr", "ref.bil"}) link(dir_.file(name).c_str(), framed.file(name).c_str());
    const ProcessResult g = run_program(ZOTAGPU_BIN, {"ref.hdr", "small.mat", "--output", "grid.img"}, framed.path());
    ASSERT_EQ(g.status, 0) << g.out;
    const std::string gridHeader = read_file(framed.file("grid.hdr"));
    EXPECT_NE(gridHeader.find("samples = 36\nlines = 40\nbands = 9\n"), std::string::npos) << gridHeader;
    EXPECT_NE(gridHeader.find("map info = {UTM, 1, 1, 500000, 4000000, 30, 30, 31, North}\n"), std::string::npos)
        << gridHeader;
    int rows = 0, columns = 0, bands = 0;
    const std::vector<float> frames = mat_samples(framed.file("image2reg.mat"), &rows, &columns, &bands);
    Cube frame = make_cube(rows, columns, bands);
    frame.data = frames;
    expect_output_cube(raw_floats(framed.file("grid.img")), crop(frame, (64 - 40) / 2, (64 - 36) / 2, 40, 36).data);

    // --output-grid frame: the NH x NH frame, the reference pixel moved with the reference's place
    // in it.
    const ProcessResult f = run_program(
        ZOTAGPU_BIN, {"ref.hdr", "small.mat", "--output", "reg.img", "--output-grid", "frame"}, framed.path());
    ASSERT_EQ(f.status, 0) << f.out;
    const std::string frameHeader = read_file(framed.file("reg.hdr"));
    EXPECT_NE(frameHeader.find("samples = 64\nlines = 64\nbands = 9\n"), std::string::npos) << frameHeader;
    EXPECT_NE(frameHeader.find("map info = {UTM, 15, 13, 500000, 4000000, 30, 30, 31, North}\n"), std::string::npos)
        << frameHeader;
    expect_output_cube(raw_floats(framed.file("reg.img")), mat_samples(framed.file("image2reg.mat")));
}

// An ENVI reference's georeference reaches --json and an ENVI output without GDAL, which the
// dynamic loader then never opens; a GeoTIFF output opens it.
TEST_F(FormatsAndOptions, AnEnviGeoreferenceNeedsNoGdalForEnviOutputs) {
    TempDir run;
    for (const char* name : {"ref.hdr", "ref.bil", "tgt.hdr", "tgt.img"})
        ASSERT_EQ(link(dir_.file(name).c_str(), run.file(name).c_str()), 0);
    const std::vector<std::pair<std::string, std::string>> loads = {{"LD_DEBUG", "files"}};
    const ProcessResult r =
        run_program(ZOTAGPU_BIN, {"ref.hdr", "tgt.img", "--json", "--output", "reg.hdr"}, run.path(), loads);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\"target_geotransform\": [499910, 30, 0, 3999940, 0, -30]"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("libgdal"), std::string::npos);
    const ProcessResult t =
        run_program(ZOTAGPU_BIN, {"ref.hdr", "tgt.img", "--json", "--output", "reg.tif"}, run.path(), loads);
    if (t.status != 0) GTEST_SKIP() << "GDAL is not installed: " << t.out;
    EXPECT_NE(t.err.find("libgdal"), std::string::npos);
}

// The line of `text` that begins with `start` after position `from` ("" when there is none), and
// in `*end` where it ends. Plain searches: a regular expression across the whole help text recurses
// once a character in the standard library's matcher, past the stack a sanitizer leaves.
std::string line_starting(const std::string& text, const std::string& start, size_t from, size_t* end) {
    const size_t at = text.find("\n" + start, from);
    if (at == std::string::npos) return "";
    *end = text.find('\n', at + 1);
    return text.substr(at + 1, *end - at - 1);
}

TEST_F(FormatsAndOptions, HelpVersionAndRefusals) {
    {
        TempDir run;
        const ProcessResult r = run_beside_inputs({"--help"}, run);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind("Use: ./ZOTAGPU <reference_image> <target_image> [options]\n", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("--version"), std::string::npos) << r.out;
        // Each option naming bands says how it counts them.
        size_t end = 0;
        EXPECT_NE(line_starting(r.out, "  --overlay-bands ", 0, &end).find("counted from 0"), std::string::npos) << r.out;
        EXPECT_NE(line_starting(r.out, "  --bands LIST ", end, &end).find("counted from 1"), std::string::npos) << r.out;
        // The exit statuses the program ends with, each with what it means, in order.
        const size_t block = r.out.find("\nExit status:\n");
        ASSERT_NE(block, std::string::npos) << r.out;
        end = block;
        const std::pair<const char*, const char*> statuses[] = {
            {"  0 ", "success"}, {"  1 ", "usage"}, {"  3 ", "strict"}, {"  255 ", "FFT"}};
        for (const auto& status : statuses)
            EXPECT_NE(line_starting(r.out, status.first, end, &end).find(status.second), std::string::npos)
                << status.first << r.out;
        EXPECT_NE(r.out.find("SIGINT", end), std::string::npos) << r.out;
        for (const char* name : kDefaultFiles) EXPECT_FALSE(file_exists(run.file(name))) << name;
    }
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // regex
    };
    const Case cases[] = {
        {{"ref.mat", "tgt.mat", "--version"}, 0, "^ZOTAGPU [0-9]+\\.[0-9]+\\.[0-9]+\n$"},
        {{"ref.mat", "--bogus", "tgt.mat"}, 1, std::string("^Unknown option --bogus\\.\n") + std::regex_replace(
                                                  kUsage, std::regex("[.()<>]"), "\\$&") + "$"},
        {{"ref.mat", "tgt.mat", "--overlay-bands", "9"}, 1,
         "^Overlay band 9 is not in both cubes \\(the reference has 9 bands, the target 9; counted from 0\\)\\.\n$"},
        {{"ref.mat", "tgt.mat", "--output"}, 1, "^--output needs a value\\.\n(.|\n)*$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        TempDir run;
        const ProcessResult r = run_beside_inputs(c.args, run);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << r.out;
        EXPECT_EQ(r.err, "");
        for (const char* name : kDefaultFiles) EXPECT_FALSE(file_exists(run.file(name))) << name;
    }
}

// --no-snapshots writes none of the four default files, --snapshots DIR writes them into DIR as the
// two-argument run writes them into the current folder (image2reg.mat: its samples' bytes, after
// the header that holds the date); neither changes the answer. Equal sizes and cubes on frames.
TEST_F(FormatsAndOptions, SnapshotOptionsDropOrMoveTheFourDefaultFiles) {
    constexpr size_t kMatHeader = 128;
    write_cube(dir_.file("small.mat"), crop(shifted_pair().target, 0, 0, 34, 30));
    struct Case {
        std::vector<std::string> options;
        std::string folder;  // where the four files must be; "": nowhere
        std::vector<std::string> others;  // the other files the run writes
    };
    const Case cases[] = {
        {{"--no-snapshots"}, "", {}},
        {{"--no-snapshots", "--output", "out.mat", "--overlay", "o.png"}, "", {"out.mat", "o.png"}},
        {{"--snapshots", "snaps"}, "snaps", {}},
        {{"--snapshots", "snaps/", "--output", "out.hdr"}, "snaps", {"out.hdr", "out.img"}},
    };
    for (const char* target : {"tgt.mat", "small.mat"}) {
        TempDir plain;
        for (const char* name : {"ref.mat", target}) ASSERT_EQ(link(dir_.file(name).c_str(), plain.file(name).c_str()), 0);
        const ProcessResult expected = run_program(ZOTAGPU_BIN, {"ref.mat", target}, plain.path());
        ASSERT_EQ(expected.status, 0) << expected.out;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(target) + " " + c.options[0] + " " + (c.options.size() > 1 ? c.options[1] : ""));
            TempDir run;
            for (const char* name : {"ref.mat", target}) ASSERT_EQ(link(dir_.file(name).c_str(), run.file(name).c_str()), 0);
            mkdir(run.file("snaps").c_str(), 0777);
            std::vector<std::string> args = {"ref.mat", target};
            args.insert(args.end(), c.options.begin(), c.options.end());
            const ProcessResult r = run_program(ZOTAGPU_BIN, args, run.path());
            ASSERT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(r.out, expected.out);
            EXPECT_EQ(r.err, "");
            for (const char* name : kDefaultFiles) {
                EXPECT_FALSE(file_exists(run.file(name))) << name;
                const std::string moved = run.file("snaps/" + std::string(name));
                if (c.folder.empty()) {
                    EXPECT_FALSE(file_exists(moved)) << name;
                    continue;
                }
                ASSERT_TRUE(file_exists(moved)) << name;
                const size_t from = std::string(name) == "image2reg.mat" ? kMatHeader : 0;
                EXPECT_TRUE(read_file(moved).substr(from) == read_file(plain.file(name)).substr(from)) << name;
            }
            for (const std::string& name : c.others) EXPECT_TRUE(file_exists(run.file(name))) << name;
        }
    }
}

TEST_F(FormatsAndOptions, ADamagedEnviTargetIsRefusedAndNothingIsWritten) {
    TempDir run;
    for (const char* name : {"ref.mat", "tgt.hdr"}) link(dir_.file(name).c_str(), run.file(name).c_str());
    const std::string data = read_file(dir_.file("tgt.img"));
    FILE* file = fopen(run.file("tgt.img").c_str(), "wb");
    fwrite(data.data(), 1, data.size() - 4, file);
    fclose(file);
    const ProcessResult r = run_program(ZOTAGPU_BIN, {"ref.mat", "tgt.hdr", "--output", "o.hdr"}, run.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_match(r.out, std::regex("^The ENVI data file .*tgt\\.img holds 51836 bytes; its header "
                                                   "declares 51840 .*\n$")))
        << r.out;
    for (const char* name : {"image2reg.mat", "image1_band4.pgm", "o.hdr", "o.img"})
        EXPECT_FALSE(file_exists(run.file(name))) << name;
}

TEST_F(FormatsAndOptions, WarpgenReadsEnviLikeMat) {
    TempDir fromMat, fromEnvi;
    for (const char* name : {"ref.mat"}) link(dir_.file(name).c_str(), fromMat.file(name).c_str());
    for (const char* name : {"ref.hdr", "ref.bil"}) link(dir_.file(name).c_str(), fromEnvi.file(name).c_str());
    const ProcessResult a = run_program(WARPGEN_BIN, {"ref.mat", "0.8", "20"}, fromMat.path());
    const ProcessResult b = run_program(WARPGEN_BIN, {"ref.bil", "0.8", "20"}, fromEnvi.path());
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(b.status, 0) << b.out;
    EXPECT_EQ(b.out, "");
    int rows = 0, columns = 0, bands = 0;
    const std::vector<float> expected = mat_samples(fromMat.file("warpgen_out.mat"), &rows, &columns, &bands);
    EXPECT_EQ(mat_samples(fromEnvi.file("warpgen_out.mat")), expected);
    EXPECT_GT(rows, 20);
    const ProcessResult damaged = run_program(WARPGEN_BIN, {"missing.hdr", "0.8", "20"}, fromEnvi.path());
    EXPECT_EQ(damaged.status, 1);
}

}  // namespace

namespace {

// Through a terminal (script(1) gives the run one), a long run names its stages on standard
// error, each at least 2 s into the run; a run that lasted over 3 s must have named one. Without
// a terminal the same run prints nothing there.
TEST(Progress, StageNamesOnATerminalOnlyAfterTwoSeconds) {
    const std::string cube = data_file("abu-mosaic-300.mat");
    const char* const script = "/usr/bin/script";
    if (cube.empty() || !file_exists(script)) GTEST_SKIP() << "needs the shared mosaic cube and script(1)";
    TempDir dir;
    const std::string command = std::string(ZOTAGPU_BIN) + " " + cube + " " + cube + " --subpixel";
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = run_program(script, {"-qec", command, "/dev/null"}, dir.path());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.status, 0) << r.out;
    const std::regex stage("^\\[ *([0-9]+\\.[0-9]) s\\] (loading the cubes|windowing and principal components|"
                           "log-polar spectra of the components|verifying the candidates|subpixel refinement|"
                           "registered output)\r?$");
    const std::regex result("^(Scale|Rotation|Shift|Confidence): .*\r?$");
    int stages = 0;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_match(line, match, stage)) {
            EXPECT_GE(std::stod(match[1]), 2.0) << line;
            ++stages;
        } else {
            EXPECT_TRUE(std::regex_match(line, result)) << line;
        }
    }
    if (seconds > 3.0) EXPECT_GE(stages, 1) << r.out;

    // The same run with standard error not a terminal: nothing there.
    const ProcessResult piped = run_program(ZOTAGPU_BIN, {cube, cube, "--subpixel"}, dir.path());
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");
}

// --quiet: a long run on a terminal prints its result lines and no stage name. The run is kept
// on one processor so that it lasts well past the 2 s after which stages are named.
TEST(Progress, QuietNamesNoStageOnATerminal) {
    const std::string cube = data_file("abu-mosaic-300.mat");
    const char* const script = "/usr/bin/script";
    const char* const taskset = "/usr/bin/taskset";
    cpu_set_t allowed;
    if (cube.empty() || !file_exists(script) || !file_exists(taskset) ||
        sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        GTEST_SKIP() << "needs the shared mosaic cube, script(1) and taskset(1)";
    int processor = 0;
    while (!CPU_ISSET(processor, &allowed)) ++processor;
    TempDir dir;
    const std::string command = std::string(taskset) + " -c " + std::to_string(processor) + " " + ZOTAGPU_BIN + " " +
                                cube + " " + cube + " --subpixel --quiet";
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = run_program(script, {"-qec", command, "/dev/null"}, dir.path());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("^((Scale|Rotation|Shift|Confidence): [^\n]*\r?\n){4}$")))
        << r.out;
    if (seconds < 3.0) GTEST_SKIP() << "the run lasted " << seconds << " s, too short to have named a stage";
}

}  // namespace

namespace {

// GeoTIFF through GDAL, where it is installed: inputs give the MAT runs' answer and files, in
// both programs, and --output .tif holds the registered cube.
TEST(GeoTiff, BothProgramsReadItAndZotagpuWritesIt) {
    TempDir dir;
    const Pair pair = shifted_pair();
    testing::internal::CaptureStdout();
    const bool gdal = write_gdal_tiff(dir.file("ref.tif"), pair.reference.data.data(), 40, 36, 9);
    const std::string said = testing::internal::GetCapturedStdout();
    if (!gdal) GTEST_SKIP() << said;
    ASSERT_TRUE(write_gdal_tiff(dir.file("tgt.tif"), pair.target.data.data(), 40, 36, 9));
    write_cube(dir.file("ref.mat"), pair.reference);
    write_cube(dir.file("tgt.mat"), pair.target);
    TempDir fromMat, fromTiff;
    for (const char* name : {"ref.mat", "tgt.mat"}) link(dir.file(name).c_str(), fromMat.file(name).c_str());
    for (const char* name : {"ref.tif", "tgt.tif"}) link(dir.file(name).c_str(), fromTiff.file(name).c_str());
    const ProcessResult a = run_program(ZOTAGPU_BIN, {"ref.mat", "tgt.mat"}, fromMat.path());
    const ProcessResult b = run_program(ZOTAGPU_BIN, {"ref.tif", "tgt.tif", "--output", "reg.tif"}, fromTiff.path());
    ASSERT_EQ(b.status, 0) << b.out;
    EXPECT_EQ(b.out, a.out);
    EXPECT_EQ(b.err, "");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(read_file(fromTiff.file(kDefaultFiles[i])), read_file(fromMat.file(kDefaultFiles[i])));
    const std::vector<float> registered = mat_samples(fromMat.file("image2reg.mat"));
    int rows = 0, columns = 0, bands = 0;
    float* written = read_gdal_cube<float>(fromTiff.file("reg.tif"), &rows, &columns, &bands);
    expect_output_cube(std::vector<float>(written, written + registered.size()), registered);
    EXPECT_EQ(rows * columns * bands, static_cast<int>(registered.size()));
    free(written);

    const ProcessResult warpMat = run_program(WARPGEN_BIN, {"ref.mat", "0.8", "20"}, fromMat.path());
    const ProcessResult warpTiff = run_program(WARPGEN_BIN, {"ref.tif", "0.8", "20"}, fromTiff.path());
    ASSERT_EQ(warpTiff.status, 0) << warpTiff.out;
    EXPECT_EQ(mat_samples(fromTiff.file("warpgen_out.mat")), mat_samples(fromMat.file("warpgen_out.mat")));

    // A damaged TIFF: GDAL's refusal as one line, status 1, nothing written.
    const std::string bytes = read_file(dir.file("tgt.tif"));
    FILE* file = fopen(fromTiff.file("cut.tif").c_str(), "wb");
    fwrite(bytes.data(), 1, 64, file);
    fclose(file);
    TempDir damaged;
    link(fromTiff.file("cut.tif").c_str(), damaged.file("cut.tif").c_str());
    link(dir.file("ref.tif").c_str(), damaged.file("ref.tif").c_str());
    const ProcessResult c = run_program(ZOTAGPU_BIN, {"ref.tif", "cut.tif"}, damaged.path());
    EXPECT_EQ(c.status, 1);
    EXPECT_TRUE(std::regex_match(c.out, std::regex("^GDAL cannot (open|read band 1 of) .*cut\\.tif: .*\n$"))) << c.out;
    // Beside it, on standard error, the cube it is about as the program was given it.
    EXPECT_EQ(c.err, "ZOTAGPU: target cube 'cut.tif': " + c.out) << c.err;
    EXPECT_FALSE(file_exists(damaged.file("image2reg.mat")));
}

}  // namespace
