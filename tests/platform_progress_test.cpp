// The wait-and-advance counter between threads: no step is missed, a sleeper waiting for a goal
// further ahead still wakes for the last step, and counters wrap.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/progress.h"

namespace {

TEST(Progress, GoalsAreReachedAcrossTheWrap) {
    EXPECT_TRUE(ProgressReached(5, 5));
    EXPECT_TRUE(ProgressReached(6, 5));
    EXPECT_FALSE(ProgressReached(4, 5));
    EXPECT_TRUE(ProgressReached(2, 0xFFFFFFFEu));
    EXPECT_FALSE(ProgressReached(0xFFFFFFFEu, 2));
}

// Two threads hand a token back and forth through two counters: every step must wake the
// other side, whether it already sleeps or is about to.
TEST(Progress, PingPongLosesNoStep) {
    static tProgress ping;
    static tProgress pong;
    constexpr std::uint32_t kSteps = 20000;
    std::thread other([] {
        for (std::uint32_t i = 1; i <= kSteps; ++i) {
            ProgressAwait(&ping, i);
            ProgressSet(&pong, i);
        }
    });
    for (std::uint32_t i = 1; i <= kSteps; ++i) {
        ProgressSet(&ping, i);
        ProgressAwait(&pong, i);
    }
    other.join();
    EXPECT_EQ(pong.value.load(), kSteps);
}

// A waiter given a stop flag gives up within a slice when nothing comes.
TEST(Progress, StopFlagEndsAWait) {
    static tProgress never;
    static std::atomic<bool> stop{false};
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ProgressAwait(&never, 1, &stop));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    stopper.join();
}

// A waiter that wants a batch (until beyond goal) must not sleep through a last step that
// reaches its goal only, whenever that step lands: before, while or after it goes to sleep.
TEST(Progress, LastStepWakesAWaiterThatWantedMore) {
    for (int round = 0; round < 2000; ++round) {
        static tProgress published;
        published.value.store(0);
        const std::uint32_t base = static_cast<std::uint32_t>(round) * 3;
        published.value.store(base);
        std::thread producer([base, round] {
            if (round % 3 == 1) {
                std::this_thread::sleep_for(std::chrono::microseconds(round % 50));
            }
            ProgressSet(&published, base + 1);
            ProgressSet(&published, base + 2, true);  // the last step
        });
        while (!ProgressReached(published.value.load(), base + 2)) {
            ProgressAwait(&published, base + 2, base + 16);
        }
        producer.join();
    }
}

// A kick that comes before anyone waits is kept for the next wait, which returns at once.
TEST(Progress, AKickBeforeTheWaitIsKeptForIt) {
    static tProgress stillCounter;
    ProgressKick(&stillCounter);
    const auto start = std::chrono::steady_clock::now();
    ProgressAwait(&stillCounter, 1, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::nanoseconds(kProgressSliceNs * 9 / 10));
}

// The handshake of a waiter that looks for other work just before it sleeps on a counter that
// will not move, and of a thread that hands it that work and then kicks it: the waiter must
// never sleep a whole slice, whenever the kick lands (before it lies down, or while it sleeps).
TEST(Progress, KickWakesAWaiterWheneverItLands) {
    static tProgress stillCounter;
    static std::atomic<tProgress*> waitingOn{nullptr};
    static std::atomic<int> work{0};
    constexpr int kRounds = 300;
    std::atomic<int> sleptASlice{0};
    std::thread waiter([&sleptASlice] {
        for (int round = 1; round <= kRounds; ++round) {
            while (work.load() < round) {
                waitingOn.store(&stillCounter);
                if (work.load() < round) {
                    const auto start = std::chrono::steady_clock::now();
                    ProgressAwait(&stillCounter, 1, 1);
                    if (std::chrono::steady_clock::now() - start >=
                        std::chrono::nanoseconds(kProgressSliceNs * 9 / 10)) {
                        sleptASlice.fetch_add(1);
                    }
                }
                waitingOn.store(nullptr);
            }
        }
    });
    for (int round = 1; round <= kRounds; ++round) {
        // Every other round right after the waiter says it is about to wait (the kick most
        // likely lands before it lies down), the others after a pause (while it sleeps).
        if (round % 2 == 0) {
            while (waitingOn.load() == nullptr) {
            }
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(round % 40));
        }
        work.store(round);
        if (tProgress* p = waitingOn.load()) {
            ProgressKick(p);
        }
    }
    waiter.join();
    EXPECT_EQ(sleptASlice.load(), 0);
}

}  // namespace
