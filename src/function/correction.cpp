/*
 * Expands a compact list of runs into one offset per integer sample value, so that correcting a
 * sample costs a single array lookup instead of a search. The expansion has to run before the
 * first correction, because both functions share the global table. A compile-time check ties the
 * list to the table size.
 */
#include "function/correction.h"

#include <array>

// Zero until InitCorrectionTable runs; correcting before that would leave sample values as they
// are.
float correctionTable[4096];

namespace {

constexpr int kDelkaTabulky = 4096;
constexpr int kDelkaBufferu = 4096;  // samples in a pulse buffer

// Both ends are inclusive: {100, 127, 14.0f} fills 28 entries.
struct sUsek {
    int first;
    int last;
    float value;
};
using tUsek = sUsek;

// The measured offsets as runs of equal values; together they cover 0..4095.
constexpr std::array<tUsek, 57> kUseky{{
    {0, 99, 0.0f},        {100, 127, 14.0f},    {128, 154, 15.0f},    {155, 266, 14.0f},
    {267, 325, 13.0f},    {326, 374, 12.0f},    {375, 419, 11.0f},    {420, 462, 10.0f},
    {463, 503, 9.0f},     {504, 544, 8.0f},     {545, 586, 7.0f},     {587, 628, 6.0f},
    {629, 671, 5.0f},     {672, 716, 4.0f},     {717, 763, 3.0f},     {764, 814, 2.0f},
    {815, 870, 1.0f},     {871, 931, 0.0f},     {932, 1002, -1.0f},   {1003, 1085, -2.0f},
    {1086, 1188, -3.0f},  {1189, 1322, -4.0f},  {1323, 1492, -5.0f},  {1493, 1666, -6.0f},
    {1667, 1816, -7.0f},  {1817, 1943, -8.0f},  {1944, 2058, -9.0f},  {2059, 2168, -10.0f},
    {2169, 2285, -11.0f}, {2286, 2430, -12.0f}, {2431, 2724, -13.0f}, {2725, 2826, -12.0f},
    {2827, 2892, -11.0f}, {2893, 2945, -10.0f}, {2946, 2989, -9.0f},  {2990, 3028, -8.0f},
    {3029, 3063, -7.0f},  {3064, 3096, -6.0f},  {3097, 3126, -5.0f},  {3127, 3154, -4.0f},
    {3155, 3181, -3.0f},  {3182, 3207, -2.0f},  {3208, 3232, -1.0f},  {3233, 3256, 0.0f},
    {3257, 3279, 1.0f},   {3280, 3301, 2.0f},   {3302, 3323, 3.0f},   {3324, 3344, 4.0f},
    {3345, 3365, 5.0f},   {3366, 3385, 6.0f},   {3386, 3405, 7.0f},   {3406, 3425, 8.0f},
    {3426, 3445, 9.0f},   {3446, 3464, 10.0f},  {3465, 3484, 11.0f},  {3485, 3500, 12.0f},
    {3501, 4095, 0.0f},
}};

// next is the first value not yet covered, so after {0, 99} the following run must start at 100.
// The final comparison also keeps the writes of InitCorrectionTable within the array.
constexpr bool UsekyPokryvajiTabulku() {
    int next = 0;
    for (const tUsek& usek : kUseky) {
        if (usek.first != next || usek.last < usek.first) {
            return false;
        }
        next = usek.last + 1;
    }
    return next == kDelkaTabulky;
}
static_assert(UsekyPokryvajiTabulku(), "the runs must cover 0..4095 without gap or overlap");

}  // namespace

void InitCorrectionTable() {
    for (float& entry : correctionTable) {
        entry = 0.0f;
    }
    for (const tUsek& usek : kUseky) {
        for (int v = usek.first; v <= usek.last; ++v) {
            correctionTable[v] = usek.value;
        }
    }
}

void CorrectNonlinearity(float* impuls, int delka) {
    // Only the upper end is limited; a zero or negative length simply gives the loop no
    // iterations.
    const int n = delka < kDelkaBufferu ? delka : kDelkaBufferu;
    for (int i = 0; i < n; ++i) {
        const float vzorek = impuls[i];
        // Truncation lands in 0..4095 exactly for values in (-1, 4096); testing the float first
        // keeps the conversion defined for huge values and not-a-number, which stay unchanged.
        if (!(vzorek > -1.0f && vzorek < static_cast<float>(kDelkaTabulky))) {
            continue;
        }
        const int index = static_cast<int>(vzorek);
        // The index comes from the uncorrected value and the fraction survives: 100.7 selects
        // entry 100, which is 14, and becomes 86.7.
        impuls[i] = vzorek - correctionTable[index];
    }
}
