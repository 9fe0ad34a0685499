// Level 7.3 MAT files are HDF5 files, read through matio and HDF5, which crafted files can drive
// into invalid memory accesses. The read therefore runs in a child process: it checks the
// header, reads the variable and leaves a report and the samples in a memory file; the parent
// takes a death, a signal or a missing report as a refusal of the file.
#include <fcntl.h>
#include <matio.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "mat_reader.h"

// Present in sanitizer builds only: HDF5 is not instrumented, and a fault the sanitizer's
// interceptors see in it belongs to the child alone, so the child ends without the callback
// (a fuzzer's crash report) that the process may have registered.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)(void));

namespace {

// The report at the start of the memory file; the samples follow at kReportBytes.
struct Report {
    enum State : uint32_t { kNone = 0, kHeader = 1, kRefused = 2 } state;
    MatCubeHeader header;
    CubeRefusal refusal;
};
constexpr size_t kReportBytes = 4096;
static_assert(sizeof(Report) <= kReportBytes, "the report fits its page");

// Written with pwrite rather than through a mapping: the kernel fills the memory file's pages
// in one pass instead of taking a fault for each.
bool write_all(int fd, const void* data, size_t bytes, off_t offset) {
    const char* from = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t put = pwrite(fd, from, bytes, offset);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        from += put;
        offset += put;
        bytes -= static_cast<size_t>(put);
    }
    return true;
}

// Fills the report; with `wantData`, also writes the samples into the memory file after it.
void child_read(const char* path, uint64_t fileSize, int memory, bool wantData, Report* report) {
    mat_t* mat = Mat_Open(path, MAT_ACC_RDONLY);
    if (!mat) {
        refuse(&report->refusal, "Error opening MAT file. Maybe the format is wrong.");
        return;
    }
    matvar_t* info = Mat_VarReadNextInfo(mat);
    matvar_t* var = nullptr;
    StoredType stored = StoredType::kDouble, held = StoredType::kDouble;
    size_t dims[3] = {1, 1, 1};
    if (!info) {
        refuse(&report->refusal, "No se encuentran datos dentro del fichero indicado.");
    } else {
        for (int k = 0; k < info->rank && k < 3; ++k) dims[k] = info->dims[k];
        const bool numeric = stored_of_class(static_cast<uint32_t>(info->class_type), &stored) && !info->isComplex;
        if (check_cube_header(info->rank, dims, numeric, &report->refusal)) {
            const size_t bytes = dims[0] * dims[1] * dims[2] * stored_size(stored);
            if (bytes > kDeflateExpansion * fileSize) {
                refuse(&report->refusal,
                       "The MAT file %s is truncated or damaged: its first variable needs %zu bytes, more than the "
                       "file of %llu bytes can hold.",
                       path, bytes, static_cast<unsigned long long>(fileSize));
            } else if (!wantData) {
                report->state = Report::kHeader;
            } else if (!(var = Mat_VarRead(mat, info->name)) || !var->data || var->isComplex ||
                       !stored_of_mi(static_cast<uint32_t>(var->data_type), &held) || held != stored ||
                       var->nbytes != bytes) {
                refuse(&report->refusal, "Error reading the first variable of the MAT file.");
            } else if (!write_all(memory, var->data, bytes, kReportBytes)) {
                refuse(&report->refusal, "Not enough memory for a block of %zu bytes.", bytes);
            } else {
                report->state = Report::kHeader;
            }
        }
    }
    if (report->state == Report::kHeader) report->header = {dims[0], dims[1], dims[2], stored};
    if (report->state == Report::kNone) report->state = Report::kRefused;
    Mat_VarFree(var);
    Mat_VarFree(info);
    Mat_Close(mat);
}

// HDF5 may be driven by a small crafted file to allocate gigabytes. The child may grow by what
// the samples can need twice (matio's block and the memory file) and 256 MiB for HDF5 itself;
// beyond that its allocations fail. The limit is relative to what the child already maps, which
// includes any ranges a sanitizer runtime has reserved.
void limit_growth(uint64_t fileSize) {
    FILE* statm = fopen("/proc/self/statm", "r");
    unsigned long long pages = 0;
    const bool known = statm && fscanf(statm, "%llu", &pages) == 1;
    if (statm) fclose(statm);
    if (!known) return;
    const uint64_t samples = std::min<uint64_t>(kDeflateExpansion * fileSize, uint64_t{INT_MAX} * 8);
    const uint64_t limit = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + 2 * samples + (uint64_t{256} << 20);
    const struct rlimit space = {limit, limit};
    setrlimit(RLIMIT_AS, &space);
}

}  // namespace

bool read_hdf5_variable(const char* path, uint64_t fileSize, MatCubeHeader* header, const void** data,
                        size_t* mapped, CubeRefusal* refusal) {
    const int memory = memfd_create("mat-cube", MFD_CLOEXEC);
    if (memory < 0 || ftruncate(memory, kReportBytes) != 0) {
        if (memory >= 0) close(memory);
        return refuse(refusal, "The MAT file %s cannot be read: %s.", path, strerror(errno));
    }
    fflush(stdout);
    fflush(stderr);
    const pid_t child = fork();
    if (child < 0) {
        close(memory);
        return refuse(refusal, "The MAT file %s cannot be read: %s.", path, strerror(errno));
    }
    if (child == 0) {
        // HDF5 prints its error stacks; the report is the child's only output. A read that
        // has not ended after 30 s plus 1 s per 16 MiB of file is taken as caught in a loop.
        const int quiet = open("/dev/null", O_WRONLY);
        if (quiet >= 0) {
            dup2(quiet, STDOUT_FILENO);
            dup2(quiet, STDERR_FILENO);
        }
        for (const int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS, SIGALRM}) signal(fault, SIG_DFL);
        if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(nullptr);
        alarm(static_cast<unsigned>(30 + (fileSize >> 24)));
        limit_growth(fileSize);
        Report report{};
        child_read(path, fileSize, memory, data != nullptr, &report);
        _exit(pwrite(memory, &report, sizeof report, 0) == static_cast<ssize_t>(sizeof report) ? 0 : 1);
    }
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    Report report{};
    const bool reported = waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                          pread(memory, &report, sizeof report, 0) == static_cast<ssize_t>(sizeof report);
    bool ok = false;
    if (!reported) {
        if (WIFSIGNALED(status)) {
            refuse(refusal, "The MAT file %s is damaged: reading it ended with signal %d (%s).", path,
                   WTERMSIG(status), strsignal(WTERMSIG(status)));
        } else {
            refuse(refusal, "The MAT file %s is damaged: reading it failed.", path);
        }
    } else if (report.state == Report::kRefused) {
        report.refusal.line[sizeof report.refusal.line - 1] = '\0';
        *refusal = report.refusal;
    } else if (report.state != Report::kHeader || static_cast<unsigned>(report.header.stored) > 9) {
        refuse(refusal, "The MAT file %s is damaged: reading it failed.", path);
    } else {
        const MatCubeHeader& h = report.header;
        const size_t dims[3] = {h.rows, h.columns, h.bands};
        ok = check_cube_header(3, dims, true, refusal);
        *header = h;
        if (ok && data) {
            const size_t bytes = h.rows * h.columns * h.bands * stored_size(h.stored);
            struct stat st;
            void* from = MAP_FAILED;
            if (fstat(memory, &st) == 0 && static_cast<uint64_t>(st.st_size) == kReportBytes + bytes) {
                from = mmap(nullptr, bytes, PROT_READ, MAP_SHARED | MAP_POPULATE, memory, kReportBytes);
            }
            if (from == MAP_FAILED) {
                ok = refuse(refusal, "The MAT file %s is damaged: reading it failed.", path);
            } else {
                *data = from;
                *mapped = bytes;
            }
        }
    }
    close(memory);
    return ok;
}
