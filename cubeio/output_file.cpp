#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Temporaries being written, for the signal handler, which may run on any thread: a slot's name
// is complete before the slot is marked used, and the mark is cleared before the name changes.
// Lock-free atomics, so that a handler may read them.
constexpr int kSlots = 16;
using StopWriters = void (*)(void* context);
struct Slot {
    std::atomic<bool> used;
    char name[PATH_MAX];
    // What ends the threads writing the temporary, run before it is removed at exit; set after
    // its context, cleared before the slot is released.
    std::atomic<StopWriters> stopWriters;
    std::atomic<void*> stopContext;
    // The process that made the temporary: a child forked from it (a batch's pair) that exits
    // leaves its parent's temporaries alone.
    std::atomic<pid_t> owner;
};
Slot gSlots[kSlots];
// Set while a temporary is being created and given its slot.
std::atomic<bool> gCreating{false};
// Set by the handler before it removes the temporaries: from then on no temporary is created, so
// none can appear after its sweep on a thread that the interruption did not stop.
std::atomic<bool> gEnding{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler reads the marks");

void remove_temporaries_and_end(int signal_number) {
    // The creating thread blocks the interruptions, so a handler that sees a creation under way
    // runs on another thread, and the creation ends: then the new temporary has its slot. A
    // creation that begins later sees gEnding and never creates its file.
    gEnding.store(true);
    while (gCreating.load()) {
    }
    for (Slot& slot : gSlots)
        if (slot.used.load()) unlink(slot.name);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// The process exits (an error's exit() on any path, or main's end) with outputs unfinished: their
// writers are stopped, so that no thread runs on into the exit, and their temporaries removed. A
// creation under way on another thread is waited for, as the interruption's handler does.
void remove_temporaries_at_exit() {
    while (gCreating.load()) {
    }
    for (Slot& slot : gSlots) {
        if (!slot.used.load() || slot.owner.load() != getpid()) continue;
        if (const StopWriters stop = slot.stopWriters.load()) stop(slot.stopContext.load());
        unlink(slot.name);
    }
}

// Handlers for the interruptions whose action is still the default: one that was set to be
// ignored, or caught by the program, stays as it is. Looked at for every output, as a process
// forked after an earlier output may have set its actions back to the default.
const int kInterruptions[] = {SIGINT, SIGTERM, SIGHUP};

void watch_interruptions() {
    for (const int interruption : kInterruptions) {
        struct sigaction current;
        if (sigaction(interruption, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
        struct sigaction action {};
        action.sa_handler = remove_temporaries_and_end;
        sigemptyset(&action.sa_mask);
        sigaction(interruption, &action, nullptr);
    }
}

int claim_slot(const std::string& name) {
    if (name.size() >= PATH_MAX) return -1;
    for (int k = 0; k < kSlots; ++k)
        if (!gSlots[k].used.load()) {
            memcpy(gSlots[k].name, name.c_str(), name.size() + 1);
            gSlots[k].owner.store(getpid());
            gSlots[k].used.store(true);
            return k;
        }
    return -1;
}

void release_slot(PendingOutput* pending) {
    if (pending->slot >= 0) {
        gSlots[pending->slot].stopWriters.store(nullptr);
        gSlots[pending->slot].used.store(false);
    }
    pending->slot = -1;
}

mode_t new_file_mode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool sync_path(const std::string& path, int flags) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = fsync(fd) == 0;
    return close(fd) == 0 && synced;
}

}  // namespace

bool begin_output(const std::string& path, PendingOutput* pending, std::string* error) {
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string temporary = folder + "." + name + ".XXXXXX";
    watch_interruptions();
    [[maybe_unused]] static const int watchingExit = atexit(remove_temporaries_at_exit);
    // An interruption between the temporary's creation and its slot would leave it behind: on
    // this thread it waits until the slot names the temporary, on another one the handler does.
    sigset_t interruptions, before;
    sigemptyset(&interruptions);
    for (const int interruption : kInterruptions) sigaddset(&interruptions, interruption);
    pthread_sigmask(SIG_BLOCK, &interruptions, &before);
    gCreating.store(true);
    if (gEnding.load()) {
        // The process is ending on another thread, which has swept the temporaries or waits for
        // this creation: it creates nothing and waits for the end.
        gCreating.store(false);
        for (;;) pause();
    }
    const int fd = mkostemp(&temporary[0], O_CLOEXEC);
    const int reason = errno;
    if (fd >= 0) pending->slot = claim_slot(temporary);
    gCreating.store(false);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (fd < 0) {
        *error = strerror(reason);
        return false;
    }
    fchmod(fd, new_file_mode());
    pending->path = path;
    pending->temporary = temporary;
    pending->fd = fd;
    const std::string byDescriptor = "/proc/self/fd/" + std::to_string(fd);
    struct stat named, opened;
    const bool same = stat(byDescriptor.c_str(), &opened) == 0 && fstat(fd, &named) == 0 &&
                      opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
    pending->writePath = same ? byDescriptor : temporary;
    return true;
}

void stop_writers_at_exit(PendingOutput* pending, void (*stop)(void* context), void* context) {
    if (pending->slot < 0) return;
    Slot& slot = gSlots[pending->slot];
    slot.stopContext.store(context);
    slot.stopWriters.store(stop);
}

bool commit_output(PendingOutput* pending, std::string* error) {
    const bool synced = fsync(pending->fd) == 0;
    if (!synced || rename(pending->temporary.c_str(), pending->path.c_str()) != 0) {
        *error = strerror(errno);
        abandon_output(pending);
        return false;
    }
    release_slot(pending);
    close(pending->fd);
    pending->fd = -1;
    pending->temporary.clear();
    // The rename itself reaches the disk with the folder.
    sync_path(folder_of(pending->path), O_RDONLY | O_DIRECTORY);
    return true;
}

void abandon_output(PendingOutput* pending) {
    if (!pending->temporary.empty()) unlink(pending->temporary.c_str());
    release_slot(pending);
    if (pending->fd >= 0) close(pending->fd);
    pending->fd = -1;
}

std::string output_refusal(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return "Cannot write " + path + ": it is a folder.";
    PendingOutput probe;
    std::string error;
    if (!begin_output(path, &probe, &error)) return "Cannot write " + path + ": " + error + ".";
    abandon_output(&probe);
    return std::string();
}

std::string input_overwrite_refusal(const std::string& output, const std::vector<std::string>& inputs) {
    struct stat written;
    if (stat(output.c_str(), &written) != 0) return std::string();
    for (const std::string& input : inputs) {
        struct stat read;
        if (stat(input.c_str(), &read) == 0 && read.st_dev == written.st_dev && read.st_ino == written.st_ino)
            return "The output " + output + " is the input " + input + "; refusing to overwrite it.";
    }
    return std::string();
}

bool write_whole_file(const std::string& path, const void* data, size_t bytes, std::string* error) {
    PendingOutput pending;
    if (!begin_output(path, &pending, error)) return false;
    FILE* file = fopen(pending.writePath.c_str(), "wb");
    bool written = file != nullptr && fwrite(data, 1, bytes, file) == bytes;
    if (!written) *error = strerror(errno);
    if (file != nullptr && fclose(file) != 0 && written) {
        *error = strerror(errno);
        written = false;
    }
    if (!written) {
        abandon_output(&pending);
        return false;
    }
    return commit_output(&pending, error);
}
