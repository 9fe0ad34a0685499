/*
 * Opens and classifies input files, reads exact byte ranges from them, and works out how much
 * memory a cube may still take. open_regular_file examines the file it has opened, and
 * read_file_start builds on it and on read_exactly; file_kind looks at the path alone and opens
 * nothing. memory_available takes the smallest of several limits, each starting from UINT64_MAX so
 * that one that cannot be read does not constrain the result. memory_refusal turns that figure
 * into a message, empty when the bytes fit.
 */
#include "input_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

int open_regular_file(const char* path, std::string* refusal) {
    // O_NONBLOCK: opening a named pipe for reading would otherwise wait for a writer.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, because building the message may itself change errno.
        const int error = errno;
        *refusal = std::string("Cannot open ") + path + ": " + strerror(error) + ".";
        errno = error;  // for a caller that says why in its own words
        return -1;
    }
    struct stat info;
    // Checked on the descriptor, not the path, so the answer holds for the file actually opened
    // even if the path is replaced meanwhile.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        *refusal = not_regular_refusal(path);
        return -1;
    }
    // The flag served only the open; the other status flags are kept as they were.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool is_regular_file(const char* path) { return file_kind(path) == FileKind::regular; }

FileKind file_kind(const char* path) {
    struct stat info;
    if (stat(path, &info) != 0) return FileKind::missing;
    if (S_ISREG(info.st_mode)) return FileKind::regular;
    return S_ISDIR(info.st_mode) ? FileKind::folder : FileKind::other;
}

std::string not_regular_refusal(const char* path) { return std::string(path) + " is not a regular file."; }

bool read_file_start(const char* path, void* start, size_t bytes) {
    std::string ignored;
    const int fd = open_regular_file(path, &ignored);
    if (fd < 0) return false;
    const bool read = read_exactly(fd, start, bytes, 0);
    close(fd);
    return read;
}

// pread takes its own offset, so the descriptor's file position neither matters nor moves. If 10
// bytes are wanted at offset 100 and 4 arrive, the next round asks for 6 at 104. Zero bytes
// succeed without a read.
bool read_exactly(int fd, void* buffer, size_t bytes, uint64_t offset) {
    char* to = static_cast<char*>(buffer);
    while (bytes > 0) {
        const ssize_t got = pread(fd, to, bytes, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        to += got;
        offset += static_cast<uint64_t>(got);
        bytes -= static_cast<size_t>(got);
    }
    return true;
}

namespace {

// The first number after `key` in a text file of "key value" lines; false when absent.
bool number_after(const char* path, const char* key, unsigned long long* value) {
    FILE* file = fopen(path, "r");
    if (file == nullptr) return false;
    char line[256];
    const size_t n = strlen(key);
    bool found = false;
    while (!found && fgets(line, sizeof line, file) != nullptr)
        found = strncmp(line, key, n) == 0 && sscanf(line + n, "%llu", value) == 1;
    fclose(file);
    return found;
}

// A file that holds one number, or "max" (no limit: false).
bool single_number(const std::string& path, unsigned long long* value) {
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr) return false;
    // The word "max" does not parse as a number, so fscanf returns 0 and the caller sees no limit.
    const bool read = fscanf(file, "%llu", value) == 1;
    fclose(file);
    return read;
}

// Room left under the memory limits of this process's control group (version 2) and of every
// group above it. The page cache it is charged with is reclaimed before the limit bites, so it
// does not count as used.
uint64_t control_group_room() {
    uint64_t room = UINT64_MAX;
    FILE* file = fopen("/proc/self/cgroup", "r");
    if (file == nullptr) return room;
    char line[4096];
    std::string group;
    while (fgets(line, sizeof line, file) != nullptr)
        if (strncmp(line, "0::", 3) == 0) {
            group = line + 3;
            group.erase(group.find_last_not_of("\n") + 1);
        }
    fclose(file);
    // Goes from the group up to its ancestors: "/a/b", then "/a", then the empty string, which
    // ends the loop.
    while (!group.empty() && group != "/") {
        const std::string folder = "/sys/fs/cgroup" + group;
        unsigned long long limit = 0, current = 0, cache = 0;
        if (single_number(folder + "/memory.max", &limit) && single_number(folder + "/memory.current", &current)) {
            // The space in the key keeps "file_mapped" and similar lines from matching. If the
            // line is not found, cache stays 0 and all current use counts.
            number_after((folder + "/memory.stat").c_str(), "file ", &cache);
            // The figures are read at different moments, so both subtractions are guarded against
            // unsigned wraparound. With a limit of 8 GiB, 6 in use and 2 of cache, 4 count as used
            // and 4 remain.
            const uint64_t used = current > cache ? current - cache : 0;
            room = std::min<uint64_t>(room, limit > used ? limit - used : 0);
        }
        group.erase(group.find_last_of('/'));
    }
    return room;
}

}  // namespace

uint64_t memory_available() {
    uint64_t room = UINT64_MAX;
    unsigned long long kib = 0;
    // The kernel gives this figure in KiB; the shift by 10 makes it bytes.
    if (number_after("/proc/meminfo", "MemAvailable:", &kib)) room = static_cast<uint64_t>(kib) << 10;
    struct rlimit space;
    unsigned long long pages = 0;
    if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
        FILE* statm = fopen("/proc/self/statm", "r");
        if (statm != nullptr && fscanf(statm, "%llu", &pages) == 1) {
            // The first number in statm is the total mapped size in pages, which is what RLIMIT_AS
            // bounds, rather than the resident part.
            const uint64_t mapped = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
            room = std::min<uint64_t>(room, space.rlim_cur > mapped ? space.rlim_cur - mapped : 0);
        }
        if (statm != nullptr) fclose(statm);
    }
    return std::min(room, control_group_room());
}

std::string memory_refusal(const char* path, uint64_t bytes) {
    // Read once, so that the comparison and the printed figure agree.
    const uint64_t available = memory_available();
    if (bytes <= available) return std::string();
    char line[1024];
    snprintf(line, sizeof line, "The cube in %s needs %.2f GiB of memory to load; %.2f GiB are available.", path,
             static_cast<double>(bytes) / (1u << 30), static_cast<double>(available) / (1u << 30));
    return line;
}
