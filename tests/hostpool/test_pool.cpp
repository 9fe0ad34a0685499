// The host thread pool: every index of a job runs exactly once, on at most the allowed number
// of threads, and jobs started inside a job or from several host threads at once complete;
// pool threads asleep or about to sleep wake for the next job, whatever the pause before it.
#include <host_pool.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace {

struct Coverage {
    explicit Coverage(long count) : hits(static_cast<size_t>(count)) {}
    std::vector<std::atomic<int>> hits;
    std::mutex mutex;
    std::set<std::thread::id> threads;

    void run(long count) {
        hostpool::parallel_ranges(count, [&](long first, long last) {
            ASSERT_LE(0, first);
            ASSERT_LT(first, last);
            ASSERT_LE(last, count);
            for (long i = first; i < last; ++i) hits[static_cast<size_t>(i)].fetch_add(1);
            std::lock_guard<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
        });
    }
    long missed_or_repeated() const {
        long wrong = 0;
        for (const auto& h : hits) wrong += h.load() != 1;
        return wrong;
    }
};

class Pool : public ::testing::Test {
protected:
    void SetUp() override { saved_ = omp_get_max_threads(); }
    void TearDown() override { omp_set_num_threads(saved_); }
    int saved_ = 1;
};

TEST_F(Pool, EveryIndexRunsOnceOnAtMostTheAllowedThreads) {
    const int cores = saved_;
    for (int threads : {1, 2, cores}) {
        for (long count : {1L, 2L, 7L, 1000L, 1L << 20}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, " << count << " indices");
            omp_set_num_threads(threads);
            Coverage c(count);
            c.run(count);
            EXPECT_EQ(c.missed_or_repeated(), 0);
            EXPECT_LE(c.threads.size(), static_cast<size_t>(threads));
        }
    }
}

TEST_F(Pool, AnEmptyJobRunsNothing) {
    bool ran = false;
    hostpool::parallel_ranges(0, [&](long, long) { ran = true; });
    hostpool::parallel_ranges(5, [&](long, long) { ran = true; }, false);
    EXPECT_TRUE(ran);
    ran = false;
    hostpool::parallel_ranges(0, [&](long, long) { ran = true; }, false);
    EXPECT_FALSE(ran);
}

TEST_F(Pool, AJobStartedInsideAJobRunsOnItsCaller) {
    const long outer = 64, inner = 1000;
    std::vector<std::atomic<int>> hits(static_cast<size_t>(outer * inner));
    std::atomic<int> foreign{0};
    hostpool::parallel_ranges(outer, [&](long first, long last) {
        for (long o = first; o < last; ++o) {
            const std::thread::id caller = std::this_thread::get_id();
            hostpool::parallel_ranges(inner, [&](long f, long l) {
                if (std::this_thread::get_id() != caller) foreign.fetch_add(1);
                for (long i = f; i < l; ++i) hits[static_cast<size_t>(o * inner + i)].fetch_add(1);
            });
        }
    });
    long wrong = 0;
    for (const auto& h : hits) wrong += h.load() != 1;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(foreign.load(), 0);
}

TEST_F(Pool, JobsFromSeveralHostThreadsAllComplete) {
    const long count = 200000;
    const int hosts = 4, rounds = 50;
    std::vector<long> wrong(hosts, 0);
    std::vector<std::thread> threads;
    for (int h = 0; h < hosts; ++h) {
        threads.emplace_back([&, h] {
            for (int r = 0; r < rounds; ++r) {
                Coverage c(count);
                c.run(count);
                wrong[h] += c.missed_or_repeated();
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int h = 0; h < hosts; ++h) EXPECT_EQ(wrong[h], 0) << "host thread " << h;
}

// ---------------------------------------------------------------- waking, per wait policy
// The pool reads OMP_WAIT_POLICY when its threads start, so each policy runs in a fresh copy of
// this test program; run by themselves the PoolChild cases do nothing.

bool in_child() { return std::getenv("HOSTPOOL_TEST_CHILD") != nullptr; }

// A thread that has not come after this long never will: its wakeup was lost.
constexpr auto kNeverComes = std::chrono::seconds(20);

// A job of `width` one-index chunks, each of which waits until all of them run at once: it
// completes only when every pool thread it may use has woken and taken a chunk. False when one
// never came.
bool every_thread_joins(long width) {
    std::atomic<long> arrived{0};
    std::atomic<bool> gaveUp{false};
    const auto deadline = std::chrono::steady_clock::now() + kNeverComes;
    hostpool::parallel_ranges(width, [&](long first, long last) {
        arrived.fetch_add(last - first);
        while (arrived.load() < width && !gaveUp.load()) {
            if (std::chrono::steady_clock::now() > deadline) gaveUp.store(true);
            std::this_thread::yield();
        }
    });
    return !gaveUp.load();
}

// Host work between launches: none, a busy wait about as long as an idle thread may spin, or a
// sleep long enough that every idle thread has gone to sleep.
void pause_before_launch(std::mt19937& random) {
    constexpr int kBusyMicroseconds = 200;
    constexpr int kSleepMicroseconds = 3000;
    const int kind = std::uniform_int_distribution<int>(0, 9)(random);
    if (kind < 3) return;
    if (kind < 9) {
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::microseconds(std::uniform_int_distribution<int>(1, kBusyMicroseconds)(random));
        while (std::chrono::steady_clock::now() < until) {
        }
        return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(1, kSleepMicroseconds)(random)));
}

// More threads than cores, and past the 31 that sleep apart: threads from 31 on share one wake.
constexpr int kManyThreads = 40;

// The thread counts a child runs its jobs on: HOSTPOOL_TEST_THREADS, "few,cores,many" or a part.
std::vector<int> child_thread_counts() {
    const std::string which = std::getenv("HOSTPOOL_TEST_THREADS") ? std::getenv("HOSTPOOL_TEST_THREADS") : "";
    std::vector<int> counts;
    if (which.find("few") != std::string::npos) counts.push_back(2);
    if (which.find("cores") != std::string::npos) counts.push_back(omp_get_num_procs());
    if (which.find("many") != std::string::npos) counts.push_back(kManyThreads);
    return counts;
}

TEST(PoolChild, EveryJobAfterAnyPauseCompletesWithAllItsThreads) {
    if (!in_child()) GTEST_SKIP() << "runs in a child process started by PoolWaking";
    constexpr int kJobs = 1000;
    // One job in kJoinEvery needs all its threads; the others check coverage at sizes from one
    // index to many chunks a thread.
    constexpr int kJoinEvery = 4;
    constexpr long kLargestJob = 1L << 16;
    constexpr int kBackToBackJobs = 1000;
    std::mt19937 random(20261226);
    for (int threads : child_thread_counts()) {
        omp_set_num_threads(threads);
        long wrong = 0;
        for (int job = 0; job < kJobs; ++job) {
            pause_before_launch(random);
            if (job % kJoinEvery == 0) {
                // Every other one narrower than the threads, so that some sleepers must not come.
                const long width = job % (2 * kJoinEvery) == 0 ? threads : threads - threads / 8;
                ASSERT_TRUE(every_thread_joins(width)) << threads << " threads, job " << job << " of " << width
                                                       << " chunks: a thread never came";
                continue;
            }
            const long count = std::uniform_int_distribution<long>(1, kLargestJob)(random);
            Coverage c(count);
            c.run(count);
            wrong += c.missed_or_repeated();
        }
        EXPECT_EQ(wrong, 0) << threads << " threads: indices missed or repeated";
        // Back to back, each job's threads are going to sleep as the next is published.
        for (int job = 0; job < kBackToBackJobs; ++job) {
            ASSERT_TRUE(every_thread_joins(threads)) << threads << " threads, job " << job << " in a row: a thread never came";
        }
    }
}

struct WaitPolicyCase {
    const char* name;
    const char* policy;   // OMP_WAIT_POLICY; empty: the default
    const char* threads;  // HOSTPOOL_TEST_THREADS
};

TEST(PoolWaking, EveryJobAfterAnyPauseCompletesWithAllItsThreads) {
    // Threads spinning actively that outnumber the cores only take turns with each other, and
    // spins of 10 ms outlast every pause: two of them are enough to run through their jobs.
    const WaitPolicyCase cases[] = {
        {"default", "", "few,cores,many"},
        {"passive", "passive", "few,cores,many"},
        {"active", "active", "few"},
    };
    for (const WaitPolicyCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const ProcessResult r =
            run_program(self_path(), {"--gtest_filter=PoolChild.EveryJobAfterAnyPauseCompletesWithAllItsThreads"},
                        dir.path(), {{"HOSTPOOL_TEST_CHILD", "1"}, {"OMP_WAIT_POLICY", c.policy}, {"HOSTPOOL_TEST_THREADS", c.threads}});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    }
}

}  // namespace
