// Strict mode's device memory: a reserved region, closed to host code outside runtime and library
// calls, filled with a signalling-NaN word when handed out and when freed, with poisoned slack and
// a quarantine of freed blocks; and the reporting of strict faults.
#include <cuda_runtime.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

#include "host_pool.h"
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
// The most recently freed blocks, up to this many bytes, hold the fill word; the pages of older
// ones go back to the system (and read as zeros). Resident pages make every opening and closing
// of the region slower (mprotect walks each one): the whole quarantine held twice a run's time.
constexpr size_t kFilledFreedBytes = size_t(32) << 20;

struct Region {
    std::mutex mutex;
    char* base = nullptr;
    size_t top = 0;                    // bytes handed out so far from the base
    std::map<size_t, size_t> free;     // offset -> bytes, coalesced
    std::deque<std::pair<size_t, size_t>> quarantine;
    size_t quarantined = 0;
    size_t filledBlocks = 0;           // the newest quarantined blocks that hold the fill word
    size_t filledBytes = 0;
    int depth = 0;                     // open scopes
    struct sigaction previous;
};

Region region;

// A float32 is a signalling NaN when its exponent bits are all set, the quiet bit (the highest
// fraction bit) is clear and some other fraction bit is set.
constexpr uint32_t kExponentBits = 0x7F800000u;
constexpr uint32_t kSignallingFraction = 0x003FFFFFu;  // the fraction bits below the quiet bit
constexpr uint32_t kSignBit = 0x80000000u;
constexpr uint32_t kFallbackFraction = 0x0025A5A5u;  // when the random fraction comes out 0

uint32_t fillWord = kExponentBits | kFallbackFraction;

// A signalling NaN of random sign and fraction, from the pid and the clock: each run its own, so
// that a result that depends on unwritten memory changes from run to run.
uint32_t random_fill() {
    const auto nanoseconds = std::chrono::steady_clock::now().time_since_epoch().count();
    uint64_t z = static_cast<uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(nanoseconds);
    // The finaliser of splitmix64: every bit of the seed reaches every bit of the word.
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    const uint32_t fraction = static_cast<uint32_t>(z) & kSignallingFraction;
    return (static_cast<uint32_t>(z >> 32) & kSignBit) | kExponentBits | (fraction ? fraction : kFallbackFraction);
}

// "0x" and one to eight hexadecimal digits.
bool parse_word(const char* text, uint32_t* word) {
    if (text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
    const size_t digits = std::strlen(text + 2);
    if (digits == 0 || digits > 8 || std::strspn(text + 2, "0123456789abcdefABCDEF") != digits) return false;
    *word = static_cast<uint32_t>(std::strtoul(text + 2, nullptr, 16));
    return true;
}

// Filled in pieces of this size on the host pool.
constexpr size_t kFillChunkBytes = size_t(1) << 17;

void fill_words(unsigned char* p, size_t bytes, uint32_t word) {
    const size_t words = bytes / sizeof word;
    std::fill_n(reinterpret_cast<uint32_t*>(p), words, word);
    std::memcpy(p + words * sizeof word, &word, bytes % sizeof word);
}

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

// The fill word over the block at `offset`, opening its pages for the while when the region is
// closed (then every page of it is closed, so closing the block's pages again is exact).
void fill_block(size_t offset, size_t bytes) {
    if (region.depth == 0) protect(offset, offset + bytes, PROT_READ | PROT_WRITE);
    fill_pattern(region.base + offset, bytes);
    if (region.depth == 0) protect(offset, offset + bytes, PROT_NONE);
}

// Ends the process with one strict failure line written from a signal handler; however many
// threads fault at once, the first one's exit ends the others.
[[noreturn]] void report_fault(const char* text, int length) {
    static std::atomic_flag reported = ATOMIC_FLAG_INIT;
    if (reported.test_and_set())
        for (;;) pause();
    if (length > 0) static_cast<void>(write(STDERR_FILENO, text, static_cast<size_t>(length)));
    _exit(kStrictFailureStatus);
}

// Host code touching the region outside a scope, and a kernel overflowing its thread's stack,
// end here; every other fault goes on to the handler that was installed before.
void on_fault(int signal, siginfo_t* info, void*) {
    const char* address = static_cast<const char*>(info->si_addr);
    char text[400];
    const char* kernel = nullptr;
    if (region.base && address >= region.base && address < region.base + kRegionBytes)
        report_fault(text, std::snprintf(text, sizeof text,
                                         "cpudevice strict check: host code touched device memory at %p, outside a "
                                         "launch, a copy or a library call (device memory fill 0x%08X)\n",
                                         info->si_addr, fillWord));
    if (fiber_stack_overflow(address, &kernel))
        report_fault(text, std::snprintf(text, sizeof text,
                                         "cpudevice strict check: kernel %s, block (%u, %u, %u): a thread overflowed "
                                         "its stack at %p (local variables too large for a GPU thread) (device "
                                         "memory fill 0x%08X)\n",
                                         kernel, blockIdx.x, blockIdx.y, blockIdx.z, info->si_addr, fillWord));
    sigaction(signal, &region.previous, nullptr);
}

void reserve_region() {
    void* p = mmap(nullptr, kRegionBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) strict_failure("cannot reserve address space for device memory: %s", std::strerror(errno));
    region.base = static_cast<char*>(p);
    install_fault_handler();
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

// The whole pages of a block go back to the system.
void drop_pages(size_t offset, size_t bytes) {
    const size_t first = page_up(offset), last = (offset + bytes) / page_size() * page_size();
    if (last > first) madvise(region.base + first, last - first, MADV_DONTNEED);
}

// The oldest block that still holds the fill word gives up its pages.
void drop_oldest_filled() {
    const auto& block = region.quarantine[region.quarantine.size() - region.filledBlocks];
    drop_pages(block.first, block.second);
    --region.filledBlocks;
    region.filledBytes -= block.second;
}

void leave_quarantine() {
    if (region.filledBlocks == region.quarantine.size()) drop_oldest_filled();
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
    std::fprintf(stderr, " (device memory fill 0x%08X)\n", fillWord);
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

uint32_t fill_word() { return fillWord; }

void configure_fill(const char* pinned, const char* show) {
    static const uint32_t chosen = random_fill();  // one per process, whatever the resets
    fillWord = chosen;
    if (pinned && !parse_word(pinned, &fillWord))
        std::fprintf(stderr, "cpudevice: ignoring CPUDEVICE_FILL=\"%s\" (expected 0x and up to 8 hexadecimal digits)\n",
                     pinned);
    static bool shown = false;
    if (show && !shown) {
        shown = true;
        std::fprintf(stderr, "cpudevice: strict device memory fill 0x%08X\n", fillWord);
    }
}

void fill_pattern(void* p, size_t bytes) {
    auto* c = static_cast<unsigned char*>(p);
    const uint32_t word = fillWord;
    if (bytes < kParallelBytes) return fill_words(c, bytes, word);
    // Whole words in every piece but the last, so that the pattern keeps its phase.
    static_assert(kFillChunkBytes % sizeof word == 0, "pieces of whole words");
    hostpool::parallel_ranges(static_cast<long>((bytes + kFillChunkBytes - 1) / kFillChunkBytes), [&](long first, long last) {
        const size_t start = static_cast<size_t>(first) * kFillChunkBytes;
        fill_words(c + start, std::min(static_cast<size_t>(last - first) * kFillChunkBytes, bytes - start), word);
    });
}

void install_fault_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_sigaction = on_fault;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, &region.previous);
    });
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
    unpoison(p, span);
    fill_block(offset, span);
    poison(p + requested, span - requested);
    return p;
}

void region_release(void* p, size_t bytes) {
    std::lock_guard<std::mutex> lock(region.mutex);
    const size_t offset = static_cast<size_t>(static_cast<char*>(p) - region.base);
    const size_t span = bytes + kRedZone;
    // What the block held is dead: a kernel that still reads it through a stale pointer soon after
    // gets NaNs.
    if (span <= kFilledFreedBytes) {
        unpoison(p, span);
        fill_block(offset, span);
        while (region.filledBytes + span > kFilledFreedBytes) drop_oldest_filled();
        ++region.filledBlocks;
        region.filledBytes += span;
    } else {
        // The blocks that hold the fill are the newest ones, a suffix of the quarantine.
        while (region.filledBlocks > 0) drop_oldest_filled();
        drop_pages(offset, span);
    }
    poison(p, span);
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
