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
    : o_(o),
      noise_(o.seed, kStreamNoise),
      drift_(o.seed, kStreamDrift),
      highNoise_(o.samples),
      lowNoise_(o.samples) {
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
    // The noise first (the generator is sequential), then the branches in a loop that the
    // compiler can vectorise.
    for (int i = 0; i < o_.samples; ++i) {
        const std::uint64_t bits = noise_.Next();
        highNoise_[i] = table_.FromBits(static_cast<std::uint32_t>(bits >> 32));
        lowNoise_[i] = table_.FromBits(static_cast<std::uint32_t>(bits));
    }
    high[0] = AdcCode(highLevel + signal[0] + highNoise * highNoise_[0]);
    low[0] = AdcCode(lowLevel + lowNoise * lowNoise_[0]);  // before the pulse in the LOW branch
    for (int i = 1; i < o_.samples; ++i) {
        high[i] = AdcCode(highLevel + signal[i] + highNoise * highNoise_[i]);
        low[i] = AdcCode(lowLevel + gain * signal[i - 1] + lowNoise * lowNoise_[i]);
    }
}
