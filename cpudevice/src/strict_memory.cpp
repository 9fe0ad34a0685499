// Strict mode's device memory: a reserved region, closed to host code outside runtime and library
// calls, with poisoned slack and a quarantine of freed blocks; and the reporting of strict faults.
#include <cuda_runtime.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "runtime_state.h"

namespace cpudevice {

bool strictChecks = false;

namespace {

// Address space only: pages are backed when first written.
constexpr size_t kRegionBytes = size_t(1) << 40;
// Unusable bytes behind every block, so that an overrun lands in poison, not in the next block.
constexpr size_t kRedZone = 64;
// Freed blocks are handed out again only after this many bytes have been freed after them.
constexpr size_t kQuarantineBytes = size_t(256) << 20;

struct Region {
    std::mutex mutex;
    char* base = nullptr;
    size_t top = 0;                    // bytes handed out so far from the base
    std::map<size_t, size_t> free;     // offset -> bytes, coalesced
    std::deque<std::pair<size_t, size_t>> quarantine;
    size_t quarantined = 0;
    int depth = 0;                     // open scopes
    struct sigaction previous;
};

Region region;

size_t page_size() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

size_t page_up(size_t bytes) { return (bytes + page_size() - 1) / page_size() * page_size(); }

void protect(size_t from, size_t to, int access) {
    from = from / page_size() * page_size();
    to = page_up(to);
    if (to > from && mprotect(region.base + from, to - from, access) != 0)
        strict_failure("cannot change the protection of device memory: %s", std::strerror(errno));
}

// Host code touching the region outside a scope ends here; every other fault goes on to the
// handler that was installed before.
void on_fault(int signal, siginfo_t* info, void*) {
    const char* address = static_cast<const char*>(info->si_addr);
    if (region.base && address >= region.base && address < region.base + kRegionBytes) {
        // One report, however many threads fault at once; the first one's exit ends the others.
        static std::atomic_flag reported = ATOMIC_FLAG_INIT;
        if (reported.test_and_set())
            for (;;) pause();
        char text[200];
        const int n = std::snprintf(text, sizeof text,
                                    "cpudevice strict check: host code touched device memory at %p, outside a "
                                    "launch, a copy or a library call\n",
                                    info->si_addr);
        if (n > 0) static_cast<void>(write(STDERR_FILENO, text, static_cast<size_t>(n)));
        _exit(kStrictFailureStatus);
    }
    sigaction(signal, &region.previous, nullptr);
}

void reserve_region() {
    void* p = mmap(nullptr, kRegionBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) strict_failure("cannot reserve address space for device memory: %s", std::strerror(errno));
    region.base = static_cast<char*>(p);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &region.previous);
}

void insert_free(size_t offset, size_t bytes) {
    auto next = region.free.lower_bound(offset);
    if (next != region.free.end() && offset + bytes == next->first) {
        bytes += next->second;
        next = region.free.erase(next);
    }
    if (next != region.free.begin()) {
        auto previous = std::prev(next);
        if (previous->first + previous->second == offset) {
            previous->second += bytes;
            return;
        }
    }
    region.free.emplace(offset, bytes);
}

void leave_quarantine() {
    const auto block = region.quarantine.front();
    region.quarantine.pop_front();
    region.quarantined -= block.second;
    insert_free(block.first, block.second);
}

// First fit among the free blocks, else from the top; region locked.
bool take(size_t bytes, size_t* offset) {
    for (auto it = region.free.begin(); it != region.free.end(); ++it) {
        if (it->second < bytes) continue;
        *offset = it->first;
        const size_t rest = it->second - bytes;
        const size_t restOffset = it->first + bytes;
        region.free.erase(it);
        if (rest) region.free.emplace(restOffset, rest);
        return true;
    }
    if (bytes > kRegionBytes - region.top) return false;
    *offset = region.top;
    const size_t before = region.top;
    region.top += bytes;
    if (region.depth > 0) protect(page_up(before), region.top, PROT_READ | PROT_WRITE);
    return true;
}

}  // namespace

void strict_failure(const char* format, ...) {
    std::fflush(stdout);
    std::fputs("cpudevice strict check: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    _exit(kStrictFailureStatus);
}

const char* kernel_name_from(const char* signature) {
    const char* start = std::strstr(signature, "Kernel = ");
    if (!start) return signature;
    start += std::strlen("Kernel = ");
    const char* end = start + std::strcspn(start, ";]");
    static std::mutex mutex;
    static std::set<std::string> names;  // one per kernel, kept for the process
    std::lock_guard<std::mutex> lock(mutex);
    return names.emplace(start, end).first->c_str();
}

void* region_allocate(size_t bytes, size_t requested) {
    std::lock_guard<std::mutex> lock(region.mutex);
    if (!region.base) reserve_region();
    const size_t span = bytes + kRedZone;
    size_t offset = 0;
    while (!take(span, &offset)) {
        if (region.quarantine.empty()) return nullptr;
        leave_quarantine();
    }
    char* p = region.base + offset;
    unpoison(p, requested);
    poison(p + requested, span - requested);
    return p;
}

void region_release(void* p, size_t bytes) {
    std::lock_guard<std::mutex> lock(region.mutex);
    const size_t offset = static_cast<size_t>(static_cast<char*>(p) - region.base);
    const size_t span = bytes + kRedZone;
    poison(p, span);
    // Whole pages inside the block go back to the system; what they held is dead.
    const size_t first = page_up(offset), last = (offset + span) / page_size() * page_size();
    if (last > first) madvise(region.base + first, last - first, MADV_DONTNEED);
    region.quarantine.emplace_back(offset, span);
    region.quarantined += span;
    while (region.quarantined > kQuarantineBytes) leave_quarantine();
}

bool in_device_region(const void* p) {
    const char* c = static_cast<const char*>(p);
    return region.base && c >= region.base && c < region.base + kRegionBytes;
}

void open_device_memory() {
    std::lock_guard<std::mutex> lock(region.mutex);
    if (region.depth++ == 0 && region.base) protect(0, region.top, PROT_READ | PROT_WRITE);
}

void close_device_memory() {
    std::lock_guard<std::mutex> lock(region.mutex);
    if (--region.depth == 0 && region.base) protect(0, region.top, PROT_NONE);
}

}  // namespace cpudevice
