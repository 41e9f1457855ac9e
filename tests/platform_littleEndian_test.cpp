// The little-endian fields: least significant byte first, whatever the host, at any offset;
// what is written reads back the same.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/littleEndian.h"

namespace {

// Each case stores a value through the 2, 4 or 8 byte writer, reads it back with the matching
// reader, then compares the raw bytes, the bytes on both sides and the value.
TEST(LittleEndian, FieldsAreWrittenLeastSignificantByteFirstAndReadBack) {
    struct Case {
        int bytes;
        std::uint64_t value;
        std::vector<std::uint8_t> expected;
    };
    // Distinct bytes expose a wrong order; a set top bit, as in 0x80000001, would expose sign
    // extension once widened to 64 bits.
    const Case cases[] = {
        {2, 0x0102, {0x02, 0x01}},
        {2, 0xFFFF, {0xFF, 0xFF}},
        {4, 0x11223344, {0x44, 0x33, 0x22, 0x11}},
        {4, 0x80000001, {0x01, 0x00, 0x00, 0x80}},
        {8, 0x0102030405060708, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
        {8, UINT64_MAX, std::vector<std::uint8_t>(8, 0xFF)},
        {8, 0x8000000000000000, {0, 0, 0, 0, 0, 0, 0, 0x80}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The widest field fills buffer[1] to buffer[8], so its trailing guard at[8] is buffer[9],
        // still inside the array.
        std::uint8_t buffer[11] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
                                   0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
        std::uint8_t* at = buffer + 1;  // not aligned
        std::uint64_t back = 0;
        if (c.bytes == 2) {
            PutLe16(at, static_cast<std::uint16_t>(c.value));
            back = GetLe16(at);
        } else if (c.bytes == 4) {
            PutLe32(at, static_cast<std::uint32_t>(c.value));
            back = GetLe32(at);
        } else {
            PutLe64(at, c.value);
            back = GetLe64(at);
        }
        // Checked apart from the read-back, which would also pass if writer and reader shared the
        // same wrong order.
        EXPECT_EQ(std::vector<std::uint8_t>(at, at + c.bytes), c.expected);
        EXPECT_EQ(buffer[0], 0xAA);
        EXPECT_EQ(at[c.bytes], 0xAA);  // nothing written past the field
        EXPECT_EQ(back, c.value);
    }
}

}  // namespace
