// Strict mode's deferred execution: the work the platform runs asynchronously waits in one queue,
// in issue order, until a synchronising call drains it.
#include <cuda_runtime.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <stdexcept>

#include "runtime_state.h"

namespace cpudevice {

namespace {

// Holds work back in strict mode and runs it in issue order when something drains the queue;
// otherwise work runs at submission. HostDeviceWork is the scope for code that touches device
// memory directly: it reserves workspace, opens the region and drains the queue first. The operand
// checks end the process with a message when a pointer or extent does not fit its allocation.
std::deque<QueuedWork> queue;

}  // namespace

void submit(QueuedWork work) {
    if (strictChecks)
        queue.push_back(std::move(work));
    else
        work.run();
}

void drain_queue() {
    if (queue.empty()) return;
    open_device_memory();
    // Each entry is moved out and popped before it runs, so work that submits more only appends to
    // the queue, and this same loop picks that up.
    while (!queue.empty()) {
        QueuedWork work = std::move(queue.front());
        queue.pop_front();
        work.run();
    }
    close_device_memory();
}

void discard_queue() { queue.clear(); }

void check_texture_release(unsigned long long handle) {
    for (const QueuedWork& work : queue)
        if (std::find(work.handles.begin(), work.handles.end(), handle) != work.handles.end())
            strict_failure("texture object %#llx destroyed while the queued kernel %s still reads it "
                           "(synchronise before destroying it)",
                           handle, work.what);
}

HostDeviceWork::HostDeviceWork(size_t temporaryBytes) : opened_(false), charged_(0) {
    // Charging comes first because a throw here skips the destructor, so nothing may be open yet.
    if (temporaryBytes) {
        const cudaError_t charged = charge(temporaryBytes);
        if (charged != cudaSuccess) throw std::runtime_error(cudaGetErrorString(charged));
        charged_ = temporaryBytes;
    }
    opened_ = strictChecks;
    if (!opened_) return;
    // Opened before draining: the scopes nest, so the close inside drain_queue leaves the region
    // open.
    open_device_memory();
    drain_queue();
}

HostDeviceWork::~HostDeviceWork() {
    if (opened_) close_device_memory();
    if (charged_) uncharge(charged_);
}

// The last column needs only its rows, not a full ld: 3 rows, 4 columns and ld 5 give 5 * 3 + 3 =
// 18 elements.
size_t matrix_bytes(long long rows, long long columns, long long ld, size_t elementBytes) {
    if (rows <= 0 || columns <= 0) return 0;
    // Below 2^62 elements for int dimensions; beyond any allocation either way.
    const unsigned long long elements =
        static_cast<unsigned long long>(ld) * static_cast<unsigned long long>(columns - 1) +
        static_cast<unsigned long long>(rows);
    size_t bytes;
    return __builtin_mul_overflow(elements, elementBytes, &bytes) ? SIZE_MAX : bytes;
}

void require_within_allocation(const char* call, const char* operand, const void* p, size_t bytes) {
    if (!strictChecks || !p) return;
    const char* base;
    size_t size;
    if (!allocation_holding(p, &base, &size)) return;
    const size_t offset = static_cast<size_t>(static_cast<const char*>(p) - base);
    // Comparing with the remainder cannot wrap, even for the SIZE_MAX of matrix_bytes.
    if (bytes <= size - offset) return;
    strict_failure("%s, operand %s: %zu bytes at %p (offset %zu) run past the end of its allocation of %zu bytes "
                   "at %p",
                   call, operand, bytes, p, offset, size, static_cast<const void*>(base));
}

void require_operands(const char* call, std::initializer_list<Operand> operands) {
    if (!strictChecks) return;
    for (const Operand& o : operands) {
        if (!device_pointer_or_null(o.p))
            strict_failure("%s, argument %s: %p is not device memory (neither null nor inside a live allocation)",
                           call, o.name, o.p);
        require_within_allocation(call, o.name, o.p, o.bytes);
    }
}

}  // namespace cpudevice
