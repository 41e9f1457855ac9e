// The datagram codec: what the writers produce parses back to the same fields, every
// malformed datagram is refused with its reason, and every sample value travels exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "netInput/netInput.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds one fragment of a synthetic pulse in which pair i holds HIGH 100 + i and LOW 200 + i, so
// a parsed sample reveals which pair it came from. The writer gets the arrays of the whole pulse
// and picks out its part by first and count. All values stay below 65536, so either encoding can
// carry them.
Bytes Fragment(int length, std::uint8_t encoding, int first, int count) {
    std::vector<std::int32_t> high(4096), low(4096);
    for (int i = 0; i < 4096; ++i) {
        high[i] = 100 + i;
        low[i] = 200 + i;
    }
    // The buffer starts at the largest datagram size because the written length is known only once
    // the writer returns; the resize below then trims it to that length.
    Bytes b(kNetMaxDatagram);
    const std::size_t n =
        NetWriteFragment(b.data(), 77, 5, 9, 123456789, length, encoding, kNetPulseComplete, first,
                         count, high.data(), low.data());
    b.resize(n);
    return b;
}

// The lambdas passed in must capture nothing, since only those convert to a plain function
// pointer. The writer's output has to fit in 256 bytes before the trim.
Bytes Written(std::size_t (*write)(std::uint8_t*)) {
    Bytes b(256);
    b.resize(write(b.data()));
    return b;
}

Bytes Start() {
    return Written([](std::uint8_t* o) { return NetWriteStart(o, 77, 0); });
}
Bytes Loss() {
    return Written([](std::uint8_t* o) { return NetWriteLoss(o, 77, 1, 4, 3, 1000, 2500); });
}
Bytes End() {
    return Written([](std::uint8_t* o) { return NetWriteEnd(o, 77, 2, 10); });
}
Bytes Ack() {
    return Written([](std::uint8_t* o) { return NetWriteAck(o, 77, 8, 65536, 128, 0); });
}

// Overwrites a little-endian field in a finished datagram, which lets a case hold a value without
// asking the writer to produce it. Offsets count from the start of the datagram, so body fields
// are given as 24 plus their place in the body.
void Put16(Bytes* b, std::size_t at, std::uint16_t v) {
    (*b)[at] = static_cast<std::uint8_t>(v);
    (*b)[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(Bytes* b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        (*b)[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}
// Makes the length field at offset 12 agree with the buffer again after bytes were added or
// removed. Without this the datagram would fail on its overall length and never reach the check
// the case is meant for. The buffer must hold at least a full header, or the subtraction wraps.
void SetBodyLength(Bytes* b) {
    Put32(b, 12, static_cast<std::uint32_t>(b->size() - kNetHeaderBytes));
}

int Parse(const Bytes& b) {
    tNetDatagram d;
    return NetParseDatagram(b.data(), b.size(), &d);
}

struct Case {
    const char* name;
    Bytes datagram;
    int verdict;
};

// Each refused case starts from a valid datagram and spoils one thing, so the expected verdict can
// be traced to that change. The accepted ones come first and include limits such as a pulse of
// 4095 pairs and a fragment ending exactly at its pulse's end (900 + 100 = 1000).
std::vector<Case> Cases() {
    std::vector<Case> cases;
    auto add = [&](const char* name, Bytes b, int v) { cases.push_back({name, std::move(b), v}); };
    add("fragment", Fragment(1000, kNetU16, 0, 300), kNetOk);
    add("fragment_i32_last", Fragment(1000, kNetI32, 900, 100), kNetOk);
    add("empty_pulse", Fragment(0, kNetU16, 0, 0), kNetOk);
    add("whole_4095", Fragment(4095, kNetU16, 0, 4095), kNetOk);
    add("start", Start(), kNetOk);
    add("loss", Loss(), kNetOk);
    add("end", End(), kNetOk);
    add("ack", Ack(), kNetOk);
    add("empty", Bytes{}, kNetShort);
    {
        // A named copy is needed because two calls to Start() would give iterators into different
        // vectors. 23 bytes is one short of the 24-byte header.
        const Bytes s = Start();
        add("header_cut", Bytes(s.begin(), s.begin() + 23), kNetShort);
    }
    {
        Bytes b = Start();
        b[0] = 'X';
        add("magic", b, kNetBadMagic);
    }
    {
        Bytes b = Start();
        b[4] = 2;
        add("version", b, kNetBadVersion);
    }
    for (std::uint8_t t : {0, 6, 255}) {
        Bytes b = Start();
        b[5] = t;
        add(t == 0 ? "type_0" : (t == 6 ? "type_6" : "type_255"), b, kNetBadType);
    }
    {
        Bytes b = Start();
        Put16(&b, 6, 1);
        add("header_reserved", b, kNetBadReserved);
    }
    {
        Bytes b = Start();
        Put32(&b, 8, 0);
        add("stream_0", b, kNetBadStream);
    }
    {
        Bytes b = Fragment(1000, kNetU16, 0, 300);
        b.pop_back();
        add("datagram_shorter_than_its_length", b, kNetBadLength);
    }
    {
        Bytes b = Fragment(1000, kNetU16, 0, 300);
        b.push_back(0);
        add("datagram_longer_than_its_length", b, kNetBadLength);
    }
    {
        // 300 pairs of 16 bits need 24 + 300 * 4 = 1224 body bytes. The length field is rewritten
        // to 1223, so it matches the datagram and only the pair count disagrees.
        Bytes b = Fragment(1000, kNetU16, 0, 300);
        b.pop_back();
        SetBodyLength(&b);
        add("samples_short_of_the_count", b, kNetBadLength);
    }
    {
        Bytes b = Fragment(1000, kNetU16, 0, 300);
        // 301 pairs still fit in a pulse of 1000, so the range is fine; the body is simply 4 bytes
        // too small for them.
        Put16(&b, 24 + 22, 301);
        add("count_over_the_samples", b, kNetBadLength);
    }
    {
        // The body has 10 bytes where the fields ahead of the samples take 24, so the parser has
        // to refuse it before reading them.
        Bytes b(kNetHeaderBytes + 10, 0);
        std::memcpy(b.data(), Start().data(), kNetHeaderBytes);
        b[5] = kNetFragment;
        SetBodyLength(&b);
        add("fragment_head_cut", b, kNetBadLength);
    }
    for (std::uint8_t e : {0, 3}) {
        Bytes b = Fragment(1000, kNetU16, 0, 300);
        b[24 + 18] = e;
        add(e == 0 ? "encoding_0" : "encoding_3", b, kNetBadEncoding);
    }
    {
        Bytes b = Fragment(1000, kNetU16, 0, 300);
        b[24 + 19] = 4;
        add("pulse_flags_reserved", b, kNetBadReserved);
    }
    {
        // The fragment is written with the largest accepted length and patched afterwards. Pairs 0
        // to 9 lie inside either length, which leaves the length itself as the only fault.
        Bytes b = Fragment(4095, kNetU16, 0, 10);
        Put16(&b, 24 + 16, 4096);
        add("length_4096", b, kNetBadPairs);
    }
    {
        Bytes b = Fragment(1000, kNetU16, 990, 10);
        // 990 + 10 ends exactly at 1000; moving first to 991 makes the end 1001, one pair past the
        // pulse.
        Put16(&b, 24 + 20, 991);
        add("fragment_past_the_pulse", b, kNetBadPairs);
    }
    {
        // A count of zero is accepted only when the pulse itself is empty, and then first must be
        // 0 too, as the next case checks.
        Bytes b = Fragment(0, kNetU16, 0, 0);
        Put16(&b, 24 + 16, 5);
        add("empty_fragment_of_a_pulse", b, kNetBadPairs);
    }
    {
        Bytes b = Fragment(0, kNetU16, 0, 0);
        Put16(&b, 24 + 20, 1);
        add("empty_pulse_first_1", b, kNetBadPairs);
    }
    {
        Bytes b = Start();
        b.push_back(0);
        SetBodyLength(&b);
        add("start_with_body", b, kNetBadLength);
    }
    {
        Bytes b = Loss();
        b.pop_back();
        SetBodyLength(&b);
        add("loss_31_bytes", b, kNetBadLength);
    }
    {
        Bytes b = End();
        b.push_back(0);
        SetBodyLength(&b);
        add("end_9_bytes", b, kNetBadLength);
    }
    {
        Bytes b = Ack();
        b[24 + 14] = 2;
        add("ack_flags_reserved", b, kNetBadReserved);
    }
    return cases;
}

TEST(NetDatagram, EachCaseGetsItsVerdict) {
    for (const Case& c : Cases()) {
        EXPECT_EQ(Parse(c.datagram), c.verdict) << c.name;
    }
}

TEST(NetDatagram, EveryTruncationOfAValidDatagramIsRefused) {
    // The length field keeps its full value while bytes are cut off, so cuts past the header are
    // refused as well as those inside it.
    for (const Bytes& full : {Fragment(1000, kNetI32, 10, 20), Loss(), End(), Ack()}) {
        for (std::size_t n = 0; n < full.size(); ++n) {
            EXPECT_NE(Parse(Bytes(full.begin(), full.begin() + n)), kNetOk) << n;
        }
    }
}

TEST(NetDatagram, FieldsParseBackAsWritten) {
    tNetDatagram d;
    const Bytes f = Fragment(1000, kNetU16, 300, 200);
    // ASSERT stops the test here on failure, as the checks that follow would otherwise read fields
    // the parser had not filled.
    ASSERT_EQ(NetParseDatagram(f.data(), f.size(), &d), kNetOk);
    EXPECT_EQ(d.header.type, kNetFragment);
    EXPECT_EQ(d.header.stream, 77u);
    EXPECT_EQ(d.header.sequence, 5u);
    EXPECT_EQ(d.pulse, 9u);
    EXPECT_EQ(d.time_ns, 123456789u);
    EXPECT_EQ(d.length, 1000);
    EXPECT_EQ(d.encoding, kNetU16);
    EXPECT_EQ(d.pulseFlags, kNetPulseComplete);
    EXPECT_EQ(d.first, 300);
    EXPECT_EQ(d.count, 200);
    EXPECT_EQ(f.size(), NetFragmentBytes(200, kNetU16));
    // Pair 300 first: HIGH 400 then LOW 500, little-endian.
    EXPECT_EQ(d.samples[0] | d.samples[1] << 8, 400);
    EXPECT_EQ(d.samples[2] | d.samples[3] << 8, 500);

    const Bytes l = Loss();
    ASSERT_EQ(NetParseDatagram(l.data(), l.size(), &d), kNetOk);
    EXPECT_EQ(d.pulse, 4u);
    EXPECT_EQ(d.lost, 3u);
    EXPECT_EQ(d.begin_ns, 1000u);
    EXPECT_EQ(d.end_ns, 2500u);

    const Bytes a = Ack();
    ASSERT_EQ(NetParseDatagram(a.data(), a.size(), &d), kNetOk);
    EXPECT_EQ(d.pulse, 8u);
    EXPECT_EQ(d.windowBytes, 65536u);
    EXPECT_EQ(d.windowPulses, 128u);
}

TEST(NetDatagram, ByteOrderIsLittleEndian) {
    const Bytes e = End();
    const std::uint8_t expected[] = {'O', 'R', 'V', 'P', 1, kNetEnd, 0, 0, 77, 0, 0, 0, 8, 0, 0, 0,
                                     2,   0,   0,   0,   0, 0,       0, 0, 10, 0, 0, 0, 0, 0, 0, 0};
    // The sizes must match first, because memcmp reads as many bytes as the expected array has.
    ASSERT_EQ(e.size(), sizeof expected);
    EXPECT_EQ(std::memcmp(e.data(), expected, sizeof expected), 0);
}

TEST(NetDatagram, ExampleOfTheFormatPage) {
    const std::int32_t high[3] = {500, 501, 502};
    const std::int32_t low[3] = {120, 130, 140};
    std::uint8_t b[64];
    // The result is 60 bytes: 48 ahead of the samples plus 3 pairs of 4. The body length is
    // therefore 36 (0x24), and the time 1500000 is 0x16E360, stored as 60 E3 16.
    const std::size_t n = NetWriteFragment(b, 0x11223344, 1, 0, 1500000, 3, kNetU16,
                                           kNetPulseComplete, 0, 3, high, low);
    const std::uint8_t expected[] = {
        0x4F, 0x52, 0x56, 0x50, 0x01, 0x02, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11, 0x24, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x60, 0xE3, 0x16, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x01, 0x01, 0x00,
        0x00, 0x03, 0x00, 0xF4, 0x01, 0x78, 0x00, 0xF5, 0x01, 0x82, 0x00, 0xF6, 0x01, 0x8C, 0x00};
    ASSERT_EQ(n, sizeof expected);
    EXPECT_EQ(std::memcmp(b, expected, n), 0);
}

TEST(NetDatagram, FragmentSizes) {
    // A 1500-byte MTU over IPv4 leaves 1472 bytes: (1472 - 48) / 4 = 356 pairs of 16 bits.
    EXPECT_EQ(NetPairsPerFragment(1472, kNetU16), 356);
    EXPECT_EQ(NetPairsPerFragment(1472, kNetI32), 178);
    EXPECT_EQ(NetPairsPerFragment(1452, kNetU16), 351);  // IPv6
    EXPECT_EQ(NetPairsPerFragment(1452, kNetI32), 175);
    // Room alone would allow (65507 - 48) / 4 = 16364 pairs, but the result is capped at the
    // longest pulse, 4095.
    EXPECT_EQ(NetPairsPerFragment(65507, kNetU16), 4095);
    EXPECT_EQ(NetPairsPerFragment(48, kNetU16), 0);
    EXPECT_LE(NetFragmentBytes(NetPairsPerFragment(1472, kNetU16), kNetU16), 1472u);
    EXPECT_LE(NetFragmentBytes(4095, kNetI32), 65507u);
}

struct SampleCase {
    const char* name;
    float value;
    bool ok;
    // Compared only when ok is true; the zeros in refused rows are filler.
    std::int32_t code;
};

TEST(NetDatagram, SampleCodes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A sample is accepted when an int32 code converts back to the same float. 2^31 does not fit
    // in int32, yet INT32_MAX rounds up to exactly 2^31 as a float, so that code stands for it.
    const SampleCase cases[] = {
        {"zero", 0.0f, true, 0},
        {"fff", 4095.0f, true, 4095},
        {"ffff", 65535.0f, true, 65535},
        {"minus_one_from_ffffffff", -1.0f, true, -1},
        {"int_min_from_80000000", -2147483648.0f, true, INT32_MIN},
        {"two_to_31_from_7fffffff", 2147483648.0f, true, INT32_MAX},
        {"rounded_16777217", 16777216.0f, true, 16777216},
        {"half", 0.5f, false, 0},
        {"past_two_to_31", 4294967296.0f, false, 0},
        {"nan", nan, false, 0},
        {"infinity", std::numeric_limits<float>::infinity(), false, 0},
    };
    for (const SampleCase& c : cases) {
        // Starts at a value no case expects, so a call that reports success without storing a code
        // is caught even for zero.
        std::int32_t code = 12345;
        EXPECT_EQ(NetSampleCode(c.value, &code), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(code, c.code) << c.name;
            // The receiver's conversion gives the sample back exactly.
            EXPECT_EQ(static_cast<float>(code), c.value) << c.name;
        }
        std::int32_t many = 0;
        EXPECT_EQ(NetSampleCodes(&c.value, 1, &many), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(many, c.code) << c.name;
        }
    }
}

TEST(NetDatagram, EncodingIsTheNarrowestThatHoldsEveryCode) {
    std::int32_t high[3] = {0, 4095, 65535};
    std::int32_t low[3] = {1, 2, 3};
    EXPECT_EQ(NetEncodingFor(high, low, 3), kNetU16);
    // One value outside 0 to 65535, in either array, moves the whole set to 32 bits: 65535 still
    // fits, while 65536 and -1 do not.
    low[2] = 65536;
    EXPECT_EQ(NetEncodingFor(high, low, 3), kNetI32);
    low[2] = -1;
    EXPECT_EQ(NetEncodingFor(high, low, 3), kNetI32);
    // With a count of 2 the -1 at index 2 lies outside the range looked at, so the narrow encoding
    // is chosen again.
    EXPECT_EQ(NetEncodingFor(high, low, 2), kNetU16);
}

}  // namespace
