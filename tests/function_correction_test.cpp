// The ADC nonlinearity table and its correction.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "function/correction.h"

namespace {

// Checks the 4096-entry correction table against a list of runs of equal values, and then the
// correction that reads it. A sample is truncated to an index and the entry found there is
// subtracted, while samples outside the table stay as they are. The table is a global shared by
// the tests, so each one calls InitCorrectionTable before relying on its contents. Both ends of a
// run are inclusive.
struct sRun {
    int first;
    int last;
    float value;
};

// The measured nonlinearity, typed in as the runs of equal values.
const sRun kRuns[] = {
    {0, 99, 0},        {100, 127, 14},    {128, 154, 15},    {155, 266, 14},    {267, 325, 13},
    {326, 374, 12},    {375, 419, 11},    {420, 462, 10},    {463, 503, 9},     {504, 544, 8},
    {545, 586, 7},     {587, 628, 6},     {629, 671, 5},     {672, 716, 4},     {717, 763, 3},
    {764, 814, 2},     {815, 870, 1},     {871, 931, 0},     {932, 1002, -1},   {1003, 1085, -2},
    {1086, 1188, -3},  {1189, 1322, -4},  {1323, 1492, -5},  {1493, 1666, -6},  {1667, 1816, -7},
    {1817, 1943, -8},  {1944, 2058, -9},  {2059, 2168, -10}, {2169, 2285, -11}, {2286, 2430, -12},
    {2431, 2724, -13}, {2725, 2826, -12}, {2827, 2892, -11}, {2893, 2945, -10}, {2946, 2989, -9},
    {2990, 3028, -8},  {3029, 3063, -7},  {3064, 3096, -6},  {3097, 3126, -5},  {3127, 3154, -4},
    {3155, 3181, -3},  {3182, 3207, -2},  {3208, 3232, -1},  {3233, 3256, 0},   {3257, 3279, 1},
    {3280, 3301, 2},   {3302, 3323, 3},   {3324, 3344, 4},   {3345, 3365, 5},   {3366, 3385, 6},
    {3386, 3405, 7},   {3406, 3425, 8},   {3426, 3445, 9},   {3446, 3464, 10},  {3465, 3484, 11},
    {3485, 3500, 12},  {3501, 4095, 0},
};

TEST(InitCorrectionTable, EveryEntryMatchesItsRun) {
    for (float& entry : correctionTable) {
        entry = 99.0f;  // anything left over would show
    }
    InitCorrectionTable();
    ASSERT_EQ(std::size(kRuns), 57u);
    // Holds the index at which the following run has to start, which rules out gaps and overlaps
    // in the list itself.
    int next = 0;
    for (const sRun& run : kRuns) {
        ASSERT_EQ(run.first, next) << "runs must follow each other";
        // The two ends are checked by name first, so a boundary shifted by one is easy to
        // recognise among the failures of the loop below.
        EXPECT_EQ(correctionTable[run.first], run.value) << "first index " << run.first;
        EXPECT_EQ(correctionTable[run.last], run.value) << "last index " << run.last;
        for (int v = run.first; v <= run.last; ++v) {
            EXPECT_EQ(correctionTable[v], run.value) << "index " << v;
        }
        next = run.last + 1;
    }
    // Together with the start at 0, this proves that the runs cover the whole table.
    EXPECT_EQ(next, 4096);
}

TEST(InitCorrectionTable, HandPickedBoundaries) {
    InitCorrectionTable();
    struct sRow {
        int index;
        float value;
    };
    // Mostly pairs on both sides of a step, such as 154 with 15 and 155 with 14, written out
    // separately from kRuns so that a slip in the list does not hide here.
    const sRow rows[] = {
        {0, 0},      {99, 0},    {100, 14}, {127, 14},  {128, 15},   {154, 15},   {155, 14},
        {870, 1},    {871, 0},   {931, 0},  {932, -1},  {2430, -12}, {2431, -13}, {2724, -13},
        {2725, -12}, {3232, -1}, {3233, 0}, {3500, 12}, {3501, 0},   {4095, 0},
    };
    for (const sRow& row : rows) {
        EXPECT_EQ(correctionTable[row.index], row.value) << "index " << row.index;
    }
}

struct sSampleRow {
    const char* name;
    float input;
    float expected;
};

constexpr float kInf = std::numeric_limits<float>::infinity();

// Expected is the input minus the entry at its truncated value: 2500.5 uses entry 2500, which is
// -13, and gives 2513.5. For 128 the entry is 15, giving 113; correcting that result again would
// subtract 14 more and give 99. Truncation goes toward zero, so -0.7 still lands on index 0 while
// -1 is outside. Infinity and 3e38 do not fit in an int, and converting them would be undefined
// behaviour, so the range has to be tested on the float.
const sSampleRow kSampleRows[] = {
    {"100 has the entry 14", 100.0f, 86.0f},
    {"99.9 truncates to 99, entry 0", 99.9f, 99.9f},
    {"2500.5 has the entry -13", 2500.5f, 2513.5f},
    {"128 is corrected once, not again by 113", 128.0f, 113.0f},
    {"154.75 truncates into the 15 run", 154.75f, 139.75f},
    {"3500.5 has the entry 12", 3500.5f, 3488.5f},
    {"-0.7 truncates to 0", -0.7f, -0.7f},
    {"3600 has the entry 0", 3600.0f, 3600.0f},
    {"-5 is outside the table", -5.0f, -5.0f},
    {"-1 is outside the table", -1.0f, -1.0f},
    {"4095.5 is the last entry", 4095.5f, 4095.5f},
    {"4096 is outside the table", 4096.0f, 4096.0f},
    {"5000 is outside the table", 5000.0f, 5000.0f},
    {"huge is outside the table", 3.0e38f, 3.0e38f},
    {"huge negative is outside the table", -3.0e38f, -3.0e38f},
    {"infinity is outside the table", kInf, kInf},
    {"negative infinity is outside the table", -kInf, -kInf},
};

TEST(CorrectNonlinearity, Samples) {
    InitCorrectionTable();
    for (const sSampleRow& row : kSampleRows) {
        float impuls[1] = {row.input};
        CorrectNonlinearity(impuls, 1);
        EXPECT_EQ(impuls[0], row.expected) << row.name;
    }
}

TEST(CorrectNonlinearity, NotANumberIsLeftAlone) {
    InitCorrectionTable();
    // The ordinary sample after the not-a-number shows that the loop carries on past it: 100 - 14
    // = 86.
    float impuls[2] = {std::numeric_limits<float>::quiet_NaN(), 100.0f};
    CorrectNonlinearity(impuls, 2);
    EXPECT_TRUE(std::isnan(impuls[0]));
    EXPECT_EQ(impuls[1], 86.0f);
}

TEST(CorrectNonlinearity, OnlyTheFirstDelkaSamples) {
    InitCorrectionTable();
    // Every sample holds a value with a nonzero entry, so one corrected by mistake would change to
    // 86.
    std::array<float, 4096> impuls;
    impuls.fill(100.0f);
    CorrectNonlinearity(impuls.data(), 3);
    EXPECT_EQ(impuls[0], 86.0f);
    EXPECT_EQ(impuls[2], 86.0f);
    // The first sample past the length keeps its value.
    EXPECT_EQ(impuls[3], 100.0f);

    // Refilled because the first three samples were already corrected. Zero and negative lengths
    // must leave the buffer unchanged.
    impuls.fill(100.0f);
    CorrectNonlinearity(impuls.data(), 0);
    CorrectNonlinearity(impuls.data(), -10);
    for (float v : impuls) {
        ASSERT_EQ(v, 100.0f);
    }
}

TEST(CorrectNonlinearity, LengthBeyondTheBufferStaysInside) {
    InitCorrectionTable();
    // Exactly 4096 floats on the heap, so the address sanitizer sees any access past them.
    std::vector<float> impuls(4096, 128.0f);
    // The length is capped at 4096 samples. Checking the last one as well shows that the cap is
    // not lower than that.
    CorrectNonlinearity(impuls.data(), 100000);
    EXPECT_EQ(impuls[0], 113.0f);
    EXPECT_EQ(impuls[4095], 113.0f);
}

}  // namespace
