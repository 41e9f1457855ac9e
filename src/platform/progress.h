// A counter that one thread advances and other threads wait on.
//
// A waiter spins briefly and then sleeps until the counter reaches its goal. The advancing
// thread makes a system call only when a sleeper's goal is reached, so a waiter can sleep
// through a run of steps by waiting for a goal further ahead. At most one waiter may sleep on a
// counter at a time (one after another is fine). Counters wrap: a goal is reached when the
// counter is at most 2^31 - 1 steps past it. The stores and loads that decide on sleeping are
// sequentially consistent, so no wake-up is lost, and what the advancing thread wrote before a
// step is visible to a waiter that saw the step.
#pragma once

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>

struct alignas(64) sProgress {
    std::atomic<std::uint32_t> value{0};
    std::atomic<std::uint32_t> goal{0};      // what the sleeper waits for
    std::atomic<std::uint32_t> sleepers{0};  // waiters that are (about to be) asleep
};
using tProgress = sProgress;

inline bool ProgressReached(std::uint32_t value, std::uint32_t goal) {
    return static_cast<std::int32_t>(value - goal) >= 0;
}

constexpr unsigned kProgressPauses = 32;  // polls with a pause for each poll with a yield

inline void ProgressCpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Sets the counter (its only writer) and wakes a sleeper whose goal it reached, or any sleeper
// when wakeAnyway (the last step: no goal beyond it will be reached).
inline void ProgressSet(tProgress* p, std::uint32_t value, bool wakeAnyway = false) {
    p->value.store(value);
    if (p->sleepers.load() != 0 && (wakeAnyway || ProgressReached(value, p->goal.load()))) {
        p->value.notify_all();
    }
}

// Polls for about spinNs nanoseconds (a few polls at least) until the counter reaches goal;
// true when it did.
inline bool ProgressPoll(const tProgress* p, std::uint32_t goal, std::int64_t spinNs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    for (unsigned i = 1;; ++i) {
        if (ProgressReached(p->value.load(std::memory_order_acquire), goal)) {
            return true;
        }
        // Now and then the poller offers its core to any other runnable thread, so that
        // polling costs nothing where threads outnumber the cores they may run on.
        if (i % kProgressPauses != 0) {
            ProgressCpuRelax();
        } else {
            sched_yield();
        }
        if (i % 16 == 0 && Clock::now() - start > std::chrono::nanoseconds(spinNs)) {
            return false;
        }
    }
}

// Waits for the counter to reach goal: polls for spinNs nanoseconds, then sleeps until it
// reaches `until` (at or past goal) or a step wakes the sleeper anyway. May return earlier
// (a step seen, a spurious wake-up): the caller checks what it needs.
inline void ProgressAwait(tProgress* p, std::uint32_t goal, std::uint32_t until,
                          std::int64_t spinNs) {
    if (ProgressPoll(p, goal, spinNs)) {
        return;
    }
    p->goal.store(until);
    p->sleepers.fetch_add(1);
    // A step that came before the waiter counted as a sleeper woke nobody: what it reached is
    // checked here, goal included, since it may have been the last step there will be.
    const std::uint32_t v = p->value.load();
    if (!ProgressReached(v, goal) && !ProgressReached(v, until)) {
        p->value.wait(v);
    }
    p->sleepers.fetch_sub(1);
}

// Returns once the counter has reached goal.
inline void ProgressAwait(tProgress* p, std::uint32_t goal, std::int64_t spinNs) {
    while (!ProgressReached(p->value.load(), goal)) {
        ProgressAwait(p, goal, goal, spinNs);
    }
}
