// Runs a program in a folder and collects what it printed and its exit status.
#ifndef TEST_SUPPORT_PROCESS_H
#define TEST_SUPPORT_PROCESS_H

#include <string>
#include <utility>
#include <vector>

struct ProcessResult {
    int status = -1;  // exit status; 128 + signal number when killed by a signal
    std::string out;
    std::string err;
};

// Runs `program` with `args` in `workdir`, with the extra environment `env` (NAME, value)
// added to the test's own. Standard input is empty.
ProcessResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::string& workdir,
                          const std::vector<std::pair<std::string, std::string>>& env = {});

// A fresh empty directory under the system's temporary folder, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The running test program, for tests that run one of its tests in a child process.
std::string self_path();

bool file_exists(const std::string& path);
std::string read_file(const std::string& path);
// Path of a real cube in the shared data folder, or "" when it is absent.
std::string data_file(const std::string& name);

#endif
