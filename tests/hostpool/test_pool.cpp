// The host thread pool: every index of a job runs exactly once, on at most the allowed number
// of threads, and jobs started inside a job or from several host threads at once complete.
#include <host_pool.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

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

}  // namespace
