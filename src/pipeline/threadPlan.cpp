#include "pipeline/threadPlan.h"

#include <sched.h>

#include <cstdlib>
#include <thread>

tThreadPlan ThreadPlanFor(int threads, int usableCpus) {
    tThreadPlan plan;
    // The main thread, which every pulse passes, keeps a CPU of its own where the threads take
    // them all: a worker that shares its CPU holds it up.
    plan.stretchWorkers =
        threads < 2 ? 0 : (threads >= 3 && threads >= usableCpus ? threads - 1 : threads);
    if (threads == 4) {
        // The analysis takes longer than the reading: one reader for both files and a worker
        // on each of the two cores left.
        plan.readers = 1;
        plan.workers = 2;
        return plan;
    }
    plan.readers = threads >= 3 ? 2 : (threads == 2 ? 1 : 0);
    const int spare = threads - 3;
    plan.workers = spare <= 0 ? 0 : (spare > kMaxAnalysisWorkers ? kMaxAnalysisWorkers : spare);
    return plan;
}

int ThreadsWanted(const char* env, int usableCpus) {
    // Demanding a leading digit rules out the spaces and signs strtol accepts; 8x fails at the end
    // check, and 0 falls back to the CPU count.
    if (env != nullptr && *env >= '0' && *env <= '9') {
        char* end = nullptr;
        const long v = std::strtol(env, &end, 10);
        if (*end == '\0' && v >= 1) {
            return v > 64 ? 64 : static_cast<int>(v);
        }
    }
    return usableCpus < 1 ? 1 : usableCpus;
}

int UsableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n >= 1) {
            return n;
        }
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n >= 1 ? static_cast<int>(n) : 1;
}

tThreadPlan ChooseThreadPlan() {
    const int cpus = UsableCpus();
    return ThreadPlanFor(ThreadsWanted(std::getenv("ORVELIS_THREADS"), cpus), cpus);
}
