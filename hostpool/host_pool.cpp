// The host thread pool behind run_chunks.
//
// The current job is one atomic word: how many threads may take part, how many chunks it has
// and the next unclaimed one. A thread claims a chunk with a compare-and-swap on that word, so
// a successful claim also proves that the job fields it then reads are the current job's: they
// are written before the word is published and stay until every chunk is done.
//
// Between jobs a pool thread spins only as long as the last few jobs suggest the next one is
// near, then sleeps on a futex that every published job bumps. The launcher takes no lock: a
// lock shared with the sleepers could be held by one of them just as another process takes its
// core, and every launch would wait for it. It wakes one sleeper, and each woken thread that
// still finds chunks left wakes two more: waking a dozen threads at once costs the waker tens of
// microseconds, and a short job is over before they come.
#include "host_pool.h"

#include <linux/futex.h>
#include <omp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace hostpool {
namespace {

constexpr int kWidthBits = 10;
constexpr int kCountBits = 27;
constexpr uint64_t kCountMask = (uint64_t(1) << kCountBits) - 1;
constexpr long kMaxWidth = (long(1) << kWidthBits) - 1;

// Enough chunks per thread that threads which arrive late, or lose their core for a while,
// leave their share to the others.
constexpr long kChunksPerThread = 8;

// An idle pool thread spins for twice the longest recent pause between the end of its work and
// the next job (halving at each job what earlier pauses ask for), at least kMinSpin (some hundred
// polls) and at most kMaxSpin; a pause longer than kMaxSpin makes it sleep at once until a pause
// is short again. Launches that follow each other come within a few microseconds; a longer
// pause is host work or a stage's end, through which a dozen spinning threads cost more than
// their wake-ups.
// OMP_WAIT_POLICY=passive always sleeps at once; =active always spins kActiveSpin.
constexpr long long kMinSpin = 2'000;          // ns
constexpr long long kMaxSpin = 20'000;         // ns
constexpr long long kActiveSpin = 10'000'000;  // ns
constexpr long long kSpinMargin = 2;

// A woken thread that finds chunks left wakes this many more: the threads a job gets double
// every wake-up time for as long as it lasts.
constexpr int kWakeFanout = 2;

// How many times the job word is polled between two reads of the clock.
constexpr int kPollsPerClockRead = 64;

uint64_t pack(uint64_t width, uint64_t total, uint64_t next) {
    return (width << (2 * kCountBits)) | (total << kCountBits) | next;
}
long width_of(uint64_t s) { return static_cast<long>(s >> (2 * kCountBits)); }
long total_of(uint64_t s) { return static_cast<long>((s >> kCountBits) & kCountMask); }
long next_of(uint64_t s) { return static_cast<long>(s & kCountMask); }

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

enum class WaitPolicy { adaptive, passive, active };

WaitPolicy wait_policy() {
    const char* policy = std::getenv("OMP_WAIT_POLICY");
    if (policy && strcasecmp(policy, "passive") == 0) return WaitPolicy::passive;
    if (policy && strcasecmp(policy, "active") == 0) return WaitPolicy::active;
    return WaitPolicy::adaptive;
}

// How long to spin before sleeping, the last pause having lasted `pause` ns and the last spin
// `budget` ns.
long long spin_budget(WaitPolicy policy, long long pause, long long budget) {
    switch (policy) {
        case WaitPolicy::passive: return 0;
        case WaitPolicy::active: return kActiveSpin;
        case WaitPolicy::adaptive: break;
    }
    if (pause > kMaxSpin) return 0;
    return std::clamp(std::max(kSpinMargin * pause, budget / 2), kMinSpin, kMaxSpin);
}

// Sleepers wait on the job counter with the bit of their thread index (threads from 31 on share
// the top bit), so that a job of few chunks wakes only threads that may take part in it.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
constexpr long kTopBit = 31;

uint32_t wake_bit(long index) { return uint32_t(1) << std::min(index, kTopBit); }

// The bits of threads 1 .. width - 1.
uint32_t wake_mask(long width) {
    const uint32_t below = width > kTopBit ? ~uint32_t(0) : (uint32_t(1) << width) - 1;
    return below & ~wake_bit(0);
}

void futex_wait(std::atomic<uint32_t>& word, uint32_t seen, uint32_t bits) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, seen, nullptr, nullptr, bits);
}

void futex_wake(std::atomic<uint32_t>& word, int threads, uint32_t bits) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_BITSET_PRIVATE, threads, nullptr, nullptr, bits);
}

class Pool {
public:
    void run(long count, long width, ChunkTask task, const void* context) {
        grow(width - 1);
        task_ = task;
        context_ = context;
        const long total = std::min({count, width * kChunksPerThread, static_cast<long>(kCountMask)});
        chunk_ = (count + total - 1) / total;
        count_ = count;
        const long chunks = (count + chunk_ - 1) / chunk_;
        done_.store(0, std::memory_order_relaxed);
        published_.store(now_ns(), std::memory_order_relaxed);
        state_.store(pack(static_cast<uint64_t>(width), static_cast<uint64_t>(chunks), 0));
        // A thread about to sleep counts itself a sleeper before it looks at the job word for
        // the last time, and sleeps only while the counter is unchanged: either it sees this job
        // or this launch sees it and wakes it.
        jobs_.fetch_add(1);
        if (sleepers_.load() > 0) futex_wake(jobs_, 1, wake_mask(width));
        while (claim_and_run(0)) {
        }
        // Only threads that hold a claimed chunk are waited for.
        for (long spins = 0; done_.load(std::memory_order_acquire) != chunks; ++spins) {
            if (spins < 4096) {
                cpu_relax();
            } else {
                std::this_thread::yield();
            }
        }
    }

private:
    // Claims the next chunk of the current job, if there is one this thread may take, and runs it.
    bool claim_and_run(long index) {
        uint64_t s = state_.load(std::memory_order_acquire);
        for (;;) {
            if (index >= width_of(s) || next_of(s) >= total_of(s)) return false;
            if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel, std::memory_order_acquire)) break;
        }
        const long first = next_of(s) * chunk_;
        task_(context_, first, std::min(count_, first + chunk_));
        done_.fetch_add(1, std::memory_order_release);
        return true;
    }

    bool has_work(long index) const {
        const uint64_t s = state_.load();
        return index < width_of(s) && next_of(s) < total_of(s);
    }

    // Polls for a job this thread may join until the clock passes `until`.
    bool spin_for_work(long index, long long until) const {
        do {
            for (int k = 0; k < kPollsPerClockRead; ++k) {
                if (has_work(index)) return true;
                cpu_relax();
            }
        } while (now_ns() < until);
        return false;
    }

    // Sleeps until a job this thread may join has chunks left, then wakes more of the sleepers
    // that may join it. A thread of the shared top bit may have been woken in place of one that
    // may join: it passes the wake on.
    void sleep_until_work(long index) {
        for (;;) {
            const uint32_t seen = jobs_.load();
            sleepers_.fetch_add(1);
            if (!has_work(index)) futex_wait(jobs_, seen, wake_bit(index));
            const int others = sleepers_.fetch_sub(1) - 1;
            const uint64_t s = state_.load();
            const bool chunksLeft = next_of(s) < total_of(s);
            const bool joins = chunksLeft && index < width_of(s);
            if (others > 0 && chunksLeft && (joins || index >= kTopBit)) {
                futex_wake(jobs_, kWakeFanout, wake_mask(width_of(s)));
            }
            if (joins) return;
        }
    }

    void work(long index) {
        const WaitPolicy policy = wait_policy();
        long long budget = spin_budget(policy, 0, 0);
        running_.fetch_add(1);
        for (;;) {
            while (claim_and_run(index)) {
            }
            const long long idle = now_ns();
            if (budget == 0 || !spin_for_work(index, idle + budget)) sleep_until_work(index);
            budget = spin_budget(policy, published_.load(std::memory_order_relaxed) - idle, budget);
        }
    }

    // Pool threads live until the process ends; they hold nothing that needs releasing. A thread
    // still starting up may hold locks of the C library or of a sanitizer's runtime, which a
    // process forked at that moment (the MAT reader's child) would inherit held for ever: new
    // threads are waited for until they run their loop, where they hold none between jobs.
    void grow(long workers) {
        if (started_ >= workers) return;
        for (; started_ < workers; ++started_) {
            const long index = started_ + 1;
            std::thread([this, index] { work(index); }).detach();
        }
        while (running_.load() < started_) std::this_thread::yield();
    }

    std::atomic<uint64_t> state_{0};
    std::atomic<long> done_{0};
    std::atomic<long> running_{0};
    std::atomic<int> sleepers_{0};
    // Bumped by every job; what sleepers wait on.
    std::atomic<uint32_t> jobs_{0};
    // When the current job was published (ns).
    std::atomic<long long> published_{0};
    ChunkTask task_ = nullptr;
    const void* context_ = nullptr;
    long count_ = 0;
    long chunk_ = 1;
    long started_ = 0;
};

// One job at a time; a job started while another runs (another host thread, or a chunk that
// starts parallel work of its own) runs on its caller.
std::mutex jobMutex;

}  // namespace

void run_chunks(long count, ChunkTask task, const void* context) {
    if (count <= 0) return;
    const long width = std::min({static_cast<long>(omp_get_max_threads()), count, kMaxWidth});
    std::unique_lock<std::mutex> job(jobMutex, std::try_to_lock);
    if (width < 2 || !job.owns_lock()) {
        task(context, 0, count);
        return;
    }
    // Never destroyed: detached pool threads may still be spinning on it when the process ends.
    static Pool* const pool = new Pool;
    pool->run(count, width, task, context);
}

}  // namespace hostpool
