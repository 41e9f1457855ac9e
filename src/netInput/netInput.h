// Network input: pulse pairs received over UDP instead of the HIGH and LOW files.
//
// The datagram format (docs/network-input.md) carries, per pulse, its number, time stamp (ns),
// common length, complete flag and the HIGH and LOW samples, interleaved pair by pair and split
// over several datagrams when the pulse does not fit one; besides pulses, data-loss records and
// the end of the stream. All multi-byte fields are little-endian.
//
// Three layers, each usable alone:
// - the datagram codec: a pure parser (any bytes in, a verdict out, never a crash) and the
//   writers that the sender uses;
// - the reassembly: a fixed table of the pulses in flight, which hands pulses on in pulse
//   order, rebuilds what it can of a pulse whose fragments did not all arrive and turns gaps in
//   the pulse numbers into data losses;
// - the receiver: one UDP socket and one thread that only receives and reassembles into a
//   fixed ring of pulse records, which the processing loop takes from.
// Memory is fixed whatever arrives: nothing is allocated after NetInputOpen.
//
// Samples are ADC counts as float, exactly as the file reader would have stored them (a value
// travels as a 16-bit unsigned or a 32-bit signed integer and is converted like a sample line).
// Guarantees of every pulse handed on: positions from delka to 4095 of both buffers are 0.0;
// delka <= 4095; pulzKompletni 0 when fragments were missing (the pulse then holds the pairs
// from index 0 up to the first missing one); vypadek_ns/vypadek_pulzy hold the loss reported
// since the previous pulse handed on, both 0 when none.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- Datagram format ---------------------------------------------------------------------

constexpr std::uint8_t kNetMagic[4] = {'O', 'R', 'V', 'P'};
constexpr std::uint8_t kNetVersion = 1;
constexpr std::size_t kNetHeaderBytes = 24;
constexpr std::size_t kNetFragmentHeadBytes = 24;  // pulse fields before the samples
constexpr std::size_t kNetLossBytes = 32;
constexpr std::size_t kNetEndBytes = 8;
constexpr std::size_t kNetAckBytes = 16;
constexpr std::size_t kNetMaxDatagram = 65535;  // no datagram is larger
constexpr int kNetMaxPairs = 4095;              // sample pairs of one pulse at most

enum eNetType : std::uint8_t {
    kNetStart = 1,     // sender -> receiver: a stream begins; asks for an acknowledgement
    kNetFragment = 2,  // sender -> receiver: a piece of one pulse
    kNetLoss = 3,      // sender -> receiver: pulses lost before a given pulse
    kNetEnd = 4,       // sender -> receiver: no pulse after the given count
    kNetAck = 5,       // receiver -> sender: progress and room
};

enum eNetEncoding : std::uint8_t {
    kNetU16 = 1,  // 2 bytes per sample, unsigned 0..65535
    kNetI32 = 2,  // 4 bytes per sample, signed two's complement
};

constexpr std::uint8_t kNetPulseComplete = 1;  // pulse flag: the digitiser recorded it whole
// Pulse flag: a loss record for this pulse was sent; the pulse waits for it.
constexpr std::uint8_t kNetPulseLossRecord = 2;
constexpr std::uint16_t kNetAckEnded = 1;  // ack flag: the stream has ended at the receiver

// Why a datagram was refused (0: it is well formed).
enum eNetVerdict : int {
    kNetOk = 0,
    kNetShort,        // smaller than the header
    kNetBadMagic,     // not this format
    kNetBadVersion,   // another version
    kNetBadType,      // unknown type
    kNetBadReserved,  // a reserved field or flag not 0
    kNetBadLength,    // body length disagrees with the datagram's size or the type
    kNetBadStream,    // stream id 0
    kNetBadEncoding,  // unknown sample encoding
    kNetBadPairs,     // pulse length over 4095, or a fragment empty or past the pulse
};

struct sNetHeader {
    std::uint8_t type = 0;
    std::uint32_t stream = 0;
    std::uint64_t sequence = 0;
};

// One parsed datagram. For a fragment, samples points into the parsed bytes.
struct sNetDatagram {
    sNetHeader header;
    // kNetFragment
    std::uint64_t pulse = 0;  // also the next pulse of kNetLoss, the count of kNetEnd and the
                              // next pulse of kNetAck
    std::uint64_t time_ns = 0;
    int length = 0;  // pairs of the whole pulse
    std::uint8_t encoding = 0;
    std::uint8_t pulseFlags = 0;
    int first = 0;  // first pair of this fragment
    int count = 0;  // pairs in this fragment
    const std::uint8_t* samples = nullptr;
    // kNetLoss
    std::uint64_t lost = 0;
    std::uint64_t begin_ns = 0;
    std::uint64_t end_ns = 0;
    // kNetAck: what the sender may have in flight beyond the acknowledged pulse
    std::uint32_t windowBytes = 0;   // datagram bytes
    std::uint16_t windowPulses = 0;  // pulses
    std::uint16_t ackFlags = 0;
};
using tNetDatagram = sNetDatagram;

// Parses one datagram; kNetOk and *out filled, or the reason for refusing it. Reads only
// data[0..size).
int NetParseDatagram(const std::uint8_t* data, std::size_t size, tNetDatagram* out);

// Bytes of a fragment datagram with count pairs in the encoding.
std::size_t NetFragmentBytes(int count, std::uint8_t encoding);
// Bytes of all the fragment datagrams of a pulse of `length` pairs sent perFragment pairs at a
// time (at least 1).
std::uint64_t NetPulseBytes(int length, std::uint8_t encoding, int perFragment);
// Pairs of one fragment at most for a datagram payload of maxBytes.
int NetPairsPerFragment(std::size_t maxBytes, std::uint8_t encoding);

// Writers: each fills out (room for the whole datagram) and returns its size.
std::size_t NetWriteStart(std::uint8_t* out, std::uint32_t stream, std::uint64_t sequence);
std::size_t NetWriteLoss(std::uint8_t* out, std::uint32_t stream, std::uint64_t sequence,
                         std::uint64_t nextPulse, std::uint64_t lost, std::uint64_t begin_ns,
                         std::uint64_t end_ns);
std::size_t NetWriteEnd(std::uint8_t* out, std::uint32_t stream, std::uint64_t sequence,
                        std::uint64_t pulses);
std::size_t NetWriteAck(std::uint8_t* out, std::uint32_t stream, std::uint64_t nextPulse,
                        std::uint32_t windowBytes, std::uint16_t windowPulses, std::uint16_t flags);
// A fragment with pairs [first, first + count) of high/low (ADC codes as the reader stores
// them; each must be representable in the encoding).
std::size_t NetWriteFragment(std::uint8_t* out, std::uint32_t stream, std::uint64_t sequence,
                             std::uint64_t pulse, std::uint64_t time_ns, int length,
                             std::uint8_t encoding, std::uint8_t pulseFlags, int first, int count,
                             const std::int32_t* high, const std::int32_t* low);

// The integer that a sample line would have held for a sample value the reader stored, so that
// it travels without loss; false when value is no such sample (not an integer in range).
bool NetSampleCode(float value, std::int32_t* code);
// NetSampleCode for n samples at once; false when any of them is no such sample.
bool NetSampleCodes(const float* samples, int n, std::int32_t* codes);
// The samples of a well-formed fragment, converted as the file reader converts a sample line,
// into high[first .. first + count) and low[first .. first + count).
void NetDecodeSamples(const tNetDatagram* d, float* high, float* low);
// The narrowest encoding that holds every code of both branches.
std::uint8_t NetEncodingFor(const std::int32_t* high, const std::int32_t* low, int length);

// ---- Reassembly ---------------------------------------------------------------------------

constexpr int kNetSlots = 64;                         // pulses in reassembly at most (the window)
constexpr std::int64_t kNetGapTimeoutNs = 100000000;  // 100 ms without progress: give up
constexpr int kNetSequenceWindow = 1024;              // datagram sequence numbers remembered
// A sequence number this far or farther above the highest seen is refused: no sender that
// numbers every datagram gets there, and taking it would make the rest of the stream stale.
constexpr std::uint64_t kNetSequenceJump = std::uint64_t{1} << 32;

// A pulse as it is handed on: the seven per-pulse values.
struct sNetPulse {
    float CH1[4096];
    float CH2[4096];
    int delka;
    std::uint64_t casImpulzu_ns;
    int pulzKompletni;
    std::uint64_t vypadek_ns;
    int vypadek_pulzy;
    std::uint64_t number;  // pulse number in the stream
    int zeroFrom;          // both buffers hold 0.0 from here on (kept by the writer)
};
using tNetPulse = sNetPulse;

// Counts kept by the receiver (and the reassembly), for the final report.
struct sNetCounts {
    std::uint64_t received = 0;    // datagrams taken from the socket
    std::uint64_t malformed = 0;   // dropped: not well formed, contradicting, or stale
    std::uint64_t stale = 0;       // of which stale (duplicate, too old, pulse already done)
    std::uint64_t foreign = 0;     // dropped: another source or stream
    std::uint64_t rebuilt = 0;     // pulses handed on whole
    std::uint64_t incomplete = 0;  // pulses handed on cut short (fragments missing)
    std::uint64_t lost = 0;        // pulses never handed on (gaps, nothing rebuildable)
};
using tNetCounts = sNetCounts;

struct sNetSlot {
    float high[4096];
    float low[4096];
    std::uint64_t have[64];  // pairs received, one bit each
    std::uint64_t pulse;
    std::uint64_t time_ns;
    int length;
    int received;  // pairs received
    std::uint8_t encoding;
    std::uint8_t pulseFlags;
    bool touched;  // a fragment or a loss record of this pulse arrived
    bool used;     // a fragment arrived
    bool hasLoss;  // a loss record arrived
    std::uint64_t lost;
    std::uint64_t lost_ns;
};

// The reassembly state: one per receiver. Plain data, valid once NetReassemblyReset ran.
struct sNetReassembly {
    sNetSlot slots[kNetSlots];
    int touchedSlots;
    std::uint64_t head;     // next pulse to hand on
    std::uint64_t forceTo;  // pulses below this are given up without waiting
    bool started;           // head is set (first datagram seen)
    std::uint64_t seqHighest;
    std::uint64_t seqSeen[kNetSequenceWindow / 64];
    bool seqStarted;
    bool ended;  // an end-of-stream datagram arrived
    std::uint64_t endCount;
    std::int64_t lastDatagram_ns;     // monotonic time of the last datagram taken
    std::uint64_t pendingLost;        // pulses lost since the last pulse handed on
    std::uint64_t pendingRecordLost;  // what the loss records of those pulses reported
    bool havePrevious;
    std::uint64_t previous_ns;  // time stamp of the last pulse handed on
    std::uint64_t lastNumber;   // its pulse number
    tNetCounts counts;
};
using tNetReassembly = sNetReassembly;

// Where the reassembly hands pulses on: acquire gives a record to fill (nullptr when there is
// no room now; the pulse then waits in the table), publish hands the filled record on.
struct sNetSink {
    void* context;
    tNetPulse* (*acquire)(void* context);
    void (*publish)(void* context);
};
using tNetSink = sNetSink;

constexpr int kNetStale = -1;  // NetReassemblyTake: the datagram came too late
constexpr int kNetRetry = -2;  // NetReassemblyTake: deliver first, then offer it again

void NetReassemblyReset(tNetReassembly* r);
// Takes a well-formed datagram of the locked stream at monotonic time now_ns. A datagram is
// checked whole before it changes anything: a refused one only adds to the counts. kNetOk;
// kNetStale (sequence number seen or too old, pulse handed on already) or kNetBadPairs
// (contradicts what is known of its pulse or of the stream: other time, length, encoding or
// flags, overlapping pairs, a pulse or loss record past the end, an end below pulses already
// known, a sequence number kNetSequenceJump or more ahead, pulse number 2^64-1), counted as
// malformed; or kNetRetry when its pulse (of a fragment or a loss record) lies beyond the
// window: the older pulses are then due at once and the caller offers the datagram again
// after NetReassemblyDeliver (NetReassemblyOffer does both).
int NetReassemblyTake(tNetReassembly* r, const tNetDatagram* d, std::int64_t now_ns);
// The verdict NetReassemblyTake would give (kNetRetry for a pulse beyond the window), changing
// nothing, not even the counts.
int NetReassemblyCheck(const tNetReassembly* r, const tNetDatagram* d);
// NetReassemblyTake, and for a pulse beyond the window the delivery of the older pulses
// (timeouts judged at timeoutClock_ns) until it is taken: the verdict, or kNetRetry only when
// the sink has no room for the pulses that must go first (offer it again once it has).
int NetReassemblyOffer(tNetReassembly* r, const tNetDatagram* d, std::int64_t now_ns,
                       std::int64_t timeoutClock_ns, const tNetSink* sink);
// Hands on, in pulse order, every pulse that is due at now_ns: a complete pulse at once; an
// incomplete head pulse when it is given up (window passed, or no datagram for
// kNetGapTimeoutNs after the last fragment or loss record): as far as its pairs run from index 0
// without a gap, or counted lost when not even its first pair arrived. Stops when the sink has no
// room.
void NetReassemblyDeliver(tNetReassembly* r, std::int64_t now_ns, const tNetSink* sink);
// True when the stream has ended and every pulse of it has been handed on or counted lost.
bool NetReassemblyFinished(const tNetReassembly* r);
// The pulse number that will be handed on next.
std::uint64_t NetReassemblyHead(const tNetReassembly* r);

// ---- Receiver -----------------------------------------------------------------------------

struct sockaddr_storage;

// An IPv4 or IPv6 address, IPv4 kept as the IPv6 socket sees it (::ffff:a.b.c.d).
struct sNetAddress {
    std::uint8_t bytes[16] = {};
    bool v4 = false;  // given as an IPv4 address
};
using tNetAddress = sNetAddress;

// The sources whose datagrams are taken: one address or a network (address/prefix bits).
struct sNetSourceFilter {
    bool active = false;  // false: every source
    tNetAddress address;
    int bits = 0;  // leading bits of the mapped address that must match
};
using tNetSourceFilter = sNetSourceFilter;

// An IPv4 or IPv6 address in text form (no port, no name); false when it is none.
bool NetParseAddress(const char* text, tNetAddress* out);
// "ADDRESS" or "ADDRESS/BITS" (0 to 32 for IPv4, 0 to 128 for IPv6); false when malformed.
bool NetParseSourceFilter(const char* text, tNetSourceFilter* out);
// True when the filter takes datagrams from `from` (IPv4 also as a mapped IPv6 address).
bool NetSourceAllowed(const tNetSourceFilter* filter, const sockaddr_storage* from);

// A stream that has sent no pulse (no fragment and no loss record) and nothing at all for this
// long gives way: the first well-formed datagram of another source or stream is then taken as
// a new stream.
constexpr std::int64_t kNetGiveWayNs = 1000000000;

// Binds UDP port `port` and starts the receiving thread. The port is bound on every interface
// (IPv6 and IPv4), or only on the local address in the environment variable ORVELIS_NET_BIND;
// ORVELIS_NET_SOURCE (an address or a network, ADDRESS/BITS) limits the sources whose datagrams
// are taken, the others being counted as foreign. Asks for a large receive buffer. A wait for
// the next pulse looks at *stop (on the calling thread, where a signal handler may clear it) a
// few times a second and gives up once it is 0. Prints the port and the receive buffer
// granted; 1 on success, 0 after a message (also for a setting that is not an address).
int NetInputOpen(int port, const volatile std::sig_atomic_t* stop);
// The next pulse: *CH1 and *CH2 point at its buffers, which stay valid (and may be changed
// within the pulse) until NetInputRelease(*record) gives the pulse back; pulses may be given
// back in any order; pulses held take room from the ring (256 records) from the oldest one
// held on, which the sender is told of. 1 when a pulse is set; 0 when no further pulse will
// come (end of stream, or stop cleared).
int NetInputNextPulse(float** CH1, float** CH2, int* delka, std::uint64_t* casImpulzu_ns,
                      int* pulzKompletni, std::uint64_t* vypadek_ns, int* vypadek_pulzy,
                      std::uint64_t* record);
// For tests: called by NetInputNextPulse each time it has found no pulse ready, before it
// looks whether the stream has ended.
extern void (*netInputWaitHook)();
// Gives a pulse back (each record taken once).
void NetInputRelease(std::uint64_t record);
// Stops the thread and closes the socket (idempotent).
void NetInputClose();
// The receiver's counts. Only after NetInputClose: until then the receiving thread writes them.
tNetCounts NetInputCounts();
// Writes the receiver's final report lines to f (after NetInputClose).
void NetInputPrintReport(std::FILE* f);
