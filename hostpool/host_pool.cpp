// The host thread pool behind run_chunks.
//
// The current job is one atomic word: how many threads may take part, how many chunks it has
// and the next unclaimed one. A thread claims a chunk with a compare-and-swap on that word, so
// a successful claim also proves that the job fields it then reads are the current job's: they
// are written before the word is published and stay until every chunk is done.
#include "host_pool.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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

// How long an idle pool thread keeps looking for the next job before it sleeps: long enough
// to bridge the host's work between the launches of a stage, short enough not to steal a busy
// machine's cores. OMP_WAIT_POLICY=passive sleeps at once; =active spins 100 times as long.
constexpr std::chrono::microseconds kSpin(100);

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

std::chrono::microseconds spin_time() {
    const char* policy = std::getenv("OMP_WAIT_POLICY");
    if (policy && strcasecmp(policy, "passive") == 0) return std::chrono::microseconds(0);
    if (policy && strcasecmp(policy, "active") == 0) return 100 * kSpin;
    return kSpin;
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
        state_.store(pack(static_cast<uint64_t>(width), static_cast<uint64_t>(chunks), 0));
        if (sleepers_.load() > 0) {
            std::lock_guard<std::mutex> lock(sleepMutex_);
            wake_.notify_all();
        }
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

    void work(long index) {
        const std::chrono::microseconds spin = spin_time();
        running_.fetch_add(1);
        for (;;) {
            while (claim_and_run(index)) {
            }
            const auto until = std::chrono::steady_clock::now() + spin;
            bool found = false;
            while (!found && std::chrono::steady_clock::now() < until) {
                for (int k = 0; k < 64 && !found; ++k) {
                    cpu_relax();
                    found = has_work(index);
                }
            }
            if (found) continue;
            std::unique_lock<std::mutex> lock(sleepMutex_);
            sleepers_.fetch_add(1);
            wake_.wait(lock, [&] { return has_work(index); });
            sleepers_.fetch_sub(1);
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
    ChunkTask task_ = nullptr;
    const void* context_ = nullptr;
    long count_ = 0;
    long chunk_ = 1;
    long started_ = 0;
    std::mutex sleepMutex_;
    std::condition_variable wake_;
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
