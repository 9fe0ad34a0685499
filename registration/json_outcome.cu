#include "json_outcome.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The process that holds the output (0: none): a child forked by a reader inherits the exit
// handler, and must not print what its parent holds.
pid_t gHolder = 0;
int gStandardOutput = -1;  // the real standard output, set aside while fd 1 is the memory file
off_t gResultBegin = -1;   // where the result line lies in the memory file (-1: not printed)
off_t gResultEnd = -1;
bool gResultDoubtful = false;  // the result printed is below --min-confidence: its status is no failure's

bool has_argument(int argc, char** argv, const char* argument) {
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], argument) == 0) return true;
    return false;
}

void write_all(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Everything printed on standard output since it was held; the real standard output back on fd 1.
std::string take_held_output() {
    fflush(stdout);
    std::string held;
    char block[4096];
    for (off_t at = 0;;) {
        const ssize_t n = pread(STDOUT_FILENO, block, sizeof block, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        held.append(block, static_cast<size_t>(n));
        at += n;
    }
    dup2(gStandardOutput, STDOUT_FILENO);
    close(gStandardOutput);
    gStandardOutput = -1;
    gHolder = 0;
    return held;
}

// The lines of `held` without their trailing blanks, the empty ones left out, joined by spaces.
std::string joined_lines(const std::string& held) {
    std::string joined;
    for (size_t begin = 0; begin < held.size();) {
        size_t end = held.find('\n', begin);
        if (end == std::string::npos) end = held.size();
        std::string line = held.substr(begin, end - begin);
        line.erase(line.find_last_not_of(" \t\r") + 1);  // a blank line becomes empty
        if (!line.empty()) joined += (joined.empty() ? "" : " ") + line;
        begin = end + 1;
    }
    return joined;
}

void print_outcome(int status, void*) {
    if (gHolder == 0 || gHolder != getpid()) return;
    std::string held = take_held_output();
    // exit's status is passed as given; the process ends with its low byte (exit(-1) is 255).
    const int code = status & 0xff;
    if (code == 0 || (code == kDoubtfulStatus && gResultDoubtful)) {
        write_all(STDOUT_FILENO, held);
        return;
    }
    if (gResultBegin >= 0 && static_cast<size_t>(gResultEnd) <= held.size())
        held.erase(static_cast<size_t>(gResultBegin), static_cast<size_t>(gResultEnd - gResultBegin));
    std::string error = joined_lines(held);
    // Some failures say why on standard error alone (a snapshot that cannot be written).
    if (error.empty()) error = "failed with status " + std::to_string(code) + "; the reason is on standard error";
    write_all(STDOUT_FILENO, "{\"error\": " + json_string(error) + ", \"status\": " + std::to_string(code) + "}\n");
}

}  // namespace

void hold_output_for_json(int argc, char** argv) {
    if (!has_argument(argc, argv, "--json") || has_argument(argc, argv, "--batch")) return;
    fflush(stdout);
    const int held = memfd_create("zotagpu-json-output", MFD_CLOEXEC);
    if (held < 0) return;
    gStandardOutput = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (gStandardOutput < 0 || dup2(held, STDOUT_FILENO) < 0 || on_exit(print_outcome, nullptr) != 0) {
        if (gStandardOutput >= 0) {
            dup2(gStandardOutput, STDOUT_FILENO);
            close(gStandardOutput);
        }
        gStandardOutput = -1;
        close(held);
        return;
    }
    close(held);
    gHolder = getpid();
}

void release_held_output(const RunOptions& options) {
    if (gHolder == 0 || (options.json && options.batch == nullptr)) return;
    const std::string held = take_held_output();
    write_all(STDOUT_FILENO, held);
}

void print_run_result(const RunResult& result, bool json) {
    fflush(stdout);
    const off_t begin = gHolder != 0 ? lseek(STDOUT_FILENO, 0, SEEK_CUR) : -1;
    print_result(stdout, result, json);
    fflush(stdout);
    if (gHolder == 0) return;
    gResultBegin = begin;
    gResultEnd = lseek(STDOUT_FILENO, 0, SEEK_CUR);
    gResultDoubtful = result.doubtful;
}
