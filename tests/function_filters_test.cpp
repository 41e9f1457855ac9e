// The 3- and 5-sample smoothing filters.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "function/filters.h"

namespace {

using tFilter = unsigned char (*)(float*, int);

// One call of a filter on a pulse. The length passed is input.size(), and the filter writes its
// result over the input, so expected holds one value for each input sample.
struct sFilterRow {
    const char* name;
    tFilter filter;
    std::vector<float> input;
    std::vector<float> expected;
};

// The means are worked from the inputs. For {3, 6, 9, 0} prumer3 gives (3+6)/2 = 4.5, (3+6+9)/3 =
// 6, (6+9+0)/3 = 5 and (9+0)/2 = 4.5; reusing the first output would turn the second into 6.5.
// prumer5 takes three samples at the ends, four next to them and five elsewhere, so a peak of 10
// at index 2 gives 10/3, 2.5, 2, 2, 2.5, 0.
const sFilterRow kRows[] = {
    {"prumer3 uses the inputs, not the outputs", Filtr_prumer3, {3, 6, 9, 0}, {4.5f, 6, 5, 4.5f}},
    {"prumer3 on two samples", Filtr_prumer3, {1, 2}, {1.5f, 1.5f}},
    {"prumer3 on three samples", Filtr_prumer3, {0, 3, 0}, {1.5f, 1, 1.5f}},
    {"prumer3 constant",
     Filtr_prumer3,
     {7.25f, 7.25f, 7.25f, 7.25f, 7.25f},
     {7.25f, 7.25f, 7.25f, 7.25f, 7.25f}},
    {"prumer3 constant pair", Filtr_prumer3, {-3, -3}, {-3, -3}},
    // 16777216 + 1 + 1 is exact in double: 16777218 / 3 = 5592406. Summed in float the ones
    // would be lost and the mean would be 5592405.5.
    {"prumer3 sums in double", Filtr_prumer3, {16777216, 1, 1}, {8388608, 5592406, 1}},
    {"prumer3 rounds the mean once",
     Filtr_prumer3,
     {1, 0, 0, 1},
     {0.5f, static_cast<float>(1.0 / 3.0), static_cast<float>(1.0 / 3.0), 0.5f}},
    {"prumer5 edge rules only", Filtr_prumer5, {1, 2, 3, 4}, {2, 2.5f, 2.5f, 3}},
    {"prumer5 single peak",
     Filtr_prumer5,
     {0, 0, 10, 0, 0, 0},
     {static_cast<float>(10.0 / 3.0), 2.5f, 2, 2, 2.5f, 0}},
    {"prumer5 uses the inputs, not the outputs",
     Filtr_prumer5,
     {5, 0, 0, 0, 0, 0, 5},
     {static_cast<float>(5.0 / 3.0), 1.25f, 1, 0, 1, 1.25f, static_cast<float>(5.0 / 3.0)}},
    {"prumer5 constant",
     Filtr_prumer5,
     {2.5f, 2.5f, 2.5f, 2.5f, 2.5f, 2.5f, 2.5f},
     {2.5f, 2.5f, 2.5f, 2.5f, 2.5f, 2.5f, 2.5f}},
    {"prumer5 constant four", Filtr_prumer5, {9, 9, 9, 9}, {9, 9, 9, 9}},
    // In double: 16777218 / 3 = 5592406 and 16777220 * 0.25 = 4194305. Summed in float the
    // ones would be lost: 5592405.5 and 4194304.5.
    {"prumer5 sums in double",
     Filtr_prumer5,
     {16777216, 1, 1, 2},
     {5592406, 4194305, 4194305, static_cast<float>(4.0 / 3.0)}},
};

TEST(Filters, Examples) {
    for (const sFilterRow& row : kRows) {
        std::array<float, 4096> impuls;
        // The sentinel differs from every input and expected value, so a write just past the pulse
        // shows up in the last check.
        impuls.fill(-99.0f);
        for (std::size_t i = 0; i < row.input.size(); ++i) {
            impuls[i] = row.input[i];
        }
        EXPECT_EQ(row.filter(impuls.data(), static_cast<int>(row.input.size())), 0) << row.name;
        for (std::size_t i = 0; i < row.expected.size(); ++i) {
            // The comparison is exact, with no tolerance, which is why the thirds in the table are
            // divided in double and then cast to float once.
            EXPECT_EQ(impuls[i], row.expected[i]) << row.name << ", sample " << i;
        }
        // Samples past the pulse are not touched.
        EXPECT_EQ(impuls[row.input.size()], -99.0f) << row.name;
    }
}

struct sShortRow {
    const char* name;
    tFilter filter;
    int delka;
};

// The shortest pulses that do get filtered are in kRows: two samples for prumer3 and four for
// prumer5. The lengths here stop one short of that and go down through zero to negative values.
const sShortRow kShortRows[] = {
    {"prumer3 length 1", Filtr_prumer3, 1},  {"prumer3 length 0", Filtr_prumer3, 0},
    {"prumer3 negative", Filtr_prumer3, -4}, {"prumer5 length 3", Filtr_prumer5, 3},
    {"prumer5 length 2", Filtr_prumer5, 2},  {"prumer5 length 1", Filtr_prumer5, 1},
    {"prumer5 length 0", Filtr_prumer5, 0},  {"prumer5 negative", Filtr_prumer5, -1},
};

TEST(Filters, PulsesShorterThanTheWindowAreLeftUnchanged) {
    for (const sShortRow& row : kShortRows) {
        std::array<float, 4096> impuls;
        for (int i = 0; i < 4096; ++i) {
            // Neighbouring samples differ, so smoothing even a few of them would change the array.
            // A constant pulse would hide it.
            impuls[i] = static_cast<float>(i % 7);
        }
        const std::array<float, 4096> before = impuls;
        EXPECT_EQ(row.filter(impuls.data(), row.delka), 0) << row.name;
        EXPECT_EQ(impuls, before) << row.name;
    }
}

TEST(Filters, LengthBeyondTheBufferFiltersTheWholeBuffer) {
    const tFilter filters[] = {Filtr_prumer3, Filtr_prumer5};
    for (tFilter filter : filters) {
        // Exactly 4096 floats on the heap, so the address sanitizer sees any access past them.
        std::vector<float> impuls(4096);
        std::vector<float> reference(4096);
        for (int i = 0; i < 4096; ++i) {
            // Neighbours differ by +37 or -64, so each mean depends on which samples went into it.
            impuls[i] = static_cast<float>((i * 37) % 101);
        }
        reference = impuls;
        // A length of 1000000 has to give the same samples as 4096, the full buffer.
        filter(impuls.data(), 1000000);
        filter(reference.data(), 4096);
        EXPECT_EQ(impuls, reference);
    }
}

}  // namespace
