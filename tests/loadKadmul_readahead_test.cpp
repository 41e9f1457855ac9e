// Reading ahead: the pairs and every message come out as reading in step gives them, whether
// reader threads run or not; held pairs, a wrapping ring, a stop while a reader waits on a
// pipe, and a pairing told to stop waiting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "branchFusing/branchFusing.h"
#include "loadKadmul/loadKadmul.h"

namespace {

const std::string kHeader = "ADC header line\nanother\n\n\n\n";

std::string Pulse(std::uint64_t time, int n, int seed = 0) {
    std::string s = "#time_[ns] " + std::to_string(time) + "\n";
    static const char* values[] = {"0", "1F", "ABC", "FFF", "7", "123", "3E8"};
    for (int i = 0; i < n; ++i) {
        s += values[(i + seed) % 7];
        s += "\n";
    }
    return s + "\n";
}

std::string Loss(std::uint64_t lost, std::uint64_t begin, std::uint64_t end) {
    return "#lost_impulses " + std::to_string(lost) + "\n#begin " + std::to_string(begin) +
           "\n#end " + std::to_string(end) + "\n\n";
}

struct sPair {
    int delka;
    std::uint64_t time;
    int complete;
    std::uint64_t lossNs;
    int lossPulses;
    std::vector<float> ch1, ch2;  // whole buffers: zeros past the pulse included

    bool operator==(const sPair&) const = default;
};

struct sRun {
    std::vector<sPair> pairs;
    std::string out, err;
};

class ReadAheadFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orvelis-ahead-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        CloseKadmulFile();
        std::remove(High().c_str());
        std::remove(Low().c_str());
        rmdir(dir_.c_str());
    }
    std::string High() const { return dir_ + "/high.dat"; }
    std::string Low() const { return dir_ + "/low.dat"; }
    void Write(const std::string& high, const std::string& low) {
        std::ofstream(High(), std::ios::binary) << kHeader + high;
        std::ofstream(Low(), std::ios::binary) << kHeader + low;
    }

    // Reading in step.
    sRun InStep() {
        sRun run;
        static float ch1[kKadmulBufferSamples];
        static float ch2[kKadmulBufferSamples];
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        if (OpenKadmulDatFile(High().c_str(), Low().c_str()) == 1) {
            sPair p{};
            while (NactiPulzKadmul(ch1, ch2, &p.delka, &p.time, &p.complete, &p.lossNs,
                                   &p.lossPulses) == 1) {
                p.ch1.assign(ch1, ch1 + kKadmulBufferSamples);
                p.ch2.assign(ch2, ch2 + kKadmulBufferSamples);
                run.pairs.push_back(p);
            }
        }
        CloseKadmulFile();
        run.out = testing::internal::GetCapturedStdout();
        run.err = testing::internal::GetCapturedStderr();
        return run;
    }

    // Reading ahead; `hold` pairs are kept before the oldest is given back.
    sRun Ahead(int threads, std::size_t hold) {
        sRun run;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        if (OpenKadmulDatFile(High().c_str(), Low().c_str()) == 1) {
            EXPECT_EQ(StartKadmulReadAhead(threads), threads != 0 ? 1 : 0);
            std::vector<tPulseRecord> held;
            sPair p{};
            tPulseRecord pulse;
            while (NactiPulzKadmulAhead(&pulse) == 1) {
                p.delka = pulse.delka;
                p.time = pulse.casImpulzu_ns;
                p.complete = pulse.pulzKompletni;
                p.lossNs = pulse.vypadek_ns;
                p.lossPulses = pulse.vypadek_pulzy;
                float* ch1 = pulse.CH1;
                float* ch2 = pulse.CH2;
                p.ch1.assign(ch1, ch1 + kKadmulBufferSamples);
                p.ch2.assign(ch2, ch2 + kKadmulBufferSamples);
                run.pairs.push_back(p);
                // The caller may change the pulse in the buffers it holds.
                for (int i = 0; i < p.delka; ++i) {
                    ch1[i] = -1.0f;
                    ch2[i] = -2.0f;
                }
                held.push_back(pulse);
                if (held.size() > hold) {
                    // Out of order: the oldest but one goes back before the oldest. (A pair
                    // held for good would keep a reader waiting for its buffer: the readers
                    // go on only as the oldest pairs come back.)
                    const std::size_t n = held.size() >= 2 ? 2 : 1;
                    for (std::size_t k = n; k-- > 0;) {
                        ReleaseKadmulPulse(&held[k]);
                    }
                    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
                }
            }
            for (const tPulseRecord& h : held) {
                ReleaseKadmulPulse(&h);
            }
        }
        CloseKadmulFile();
        run.out = testing::internal::GetCapturedStdout();
        run.err = testing::internal::GetCapturedStderr();
        return run;
    }

    void ExpectSameAsInStep(const char* name) {
        const sRun reference = InStep();
        for (int threads : {2, 1, 0}) {
            for (std::size_t hold : {std::size_t{0}, std::size_t{40}}) {
                const sRun run = Ahead(threads, hold);
                EXPECT_EQ(run.out, reference.out) << name << " threads " << threads;
                EXPECT_EQ(run.err, reference.err) << name << " threads " << threads;
                ASSERT_EQ(run.pairs.size(), reference.pairs.size()) << name;
                for (std::size_t i = 0; i < run.pairs.size(); ++i) {
                    ASSERT_TRUE(run.pairs[i] == reference.pairs[i])
                        << name << " threads " << threads << " hold " << hold << " pair " << i;
                }
            }
        }
    }

    std::string dir_;
};

TEST_F(ReadAheadFixture, PairsAndMessagesAreThoseOfReadingInStep) {
    struct Row {
        const char* name;
        std::string high, low;
    } rows[] = {
        {"losses between pulses",
         Pulse(1, 30) + Loss(5, 10, 20) + Pulse(30, 3) + Loss(1, 40, 41) + Loss(2, 50, 70) +
             Pulse(90, 300, 1),
         Pulse(1, 30) + Loss(5, 10, 20) + Pulse(30, 3) + Loss(1, 40, 41) + Loss(2, 50, 70) +
             Pulse(90, 300, 1)},
        {"shorter pulse after a long one clears the rest", Pulse(1, 4095) + Pulse(2, 10),
         Pulse(1, 4095, 3) + Pulse(2, 10, 3)},
        {"lengths differ", Pulse(1, 5) + Pulse(2, 100), Pulse(1, 5) + Pulse(2, 101)},
        {"HIGH record broken while LOW goes on", Pulse(1, 5) + "#time_[ns] x\n",
         Pulse(1, 5) + Pulse(2, 5) + "#zzz\n"},
        {"LOW record broken", Pulse(1, 5) + Pulse(2, 5), Pulse(1, 5) + "nonsense\n"},
        {"loss record cut off", Pulse(1, 5) + "#lost_impulses 3\n#begin 4\n",
         Pulse(1, 5) + Loss(3, 4, 5)},
        {"odd line inside the samples", Pulse(1, 5) + "#time_[ns] 7\n1\n#x\n",
         Pulse(1, 5) + Pulse(7, 2)},
        {"LOW file ends first", Pulse(1, 5) + Pulse(2, 5), Pulse(1, 5)},
    };
    for (const Row& row : rows) {
        Write(row.high, row.low);
        ExpectSameAsInStep(row.name);
    }
}

TEST_F(ReadAheadFixture, RingsWrapManyTimesWithHeldPairs) {
    std::string high;
    std::string low;
    for (int i = 0; i < 3000; ++i) {
        if (i % 5 == 0) {
            high += Loss(static_cast<std::uint64_t>(i), 100u * i, 100u * i + 7);
            low += Loss(0, 0, 0);
        }
        high += Pulse(static_cast<std::uint64_t>(i) * 1000, 20 + i % 40, i);
        low += Pulse(static_cast<std::uint64_t>(i) * 1000 + 1, 20 + i % 40, i + 1);
    }
    Write(high, low);
    ExpectSameAsInStep("3000 pulses");
}

// A pulse whose first 20 samples are 0 (a baseline of 0.0) and whose samples `at` hold
// `value`, the others 1.
std::string PulseWith(std::uint64_t time, int n, std::initializer_list<int> at, const char* value) {
    std::string s = "#time_[ns] " + std::to_string(time) + "\n";
    for (int i = 0; i < n; ++i) {
        bool set = false;
        for (int k : at) {
            set = set || k == i;
        }
        s += i < 20 ? "0\n" : (set ? std::string(value) + "\n" : "1\n");
    }
    return s + "\n";
}

// Conditioned and marked by the readers: the LOW branch's blocks (LOW sample k in block
// (k - 1) / 64) above the fusing limit (F3C is 3900) and usable for the calibration (DAC is
// 3500), with the HIGH branch's samples as they were read.
TEST_F(ReadAheadFixture, ReadersMarkTheBlocksOfTheLowBranch) {
    struct sRow {
        std::string low;
        std::uint64_t saturated;
        std::uint64_t usable;
    };
    const sRow kRows[] = {
        {PulseWith(1, 1000, {64, 65, 999}, "F3C"), 0x8003, 0},
        {PulseWith(2, 130, {128, 129}, "DAC"), 0, 0x6},
        {PulseWith(3, 300, {1000}, "F3C"), 0, 0},
        {PulseWith(4, 4095, {4094}, "F3C"), std::uint64_t{1} << 63, 0},
    };
    std::string high;
    std::string low;
    for (const sRow& row : kRows) {
        const int n = static_cast<int>(std::count(row.low.begin(), row.low.end(), '\n')) - 2;
        high += PulseWith(9, n, {}, "0");
        low += row.low;
    }
    Write(high, low);
    const tPulseConditioning conditioning{true, false, true, true};
    for (int threads : {2, 1}) {
        testing::internal::CaptureStdout();
        ASSERT_EQ(OpenKadmulDatFile(High().c_str(), Low().c_str()), 1);
        ASSERT_EQ(StartKadmulReadAhead(threads, conditioning), 1);
        for (const sRow& row : kRows) {
            tPulseRecord pulse;
            ASSERT_EQ(NactiPulzKadmulAhead(&pulse), 1) << "threads " << threads;
            EXPECT_TRUE(pulse.conditioned && pulse.saturationMarked && pulse.usableMarked);
            EXPECT_EQ(pulse.saturatedBlocksCH2[0], row.saturated) << "time " << pulse.casImpulzu_ns;
            EXPECT_EQ(pulse.usableBlocksCH2[0], row.usable) << "time " << pulse.casImpulzu_ns;
            ReleaseKadmulPulse(&pulse);
        }
        CloseKadmulFile();
        testing::internal::GetCapturedStdout();
    }
}

TEST_F(ReadAheadFixture, StopsWhileAReaderWaitsOnAPipe) {
    for (int threads : {2, 1}) {
        const std::string highFifo = dir_ + "/high.fifo";
        const std::string lowFifo = dir_ + "/low.fifo";
        ASSERT_EQ(mkfifo(highFifo.c_str(), 0600), 0);
        ASSERT_EQ(mkfifo(lowFifo.c_str(), 0600), 0);
        // The writers send a pulse and the first part of another, and keep their ends open
        // until the test is done: the readers wait for the rest of the second pulse.
        std::atomic<bool> done{false};
        auto feed = [&done](std::string path) {
            const int fd = open(path.c_str(), O_WRONLY);
            const std::string text = kHeader + Pulse(1, 10) + Pulse(2, 300).substr(0, 600);
            EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            while (!done.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            close(fd);
        };
        std::thread feedHigh(feed, highFifo);
        std::thread feedLow(feed, lowFifo);

        testing::internal::CaptureStdout();
        ASSERT_EQ(OpenKadmulDatFile(highFifo.c_str(), lowFifo.c_str()), 1);
        EXPECT_EQ(StartKadmulReadAhead(threads), 1);
        tPulseRecord pulse;
        ASSERT_EQ(NactiPulzKadmulAhead(&pulse), 1) << "threads " << threads;
        EXPECT_EQ(pulse.delka, 10);
        ReleaseKadmulPulse(&pulse);
        if (threads == 1) {
            // The pairing waits for the second pulse, which does not come; told to stop
            // waiting, it ends the input within a slice.
            std::thread stopper([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                KadmulStopWaiting();
            });
            EXPECT_EQ(NactiPulzKadmulAhead(&pulse), 0);
            stopper.join();
        }
        // The readers wait for input that does not come; closing stops them anyway.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(CloseKadmulFile(), 1);
        testing::internal::GetCapturedStdout();
        done.store(true);
        feedHigh.join();
        feedLow.join();
        std::remove(highFifo.c_str());
        std::remove(lowFifo.c_str());
    }
}

// A file that shrinks while it is read (a copy still being written, truncate, cp over it):
// the part of the mapping past its new end is gone. The input ends there with a read error,
// and the pairs before it come out as before.
TEST_F(ReadAheadFixture, AnInputTruncatedAheadOfTheReaderEndsWithAReadError) {
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer takes SIGBUS for itself, so the reader's guard never sees it.
    GTEST_SKIP() << "SIGBUS is handled by the thread sanitizer";
#endif
    std::string high;
    std::string low;
    std::vector<std::size_t> ends;  // where each HIGH pulse record ends, header included
    for (int i = 0; i < 4000; ++i) {
        high += Pulse(static_cast<std::uint64_t>(i) * 1000, 20, i);
        low += Pulse(static_cast<std::uint64_t>(i) * 1000 + 1, 20, i + 1);
        ends.push_back(kHeader.size() + high.size());
    }
    const struct {
        const char* name;
        int threads;
        bool cutHigh;
    } rows[] = {{"in step, HIGH", 0, true},     {"in step, LOW", 0, false},
                {"one reader, HIGH", 1, true},  {"one reader, LOW", 1, false},
                {"two readers, HIGH", 2, true}, {"two readers, LOW", 2, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Write(high, low);
        // Both files have records of the same sizes: cut inside record 3000, at a page.
        const off_t cut = static_cast<off_t>(ends[2999] / 4096 * 4096);
        std::size_t whole = 0;
        while (ends[whole] <= static_cast<std::size_t>(cut)) {
            ++whole;
        }
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ASSERT_EQ(OpenKadmulDatFile(High().c_str(), Low().c_str()), 1);
        StartKadmulReadAhead(row.threads);
        tPulseRecord pulse;
        std::size_t pairs = 0;
        bool inOrder = true;
        while (NactiPulzKadmulAhead(&pulse) == 1) {
            inOrder = inOrder && pulse.casImpulzu_ns == pairs * 1000 && pulse.delka == 20;
            ReleaseKadmulPulse(&pulse);
            if (++pairs == 10) {
                ASSERT_EQ(truncate((row.cutHigh ? High() : Low()).c_str(), cut), 0);
            }
        }
        CloseKadmulFile();
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(inOrder);
        // The record that the cut ran into is lost, and with it at most one before it (the
        // reader looks a few hundred bytes ahead).
        EXPECT_LE(pairs, whole);
        EXPECT_GE(pairs + 2, whole);
        EXPECT_EQ(err, std::string("Chyba cteni souboru ") + (row.cutHigh ? "HIGH" : "LOW") +
                           ": soubor se behem cteni zkratil\n");
    }
}

// A stop request ends a wait for input that does not come, whether the pairs are read in step
// (the read itself waits) or a reader thread is waited for.
TEST_F(ReadAheadFixture, AStopRequestEndsAWaitOnAStalledPipe) {
    alarm(20);  // a wait that never ends fails the test instead of holding the suite
    for (int threads : {0, 1, 2}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        const std::string highFifo = dir_ + "/high.fifo";
        const std::string lowFifo = dir_ + "/low.fifo";
        ASSERT_EQ(mkfifo(highFifo.c_str(), 0600), 0);
        ASSERT_EQ(mkfifo(lowFifo.c_str(), 0600), 0);
        std::atomic<bool> done{false};
        auto feed = [&done](std::string path) {
            const int fd = open(path.c_str(), O_WRONLY);
            const std::string text = kHeader + Pulse(1, 10) + Pulse(2, 300).substr(0, 600);
            EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            while (!done.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            close(fd);
        };
        std::thread feedHigh(feed, highFifo);
        std::thread feedLow(feed, lowFifo);

        testing::internal::CaptureStdout();
        ASSERT_EQ(OpenKadmulDatFile(highFifo.c_str(), lowFifo.c_str()), 1);
        StartKadmulReadAhead(threads);
        tPulseRecord pulse;
        ASSERT_EQ(NactiPulzKadmulAhead(&pulse), 1);
        EXPECT_EQ(pulse.delka, 10);
        ReleaseKadmulPulse(&pulse);
        std::thread stopper([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            KadmulStopWaiting();
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(NactiPulzKadmulAhead(&pulse), 0);
        const auto waited = std::chrono::steady_clock::now() - start;
        stopper.join();
        EXPECT_LT(waited, std::chrono::milliseconds(1200));
        EXPECT_EQ(CloseKadmulFile(), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout().find("Neshoduji"), std::string::npos);
        done.store(true);
        feedHigh.join();
        feedLow.join();
        std::remove(highFifo.c_str());
        std::remove(lowFifo.c_str());
    }
    alarm(0);
}

}  // namespace
