// Random numbers for the simulator, the same on every machine and library version.
//
// xoshiro256** streams seeded through splitmix64; uniform, exponential and normal variates are
// derived here (not by <random>, whose distributions differ between library versions). Each
// concern of the model draws from a stream of its own, so that changing, say, the noise level
// leaves the simulated events (and the truth file) unchanged.
#pragma once

#include <cstdint>

class SimRandom {
public:
    // Stream `stream` of the run seeded with `seed`.
    SimRandom(std::uint64_t seed, std::uint64_t stream);

    std::uint64_t Next() {
        const std::uint64_t result = Rotl(s_[1] * 5, 7) * 9;
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = Rotl(s_[3], 45);
        return result;
    }

    // Uniform on [0, 1), 53 random bits.
    double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

    // Exponential with the given mean.
    double Exponential(double mean);

    // Standard normal (Marsaglia's polar method), exact to double rounding.
    double Normal();

private:
    static std::uint64_t Rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

    std::uint64_t s_[4];
    double spare_ = 0.0;
    bool hasSpare_ = false;
};

// Fast approximate standard normal for the per-sample white noise: a piecewise-linear inverse
// of the normal distribution over 4096 equal-probability slices, scaled to unit variance. It is
// exact in mean and variance and cut off at about 3.7 sigma, which is far below what shows on
// an ADC with a few counts of noise.
class SimNoiseTable {
public:
    SimNoiseTable();

    // A normal variate from 32 random bits.
    float FromBits(std::uint32_t bits) const {
        const std::uint32_t slice = bits >> 20;
        const float frac = static_cast<float>(bits & 0xFFFFFu) * 0x1.0p-20f;
        return base_[slice] + frac * step_[slice];
    }

private:
    static constexpr int kSlices = 4096;
    float base_[kSlices];
    float step_[kSlices];
};
