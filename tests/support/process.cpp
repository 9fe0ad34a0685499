/*
 * Runs a child program with its output captured in temporary files, and gives tests small helpers
 * for paths and files. run_program forks, points the child's standard streams at /dev/null and two
 * capture files, and waits for the child to end before reading those files back and deleting them.
 * Files rather than pipes mean a child with much output can't block on a full pipe while the
 * parent waits.
 */
#include "process.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

std::string slurp_and_remove(const std::string& path) {
    std::string content = read_file(path);
    std::remove(path.c_str());
    return content;
}

}  // namespace

ProcessResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::string& workdir,
                          const std::vector<std::pair<std::string, std::string>>& env) {
    // mkstemp replaces the X's in place, so these arrays must be writable; they then hold the real
    // names used for reading back.
    char outTemplate[] = "/tmp/zotagpu-test-out-XXXXXX";
    char errTemplate[] = "/tmp/zotagpu-test-err-XXXXXX";
    const int outFd = mkstemp(outTemplate);
    const int errFd = mkstemp(errTemplate);
    if (outFd < 0 || errFd < 0) throw std::runtime_error("cannot create capture files");

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int nullFd = open("/dev/null", O_RDONLY);
        dup2(nullFd, STDIN_FILENO);
        dup2(outFd, STDOUT_FILENO);
        dup2(errFd, STDERR_FILENO);
        // The folder changes before execv, so a relative program path is resolved against workdir.
        // Failure here gives status 126.
        if (chdir(workdir.c_str()) != 0) _exit(126);
        for (const auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stdio buffers inherited
        // from the test process.
        _exit(127);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    close(outFd);
    close(errFd);

    ProcessResult result;
    // A child killed by SIGKILL (9) gives 137.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.out = slurp_and_remove(outTemplate);
    result.err = slurp_and_remove(errTemplate);
    return result;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/zotagpu-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("cannot create a temporary directory");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string self_path() {
    char buf[4096];
    // readlink adds no terminator, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string read_file(const std::string& path) {
    // A file that can't be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string data_file(const std::string& name) {
    const std::string path = std::string(DATA_DIR) + "/" + name;
    return file_exists(path) ? path : std::string();
}
