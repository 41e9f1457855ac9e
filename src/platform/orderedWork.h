// Ordered work: items submitted one after another into numbered slots, worked on by any number
// of threads in any order, and taken back in the order they were submitted.
//
// One thread submits and takes (the owner); worker threads claim and finish. The owner fills
// slot OrderedWorkNextSlot() and submits it; a worker claims the oldest unclaimed item, works
// on that slot and finishes it; the owner takes the items back oldest first, and a taken slot
// is the owner's until it is submitted again. What the owner wrote into a slot before
// submitting it is visible to the worker that claims it, and what the worker wrote before
// finishing is visible to the owner once it has taken it.
//
// Nobody spins: a thread that has to wait sleeps. A worker sleeps until a batch of items is
// waiting (or the owner waits for one, or the work is closed), so that a worker is not woken
// for every single item; the owner, when the oldest item is not finished, sleeps until a batch
// of items from the oldest on is finished, so that it is woken once for the batch. Every sleep
// is a slice of at most kOrderedWorkSlice, after which the sleeper looks again: a stop request
// (OrderedWorkRequestStop, a single lock-free store that a signal handler may make) is seen
// within that time. Workers finish every item they claim without waiting for the owner. Knows
// nothing about what the items are.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

constexpr std::uint32_t kOrderedWorkMaxSlots = 64;
constexpr std::chrono::milliseconds kOrderedWorkSlice{50};

// Each counter on a cache line of its own, apart from what other threads write: the owner
// writes `submitted` for every item, the workers `claimed` and the slot they finished.
struct alignas(64) sOrderedWorkDone {
    std::atomic<std::uint64_t> item{0};  // number + 1 of the item last finished in the slot
};

struct sOrderedWork {
    alignas(64) std::uint32_t slots = 1;  // items in flight at most (1 to kOrderedWorkMaxSlots)
    std::uint32_t batch = 1;              // items waiting that wake a sleeping worker
    std::uint64_t taken = 0;              // the owner's
    alignas(64) std::atomic<std::uint64_t> submitted{0};
    alignas(64) std::atomic<std::uint64_t> claimed{0};
    // Written only when a thread waits or the work ends.
    alignas(64) std::atomic<bool> closed{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> urgent{false};  // the owner waits: wake for any item
    std::atomic<int> workersAsleep{0};
    // Wake-ups sent to sleeping workers that have not yet woken (at most workersAsleep): a
    // worker already woken is not woken again for every further item.
    std::atomic<int> workersWoken{0};
    std::atomic<int> ownerAsleep{0};
    std::atomic<std::uint64_t> ownerWants{0};  // item number + 1 the sleeping owner waits for
    sOrderedWorkDone finished[kOrderedWorkMaxSlots] = {};
    // The workers' sleep and the owner's each have a mutex of their own, so that waking one
    // side does not make the other wait for the mutex.
    std::mutex workerLock;
    std::condition_variable workerWake;
    std::mutex ownerLock;
    std::condition_variable ownerWake;
};
using tOrderedWork = sOrderedWork;

// Empties the work for `slots` items in flight (limited to 1..kOrderedWorkMaxSlots); a
// sleeping worker wakes once `batch` items wait. No thread may use it meanwhile.
void OrderedWorkInit(tOrderedWork* w, std::uint32_t slots, std::uint32_t batch);

// Owner: true when every slot is in flight (take one before submitting again).
bool OrderedWorkFull(const tOrderedWork* w);
// Owner: the slot the next submission uses.
std::uint32_t OrderedWorkNextSlot(const tOrderedWork* w);
// Owner: hands the filled slot OrderedWorkNextSlot() over to the workers.
void OrderedWorkSubmit(tOrderedWork* w);
// Owner: items submitted and not yet taken.
std::uint64_t OrderedWorkPending(const tOrderedWork* w);
// Owner: takes the oldest item into *slot when it is finished; false when it is not (or there
// is none).
bool OrderedWorkTakeReady(tOrderedWork* w, std::uint32_t* slot);
// Owner: takes the oldest item, waiting for it to be finished (and, when it has to wait, for
// up to a batch of the items after it); false when there is none, or after a stop request.
bool OrderedWorkTake(tOrderedWork* w, std::uint32_t* slot);

// Worker: claims the oldest unclaimed item, waiting for one; false once the work is closed and
// every item claimed, or after a stop request.
bool OrderedWorkClaim(tOrderedWork* w, std::uint32_t* slot);
// Any thread: claims the oldest unclaimed item if there is one, without waiting.
bool OrderedWorkTryClaim(tOrderedWork* w, std::uint32_t* slot);
// Worker: the claimed item in `slot` is done.
void OrderedWorkFinish(tOrderedWork* w, std::uint32_t slot);

// Owner: no more items will come; workers end once every item is claimed.
void OrderedWorkClose(tOrderedWork* w);
// Any thread or a signal handler: every wait gives up within kOrderedWorkSlice.
void OrderedWorkRequestStop(tOrderedWork* w);
