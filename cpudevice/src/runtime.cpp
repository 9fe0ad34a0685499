// Runtime state of the CPU device: the table of live allocations, the virtual devices,
// the sticky last error and the cache preference.
#include "runtime_state.h"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace cpudevice {
namespace {

// Requests are rounded up to multiples of this. The aligned operator new and operator delete must
// both be given the same value.
constexpr size_t kAlignment = 64;

struct Allocation {
    // A request for 100 bytes has size 100 and charged 128. An empty one has both at 0, although
    // it still occupies 64 bytes. Range checks use size, the memory accounting uses charged.
    size_t size;  // bytes the caller asked for
    size_t charged;  // bytes counted against the capacity
    // Recorded when the block is made, so that free_block hands it back to the allocator it came
    // from.
    bool inRegion;   // strict mode's reserved region
};

struct Device {
    int multiProcessors;
};

// There is one instance for the whole process, and its fields are read and changed under its mutex
// while calls are running.
struct State {
    std::mutex mutex;
    // The ordering by address is what lets a pointer into the middle of a block find its block,
    // through upper_bound and one step back.
    std::map<const char*, Allocation> live;  // by base address
    size_t used = 0;
    size_t capacity = 0;
    size_t peak = 0;  // the most `used` has been since the process started (resets keep it)
    std::vector<Device> devices;
    bool configured = false;
    cudaFuncCache cache = cudaFuncCachePreferNone;
    // CPUDEVICE_FAIL_COPY: the copy of doomedCopyBytes bytes that fails, counted from 1 (0: none).
    size_t doomedCopyBytes = 0;
    unsigned long long doomedCopy = 0;
    unsigned long long copiesOfThatSize = 0;
};

State& state() {
    static State s;
    return s;
}

// Both errors and the current device belong to a host thread, so a failure on one thread is not
// reported on another.
__thread cudaError_t lastError = cudaSuccess;
// The error of a refused launch, which synchronisation reports until the last error is read.
__thread cudaError_t launchError = cudaSuccess;
__thread int currentDevice = 0;

size_t machine_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // Without a usable answer from the system, 4 GiB is assumed.
    if (pages <= 0 || pageSize <= 0) return size_t(1) << 32;
    return static_cast<size_t>(pages) * static_cast<size_t>(pageSize);
}

// Parses a non-negative decimal integer that fills the whole text.
bool parse_count(const std::string& text, unsigned long long& value) {
    if (text.empty()) return false;
    // strtoull alone would accept leading blanks and a sign, and would turn "-1" into a huge
    // value, so anything but digits is refused first.
    for (char c : text)
        if (c < '0' || c > '9') return false;
    // strtoull sets errno on overflow but does not clear it on success, so a stale value would
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    value = std::strtoull(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

// Multiprocessor counts from CPUDEVICE_DEVICES ("20,28"); false when malformed.
bool parse_devices(const std::string& text, std::vector<Device>& devices) {
    // For "20,28" the first pass finds the comma at 2 and takes "20"; the second starts at 3,
    // finds no comma, takes "28" and returns true. A trailing comma leaves an empty last item,
    // which parse_count refuses. On false, the items before the bad one are already in `devices`.
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        unsigned long long v = 0;
        // The upper limit also keeps the value within int for the cast below.
        if (!parse_count(item, v) || v == 0 || v > 1u << 20) return false;
        devices.push_back(Device{static_cast<int>(v)});
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

// A layer setting, or nullptr when it is unset or empty.
const char* setting(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// Counts `bytes` more as used, keeping the peak. State locked.
void add_used(State& s, size_t bytes) {
    // No limit is tested here: the callers compare with the capacity first, under the same lock.
    s.used += bytes;
    s.peak = std::max(s.peak, s.used);
}

void report_peak() {
    std::fprintf(stderr, "cpudevice: peak device memory %zu bytes\n", state().peak);
}

// CPUDEVICE_REPORT_PEAK=1: the peak device memory on standard error when the process exits, once
// whatever the resets.
void arrange_peak_report() {
    // configure runs again at every reset, so this flag keeps the report from being registered
    // twice. It is set only once atexit has accepted the handler.
    static bool arranged = false;
    const char* report = setting("CPUDEVICE_REPORT_PEAK");
    if (arranged || report == nullptr) return;
    if (std::string(report) != "1") {
        std::fprintf(stderr, "cpudevice: ignoring CPUDEVICE_REPORT_PEAK=\"%s\" (expected \"1\")\n", report);
        return;
    }
    // The static State is fully built before this registration, so at exit the handler runs before
    // State is destroyed and can still read the peak.
    arranged = std::atexit(report_peak) == 0;
}

// CPUDEVICE_FAIL_COPY=BYTES:N: the N-th cudaMemcpy of BYTES bytes fails as a copy behind a
// faulted kernel does, so that tests can end a run midway through a loop of equal copies.
void configure_doomed_copy(State& s, const char* text) {
    // Cleared before parsing, so a setting that was removed or is malformed dooms nothing, and a
    // reset starts the count anew. "4096:3" makes the third copy of 4096 bytes fail.
    s.doomedCopyBytes = 0;
    s.doomedCopy = 0;
    s.copiesOfThatSize = 0;
    if (text == nullptr) return;
    const std::string value(text);
    const size_t colon = value.find(':');
    unsigned long long bytes = 0, ordinal = 0;
    if (colon == std::string::npos || !parse_count(value.substr(0, colon), bytes) ||
        !parse_count(value.substr(colon + 1), ordinal) || bytes == 0 || ordinal == 0) {
        std::fprintf(stderr, "cpudevice: ignoring CPUDEVICE_FAIL_COPY=\"%s\" (expected BYTES:N)\n", text);
        return;
    }
    s.doomedCopyBytes = static_cast<size_t>(bytes);
    s.doomedCopy = ordinal;
}

// Reads the layer settings from the environment; called with the state locked, on first
// use and again at every cudaDeviceReset. A malformed setting is reported and ignored.
void configure(State& s) {
    s.configured = true;
    arrange_peak_report();
    // The machine's memory is the default and stays in force when CPUDEVICE_MEMORY_BYTES is unset
    // or malformed.
    s.capacity = machine_memory();
    if (const char* bytes = setting("CPUDEVICE_MEMORY_BYTES")) {
        unsigned long long v = 0;
        if (parse_count(bytes, v))
            s.capacity = static_cast<size_t>(v);
        else
            std::fprintf(stderr, "cpudevice: ignoring CPUDEVICE_MEMORY_BYTES=\"%s\" (not a byte count)\n", bytes);
    }
    // Switched off first, so that strict mode ends at a reset once the variable is gone.
    strictChecks = false;
    if (const char* checks = setting("CPUDEVICE_CHECKS")) {
        if (std::string(checks) == "strict") {
            strictChecks = true;
            configure_fill(setting("CPUDEVICE_FILL"), setting("CPUDEVICE_SHOW_FILL"));
        } else
            std::fprintf(stderr, "cpudevice: ignoring CPUDEVICE_CHECKS=\"%s\" (expected \"strict\")\n", checks);
    }
    configure_doomed_copy(s, setting("CPUDEVICE_FAIL_COPY"));
    // With "none" the list stays empty, and an empty list is what the entry points report as
    // cudaErrorNoDevice.
    s.devices.clear();
    if (const char* list = setting("CPUDEVICE_DEVICES")) {
        if (std::string(list) == "none") return;
        // Parsed into a separate list because parse_devices may leave part of a malformed one
        // behind; the fallback below must start from an empty device list.
        std::vector<Device> parsed;
        if (parse_devices(list, parsed)) {
            s.devices = parsed;
            return;
        }
        std::fprintf(stderr, "cpudevice: ignoring CPUDEVICE_DEVICES=\"%s\" (expected multiprocessor counts or \"none\")\n", list);
    }
    // The default is one device with as many multiprocessors as OpenMP sees processors.
    s.devices.push_back(Device{omp_get_num_procs()});
}

// The state, locked, with the settings read on first use.
std::unique_lock<std::mutex> lock_state() {
    // The caller must keep the returned lock in a variable for as long as it uses the state. The
    // mutex is not recursive, so while holding it a caller must not call functions that lock
    // again, such as device_available or check_device_range.
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.configured) configure(s);
    return lock;
}

// True when [p, p + count) lies inside one live allocation; p may be the base of an empty
// allocation. State locked.
bool inside_allocation(const State& s, const void* p, size_t count) {
    const char* c = static_cast<const char*>(p);
    // upper_bound gives the first block that starts after the pointer, so the one before it is the
    // only candidate. If there is none before it, the pointer lies below every block.
    auto it = s.live.upper_bound(c);
    if (it == s.live.begin()) return false;
    --it;
    const size_t offset = static_cast<size_t>(c - it->first);
    const size_t size = it->second.size;
    // The offset is tested first, so the subtraction cannot wrap. In a block of 100 bytes, offset
    // 40 allows a count of up to 60, and offset 100 is refused even for a count of 0. The offset
    // of 0 is let through for an empty block, where only a count of 0 then passes.
    return (offset < size || offset == 0) && count <= size - offset;
}

cudaError_t allocate(void** p, size_t bytes) {
    auto lock = lock_state();
    State& s = state();
    if (s.devices.empty()) return cudaErrorNoDevice;
    // For 100 bytes this is 163 / 64 * 64 = 128. Near the top of size_t the addition wraps, which
    // the next line detects as a result smaller than the request.
    const size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
    // The limit is tested by subtracting from the capacity, since used + rounded could overflow;
    // testing used against the capacity first keeps that subtraction from wrapping.
    if (rounded < bytes || s.used > s.capacity || rounded > s.capacity - s.used) return cudaErrorMemoryAllocation;
    // An empty request still gets real memory, so that it has an address of its own to serve as
    // key in the table, but it is charged nothing.
    const size_t span = rounded ? rounded : kAlignment;
    void* block = strictChecks ? region_allocate(span, bytes)
                               : ::operator new(span, std::align_val_t(kAlignment), std::nothrow);
    // The nothrow form returns null when the host itself runs out, which is reported like an
    // exhausted device. Nothing has been counted or entered in the table by then.
    if (!block) return cudaErrorMemoryAllocation;
    s.live.emplace(static_cast<const char*>(block), Allocation{bytes, rounded, strictChecks});
    add_used(s, rounded);
    *p = block;
    return cudaSuccess;
}

void free_block(const char* p, const Allocation& a) {
    // A charge of 0 marks an empty request, for which allocate took a span of kAlignment; the
    // region must get back the span it gave.
    if (a.inRegion)
        region_release(const_cast<char*>(p), a.charged ? a.charged : kAlignment);
    else
        ::operator delete(const_cast<char*>(p), std::align_val_t(kAlignment));
}

cudaError_t release(void* p) {
    // Queued copies and fills hold raw pointers to blocks, so they have to finish before the block
    // goes away.
    drain_queue();  // cudaFree waits for the device
    auto lock = lock_state();
    State& s = state();
    if (s.devices.empty()) return cudaErrorNoDevice;
    // Only the base address is accepted: a pointer into the middle of a block, or one already
    // freed, is not a key and gives cudaErrorInvalidValue.
    auto it = s.live.find(static_cast<const char*>(p));
    if (it == s.live.end()) return cudaErrorInvalidValue;
    s.used -= it->second.charged;
    // The entry is still read here, so it is erased only afterwards.
    free_block(it->first, it->second);
    s.live.erase(it);
    return cudaSuccess;
}

constexpr size_t kChunkBytes = size_t(1) << 17;

// part(start, bytes) over pieces of kChunkBytes that cover [0, count), on the host pool.
template <class Part>
void in_chunks(size_t count, const Part& part) {
    // 300000 bytes make three pieces of at most 131072 bytes, the last one 37856 long. A range may
    // span several pieces, so its length is cut off at the end of the data, not at the end of one
    // piece.
    hostpool::parallel_ranges(static_cast<long>((count + kChunkBytes - 1) / kChunkBytes), [&](long first, long last) {
        const size_t start = static_cast<size_t>(first) * kChunkBytes;
        part(start, std::min(static_cast<size_t>(last - first) * kChunkBytes, count - start));
    });
}

void copy_bytes(void* dst, const void* src, size_t count) {
    char* d = static_cast<char*>(dst);
    const char* c = static_cast<const char*>(src);
    // Both ranges are half open, so buffers that merely touch do not overlap. Overlapping ones
    // must go through a single memmove: memcpy does not allow them, and parallel pieces could
    // overwrite source bytes another piece has yet to read.
    const bool overlap = d < c + count && c < d + count;
    if (count < kParallelBytes || overlap) {
        std::memmove(dst, src, count);
        return;
    }
    in_chunks(count, [&](size_t start, size_t bytes) { std::memcpy(d + start, c + start, bytes); });
}

void fill_bytes(void* dst, int value, size_t count) {
    char* d = static_cast<char*>(dst);
    // As with memset, only the low byte of the value is written, repeated over the range. Small
    // fills stay on the calling thread.
    if (count < kParallelBytes) {
        std::memset(dst, value, count);
        return;
    }
    in_chunks(count, [&](size_t start, size_t bytes) { std::memset(d + start, value, bytes); });
}

// A checked copy under strict checks: the host side must not lie in device memory; device-to-device
// copies wait in the queue, the others wait for it and run at once.
cudaError_t strict_copy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    if ((kind == cudaMemcpyHostToDevice || kind == cudaMemcpyHostToHost) && in_device_region(src))
        strict_failure("cudaMemcpy: the host source %p of a copy of kind %d lies in device memory", src,
                       static_cast<int>(kind));
    if ((kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyHostToHost) && in_device_region(dst))
        strict_failure("cudaMemcpy: the host destination %p of a copy of kind %d lies in device memory", dst,
                       static_cast<int>(kind));
    // cudaMemcpyDefault does not say which side is the host's, so it passes both tests above and
    // is run at once like a copy that involves the host.
    if (kind == cudaMemcpyDeviceToDevice) {
        // The pointers and the count are captured by value, because the work may run after this
        // call has returned.
        submit(QueuedWork{"cudaMemcpy", [=]() { copy_bytes(dst, src, count); }, {}});
        return cudaSuccess;
    }
    HostDeviceWork access;
    copy_bytes(dst, src, count);
    return cudaSuccess;
}

// Whether this copy of `bytes` is the one CPUDEVICE_FAIL_COPY dooms.
bool doomed_copy(size_t bytes) {
    auto lock = lock_state();
    State& s = state();
    // The order of the tests matters: the counter moves only for copies of the chosen size, and
    // not at all when no copy is doomed. It keeps counting past the match, so one copy fails and
    // the later ones go through until a reset.
    return s.doomedCopy != 0 && bytes == s.doomedCopyBytes && ++s.copiesOfThatSize == s.doomedCopy;
}

}  // namespace

void copy_rows(char* dst, size_t dpitch, const char* src, size_t spitch, size_t width, size_t height) {
    hostpool::parallel_ranges(
        static_cast<long>(height),
        [&](long first, long last) {
            // Rows are copied one by one, so the padding between width and pitch in the
            // destination keeps its contents.
            for (long row = first; row < last; ++row) std::memcpy(dst + row * dpitch, src + row * spitch, width);
        },
        height * width >= kParallelBytes);
}

cudaError_t record(cudaError_t error) {
    // A success does not overwrite an earlier error, which therefore stays until cudaGetLastError
    // reads it. The argument is handed back so that callers can record and return in one
    // statement.
    if (error != cudaSuccess) lastError = error;
    return error;
}

void record_launch(cudaError_t error) {
    // A launch has no return value to carry the error, so it is left in both places: lastError for
    // cudaGetLastError and launchError for cudaDeviceSynchronize.
    lastError = error;
    launchError = error;
}

cudaError_t device_available() {
    // Takes the state lock itself, so it must be called without it.
    auto lock = lock_state();
    return state().devices.empty() ? cudaErrorNoDevice : cudaSuccess;
}


bool allocation_holding(const void* p, const char** base, size_t* size) {
    auto lock = lock_state();
    const State& s = state();
    const char* c = static_cast<const char*>(p);
    auto it = s.live.upper_bound(c);
    if (it == s.live.begin()) return false;
    --it;
    // Unlike inside_allocation, this accepts the address just past the end: base + 100 belongs to
    // a block of 100 bytes, unless another block starts there. The outputs are written only when
    // the result is true.
    if (static_cast<size_t>(c - it->first) > it->second.size) return false;
    *base = it->first;
    *size = it->second.size;
    return true;
}

bool device_pointer_or_null(const void* p) {
    const char* base;
    size_t size;
    // Null is accepted without looking at the table; base and size are needed only to make the
    // call.
    return !p || allocation_holding(p, &base, &size);
}

cudaError_t check_device_range(const void* p, size_t count) {
    auto lock = lock_state();
    const State& s = state();
    if (s.devices.empty()) return cudaErrorNoDevice;
    return inside_allocation(s, p, count) ? cudaSuccess : cudaErrorInvalidValue;
}

cudaError_t charge(size_t bytes) {
    auto lock = lock_state();
    State& s = state();
    if (s.devices.empty()) return cudaErrorNoDevice;
    // Counts memory against the same capacity as cudaMalloc, but enters no block in the table, so
    // the caller has to give the same amount back through uncharge.
    if (s.used > s.capacity || bytes > s.capacity - s.used) return cudaErrorMemoryAllocation;
    add_used(s, bytes);
    return cudaSuccess;
}

void uncharge(size_t bytes) {
    auto lock = lock_state();
    State& s = state();
    // Stops at zero instead of wrapping: a reset sets the count to 0, and bytes charged before it
    // may still be given back afterwards.
    s.used -= bytes < s.used ? bytes : s.used;
}

}  // namespace cpudevice

using cpudevice::record;

// ---------------------------------------------------------------- errors

const char* cudaGetErrorString(cudaError_t error) {
    // The switch has no default; a value outside the enumerators falls through to the text after
    // it.
    switch (error) {
        case cudaSuccess: return "no error";
        case cudaErrorInvalidValue: return "invalid argument";
        case cudaErrorMemoryAllocation: return "out of memory";
        case cudaErrorInitializationError: return "initialization error";
        case cudaErrorInvalidConfiguration: return "invalid configuration argument";
        case cudaErrorInvalidPitchValue: return "invalid pitch argument";
        case cudaErrorInvalidDevicePointer: return "invalid device pointer";
        case cudaErrorInvalidTexture: return "invalid texture";
        case cudaErrorInvalidChannelDescriptor: return "invalid channel descriptor";
        case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
        case cudaErrorInvalidFilterSetting: return "linear filtering not supported for non-float type";
        case cudaErrorNoDevice: return "no CUDA-capable device is detected";
        case cudaErrorInvalidDevice: return "invalid device ordinal";
        case cudaErrorInvalidResourceHandle: return "invalid resource handle";
        case cudaErrorLaunchFailure: return "unspecified launch failure";
        case cudaErrorUnknown: return "unknown error";
    }
    return "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return "cudaSuccess";
        case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
        case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
        case cudaErrorInitializationError: return "cudaErrorInitializationError";
        case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
        case cudaErrorInvalidPitchValue: return "cudaErrorInvalidPitchValue";
        case cudaErrorInvalidDevicePointer: return "cudaErrorInvalidDevicePointer";
        case cudaErrorInvalidTexture: return "cudaErrorInvalidTexture";
        case cudaErrorInvalidChannelDescriptor: return "cudaErrorInvalidChannelDescriptor";
        case cudaErrorInvalidMemcpyDirection: return "cudaErrorInvalidMemcpyDirection";
        case cudaErrorInvalidFilterSetting: return "cudaErrorInvalidFilterSetting";
        case cudaErrorNoDevice: return "cudaErrorNoDevice";
        case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
        case cudaErrorInvalidResourceHandle: return "cudaErrorInvalidResourceHandle";
        case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
        case cudaErrorUnknown: return "cudaErrorUnknown";
    }
    return "unrecognized error code";
}

cudaError_t cudaGetLastError(void) {
    // Reading clears the launch error as well, so a following cudaDeviceSynchronize no longer
    // reports the refused launch.
    const cudaError_t e = cpudevice::lastError;
    cpudevice::lastError = cudaSuccess;
    cpudevice::launchError = cudaSuccess;
    return e;
}

// Leaves both errors in place, so repeated calls give the same answer.
cudaError_t cudaPeekAtLastError(void) { return cpudevice::lastError; }

// ---------------------------------------------------------------- devices

cudaError_t cudaGetDeviceCount(int* count) {
    if (!count) return record(cudaErrorInvalidValue);
    auto lock = cpudevice::lock_state();
    auto& s = cpudevice::state();
    *count = static_cast<int>(s.devices.size());
    // The count is written even on this failure, as 0.
    return s.devices.empty() ? record(cudaErrorNoDevice) : cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
    if (!prop) return record(cudaErrorInvalidValue);
    auto lock = cpudevice::lock_state();
    auto& s = cpudevice::state();
    if (s.devices.empty()) return record(cudaErrorNoDevice);
    if (device < 0 || device >= static_cast<int>(s.devices.size())) return record(cudaErrorInvalidDevice);
    // Fields that are not assigned below read as zero.
    std::memset(prop, 0, sizeof *prop);
    std::snprintf(prop->name, sizeof prop->name, "CPU device (%d cores)", s.devices[device].multiProcessors);
    // All devices draw on one shared count of memory, so each of them reports the whole capacity.
    prop->totalGlobalMem = s.capacity;
    prop->sharedMemPerBlock = cpudevice::kMaxSharedPerBlock;
    prop->regsPerBlock = 65536;
    prop->warpSize = 32;
    prop->maxThreadsPerBlock = cpudevice::kMaxThreadsPerBlock;
    prop->maxThreadsDim[0] = cpudevice::kMaxBlockX;
    prop->maxThreadsDim[1] = cpudevice::kMaxBlockY;
    prop->maxThreadsDim[2] = cpudevice::kMaxBlockZ;
    prop->maxGridSize[0] = cpudevice::kMaxGridX;
    prop->maxGridSize[1] = cpudevice::kMaxGridY;
    prop->maxGridSize[2] = cpudevice::kMaxGridZ;
    prop->multiProcessorCount = s.devices[device].multiProcessors;
    prop->major = 8;
    prop->minor = 0;
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
    auto lock = cpudevice::lock_state();
    auto& s = cpudevice::state();
    if (s.devices.empty()) return record(cudaErrorNoDevice);
    if (device < 0 || device >= static_cast<int>(s.devices.size())) return record(cudaErrorInvalidDevice);
    // The choice applies to the calling host thread alone and does not affect where memory is
    // counted.
    cpudevice::currentDevice = device;
    return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
    if (!device) return record(cudaErrorInvalidValue);
    const cudaError_t e = cpudevice::device_available();
    if (e != cudaSuccess) return record(e);
    *device = cpudevice::currentDevice;
    return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize(void) {
    const cudaError_t e = cpudevice::device_available();
    if (e != cudaSuccess) return record(e);
    cpudevice::drain_queue();
    // Returned without being recorded again, since record_launch has already set the last error.
    // Repeated synchronisation keeps returning it until it is read.
    return cpudevice::launchError;
}

cudaError_t cudaDeviceReset(void) {
    // Pending work refers to the blocks freed below, so it has to be dropped first.
    cpudevice::discard_queue();
    cpudevice::release_textures();
    auto& s = cpudevice::state();
    // Locks the mutex directly, because lock_state would read the settings on first use and
    // configure below reads them in any case.
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto& entry : s.live) cpudevice::free_block(entry.first, entry.second);
    s.live.clear();
    // This also drops whatever charge has counted, not only the blocks just freed.
    s.used = 0;
    s.cache = cudaFuncCachePreferNone;
    // Comes after the blocks are freed, as it may change the strict mode and the capacity they
    // were allocated under.
    cpudevice::configure(s);
    // Only the calling host thread's errors and device are reset; other threads keep theirs.
    cpudevice::lastError = cudaSuccess;
    cpudevice::launchError = cudaSuccess;
    cpudevice::currentDevice = 0;
    return cudaSuccess;
}

cudaError_t cudaDeviceSetCacheConfig(enum cudaFuncCache cacheConfig) {
    if (cacheConfig < cudaFuncCachePreferNone || cacheConfig > cudaFuncCachePreferEqual)
        return record(cudaErrorInvalidValue);
    auto lock = cpudevice::lock_state();
    auto& s = cpudevice::state();
    if (s.devices.empty()) return record(cudaErrorNoDevice);
    // The preference is merely stored for cudaDeviceGetCacheConfig to return; allocations and
    // copies do not consult it.
    s.cache = cacheConfig;
    return cudaSuccess;
}

cudaError_t cudaDeviceGetCacheConfig(enum cudaFuncCache* cacheConfig) {
    if (!cacheConfig) return record(cudaErrorInvalidValue);
    auto lock = cpudevice::lock_state();
    auto& s = cpudevice::state();
    if (s.devices.empty()) return record(cudaErrorNoDevice);
    *cacheConfig = s.cache;
    return cudaSuccess;
}

// ---------------------------------------------------------------- memory

cudaError_t cudaMalloc(void** devPtr, size_t size) {
    if (!devPtr) return record(cudaErrorInvalidValue);
    // On failure the caller's pointer is left untouched.
    return record(cpudevice::allocate(devPtr, size));
}

cudaError_t cudaFree(void* devPtr) {
    // Freeing null succeeds, but the absence of a device is still reported.
    return record(devPtr ? cpudevice::release(devPtr) : cpudevice::device_available());
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind) {
    cudaError_t e = cpudevice::device_available();
    if (e != cudaSuccess) return record(e);
    // An empty copy succeeds before its pointers and kind are looked at.
    if (count == 0) return cudaSuccess;
    if (!dst || !src) return record(cudaErrorInvalidValue);
    // The doomed copy moves no bytes. It is picked before the ranges are checked, so a copy that
    // would be refused there counts too.
    if (cpudevice::doomed_copy(count)) return record(cudaErrorLaunchFailure);
    // Both conditions are phrased as exclusions, so cudaMemcpyDefault hands over both of its sides
    // here, although the switch below demands no range for it.
    if (kind != cudaMemcpyHostToHost && kind != cudaMemcpyDeviceToHost)
        cpudevice::require_within_allocation("cudaMemcpy", "dst", dst, count);
    if (kind != cudaMemcpyHostToHost && kind != cudaMemcpyHostToDevice)
        cpudevice::require_within_allocation("cudaMemcpy", "src", src, count);
    switch (kind) {
        case cudaMemcpyHostToHost: break;
        case cudaMemcpyHostToDevice: e = cpudevice::check_device_range(dst, count); break;
        case cudaMemcpyDeviceToHost: e = cpudevice::check_device_range(src, count); break;
        case cudaMemcpyDeviceToDevice:
            e = cpudevice::check_device_range(dst, count);
            if (e == cudaSuccess) e = cpudevice::check_device_range(src, count);
            break;
        // Either side may be host memory, which is not in the table, so requiring a live block
        // would refuse valid copies.
        case cudaMemcpyDefault: break;
        default: e = cudaErrorInvalidMemcpyDirection; break;
    }
    if (e != cudaSuccess) return record(e);
    if (cpudevice::strictChecks) return cpudevice::strict_copy(dst, src, count, kind);
    cpudevice::copy_bytes(dst, src, count);
    return cudaSuccess;
}

cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                         enum cudaMemcpyKind kind) {
    cudaError_t e = cpudevice::device_available();
    if (e != cudaSuccess) return record(e);
    if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) return record(cudaErrorInvalidMemcpyDirection);
    // Rows wider than the pitch would run into each other. This comes before the test for empty
    // copies, so a bad pitch is reported even when there is nothing to copy.
    if (width > dpitch || width > spitch) return record(cudaErrorInvalidPitchValue);
    if (width == 0 || height == 0) return cudaSuccess;
    if (!dst || !src) return record(cudaErrorInvalidValue);
    // The last row ends at its width, not at its pitch: three rows of 100 bytes at pitch 256 span
    // 612 bytes, not 768. The height is at least 1 here, so subtracting 1 cannot wrap.
    const size_t dstSpan = (height - 1) * dpitch + width;
    const size_t srcSpan = (height - 1) * spitch + width;
    const bool deviceDst = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
    const bool deviceSrc = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
    if (deviceDst) {
        cpudevice::require_within_allocation("cudaMemcpy2D", "dst", dst, dstSpan);
        e = cpudevice::check_device_range(dst, dstSpan);
    }
    // The source is looked at only if the destination passed, so the first error is the one
    // returned.
    if (e == cudaSuccess && deviceSrc) {
        cpudevice::require_within_allocation("cudaMemcpy2D", "src", src, srcSpan);
        e = cpudevice::check_device_range(src, srcSpan);
    }
    if (e != cudaSuccess) return record(e);
    if (cpudevice::strictChecks) {
        if ((kind == cudaMemcpyHostToDevice || kind == cudaMemcpyHostToHost) && cpudevice::in_device_region(src))
            cpudevice::strict_failure("cudaMemcpy2D: the host source %p of a copy of kind %d lies in device memory",
                                      src, static_cast<int>(kind));
        if ((kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyHostToHost) && cpudevice::in_device_region(dst))
            cpudevice::strict_failure("cudaMemcpy2D: the host destination %p of a copy of kind %d lies in device memory",
                                      dst, static_cast<int>(kind));
    }
    char* out = static_cast<char*>(dst);
    const char* in = static_cast<const char*>(src);
    // Captures everything by value, so the same closure can run here at once or wait in the queue
    // after this call has returned.
    const auto copy = [=]() { cpudevice::copy_rows(out, dpitch, in, spitch, width, height); };
    // Under strict checks a copy between device buffers waits in the queue, as cudaMemcpy's does.
    if (cpudevice::strictChecks && kind == cudaMemcpyDeviceToDevice) {
        cpudevice::submit(cpudevice::QueuedWork{"cudaMemcpy2D", copy, {}});
        return cudaSuccess;
    }
    cpudevice::HostDeviceWork access;
    copy();
    return cudaSuccess;
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
    cpudevice::require_within_allocation("cudaMemset", "devPtr", devPtr, count);
    // There is no shortcut for an empty fill as in cudaMemcpy: a null pointer is refused even for
    // 0 bytes, because it lies in no block.
    const cudaError_t e = cpudevice::check_device_range(devPtr, count);
    if (e != cudaSuccess) return record(e);
    if (cpudevice::strictChecks)
        cpudevice::submit(cpudevice::QueuedWork{"cudaMemset", [=]() { cpudevice::fill_bytes(devPtr, value, count); }, {}});
    else
        cpudevice::fill_bytes(devPtr, value, count);
    return cudaSuccess;
}

cudaError_t cudaMemGetInfo(size_t* free, size_t* total) {
    if (!free || !total) return record(cudaErrorInvalidValue);
    auto lock = cpudevice::lock_state();
    // Free memory is the capacity minus what is charged, not what the host has left; a 100-byte
    // allocation lowers it by 128. It is held at 0 should the charge exceed the capacity.
    auto& s = cpudevice::state();
    if (s.devices.empty()) return record(cudaErrorNoDevice);
    *total = s.capacity;
    *free = s.used < s.capacity ? s.capacity - s.used : 0;
    return cudaSuccess;
}
