// Batch mode of the ZOTAGPU binary: pairs registered as the two-argument form registers them,
// failures recorded without stopping the batch, resumption, complete-or-nothing pair folders,
// single tasks with a gathered table, and the refusals.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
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
// The stamp that marks a folder as the batch's, and the output folder's lock.
const char kStamp[] = ".zotagpu-batch";
const char kLock[] = ".zotagpu-batch.lock";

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

// A batch of ZOTAGPU started in a process group of its own, its standard output discarded.
pid_t start_batch(const std::string& pairs, const std::string& outdir) {
    const std::vector<std::string> args = {ZOTAGPU_BIN, "--batch", pairs, "--outdir", outdir};
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        freopen("/dev/null", "w", stdout);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid > 0) setpgid(pid, pid);
    return pid;
}

// Longest wait for an event of another process.
constexpr int kEventMilliseconds = 20000;

bool wait_for_working_folder(const std::string& outdir, const std::string& name) {
    for (int i = 0; i < kEventMilliseconds; ++i) {
        for (const std::string& entry : entries(outdir))
            if (entry.rfind("." + name + ".", 0) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// True once the lock on `path` can be taken, or when there is no such file (nothing holds it).
bool wait_for_unlocked(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR);
    bool taken = fd < 0 && errno == ENOENT;
    for (int i = 0; fd >= 0 && i < kEventMilliseconds && !taken; ++i) {
        taken = flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (fd >= 0) close(fd);
    return taken;
}

// An ENVI cube of float32 samples band after band, its data file named `data`, its header `data`.hdr.
void write_envi(const std::string& data, const Cube& cube) {
    const std::string header = "ENVI\nsamples = " + std::to_string(cube.columns) + "\nlines = " +
                               std::to_string(cube.rows) + "\nbands = " + std::to_string(cube.bands) +
                               "\nheader offset = 0\ndata type = 4\ninterleave = bsq\nbyte order = 0\n";
    FILE* file = fopen((data + ".hdr").c_str(), "wb");
    fputs(header.c_str(), file);
    fclose(file);
    file = fopen(data.c_str(), "wb");
    fwrite(cube.data.data(), sizeof(float), cube.data.size(), file);
    fclose(file);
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
    EXPECT_EQ(entries(outdir()), (std::set<std::string>{"turned", "junk", "gone__too", "same", "results.csv", kLock}));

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
    expected.insert({"result.csv", "result.json", kStamp});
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
    EXPECT_EQ(entries(outdir() + "/junk"), (std::set<std::string>{"result.csv", "result.json", "log.txt", kStamp}));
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

// With --min-confidence C a pair below C is doubtful: registered, its files and values kept, its
// status "doubtful"; the batch ends with 1 when a pair failed, else 2 when one is doubtful.
TEST_F(BatchTest, PairsBelowTheMinimumConfidenceAreDoubtful) {
    write_cube(source.file("unrelated.mat"), texture_cube(48, 8, 4));
    // A right pair scores above 0.2, an unrelated one well below.
    const std::vector<std::string> threshold = {"--min-confidence", "0.2", "--json"};
    const std::string both = "ref.mat,cubes/turned.mat,right\nref.mat,unrelated.mat,unrelated\n";
    struct Case {
        const char* what;
        std::string pairs;  // after the header reference,target,name
        std::vector<std::string> extra;
        int status;
    };
    const Case cases[] = {
        {"every pair at least C", "ref.mat,cubes/turned.mat,right\n", {}, 0},
        {"one pair below C", both, {}, 2},
        {"a failed pair beside a doubtful one", both + "ref.mat,junk.mat,junk\n", {}, 1},
        {"the doubtful pair's task", both, {"--task", "2"}, 2},
        {"the right pair's task", both, {"--task", "1"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir fresh;
        std::vector<std::string> args = {"--batch", table("pairs.csv", "reference,target,name\n" + c.pairs),
                                         "--outdir", fresh.file("out")};
        args.insert(args.end(), threshold.begin(), threshold.end());
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const ProcessResult r = run_program(ZOTAGPU_BIN, args, work.path());
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
    }

    pairs = table("pairs.csv", "reference,target,name\n" + both);
    const ProcessResult r = batch(threshold);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.out.find("right: ok ("), 0u) << r.out;
    const size_t said = r.out.find("\nunrelated: doubtful (");
    ASSERT_NE(said, std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" s): confidence ", said), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" is below --min-confidence 0.2\n", said), std::string::npos) << r.out;
    const std::vector<std::string> rows = lines(read_file(outdir() + "/results.csv"));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].rfind("right,ok,", 0), 0u) << rows[1];
    EXPECT_EQ(rows[2].rfind("unrelated,doubtful,", 0), 0u) << rows[2];
    const std::vector<std::string> json = lines(read_file(outdir() + "/results.jsonl"));
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json[0].rfind("{\"name\": \"right\", \"status\": \"ok\", ", 0), 0u) << json[0];
    EXPECT_EQ(json[0].find("doubtful"), std::string::npos) << json[0];
    EXPECT_EQ(json[1].rfind("{\"name\": \"unrelated\", \"status\": \"doubtful\", ", 0), 0u) << json[1];
    EXPECT_EQ(json[1].substr(json[1].size() - 19), ", \"doubtful\": true}") << json[1];
    // Its folder is a registered pair's: the four files and the records, no log.
    std::set<std::string> expected(kOutputs.begin(), kOutputs.end());
    expected.insert({"result.csv", "result.json", kStamp});
    EXPECT_EQ(entries(outdir() + "/unrelated"), expected);

    // Run again, both are done and the status the same; the threshold is a setting of the record.
    const ProcessResult again = batch(threshold);
    EXPECT_EQ(again.status, 2);
    EXPECT_EQ(again.out, "right: done before\nunrelated: done before\n");
    const ProcessResult lower = batch({"--min-confidence", "0"});
    EXPECT_EQ(lower.status, 0) << lower.out << lower.err;
    EXPECT_EQ(lower.out.find("done before"), std::string::npos) << lower.out;
    // Without a threshold the values are the same, the status ok.
    ASSERT_EQ(batch({"--subpixel"}).status, 0);
    const std::string row = rows_without_seconds(read_file(outdir() + "/results.csv"))[2];
    EXPECT_EQ(row, rows_without_seconds(rows[2])[0].replace(0, 19, "unrelated,ok,"));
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
    const pid_t pid = start_batch(pairs, outdir());
    ASSERT_GE(pid, 0);
    // Wait until the big pair is being registered, then kill the batch: the pair's process ends
    // with it.
    const bool working = wait_for_working_folder(outdir(), "big");
    kill(-pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(working) << "the big pair never started";

    std::set<std::string> expected(kOutputs.begin(), kOutputs.end());
    expected.insert({"result.csv", "result.json", kStamp});
    for (const std::string& name : entries(outdir()))
        if (name[0] != '.') {
            EXPECT_NE(name, "results.csv");
            EXPECT_EQ(entries(outdir() + "/" + name), expected) << name;
        }
    EXPECT_EQ(entries(outdir()).count("small"), 1u);

    // The working folder's lock goes with the last of the pair's processes.
    for (const std::string& name : entries(outdir()))
        if (name.rfind(".big.", 0) == 0) EXPECT_TRUE(wait_for_unlocked(outdir() + "/" + name + "/" + kStamp)) << name;
    const ProcessResult resumed = batch({});
    EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    EXPECT_EQ(resumed.out.find("small: done before\n"), 0u) << resumed.out;
    // The killed run's working folder is gone too.
    EXPECT_EQ(entries(outdir()), (std::set<std::string>{"small", "big", "results.csv", kLock}));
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
    EXPECT_EQ(entries(outdir()), (std::set<std::string>{"c", kLock}));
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

// Files and folders the batch did not make are never removed, renamed or written over: a pair
// whose folder is in the way fails, naming it, and the others run.
TEST_F(BatchTest, WhatTheBatchDidNotMakeIsLeftAsItIs) {
    mkdir(source.file("t1").c_str(), 0777);
    for (const char* line : {"t1/line01.mat", "t1/line02.mat"})
        ASSERT_EQ(run_program("/bin/cp", {"ref.mat", line}, source.path()).status, 0);
    write_envi(source.file("scene"), texture_cube(48, 8, 3));
    const auto write = [](const std::string& path, const char* text) {
        mkdir(path.substr(0, path.rfind('/')).c_str(), 0777);
        FILE* file = fopen(path.c_str(), "w");
        fputs(text, file);
        fclose(file);
    };
    struct Case {
        const char* what;
        bool here;          // --outdir . in the table's folder, else a fresh output folder
        std::string pairs;  // after the header reference,target,name
        // The user's files, made in the output folder `dir` (the batch run as `run`).
        std::function<void(const std::string& dir, const std::function<ProcessResult()>& run)> setup;
        std::vector<std::string> users;  // their paths from the output folder
        std::vector<std::string> said;   // on standard output or error; DIR stands for the output folder
        std::vector<std::string> registered;
        int status;
    };
    const Case cases[] = {
        {"a folder of the user's with a pair's name", false, "ref.mat,ref.mat,t1\nref.mat,cubes/turned.mat,t2\n",
         [&](const std::string& dir, const std::function<ProcessResult()>&) { write(dir + "/t1/notes.txt", "mine\n"); },
         {"t1/notes.txt"},
         {"t1: failed: DIR/t1 exists and was not made by a batch; it is left as it is (give the pair another name"},
         {"t2"}, 1},
        {"--outdir . over the folder of later pairs' inputs", true,
         "ref.mat,t1/line01.mat,t1\nref.mat,t1/line02.mat,line02\n", nullptr,
         {"t1/line01.mat", "t1/line02.mat", "ref.mat"},
         {"t1: failed: DIR/t1 exists and was not made by a batch"}, {"line02"}, 1},
        {"--outdir . beside an ENVI data file without extension", true, "ref.mat,scene.hdr\nref.mat,ref.mat,same\n",
         nullptr, {"scene", "scene.hdr"}, {"scene: failed: DIR/scene exists and was not made by a batch"}, {"same"}, 1},
        {"a hidden folder of the user's in the form of a working folder", false, "ref.mat,ref.mat,t1\n",
         [&](const std::string& dir, const std::function<ProcessResult()>&) {
             write(dir + "/.t1.abcdef/mine", "mine\n");
         },
         {".t1.abcdef/mine"}, {"t1: ok ("}, {"t1"}, 0},
        {"a results table of the user's", false, "ref.mat,ref.mat,t1\n",
         [&](const std::string& dir, const std::function<ProcessResult()>&) {
             write(dir + "/results.csv", "my,own\n");
         },
         {"results.csv"}, {"DIR/results.csv exists and is not a results table of a batch; it is left as it is"}, {}, 1},
        {"a file of the user's in the folder of a failed pair run again", false, "ref.mat,bad.mat\n",
         [&](const std::string& dir, const std::function<ProcessResult()>& run) {
             ASSERT_EQ(run_program("/bin/cp", {"junk.mat", "bad.mat"}, source.path()).status, 0);
             EXPECT_EQ(run().status, 1);
             write(dir + "/bad/notes.txt", "mine\n");
             ASSERT_EQ(run_program("/bin/cp", {"ref.mat", "bad.mat"}, source.path()).status, 0);
         },
         {"bad/notes.txt"},
         {"bad: failed: DIR/bad holds notes.txt, which the batch did not write; the folder is left as it is (move "
          "notes.txt away to register the pair again)"},
         {}, 1},
        {"an output the user changed, its pair's input changed since", false, "ref.mat,changing.mat\n",
         [&](const std::string& dir, const std::function<ProcessResult()>& run) {
             ASSERT_EQ(run_program("/bin/cp", {"ref.mat", "changing.mat"}, source.path()).status, 0);
             EXPECT_EQ(run().status, 0);
             write(dir + "/changing/image2reg.mat", "my edit\n");
             ASSERT_EQ(run_program("/bin/cp", {"cubes/turned.mat", "changing.mat"}, source.path()).status, 0);
         },
         {"changing/image2reg.mat"},
         {"changing: failed: DIR/changing/image2reg.mat changed after the batch wrote it; the folder is left as it is"},
         {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir fresh;
        const std::string dir = c.here ? source.path() : fresh.file("out");
        pairs = table("pairs.csv", "reference,target,name\n" + c.pairs);
        const auto run = [&] {
            return run_program(ZOTAGPU_BIN, {"--batch", "pairs.csv", "--outdir", c.here ? "." : dir}, source.path());
        };
        mkdir(dir.c_str(), 0777);
        if (c.setup) c.setup(dir, run);
        std::map<std::string, std::string> before;
        for (const std::string& user : c.users) before[user] = read_file(dir + "/" + user);
        const ProcessResult r = run();
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        for (std::string said : c.said) {
            for (size_t at; (at = said.find("DIR")) != std::string::npos;) said.replace(at, 3, dir);
            EXPECT_NE((r.out + r.err).find(said), std::string::npos) << r.out << r.err << "\nlacks: " << said;
        }
        for (const std::string& user : c.users) {
            EXPECT_TRUE(file_exists(dir + "/" + user)) << user;
            EXPECT_EQ(read_file(dir + "/" + user), before[user]) << user;
        }
        const std::string results = read_file(dir + "/results.csv");
        for (const std::string& name : c.registered)
            EXPECT_NE(results.find("\n" + name + ",ok,"), std::string::npos) << name << "\n" << results;
    }
}

// A pair whose reference or target changed since it was registered is registered again, even when
// the change keeps a file's size and modification time.
TEST_F(BatchTest, ChangedInputsAreRegisteredAgain) {
    write_envi(source.file("scene"), texture_cube(48, 8, 3));
    write_envi(source.file("other"), load_cube(source.file("cubes/turned.mat")));
    ASSERT_EQ(run_program("/bin/cp", {"ref.mat", "target.mat"}, source.path()).status, 0);
    pairs = table("pairs.csv", "reference,target,name\nref.mat,target.mat,mat\nref.mat,scene.hdr,envi\n");
    ASSERT_EQ(batch({}).status, 0);
    const std::string first = read_file(outdir() + "/results.csv");

    ASSERT_EQ(run_program("/bin/cp", {"cubes/turned.mat", "target.mat"}, source.path()).status, 0);
    struct stat data;
    ASSERT_EQ(stat(source.file("scene").c_str(), &data), 0);
    ASSERT_EQ(run_program("/bin/cp", {"other", "scene"}, source.path()).status, 0);
    const timespec times[2] = {data.st_atim, data.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, source.file("scene").c_str(), times, 0), 0);

    const ProcessResult again = batch({});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(again.out.find("done before"), std::string::npos) << again.out;
    TempDir alone;
    const std::string turned = two_argument_fields(source.file("ref.mat"), source.file("cubes/turned.mat"), alone);
    const std::vector<std::string> rows = lines(read_file(outdir() + "/results.csv"));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].rfind("mat,ok," + turned + ",", 0), 0u) << rows[1];
    EXPECT_EQ(rows[2].rfind("envi,ok," + turned + ",", 0), 0u) << rows[2] << "\nbefore:\n" << first;
    // Unchanged since, both are done.
    EXPECT_EQ(batch({}).out, "mat: done before\nenvi: done before\n");
}

// The options that change a pair's answer are part of what makes it done: run again with other
// bands or another variable, each pair is registered again, as a run alone with them registers it.
TEST_F(BatchTest, OtherSettingsRegisterThePairsAgain) {
    pairs = table("pairs.csv", "reference,target,name\nref.mat,cubes/turned.mat,turned\n");
    ASSERT_EQ(batch({}).status, 0);
    struct Case {
        std::vector<std::string> settings;
        bool again;  // registered again, rather than done before
    };
    const Case cases[] = {
        {{"--bands", "1-6"}, true},      {{"--bands", "1-6"}, false},     {{"--bands", "2-7"}, true},
        {{"--var", "Tessaline"}, true},  {{"--var", "Tessaline"}, false}, {{"--var-ref", "Tessaline"}, true},
        {{"--nodata", "-9999"}, true},   {{"--nodata", "-9999.0"}, false}, {{"--nodata", "0"}, true},
        {{}, true},                      {{}, false},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.settings) line += a + " ";
        SCOPED_TRACE(line);
        const ProcessResult r = batch(c.settings);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("turned: done before"), c.again ? std::string::npos : 0u) << r.out;
        std::vector<std::string> args = {source.file("ref.mat"), source.file("cubes/turned.mat")};
        args.insert(args.end(), c.settings.begin(), c.settings.end());
        TempDir alone;
        const ProcessResult single = run_program(ZOTAGPU_BIN, args, alone.path());
        double scale = 0, angle = 0;
        int x = 0, y = 0;
        ASSERT_EQ(sscanf(single.out.c_str(), "Scale: %lf\nRotation: %lf\nShift: (%d,%d)", &scale, &angle, &x, &y), 4);
        char fields[128];
        snprintf(fields, sizeof fields, "turned,ok,%.3f,%.3f,%d,%d,", scale, angle, x, y);
        EXPECT_EQ(lines(read_file(outdir() + "/results.csv"))[1].rfind(fields, 0), 0u);
    }
}

// Two batches on one output folder: the second, started while the first writes there, stops at
// once without writing, and so do a task and a gathering; the first ends as if alone.
TEST_F(BatchTest, ASecondBatchOnTheSameFolderStopsAtOnce) {
    write_cube(source.file("big.mat"), texture_cube(160, 24, 9));
    pairs = table("pairs.csv", "reference,target,name\nbig.mat,big.mat,big\nref.mat,ref.mat,small\n");
    const pid_t first = start_batch(pairs, outdir());
    ASSERT_GE(first, 0);
    ASSERT_TRUE(wait_for_working_folder(outdir(), "big"));
    // Held still, the first batch keeps the folder for as long as the others try it.
    kill(first, SIGSTOP);
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--task", "2"}, {"--gather"}}) {
        const ProcessResult second = batch(extra);
        EXPECT_EQ(second.status, 1);
        EXPECT_EQ(second.out, "");
        EXPECT_EQ(second.err, "Another batch is writing into " + outdir() + " (it holds " + outdir() + "/" + kLock +
                                  "): this one stops without writing; run it again once that one has ended.\n");
    }
    EXPECT_FALSE(file_exists(outdir() + "/small"));
    kill(first, SIGCONT);
    int status = 0;
    waitpid(first, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::vector<std::string> rows = lines(read_file(outdir() + "/results.csv"));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].rfind("big,ok,", 0), 0u) << rows[1];
    EXPECT_EQ(rows[2].rfind("small,ok,", 0), 0u) << rows[2];
    EXPECT_EQ(entries(outdir()), (std::set<std::string>{"big", "small", "results.csv", kLock}));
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
        {{"--pair-timeout", "5", "a.mat", "b.mat"}, "--pair-timeout belongs to --batch.\n"},
        {{"--batch", good, "--outdir", dir, "--pair-timeout", "0"}, "--pair-timeout 0: give the seconds a pair may run"},
        {{"--batch", good, "--outdir", dir, "--pair-timeout", "-2"}, "--pair-timeout -2: give the seconds"},
        {{"--batch", good, "--outdir", dir, "--pair-timeout", "5s"}, "--pair-timeout 5s: give the seconds"},
        {{"--batch", good, "--outdir", dir, "--pair-timeout", "nan"}, "--pair-timeout nan: give the seconds"},
    };
    for (const Case& c : cases) {
        const ProcessResult r = run_program(ZOTAGPU_BIN, c.args, work.path());
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
        EXPECT_FALSE(file_exists(dir)) << c.message;
    }
}

}  // namespace
