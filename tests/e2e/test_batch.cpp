// Batch mode of the ZOTAGPU binary: pairs registered as the two-argument form registers them,
// failures recorded without stopping the batch, resumption, complete-or-nothing pair folders,
// single tasks with a gathered table, and the refusals.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cube_pairs.h"
#include "process.h"
#include "readmat_libmatio.h"

namespace {

const char kHeader[] = "name,status,scale,rotation,shift_x,shift_y,seconds,error";
const std::vector<std::string> kOutputs = {"image1_band4.pgm", "image2_band4.pgm", "image2reg_band4.pgm", "image2reg.mat"};

std::set<std::string> entries(const std::string& folder) {
    std::set<std::string> names;
    DIR* dir = opendir(folder.c_str());
    while (const dirent* entry = dir ? readdir(dir) : nullptr)
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.insert(entry->d_name);
    if (dir != nullptr) closedir(dir);
    return names;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// The table's rows without the seconds column, which is the only one that differs between runs.
std::vector<std::string> rows_without_seconds(const std::string& table) {
    std::vector<std::string> rows;
    for (const std::string& line : lines(table)) {
        std::vector<std::string> fields;
        size_t at = 0;
        while (true) {
            const size_t comma = line.find(',', at);
            fields.push_back(line.substr(at, comma - at));
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
        std::string row;
        for (size_t i = 0; i < fields.size(); ++i)
            if (i != 6) row += fields[i] + (i + 1 < fields.size() ? "," : "");
        rows.push_back(row);
    }
    return rows;
}

// A folder with a reference, a turned and scaled copy, a copy of the reference, a file that is not
// a cube, and the pairs table over them (one pair missing its target).
class BatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        write_cube(source.file("ref.mat"), texture_cube(48, 8, 3));
        ASSERT_EQ(run_program(WARPGEN_BIN, {"ref.mat", "1.1", "20"}, source.path()).status, 0);
        ASSERT_EQ(rename(source.file("warpgen_out.mat").c_str(), source.file("turned.mat").c_str()), 0);
        FILE* junk = fopen(source.file("junk.mat").c_str(), "w");
        fputs("not a cube\n", junk);
        fclose(junk);
        mkdir(source.file("cubes").c_str(), 0777);
        ASSERT_EQ(rename(source.file("turned.mat").c_str(), source.file("cubes/turned.mat").c_str()), 0);
    }

    std::string table(const std::string& name, const std::string& text) {
        const std::string path = source.file(name);
        FILE* file = fopen(path.c_str(), "w");
        fputs(text.c_str(), file);
        fclose(file);
        return path;
    }

    ProcessResult batch(const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"--batch", pairs, "--outdir", out.path() + "/results"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_program(ZOTAGPU_BIN, args, work.path());
    }

    std::string outdir() const { return out.path() + "/results"; }

    TempDir source, work, out;
    std::string pairs = "";
};

// The values the two-argument form prints, as the table's fields, and its four files.
std::string two_argument_fields(const std::string& reference, const std::string& target, const TempDir& dir) {
    const ProcessResult r = run_program(ZOTAGPU_BIN, {reference, target}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    double scale = 0, angle = 0;
    int x = 0, y = 0;
    EXPECT_EQ(sscanf(r.out.c_str(), "Scale: %lf\nRotation: %lf\nShift: (%d,%d)", &scale, &angle, &x, &y), 4) << r.out;
    char fields[128];
    snprintf(fields, sizeof fields, "%.3f,%.3f,%d,%d", scale, angle, x, y);
    return fields;
}

TEST_F(BatchTest, EveryPairRegisteredAsAloneAndFailuresRecorded) {
    pairs = table("pairs.csv",
                  "reference,target,name\n"
                  "ref.mat,cubes/turned.mat\n"
                  "ref.mat,junk.mat\n"
                  "ref.mat,absent.mat,\"gone, too\"\n"
                  + source.file("ref.mat") + ",ref.mat,same\n");
    const ProcessResult r = batch({});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(entries(outdir()), (std::set<std::string>{"turned", "junk", "gone__too", "same", "results.csv"}));

    TempDir turnedAlone, sameAlone;
    const std::vector<std::string> rows = lines(read_file(outdir() + "/results.csv"));
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0], kHeader);
    const std::string turned = two_argument_fields(source.file("ref.mat"), source.file("cubes/turned.mat"), turnedAlone);
    EXPECT_EQ(rows[1].substr(0, rows[1].rfind(',', rows[1].size() - 2)), "turned,ok," + turned);
    EXPECT_EQ(rows[4].substr(0, rows[4].rfind(',', rows[4].size() - 2)),
              "same,ok," + two_argument_fields(source.file("ref.mat"), source.file("ref.mat"), sameAlone));
    EXPECT_EQ(rows[2].rfind("junk,failed,,,,,", 0), 0u) << rows[2];
    EXPECT_NE(rows[2].find("Error opening MAT file"), std::string::npos) << rows[2];
    EXPECT_NE(rows[2].find("(exit status 1)"), std::string::npos) << rows[2];
    EXPECT_EQ(rows[3].rfind("gone__too,failed,", 0), 0u) << rows[3];

    // A registered pair's folder holds the very files of the two-argument form, and its row.
    std::set<std::string> expected(kOutputs.begin(), kOutputs.end());
    expected.insert({"result.csv", "result.json"});
    EXPECT_EQ(entries(outdir() + "/turned"), expected);
    for (const std::string& name : {"image1_band4.pgm", "image2_band4.pgm", "image2reg_band4.pgm"})
        EXPECT_TRUE(read_file(outdir() + "/turned/" + name) == read_file(turnedAlone.file(name))) << name;
    // The MAT header carries its writing time: the cubes are compared.
    int dims[2][3];
    float* cubes[2] = {importMATFile((outdir() + "/turned/image2reg.mat").c_str(), &dims[0][0], &dims[0][1], &dims[0][2]),
                       importMATFile(turnedAlone.file("image2reg.mat").c_str(), &dims[1][0], &dims[1][1], &dims[1][2])};
    ASSERT_EQ(std::vector<int>(dims[0], dims[0] + 3), std::vector<int>(dims[1], dims[1] + 3));
    EXPECT_TRUE(std::equal(cubes[0], cubes[0] + dims[0][0] * dims[0][1] * dims[0][2], cubes[1]));
    free(cubes[0]);
    free(cubes[1]);
    // A failed pair's folder: its row and what it printed, no outputs.
    EXPECT_EQ(entries(outdir() + "/junk"), (std::set<std::string>{"result.csv", "result.json", "log.txt"}));
    EXPECT_NE(read_file(outdir() + "/junk/log.txt").find("Error opening MAT file"), std::string::npos);
    EXPECT_NE(r.out.find("junk: failed: "), std::string::npos) << r.out;
}

TEST_F(BatchTest, RefinedColumnsWithSubpixel) {
    pairs = table("pairs.csv", "reference,target\nref.mat,cubes/turned.mat\n");
    ASSERT_EQ(batch({"--subpixel"}).status, 0);
    const std::vector<std::string> rows = lines(read_file(outdir() + "/results.csv"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], std::string(kHeader) + ",refined_scale,refined_rotation,refined_shift_x,refined_shift_y,confidence");
    TempDir alone;
    const ProcessResult single =
        run_program(ZOTAGPU_BIN, {source.file("ref.mat"), source.file("cubes/turned.mat"), "--subpixel"}, alone.path());
    double scale = 0, angle = 0, x = 0, y = 0, confidence = 0;
    ASSERT_EQ(sscanf(single.out.c_str(), "Scale: %lf\nRotation: %lf\nShift: (%lf,%lf)\nConfidence: %lf", &scale, &angle,
                     &x, &y, &confidence),
              5)
        << single.out;
    char refined[160];
    snprintf(refined, sizeof refined, ",,%.5f,%.4f,%.2f,%.2f,%.3f", scale, angle, x, y, confidence);
    EXPECT_NE(rows[1].find(refined), std::string::npos) << rows[1] << " vs " << refined;
}

// --json adds the table as JSON lines: each pair's name, status and seconds, then the fields the
// two-argument form prints with --json, or the error.
TEST_F(BatchTest, JsonLinesWithJson) {
    pairs = table("pairs.csv", "reference,target\nref.mat,cubes/turned.mat\nref.mat,junk.mat\n");
    ASSERT_EQ(batch({"--json"}).status, 1);
    const std::vector<std::string> rows = lines(read_file(outdir() + "/results.jsonl"));
    ASSERT_EQ(rows.size(), 2u);
    TempDir alone;
    const ProcessResult single =
        run_program(ZOTAGPU_BIN, {source.file("ref.mat"), source.file("cubes/turned.mat"), "--json"}, alone.path());
    ASSERT_EQ(single.status, 0);
    const std::string start = "{\"name\": \"turned\", \"status\": \"ok\", \"seconds\": ";
    ASSERT_EQ(rows[0].compare(0, start.size(), start), 0) << rows[0];
    EXPECT_EQ(rows[0].substr(rows[0].find(',', start.size()) + 2), single.out.substr(1, single.out.size() - 2));
    EXPECT_EQ(rows[1].rfind("{\"name\": \"junk\", \"status\": \"failed\", \"seconds\": ", 0), 0u) << rows[1];
    EXPECT_NE(rows[1].find(", \"error\": \"Error opening MAT file. Maybe the format is wrong. (exit status 1)\"}"),
              std::string::npos)
        << rows[1];
    // Without --json, no JSON table.
    TempDir plain;
    run_program(ZOTAGPU_BIN, {"--batch", pairs, "--outdir", plain.path()}, work.path());
    EXPECT_FALSE(file_exists(plain.file("results.jsonl")));
}

TEST_F(BatchTest, RerunSkipsDonePairsAndRedoesTheRest) {
    pairs = table("pairs.csv", "reference,target,name\nref.mat,cubes/turned.mat,a\nref.mat,ref.mat,b\nref.mat,junk.mat,c\n");
    ASSERT_EQ(batch({}).status, 1);
    const std::string first = read_file(outdir() + "/results.csv");
    struct stat before;
    ASSERT_EQ(stat((outdir() + "/a/image2reg.mat").c_str(), &before), 0);

    const ProcessResult again = batch({});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out.substr(0, again.out.find("c: failed")), "a: done before\nb: done before\n");
    struct stat after;
    ASSERT_EQ(stat((outdir() + "/a/image2reg.mat").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    // Only the failed pair ran again; the others' rows, their seconds included, are the recorded ones.
    EXPECT_EQ(lines(read_file(outdir() + "/results.csv"))[1], lines(first)[1]);
    EXPECT_EQ(rows_without_seconds(read_file(outdir() + "/results.csv")), rows_without_seconds(first));

    // A pair whose folder went is registered again, the failed one once its target is mended.
    ASSERT_EQ(run_program("/bin/rm", {"-r", outdir() + "/b"}, work.path()).status, 0);
    ASSERT_EQ(run_program("/bin/cp", {"ref.mat", "junk.mat"}, source.path()).status, 0);
    const ProcessResult mended = batch({});
    EXPECT_EQ(mended.status, 0) << mended.out << mended.err;
    EXPECT_EQ(mended.out.find("a: done before\nb: ok ("), 0u) << mended.out;
    EXPECT_NE(mended.out.find("c: ok ("), std::string::npos) << mended.out;
    EXPECT_EQ(entries(outdir() + "/c").count("log.txt"), 0u);
}

// Killed in the middle of a pair, a batch leaves no pair folder that lacks files and no table; run
// again, it ends as an uninterrupted batch does.
TEST_F(BatchTest, KilledBatchLeavesOnlyCompleteFoldersAndResumes) {
    write_cube(source.file("big.mat"), texture_cube(160, 24, 9));
    pairs = table("pairs.csv", "reference,target,name\nref.mat,ref.mat,small\nbig.mat,big.mat,big\n");
    const std::vector<std::string> args = {ZOTAGPU_BIN, "--batch", pairs, "--outdir", outdir()};
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setpgid(0, 0);
        freopen("/dev/null", "w", stdout);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    setpgid(pid, pid);
    // Wait until the big pair is being registered, then kill the batch and its child at once.
    bool working = false;
    for (int i = 0; i < 20000 && !working; ++i) {
        for (const std::string& name : entries(outdir()))
            if (name.rfind(".big.", 0) == 0) working = true;
        if (!working) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(-pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(working) << "the big pair never started";

    std::set<std::string> expected(kOutputs.begin(), kOutputs.end());
    expected.insert({"result.csv", "result.json"});
    for (const std::string& name : entries(outdir()))
        if (name[0] != '.') {
            EXPECT_NE(name, "results.csv");
            EXPECT_EQ(entries(outdir() + "/" + name), expected) << name;
        }
    EXPECT_EQ(entries(outdir()).count("small"), 1u);

    const ProcessResult resumed = batch({});
    EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    EXPECT_EQ(resumed.out.find("small: done before\n"), 0u) << resumed.out;
    // The killed run's working folder is gone too.
    EXPECT_EQ(entries(outdir()), (std::set<std::string>{"small", "big", "results.csv"}));
    TempDir again;
    const ProcessResult whole =
        run_program(ZOTAGPU_BIN, {"--batch", pairs, "--outdir", again.path()}, work.path());
    ASSERT_EQ(whole.status, 0);
    EXPECT_EQ(rows_without_seconds(read_file(outdir() + "/results.csv")),
              rows_without_seconds(read_file(again.file("results.csv"))));
}

TEST_F(BatchTest, TasksRunOnePairAndTheGatheredTableMatchesOneProcess) {
    pairs = table("pairs.csv", "reference,target,name\nref.mat,cubes/turned.mat,a\nref.mat,junk.mat,b\nref.mat,ref.mat,c\n");
    EXPECT_EQ(batch({"--task", "3"}).status, 0);
    EXPECT_EQ(entries(outdir()), (std::set<std::string>{"c"}));
    // A gathered table before every task ran names the missing pairs.
    EXPECT_EQ(batch({"--gather"}).status, 1);
    EXPECT_EQ(lines(read_file(outdir() + "/results.csv"))[1], "a,failed,,,,,,not run");
    EXPECT_EQ(batch({"--task", "2"}).status, 1);
    EXPECT_EQ(batch({"--task", "1"}).status, 0);
    EXPECT_EQ(batch({"--gather"}).status, 1);

    TempDir whole;
    const ProcessResult one = run_program(ZOTAGPU_BIN, {"--batch", pairs, "--outdir", whole.path()}, work.path());
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(rows_without_seconds(read_file(outdir() + "/results.csv")),
              rows_without_seconds(read_file(whole.file("results.csv"))));
}

TEST_F(BatchTest, RefusalsWriteNothing) {
    const std::string good = table("good.csv", "reference,target\nref.mat,ref.mat\n");
    const std::string bad = table("bad.csv", "reference,target\nref.mat,\"ref.mat\n");
    const std::string dir = outdir();
    struct Case {
        std::vector<std::string> args;
        const char* message;  // on standard output (command line) or standard error (the table)
    };
    const Case cases[] = {
        {{"--batch", good}, "--batch needs --outdir.\n"},
        {{"--outdir", dir, "a.mat", "b.mat"}, "--outdir, --task and --gather belong to --batch.\n"},
        {{"--batch", good, "--outdir", dir, "a.mat"}, "--batch takes its cubes from the table"},
        {{"--batch", good, "--outdir", dir, "--task", "0"}, "--task 0: give the number of a pair, counted from 1.\n"},
        {{"--batch", good, "--outdir", dir, "--task", "1x"}, "--task 1x: give the number"},
        {{"--batch", good, "--outdir", dir, "--task", "1", "--gather"}, "--task and --gather exclude each other"},
        {{"--batch", good, "--outdir", dir, "--task", "2"}, "--task 2: "},
        {{"--batch", good, "--outdir"}, "--outdir needs a value.\n"},
        {{"--batch", good, "--outdir", dir, "--output", "r.mat"}, "--output and --overlay name one pair's files"},
        {{"--batch", good, "--outdir", dir, "--overlay", "o.png"}, "--output and --overlay name one pair's files"},
        {{"--batch", source.file("none.csv"), "--outdir", dir}, "Cannot read the pairs table"},
        {{"--batch", bad, "--outdir", dir}, "bad.csv, line 2: a quoted field is not closed on its line.\n"},
    };
    for (const Case& c : cases) {
        const ProcessResult r = run_program(ZOTAGPU_BIN, c.args, work.path());
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
        EXPECT_FALSE(file_exists(dir)) << c.message;
    }
}

}  // namespace
