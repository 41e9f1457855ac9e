// The detector model: which pulses arrive when, with what light and shape.
//
// An organic scintillator sees gammas and neutrons from a source. Each pulse is a light pulse
// with a fast and a slow exponential component behind a common exponential rise; neutrons put
// more of their light into the slow component. Light is in keVee; the HIGH-branch pulse of a
// gamma with the mean slow share peaks at countsPerKev ADC counts per keVee, and every pulse's
// sample sum (noise-free, HIGH scale) is proportional to its light.
//
// Arrivals are a Poisson process in acquisition time (ns). A record starts at a trigger: the
// first arrival once the digitiser is armed. Every further arrival before the record's last
// sample lands in the same record (natural pile-up). After a record the digitiser stays dead
// until its pre-trigger buffer has filled again; arrivals in that gap are not recorded. Data
// losses are a Poisson process of their own (postponed while a record is being taken): every
// arrival while a loss lasts is counted as lost (there may be none), and the loss is reported
// before the next recorded pulse, between the time stamps of its neighbours.
#pragma once

#include <cstdint>
#include <vector>

#include "sim_options.h"
#include "sim_random.h"

enum class SimPopulation { Gamma, Neutron };

struct SimPulse {
    double onset;      // position of the pulse start, in samples from the record's first sample
    double lightKev;   // electron-equivalent energy deposited
    double slowShare;  // share of the light in the slow component
    SimPopulation population;
    bool forced;  // an extra pulse added by --pileup-share
};

struct SimRecord {
    double timeNs = 0.0;           // arrival of the triggering pulse (the record's time stamp)
    std::vector<SimPulse> pulses;  // [0] is the triggering pulse, the rest pile up on it
    bool loss = false;             // a data loss precedes this record
    std::uint64_t lostPulses = 0;
    double lossBeginNs = 0.0;
    double lossEndNs = 0.0;
};

// Constants of the pulse shape, derived once from the options.
struct SimShape {
    double riseSamples;
    double fastSamples;
    double slowSamples;
    double riseStep;  // e^(-1/tau) per sample, for the three time constants
    double fastStep;
    double slowStep;
    double scale;  // sample sum per keVee (HIGH scale), see the module comment
    int peakSpan;  // samples after its start within which every pulse has its peak
};

SimShape SimMakeShape(const SimOptions& options);

// Draws the sequence of records.
class SimEventSource {
public:
    explicit SimEventSource(const SimOptions& options);
    void Next(SimRecord* record);

private:
    SimPulse DrawPulse(SimRandom* rng, double onset, bool forced);
    double DrawLight(SimRandom* rng, SimPopulation population);

    const SimOptions& o_;
    SimRandom arrivals_;
    SimRandom pulses_;
    SimRandom forced_;
    double meanGapNs_;
    double nextArrivalNs_;
    double nextLossNs_;
};

// Adds the noise-free HIGH-scale waveform of `pulse` to signal[0 .. samples - 1].
void SimAddPulse(const SimShape& shape, const SimPulse& pulse, double* signal, int samples);

// The largest of signal[] where `pulse` can have its peak (0 when none is positive).
double SimPeak(const SimShape& shape, const SimPulse& pulse, const double* signal, int samples);
