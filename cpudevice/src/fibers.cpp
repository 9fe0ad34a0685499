// Strict mode's blocks: every thread of a block is a fiber on the host thread that runs the
// block, switched only at __syncthreads and at its end, so a barrier really waits for the whole
// block. The order in which the fibers run alternates between reversed and a seeded shuffle.
// Their stacks are as small as a GPU thread's local memory, above a guard that turns an overflow
// into a strict failure; each block's dynamic shared memory starts out as the fill word.
#include <cuda_runtime.h>
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <numeric>
#include <random>
#include <vector>

#include "runtime_state.h"

// Saves the callee-saved registers and the floating-point control words on the current stack,
// stores the stack pointer in *save and resumes the context whose stack pointer is `load`.
extern "C" void cpudevice_switch_context(void** save, void* load);
// First code of a fresh fiber: calls r13(r12) with an aligned stack; that call never returns.
extern "C" void cpudevice_fiber_start();

#if !defined(__x86_64__)
#error "fibers of the strict checks need the x86-64 context switch"
#endif

asm(R"(
    .text
    .globl cpudevice_switch_context
    .hidden cpudevice_switch_context
    .type cpudevice_switch_context, @function
cpudevice_switch_context:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size cpudevice_switch_context, .-cpudevice_switch_context

    .globl cpudevice_fiber_start
    .hidden cpudevice_fiber_start
    .type cpudevice_fiber_start, @function
cpudevice_fiber_start:
    movq %r12, %rdi
    callq *%r13
    ud2
    .size cpudevice_fiber_start, .-cpudevice_fiber_start
)");

namespace cpudevice {

__thread bool fiberThreads = false;

namespace {

#ifdef CPUDEVICE_ASAN
// AddressSanitizer's frames are several times larger, and its reports run on the faulting stack.
constexpr size_t kStackBytes = size_t(256) << 10;
#else
// A GPU thread keeps its locals in registers; what does not fit goes to local memory, slow and
// taken for every resident thread (the platform's default call stack is 1 KiB). 8 KiB holds that
// and the layer's own frames around the kernel (the deepest kernels, through libm, take about
// 3.3 KiB); a kernel with a large local array overflows it.
constexpr size_t kStackBytes = size_t(8) << 10;
#endif
// Unmapped address space below each stack: a frame that reaches past it would exceed the
// 512 KiB of local memory a GPU thread can have at most, and the compiler does not probe
// large frames page by page.
constexpr size_t kGuardBytes = size_t(512) << 10;
// The alternate stack of the fault handler, per host thread that runs fibers.
constexpr size_t kSignalStackBytes = size_t(64) << 10;

enum class State { Ready, AtBarrier, Done };

struct Fiber {
    void* sp = nullptr;
    char* stack = nullptr;  // lowest address, a guard page below the usable part
    unsigned thread = 0;    // linear thread index it runs now
    State state = State::Ready;
    const void* site = nullptr;  // the barrier it waits at
    void* fakeStack = nullptr;
};

struct Team {
    std::deque<Fiber> fibers;  // stays in place as it grows: each fiber's first frame points at it
    void* schedulerSp = nullptr;
    const std::function<void()>* body = nullptr;
    Fiber* current = nullptr;
    void* schedulerFakeStack = nullptr;
    const void* schedulerStackBottom = nullptr;
    size_t schedulerStackSize = 0;
};

thread_local Team team;
// The kernel whose blocks this host thread runs, for the report of a stack overflow.
__thread const char* runningKernel = nullptr;

// This host thread's alternate signal stack, unless it has one already (AddressSanitizer's).
struct SignalStack {
    void* memory = nullptr;
    SignalStack() {
        stack_t current;
        if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
        memory = mmap(nullptr, kSignalStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) strict_failure("cannot map a signal stack");
        stack_t own = {};
        own.ss_sp = memory;
        own.ss_size = kSignalStackBytes;
        sigaltstack(&own, nullptr);
    }
    ~SignalStack() {
        if (!memory) return;
        stack_t off = {};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(memory, kSignalStackBytes);
    }
};

// Asynchronous signals wait while this host thread runs fibers: a handler's frame would
// otherwise land on a fiber's small stack. Faults (and abort) still arrive.
struct AsyncSignalsHeld {
    sigset_t previous;
    AsyncSignalsHeld() {
        sigset_t held;
        sigfillset(&held);
        for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&held, fault);
        pthread_sigmask(SIG_BLOCK, &held, &previous);
    }
    ~AsyncSignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
};

// AddressSanitizer must be told about every switch of stacks.
inline void starting_switch(void** fakeStack, const void* bottom, size_t size) {
#ifdef CPUDEVICE_ASAN
    __sanitizer_start_switch_fiber(fakeStack, bottom, size);
#else
    static_cast<void>(fakeStack), static_cast<void>(bottom), static_cast<void>(size);
#endif
}

inline void finished_switch(void* fakeStack, const void** oldBottom, size_t* oldSize) {
#ifdef CPUDEVICE_ASAN
    __sanitizer_finish_switch_fiber(fakeStack, oldBottom, oldSize);
#else
    static_cast<void>(fakeStack), static_cast<void>(oldBottom), static_cast<void>(oldSize);
#endif
}

void to_scheduler(Fiber* f) {
    starting_switch(&f->fakeStack, team.schedulerStackBottom, team.schedulerStackSize);
    cpudevice_switch_context(&f->sp, team.schedulerSp);
    finished_switch(f->fakeStack, &team.schedulerStackBottom, &team.schedulerStackSize);
}

// A fiber runs one thread after the other: after each it reports back and waits for the next.
void fiber_main(Fiber* f) {
    finished_switch(nullptr, &team.schedulerStackBottom, &team.schedulerStackSize);
    for (;;) {
        (*team.body)();
        f->state = State::Done;
        to_scheduler(f);
    }
}

void prepare(Fiber& f) {
    void* p = mmap(nullptr, kGuardBytes + kStackBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) strict_failure("cannot map a fiber stack");
    f.stack = static_cast<char*>(p) + kGuardBytes;
    if (mprotect(f.stack, kStackBytes, PROT_READ | PROT_WRITE) != 0) strict_failure("cannot map a fiber stack");
    // Initial frame, as cpudevice_switch_context leaves one: control words, r15 .. rbp, return
    // address. After its ret the stack pointer is 16-byte aligned for the call in fiber_start.
    auto top = reinterpret_cast<uintptr_t>(f.stack + kStackBytes) & ~uintptr_t(15);
    auto* frame = reinterpret_cast<uint64_t*>(top - 80);
    uint32_t controls[2];
    asm volatile("stmxcsr %0\n\tfnstcw %1" : "=m"(controls[0]), "=m"(controls[1]));
    std::memcpy(&frame[0], controls, sizeof controls);
    frame[1] = 0;                                         // r15
    frame[2] = 0;                                         // r14
    frame[3] = reinterpret_cast<uint64_t>(&fiber_main);   // r13
    frame[4] = reinterpret_cast<uint64_t>(&f);            // r12
    frame[5] = 0;                                         // rbx
    frame[6] = 0;                                         // rbp
    frame[7] = reinterpret_cast<uint64_t>(&cpudevice_fiber_start);
    f.sp = frame;
}

void resume(Fiber& f, dim3 block) {
    threadIdx.x = f.thread % block.x;
    threadIdx.y = (f.thread / block.x) % block.y;
    threadIdx.z = f.thread / (block.x * block.y);
    team.current = &f;
    f.state = State::Ready;
    starting_switch(&team.schedulerFakeStack, f.stack, kStackBytes);
    cpudevice_switch_context(&team.schedulerSp, f.sp);
    finished_switch(team.schedulerFakeStack, nullptr, nullptr);
}

std::atomic<unsigned long> launches{0};

// Runs one block: rounds of fibers until all are done; between rounds the whole block must wait
// at one and the same barrier.
void run_block(unsigned threads, dim3 block, unsigned long launch, long blockNumber, const char* kernel) {
    std::vector<unsigned> order(threads);
    std::iota(order.begin(), order.end(), 0u);
    if ((launch + static_cast<unsigned long>(blockNumber)) % 2 == 0) {
        std::reverse(order.begin(), order.end());
    } else {
        std::mt19937 random(static_cast<unsigned>(launch * 7919u + static_cast<unsigned long>(blockNumber)));
        std::shuffle(order.begin(), order.end(), random);
    }
    for (unsigned k = 0; k < threads; ++k) {
        team.fibers[k].thread = order[k];
        team.fibers[k].state = State::Ready;
    }
    for (;;) {
        unsigned waiting = 0, done = 0;
        const void* site = nullptr;
        bool sameSite = true;
        for (unsigned k = 0; k < threads; ++k) {
            Fiber& f = team.fibers[k];
            if (f.state != State::Done) resume(f, block);
            if (f.state == State::Done) {
                ++done;
                continue;
            }
            if (waiting++ == 0) site = f.site;
            sameSite = sameSite && f.site == site;
        }
        if (waiting == 0) return;
        if (done > 0 || !sameSite)
            strict_failure("kernel %s, block (%u, %u, %u): divergent __syncthreads, %u of %u threads wait at a "
                           "barrier %s",
                           kernel, blockIdx.x, blockIdx.y, blockIdx.z, waiting, threads,
                           done > 0 ? "that the others never reach" : "while others wait at another one");
    }
}

}  // namespace

bool fiber_stack_overflow(const void* address, const char** kernel) {
    const Fiber* f = fiberThreads ? team.current : nullptr;
    const char* a = static_cast<const char*>(address);
    if (!f || a >= f->stack || a < f->stack - kGuardBytes) return false;
    *kernel = runningKernel ? runningKernel : "(unknown)";
    return true;
}

void fiber_barrier() {
    Fiber* f = team.current;
    f->state = State::AtBarrier;
    f->site = __builtin_return_address(0);
    to_scheduler(f);
}

void run_grid_as_fibers(dim3 grid, dim3 block, size_t sharedBytes, const std::function<void()>& body,
                        const char* kernel) {
    const long gx = grid.x, gy = grid.y;
    const long blocks = gx * gy * static_cast<long>(grid.z);
    const unsigned threads = block.x * block.y * block.z;
    const unsigned long launch = launches++;
    install_fault_handler();
    hostpool::parallel_ranges(
        blocks,
        [&](long first, long last) {
            gridDim = grid;
            blockDim = block;
            dynamicShared = sharedBytes ? reserve_shared(sharedBytes) : nullptr;
            thread_local SignalStack signalStack;
            while (team.fibers.size() < threads) {
                team.fibers.emplace_back();
                prepare(team.fibers.back());
            }
            team.body = &body;
            const AsyncSignalsHeld held;
            runningKernel = kernel;
            fiberThreads = true;
            for (long b = first; b < last; ++b) {
                blockIdx.x = static_cast<unsigned>(b % gx);
                blockIdx.y = static_cast<unsigned>((b / gx) % gy);
                blockIdx.z = static_cast<unsigned>(b / (gx * gy));
                // Not what the previous block left: a kernel must write its shared memory first.
                if (sharedBytes) fill_pattern(dynamicShared, sharedBytes);
                run_block(threads, block, launch, b, kernel);
            }
            fiberThreads = false;
        },
        !runs_inline(blocks, threads));
}

}  // namespace cpudevice
