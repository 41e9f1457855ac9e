#include "sim_digitiser.h"

#include <cmath>

#include "sim_math.h"

namespace {

constexpr std::uint64_t kStreamNoise = 4;
constexpr std::uint64_t kStreamDrift = 5;

// Round to the nearest ADC code and clip to the converter's range (NaN reads as 0).
inline std::uint16_t AdcCode(double x) {
    const double clipped = x > 0.0 ? (x < kSimAdcMax ? x : kSimAdcMax) : 0.0;
    return static_cast<std::uint16_t>(clipped + 0.5);
}

}  // namespace

SimDigitiser::SimDigitiser(const SimOptions& o)
    : o_(o), noise_(o.seed, kStreamNoise), drift_(o.seed, kStreamDrift) {
    highWander_ = o.highDrift * drift_.Normal();
    lowWander_ = o.lowDrift * drift_.Normal();
}

void SimDigitiser::Drift(double timeNs) {
    const double elapsedS = (timeNs - lastNs_) * 1e-9;
    lastNs_ = timeNs;
    const double keep = SimExp(-elapsedS / o_.driftS);
    const double fresh = std::sqrt(1.0 - keep * keep);
    highWander_ = keep * highWander_ + fresh * o_.highDrift * drift_.Normal();
    lowWander_ = keep * lowWander_ + fresh * o_.lowDrift * drift_.Normal();
}

void SimDigitiser::Digitise(double timeNs, const double* signal, std::uint16_t* high,
                            std::uint16_t* low) {
    Drift(timeNs);
    const double highLevel = o_.highBaseline + highWander_;
    const double lowLevel = o_.lowBaseline + lowWander_;
    const double highNoise = o_.highNoise;
    const double lowNoise = o_.lowNoise;
    const double gain = o_.gain;
    double previous = 0.0;  // HIGH-scale signal one sample before, for the LOW branch
    for (int i = 0; i < o_.samples; ++i) {
        const std::uint64_t bits = noise_.Next();
        const double h = highLevel + signal[i] +
                         highNoise * table_.FromBits(static_cast<std::uint32_t>(bits >> 32));
        const double l = lowLevel + gain * previous +
                         lowNoise * table_.FromBits(static_cast<std::uint32_t>(bits));
        high[i] = AdcCode(h);
        low[i] = AdcCode(l);
        previous = signal[i];
    }
}
