// Strict mode's deferred execution: the work the platform runs asynchronously waits in one queue,
// in issue order, until a synchronising call drains it.
#include <cuda_runtime.h>

#include <algorithm>
#include <deque>
#include <stdexcept>

#include "runtime_state.h"

namespace cpudevice {

namespace {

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
    if (temporaryBytes) {
        const cudaError_t charged = charge(temporaryBytes);
        if (charged != cudaSuccess) throw std::runtime_error(cudaGetErrorString(charged));
        charged_ = temporaryBytes;
    }
    opened_ = strictChecks;
    if (!opened_) return;
    open_device_memory();
    drain_queue();
}

HostDeviceWork::~HostDeviceWork() {
    if (opened_) close_device_memory();
    if (charged_) uncharge(charged_);
}

void require_device_pointers(const char* call, std::initializer_list<std::pair<const char*, const void*>> pointers) {
    if (!strictChecks) return;
    for (const auto& named : pointers)
        if (!device_pointer_or_null(named.second))
            strict_failure("%s, argument %s: %p is not device memory (neither null nor inside a live allocation)",
                           call, named.first, named.second);
}

}  // namespace cpudevice
