// --bands end to end: the estimate is made on the bands selected, the files are those of the whole
// cubes; bands a cube does not have and malformed lists are refused before anything is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "cube_pairs.h"
#include "process.h"
#include "readmat_libmatio.h"

namespace {

const char kUsage[] = "Something is wrong.\nUse: ./ZOTAGPU <reference_image.mat> <target_image.mat>\n";
// A MAT file's header holds the time it was written: its samples follow.
constexpr size_t kMatHeader = 128;

// Runs ZOTAGPU on reference.mat and target.mat in `dir` with `options`.
ProcessResult run_in(const TempDir& dir, const std::vector<std::string>& options) {
    std::vector<std::string> args = {"reference.mat", "target.mat"};
    args.insert(args.end(), options.begin(), options.end());
    return run_program(ZOTAGPU_BIN, args, dir.path());
}

void write_pair(const TempDir& dir, const Cube& reference, const Cube& target) {
    write_cube(dir.file("reference.mat"), reference);
    write_cube(dir.file("target.mat"), target);
}

Cube registered_cube(const TempDir& dir) {
    int rows = 0, columns = 0, bands = 0;
    float* samples = importMATFile(dir.file("image2reg.mat").c_str(), &rows, &columns, &bands);
    Cube cube = make_cube(rows, columns, bands);
    std::copy(samples, samples + cube.data.size(), cube.data.begin());
    free(samples);
    return cube;
}

// A 12-band pair whose target the scene turned by 27.5 degrees and scaled by 1.08.
struct Pair {
    Cube reference, target;
};
Pair twelve_band_pair() {
    const Cube scene = texture_cube(200, 12, 19);
    return {crop(scene, 52, 52, 96, 96), warp(scene, 99.5, 99.5, 96, 96, 27.5, 1.08)};
}

// --bands naming every band changes nothing: the same answer and the same files, byte for byte.
TEST(BandSelection, EveryBandSelectedIsTheRunWithoutTheOption) {
    const Pair pair = twelve_band_pair();
    const std::vector<std::string> options = {"--subpixel", "--json", "--overlay", "o.png", "--output", "o.hdr"};
    TempDir plain, selected;
    write_pair(plain, pair.reference, pair.target);
    write_pair(selected, pair.reference, pair.target);
    const ProcessResult a = run_in(plain, options);
    std::vector<std::string> withBands = options;
    withBands.insert(withBands.end(), {"--bands", "1-4,5-12"});
    const ProcessResult b = run_in(selected, withBands);
    ASSERT_EQ(a.status, 0) << a.out << a.err;
    ASSERT_EQ(b.status, 0) << b.out << b.err;
    EXPECT_EQ(b.out, a.out);
    for (const char* name : {"image1_band6.pgm", "image2_band6.pgm", "image2reg_band6.pgm", "o.png", "o.hdr", "o.img"})
        EXPECT_TRUE(read_file(selected.file(name)) == read_file(plain.file(name))) << name;
    EXPECT_TRUE(read_file(selected.file("image2reg.mat")).substr(kMatHeader) ==
                read_file(plain.file("image2reg.mat")).substr(kMatHeader));
}

// Bands selected in pieces (1-3 and 5-12, band 4 left out) estimate as the cubes without band 4
// do; the output is still the whole target registered, the snapshots and the overlay those of the
// whole cubes' middle band.
TEST(BandSelection, TheEstimateTakesTheBandsSelectedTheOutputEveryBand) {
    const Pair pair = twelve_band_pair();
    std::vector<int> withoutFourth = {0, 1, 2};
    for (int b = 4; b < 12; ++b) withoutFourth.push_back(b);
    TempDir whole, eleven;
    write_pair(whole, pair.reference, pair.target);
    write_pair(eleven, select_bands(pair.reference, withoutFourth), select_bands(pair.target, withoutFourth));
    const ProcessResult selected = run_in(whole, {"--subpixel", "--json", "--overlay", "o.png", "--bands", "1-3,5-12"});
    // Band 6 of the whole cubes, their middle band, is band 5 of the cubes without band 4.
    const ProcessResult reduced =
        run_in(eleven, {"--subpixel", "--json", "--overlay", "o.png", "--overlay-bands", "5"});
    ASSERT_EQ(selected.status, 0) << selected.out << selected.err;
    ASSERT_EQ(reduced.status, 0) << reduced.out << reduced.err;
    EXPECT_EQ(selected.out, reduced.out);
    EXPECT_TRUE(read_file(whole.file("o.png")) == read_file(eleven.file("o.png")));
    for (const char* name : {"image1_band", "image2_band", "image2reg_band"})
        EXPECT_TRUE(read_file(whole.file(std::string(name) + "6.pgm")) ==
                    read_file(eleven.file(std::string(name) + "5.pgm")))
            << name;
    const Cube registered = registered_cube(whole);
    const Cube registeredEleven = registered_cube(eleven);
    ASSERT_EQ(registered.bands, 12);
    ASSERT_EQ(registeredEleven.bands, 11);
    EXPECT_TRUE(registeredEleven.data == select_bands(registered, withoutFourth).data);
    // Band 4 is registered with the others.
    int overlap = 0;
    EXPECT_GT(overlap_correlation(registered, pair.reference, 3, &overlap), 0.99);
    EXPECT_GT(overlap, 96 * 96 / 2);
}

std::vector<std::string> written(const TempDir& dir) {
    std::vector<std::string> files;
    for (const char* name : {"image1_band6.pgm", "image2_band1.pgm", "image2reg_band1.pgm", "image1_band1.pgm",
                             "image2_band6.pgm", "image2reg_band6.pgm", "image2reg.mat", "o.png"})
        if (file_exists(dir.file(name))) files.push_back(name);
    return files;
}

// A band that either cube lacks is refused with the band and the cube, status 1, before any
// file is written; so is a malformed list, with the usage message.
TEST(BandSelection, BandsACubeLacksAndMalformedListsAreRefused) {
    const Cube scene = texture_cube(40, 12, 3);
    struct Case {
        int targetBands;
        const char* list;
        std::string printed;
        std::string named;  // the line on standard error naming the cube
    };
    const Case cases[] = {
        {12, "13", "--bands 13: band 13 is not in the reference cube, which has 12 bands (counted from 1).\n",
         "ZOTAGPU: reference cube 'reference.mat': has 12 bands, not band 13 of --bands 13\n"},
        {12, "1,3,9-20",
         "--bands 1,3,9-20: band 13 is not in the reference cube, which has 12 bands (counted from 1).\n",
         "ZOTAGPU: reference cube 'reference.mat': has 12 bands, not band 13 of --bands 1,3,9-20\n"},
        {3, "2-5", "--bands 2-5: band 4 is not in the target cube, which has 3 bands (counted from 1).\n",
         "ZOTAGPU: target cube 'target.mat': has 3 bands, not band 4 of --bands 2-5\n"},
        {1, "1,2", "--bands 1,2: band 2 is not in the target cube, which has 1 band (counted from 1).\n",
         "ZOTAGPU: target cube 'target.mat': has 1 band, not band 2 of --bands 1,2\n"},
        {3, "3-1",
         std::string("--bands 3-1: the range 3-1 runs backwards; give bands counted from 1, as 10-150 or 1,3,5-9.\n") +
             kUsage,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        TempDir dir;
        std::vector<int> targetBands;
        for (int b = 0; b < c.targetBands; ++b) targetBands.push_back(b);
        write_pair(dir, scene, select_bands(scene, targetBands));
        const ProcessResult r = run_in(dir, {"--overlay", "o.png", "--bands", c.list});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.printed);
        EXPECT_EQ(r.err, c.named);
        EXPECT_TRUE(written(dir).empty());
    }
}

}  // namespace
