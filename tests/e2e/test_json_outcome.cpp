// --json on one pair prints one JSON line however the run ends: the result when it succeeds,
// {"error", "status"} when it fails, before the result is found or after it is printed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cube_pairs.h"
#include "damaged_files.h"
#include "process.h"
#include "python_json.h"

namespace {

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
}

// A 48 x 48 x 8 pair turned by 20 degrees, and level 7.3 cubes, one whole, one that keeps its
// samples in another file, which the reader's child process reads.
class JsonOutcome : public ::testing::Test {
protected:
    void SetUp() override {
        const Cube reference = texture_cube(48, 8, 3);
        write_cube(dir.file("ref.mat"), reference);
        write_cube(dir.file("tgt.mat"), warp(reference, 23.5, 23.5, 48, 48, 20.0, 1.0));
        const std::vector<uint8_t> v73 = intact_file(Level::kSevenThree, dir.path());
        write_bytes(dir.file("v73.mat"), v73);
        write_bytes(dir.file("crafted.mat"), crafted_v73_files(dir.path()).front().bytes);
    }

    ProcessResult run(const std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, std::string>>& env = {}) {
        return run_program(ZOTAGPU_BIN, args, dir.path(), env);
    }

    TempDir dir;
};

// What a run printed on standard output: exactly one line, one JSON object, its leaves.
std::map<std::string, std::string> one_json_line(const ProcessResult& r) {
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(r.out.back(), '\n') << r.out;
    std::map<std::string, std::string> leaves;
    std::string problem;
    EXPECT_TRUE(json_leaves(r.out, &leaves, &problem)) << problem << r.out;
    return leaves;
}

TEST_F(JsonOutcome, AFailedRunPrintsOneJsonLineWithItsErrorAndStatus) {
    using Environment = std::vector<std::pair<std::string, std::string>>;
    const Environment failingWrite = {{"LD_PRELOAD", WRITE_FAULT_LIB}};
    auto failing = [&](const char* name) {
        Environment env = failingWrite;
        env.push_back({"WRITE_FAULT_NAME", name});
        return env;
    };
    // A folder whose name holds a quote, a backslash and a tab, which the error must carry escaped.
    const std::string odd = "no\"such\\fold\ter";
    const std::string standardError = "failed with status 1; the reason is on standard error";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        Environment env;
        std::string error;  // the whole "error" when exact, else a part of it
        bool exact;
    };
    const Case cases[] = {
        {"a missing cube", {"--json", "missing.mat", "tgt.mat"}, {}, "Error opening MAT file.", false},
        {"a level 7.3 cube stored elsewhere", {"ref.mat", "crafted.mat", "--json"}, {},
         "The MAT file crafted.mat is refused: its first variable keeps its data in other files (external storage).",
         true},
        {"a variable the file lacks", {"--json", "--var", "absent", "v73.mat", "v73.mat"}, {},
         "The MAT file v73.mat holds no variable 'absent'", false},
        {"an --output folder that is missing",
         {"--json", "ref.mat", "tgt.mat", "--output", odd + "/out.mat"},
         {},
         "Cannot write " + odd + "/out.mat: No such file or directory.",
         true},
        {"image2reg.mat failing after the result", {"--json", "ref.mat", "tgt.mat"}, failing("image2reg.mat"),
         "Error creating variable Tessaline in MAT file.", true},
        {"the overlay failing after the result", {"--json", "ref.mat", "tgt.mat", "--overlay", "o.png"},
         failing("o.png"), "Cannot write the overlay picture o.png.", true},
        {"a snapshot failing, said on standard error", {"--json", "ref.mat", "tgt.mat"}, failing("image2reg_band4.pgm"),
         standardError, true},
        {"no device memory, said on standard error", {"--json", "ref.mat", "tgt.mat"},
         {{"CPUDEVICE_MEMORY_BYTES", "100000"}}, standardError, true},
        {"a single path", {"--json", "ref.mat"}, {},
         "Something is wrong. Use: ./ZOTAGPU <reference_image.mat> <target_image.mat>", true},
        {"an unknown option before --json", {"--bogus", "--json", "ref.mat", "tgt.mat"}, {},
         "Unknown option --bogus. Something is wrong.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ProcessResult r = run(c.args, c.env);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const std::map<std::string, std::string> leaves = one_json_line(r);
        EXPECT_EQ(leaves.size(), 2u) << r.out;
        const std::string error = leaves.count("error") ? leaves.at("error") : "(no error)";
        if (c.exact) EXPECT_EQ(error, c.error);
        else EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(leaves.count("status") ? leaves.at("status") : "", "1") << r.out;
        // The result line printed before a failing write is not among the messages.
        EXPECT_EQ(r.out.find("scale"), std::string::npos) << r.out;
    }
}

// A run that succeeds prints its result line as without holding, also when the reader's child
// process reads the cubes; without --json a failure prints its lines as they are.
TEST_F(JsonOutcome, ASuccessfulRunPrintsItsResultLineAsBefore) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"ref.mat", "tgt.mat", "--json"}, {"--json", "v73.mat", "v73.mat"}}) {
        SCOPED_TRACE(args[0]);
        const ProcessResult r = run(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        std::map<std::string, std::string> leaves = one_json_line(r);
        EXPECT_EQ(r.out.rfind("{\"scale\": ", 0), 0u) << r.out;
        EXPECT_EQ(leaves.count("error"), 0u) << r.out;
        EXPECT_EQ(leaves.count("matrix.1.2"), 1u) << r.out;
    }
    const ProcessResult plain = run({"missing.mat", "tgt.mat"});
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.out, "Error opening MAT file. Maybe the format is wrong.\n");
}

}  // namespace
