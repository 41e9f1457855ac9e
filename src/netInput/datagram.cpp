// Datagram codec: the parser, which trusts nothing it reads, and the writers of the sender.
#include <bit>
#include <cstring>

#include "netInput/netInput.h"
#include "platform/littleEndian.h"

namespace {

// Any encoding other than kNetU16 counts as 4 bytes, so an unknown value must be refused before a
// size is worked out from it.
std::size_t SampleBytes(std::uint8_t encoding) {
    return encoding == kNetU16 ? 2 : 4;
}

// Fills the 24 header bytes and returns the size of the whole datagram. The body is not touched,
// so the writers below can put it in place first. The 16 bits at offset 6 are written as 0 because
// the parser refuses anything else there.
std::size_t WriteHeader(std::uint8_t* out, std::uint8_t type, std::uint32_t stream,
                        std::uint64_t sequence, std::size_t body) {
    std::memcpy(out, kNetMagic, 4);
    out[4] = kNetVersion;
    out[5] = type;
    PutLe16(out + 6, 0);
    PutLe32(out + 8, stream);
    PutLe32(out + 12, static_cast<std::uint32_t>(body));
    PutLe64(out + 16, sequence);
    return kNetHeaderBytes + body;
}

int ParseFragment(const std::uint8_t* b, std::size_t body, tNetDatagram* out) {
    if (body < kNetFragmentHeadBytes) {
        return kNetBadLength;
    }
    out->pulse = GetLe64(b);
    out->time_ns = GetLe64(b + 8);
    out->length = GetLe16(b + 16);
    out->encoding = b[18];
    out->pulseFlags = b[19];
    out->first = GetLe16(b + 20);
    out->count = GetLe16(b + 22);
    // Has to come before the length check below, since NetFragmentBytes would size an unknown
    // encoding as 4-byte samples.
    if (out->encoding != kNetU16 && out->encoding != kNetI32) {
        return kNetBadEncoding;
    }
    if ((out->pulseFlags & ~(kNetPulseComplete | kNetPulseLossRecord)) != 0) {
        return kNetBadReserved;
    }
    // Together with the next check this keeps first + count within 4095, which is what lets
    // NetDecodeSamples write into 4096-element buffers without testing indices.
    if (out->length > kNetMaxPairs) {
        return kNetBadPairs;
    }
    // A pulse of length 0 travels as one empty fragment; any other fragment holds pairs.
    const bool empty = out->length == 0 && out->first == 0 && out->count == 0;
    // The fields are 16-bit values held in int, so the sum cannot overflow. With length 100, first
    // 90 and count 11 the sum is 101 and the fragment is refused.
    if (!empty && (out->count == 0 || out->first + out->count > out->length)) {
        return kNetBadPairs;
    }
    // An exact match, so the samples announced by count are really there: 10 pairs in kNetU16 need
    // a body of 24 + 40 = 64 bytes.
    if (body != NetFragmentBytes(out->count, out->encoding) - kNetHeaderBytes) {
        return kNetBadLength;
    }
    out->samples = b + kNetFragmentHeadBytes;
    return kNetOk;
}

}  // namespace

int NetParseDatagram(const std::uint8_t* data, std::size_t size, tNetDatagram* out) {
    *out = tNetDatagram{};
    // Covers every fixed-offset header read below and keeps size - kNetHeaderBytes from wrapping
    // around.
    if (data == nullptr || size < kNetHeaderBytes) {
        return kNetShort;
    }
    if (std::memcmp(data, kNetMagic, 4) != 0) {
        return kNetBadMagic;
    }
    if (data[4] != kNetVersion) {
        return kNetBadVersion;
    }
    // The header fields are set before the remaining checks, so a refused datagram can leave *out
    // partly filled; only the verdict tells whether the rest may be used.
    out->header.type = data[5];
    out->header.stream = GetLe32(data + 8);
    out->header.sequence = GetLe64(data + 16);
    if (GetLe16(data + 6) != 0) {
        return kNetBadReserved;
    }
    const std::uint32_t body = GetLe32(data + 12);
    // Both truncated and over-long datagrams fail here. From this point body equals the bytes
    // actually present, so each case below need only compare it with its type's size before
    // reading.
    if (body != size - kNetHeaderBytes) {
        return kNetBadLength;
    }
    if (out->header.stream == 0) {
        return kNetBadStream;
    }
    const std::uint8_t* b = data + kNetHeaderBytes;
    switch (out->header.type) {
        case kNetStart:
            return body == 0 ? kNetOk : kNetBadLength;
        case kNetFragment:
            return ParseFragment(b, body, out);
        case kNetLoss:
            if (body != kNetLossBytes) {
                return kNetBadLength;
            }
            out->pulse = GetLe64(b);
            out->lost = GetLe64(b + 8);
            out->begin_ns = GetLe64(b + 16);
            out->end_ns = GetLe64(b + 24);
            return kNetOk;
        case kNetEnd:
            if (body != kNetEndBytes) {
                return kNetBadLength;
            }
            out->pulse = GetLe64(b);
            return kNetOk;
        case kNetAck:
            if (body != kNetAckBytes) {
                return kNetBadLength;
            }
            out->pulse = GetLe64(b);
            out->windowBytes = GetLe32(b + 8);
            out->windowPulses = GetLe16(b + 12);
            out->ackFlags = GetLe16(b + 14);
            return (out->ackFlags & ~kNetAckEnded) == 0 ? kNetOk : kNetBadReserved;
        default:
            return kNetBadType;
    }
}

std::size_t NetFragmentBytes(int count, std::uint8_t encoding) {
    return kNetHeaderBytes + kNetFragmentHeadBytes +
           static_cast<std::size_t>(count) * 2 * SampleBytes(encoding);
}

// For 1000 pairs in kNetU16 at 300 per fragment: three full fragments of 1248 bytes and one of 100
// pairs with 448 bytes, 4192 in all. Length 0 still costs one empty fragment of 48 bytes. A
// perFragment of 0, which NetPairsPerFragment can return, would divide by zero.
std::uint64_t NetPulseBytes(int length, std::uint8_t encoding, int perFragment) {
    const int full = length / perFragment;
    const int rest = length - full * perFragment;
    return static_cast<std::uint64_t>(full) * NetFragmentBytes(perFragment, encoding) +
           (rest > 0 || length == 0 ? NetFragmentBytes(rest, encoding) : 0);
}

int NetPairsPerFragment(std::size_t maxBytes, std::uint8_t encoding) {
    const std::size_t head = kNetHeaderBytes + kNetFragmentHeadBytes;
    // Without this test the unsigned subtraction below would wrap to a huge count. For 1472 bytes
    // the result is 1424 / 4 = 356 pairs in kNetU16 and 178 in kNetI32.
    if (maxBytes <= head) {
        return 0;
    }
    const std::size_t pairs = (maxBytes - head) / (2 * SampleBytes(encoding));
    return pairs > static_cast<std::size_t>(kNetMaxPairs) ? kNetMaxPairs : static_cast<int>(pairs);
}

std::size_t NetWriteStart(std::uint8_t* out, std::uint32_t stream, std::uint64_t sequence) {
    return WriteHeader(out, kNetStart, stream, sequence, 0);
}

std::size_t NetWriteLoss(std::uint8_t* out, std::uint32_t stream, std::uint64_t sequence,
                         std::uint64_t nextPulse, std::uint64_t lost, std::uint64_t begin_ns,
                         std::uint64_t end_ns) {
    std::uint8_t* b = out + kNetHeaderBytes;
    PutLe64(b, nextPulse);
    PutLe64(b + 8, lost);
    PutLe64(b + 16, begin_ns);
    PutLe64(b + 24, end_ns);
    return WriteHeader(out, kNetLoss, stream, sequence, kNetLossBytes);
}

std::size_t NetWriteEnd(std::uint8_t* out, std::uint32_t stream, std::uint64_t sequence,
                        std::uint64_t pulses) {
    PutLe64(out + kNetHeaderBytes, pulses);
    return WriteHeader(out, kNetEnd, stream, sequence, kNetEndBytes);
}

std::size_t NetWriteAck(std::uint8_t* out, std::uint32_t stream, std::uint64_t nextPulse,
                        std::uint32_t windowBytes, std::uint16_t windowPulses,
                        std::uint16_t flags) {
    std::uint8_t* b = out + kNetHeaderBytes;
    PutLe64(b, nextPulse);
    PutLe32(b + 8, windowBytes);
    PutLe16(b + 12, windowPulses);
    PutLe16(b + 14, flags);
    // Acknowledgements are not numbered: their sequence field is 0.
    return WriteHeader(out, kNetAck, stream, 0, kNetAckBytes);
}

std::size_t NetWriteFragment(std::uint8_t* out, std::uint32_t stream, std::uint64_t sequence,
                             std::uint64_t pulse, std::uint64_t time_ns, int length,
                             std::uint8_t encoding, std::uint8_t pulseFlags, int first, int count,
                             const std::int32_t* high, const std::int32_t* low) {
    std::uint8_t* b = out + kNetHeaderBytes;
    PutLe64(b, pulse);
    PutLe64(b + 8, time_ns);
    PutLe16(b + 16, static_cast<std::uint16_t>(length));
    b[18] = encoding;
    b[19] = pulseFlags;
    PutLe16(b + 20, static_cast<std::uint16_t>(first));
    PutLe16(b + 22, static_cast<std::uint16_t>(count));
    std::uint8_t* s = b + kNetFragmentHeadBytes;
    // high and low are indexed by position in the pulse, not in the fragment, so the caller passes
    // the same pointers for each fragment. The 16-bit casts keep only the low bits (65536 would
    // travel as 0), hence the need for an encoding that fits, as NetEncodingFor picks.
    for (int i = first; i < first + count; ++i) {
        if (encoding == kNetU16) {
            PutLe16(s, static_cast<std::uint16_t>(high[i]));
            PutLe16(s + 2, static_cast<std::uint16_t>(low[i]));
            s += 4;
        } else {
            PutLe32(s, static_cast<std::uint32_t>(high[i]));
            PutLe32(s + 4, static_cast<std::uint32_t>(low[i]));
            s += 8;
        }
    }
    const std::size_t body = NetFragmentBytes(count, encoding) - kNetHeaderBytes;
    return WriteHeader(out, kNetFragment, stream, sequence, body);
}

bool NetSampleCode(float value, std::int32_t* code) {
    // The reader stores (float)(int32) of the line's value, so every sample is an integer in
    // [-2^31, 2^31]; 2^31 itself comes from the codes that round up to it.
    if (!(value >= -2147483648.0f && value <= 2147483648.0f)) {
        // The negated range test also brings NaN here, as its comparisons are false.
        return false;
    }
    // Handled apart because converting 2^31 to int32 is undefined; 2147483647 rounds back to the
    // same float.
    if (value == 2147483648.0f) {
        *code = 2147483647;
        return true;
    }
    const auto c = static_cast<std::int32_t>(value);
    // The conversion truncates, so 2.5 becomes 2 and fails here, while -0.0 compares equal to 0
    // and passes with code 0.
    if (static_cast<float>(c) != value) {
        return false;
    }
    *code = c;
    return true;
}

bool NetSampleCodes(const float* samples, int n, std::int32_t* codes) {
    // On the bits alone, so that the loop runs on vectors: a value of magnitude 2^31 or more (or
    // not a number) converts as 0 and differs from its code; such rare samples (and -0.0) go
    // one by one.
    std::uint32_t bad = 0;
    for (int i = 0; i < n; ++i) {
        const auto bits = std::bit_cast<std::uint32_t>(samples[i]);
        // An exponent field below 158 means a magnitude below 2^31. Other values are masked to
        // 0.0, which keeps the conversion defined; -2^31 is among them, though it is a valid
        // sample.
        const std::uint32_t inRange = ((bits >> 23) & 0xFFu) < 127u + 31u ? ~0u : 0u;
        const auto c = static_cast<std::int32_t>(std::bit_cast<float>(bits & inRange));
        codes[i] = c;
        // Stays 0 only while each code converts back to the identical bits.
        bad |= std::bit_cast<std::uint32_t>(static_cast<float>(c)) ^ bits;
    }
    const bool ok = bad == 0;
    if (ok) {
        return true;
    }
    // Starts over from index 0 and overwrites the codes of the fast pass. After a false return the
    // contents of codes are not usable.
    for (int i = 0; i < n; ++i) {
        if (!NetSampleCode(samples[i], &codes[i])) {
            return false;
        }
    }
    return true;
}

// Relies on a kNetOk verdict and on the parsed bytes still being in place. Samples land at their
// position in the pulse, so fragments may be decoded in any order.
void NetDecodeSamples(const tNetDatagram* d, float* high, float* low) {
    const std::uint8_t* p = d->samples;
    const int end = d->first + d->count;
    if (d->encoding == kNetU16) {
        for (int i = d->first; i < end; ++i, p += 4) {
            high[i] = static_cast<float>(GetLe16(p));
            low[i] = static_cast<float>(GetLe16(p + 2));
        }
    } else {
        for (int i = d->first; i < end; ++i, p += 8) {
            // The inner cast restores the sign (0xFFFFFFFF becomes -1). Codes beyond 2^24 may
            // round in float: 16777217 becomes 16777216.
            high[i] = static_cast<float>(static_cast<std::int32_t>(GetLe32(p)));
            low[i] = static_cast<float>(static_cast<std::int32_t>(GetLe32(p + 4)));
        }
    }
}

std::uint8_t NetEncodingFor(const std::int32_t* high, const std::int32_t* low, int length) {
    std::uint32_t wide = 0;
    for (int i = 0; i < length; ++i) {
        // One OR is enough: 65535 is sixteen set bits, so the result exceeds it exactly when some
        // code does, and a negative code sets the top bit. 40000 and 30000 give 64880, still
        // kNetU16, as does length 0.
        wide |= static_cast<std::uint32_t>(high[i]) | static_cast<std::uint32_t>(low[i]);
    }
    return wide > 65535 ? kNetI32 : kNetU16;
}
