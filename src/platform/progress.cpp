#include "platform/progress.h"

#include <time.h>

namespace {

// Wakes the sleeper, once: through the mutex, which a sleeper between its last look and its wait
// holds, and the steps until the sleeper runs again wake nobody. It is woken once the mutex is
// free, so that it does not at once wait for it. With `kick` and nobody asleep, the next wait
// returns at once instead.
void WakeSleeper(tProgress* p, bool kick) {
    pthread_mutex_lock(&p->lock);
    const bool wake = p->sleepers.load() != 0 && !p->woken.load();
    p->woken.store(true);
    if (kick) {
        p->kicked = !wake;
    }
    pthread_mutex_unlock(&p->lock);
    if (wake) {
        pthread_cond_broadcast(&p->wake);
    }
}

}  // namespace

void ProgressSet(tProgress* p, std::uint32_t value, bool wakeAnyway) {
    p->value.store(value);
    if (p->sleepers.load() != 0 && !p->woken.load() &&
        (wakeAnyway || ProgressReached(value, p->goal.load()))) {
        WakeSleeper(p, false);
    }
}

void ProgressAwait(tProgress* p, std::uint32_t goal, std::uint32_t until) {
    if (ProgressReached(p->value.load(std::memory_order_acquire), goal)) {
        return;
    }
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_nsec += kProgressSliceNs;
    if (deadline.tv_nsec >= 1'000'000'000) {
        deadline.tv_nsec -= 1'000'000'000;
        ++deadline.tv_sec;
    }
    pthread_mutex_lock(&p->lock);
    if (p->kicked) {
        p->kicked = false;
        pthread_mutex_unlock(&p->lock);
        return;
    }
    p->goal.store(until);
    p->woken.store(false);
    p->sleepers.fetch_add(1);
    // A step that came before the waiter counted as a sleeper woke nobody: what it reached is
    // checked here, goal included, since it may have been the last step there will be.
    const std::uint32_t v = p->value.load();
    if (!ProgressReached(v, goal) && !ProgressReached(v, until)) {
        pthread_cond_clockwait(&p->wake, &p->lock, CLOCK_MONOTONIC, &deadline);
    }
    p->sleepers.fetch_sub(1);
    pthread_mutex_unlock(&p->lock);
}

void ProgressKick(tProgress* p) {
    WakeSleeper(p, true);
}

bool ProgressAwait(tProgress* p, std::uint32_t goal, const std::atomic<bool>* stop) {
    while (!ProgressReached(p->value.load(), goal)) {
        if (stop != nullptr && stop->load()) {
            return false;
        }
        ProgressAwait(p, goal, goal);
    }
    return true;
}
