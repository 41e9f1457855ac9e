// Ordered work: items come back in the order they went in, whoever worked on them and however
// long each took; sleeping workers wake for a batch, for an owner that waits, and for the close;
// a stop request ends every wait.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/orderedWork.h"

namespace {

struct sItem {
    std::uint64_t input = 0;
    std::uint64_t output = 0;
};

TEST(OrderedWork, OneThreadTakesItsItemsInOrder) {
    static tOrderedWork w;
    OrderedWorkInit(&w, 3, 2);
    sItem items[3];
    std::uint32_t slot = 99;
    EXPECT_FALSE(OrderedWorkTake(&w, &slot));  // nothing in flight
    for (std::uint64_t n = 0; n < 10; ++n) {
        EXPECT_FALSE(OrderedWorkFull(&w));
        items[OrderedWorkNextSlot(&w)].input = n;
        OrderedWorkSubmit(&w);
        ASSERT_TRUE(OrderedWorkTryClaim(&w, &slot));
        if (OrderedWorkPending(&w) == 1) {
            std::uint32_t other = 99;
            EXPECT_FALSE(OrderedWorkTakeReady(&w, &other)) << "claimed, not finished";
        }
        items[slot].output = items[slot].input * 3;
        OrderedWorkFinish(&w, slot);
        EXPECT_FALSE(OrderedWorkTryClaim(&w, &slot));
        if (OrderedWorkFull(&w)) {
            ASSERT_TRUE(OrderedWorkTakeReady(&w, &slot));
        }
    }
    std::uint64_t expected = 10 - OrderedWorkPending(&w);
    while (OrderedWorkTake(&w, &slot)) {
        EXPECT_EQ(items[slot].output, expected * 3);
        ++expected;
    }
    EXPECT_EQ(expected, 10u);
}

// Workers finish items out of order (each sleeps a little now and then); the owner fills,
// submits and takes as the pipeline does. Table of slot counts, batches and worker counts.
TEST(OrderedWork, ItemsComeBackInOrderWhateverTheWorkers) {
    struct Row {
        std::uint32_t slots, batch;
        int workers;
    } rows[] = {{1, 1, 1}, {8, 4, 3}, {32, 8, 2}, {64, 64, 4}, {5, 100, 2}};
    for (const Row& row : rows) {
        static tOrderedWork w;
        OrderedWorkInit(&w, row.slots, row.batch);
        static sItem items[kOrderedWorkMaxSlots];
        std::vector<std::thread> workers;
        for (int i = 0; i < row.workers; ++i) {
            workers.emplace_back([] {
                std::uint32_t slot = 0;
                while (OrderedWorkClaim(&w, &slot)) {
                    if (items[slot].input % 97 == 0) {
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                    }
                    items[slot].output = items[slot].input * 7 + 1;
                    OrderedWorkFinish(&w, slot);
                }
            });
        }
        constexpr std::uint64_t kItems = 20000;
        std::uint64_t next = 0;
        std::uint32_t slot = 0;
        auto check = [&](std::uint32_t s) {
            EXPECT_EQ(items[s].output, next * 7 + 1) << "slots " << row.slots;
            ++next;
        };
        for (std::uint64_t n = 0; n < kItems; ++n) {
            if (OrderedWorkFull(&w)) {
                ASSERT_TRUE(OrderedWorkTake(&w, &slot));
                check(slot);
            }
            items[OrderedWorkNextSlot(&w)] = sItem{n, 0};
            OrderedWorkSubmit(&w);
            while (OrderedWorkTakeReady(&w, &slot)) {
                check(slot);
            }
        }
        OrderedWorkClose(&w);
        while (OrderedWorkTake(&w, &slot)) {
            check(slot);
        }
        for (std::thread& t : workers) {
            t.join();
        }
        EXPECT_EQ(next, kItems) << "slots " << row.slots;
    }
}

// Fewer items than a batch: the workers sleep until the owner waits for the oldest.
TEST(OrderedWork, OwnerThatWaitsWakesWorkersForLessThanABatch) {
    static tOrderedWork w;
    OrderedWorkInit(&w, 16, 16);
    static sItem items[16];
    std::thread worker([] {
        std::uint32_t slot = 0;
        while (OrderedWorkClaim(&w, &slot)) {
            items[slot].output = items[slot].input + 1;
            OrderedWorkFinish(&w, slot);
        }
    });
    for (std::uint64_t round = 0; round < 200; ++round) {
        items[OrderedWorkNextSlot(&w)].input = round;
        OrderedWorkSubmit(&w);
        std::uint32_t slot = 0;
        ASSERT_TRUE(OrderedWorkTake(&w, &slot));
        EXPECT_EQ(items[slot].output, round + 1);
    }
    OrderedWorkClose(&w);
    worker.join();
}

// An owner that has to wait for the oldest item sleeps through a batch: once it has it, the
// rest of the batch is finished too.
TEST(OrderedWork, OwnerThatWaitsTakesABatchAtOnce) {
    static tOrderedWork w;
    OrderedWorkInit(&w, 16, 8);
    static sItem items[16];
    for (std::uint64_t i = 0; i < 12; ++i) {
        items[OrderedWorkNextSlot(&w)].input = i;
        OrderedWorkSubmit(&w);
    }
    std::thread worker([] {
        // Slow items, so that an owner woken for the oldest alone would find the next ones
        // unfinished.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::uint32_t slot = 0;
        while (OrderedWorkClaim(&w, &slot)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            items[slot].output = items[slot].input + 1;
            OrderedWorkFinish(&w, slot);
        }
    });
    std::uint32_t slot = 0;
    ASSERT_TRUE(OrderedWorkTake(&w, &slot));
    EXPECT_EQ(items[slot].output, 1u);
    for (std::uint64_t i = 1; i < 8; ++i) {
        ASSERT_TRUE(OrderedWorkTakeReady(&w, &slot)) << "item " << i;
        EXPECT_EQ(items[slot].output, i + 1);
    }
    OrderedWorkClose(&w);
    while (OrderedWorkTake(&w, &slot)) {
    }
    worker.join();
}

TEST(OrderedWork, StopRequestEndsTheWaits) {
    static tOrderedWork w;
    OrderedWorkInit(&w, 4, 1);
    OrderedWorkSubmit(&w);  // an item claimed here and never finished
    std::uint32_t slot = 0;
    ASSERT_TRUE(OrderedWorkTryClaim(&w, &slot));
    std::thread idle([] {
        std::uint32_t s = 0;
        EXPECT_FALSE(OrderedWorkClaim(&w, &s));  // nothing comes; the stop ends it
    });
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        OrderedWorkRequestStop(&w);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(OrderedWorkTake(&w, &slot));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    stopper.join();
    idle.join();
}

}  // namespace

namespace {

// A slot finished a second time would hand a stale result over as new: the check, on in every
// build, stops the program instead.
TEST(OrderedWorkDeathTest, ASlotFinishedTwiceStopsTheProgram) {
    static tOrderedWork w;
    OrderedWorkInit(&w, 4, 1);
    OrderedWorkSubmit(&w);
    std::uint32_t slot = 0;
    ASSERT_TRUE(OrderedWorkTryClaim(&w, &slot));
    OrderedWorkFinish(&w, slot);
    EXPECT_DEATH(OrderedWorkFinish(&w, slot), "internal error: ordered work: a slot finished");
}

}  // namespace
