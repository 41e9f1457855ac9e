// The thread plan: how many threads the run asks for (ORVELIS_THREADS or the usable CPUs) and
// what it does with them.
#include <gtest/gtest.h>
#include <sched.h>

#include <string>

#include "pipeline/threadPlan.h"

namespace {

// Text and CPU count come in as arguments, so the rows need no change to the real environment. An
// explicit number beats the CPU count ("8" on 2 CPUs gives 8) up to 64, and the answer is at least
// 1 even with 0 CPUs.
TEST(ThreadPlan, ThreadsFromTheEnvironmentOrTheCpus) {
    struct Row {
        const char* name;
        const char* env;
        int cpus;
        int expected;
    } rows[] = {
        {"unset", nullptr, 6, 6},
        {"explicit one", "1", 16, 1},
        {"explicit more than the CPUs", "8", 2, 8},
        {"capped", "1000", 4, 64},
        {"zero is ignored", "0", 3, 3},
        {"negative is ignored", "-2", 3, 3},
        {"text is ignored", "many", 5, 5},
        {"trailing text is ignored", "4x", 5, 5},
        {"empty is ignored", "", 2, 2},
        {"no CPU reported", nullptr, 0, 1},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ThreadsWanted(row.env, row.cpus), row.expected) << row.name;
    }
}

TEST(ThreadPlan, ReadersFirstThenWorkers) {
    // Streaming: readers, then analysis workers; stretches: a worker per thread from two on,
    // one fewer from three on where the threads take every CPU (the main thread keeps one).
    struct Row {
        int threads, cpus, readers, workers, stretchWorkers;
    } rows[] = {{1, 1, 0, 0, 0},    {1, 8, 0, 0, 0},    {2, 2, 1, 0, 2},    {2, 8, 1, 0, 2},
                {3, 3, 2, 0, 2},    {3, 8, 2, 0, 3},    {4, 15, 1, 2, 4},   {4, 4, 1, 2, 3},
                {5, 2, 2, 2, 4},    {15, 15, 2, 2, 14}, {15, 16, 2, 2, 15}, {64, 15, 2, 2, 63},
                {64, 128, 2, 2, 64}};
    for (const Row& row : rows) {
        const tThreadPlan plan = ThreadPlanFor(row.threads, row.cpus);
        const std::string what =
            std::to_string(row.threads) + " threads on " + std::to_string(row.cpus) + " CPUs";
        EXPECT_EQ(plan.readers, row.readers) << what;
        EXPECT_EQ(plan.workers, row.workers) << what;
        EXPECT_EQ(plan.stretchWorkers, row.stretchWorkers) << what;
    }
}

TEST(ThreadPlan, UsableCpusFollowTheAffinityMask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(UsableCpus(), CPU_COUNT(&set));
    // Pinned to one CPU (as taskset -c N would), the process sees one, whatever the machine
    // has; then to two where there are two.
    int first = -1;
    int second = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE && second < 0; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            (first < 0 ? first : second) = cpu;
        }
    }
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    CPU_SET(first, &pinned);
    ASSERT_EQ(sched_setaffinity(0, sizeof pinned, &pinned), 0);
    EXPECT_EQ(UsableCpus(), 1);
    if (second >= 0) {
        CPU_SET(second, &pinned);
        ASSERT_EQ(sched_setaffinity(0, sizeof pinned, &pinned), 0);
        EXPECT_EQ(UsableCpus(), 2);
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
}

}  // namespace
