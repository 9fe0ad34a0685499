// The pairs table of batch mode: fields, quotes, names, paths and the refusals, and the quoting of
// the results table's fields. Batches run with stand-ins for the registration: the output folder's
// lock, concurrent runs of a pair, the pair timeout and the interruptions.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "batch.h"
#include "process.h"

namespace {

struct TableCase {
    const char* text;
    // "reference|target|name" per pair, or the start of the message after "line N: " when refused
    std::vector<std::string> pairs;
    const char* error;
};

std::string described(const BatchPair& pair) { return pair.reference + "|" + pair.target + "|" + pair.name; }

TEST(PairsTable, ParsesOrRefusesEachForm) {
    const TableCase cases[] = {
        {"reference,target\na.mat,b.mat\n", {"/d/a.mat|/d/b.mat|b"}, nullptr},
        // Header in any case, CRLF endings, blank lines, spaces around fields, absolute paths kept.
        {"Reference , TARGET,Name\r\n\r\n  a.mat , /x/b.v2.mat ,  first \r\n\n", {"/d/a.mat|/x/b.v2.mat|first"}, nullptr},
        // A missing or empty name is the target's file name without its extension.
        {"reference,target,name\nr.mat,sub/t1.mat\nr.mat,t2.mat,\n", {"/d/r.mat|/d/sub/t1.mat|t1", "/d/r.mat|/d/t2.mat|t2"},
         nullptr},
        // Quoted fields hold commas and doubled quotes.
        {"reference,target,name\n\"a,1.mat\",\"say \"\"hi\"\".mat\",\"x, y\"\n",
         {"/d/a,1.mat|/d/say \"hi\".mat|x__y"}, nullptr},
        // Names cannot leave the output folder or hide among the batch's working folders.
        {"reference,target,name\na.mat,b.mat,../../etc\na.mat,c.mat,.hidden\na.mat,d.mat,x/y\n",
         {"/d/a.mat|/d/b.mat|_._.._etc", "/d/a.mat|/d/c.mat|_hidden", "/d/a.mat|/d/d.mat|x_y"}, nullptr},
        // A UTF-8 byte-order mark before the header line, as spreadsheet programs write it; one
        // elsewhere is part of its field.
        {"\xEF\xBB\xBFreference,target\na.mat,b.mat\n", {"/d/a.mat|/d/b.mat|b"}, nullptr},
        {"\xEF\xBB\xBF\r\nreference,target,name\r\na.mat,b.mat,n\r\n", {"/d/a.mat|/d/b.mat|n"}, nullptr},
        {"reference,target\n\xEF\xBB\xBF" "a.mat,b.mat\n", {"/d/\xEF\xBB\xBF" "a.mat|/d/b.mat|b"}, nullptr},
        {"\xEF\xBB\xBF", {}, "the table is empty"},
        {"\xEF\xBB\xBF\xEF\xBB\xBFreference,target\n", {}, "line 1: the first line must be the header"},
        {"", {}, "the table is empty"},
        {"\n \n", {}, "the table is empty"},
        {"a.mat,b.mat\n", {}, "line 1: the first line must be the header"},
        {"reference,target,name,extra\n", {}, "line 1: the first line must be the header"},
        {"reference,target\na.mat\n", {}, "line 2: a pair is reference,target"},
        {"reference,target\na.mat,b.mat,n,extra\n", {}, "line 2: a pair is reference,target"},
        {"reference,target\n,b.mat\n", {}, "line 2: the reference and the target must be given"},
        {"reference,target\na.mat,\"b.mat\n\"\n", {}, "line 2: a quoted field is not closed on its line"},
        {"reference,target\na.mat,\"b\".mat\n", {}, "line 2: text after a closing quote"},
        {"reference,target\na.mat,b\"c.mat\n", {}, "line 2: a quote inside a field"},
        {"reference,target\na.mat,x/t.mat\n\nb.mat,y/t.mat\n", {}, "line 4: the pair name t is also the name of line 2"},
        {"reference,target,name\na.mat,b.mat,results.csv\n", {}, "line 2: the name \"results.csv\" cannot"},
        {"reference,target,name\na.mat,b.mat,results.jsonl\n", {}, "line 2: the name \"results.jsonl\" cannot"},
    };
    for (const TableCase& c : cases) {
        std::vector<BatchPair> pairs;
        std::string error;
        const bool parsed = parse_pairs_table(c.text, "/d", &pairs, &error);
        SCOPED_TRACE(c.text);
        if (c.error != nullptr) {
            EXPECT_FALSE(parsed);
            EXPECT_EQ(error.compare(0, strlen(c.error), c.error), 0) << error;
            continue;
        }
        ASSERT_TRUE(parsed) << error;
        std::vector<std::string> got;
        for (const BatchPair& pair : pairs) got.push_back(described(pair));
        EXPECT_EQ(got, c.pairs);
    }
}

TEST(PairsTable, ResultFieldsQuotedOnlyWhenNeeded) {
    EXPECT_EQ(csv_field("plain text"), "plain text");
    EXPECT_EQ(csv_field("a, b"), "\"a, b\"");
    EXPECT_EQ(csv_field("say \"x\""), "\"say \"\"x\"\"\"");
    EXPECT_EQ(csv_field("two\nlines"), "\"two\nlines\"");
}

// ---- Batches with stand-ins for the registration.

// The stand-in's behaviour follows the target's file name: "wait.mat" answers once gReleaseFile
// exists, "never.mat" never answers (it and a child of its own sleep, their process ids written to
// gPidFile); any other answers at once. Each writes the four files a registration writes.
std::string gReleaseFile;
std::string gPidFile;
// A stand-in that is never stopped gives up after this long, so that a batch without the guard
// under test still ends.
constexpr int kStandInLimit = 20;
// Longest wait for an event of another process (its files, its end).
constexpr double kEventLimit = 20.0;

bool ends_in(const char* text, const char* tail) {
    const size_t n = strlen(text), m = strlen(tail);
    return n >= m && strcmp(text + n - m, tail) == 0;
}

void write_file(const std::string& path, const std::string& text) {
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    fputs(text.c_str(), file);
    fclose(file);
}

void stand_in_registration(const RunOptions& options, RunResult* result) {
    if (ends_in(options.target, "never.mat")) {
        const pid_t helper = fork();
        if (helper == 0) {
            sleep(kStandInLimit);
            _exit(0);
        }
        const std::string temporary = gPidFile + ".partial";
        FILE* file = fopen(temporary.c_str(), "w");
        fprintf(file, "%d %d\n", static_cast<int>(getpid()), static_cast<int>(helper));
        fclose(file);
        rename(temporary.c_str(), gPidFile.c_str());
        sleep(kStandInLimit);
        exit(1);
    }
    if (ends_in(options.target, "wait.mat"))
        for (int i = 0; i < kStandInLimit * 1000 && !file_exists(gReleaseFile); ++i) usleep(1000);
    for (const char* name : {"image1_band4.pgm", "image2_band4.pgm", "image2reg_band4.pgm", "image2reg.mat"})
        fclose(fopen(name, "w"));
    result->scale = 1.0;
    result->angle = 0.0;
}

bool wait_until(const std::function<bool()>& event) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(kEventLimit);
    while (!event()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Ended: no such process, or one that only waits to be reaped.
bool process_gone(pid_t pid) {
    if (kill(pid, 0) != 0) return errno == ESRCH;
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t state = stat.rfind(") ");
    return state != std::string::npos && stat[state + 2] == 'Z';
}

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    while (const dirent* entry = dir ? readdir(dir) : nullptr)
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
    if (dir != nullptr) closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// The working folders of pair `name`: "." NAME "." and six characters.
int working_folders(const std::string& outdir, const std::string& name) {
    int count = 0;
    for (const std::string& entry : names_in(outdir))
        count += entry.size() == name.size() + 8 && entry.rfind("." + name + ".", 0) == 0;
    return count;
}

struct BatchOutput {
    int status = -1;
    std::string out, err;
};

class BatchRun : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"r.mat", "t.mat", "wait.mat", "never.mat"}) write_file(dir.file(name), "a cube\n");
        gReleaseFile = dir.file("release");
        gPidFile = dir.file("pids");
    }

    void TearDown() override {
        // Whatever a failing test left running.
        for (const pid_t pid : started) kill(pid, SIGKILL);
        for (const pid_t pid : started) waitpid(pid, nullptr, 0);
    }

    // A batch over the pairs (lines after the header) into `outdir`, with the options set by `adjust`.
    RunOptions options(const std::string& pairs, const std::function<void(RunOptions*)>& adjust = nullptr) {
        tables.push_back(dir.file("pairs" + std::to_string(tables.size()) + ".csv"));
        write_file(tables.back(), "reference,target,name\n" + pairs);
        RunOptions o;
        o.batch = tables.back().c_str();
        o.outdir = outdir.c_str();
        if (adjust) adjust(&o);
        return o;
    }

    BatchOutput run_here(const RunOptions& o) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        BatchOutput output;
        output.status = run_batch(o, stand_in_registration);
        output.out = testing::internal::GetCapturedStdout();
        output.err = testing::internal::GetCapturedStderr();
        return output;
    }

    // The batch in a process of its own, as the program runs it.
    pid_t start(const RunOptions& o) {
        fflush(stdout);
        fflush(stderr);
        const pid_t pid = fork();
        if (pid == 0) {
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, STDOUT_FILENO);
            _exit(run_batch(o, stand_in_registration));
        }
        started.push_back(pid);
        return pid;
    }

    int finish(pid_t pid) {
        int status = 0;
        waitpid(pid, &status, 0);
        started.erase(std::remove(started.begin(), started.end(), pid), started.end());
        return status;
    }

    std::vector<pid_t> stand_in_pids() {
        int pair = 0, helper = 0;
        EXPECT_EQ(sscanf(read_file(gPidFile).c_str(), "%d %d", &pair, &helper), 2);
        return {pair, helper};
    }

    TempDir dir;
    std::string outdir = dir.file("out");
    std::vector<std::string> tables;
    std::vector<pid_t> started;
};

std::string row_of(const std::string& table, const std::string& name) {
    const size_t at = table.find("\n" + name + ",");
    return at == std::string::npos ? "" : table.substr(at + 1, table.find('\n', at + 1) - at - 1);
}

// While a whole batch writes into a folder, another batch, a task and a gathering on that folder
// stop at once, writing nothing; the first ends as if alone.
TEST_F(BatchRun, ASecondBatchOnTheFolderStopsAtOnce) {
    const RunOptions whole = options("r.mat,wait.mat,a\nr.mat,t.mat,b\n");
    const pid_t first = start(whole);
    ASSERT_TRUE(wait_until([&] { return working_folders(outdir, "a") == 1; }));
    const std::vector<std::string> before = names_in(outdir);
    const RunOptions others[] = {whole, options("r.mat,t.mat,a\nr.mat,t.mat,b\n", [](RunOptions* o) { o->task = 2; }),
                                 options("r.mat,t.mat,a\n", [](RunOptions* o) { o->gather = true; })};
    for (const RunOptions& other : others) {
        const BatchOutput second = run_here(other);
        EXPECT_EQ(second.status, 1);
        EXPECT_EQ(second.out, "");
        EXPECT_NE(second.err.find("Another batch is writing into " + outdir + " "), std::string::npos) << second.err;
        EXPECT_EQ(names_in(outdir), before);
    }
    write_file(gReleaseFile, "");
    const int status = finish(first);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string table = read_file(outdir + "/results.csv");
    EXPECT_EQ(row_of(table, "a").rfind("a,ok,", 0), 0u) << table;
    EXPECT_EQ(row_of(table, "b").rfind("b,ok,", 0), 0u) << table;
}

// Tasks share the folder: one runs while another does, a gathering too, and a second run of a
// pair leaves the first run's working folder alone; each ends registered, the later commit
// replacing the earlier folder.
TEST_F(BatchRun, TasksRunSideBySideAndTwoRunsOfAPairKeepTheirFolders) {
    const RunOptions waiting = options("r.mat,wait.mat,a\nr.mat,t.mat,b\n", [](RunOptions* o) { o->task = 1; });
    const pid_t first = start(waiting);
    ASSERT_TRUE(wait_until([&] { return working_folders(outdir, "a") == 1; }));
    const BatchOutput other =
        run_here(options("r.mat,wait.mat,a\nr.mat,t.mat,b\n", [](RunOptions* o) { o->task = 2; }));
    EXPECT_EQ(other.status, 0) << other.out << other.err;
    const BatchOutput again = run_here(options("r.mat,t.mat,a\n", [](RunOptions* o) { o->task = 1; }));
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(again.out.rfind("a: ok (", 0), 0u) << again.out;
    EXPECT_EQ(working_folders(outdir, "a"), 1);  // the first run's, still at work
    const BatchOutput gathered =
        run_here(options("r.mat,t.mat,a\nr.mat,t.mat,b\n", [](RunOptions* o) { o->gather = true; }));
    EXPECT_EQ(gathered.err, "");
    EXPECT_EQ(gathered.status, 0);
    EXPECT_EQ(run_here(options("r.mat,t.mat,a\n")).status, 1);  // a whole batch waits for no task
    write_file(gReleaseFile, "");
    const int status = finish(first);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(working_folders(outdir, "a"), 0);
    EXPECT_NE(read_file(outdir + "/a/.zotagpu-batch").find("/wait.mat\n"), std::string::npos);
}

// A pair that runs past --pair-timeout is killed with its own children and recorded failed; the
// batch goes on to the next pair.
TEST_F(BatchRun, PairPastItsTimeoutIsKilledAndRecordedFailed) {
    const BatchOutput output =
        run_here(options("r.mat,never.mat,slow\nr.mat,t.mat,quick\n", [](RunOptions* o) { o->pairTimeout = 0.25; }));
    EXPECT_EQ(output.status, 1);
    const std::string table = read_file(outdir + "/results.csv");
    EXPECT_EQ(row_of(table, "slow").rfind("slow,failed,,,,,", 0), 0u) << table;
    EXPECT_NE(row_of(table, "slow").find(",timed out after 0.25 s"), std::string::npos) << table;
    EXPECT_EQ(row_of(table, "quick").rfind("quick,ok,", 0), 0u) << table;
    EXPECT_NE(output.out.find("slow: failed: timed out after 0.25 s\n"), std::string::npos) << output.out;
    for (const pid_t pid : stand_in_pids()) EXPECT_TRUE(wait_until([&] { return process_gone(pid); })) << pid;
}

// An interrupted batch passes the signal on to the running pair's processes, waits for them and
// ends by the signal, recording nothing of the pair; killed, it takes the pair's process with it,
// and the next run removes the working folder left.
TEST_F(BatchRun, InterruptedBatchEndsWithItsPair) {
    struct Case {
        int signal_number;
        bool helperEnds;  // the pair's own child is signalled too (a killed batch signals no one)
    };
    const Case cases[] = {{SIGTERM, true}, {SIGINT, true}, {SIGHUP, true}, {SIGKILL, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(strsignal(c.signal_number));
        outdir = dir.file("out-" + std::to_string(c.signal_number));
        unlink(gPidFile.c_str());
        const pid_t batch = start(options("r.mat,never.mat,slow\nr.mat,t.mat,after\n"));
        ASSERT_TRUE(wait_until([&] { return file_exists(gPidFile); }));
        const std::vector<pid_t> pids = stand_in_pids();
        kill(batch, c.signal_number);
        const int status = finish(batch);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number) << status;
        EXPECT_TRUE(wait_until([&] { return process_gone(pids[0]); }));
        if (c.helperEnds) EXPECT_TRUE(wait_until([&] { return process_gone(pids[1]); }));
        // The working folder stays locked while any of the pair's processes lives.
        kill(pids[1], SIGKILL);
        EXPECT_TRUE(wait_until([&] { return process_gone(pids[1]); }));
        EXPECT_FALSE(file_exists(outdir + "/slow"));
        EXPECT_FALSE(file_exists(outdir + "/after"));
        EXPECT_FALSE(file_exists(outdir + "/results.csv"));
        EXPECT_EQ(working_folders(outdir, "slow"), c.helperEnds ? 0 : 1);
        const BatchOutput next = run_here(options("r.mat,t.mat,slow\n"));
        EXPECT_EQ(next.status, 0) << next.out << next.err;
        EXPECT_EQ(working_folders(outdir, "slow"), 0);
    }
}

// The next run of a pair removes the working folders that killed runs left, whatever the moment
// they were killed at, but not one that a run at work holds, nor one that is not the batch's.
TEST_F(BatchRun, StaleWorkingFoldersGoUnlessARunHoldsThem) {
    mkdir(outdir.c_str(), 0777);
    const std::string stamp = ".zotagpu-batch";
    struct Folder {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // name, content
        bool locked;  // by a run at work
        bool stays;
    };
    const Folder folders[] = {
        {".a.empty1", {}, false, false},             // killed right after making it
        {".a.empty2", {{stamp, ""}}, false, false},  // before writing its stamp
        {".a.killed",  // in the middle of the registration
         {{stamp, "ZOTAGPU batch folder\ninput - /x\n"}, {"log.txt", "half"}, {".image2reg.mat.Xy12Zw", ""}},
         false, false},
        {".a.atwork", {{stamp, ""}}, true, true},             // a run that is making it
        {".a.usersx", {{"notes.txt", "mine"}}, false, true},  // not the batch's
        {".a.forged", {{stamp, "my own"}, {"notes.txt", "mine"}}, false, true},
    };
    std::vector<int> locks;
    for (const Folder& f : folders) {
        const std::string folder = outdir + "/" + f.name;
        mkdir(folder.c_str(), 0777);
        for (const auto& file : f.files) write_file(folder + "/" + file.first, file.second);
        if (f.locked) {
            locks.push_back(open((folder + "/" + stamp).c_str(), O_RDWR));
            ASSERT_EQ(flock(locks.back(), LOCK_EX), 0);
        }
    }
    EXPECT_EQ(run_here(options("r.mat,t.mat,a\n")).status, 0);
    for (const Folder& f : folders) {
        SCOPED_TRACE(f.name);
        const std::string folder = outdir + "/" + f.name;
        EXPECT_EQ(file_exists(folder), f.stays);
        if (f.stays)
            for (const auto& file : f.files) EXPECT_EQ(read_file(folder + "/" + file.first), file.second);
    }
    for (const int lock : locks) close(lock);
}

// The results tables go through a temporary of the writer's own: a file of the user's that has the
// name another writer would have picked stays.
TEST_F(BatchRun, TablesWrittenWholeThroughTheirOwnTemporary) {
    mkdir(outdir.c_str(), 0777);
    const std::string mine = outdir + "/.results.csv." + std::to_string(getpid());
    write_file(mine, "my own notes\n");
    EXPECT_EQ(run_here(options("r.mat,t.mat,a\n")).status, 0);
    EXPECT_EQ(read_file(mine), "my own notes\n");
    EXPECT_EQ(row_of(read_file(outdir + "/results.csv"), "a").rfind("a,ok,", 0), 0u);
}

}  // namespace
