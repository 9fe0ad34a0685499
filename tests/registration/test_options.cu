// The command line (options anywhere, values, refusals), the result in text and JSON, and the
// overlay picture's stretch and tiles read back with libpng.
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "options.h"
#include "overlay.h"
#include "process.h"
#include "report.h"

namespace {

CommandLine parse(const std::vector<std::string>& args, RunOptions* options, std::string* printed) {
    std::vector<char*> argv = {const_cast<char*>("ZOTAGPU")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    testing::internal::CaptureStdout();
    const CommandLine outcome = parse_command_line(static_cast<int>(argv.size()), argv.data(), options);
    *printed = testing::internal::GetCapturedStdout();
    return outcome;
}

TEST(Options, ValuesFlagsAndRefusalsAnywhereOnTheLine) {
    struct Case {
        std::vector<std::string> args;
        CommandLine outcome;
        const char* printed;  // what the parser says on standard output
    };
    const Case cases[] = {
        {{"a.mat", "b.hdr", "--json"}, CommandLine::run, ""},
        {{"--output", "o.mat", "a.mat", "b.mat"}, CommandLine::run, ""},
        {{"a.mat", "--overlay", "x.PNG", "b.mat", "--overlay-style", "blend"}, CommandLine::run, ""},
        {{"a.mat", "b.mat", "--overlay-bands", "3,0,12"}, CommandLine::run, ""},
        {{"--help"}, CommandLine::help, ""},
        {{"a.mat", "--version"}, CommandLine::help, ""},
        {{"a.mat"}, CommandLine::usage, ""},
        {{"a.mat", "b.mat", "--jsn"}, CommandLine::malformed, "Unknown option --jsn.\n"},
        {{"-x", "a.mat", "b.mat"}, CommandLine::malformed, "Unknown option -x.\n"},
        {{"--subpixels", "a.mat", "b.mat"}, CommandLine::malformed, "Unknown option --subpixels.\n"},
        {{"--help", "--bogus"}, CommandLine::malformed, "Unknown option --bogus.\n"},
        {{"a.mat", "b.mat", "--output"}, CommandLine::malformed, "--output needs a value.\n"},
        {{"a.mat", "b.mat", "--output", "o.TIFF"}, CommandLine::run, ""},
        {{"a.mat", "b.mat", "--output", "o.h5"}, CommandLine::malformed,
         "--output o.h5: the file name must end in .mat, .hdr, .img, .tif or .tiff.\n"},
        {{"a.tif", "b.tif", "--output-georef", "placed.VRT"}, CommandLine::run, ""},
        {{"a.tif", "b.tif", "--output-georef", "placed.tif"}, CommandLine::malformed,
         "--output-georef placed.tif: the file name must end in .vrt.\n"},
        {{"--batch", "p.csv", "--outdir", "d", "--output-georef", "p.vrt"}, CommandLine::malformed,
         "--output-georef names one pair's file; a batch writes each pair into DIR/NAME.\n"},
        {{"a.mat", "b.mat", "--overlay", "o.jpg"}, CommandLine::malformed,
         "--overlay o.jpg: the file name must end in .png.\n"},
        {{"a.mat", "b.mat", "--overlay-style", "mix"}, CommandLine::malformed,
         "--overlay-style mix: the style is checker or blend.\n"},
        {{"a.mat", "b.mat", "--overlay-bands", "1,2"}, CommandLine::malformed,
         "--overlay-bands 1,2: give one band number or three (R,G,B), counted from 0.\n"},
        {{"a.mat", "b.mat", "--overlay-bands", "-1"}, CommandLine::malformed,
         "--overlay-bands -1: give one band number or three (R,G,B), counted from 0.\n"},
        {{"a.mat", "b.mat", "--overlay-bands", "1,2,3,4"}, CommandLine::malformed,
         "--overlay-bands 1,2,3,4: give one band number or three (R,G,B), counted from 0.\n"},
        {{"a.mat", "b.mat", "--overlay-bands", "2x"}, CommandLine::malformed,
         "--overlay-bands 2x: give one band number or three (R,G,B), counted from 0.\n"},
        // "-" alone is a path (the usual name of standard input), not an option.
        {{"-", "b.mat"}, CommandLine::run, ""},
        {{"a.mat", "b.mat", "--var", "cube"}, CommandLine::run, ""},
        {{"--var-ref", "r", "a.mat", "--var-target", "t", "b.mat"}, CommandLine::run, ""},
        {{"a.mat", "b.mat", "--var"}, CommandLine::malformed, "--var needs a value.\n"},
        {{"a.mat", "b.mat", "--var-target", ""}, CommandLine::malformed, "--var-target: give the name of a MAT variable.\n"},
        {{"--batch", "p.csv", "--outdir", "d", "--var", "cube"}, CommandLine::run, ""},
        {{"--batch", "p.csv", "--outdir", "d", "--var-ref", "cube"}, CommandLine::run, ""},
        // A third path is refused, on standard error (Options.AThirdPathIsRefusedOnStandardError).
        {{"a.mat", "b.mat", "c.mat"}, CommandLine::malformed, ""},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        RunOptions options;
        std::string printed;
        EXPECT_EQ(parse(c.args, &options, &printed), c.outcome);
        EXPECT_EQ(printed, c.printed);
    }
}

TEST(Options, ParsedValuesLandInTheirFields) {
    // The parsed paths point into the argument strings, as into argv, so these must outlive them.
    const std::vector<std::string> args = {"--overlay-bands", "7", "r.hdr", "--output", "o.img", "--json", "t.mat",
                                           "--overlay", "p.png", "--overlay-style", "blend", "--subpixel",
                                           "--output-georef", "t.vrt"};
    RunOptions options;
    std::string printed;
    ASSERT_EQ(parse(args, &options, &printed), CommandLine::run);
    EXPECT_STREQ(options.reference, "r.hdr");
    EXPECT_STREQ(options.target, "t.mat");
    EXPECT_STREQ(options.output, "o.img");
    EXPECT_STREQ(options.overlay, "p.png");
    EXPECT_STREQ(options.outputGeoref, "t.vrt");
    EXPECT_TRUE(options.json);
    EXPECT_TRUE(options.subpixel);
    EXPECT_EQ(options.overlayStyle, OverlayStyle::blend);
    EXPECT_EQ(options.overlayBandCount, 1);
    EXPECT_EQ(options.overlayBands[0], 7);
    RunOptions rgb;
    ASSERT_EQ(parse({"a", "b", "--overlay-bands", "30,20,10"}, &rgb, &printed), CommandLine::run);
    EXPECT_EQ(rgb.overlayBandCount, 3);
    EXPECT_EQ(rgb.overlayBands[0], 30);
    EXPECT_EQ(rgb.overlayBands[1], 20);
    EXPECT_EQ(rgb.overlayBands[2], 10);
    // Without --overlay-style the overlay is the blend.
    EXPECT_EQ(rgb.overlayStyle, OverlayStyle::blend);
    RunOptions checker;
    ASSERT_EQ(parse({"a", "b", "--overlay-style", "checker"}, &checker, &printed), CommandLine::run);
    EXPECT_EQ(checker.overlayStyle, OverlayStyle::checker);
}

// --robust answers as --subpixel does, in a batch too; --help names it.
TEST(Options, RobustImpliesSubpixel) {
    struct Case {
        std::vector<std::string> args;
        bool robust, subpixel;
    };
    const Case cases[] = {
        {{"a.mat", "b.mat"}, false, false},
        {{"a.mat", "b.mat", "--subpixel"}, false, true},
        {{"--robust", "a.mat", "b.mat"}, true, true},
        {{"a.mat", "--robust", "b.mat", "--subpixel"}, true, true},
        {{"--batch", "p.csv", "--outdir", "d", "--robust"}, true, true},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        RunOptions options;
        std::string printed;
        EXPECT_EQ(parse(c.args, &options, &printed), CommandLine::run);
        EXPECT_EQ(printed, "");
        EXPECT_EQ(options.robust, c.robust);
        EXPECT_EQ(options.subpixel, c.subpixel);
    }
    RunOptions options;
    std::string printed;
    EXPECT_EQ(parse({"a.mat", "b.mat", "--robus"}, &options, &printed), CommandLine::malformed);
    EXPECT_EQ(printed, "Unknown option --robus.\n");
    testing::internal::CaptureStdout();
    print_help(stdout);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("  --robust "), std::string::npos);
}

// --bands: the ranges it keeps (ascending, touching ones joined), or the line that refuses it.
TEST(Options, BandListsAndTheirRefusals) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<int, int>> ranges;  // empty: refused
        std::string why;                          // the reason the refusal gives
    };
    const Case cases[] = {
        {{"--bands", "10-150"}, {{10, 150}}, ""},
        {{"--bands", "1,3,5-9"}, {{1, 1}, {3, 3}, {5, 9}}, ""},
        {{"--bands", "9,1"}, {{1, 1}, {9, 9}}, ""},
        {{"--bands", "4-6,1-3,8"}, {{1, 6}, {8, 8}}, ""},
        {{"--bands", "5-5"}, {{5, 5}}, ""},
        {{"--bands", "1-3", "--bands", "7"}, {{7, 7}}, ""},
        {{"--bands", "2147483647"}, {{2147483647, 2147483647}}, ""},
        {{"--bands", "0"}, {}, "there is no band 0"},
        {{"--bands", "0-4"}, {}, "there is no band 0"},
        {{"--bands", "5-3"}, {}, "the range 5-3 runs backwards"},
        {{"--bands", ""}, {}, "the list is empty"},
        {{"--bands", ","}, {}, "an entry between commas is empty"},
        {{"--bands", "1,"}, {}, "an entry between commas is empty"},
        {{"--bands", "1,,2"}, {}, "an entry between commas is empty"},
        {{"--bands", "x"}, {}, "\"x\" is neither a band nor a range FIRST-LAST"},
        {{"--bands", "1,3x"}, {}, "\"3x\" is neither a band nor a range FIRST-LAST"},
        {{"--bands", "1-"}, {}, "\"1-\" is neither a band nor a range FIRST-LAST"},
        {{"--bands", "-3"}, {}, "\"-3\" is neither a band nor a range FIRST-LAST"},
        {{"--bands", "1-2-3"}, {}, "\"1-2-3\" is neither a band nor a range FIRST-LAST"},
        {{"--bands", " 1"}, {}, "\" 1\" is neither a band nor a range FIRST-LAST"},
        {{"--bands", "+1"}, {}, "\"+1\" is neither a band nor a range FIRST-LAST"},
        {{"--bands", "1.5"}, {}, "\"1.5\" is neither a band nor a range FIRST-LAST"},
        {{"--bands", "1;2"}, {}, "\"1;2\" is neither a band nor a range FIRST-LAST"},
        {{"--bands", "2147483648"}, {}, "\"2147483648\" lies beyond any cube"},
        {{"--bands", "3-99999999999999999999"}, {}, "\"3-99999999999999999999\" lies beyond any cube"},
        {{"--bands", "1-5,3"}, {}, "band 3 is named twice"},
        {{"--bands", "2,2"}, {}, "band 2 is named twice"},
        {{"--bands", "3-8,1-3"}, {}, "band 3 is named twice"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        std::vector<std::string> args = {"a.mat", "b.mat"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunOptions options;
        std::string printed;
        const CommandLine outcome = parse(args, &options, &printed);
        if (c.ranges.empty()) {
            EXPECT_EQ(outcome, CommandLine::malformed);
            EXPECT_EQ(printed, "--bands " + c.args.back() + ": " + c.why +
                                   "; give bands counted from 1, as 10-150 or 1,3,5-9.\n");
            continue;
        }
        ASSERT_EQ(outcome, CommandLine::run);
        EXPECT_EQ(printed, "");
        EXPECT_STREQ(options.bandList, c.args.back().c_str());
        std::vector<std::pair<int, int>> ranges;
        for (const BandRange& range : options.bands) ranges.push_back({range.first, range.last});
        EXPECT_EQ(ranges, c.ranges);
    }
    RunOptions options;
    std::string printed;
    EXPECT_EQ(parse({"a.mat", "b.mat", "--bands"}, &options, &printed), CommandLine::malformed);
    EXPECT_EQ(printed, "--bands needs a value.\n");
    // Without the option every band is used.
    RunOptions none;
    ASSERT_EQ(parse({"a.mat", "b.mat"}, &none, &printed), CommandLine::run);
    EXPECT_TRUE(none.bands.empty());
    EXPECT_EQ(none.bandList, nullptr);
    // A batch registers every pair on the bands given.
    RunOptions batch;
    ASSERT_EQ(parse({"--batch", "p.csv", "--outdir", "d", "--bands", "1-3"}, &batch, &printed), CommandLine::run);
    EXPECT_EQ(batch.bands.size(), 1u);
}

TEST(Options, VariableNamesLandInTheirFields) {
    RunOptions options;
    std::string printed;
    // The parsed names point into the arguments, which must outlive them.
    const std::vector<std::string> args = {"--var", "cube", "r.mat", "--var-target", "t", "t.mat", "--var-ref", "r"};
    ASSERT_EQ(parse(args, &options, &printed), CommandLine::run);
    EXPECT_STREQ(options.variable, "cube");
    EXPECT_STREQ(options.referenceVariable, "r");
    EXPECT_STREQ(options.targetVariable, "t");
    RunOptions none;
    ASSERT_EQ(parse({"r.mat", "t.mat"}, &none, &printed), CommandLine::run);
    EXPECT_EQ(none.variable, nullptr);
    EXPECT_EQ(none.referenceVariable, nullptr);
    EXPECT_EQ(none.targetVariable, nullptr);
}

TEST(Options, AThirdPathIsRefusedOnStandardError) {
    std::vector<char*> argv = {const_cast<char*>("./bin/ZOTAGPU"), const_cast<char*>("a.mat"),
                               const_cast<char*>("b.mat"), const_cast<char*>("extra.mat"),
                               const_cast<char*>("more.mat")};
    RunOptions options;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_command_line(static_cast<int>(argv.size()), argv.data(), &options), CommandLine::malformed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ZOTAGPU: unexpected argument 'extra.mat' (two cube paths are taken); try './bin/ZOTAGPU --help'\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// --nodata takes a number, kept as float32; without it no value is no-data but NaN; --help names it.
TEST(Options, NoDataValue) {
    struct Case {
        const char* value;
        CommandLine outcome;
        float nodata;
    };
    const Case cases[] = {
        {"-9999", CommandLine::run, -9999.0f},  {"0", CommandLine::run, 0.0f},
        {"65535", CommandLine::run, 65535.0f},  {"-1e-3", CommandLine::run, -0.001f},
        {"1.5e38", CommandLine::run, 1.5e38f},  {"abc", CommandLine::malformed, 0.0f},
        {"12x", CommandLine::malformed, 0.0f},  {"", CommandLine::malformed, 0.0f},
        {"nan", CommandLine::malformed, 0.0f},  {"inf", CommandLine::malformed, 0.0f},
        {"1e39", CommandLine::malformed, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The parsed paths point into the arguments, which must outlive them.
        const std::vector<std::string> args = {"a.mat", "--nodata", c.value, "b.mat"};
        RunOptions options;
        std::string printed;
        EXPECT_EQ(parse(args, &options, &printed), c.outcome);
        if (c.outcome == CommandLine::run) {
            EXPECT_EQ(printed, "");
            EXPECT_EQ(options.nodata, c.nodata);
            EXPECT_STREQ(options.target, "b.mat");
        } else {
            EXPECT_EQ(printed, std::string("--nodata ") + c.value +
                                   ": give the value that marks no-data samples, a number.\n");
        }
    }
    RunOptions options;
    std::string printed;
    const std::vector<std::string> plain = {"a.mat", "b.mat"};
    ASSERT_EQ(parse(plain, &options, &printed), CommandLine::run);
    EXPECT_TRUE(std::isnan(options.nodata));
    EXPECT_EQ(parse({"a.mat", "b.mat", "--nodata"}, &options, &printed), CommandLine::malformed);
    EXPECT_EQ(printed, "--nodata needs a value.\n");
    TempDir dir;
    FILE* file = fopen(dir.file("help").c_str(), "w");
    print_help(file);
    fclose(file);
    EXPECT_NE(read_file(dir.file("help")).find("  --nodata V "), std::string::npos);
}

// --min-confidence takes a number from 0 to 1 and brings the refinement, whose confidence it judges;
// --help names it and its exit status.
TEST(Options, MinConfidence) {
    struct Case {
        std::vector<std::string> args;
        CommandLine outcome;
        double threshold;     // the value kept when run
        const char* printed;  // what the parser says
    };
    const char* const kWhy = ": give the lowest confidence accepted, a number from 0 to 1.\n";
    const Case cases[] = {
        {{"--min-confidence", "0.5"}, CommandLine::run, 0.5, ""},
        {{"--min-confidence", "0"}, CommandLine::run, 0.0, ""},
        {{"--min-confidence", "1"}, CommandLine::run, 1.0, ""},
        {{"--min-confidence", "2e-1", "--subpixel"}, CommandLine::run, 0.2, ""},
        {{"--min-confidence", "1.5"}, CommandLine::malformed, 0.0, "--min-confidence 1.5"},
        {{"--min-confidence", "-0.1"}, CommandLine::malformed, 0.0, "--min-confidence -0.1"},
        {{"--min-confidence", "high"}, CommandLine::malformed, 0.0, "--min-confidence high"},
        {{"--min-confidence", "0.5x"}, CommandLine::malformed, 0.0, "--min-confidence 0.5x"},
        {{"--min-confidence", ""}, CommandLine::malformed, 0.0, "--min-confidence "},
        {{"--min-confidence", "nan"}, CommandLine::malformed, 0.0, "--min-confidence nan"},
        {{"--min-confidence"}, CommandLine::malformed, 0.0, "--min-confidence needs a value.\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"a.mat", "b.mat"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args.back());
        RunOptions options;
        std::string printed;
        EXPECT_EQ(parse(args, &options, &printed), c.outcome);
        if (c.outcome == CommandLine::run) {
            EXPECT_EQ(printed, "");
            EXPECT_EQ(options.minConfidence, c.threshold);
            EXPECT_TRUE(options.subpixel);
        } else if (c.args.size() == 1) {
            EXPECT_EQ(printed, c.printed);
        } else {
            EXPECT_EQ(printed, c.printed + std::string(kWhy));
        }
    }
    RunOptions plain;
    std::string printed;
    const std::vector<std::string> two = {"a.mat", "b.mat"};
    ASSERT_EQ(parse(two, &plain, &printed), CommandLine::run);
    EXPECT_FALSE(plain.subpixel);
    EXPECT_LT(plain.minConfidence, 0.0);
    TempDir dir;
    FILE* file = fopen(dir.file("help").c_str(), "w");
    print_help(file);
    fclose(file);
    const std::string help = read_file(dir.file("help"));
    EXPECT_NE(help.find("  --min-confidence C "), std::string::npos);
    EXPECT_NE(help.find("implies --subpixel"), std::string::npos);
    EXPECT_NE(help.find("\n  2    "), std::string::npos);
}

// --output-grid and --output-type: their values, the fields they set, their refusals (also without
// --output, and a type other than float32 for a MAT output), and --help names them.
TEST(Options, OutputGridAndType) {
    struct Case {
        std::vector<std::string> args;
        const char* printed;  // "": accepted
        OutputGrid grid;
        SampleType type;
    };
    const Case cases[] = {
        {{"--output", "o.hdr"}, "", OutputGrid::reference, SampleType::float32},
        {{"--output-grid", "frame", "--output", "o.tif", "--output-type", "uint16"}, "", OutputGrid::frame,
         SampleType::uint16},
        {{"--output", "o.img", "--output-grid", "reference", "--output-type", "int16"}, "", OutputGrid::reference,
         SampleType::int16},
        {{"--output", "o.tiff", "--output-type", "float64"}, "", OutputGrid::reference, SampleType::float64},
        {{"--output", "o.mat", "--output-type", "float32", "--output-grid", "frame"}, "", OutputGrid::frame,
         SampleType::float32},
        {{"--output-type", "int16", "--output", "o.MAT"},
         "--output-type int16: a .mat output holds float32 samples; the other types are for .hdr, .img, .tif and "
         ".tiff outputs.\n"},
        {{"--output", "o.hdr", "--output-grid", "target"}, "--output-grid target: the grid is reference or frame.\n"},
        {{"--output", "o.hdr", "--output-type", "int32"},
         "--output-type int32: the type is float32, float64, int16 or uint16.\n"},
        {{"--output", "o.hdr", "--output-type"}, "--output-type needs a value.\n"},
        {{"--output-grid", "frame"}, "--output-grid belongs to --output.\n"},
        {{"--output-type", "uint16"}, "--output-type belongs to --output.\n"},
        {{"--batch", "p.csv", "--outdir", "d", "--output-type", "int16"}, "--output-type belongs to --output.\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        if (args[0] != "--batch") args.insert(args.begin(), {"a.mat", "b.mat"});
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        SCOPED_TRACE(joined);
        RunOptions options;
        std::string printed;
        const bool accepted = c.printed[0] == '\0';
        EXPECT_EQ(parse(args, &options, &printed), accepted ? CommandLine::run : CommandLine::malformed);
        EXPECT_EQ(printed, c.printed);
        if (!accepted) continue;
        EXPECT_EQ(options.outputGrid, c.grid);
        EXPECT_EQ(options.outputType, c.type);
    }
    TempDir dir;
    FILE* file = fopen(dir.file("help").c_str(), "w");
    print_help(file);
    fclose(file);
    const std::string help = read_file(dir.file("help"));
    EXPECT_NE(help.find("  --output-grid GRID "), std::string::npos) << help;
    EXPECT_NE(help.find("  --output-type TYPE "), std::string::npos) << help;
}

std::string printed_result(const RunResult& result, bool json) {
    TempDir dir;
    FILE* file = fopen(dir.file("out").c_str(), "w");
    print_result(file, result, json);
    fclose(file);
    return read_file(dir.file("out"));
}

TEST(Report, TextLinesAndJsonObject) {
    RunResult grid;
    grid.scale = 0.9004;
    grid.angle = 30.0;
    grid.shiftX = -3;
    grid.shiftY = 12;
    grid.peak = 1234.5;
    grid.NH = 256;
    const double matrix[2][3] = {{0.5, -0.25, 12.125}, {0.25, 0.5, -3.0}};
    memcpy(grid.matrix, matrix, sizeof matrix);
    EXPECT_EQ(printed_result(grid, false), "Scale: 0.900\nRotation:  30.000\nShift: (-3,12)\n");
    EXPECT_EQ(printed_result(grid, true),
              "{\"scale\": 0.9004, \"rotation\": 30, \"shift\": [-3, 12], \"nh\": 256, \"peak\": 1234.5, "
              "\"matrix\": [[0.5, -0.25, 12.125], [0.25, 0.5, -3]]}\n");

    RunResult refined = grid;
    refined.refined = true;
    refined.refinement.scale = 0.899871;
    refined.refinement.angle = 359.99996;  // prints as 0, not 360
    refined.refinement.centreShiftX = -2.75;
    refined.refinement.centreShiftY = 11.5;
    refined.refinement.peak = 2000.25;
    refined.refinement.confidence = 0.875;
    EXPECT_EQ(printed_result(refined, false),
              "Scale: 0.89987\nRotation:    0.0000\nShift: (-2.75,11.50)\nConfidence: 0.875\n");
    EXPECT_EQ(printed_result(refined, true),
              "{\"scale\": 0.9004, \"rotation\": 30, \"shift\": [-3, 12], \"nh\": 256, \"peak\": 1234.5, "
              "\"refined_scale\": 0.899871, \"refined_rotation\": 0, \"refined_shift\": [-2.75, 11.5], "
              "\"refined_peak\": 2000.25, \"confidence\": 0.875, "
              "\"matrix\": [[0.5, -0.25, 12.125], [0.25, 0.5, -3]]}\n");
    refined.refinement.confidence = std::numeric_limits<double>::quiet_NaN();
    refined.matrix[1][2] = std::numeric_limits<double>::infinity();
    EXPECT_NE(printed_result(refined, true).find("\"confidence\": null, "), std::string::npos);
    EXPECT_NE(printed_result(refined, true).find("[0.25, 0.5, null]]}"), std::string::npos);
    // A doubtful result is marked at the end of the object; its lines are those of any result.
    RunResult doubtful = refined;
    doubtful.doubtful = true;
    const std::string object = printed_result(refined, true);
    EXPECT_EQ(printed_result(doubtful, true), object.substr(0, object.size() - 2) + ", \"doubtful\": true}\n");
    EXPECT_EQ(printed_result(doubtful, false), printed_result(refined, false));

    // A georeferenced reference: the target's geotransform right after the matrix.
    RunResult placed = grid;
    placed.georeferenced = true;
    const double geoTransform[6] = {499910.5, 30, 0, 3999940.25, 0, -30};
    memcpy(placed.targetGeoTransform, geoTransform, sizeof geoTransform);
    EXPECT_EQ(printed_result(placed, true),
              "{\"scale\": 0.9004, \"rotation\": 30, \"shift\": [-3, 12], \"nh\": 256, \"peak\": 1234.5, "
              "\"matrix\": [[0.5, -0.25, 12.125], [0.25, 0.5, -3]], "
              "\"target_geotransform\": [499910.5, 30, 0, 3999940.25, 0, -30]}\n");
    EXPECT_EQ(printed_result(placed, false), printed_result(grid, false));
}

TEST(Overlay, PercentileStretch) {
    std::vector<float> plane;
    for (int v = 1; v <= 101; ++v) plane.push_back(static_cast<float>(v));
    plane.push_back(std::numeric_limits<float>::quiet_NaN());
    plane.insert(plane.end(), 50, 0.0f);  // empty corners
    const StretchRange range = percentile_range(plane.data(), plane.size());
    EXPECT_EQ(range.low, 3.0);
    EXPECT_EQ(range.high, 99.0);
    EXPECT_EQ(stretched_byte(3.0, range), 0);
    EXPECT_EQ(stretched_byte(-50.0, range), 0);
    EXPECT_EQ(stretched_byte(99.0, range), 255);
    EXPECT_EQ(stretched_byte(1e9, range), 255);
    EXPECT_EQ(stretched_byte(51.0, range), 128);
    EXPECT_EQ(stretched_byte(std::nan(""), range), 0);
    const StretchRange flat = percentile_range(std::vector<float>(10, 4.0f).data(), 10);
    EXPECT_EQ(stretched_byte(4.0, flat), 0);
    EXPECT_EQ(stretched_byte(5.0, flat), 255);
}

std::vector<unsigned char> read_png_rgb(const std::string& path, int* width, int* height) {
    FILE* file = fopen(path.c_str(), "rb");
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    png_read_info(png, info);
    *width = static_cast<int>(png_get_image_width(png, info));
    *height = static_cast<int>(png_get_image_height(png, info));
    EXPECT_EQ(png_get_color_type(png, info), PNG_COLOR_TYPE_RGB);
    EXPECT_EQ(png_get_bit_depth(png, info), 8);
    std::vector<unsigned char> rgb(static_cast<size_t>(*width) * *height * 3);
    for (int r = 0; r < *height; ++r) png_read_row(png, rgb.data() + static_cast<size_t>(r) * *width * 3, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(file);
    return rgb;
}

TEST(Overlay, CheckerTilesAndRedCyanBlend) {
    const int width = 16, height = 8;  // tiles of 16 / 8 = 2 pixels
    std::vector<float> reference(width * height, 10.0f), target(width * height, 0.0f);
    const StretchRange range{0.0, 10.0};
    const float* referencePlanes[] = {reference.data()};
    const float* targetPlanes[] = {target.data()};
    TempDir dir;
    int w = 0, h = 0;
    ASSERT_TRUE(write_overlay_png(dir.file("c.png").c_str(), width, height, 1, referencePlanes, &range, targetPlanes,
                                  &range, true));
    std::vector<unsigned char> rgb = read_png_rgb(dir.file("c.png"), &w, &h);
    const int factor = 32;  // the enlargement that brings 16 to 512
    ASSERT_EQ(w, width * factor);
    ASSERT_EQ(h, height * factor);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            const unsigned char expected = ((r / 2 + c / 2) % 2 == 0) ? 255 : 0;
            for (int i = 0; i < 3; ++i) ASSERT_EQ(rgb[(r * factor * w + c * factor) * 3 + i], expected) << r << "," << c;
        }
    ASSERT_TRUE(write_overlay_png(dir.file("b.png").c_str(), width, height, 1, referencePlanes, &range, targetPlanes,
                                  &range, false));
    rgb = read_png_rgb(dir.file("b.png"), &w, &h);
    for (int k = 0; k < w * h; ++k) {
        ASSERT_EQ(rgb[k * 3], 255);
        ASSERT_EQ(rgb[k * 3 + 1], 0);
        ASSERT_EQ(rgb[k * 3 + 2], 0);
    }
    // Three channels: the checker shows each band in its own colour.
    std::vector<float> red(width * height, 10.0f), green(width * height, 5.0f), blue(width * height, 0.0f);
    const float* rgbPlanes[] = {red.data(), green.data(), blue.data()};
    const StretchRange ranges[] = {range, range, range};
    ASSERT_TRUE(write_overlay_png(dir.file("rgb.png").c_str(), width, height, 3, rgbPlanes, ranges, rgbPlanes, ranges,
                                  true));
    rgb = read_png_rgb(dir.file("rgb.png"), &w, &h);
    EXPECT_EQ(rgb[0], 255);
    EXPECT_EQ(rgb[1], 128);
    EXPECT_EQ(rgb[2], 0);
    EXPECT_FALSE(write_overlay_png("/nonexistent-dir/x.png", width, height, 1, referencePlanes, &range, targetPlanes,
                                   &range, true));
}

// A picture whose longer side is under 512 pixels is enlarged by the smallest whole factor that
// brings it to 512 or beyond, each pixel a block of the factor's side; a larger one is as it is.
TEST(Overlay, SmallPicturesAreEnlargedToAtLeast512Pixels) {
    struct Case {
        int width, height, factor;
    };
    const Case cases[] = {{1, 1, 512}, {16, 8, 32}, {40, 36, 13}, {100, 300, 2}, {511, 10, 2},
                          {256, 256, 2}, {512, 100, 1}, {30, 512, 1}, {700, 600, 1}};
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        // A reference and a target of distinct samples everywhere, so that every block shows
        // where it comes from.
        std::vector<float> reference(static_cast<size_t>(c.width) * c.height), target(reference.size());
        for (size_t k = 0; k < reference.size(); ++k) {
            reference[k] = static_cast<float>(k % 251);
            target[k] = static_cast<float>((k / 251) % 251);
        }
        const StretchRange range{0.0, 255.0};
        const float* referencePlanes[] = {reference.data()};
        const float* targetPlanes[] = {target.data()};
        ASSERT_TRUE(write_overlay_png(dir.file("o.png").c_str(), c.width, c.height, 1, referencePlanes, &range,
                                      targetPlanes, &range, false));
        int w = 0, h = 0;
        const std::vector<unsigned char> rgb = read_png_rgb(dir.file("o.png"), &w, &h);
        ASSERT_EQ(w, c.width * c.factor);
        ASSERT_EQ(h, c.height * c.factor);
        for (int r = 0; r < h; ++r)
            for (int col = 0; col < w; ++col) {
                const size_t source = static_cast<size_t>(r / c.factor) * c.width + col / c.factor;
                const unsigned char* pixel = &rgb[(static_cast<size_t>(r) * w + col) * 3];
                ASSERT_EQ(pixel[0], stretched_byte(reference[source], range)) << r << "," << col;
                ASSERT_EQ(pixel[1], stretched_byte(target[source], range)) << r << "," << col;
            }
    }
}

}  // namespace
