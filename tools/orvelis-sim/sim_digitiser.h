// The two preamplifier branches and the ADC.
//
// The HIGH branch carries the pulse as it is; the LOW branch carries it multiplied by the gain
// ratio and one sample later, so that LOW sample i + 1 belongs with HIGH sample i. Each branch
// adds its own baseline level, a slow baseline drift (an Ornstein-Uhlenbeck wander in
// acquisition time, constant within a record) and white Gaussian noise, and is then rounded to
// whole ADC counts and clipped to 0 .. 4095, so that large pulses saturate the LOW branch and
// the largest the HIGH branch too.
#pragma once

#include <cstdint>
#include <vector>

#include "sim_options.h"
#include "sim_random.h"

constexpr int kSimAdcMax = 4095;

class SimDigitiser {
public:
    explicit SimDigitiser(const SimOptions& options);

    // signal[0 .. samples - 1]: the noise-free HIGH-scale waveform of the record taken at
    // timeNs. Fills high[] and low[] with ADC codes.
    void Digitise(double timeNs, const double* signal, std::uint16_t* high, std::uint16_t* low);

private:
    void Drift(double timeNs);

    const SimOptions& o_;
    SimRandom noise_;
    SimRandom drift_;
    SimNoiseTable table_;
    std::vector<float> highNoise_;  // unit-variance noise of the record being digitised
    std::vector<float> lowNoise_;
    double lastNs_ = 0.0;
    double highWander_;
    double lowWander_;
};
