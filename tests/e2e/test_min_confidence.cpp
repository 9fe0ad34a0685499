// --min-confidence C on one pair: a result below C is printed and written as --subpixel prints and
// writes it, then the run says so on standard error and exits with status 2; --json keeps the
// result line, marked doubtful. At or above C the run is the --subpixel run.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cube_pairs.h"
#include "process.h"

namespace {

// Files every run writes; the registered cube's .img holds no writing time, unlike a MAT header.
const std::vector<std::string> kCompared = {"image1_band4.pgm", "image2_band4.pgm", "image2reg_band4.pgm",
                                            "registered.img", "registered.hdr"};

// A 48 x 48 x 8 reference, a copy turned by 20 degrees, and an unrelated cube of another seed.
class MinConfidence : public ::testing::Test {
protected:
    void SetUp() override {
        const Cube reference = texture_cube(48, 8, 3);
        write_cube(inputs.file("ref.mat"), reference);
        write_cube(inputs.file("turned.mat"), warp(reference, 23.5, 23.5, 48, 48, 20.0, 1.0));
        write_cube(inputs.file("unrelated.mat"), texture_cube(48, 8, 4));
    }

    ProcessResult run(const TempDir& dir, const std::string& target, const std::vector<std::string>& options) {
        std::vector<std::string> args = {inputs.file("ref.mat"), inputs.file(target), "--output", "registered.hdr"};
        args.insert(args.end(), options.begin(), options.end());
        return run_program(ZOTAGPU_BIN, args, dir.path());
    }

    TempDir inputs;
};

TEST_F(MinConfidence, BelowTheThresholdTheResultStandsAndTheStatusIsTwo) {
    struct Case {
        const char* target;
        const char* threshold;
        bool json;
        bool doubtful;
    };
    // An unrelated pair scores well below 0.2, a right one above it; no confidence is below 0.
    const Case cases[] = {
        {"unrelated.mat", "0.5", false, true}, {"unrelated.mat", "0.5", true, true},
        {"turned.mat", "0.2", false, false},   {"turned.mat", "0.2", true, false},
        {"unrelated.mat", "0", false, false},  {"unrelated.mat", "0", true, false},
        {"turned.mat", "0", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " --min-confidence " + c.threshold + (c.json ? " --json" : ""));
        TempDir plain, thresholded;
        std::vector<std::string> options = {"--subpixel"};
        if (c.json) options.push_back("--json");
        const ProcessResult subpixel = run(plain, c.target, options);
        ASSERT_EQ(subpixel.status, 0) << subpixel.out << subpixel.err;
        options = {"--min-confidence", c.threshold};
        if (c.json) options.push_back("--json");
        const ProcessResult r = run(thresholded, c.target, options);

        EXPECT_EQ(r.status, c.doubtful ? 2 : 0) << r.out << r.err;
        std::string expected = subpixel.out;
        if (c.doubtful && c.json) expected.insert(expected.size() - 2, ", \"doubtful\": true");
        EXPECT_EQ(r.out, expected);
        const std::string label = c.json ? "\"confidence\": " : "Confidence: ";
        const size_t at = subpixel.out.find(label);
        ASSERT_NE(at, std::string::npos) << subpixel.out;
        double confidence = -1.0;
        ASSERT_EQ(sscanf(subpixel.out.c_str() + at + label.size(), "%lf", &confidence), 1);
        char said[128] = "";
        if (c.doubtful)
            snprintf(said, sizeof said, "ZOTAGPU: confidence %.3f is below --min-confidence %s\n", confidence,
                     c.threshold);
        EXPECT_EQ(r.err, said);
        for (const std::string& name : kCompared) {
            ASSERT_TRUE(file_exists(thresholded.file(name))) << name;
            EXPECT_TRUE(read_file(thresholded.file(name)) == read_file(plain.file(name))) << name;
        }
        EXPECT_TRUE(file_exists(thresholded.file("image2reg.mat")));
    }
}

}  // namespace
