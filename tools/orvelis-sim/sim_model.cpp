#include "sim_model.h"

#include <cmath>
#include <limits>

#include "sim_math.h"

namespace {

// Random stream numbers: one per concern of the model.
constexpr std::uint64_t kStreamArrivals = 1;
constexpr std::uint64_t kStreamPulses = 2;
constexpr std::uint64_t kStreamForced = 3;

// The Compton-like shoulder rises towards its edge with a density of 1 + kShoulderRise x^2.
constexpr double kShoulderRise = 2.0;

// A component is followed for this many time constants (e^-75 is below 1e-32).
constexpr double kComponentSpan = 75.0;

// Unit-light pulse (sample sum 1) at time t samples after its start.
double UnitPulse(const SimShape& s, double slowShare, double t) {
    const double rise = SimExp(-t / s.riseSamples);
    const double fast = (SimExp(-t / s.fastSamples) - rise) / (s.fastSamples - s.riseSamples);
    const double slow = (SimExp(-t / s.slowSamples) - rise) / (s.slowSamples - s.riseSamples);
    return (1.0 - slowShare) * fast + slowShare * slow;
}

// Peak of the unit-light pulse: a coarse scan, then a ternary search around the best point.
double UnitPeak(const SimShape& s, double slowShare) {
    const int steps = 4000;
    const double span = 10.0 * s.fastSamples;
    const double dt = span / steps;
    int best = 0;
    double bestValue = 0.0;
    for (int i = 1; i <= steps; ++i) {
        const double v = UnitPulse(s, slowShare, i * dt);
        if (v > bestValue) {
            bestValue = v;
            best = i;
        }
    }
    double lo = (best - 1) * dt;
    double hi = (best + 1) * dt;
    for (int i = 0; i < 100; ++i) {
        const double a = lo + (hi - lo) / 3.0;
        const double b = hi - (hi - lo) / 3.0;
        if (UnitPulse(s, slowShare, a) < UnitPulse(s, slowShare, b)) {
            lo = a;
        } else {
            hi = b;
        }
    }
    return UnitPulse(s, slowShare, 0.5 * (lo + hi));
}

void AddComponent(double coefficient, double tau, double step, int first, double t0, double* signal,
                  int samples) {
    const double span = tau * kComponentSpan;
    const int room = samples - first;
    const int count = span < room ? static_cast<int>(std::ceil(span)) : room;
    double e = coefficient * SimExp(-t0 / tau);
    for (int i = first; i < first + count; ++i) {
        signal[i] += e;
        e *= step;
    }
}

}  // namespace

SimShape SimMakeShape(const SimOptions& o) {
    SimShape s{};
    s.riseSamples = o.riseNs / o.periodNs;
    s.fastSamples = o.fastNs / o.periodNs;
    s.slowSamples = o.slowNs / o.periodNs;
    s.riseStep = SimExp(-1.0 / s.riseSamples);
    s.fastStep = SimExp(-1.0 / s.fastSamples);
    s.slowStep = SimExp(-1.0 / s.slowSamples);
    s.scale = o.countsPerKev / UnitPeak(s, o.gammaSlow);
    // Each component peaks at tau tr / (tau - tr) ln(tau / tr), the later the longer its decay;
    // past the slow component's peak both fall, so the pulse's peak lies before it.
    const double slowPeak = s.slowSamples * s.riseSamples / (s.slowSamples - s.riseSamples) *
                            SimLog(s.slowSamples / s.riseSamples);
    s.peakSpan = slowPeak < o.samples ? static_cast<int>(std::ceil(slowPeak)) + 2 : o.samples;
    return s;
}

double SimPeak(const SimShape& s, const SimPulse& p, const double* signal, int samples) {
    double peak = 0.0;
    if (!(p.onset >= 0.0 && p.onset < samples)) {
        return peak;
    }
    const int first = static_cast<int>(p.onset);
    const int end = samples - first > s.peakSpan ? first + s.peakSpan : samples;
    for (int i = first; i < end; ++i) {
        peak = signal[i] > peak ? signal[i] : peak;
    }
    return peak;
}

void SimAddPulse(const SimShape& s, const SimPulse& p, double* signal, int samples) {
    if (!(p.onset < samples) || !(p.onset >= 0.0)) {
        return;
    }
    const double firstD = std::ceil(p.onset);
    if (!(firstD < samples)) {
        return;
    }
    const int first = static_cast<int>(firstD);
    const double t0 = firstD - p.onset;
    const double light = s.scale * p.lightKev;
    const double fast = light * (1.0 - p.slowShare) / (s.fastSamples - s.riseSamples);
    const double slow = light * p.slowShare / (s.slowSamples - s.riseSamples);
    AddComponent(fast, s.fastSamples, s.fastStep, first, t0, signal, samples);
    AddComponent(slow, s.slowSamples, s.slowStep, first, t0, signal, samples);
    AddComponent(-(fast + slow), s.riseSamples, s.riseStep, first, t0, signal, samples);
}

SimEventSource::SimEventSource(const SimOptions& o)
    : o_(o),
      arrivals_(o.seed, kStreamArrivals),
      pulses_(o.seed, kStreamPulses),
      forced_(o.seed, kStreamForced),
      meanGapNs_(1e9 / o.rateHz) {
    nextArrivalNs_ = arrivals_.Exponential(meanGapNs_);
    nextLossNs_ = o.lossRateHz > 0.0 ? arrivals_.Exponential(1e9 / o.lossRateHz)
                                     : std::numeric_limits<double>::infinity();
}

double SimEventSource::DrawLight(SimRandom* rng, SimPopulation population) {
    const bool gamma = population == SimPopulation::Gamma;
    const double edge = gamma ? o_.gammaEdgeKev : o_.neutronEdgeKev;
    const double edgeShare = gamma ? o_.gammaEdgeShare : o_.neutronEdgeShare;
    const double slope = gamma ? o_.gammaSlopeKev : o_.neutronSlopeKev;
    for (;;) {
        if (rng->Uniform() < o_.overShare) {
            return o_.overMinKev + rng->Uniform() * (o_.overMaxKev - o_.overMinKev);
        }
        double e = 0.0;
        if (rng->Uniform() < edgeShare) {
            // Shoulder: density 1 + a x^2 on [0, 1] as a mixture of a flat part and the
            // largest of three uniforms (density 3 x^2), smeared by the resolution.
            double x = 0.0;
            if (rng->Uniform() < 1.0 / (1.0 + kShoulderRise / 3.0)) {
                x = rng->Uniform();
            } else {
                const double a = rng->Uniform();
                const double b = rng->Uniform();
                const double c = rng->Uniform();
                x = a > b ? (a > c ? a : c) : (b > c ? b : c);
            }
            e = x * edge;
            e += o_.resolution * std::sqrt(1000.0 * (e > 0.0 ? e : 0.0)) * rng->Normal();
        } else {
            e = o_.thresholdKev + rng->Exponential(slope);
        }
        if (e >= o_.thresholdKev) {
            return e;
        }
    }
}

SimPulse SimEventSource::DrawPulse(SimRandom* rng, double onset, bool forced) {
    SimPulse p{};
    p.onset = onset;
    p.forced = forced;
    p.population = rng->Uniform() < o_.neutronShare ? SimPopulation::Neutron : SimPopulation::Gamma;
    p.lightKev = DrawLight(rng, p.population);
    // Photon statistics: the spread of the slow share falls as 1/sqrt(light).
    const double mean = p.population == SimPopulation::Gamma ? o_.gammaSlow : o_.neutronSlow;
    const double sigma = o_.slowSpread * std::sqrt(1000.0 / p.lightKev);
    const double share = mean + sigma * rng->Normal();
    p.slowShare = share > 0.0 ? (share < 1.0 ? share : 1.0) : 0.0;
    return p;
}

void SimEventSource::Next(SimRecord* r) {
    const double dt = o_.periodNs;
    double t = nextArrivalNs_;
    r->pulses.clear();
    r->loss = false;
    if (nextLossNs_ <= t) {
        r->loss = true;
        r->lossBeginNs = nextLossNs_;
        r->lossEndNs = nextLossNs_ + arrivals_.Exponential(o_.lossMs * 1e6);
        r->lostPulses = 0;
        while (t < r->lossEndNs) {
            ++r->lostPulses;
            t += arrivals_.Exponential(meanGapNs_);
        }
        nextLossNs_ = r->lossEndNs + arrivals_.Exponential(1e9 / o_.lossRateHz);
    }
    r->timeNs = t;
    const double onset = o_.pretrigger + arrivals_.Uniform();
    const double firstSampleNs = t - onset * dt;
    const double recordEndNs = firstSampleNs + o_.samples * dt;
    r->pulses.push_back(DrawPulse(&pulses_, onset, false));
    t += arrivals_.Exponential(meanGapNs_);
    while (t < recordEndNs) {
        r->pulses.push_back(DrawPulse(&pulses_, (t - firstSampleNs) / dt, false));
        t += arrivals_.Exponential(meanGapNs_);
    }
    const double rearmNs = recordEndNs + o_.pretrigger * dt;
    while (t < rearmNs) {
        t += arrivals_.Exponential(meanGapNs_);
    }
    nextArrivalNs_ = t;
    if (nextLossNs_ < rearmNs) {
        nextLossNs_ = rearmNs;  // a loss cannot start while a record is being taken
    }
    // The forced pile-up has a stream of its own, so the natural events do not depend on it.
    const bool force = forced_.Uniform() < o_.pileupShare;
    const double where = forced_.Uniform();
    if (force) {
        r->pulses.push_back(DrawPulse(&forced_, onset + where * (o_.samples - onset), true));
    }
}
