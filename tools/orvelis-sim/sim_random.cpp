/*
 * Derives exponential and normal variates from the generator's uniform numbers and builds the
 * table behind the fast noise. The constructor spreads seed and stream number over the four state
 * words that Next advances. Exponential and Normal draw through Uniform, so each call moves the
 * stream on, except when Normal returns the value it kept from the previous pair. SimNoiseTable
 * needs no random stream: it computes its slices from InverseNormal once and FromBits only reads
 * them.
 */
#include "sim_random.h"

#include <cmath>

#include "sim_math.h"

namespace {

std::uint64_t SplitMix64(std::uint64_t* state) {
    std::uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Inverse of the standard normal distribution function (Acklam's rational approximation,
// relative error below 1.2e-9), for 0 < p < 1.
double InverseNormal(double p) {
    static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,
                               -2.759285104469687e+02, 1.383577518672690e+02,
                               -3.066479806614716e+01, 2.506628277459239e+00};
    static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02,
                               -1.556989798598866e+02, 6.680131188771972e+01,
                               -1.328068155288572e+01};
    static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01,
                               -2.400758277161838e+00, -2.549732539343734e+00,
                               4.374664141464968e+00,  2.938163982698783e+00};
    static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                               3.754408661907416e+00};
    const double pLow = 0.02425;
    // The tails use a fit in sqrt(-2 ln p), the middle one in p - 0.5. The upper tail is evaluated
    // at 1 - p and negated.
    if (p < pLow || p > 1.0 - pLow) {
        const double q = std::sqrt(-2.0 * SimLog(p < pLow ? p : 1.0 - p));
        const double x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
                         ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
        return p < pLow ? x : -x;
    }
    const double q = p - 0.5;
    const double r = q * q;
    return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
           (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
}

}  // namespace

SimRandom::SimRandom(std::uint64_t seed, std::uint64_t stream) {
    // The multiplier is odd, so different stream numbers always give different starting states for
    // one seed. Adding 1 makes stream 0 alter the seed as well.
    std::uint64_t state = seed ^ (0xD1B54A32D192ED03ull * (stream + 1));
    for (auto& word : s_) {
        word = SplitMix64(&state);
    }
}

double SimRandom::Exponential(double mean) {
    // Uniform can return 0 but never 1, so the logarithm's argument stays in (0, 1]. With mean
    // 200, a draw of 0.5 gives about 138.6.
    return -mean * SimLog(1.0 - Uniform());
}

double SimRandom::Normal() {
    if (hasSpare_) {
        hasSpare_ = false;
        return spare_;
    }
    double u = 0.0;
    double v = 0.0;
    double s = 0.0;
    // Keeps only points inside the unit circle, about 79 percent of them, so the number of draws
    // varies. Zero is rejected because s is both divided by and passed to the logarithm.
    do {
        u = 2.0 * Uniform() - 1.0;
        v = 2.0 * Uniform() - 1.0;
        s = u * u + v * v;
    } while (s >= 1.0 || s == 0.0);
    const double m = std::sqrt(-2.0 * SimLog(s) / s);
    spare_ = v * m;
    hasSpare_ = true;
    return u * m;
}

SimNoiseTable::SimNoiseTable() {
    // Knots x[k] = inverse normal of k / 4096 for the inner knots. The outer knots are placed so
    // that each tail slice keeps the true conditional mean of its tail, E[X | X < x1] = -4096
    // phi(x1).
    double knot[kSlices + 1];
    for (int k = 1; k < kSlices; ++k) {
        // The upper half mirrors the lower one exactly, which keeps the mean of the whole table at
        // zero.
        knot[k] = k < kSlices / 2 ? InverseNormal(static_cast<double>(k) / kSlices)
                                  : -InverseNormal(static_cast<double>(kSlices - k) / kSlices);
    }
    knot[kSlices / 2] = 0.0;
    const double x1 = knot[1];
    const double phi = SimExp(-0.5 * x1 * x1) / 2.5066282746310002;
    const double tailMean = -phi * kSlices;
    // A uniform slice has its mean at the midpoint, so the outer knot lies as far beyond tailMean
    // as x1 lies inside it.
    knot[0] = 2.0 * tailMean - x1;
    knot[kSlices] = -knot[0];
    // Variance of the piecewise-uniform slices, then scaled to one.
    double var = 0.0;
    for (int k = 0; k < kSlices; ++k) {
        const double lo = knot[k];
        const double hi = knot[k + 1];
        // This is the mean square of a uniform variate on [lo, hi]; with a zero overall mean, the
        // average over the slices is the variance.
        var += (lo * lo + lo * hi + hi * hi) / 3.0;
    }
    var /= kSlices;
    const double scale = 1.0 / std::sqrt(var);
    for (int k = 0; k < kSlices; ++k) {
        // FromBits adds a fraction of step_ to base_, so these hold the lower edge and the width
        // of each slice.
        base_[k] = static_cast<float>(knot[k] * scale);
        step_[k] = static_cast<float>((knot[k + 1] - knot[k]) * scale);
    }
}
