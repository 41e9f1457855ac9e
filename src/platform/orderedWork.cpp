#include "platform/orderedWork.h"

#include "platform/check.h"

namespace {

// The seq_cst stores and loads of the item counters and of the sleeper counts decide on
// sleeping: a thread that goes to sleep counts itself first and then looks at the counters, a
// thread that changes a counter changes it first and then looks for sleepers, so one of the
// two always sees the other. A sleeper counts itself, looks and waits holding its side's
// mutex, so a waker that has held the mutex after its change finds every sleeper it counted
// waiting (or gone); the notification follows once the mutex is free again, so that the woken
// thread does not at once wait for it.

// Wakes one sleeping worker that no wake-up is on its way to, or all of them.
void WakeWorkers(tOrderedWork* w, bool all) {
    if (w->workersAsleep.load() <= w->workersWoken.load()) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(w->workerLock);
        const int asleep = w->workersAsleep.load();
        const int woken = w->workersWoken.load();
        if (asleep <= woken) {
            return;
        }
        w->workersWoken.store(all ? asleep : woken + 1);
    }
    if (all) {
        w->workerWake.notify_all();
    } else {
        w->workerWake.notify_one();
    }
}

void WakeOwner(tOrderedWork* w) {
    { std::lock_guard<std::mutex> guard(w->ownerLock); }
    w->ownerWake.notify_all();
}

bool WorthWaking(const tOrderedWork* w) {
    const std::uint64_t waiting = w->submitted.load() - w->claimed.load();
    return waiting >= w->batch || (waiting != 0 && w->urgent.load()) || w->closed.load() ||
           w->stop.load();
}

}  // namespace

void OrderedWorkInit(tOrderedWork* w, std::uint32_t slots, std::uint32_t batch) {
    w->slots = slots < 1 ? 1 : (slots > kOrderedWorkMaxSlots ? kOrderedWorkMaxSlots : slots);
    w->batch = batch < 1 ? 1 : batch;
    w->submitted.store(0);
    w->claimed.store(0);
    w->taken = 0;
    for (sOrderedWorkDone& f : w->finished) {
        f.item.store(0);
    }
    w->closed.store(false);
    w->stop.store(false);
    w->urgent.store(false);
    w->ownerWants.store(0);
    w->workersWoken.store(0);
}

bool OrderedWorkFull(const tOrderedWork* w) {
    return w->submitted.load(std::memory_order_relaxed) - w->taken == w->slots;
}

std::uint32_t OrderedWorkNextSlot(const tOrderedWork* w) {
    return static_cast<std::uint32_t>(w->submitted.load(std::memory_order_relaxed) % w->slots);
}

void OrderedWorkSubmit(tOrderedWork* w) {
    const std::uint64_t n = w->submitted.load(std::memory_order_relaxed) + 1;
    w->submitted.store(n);
    if (w->workersAsleep.load() != 0 && WorthWaking(w)) {
        WakeWorkers(w, false);
    }
}

std::uint64_t OrderedWorkPending(const tOrderedWork* w) {
    return w->submitted.load(std::memory_order_relaxed) - w->taken;
}

bool OrderedWorkTakeReady(tOrderedWork* w, std::uint32_t* slot) {
    if (OrderedWorkPending(w) == 0) {
        return false;
    }
    const std::uint32_t s = static_cast<std::uint32_t>(w->taken % w->slots);
    if (w->finished[s].item.load(std::memory_order_acquire) != w->taken + 1) {
        return false;
    }
    ++w->taken;
    *slot = s;
    return true;
}

namespace {

// The owner sleeps until item number + 1 `want` is finished in slot s, or a stop request.
void OwnerAwait(tOrderedWork* w, std::uint32_t s, std::uint64_t want) {
    std::unique_lock<std::mutex> guard(w->ownerLock);
    w->ownerWants.store(want);
    w->ownerAsleep.fetch_add(1);
    while (w->finished[s].item.load() != want && !w->stop.load()) {
        w->ownerWake.wait_for(guard, kOrderedWorkSlice);
    }
    w->ownerAsleep.fetch_sub(1);
}

}  // namespace

bool OrderedWorkTake(tOrderedWork* w, std::uint32_t* slot) {
    if (OrderedWorkPending(w) == 0) {
        return false;
    }
    const std::uint32_t s = static_cast<std::uint32_t>(w->taken % w->slots);
    const std::uint64_t want = w->taken + 1;
    if (w->finished[s].item.load(std::memory_order_acquire) != want) {
        // Whatever waits is wanted now, batch or not.
        w->urgent.store(true);
        WakeWorkers(w, true);
        // A batch of items is waited for at once, the owner woken when the last of them is
        // finished rather than for each: up to `batch` items from the oldest on.
        const std::uint64_t pending = OrderedWorkPending(w);
        const std::uint64_t last = w->taken + (pending < w->batch ? pending : w->batch) - 1;
        const std::uint32_t lastSlot = static_cast<std::uint32_t>(last % w->slots);
        if (w->finished[lastSlot].item.load() != last + 1) {
            OwnerAwait(w, lastSlot, last + 1);
        }
        if (w->finished[s].item.load() != want) {
            OwnerAwait(w, s, want);
        }
        w->urgent.store(false);
        if (w->finished[s].item.load() != want) {
            return false;
        }
    }
    ++w->taken;
    *slot = s;
    return true;
}

bool OrderedWorkTryClaim(tOrderedWork* w, std::uint32_t* slot) {
    std::uint64_t c = w->claimed.load();
    while (c < w->submitted.load()) {
        if (w->claimed.compare_exchange_weak(c, c + 1)) {
            *slot = static_cast<std::uint32_t>(c % w->slots);
            return true;
        }
    }
    return false;
}

bool OrderedWorkClaim(tOrderedWork* w, std::uint32_t* slot) {
    for (;;) {
        if (w->stop.load()) {
            return false;
        }
        if (OrderedWorkTryClaim(w, slot)) {
            return true;
        }
        if (w->closed.load() && w->claimed.load() >= w->submitted.load()) {
            return false;
        }
        std::unique_lock<std::mutex> guard(w->workerLock);
        w->workersAsleep.fetch_add(1);
        if (!WorthWaking(w)) {
            w->workerWake.wait_for(guard, kOrderedWorkSlice);
        }
        // Awake: one wake-up on its way is taken as this one (when the slice ran out instead,
        // the sleeper it was meant for merely wakes once more than needed).
        const int asleep = w->workersAsleep.fetch_sub(1) - 1;
        const int woken = w->workersWoken.load();
        const int left = woken > 0 ? woken - 1 : 0;
        w->workersWoken.store(left < asleep ? left : asleep);
    }
}

void OrderedWorkFinish(tOrderedWork* w, std::uint32_t slot) {
    // The item's number: the slot holds the oldest item claimed into it and not yet finished.
    const std::uint64_t before = w->finished[slot].item.load(std::memory_order_relaxed);
    const std::uint64_t item = before == 0 ? slot : before - 1 + w->slots;
    CheckInvariant(item < w->claimed.load(std::memory_order_relaxed),
                   "ordered work: a slot finished that holds no claimed item");
    w->finished[slot].item.store(item + 1);
    if (w->ownerAsleep.load() != 0 && w->ownerWants.load() == item + 1) {
        WakeOwner(w);
    }
}

void OrderedWorkClose(tOrderedWork* w) {
    w->closed.store(true);
    WakeWorkers(w, true);
}

void OrderedWorkRequestStop(tOrderedWork* w) {
    w->stop.store(true);
}
