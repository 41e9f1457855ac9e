// orvelis-sim: writes a HIGH/LOW pair of pulse files from a detector model, and a truth file.
//
// The pair is what the digitiser of a two-branch preamplifier would have written for a
// scintillator seeing gammas and neutrons; the truth file says, per pulse record, what was
// simulated, so that a processing run can be checked against it. A given seed and option set
// gives byte-identical files on every machine.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim_digitiser.h"
#include "sim_model.h"
#include "sim_options.h"
#include "sim_output.h"
#include "sim_random.h"

namespace {

// The event model draws from streams 1 to 3 and the digitiser from 4 and 5, all with the same
// seed, so this number must differ from those. With a generator of its own, the block draws leave
// arrivals, pulse shapes and noise as they are when --block-share changes.
constexpr std::uint64_t kStreamBlocks = 6;

// Nanoseconds as the files carry them: truncated to a whole number (times are never negative).
std::uint64_t WholeNs(double ns) {
    // The negated test also catches NaN, which compares false with everything and so becomes 0.
    if (!(ns > 0.0)) {
        return 0;
    }
    // Converting a double beyond the 64-bit range is undefined, so the limit sits a little below
    // 2^64 (about 1.845e19) and larger times saturate. In range the fraction is dropped: 1234.9
    // becomes 1234.
    return ns < 1.8e19 ? static_cast<std::uint64_t>(ns) : UINT64_MAX;
}

// The two files differ here only in the branch line. The buffers are local, but the returned
// vector holds string copies of them. %g keeps six significant digits, so a gain of 12.3456789 is
// shown as 12.3457.
std::vector<std::string> HeaderLines(const SimOptions& o, const char* branch) {
    char line[4][128];
    std::snprintf(line[0], sizeof line[0], "branch %s", branch);
    std::snprintf(line[1], sizeof line[1], "seed %llu", static_cast<unsigned long long>(o.seed));
    std::snprintf(line[2], sizeof line[2],
                  "sample_period_[ns] %g  record_samples %d  pretrigger %d", o.periodNs, o.samples,
                  o.pretrigger);
    std::snprintf(line[3], sizeof line[3], "gain_ratio %g  (LOW sample i+1 = gain x HIGH sample i)",
                  o.gain);
    return {"ORVELIS-SIM simulated pulse file", line[0], line[1], line[2], line[3]};
}

// Sums for the closing summary. A loss event adds one to losses and its missed arrivals, possibly
// none, to lost; blocks counts both files together.
struct Totals {
    std::uint64_t gammas = 0;
    std::uint64_t neutrons = 0;
    std::uint64_t pileups = 0;
    std::uint64_t losses = 0;
    std::uint64_t lost = 0;
    std::uint64_t blocks = 0;
};

// One truth row: the triggering pulse and what piled up on it.
void TruthRow(SimOutFile* truth, std::uint64_t index, std::uint64_t timeNs, const SimRecord& r,
              double amplitude, double periodNs) {
    const SimPulse& p = r.pulses[0];
    const SimPulse* first = nullptr;  // the earliest extra pulse
    for (std::size_t k = 1; k < r.pulses.size(); ++k) {
        // Natural pile-up is listed in time order, but a forced pulse is appended last wherever
        // its onset lies, so the earliest has to be searched for.
        if (first == nullptr || r.pulses[k].onset < first->onset) {
            first = &r.pulses[k];
        }
    }
    char row[256];
    // Onsets are in samples, so their difference times the period gives the delay: 20.25 and 32.75
    // at 4 ns give 50.0. Without an extra pulse the last four columns are all zero.
    std::snprintf(row, sizeof row, "%llu,%llu,%s,%.3f,%.3f,%.5f,%d,%d,%.1f,%.3f\n",
                  static_cast<unsigned long long>(index), static_cast<unsigned long long>(timeNs),
                  p.population == SimPopulation::Gamma ? "gamma" : "neutron", p.lightKev, amplitude,
                  p.slowShare, first != nullptr ? 1 : 0, static_cast<int>(r.pulses.size() - 1),
                  first != nullptr ? (first->onset - p.onset) * periodNs : 0.0,
                  first != nullptr ? first->lightKev : 0.0);
    truth->Text(row);
}

// Returns 0 on success and 1 when a file cannot be opened or closed properly. The event source and
// the digitiser keep references to the options, which must outlive them. Both also carry state
// from one record to the next, so records have to be produced strictly in order.
int Run(const SimOptions& o) {
    SimOutFile high;
    SimOutFile low;
    SimOutFile truth;
    if (!high.Open(o.highPath) || !low.Open(o.lowPath) || !truth.Open(o.truthPath)) {
        return 1;
    }
    high.Header(HeaderLines(o, "HIGH"));
    low.Header(HeaderLines(o, "LOW"));
    truth.Text(
        "index,time_ns,population,energy_kevee,amplitude,slow_share,pileup,extra_pulses,"
        "pileup_delay_ns,pileup_energy_kevee\n");

    const SimShape shape = SimMakeShape(o);
    SimEventSource source(o);
    SimDigitiser digitiser(o);
    SimRandom blocks(o.seed, kStreamBlocks);
    std::vector<double> signal(o.samples);
    std::vector<std::uint16_t> highCodes(o.samples);
    std::vector<std::uint16_t> lowCodes(o.samples);
    SimRecord record;
    Totals totals;
    double lastNs = 0.0;

    for (std::uint64_t index = 0; index < o.pulses; ++index) {
        source.Next(&record);
        // The model reports a loss together with the first record after it, so the loss goes out
        // before that pulse, and identically to both files.
        if (record.loss) {
            const std::uint64_t begin = WholeNs(record.lossBeginNs);
            const std::uint64_t end = WholeNs(record.lossEndNs);
            high.Loss(record.lostPulses, begin, end);
            low.Loss(record.lostPulses, begin, end);
            ++totals.losses;
            totals.lost += record.lostPulses;
        }
        // SimAddPulse adds to the buffer, so the previous record's waveform must be cleared first.
        std::fill(signal.begin(), signal.end(), 0.0);
        SimAddPulse(shape, record.pulses[0], signal.data(), o.samples);
        // Taken before the extra pulses are added, so the truth amplitude is that of the
        // triggering pulse alone, without baseline or noise.
        const double amplitude = SimPeak(shape, record.pulses[0], signal.data(), o.samples);
        for (std::size_t k = 1; k < record.pulses.size(); ++k) {
            SimAddPulse(shape, record.pulses[k], signal.data(), o.samples);
        }
        digitiser.Digitise(record.timeNs, signal.data(), highCodes.data(), lowCodes.data());

        // Each file has its own transfer buffers, so their "#b" blocks fall independently.
        int blockAt[2];
        for (int& at : blockAt) {
            // Both numbers are drawn even when there is no block, so each file uses two draws per
            // record and the sequence stays aligned whatever the share is.
            const bool hasBlock = blocks.Uniform() < o.blockShare;
            const double where = blocks.Uniform();
            // The position starts at 1, never before the first sample; -1 means no block. With 100
            // samples and a draw of 0.5, 0.5 * 99 is cut to 49 and the block goes to 50.
            at = hasBlock ? 1 + static_cast<int>(where * (o.samples - 1)) : -1;
            totals.blocks += hasBlock ? 1 : 0;
        }
        const std::uint64_t timeNs = WholeNs(record.timeNs);
        high.Pulse(timeNs, highCodes.data(), o.samples, blockAt[0], totals.blocks);
        low.Pulse(timeNs, lowCodes.data(), o.samples, blockAt[1], totals.blocks);
        TruthRow(&truth, index, timeNs, record, amplitude, o.periodNs);

        totals.gammas += record.pulses[0].population == SimPopulation::Gamma ? 1 : 0;
        totals.neutrons += record.pulses[0].population == SimPopulation::Neutron ? 1 : 0;
        totals.pileups += record.pulses.size() > 1 ? 1 : 0;
        lastNs = record.timeNs;
    }
    const std::uint64_t highBytes = high.Bytes();
    const std::uint64_t lowBytes = low.Bytes();
    // The single & is deliberate: && would skip the remaining Close calls after the first failure.
    const bool ok = high.Close() & low.Close() & truth.Close();
    if (!ok) {
        return 1;
    }
    if (!o.quiet) {
        std::printf(
            "orvelis-sim: %llu pulse records (%llu gamma, %llu neutron), %llu with pile-up, "
            "%llu loss records (%llu pulses lost), %llu \"#b\" blocks\n",
            static_cast<unsigned long long>(o.pulses),
            static_cast<unsigned long long>(totals.gammas),
            static_cast<unsigned long long>(totals.neutrons),
            static_cast<unsigned long long>(totals.pileups),
            static_cast<unsigned long long>(totals.losses),
            static_cast<unsigned long long>(totals.lost),
            static_cast<unsigned long long>(totals.blocks));
        std::printf("orvelis-sim: %.6f s of acquisition; %s %llu bytes, %s %llu bytes, truth %s\n",
                    lastNs * 1e-9, o.highPath.c_str(), static_cast<unsigned long long>(highBytes),
                    o.lowPath.c_str(), static_cast<unsigned long long>(lowBytes),
                    o.truthPath.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    SimOptions options;
    const int parsed = SimParseOptions(argc, argv, &options);
    // Exit codes: 0 after the help text or a finished run, 1 for a file failure in Run, 2 for a
    // bad command line.
    if (parsed == 1) {
        return 0;
    }
    if (parsed != 0) {
        return 2;
    }
    return Run(options);
}
