#include "batch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "batch_folders.h"
#include "batch_table.h"
#include "output_file.h"

namespace {

// Each pair's own row, beside its four files; the results tables are gathered from these.
const char* const kRecordName = "result.csv";
// The same as one JSON line, for --json.
const char* const kJsonRecordName = "result.json";
// What a failed pair printed, kept in its folder.
const char* const kLogName = "log.txt";
const char* const kRegisteredCube = "image2reg.mat";
// Locked on the output folder by every run: shared by tasks and gatherings, exclusive for a
// whole batch. It stays in the folder (a lock file removed while others wait for it locks nothing).
const char* const kLockName = ".zotagpu-batch.lock";
// A pair's processes still running this many seconds after an interruption was passed on to
// them are killed.
constexpr double kInterruptionGrace = 10.0;

bool write_text(const std::string& path, const std::string& text, std::string* error) {
    return write_whole_file(path, text.data(), text.size(), error);
}

bool is_folder(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool make_folders(const std::string& path) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0777);
    return mkdir(path.c_str(), 0777) == 0 || (errno == EEXIST && is_folder(path));
}

// The path from the root, without "." components or doubled slashes ("--outdir ." names the
// current folder itself in the messages); ".." is kept, as links make it more than text.
std::string absolute(const std::string& path) {
    char cwd[PATH_MAX];
    const std::string full = !path.empty() && path[0] == '/' ? path
                             : getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/" + path
                                                                  : path;
    std::string clean;
    size_t at = 0;
    while (at < full.size()) {
        const size_t end = std::min(full.find('/', at), full.size());
        const std::string part = full.substr(at, end - at);
        if (!part.empty() && part != ".") clean += (clean.empty() && full[0] != '/' ? "" : "/") + part;
        at = end + 1;
    }
    return clean.empty() ? (full[0] == '/' ? "/" : ".") : clean;
}

// ---- The output folder's lock and the interruptions.

// Takes the output folder's lock without waiting: shared for a task or a gathering, exclusive for
// a whole batch. Returns its descriptor, or -1 after printing why not.
int lock_outdir(const std::string& outdir, bool shared) {
    const std::string path = outdir + "/" + kLockName;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        fprintf(stderr, "Cannot lock the output folder through %s: %s.\n", path.c_str(),
                fd < 0 ? strerror(errno) : "it is not a regular file");
        if (fd >= 0) close(fd);
        return -1;
    }
    if (flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            fprintf(stderr,
                    "Another batch is writing into %s (it holds %s): this one stops without writing; run it again "
                    "once that one has ended.\n",
                    outdir.c_str(), path.c_str());
        else
            fprintf(stderr, "Cannot lock %s: %s.\n", path.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

const int kInterruptions[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kInterruptionCount = sizeof kInterruptions / sizeof kInterruptions[0];
// The interruption received, 0 before one; the process group of the pair running, 0 between pairs.
volatile sig_atomic_t gInterruption = 0;
volatile sig_atomic_t gRunningGroup = 0;

// Passes an interruption on to the running pair's processes; the batch ends once they have.
void pass_on_interruption(int signal_number) {
    gInterruption = signal_number;
    const pid_t group = gRunningGroup;
    if (group > 0) kill(-group, signal_number);
}

// Only wakes the wait for a pair's process.
void note_child_end(int) {}

struct SignalHandlers {
    struct sigaction previous[kInterruptionCount];
    bool installed[kInterruptionCount] = {};
    struct sigaction previousChild;
};

// The batch's handlers: for the interruptions whose action is still the default (one ignored, or
// caught by the caller, stays as it is), and for the end of a pair's process.
void watch_signals(SignalHandlers* handlers) {
    gInterruption = 0;
    gRunningGroup = 0;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < kInterruptionCount; ++i) {
        if (sigaction(kInterruptions[i], nullptr, &handlers->previous[i]) != 0 ||
            (handlers->previous[i].sa_flags & SA_SIGINFO) != 0 || handlers->previous[i].sa_handler != SIG_DFL)
            continue;
        action.sa_handler = pass_on_interruption;
        handlers->installed[i] = sigaction(kInterruptions[i], &action, nullptr) == 0;
    }
    action.sa_handler = note_child_end;
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &action, &handlers->previousChild);
}

void restore_signals(const SignalHandlers& handlers) {
    for (int i = 0; i < kInterruptionCount; ++i)
        if (handlers.installed[i]) sigaction(kInterruptions[i], &handlers.previous[i], nullptr);
    sigaction(SIGCHLD, &handlers.previousChild, nullptr);
}

sigset_t watched_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : kInterruptions) sigaddset(&set, signal_number);
    sigaddset(&set, SIGCHLD);
    return set;
}

// Ends the process as the interruption received would have ended it.
[[noreturn]] void end_as_interrupted() {
    const int signal_number = gInterruption;
    signal(signal_number, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);
}

// ---- Records and tables.

// How a pair ended, from the best to the worst: a batch ends with the status of its worst pair.
enum class PairStatus { ok, doubtful, failed };

const char* status_name(PairStatus status) {
    return status == PairStatus::ok ? "ok" : status == PairStatus::doubtful ? "doubtful" : "failed";
}

PairStatus result_status(const RunResult& result) { return result.doubtful ? PairStatus::doubtful : PairStatus::ok; }

std::string table_header(bool subpixel) {
    std::string header = "name,status,scale,rotation,shift_x,shift_y,seconds,error";
    if (subpixel) header += ",refined_scale,refined_rotation,refined_shift_x,refined_shift_y,confidence";
    return header + "\n";
}

// The fields of the result lines, with their precision.
std::string result_fields(const RunResult& result, double seconds, bool subpixel) {
    char text[400];
    int n = snprintf(text, sizeof text, "%.3f,%.3f,%d,%d,%.2f,", result.scale, result.angle, result.shiftX,
                     result.shiftY, seconds);
    if (subpixel) {
        const RefinedTransform& r = result.refinement;
        snprintf(text + n, sizeof text - n, ",%.5f,%.4f,%.2f,%.2f,%.3f", r.scale, printed_angle(r.angle),
                 r.centreShiftX, r.centreShiftY, r.confidence);
    }
    return text;
}

std::string failure_fields(const std::string& error, double seconds, bool subpixel) {
    char time[32] = "";
    if (seconds >= 0.0) snprintf(time, sizeof time, "%.2f", seconds);
    return std::string(",,,,") + time + "," + csv_field(error) + (subpixel ? ",,,,," : "");
}

// A pair's JSON line: name, status, seconds, then the error or the fields of --json's object.
std::string json_record(const std::string& name, const RunResult* result, double seconds, const std::string& error) {
    std::string line = "{\"name\": " + json_string(name) + ", \"status\": \"" +
                       status_name(result ? result_status(*result) : PairStatus::failed) + "\", \"seconds\": ";
    char time[32] = "null";
    if (seconds >= 0.0) snprintf(time, sizeof time, "%.2f", seconds);
    line += time;
    if (result == nullptr) return line + ", \"error\": " + json_string(error) + "}\n";
    char* object = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&object, &size);
    if (stream == nullptr) return line + "}\n";
    print_result(stream, *result, true);
    fclose(stream);
    line += ", " + std::string(object + 1, size - 1);  // the object's fields, after its "{"
    free(object);
    return line;
}

// A value as a stamp's line can hold it: its length, then the value with its line breaks and
// backslashes escaped, so that no two settings read alike.
std::string stamp_value(const char* value) {
    std::string text = std::to_string(strlen(value)) + ":";
    for (const char* c = value; *c != '\0'; ++c) {
        if (*c == '\\') text += "\\\\";
        else if (*c == '\n') text += "\\n";
        else text += *c;
    }
    return text;
}

// The settings besides --subpixel (which the record's header shows) that change a pair's answer
// or its status (--nodata as the float32 it is compared as):
// a line of its stamp, so that a pair registered with others is registered again.
std::string run_settings(const RunOptions& options) {
    std::string line = "settings";
    const std::pair<const char*, const char*> settings[] = {{"--bands", options.bandList},
                                                            {"--var", options.variable},
                                                            {"--var-ref", options.referenceVariable},
                                                            {"--var-target", options.targetVariable}};
    for (const auto& setting : settings)
        if (setting.second != nullptr) line += std::string(" ") + setting.first + " " + stamp_value(setting.second);
    if (!std::isnan(options.nodata)) {
        char value[32];
        snprintf(value, sizeof value, "%.9g", static_cast<double>(options.nodata));
        line += std::string(" --nodata ") + value;
    }
    if (options.robust) line += " --robust";
    if (options.minConfidence >= 0.0) {
        char value[32];
        snprintf(value, sizeof value, "%.17g", options.minConfidence);
        line += std::string(" --min-confidence ") + value;
    }
    return line + "\n";
}

// The row and the JSON line of a pair's record, when its folder is the batch's and the record was
// written with these settings (the header and the stamp's settings) from these inputs (their
// identity).
bool recorded(const std::string& outdir, const BatchPair& pair, const std::string& header,
              const std::string& identity, std::string* row, std::string* json) {
    const std::string folder = outdir + "/" + pair.name;
    std::string lines, text;
    if (!read_stamp(folder, &lines) || stamp_identity(lines) != identity ||
        !read_text(folder + "/" + kRecordName, &text) || text.compare(0, header.size(), header) != 0 ||
        !read_text(folder + "/" + kJsonRecordName, json))
        return false;
    *row = text.substr(header.size());
    return !row->empty();
}

// The status a record's row names, a row of another form being a failure.
PairStatus row_status(const std::string& row, const std::string& name) {
    for (const PairStatus status : {PairStatus::ok, PairStatus::doubtful}) {
        const std::string start = name + "," + status_name(status) + ",";
        if (row.compare(0, start.size(), start) == 0) return status;
    }
    return PairStatus::failed;
}

// "" when the results tables may be written: they are absent or are tables a batch wrote. A file
// of another kind under their names is the user's.
std::string tables_refusal(const std::string& outdir, bool json) {
    for (const char* name : {kTableName, kJsonTableName}) {
        const bool csv = name == kTableName;
        if (!csv && !json) continue;
        const std::string path = outdir + "/" + name;
        struct stat info;
        if (lstat(path.c_str(), &info) != 0 && errno == ENOENT) continue;
        std::string text;
        const std::string first = read_text(path, &text) ? text.substr(0, text.find('\n') + 1) : "";
        const bool batch = S_ISREG(info.st_mode) && (csv ? first == table_header(false) || first == table_header(true)
                                                         : text.empty() || first.rfind("{\"name\": ", 0) == 0);
        if (!batch)
            return path +
                   " exists and is not a results table of a batch; it is left as it is (choose another --outdir)";
    }
    return "";
}

// The last line the child printed, for the error column.
std::string last_line(const std::string& log) {
    size_t end = log.find_last_not_of(" \t\r\n");
    if (end == std::string::npos) return "";
    const size_t begin = log.find_last_of('\n', end);
    return log.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1) + 1);
}

// Number of the folder's files whose names end in `suffix`, each removed when `remove` is set.
int for_files_ending(const std::string& folder, const char* suffix, bool remove) {
    int count = 0;
    const size_t m = strlen(suffix);
    for (const std::string& name : folder_entries(folder)) {
        if (name.size() < m || name.compare(name.size() - m, m, suffix) != 0) continue;
        ++count;
        if (remove) unlink((folder + "/" + name).c_str());
    }
    return count;
}

bool registered_files_present(const std::string& folder) {
    return for_files_ending(folder, ".pgm", false) == 3 && for_files_ending(folder, kRegisteredCube, false) == 1;
}

double now_seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// ---- One pair.

// The child: the registration in the working folder, everything it prints into the log, the
// answer through the pipe. Returning from here is never reached by a failure, which ends the child.
[[noreturn]] void run_child(const RunOptions& options, const BatchPair& pair, const std::string& working,
                            int resultPipe, int outdirLock, pid_t batch, PairRegistration registerPair) {
    // A group of its own, which the batch signals as one (the readers' own children included),
    // and an end with the batch's, also when the batch is killed.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != batch) _exit(1);  // the batch ended before the request was made
    // The output folder's lock is the batch's alone; the working folder's stays held while any
    // of the pair's processes lives.
    close(outdirLock);
    for (const int signal_number : kInterruptions) signal(signal_number, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    const sigset_t watched = watched_signals();
    sigprocmask(SIG_UNBLOCK, &watched, nullptr);
    const int nothing = open("/dev/null", O_RDONLY);
    const int log = open((working + "/" + kLogName).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (nothing < 0 || log < 0 || chdir(working.c_str()) != 0) _exit(1);
    dup2(nothing, STDIN_FILENO);
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    close(nothing);
    close(log);
    RunOptions single = options;
    single.reference = pair.reference.c_str();
    single.target = pair.target.c_str();
    RunResult result;
    registerPair(single, &result);
    const bool sent = write(resultPipe, &result, sizeof result) == static_cast<ssize_t>(sizeof result);
    exit(sent ? 0 : 1);
}

struct PairEnd {
    int status = 0;
    bool timedOut = false;
    size_t received = 0;  // bytes of the answer read from the pipe
};

// Reads what the pipe holds now; false once there is nothing more to wait for (the whole answer,
// or the pipe closed).
bool read_answer(int pipe, RunResult* result, PairEnd* end) {
    while (end->received < sizeof *result) {
        const ssize_t n = read(pipe, reinterpret_cast<char*>(result) + end->received, sizeof *result - end->received);
        if (n > 0) end->received += static_cast<size_t>(n);
        else return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
    return false;
}

// Waits for the pair's process to end, reading its answer meanwhile; kills its group once it has
// run `timeout` seconds (0: no limit), or kInterruptionGrace seconds after an interruption was
// passed on to it. The watched signals are blocked but during the wait itself, so that none comes
// between a look at the child and the wait.
void wait_for_pair(pid_t child, int pipe, double timeout, double start, RunResult* result, PairEnd* end) {
    sigset_t during;
    sigprocmask(SIG_BLOCK, nullptr, &during);
    for (const int signal_number : kInterruptions) sigdelset(&during, signal_number);
    sigdelset(&during, SIGCHLD);
    fcntl(pipe, F_SETFL, fcntl(pipe, F_GETFL) | O_NONBLOCK);
    const double limit = timeout > 0.0 ? start + timeout : HUGE_VAL;
    double graceEnd = HUGE_VAL;
    bool reading = true, killed = false;
    while (waitpid(child, &end->status, WNOHANG) != child) {
        const double now = now_seconds();
        if (gInterruption != 0 && graceEnd == HUGE_VAL) graceEnd = now + kInterruptionGrace;
        if (!killed && (now >= limit || now >= graceEnd)) {
            end->timedOut = now >= limit;
            kill(-child, SIGKILL);
            killed = true;
        }
        const double deadline = killed ? HUGE_VAL : std::min(limit, graceEnd);
        timespec wait = {0, 0};
        if (deadline != HUGE_VAL) {
            const double left = deadline - now;
            wait.tv_sec = static_cast<time_t>(left);
            wait.tv_nsec = static_cast<long>((left - static_cast<double>(wait.tv_sec)) * 1e9);
        }
        pollfd readable = {pipe, POLLIN, 0};
        ppoll(reading ? &readable : nullptr, reading ? 1 : 0, deadline != HUGE_VAL ? &wait : nullptr, &during);
        if (reading && readable.revents != 0) reading = read_answer(pipe, result, end);
    }
    read_answer(pipe, result, end);
}

// Registers one pair into a fresh working folder and commits that folder: the four files and the
// record when it registered (ok or doubtful), the record and the log when it did not. Returns how
// it ended. An interrupted pair is not recorded: its working folder goes and the batch ends.
PairStatus run_pair(const RunOptions& options, const BatchPair& pair, const std::string& identity,
                    const std::string& outdir, int outdirLock, PairRegistration registerPair) {
    const std::string refusal = folder_refusal(outdir + "/" + pair.name);
    if (!refusal.empty()) {
        printf("%s: failed: %s\n", pair.name.c_str(), refusal.c_str());
        fflush(stdout);
        return PairStatus::failed;
    }
    remove_stale_working_folders(outdir, pair.name);
    std::string working;
    const int stamp = make_working_folder(outdir, pair.name, identity, &working);
    if (stamp < 0) return PairStatus::failed;
    int fds[2];
    if (pipe(fds) != 0) {
        fprintf(stderr, "Cannot start pair %s: %s.\n", pair.name.c_str(), strerror(errno));
        remove_batch_folder(working);
        close(stamp);
        return PairStatus::failed;
    }
    fflush(stdout);
    fflush(stderr);
    const sigset_t watched = watched_signals();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &watched, &before);
    const double start = now_seconds();
    const pid_t batch = getpid();
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        run_child(options, pair, working, fds[1], outdirLock, batch, registerPair);
    }
    close(fds[1]);
    RunResult result;
    PairEnd end;
    if (child > 0) {
        setpgid(child, child);  // as the child does, so that the group exists for a signal from here on
        gRunningGroup = child;
        if (gInterruption != 0) kill(-child, gInterruption);  // came before the group was known
        wait_for_pair(child, fds[0], options.pairTimeout, start, &result, &end);
        gRunningGroup = 0;
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    close(fds[0]);
    const double seconds = now_seconds() - start;
    if (gInterruption != 0) {
        remove_batch_folder(working);
        close(stamp);
        return PairStatus::failed;
    }

    std::string error;
    std::string log;
    read_text(working + "/" + kLogName, &log);
    const std::string said = last_line(log);
    char how[64] = "";
    if (child < 0)
        error = std::string("cannot start a process: ") + strerror(errno);
    else if (end.timedOut)
        snprintf(how, sizeof how, "timed out after %g s", options.pairTimeout);
    else if (WIFSIGNALED(end.status))
        snprintf(how, sizeof how, "killed by signal %d", WTERMSIG(end.status));
    else if (WEXITSTATUS(end.status) != 0)
        snprintf(how, sizeof how, "exit status %d", WEXITSTATUS(end.status));
    else if (end.received != sizeof result)
        error = "no result from the registration";
    else if (!registered_files_present(working))
        error = "the registered output was not written" + (said.empty() ? "" : ": " + said);
    if (how[0] != '\0') error = said.empty() ? how : said + " (" + how + ")";

    const bool ok = error.empty();
    const PairStatus status = ok ? result_status(result) : PairStatus::failed;
    const std::string record = table_header(options.subpixel) + pair.name + "," + status_name(status) + "," +
                               (ok ? result_fields(result, seconds, options.subpixel)
                                   : failure_fields(error, seconds, options.subpixel)) +
                               "\n";
    if (ok) {
        unlink((working + "/" + kLogName).c_str());
    } else {
        // Whatever the failed run left half-written goes; what it printed stays.
        for (const char* suffix : {".pgm", ".mat"}) for_files_ending(working, suffix, true);
    }
    const std::string json = json_record(pair.name, ok ? &result : nullptr, seconds, error);
    std::string problem;
    bool written = write_text(working + "/" + kRecordName, record, &problem) &&
                   write_text(working + "/" + kJsonRecordName, json, &problem);
    if (written && !record_written_files(working, stamp)) {
        problem = strerror(errno);
        written = false;
    }
    bool refused = false;
    if (!written || !commit_folder(working, outdir, pair.name, &problem, &refused)) {
        if (refused)
            printf("%s: failed: %s\n", pair.name.c_str(), problem.c_str());
        else
            fprintf(stderr, "Cannot write the results of pair %s into %s: %s.\n", pair.name.c_str(), outdir.c_str(),
                    problem.c_str());
        fflush(stdout);
        remove_batch_folder(working);
        close(stamp);
        return PairStatus::failed;
    }
    close(stamp);
    if (status == PairStatus::ok)
        printf("%s: ok (%.2f s)\n", pair.name.c_str(), seconds);
    else if (status == PairStatus::doubtful)
        printf("%s: doubtful (%.2f s): confidence %.3f is below --min-confidence %g\n", pair.name.c_str(), seconds,
               result.refinement.confidence, options.minConfidence);
    else
        printf("%s: failed: %s\n", pair.name.c_str(), error.c_str());
    fflush(stdout);
    return status;
}

// The results table from the pairs' records, in the order of the pairs table, and with --json
// the same as JSON lines; a pair without a record of these settings and inputs is a failure: why
// its folder cannot be written, or "not run". Returns the worst pair's status, failed when a table
// could not be written.
PairStatus write_results_table(const std::vector<BatchPair>& pairs, const std::vector<std::string>& identities,
                               const std::string& outdir, const RunOptions& options) {
    const std::string header = table_header(options.subpixel);
    std::string table = header;
    std::string lines;
    PairStatus worst = PairStatus::ok;
    for (size_t i = 0; i < pairs.size(); ++i) {
        const BatchPair& pair = pairs[i];
        std::string row;
        std::string json;
        if (!recorded(outdir, pair, header, identities[i], &row, &json)) {
            std::string error = folder_refusal(outdir + "/" + pair.name);
            if (error.empty()) error = "not run";
            row = pair.name + ",failed," + failure_fields(error, -1.0, options.subpixel) + "\n";
            json = json_record(pair.name, nullptr, -1.0, error);
        }
        worst = std::max(worst, row_status(row, pair.name));
        table += row;
        lines += json;
    }
    std::string error;
    if (!write_text(outdir + "/" + kTableName, table, &error) ||
        (options.json && !write_text(outdir + "/" + kJsonTableName, lines, &error))) {
        fprintf(stderr, "Cannot write the results tables in %s: %s.\n", outdir.c_str(), error.c_str());
        return PairStatus::failed;
    }
    return worst;
}

// The batch once the output folder is locked: the pairs it covers that have no record of these
// settings and inputs yet, then the tables. Returns the worst status of the pairs it covers.
PairStatus run_locked(const RunOptions& options, const std::vector<BatchPair>& pairs, const std::string& outdir,
                      int outdirLock, PairRegistration registerPair) {
    const bool tables = options.task == 0;
    if (tables) {
        const std::string refusal = tables_refusal(outdir, options.json);
        if (!refusal.empty()) {
            fprintf(stderr, "%s.\n", refusal.c_str());
            return PairStatus::failed;
        }
    }
    const std::string header = table_header(options.subpixel);
    std::vector<std::string> identities(pairs.size());
    PairStatus worst = PairStatus::ok;
    for (size_t i = 0; i < pairs.size() && gInterruption == 0; ++i) {
        if (options.task != 0 && static_cast<int>(i) + 1 != options.task) continue;
        identities[i] = inputs_identity(pairs[i]) + run_settings(options);
        if (options.gather) continue;
        std::string row, json;
        // A doubtful pair is done: registered again, it would be as doubtful.
        const PairStatus before = recorded(outdir, pairs[i], header, identities[i], &row, &json)
                                      ? row_status(row, pairs[i].name)
                                      : PairStatus::failed;
        if (before != PairStatus::failed) {
            printf("%s: done before\n", pairs[i].name.c_str());
            fflush(stdout);
            worst = std::max(worst, before);
            continue;
        }
        worst = std::max(worst, run_pair(options, pairs[i], identities[i], outdir, outdirLock, registerPair));
    }
    if (!tables || gInterruption != 0) return worst;
    return std::max(worst, write_results_table(pairs, identities, outdir, options));
}

}  // namespace

int run_batch(const RunOptions& options, PairRegistration registerPair) {
    std::string text;
    if (!read_pairs_table(options.batch, &text)) {
        fprintf(stderr, "Cannot read the pairs table %s: %s.\n", options.batch, strerror(errno));
        return 1;
    }
    const std::string table = absolute(options.batch);
    const std::string folder = table.substr(0, table.find_last_of('/'));
    std::vector<BatchPair> pairs;
    std::string error;
    if (!parse_pairs_table(text, folder.empty() ? "/" : folder, &pairs, &error)) {
        fprintf(stderr, "%s, %s.\n", options.batch, error.c_str());
        return 1;
    }
    if (options.task > static_cast<int>(pairs.size())) {
        fprintf(stderr, "--task %d: %s has %zu pairs.\n", options.task, options.batch, pairs.size());
        return 1;
    }
    const std::string outdir = absolute(options.outdir);
    if (!make_folders(outdir)) {
        fprintf(stderr, "Cannot create the output folder %s: %s.\n", outdir.c_str(), strerror(errno));
        return 1;
    }
    SignalHandlers handlers;
    watch_signals(&handlers);
    const bool whole = options.task == 0 && !options.gather;
    const int lock = lock_outdir(outdir, !whole);
    const PairStatus worst = lock >= 0 ? run_locked(options, pairs, outdir, lock, registerPair) : PairStatus::failed;
    if (lock >= 0) close(lock);
    restore_signals(handlers);
    if (gInterruption != 0) end_as_interrupted();
    return worst == PairStatus::ok ? 0 : worst == PairStatus::doubtful ? kDoubtfulStatus : 1;
}
