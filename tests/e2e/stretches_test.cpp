// Pairs cut into stretches at awkward places: every run on stretches leaves what the one-thread
// run leaves (status, standard error, the reader's messages, every file), whatever the stretch
// size, the batch size and the number of workers.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const std::string kHeader = "stretch fixture\nline two\n\n\n\n";

std::string Hex(int v) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X\n", v);
    return hex;
}

// One pulse pair's samples: HIGH on a baseline of 100 with a peak, LOW one sample later on a
// baseline of 50, ten times as high (saturated at 4095); `plateau` samples of the LOW branch
// lie in the calibration window (3600 against 360).
struct Pulse {
    std::vector<int> high;
    std::vector<int> low;
};

Pulse MakePulse(int length, int peak, int plateau) {
    Pulse p{std::vector<int>(static_cast<std::size_t>(length), 100),
            std::vector<int>(static_cast<std::size_t>(length), 50)};
    for (int i = 10; i < length; ++i) {
        const int above = i < 10 + plateau ? 360 : peak * 40 / (i - 5);
        p.high[static_cast<std::size_t>(i)] = 100 + above;
        if (i + 1 < length) {
            const int amplified = 50 + (i < 10 + plateau ? 3550 : 10 * above);
            p.low[static_cast<std::size_t>(i + 1)] = amplified > 4095 ? 4095 : amplified;
        }
    }
    return p;
}

std::string Record(unsigned long long time, const std::vector<int>& samples,
                   const std::string& block = "", std::size_t blockAt = 0) {
    std::string s = "#time_[ns] " + std::to_string(time) + "\n";
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (!block.empty() && i == blockAt) {
            s += block;
        }
        s += Hex(samples[i]);
    }
    return s + "\n";
}

std::string Loss(int lost, unsigned long long begin, unsigned long long end) {
    return "#lost_impulses " + std::to_string(lost) + "\n#begin " + std::to_string(begin) +
           "\n#end " + std::to_string(end) + "\n\n";
}

// What a case may put into the pair besides plain pulses.
struct Shape {
    int pulses = 30;
    int plateau = 0;         // usable LOW samples per pulse
    bool losses = false;     // loss records before every fifth pulse
    bool blocks = false;     // a `#b` block inside every third pulse
    std::string falseCut;    // a `#b` block whose skipped lines hold "\n\n#t" (every 4th)
    int garbageBefore = -1;  // a line that is no record before this HIGH pulse
    int lowLossAt = -1;      // a LOW loss record opposite this HIGH pulse
    bool sameTimes = false;  // every pulse with the same time stamp
    bool lowTimesDiffer = false;
    std::string tail;  // what both files end with after the last pulse record
};

std::pair<std::string, std::string> MakePair(const Shape& shape) {
    std::string high = kHeader;
    std::string low = kHeader;
    for (int k = 0; k < shape.pulses; ++k) {
        const unsigned long long t = shape.sameTimes ? 5000000ull : 1000000ull * (k + 1);
        if (shape.losses && k % 5 == 2) {
            const std::string loss = Loss(k, t - 500000, t - 100000);
            high += loss;
            low += loss;
        }
        if (k == shape.garbageBefore) {
            high += "XYZ\n";
        }
        if (k == shape.lowLossAt) {
            low += Loss(1, t - 300000, t - 200000);
        }
        const Pulse p = MakePulse(40 + (k * 37) % 260, 600 + (k * 53) % 500, shape.plateau);
        std::string block;
        if (shape.blocks && k % 3 == 1) {
            block = "#b\nignored 1\nignored 2\nignored 3\n";
        }
        if (!shape.falseCut.empty() && k % 4 == 3) {
            block = shape.falseCut;
        }
        high += Record(t, p.high, block, 7);
        low += Record(shape.lowTimesDiffer ? t + 1 : t, p.low, block, 9);
    }
    return {high + shape.tail, low + shape.tail};
}

// The reader's messages on standard output, in order (the rest of it repaints by the clock).
std::string ReaderMessages(const std::string& out) {
    std::string kept;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        end = end == std::string::npos ? out.size() : end + 1;
        const std::string line = out.substr(at, end - at);
        if (line.rfind("!!!", 0) == 0 || line.find("Neshoduji") != std::string::npos ||
            line.find("Chyba") != std::string::npos || line.find("radek obsahuje") == 0) {
            kept += line;
        }
        at = end;
    }
    return kept;
}

// Stretch sizes from a few bytes (most stretches without a cut of their own, one pulse each)
// to more than the file, batches of one pulse and more, two to nine workers (a stretch of more
// batches than a worker has waits for each to be given back), and workers whose foreseen
// decisions are all wrong (the main thread analyses every pulse again).
const std::vector<StretchPlan> kPlans = {
    {2, "37", "1"},      {5, "400", "2"}, {9, "1500", "256"},     {4, "3000", "5"},
    {3, "1000000", "7"}, {8, "700", "1"}, {4, "2000", "4", true},
};

Shape With(void (*set)(Shape& s)) {
    Shape s;
    set(s);
    return s;
}

struct Case {
    const char* name;
    Shape shape;
    std::vector<std::string> extraArgs;
};

void ExpectSameOnStretches(const Case& c) {
    SCOPED_TRACE(c.name);
    const auto [high, low] = MakePair(c.shape);
    RunSpec job;
    job.args = {"-f", "in1.dat", "-d", "in2.dat", "-o", "out", "-b", "4"};
    job.args.insert(job.args.end(), c.extraArgs.begin(), c.extraArgs.end());
    job.files = {{"in1.dat", high}, {"in2.dat", low}};
    RunSpec one = job;
    one.env = {"ORVELIS_THREADS=1"};
    const RunResult first = RunProgram(one);
    ASSERT_TRUE(first.Has("out_statistics.txt"));
    for (const StretchPlan& plan : kPlans) {
        RunSpec cut = job;
        cut.env = StretchEnv(plan);
        const RunResult r = RunProgram(cut);
        const std::string trace = std::string("threads ") + std::to_string(plan.threads) +
                                  ", stretch bytes " + plan.bytes + ", batch " + plan.batchPulses;
        EXPECT_EQ(r.status, first.status) << trace;
        EXPECT_EQ(r.err, first.err) << trace;
        EXPECT_EQ(ReaderMessages(r.out), ReaderMessages(first.out)) << trace;
        for (const char* name :
             {"out_statistics.txt", "out_Eamp.csv", "out_Eint.csv", "out_superponovanePulzy.csv",
              "out_parametrySuperpozic.csv", "out_selectedImpulses.dat"}) {
            EXPECT_EQ(r.Has(name), first.Has(name)) << name << ", " << trace;
            EXPECT_TRUE(r.File(name) == first.File(name)) << name << " differs, " << trace;
        }
    }
}

TEST(Stretches, EveryCutGivesTheOneThreadRun) {
    const Case cases[] = {
        {"loss records and #b blocks at every place",
         With([](Shape& s) {
             s.losses = true;
             s.blocks = true;
         }),
         {"-k", "10"}},
        {"calibration that completes some stretches after it starts",
         With([](Shape& s) {
             s.pulses = 40;
             s.plateau = 70;
             s.losses = true;
         }),
         {}},
        {"a format error in the last stretch",
         With([](Shape& s) {
             s.blocks = true;
             s.garbageBefore = 27;
         }),
         {"-k", "10"}},
        {"a format error early", With([](Shape& s) { s.garbageBefore = 4; }), {"-k", "10"}},
        {"the pulse limit inside a stretch",
         With([](Shape& s) {
             s.losses = true;
             s.blocks = true;
         }),
         {"-k", "10", "-p", "13"}},
        {"the pulse limit while calibrating",
         With([](Shape& s) {
             s.pulses = 40;
             s.plateau = 70;
         }),
         {"-p", "21"}},
        {"an empty line and a time line skipped in #b blocks (false cuts)",
         With([](Shape& s) { s.falseCut = "#b\n\n#time_[ns] 12\n1\n"; }),
         {"-k", "10"}},
        {"a false cut that looks like the end of a loss record",
         With([](Shape& s) {
             s.losses = true;
             s.falseCut = "#b\n#end 4\n\n#time_[ns] 13\n";
         }),
         {"-k", "10"}},
        {"every pulse with the same time stamp",
         With([](Shape& s) {
             s.losses = true;
             s.sameTimes = true;
         }),
         {"-k", "10"}},
        {"LOW time stamps that differ from HIGH",
         With([](Shape& s) { s.lowTimesDiffer = true; }),
         {"-k", "10"}},
        {"a LOW loss record opposite a HIGH pulse",
         With([](Shape& s) { s.lowLossAt = 17; }),
         {"-k", "10"}},
        {"pile-up detection and the export",
         With([](Shape& s) {
             s.pulses = 40;
             s.plateau = 70;
             s.blocks = true;
         }),
         {"-t", "500", "-v", "2500", "-c", "0000409500009999", "-x", "1"}},
        {"an unknown method", With([](Shape& s) { s.pulses = 12; }), {"-k", "10", "-m", "3"}},
        {"files whose last two bytes start a pulse record (a cut at the very end)",
         With([](Shape& s) { s.tail = "#t"; }),
         {"-k", "10"}},
        {"files that end inside the pattern of a cut",
         With([](Shape& s) {
             s.losses = true;
             s.tail = "#";
         }),
         {"-k", "10"}},
    };
    for (const Case& c : cases) {
        ExpectSameOnStretches(c);
    }
}

TEST(Stretches, AnEmptyPulseSectionAndAPulseAlone) {
    for (int pulses : {0, 1, 2}) {
        Shape shape;
        shape.pulses = pulses;
        const std::string name = std::to_string(pulses) + " pulses";
        ExpectSameOnStretches({name.c_str(), shape, {"-k", "10"}});
    }
}

}  // namespace
