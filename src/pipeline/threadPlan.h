// The thread plan of a run: how many threads read the input files ahead and how many analyse
// the fused pulses, besides the main thread, which runs everything that depends on pulse order.
//
// The number of threads comes from the environment variable ORVELIS_THREADS when it holds a
// whole number from 1 on, else from the CPUs the process may run on (its affinity mask, so that
// taskset and cgroup CPU sets count). 1 runs everything on the main thread.
#pragma once

struct sThreadPlan {
    int readers = 0;  // 0 (the main thread reads), 1 (one thread for both files) or 2
    int workers = 0;  // analysis threads, 0 to 2
    // Threads that each read and work on stretches of a pair of regular files (0 for one
    // thread: the main thread does everything); the main thread runs the ordered part.
    int stretchWorkers = 0;
};
using tThreadPlan = sThreadPlan;

constexpr int kMaxAnalysisWorkers = 2;  // more only add threads that wait

// The plan for `threads` threads in all on `usableCpus` CPUs. Streaming: one reader for 2, two
// for 3; for 4 one reader and two workers (the analysis takes longer than the reading); from 5
// two readers and two workers. Stretches: from 2, as many stretch workers as threads (the main
// thread's part is small, and it sleeps while it waits for them), but from 3 one fewer where
// the threads take every CPU, so that the main thread has one of its own.
tThreadPlan ThreadPlanFor(int threads, int usableCpus);

// ThreadPlanFor(ThreadsWanted(getenv("ORVELIS_THREADS"), UsableCpus()), UsableCpus()).
tThreadPlan ChooseThreadPlan();

// The threads to use: the value of ORVELIS_THREADS (env may be nullptr) when it is a whole
// number from 1 on (larger values count as 64), else usableCpus (at least 1).
int ThreadsWanted(const char* env, int usableCpus);

// CPUs in the process's affinity mask (at least 1).
int UsableCpus();
