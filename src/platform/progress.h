// A counter that one thread advances and other threads wait on.
//
// A waiter that finds the counter short of its goal sleeps (no polling) until the counter
// reaches its goal, or a goal further ahead (`until`), so that it can sleep through a run of
// steps. The advancing thread makes a system call only when a sleeper's goal is reached. At
// most one waiter may sleep on a counter at a time (one after another is fine). Counters wrap:
// a goal is reached when the counter is at most 2^31 - 1 steps past it. The stores and loads
// that decide on sleeping are sequentially consistent, so no wake-up is lost, and what the
// advancing thread wrote before a step is visible to a waiter that saw the step.
//
// Every sleep is a slice of at most kProgressSlice: a waiter given a stop flag sees it set
// (by any thread, or by a signal handler: a lock-free store) within that time. Counters are
// constant-initialized, so records that hold one stay untouched until used.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

constexpr long kProgressSliceNs = 50'000'000;  // longest sleep before a waiter looks again

struct alignas(64) sProgress {
    std::atomic<std::uint32_t> value{0};
    std::atomic<std::uint32_t> goal{0};      // what the sleeper waits for
    std::atomic<std::uint32_t> sleepers{0};  // waiters that are (about to be) asleep
    std::atomic<bool> woken{false};          // the sleeper has been woken since it lay down
    bool kicked = false;                     // under lock: the next wait returns at once
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
};
using tProgress = sProgress;

inline bool ProgressReached(std::uint32_t value, std::uint32_t goal) {
    return static_cast<std::int32_t>(value - goal) >= 0;
}

// Sets the counter (its only writer) and wakes a sleeper whose goal it reached, or any sleeper
// when wakeAnyway (the last step: no goal beyond it will be reached).
void ProgressSet(tProgress* p, std::uint32_t value, bool wakeAnyway = false);

// Waits for the counter to reach goal: sleeps until it reaches `until` (at or past goal), a
// step wakes the sleeper anyway, or a slice has passed. May return before goal is reached (a
// step seen, a slice over, a spurious wake-up): the caller checks what it needs.
void ProgressAwait(tProgress* p, std::uint32_t goal, std::uint32_t until);

// Any thread: wakes the sleeper, or makes the next ProgressAwait(p, goal, until) return at
// once (whether or not its goal is reached), so that a waiter that looked for something else
// just before it lay down cannot miss it.
void ProgressKick(tProgress* p);

// Returns true once the counter has reached goal; false as soon as *stop is seen set (stop
// may be nullptr).
bool ProgressAwait(tProgress* p, std::uint32_t goal, const std::atomic<bool>* stop = nullptr);
