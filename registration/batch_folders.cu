#include "batch_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cube_loader.h"
#include "input_file.h"

namespace {

const char* const kStampName = ".zotagpu-batch";
const char* const kStampMarker = "ZOTAGPU batch folder\n";
// The bytes at each end of an input file that its checksum covers.
constexpr off_t kChecksumSpan = off_t{1} << 20;
// Tries at putting a pair's folder in place while concurrent runs of the same pair keep
// committing theirs, and at making a working folder while their clean-ups remove it.
constexpr int kCommitAttempts = 8;
constexpr int kCreationAttempts = 8;

bool read_descriptor(int fd, std::string* text) {
    text->clear();
    char chunk[4096];
    ssize_t n = 0;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) text->append(chunk, static_cast<size_t>(n));
    return n == 0;
}

unsigned long long modified_ns(const struct stat& info) {
    return static_cast<unsigned long long>(info.st_mtim.tv_sec) * 1000000000ull + info.st_mtim.tv_nsec;
}

// The CRC-32 of `bytes` bytes of the file from `offset`.
uLong span_checksum(int fd, off_t offset, off_t bytes) {
    uLong crc = crc32(0, Z_NULL, 0);
    unsigned char chunk[65536];
    while (bytes > 0) {
        const ssize_t n = pread(fd, chunk, static_cast<size_t>(std::min<off_t>(bytes, sizeof chunk)), offset);
        if (n <= 0) break;
        crc = crc32(crc, chunk, static_cast<uInt>(n));
        offset += n;
        bytes -= n;
    }
    return crc;
}

// "input SIZE MTIME_NS CRC_FIRST CRC_LAST PATH", the checksums over the first and the last MiB;
// "input - PATH" for a file that is not there or not a regular file.
std::string file_identity(const std::string& path) {
    std::string refusal;
    const int fd = open_regular_file(path.c_str(), &refusal);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) {
        if (fd >= 0) close(fd);
        return "input - " + path + "\n";
    }
    const off_t span = std::min<off_t>(info.st_size, kChecksumSpan);
    char fields[160];
    snprintf(fields, sizeof fields, "input %lld %llu %08lx %08lx ", static_cast<long long>(info.st_size),
             modified_ns(info), span_checksum(fd, 0, span), span_checksum(fd, info.st_size - span, span));
    close(fd);
    return fields + path + "\n";
}

// A file the batch wrote into a pair's folder, as it left it: its size and modification time (ns),
// which a copy of the output folder keeps (its inode it does not).
struct WrittenFile {
    std::string name;
    unsigned long long size = 0, modified = 0;
};

bool same_file(const WrittenFile& file, const struct stat& info) {
    return S_ISREG(info.st_mode) && file.size == static_cast<unsigned long long>(info.st_size) &&
           file.modified == modified_ns(info);
}

// The stamp's "written SIZE MTIME_NS NAME" lines.
std::vector<WrittenFile> stamp_written(const std::string& lines) {
    std::vector<WrittenFile> files;
    size_t at = 0;
    while (at < lines.size()) {
        const size_t end = std::min(lines.find('\n', at), lines.size());
        const std::string line = lines.substr(at, end - at);
        at = end + 1;
        WrittenFile file;
        int name = 0;
        if (sscanf(line.c_str(), "written %llu %llu %n", &file.size, &file.modified, &name) == 2 && name > 0) {
            file.name = line.substr(static_cast<size_t>(name));
            if (file.name.find('/') == std::string::npos) files.push_back(file);
        }
    }
    return files;
}

// Opens a folder's stamp for its lock (exclusive locks over NFS need it open for writing); -1 when
// there is no stamp file.
int open_stamp(const std::string& folder) {
    const int fd = open((folder + "/" + kStampName).c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat info;
    if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
        close(fd);
        return -1;
    }
    return fd;
}

// Removes a working folder of a pair that no run holds: one that a killed run left stamped, or
// left before it wrote its stamp (the folder empty, or holding only the empty stamp, which its
// maker locks before it writes the marker).
void remove_stale_working_folder(const std::string& folder) {
    if (rmdir(folder.c_str()) == 0) return;
    const int stamp = open_stamp(folder);
    if (stamp < 0) return;
    struct stat info;
    if (flock(stamp, LOCK_EX | LOCK_NB) == 0 && fstat(stamp, &info) == 0) {
        if (info.st_size != 0) {
            remove_batch_folder(folder);
        } else if (folder_entries(folder).size() == 1) {
            unlink((folder + "/" + kStampName).c_str());
            rmdir(folder.c_str());
        }
    }
    close(stamp);
}

}  // namespace

bool read_text(const std::string& path, std::string* text) {
    std::string refusal;
    const int fd = open_regular_file(path.c_str(), &refusal);
    if (fd < 0) return false;
    const bool read = read_descriptor(fd, text);
    close(fd);
    return read;
}

std::vector<std::string> folder_entries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = readdir(dir))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
    closedir(dir);
    return names;
}

std::string inputs_identity(const BatchPair& pair) {
    std::string identity;
    for (const std::string* cube : {&pair.reference, &pair.target}) {
        if (!is_regular_file(cube->c_str())) {
            identity += file_identity(*cube);
            continue;
        }
        for (const std::string& file : cube_files(cube->c_str())) identity += file_identity(file);
    }
    return identity;
}

bool read_stamp(const std::string& folder, std::string* lines) {
    struct stat info;
    std::string text;
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        !read_text(folder + "/" + kStampName, &text) || text.compare(0, strlen(kStampMarker), kStampMarker) != 0)
        return false;
    *lines = text.substr(strlen(kStampMarker));
    return true;
}

std::string stamp_identity(const std::string& lines) {
    std::string identity;
    size_t at = 0;
    while (at < lines.size()) {
        const size_t end = std::min(lines.find('\n', at), lines.size());
        if (lines.compare(at, 6, "input ") == 0 || lines.compare(at, 9, "settings ") == 0 ||
            lines.compare(at, end - at, "settings") == 0)
            identity += lines.substr(at, end - at) + "\n";
        at = end + 1;
    }
    return identity;
}

bool record_written_files(const std::string& working, int stamp) {
    std::string lines;
    for (const std::string& name : folder_entries(working)) {
        struct stat info;
        if (name == kStampName || lstat((working + "/" + name).c_str(), &info) != 0) continue;
        char fields[80];
        snprintf(fields, sizeof fields, "written %llu %llu ", static_cast<unsigned long long>(info.st_size),
                 modified_ns(info));
        lines += fields + name + "\n";
    }
    return lseek(stamp, 0, SEEK_END) >= 0 &&
           write(stamp, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size()) && fsync(stamp) == 0;
}

std::string folder_refusal(const std::string& folder) {
    struct stat info;
    if (lstat(folder.c_str(), &info) != 0 && errno == ENOENT) return "";
    std::string lines;
    if (!read_stamp(folder, &lines))
        return folder + " exists and was not made by a batch; it is left as it is (give the pair another name in "
                        "the table's third column, or choose another --outdir)";
    const std::vector<WrittenFile> written = stamp_written(lines);
    for (const std::string& name : folder_entries(folder)) {
        if (name == kStampName) continue;
        const auto file =
            std::find_if(written.begin(), written.end(), [&](const WrittenFile& w) { return w.name == name; });
        if (file == written.end())
            return folder + " holds " + name + ", which the batch did not write; the folder is left as it is (move " +
                   name + " away to register the pair again)";
        if (lstat((folder + "/" + name).c_str(), &info) != 0 || !same_file(*file, info))
            return folder + "/" + name + " changed after the batch wrote it; the folder is left as it is (move it away "
                                         "to register the pair again)";
    }
    return "";
}

bool remove_batch_folder(const std::string& folder) {
    std::string lines;
    if (!read_stamp(folder, &lines)) return false;
    std::vector<std::string> names;
    for (const WrittenFile& file : stamp_written(lines)) names.push_back(file.name);
    if (names.empty())
        for (const std::string& name : folder_entries(folder)) {
            struct stat info;
            if (lstat((folder + "/" + name).c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) names.push_back(name);
        }
    for (const std::string& name : names)
        if (name != kStampName) unlink((folder + "/" + name).c_str());
    unlink((folder + "/" + kStampName).c_str());
    return rmdir(folder.c_str()) == 0;
}

void remove_stale_working_folders(const std::string& outdir, const std::string& name) {
    const std::string prefix = "." + name + ".";
    for (const std::string& entry : folder_entries(outdir)) {
        struct stat info;
        const std::string folder = outdir + "/" + entry;
        if (entry.size() == prefix.size() + 6 && entry.compare(0, prefix.size(), prefix) == 0 &&
            lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            remove_stale_working_folder(folder);
    }
}

int make_working_folder(const std::string& outdir, const std::string& name, const std::string& identity,
                        std::string* working) {
    const std::string text = kStampMarker + identity;
    for (int attempt = 0; attempt < kCreationAttempts; ++attempt) {
        std::string pattern = outdir + "/." + name + ".XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) break;
        *working = pattern;
        // mkdtemp makes the folder private; the pair's folder gets the permissions of any other.
        const mode_t mask = umask(0);
        umask(mask);
        chmod(working->c_str(), 0777 & ~mask);
        const int stamp = open((*working + "/" + kStampName).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (stamp < 0 && errno == ENOENT) continue;
        if (stamp < 0) break;
        // Locked before the marker is written: an empty stamp that is locked is a run's at work.
        if (flock(stamp, LOCK_EX | LOCK_NB) != 0) {
            const int reason = errno;
            close(stamp);
            if (reason == EWOULDBLOCK) continue;
            errno = reason;
            break;
        }
        if (write(stamp, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            const int reason = errno;
            unlink((*working + "/" + kStampName).c_str());
            rmdir(working->c_str());
            close(stamp);
            errno = reason;
            break;
        }
        struct stat info;
        if (fstat(stamp, &info) == 0 && info.st_nlink > 0) return stamp;
        close(stamp);  // removed by a clean-up that locked it first
    }
    fprintf(stderr, "Cannot create a working folder in %s: %s.\n", outdir.c_str(), strerror(errno));
    return -1;
}

bool commit_folder(const std::string& working, const std::string& outdir, const std::string& name,
                   std::string* error, bool* refused) {
    const std::string final_ = outdir + "/" + name;
    for (int attempt = 0; attempt < kCommitAttempts; ++attempt) {
        if (rename(working.c_str(), final_.c_str()) == 0) return true;
        if (errno != EEXIST && errno != ENOTEMPTY && errno != ENOTDIR) {
            *error = strerror(errno);
            return false;
        }
        *error = folder_refusal(final_);
        if (!error->empty()) {
            *refused = true;
            return false;
        }
        std::string aside = outdir + "/." + name + ".XXXXXX";
        if (mkdtemp(&aside[0]) == nullptr) {
            *error = strerror(errno);
            return false;
        }
        if (rename(final_.c_str(), aside.c_str()) != 0) {
            const int reason = errno;
            rmdir(aside.c_str());
            if (reason == ENOENT) continue;  // a concurrent run moved it first
            *error = strerror(reason);
            return false;
        }
        if (!remove_batch_folder(aside))
            fprintf(stderr, "The earlier folder of pair %s is kept as %s: it holds files the batch did not write.\n",
                    name.c_str(), aside.c_str());
    }
    *error = "other runs of the pair kept putting theirs in its place";
    return false;
}
