// Strict checks of the CPU device (CPUDEVICE_CHECKS=strict): faults that only a GPU would show
// become immediate errors, a line on standard error that names the fault and exit status
// kStrictFailureStatus.
//   - Every pointer argument of a kernel, and every device pointer given to cuFFT, cuBLAS and
//     cuSOLVER, must be null or inside a live allocation; the host side of a copy must not be.
//   - Each operand of a library call (a matrix by its leading dimension, a vector by its
//     increment, a workspace by its declared size, a transform's data by the plan), and the
//     device side of a copy or clear that starts in an allocation, must end inside that
//     allocation.
//   - Device memory lies in a reserved region that host code can touch only inside launches,
//     copies and library calls (memory protection; HOST_DEVICE_WORK_SCOPE opens it for Thrust).
//   - Fresh device memory (arrays and library workspaces too), the last 32 MiB freed and each
//     block's dynamic shared memory hold a float32 signalling NaN chosen per process
//     (CPUDEVICE_FILL pins it); every failure line names it.
//   - A block's threads run on 8 KiB stacks above an unmapped guard: a kernel whose locals
//     overflow one fails, naming the kernel.
//   - Under AddressSanitizer the rounding slack behind every allocation and freed blocks are
//     poisoned, and freed blocks wait in a quarantine before they are handed out again.
//   - The threads of a block run as fibers with real barriers, in reversed or seeded-shuffled
//     order; threads that wait at different barriers, or at one that others never reach, fail.
//   - Launches, clears and device-to-device copies are queued and run at the synchronising calls
//     (cudaDeviceSynchronize, host copies, cudaFree, cudaFreeArray, library calls); destroying a
//     texture object that queued work still reads fails.
//   - Linear texture fetches weigh their texels as the hardware does, with 8 fractional bits.
// The threads of a process that uses strict checks call the runtime one at a time.
#ifndef CPUDEVICE_STRICT_H
#define CPUDEVICE_STRICT_H

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

namespace cpudevice {

constexpr int kStrictFailureStatus = 3;

extern bool strictChecks;  // read from the settings with the others
inline bool strict_checks() { return strictChecks; }

[[noreturn]] void strict_failure(const char* format, ...) __attribute__((format(printf, 1, 2)));

// True when p is null or lies inside a live allocation or at its end.
bool device_pointer_or_null(const void* p);

// The live allocation that holds p, or whose end p is (the later one when p is both); false
// when there is none.
bool allocation_holding(const void* p, const char** base, size_t* size);

// A library call's operand: `bytes` from `p` are read or written (none: only the pointer counts).
struct Operand {
    const char* name;
    const void* p;
    size_t bytes;
};

// Bytes from the first element of a column-major rows x columns matrix with leading dimension ld
// to the end of its last (0 when it is empty); a vector of n elements inc apart is 1 x n with
// leading dimension |inc|. Saturates instead of wrapping.
size_t matrix_bytes(long long rows, long long columns, long long ld, size_t elementBytes);
inline size_t vector_bytes(long long n, long long inc, size_t elementBytes) {
    return matrix_bytes(1, n, inc < 0 ? -inc : inc, elementBytes);
}

// Under strict checks, fails unless each operand's pointer is null or device memory and its
// bytes end inside the allocation that holds the pointer.
void require_operands(const char* call, std::initializer_list<Operand> operands);
// Under strict checks, fails when `bytes` from p, which lies in an allocation, run past its end;
// a pointer outside every allocation is left to the call's own checks.
void require_within_allocation(const char* call, const char* operand, const void* p, size_t bytes);

// A strict launch: the kernel's work with what the queue and the checks need to know of it.
struct QueuedWork {
    const char* what;
    std::function<void()> run;
    std::vector<unsigned long long> handles;  // texture objects among the arguments
};

// Runs `work` now, or queues it under strict checks.
void submit(QueuedWork work);
// Runs the queued work, in order.
void drain_queue();

// Host-side device work (library calls, Thrust): the queue is drained first and device memory
// stays reachable until the scope ends. Scopes nest. The temporaries the work needs are charged
// against the device capacity for as long (in every mode); when they do not fit, the constructor
// throws std::runtime_error("out of memory"), as Thrust reports a failed allocation.
class HostDeviceWork {
public:
    explicit HostDeviceWork(size_t temporaryBytes = 0);
    ~HostDeviceWork();
    HostDeviceWork(const HostDeviceWork&) = delete;
    HostDeviceWork& operator=(const HostDeviceWork&) = delete;

private:
    bool opened_;
    size_t charged_;
};

// Runs body() for every thread of every block as fibers (see above).
void run_grid_as_fibers(dim3 grid, dim3 block, size_t sharedBytes, const std::function<void()>& body,
                        const char* kernel);

// True on a host thread while it runs the fibers of a block.
extern __thread bool fiberThreads;
void fiber_barrier();

// "K = name" from the signature of kernel_name<K>.
const char* kernel_name_from(const char* signature);
template <auto Kernel>
const char* kernel_name() {
    static const char* name = kernel_name_from(__PRETTY_FUNCTION__);
    return name;
}

template <class Arg>
void inspect_argument(const Arg& arg, const char* kernel, int position, std::vector<unsigned long long>& handles) {
    if constexpr (std::is_pointer_v<Arg>) {
        if (!device_pointer_or_null(arg))
            strict_failure("kernel %s, argument %d: %p is not device memory (neither null nor inside a live "
                           "allocation)",
                           kernel, position, static_cast<const void*>(arg));
    } else if constexpr (std::is_same_v<Arg, unsigned long long>) {
        if (arg) handles.push_back(arg);
    }
}

template <auto Kernel, class... Args>
void strict_launch(dim3 grid, dim3 block, size_t sharedBytes, Args... args) {
    const char* name = kernel_name<Kernel>();
    std::vector<unsigned long long> handles;
    int position = 0;
    (inspect_argument(args, name, ++position, handles), ...);
    submit(QueuedWork{name,
                      [=]() { run_grid_as_fibers(grid, block, sharedBytes, [=]() { Kernel(args...); }, name); },
                      std::move(handles)});
}

}  // namespace cpudevice

#endif
