// Reassembly of pulses from their fragments, in a fixed table of kNetSlots pulses.
//
// Pulse n lives in slot n % kNetSlots while head <= n < head + kNetSlots. Pulses leave the
// table only at the head, in pulse order, so the processing sees them in the order sent.
#include <climits>
#include <cstring>

#include "netInput/netInput.h"
#include "platform/check.h"

namespace {

sNetSlot* SlotOf(tNetReassembly* r, std::uint64_t pulse) {
    return &r->slots[pulse % kNetSlots];
}

void ClearSlot(tNetReassembly* r, sNetSlot* s) {
    if (s->touched) {
        --r->touchedSlots;
    }
    std::memset(s->have, 0, sizeof s->have);
    s->touched = false;
    s->used = false;
    s->hasLoss = false;
    s->received = 0;
    s->lost = 0;
    s->lost_ns = 0;
}

void Touch(tNetReassembly* r, sNetSlot* s, std::uint64_t pulse) {
    if (!s->touched) {
        s->touched = true;
        s->pulse = pulse;
        ++r->touchedSlots;
    }
}

// The sliding window of the sequence numbers seen. SequenceIsFresh only looks; MarkSequence
// records a sequence number of a datagram that was accepted.
bool SequenceIsFresh(const tNetReassembly* r, std::uint64_t seq) {
    if (!r->seqStarted || seq > r->seqHighest) {
        return true;
    }
    const std::uint64_t behind = r->seqHighest - seq;
    return behind < static_cast<std::uint64_t>(kNetSequenceWindow) &&
           (r->seqSeen[(seq % kNetSequenceWindow) / 64] & (std::uint64_t{1} << (seq % 64))) == 0;
}

void MarkSequence(tNetReassembly* r, std::uint64_t seq) {
    constexpr std::uint64_t kW = kNetSequenceWindow;
    auto word = [&](std::uint64_t s) -> std::uint64_t& { return r->seqSeen[(s % kW) / 64]; };
    auto mask = [](std::uint64_t s) { return std::uint64_t{1} << (s % 64); };
    if (!r->seqStarted) {
        r->seqStarted = true;
        r->seqHighest = seq;
    } else if (seq > r->seqHighest) {
        const std::uint64_t ahead = seq - r->seqHighest;
        if (ahead >= kW) {
            std::memset(r->seqSeen, 0, sizeof r->seqSeen);
        } else {
            // The numbers skipped over have not been seen; counted, not compared, so that the
            // walk ends at the top of the number range too.
            std::uint64_t s = r->seqHighest;
            for (std::uint64_t i = 0; i < ahead; ++i) {
                ++s;
                word(s) &= ~mask(s);
            }
        }
        r->seqHighest = seq;
    }
    word(seq) |= mask(seq);
}

// The bits of pairs [first, first + count) within word w.
std::uint64_t WordMask(int w, int first, int count) {
    const int lo = first > w * 64 ? first - w * 64 : 0;
    const int end = first + count - w * 64;
    const int hi = end < 64 ? end : 64;
    const std::uint64_t upTo = hi == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << hi) - 1;
    return upTo & ~((std::uint64_t{1} << lo) - 1);
}

bool AnyPairSet(const sNetSlot* s, int first, int count) {
    for (int w = first / 64; w * 64 < first + count; ++w) {
        if ((s->have[w] & WordMask(w, first, count)) != 0) {
            return true;
        }
    }
    return false;
}

void SetPairs(sNetSlot* s, int first, int count) {
    for (int w = first / 64; w * 64 < first + count; ++w) {
        s->have[w] |= WordMask(w, first, count);
    }
}

// Pairs present from index 0 without a gap.
int Prefix(const sNetSlot* s) {
    int n = 0;
    while (n < s->length && (s->have[n / 64] >> (n % 64) & 1) != 0) {
        ++n;
    }
    return n;
}

int Stale(tNetReassembly* r) {
    ++r->counts.malformed;
    ++r->counts.stale;
    return kNetStale;
}

std::uint64_t AddSaturated(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The head pulse leaves the table as lost.
void LoseHead(tNetReassembly* r, sNetSlot* s) {
    ++r->counts.lost;
    r->pendingLost = AddSaturated(r->pendingLost, 1);
    if (s != nullptr) {
        if (s->hasLoss) {
            r->pendingRecordLost = AddSaturated(r->pendingRecordLost, s->lost);
        }
        ClearSlot(r, s);
    }
    ++r->head;
}

// Hands the head pulse on with pairs [0, delka); false when the sink has no room.
bool EmitHead(tNetReassembly* r, sNetSlot* s, int delka, bool complete, const tNetSink* sink) {
    CheckInvariant(
        s->touched && s->pulse == r->head && (!r->havePrevious || s->pulse > r->lastNumber),
        "reassembly: a pulse handed on out of order or twice");
    tNetPulse* p = sink->acquire(sink->context);
    if (p == nullptr) {
        return false;
    }
    std::memcpy(p->CH1, s->high, sizeof(float) * static_cast<std::size_t>(delka));
    std::memcpy(p->CH2, s->low, sizeof(float) * static_cast<std::size_t>(delka));
    if (delka < p->zeroFrom) {
        const auto rest = static_cast<std::size_t>(p->zeroFrom - delka);
        std::memset(p->CH1 + delka, 0, sizeof(float) * rest);
        std::memset(p->CH2 + delka, 0, sizeof(float) * rest);
    }
    p->zeroFrom = delka;
    p->delka = delka;
    p->casImpulzu_ns = s->time_ns;
    p->pulzKompletni = complete && (s->pulseFlags & kNetPulseComplete) != 0 ? 1 : 0;
    p->number = s->pulse;
    if (r->pendingLost > 0) {
        // Pulses missing from the stream: a loss between the neighbouring time stamps, which
        // covers whatever the digitiser reported for them and for this pulse.
        std::uint64_t lost = AddSaturated(r->pendingLost, r->pendingRecordLost);
        if (s->hasLoss) {
            lost = AddSaturated(lost, s->lost);
        }
        p->vypadek_pulzy = lost > INT_MAX ? INT_MAX : static_cast<int>(lost);
        p->vypadek_ns =
            r->havePrevious && s->time_ns >= r->previous_ns ? s->time_ns - r->previous_ns : 0;
    } else if (s->hasLoss) {
        // The digitiser's own loss record, as a file's loss record is reported.
        p->vypadek_ns = s->lost_ns;
        p->vypadek_pulzy = static_cast<std::int32_t>(static_cast<std::uint32_t>(s->lost));
    } else {
        p->vypadek_ns = 0;
        p->vypadek_pulzy = 0;
    }
    sink->publish(sink->context);
    if (complete) {
        ++r->counts.rebuilt;
    } else {
        ++r->counts.incomplete;
    }
    r->pendingLost = 0;
    r->pendingRecordLost = 0;
    r->havePrevious = true;
    r->previous_ns = s->time_ns;
    r->lastNumber = s->pulse;
    ClearSlot(r, s);
    ++r->head;
    return true;
}

// An end of stream that counts every pulse already handed on and every pulse in the table.
bool EndFitsTheStream(const tNetReassembly* r, std::uint64_t count) {
    if (r->started && count < r->head) {
        return false;
    }
    if (r->touchedSlots > 0) {
        for (const sNetSlot& s : r->slots) {
            if (s.touched && s.pulse >= count) {
                return false;
            }
        }
    }
    return true;
}

// Where the stream begins when this datagram is the first of its pulses: at 0, or at a pulse
// far beyond the window, where the receiver joined a running stream.
std::uint64_t HeadFor(const tNetReassembly* r, const tNetDatagram* d) {
    return r->started ? r->head : (d->pulse < kNetSlots ? 0 : d->pulse);
}

}  // namespace

void NetReassemblyReset(tNetReassembly* r) {
    std::memset(static_cast<void*>(r), 0, sizeof *r);
}

std::uint64_t NetReassemblyHead(const tNetReassembly* r) {
    return r->head;
}

int NetReassemblyCheck(const tNetReassembly* r, const tNetDatagram* d) {
    const std::uint8_t type = d->header.type;
    if (type == kNetAck) {
        return kNetBadType;  // only a sender gets acknowledgements
    }
    const bool perPulse = type == kNetFragment || type == kNetLoss;
    bool beyond = false;
    if (perPulse) {
        if (d->pulse == UINT64_MAX) {
            return kNetBadPairs;  // no end of stream could count it
        }
        const std::uint64_t head = HeadFor(r, d);
        if (d->pulse < head) {
            return kNetStale;  // its pulse has been handed on or given up already
        }
        if (r->ended && d->pulse >= r->endCount) {
            return kNetBadPairs;  // past the end of the stream
        }
        // A loss record this far ahead moves the window as a fragment does: the digitiser's
        // count of the pulses it lost must reach the statistics.
        beyond = d->pulse - head >= static_cast<std::uint64_t>(kNetSlots);
    } else if (type == kNetEnd) {
        if (r->ended ? d->pulse != r->endCount : !EndFitsTheStream(r, d->pulse)) {
            return kNetBadPairs;  // another end, or one below pulses already known
        }
    }
    if (r->seqStarted && d->header.sequence > r->seqHighest &&
        d->header.sequence - r->seqHighest >= kNetSequenceJump) {
        // No sender that numbers every datagram gets this far ahead, and taking it would make
        // every later datagram of the stream look too old.
        return kNetBadPairs;
    }
    if (!SequenceIsFresh(r, d->header.sequence)) {
        return kNetStale;
    }
    if (beyond) {
        return kNetRetry;
    }
    if (type == kNetFragment) {
        const sNetSlot* s = &r->slots[d->pulse % kNetSlots];
        if (s->touched && s->pulse == d->pulse && s->used &&
            (s->time_ns != d->time_ns || s->length != d->length || s->encoding != d->encoding ||
             s->pulseFlags != d->pulseFlags || AnyPairSet(s, d->first, d->count))) {
            return kNetBadPairs;
        }
    }
    return kNetOk;
}

int NetReassemblyTake(tNetReassembly* r, const tNetDatagram* d, std::int64_t now_ns) {
    // Everything is checked before anything changes: a refused datagram leaves the state as
    // it was (only its count grows).
    const int verdict = NetReassemblyCheck(r, d);
    if (verdict == kNetStale) {
        return Stale(r);
    }
    if (verdict != kNetOk && verdict != kNetRetry) {
        ++r->counts.malformed;
        return verdict;
    }
    const std::uint8_t type = d->header.type;
    const bool perPulse = type == kNetFragment || type == kNetLoss;
    const bool beyond = verdict == kNetRetry;
    sNetSlot* s = perPulse && !beyond ? SlotOf(r, d->pulse) : nullptr;
    if (perPulse && !r->started) {
        r->head = HeadFor(r, d);
        r->forceTo = r->head;
        r->started = true;
    }
    if (beyond) {
        // Its pulse lies beyond the window: the older pulses are due at once, and the datagram
        // is offered again once they have gone (its sequence number is recorded then).
        const std::uint64_t to = d->pulse - kNetSlots + 1;
        if (to > r->forceTo) {
            r->forceTo = to;
        }
        return kNetRetry;
    }
    MarkSequence(r, d->header.sequence);
    if (perPulse) {
        r->lastDatagram_ns = now_ns;  // repeated starts and ends are no progress of the stream
    }
    switch (type) {
        case kNetStart:
            r->started = true;
            break;
        case kNetEnd:
            r->started = true;
            r->ended = true;
            r->endCount = d->pulse;
            break;
        case kNetLoss:
            Touch(r, s, d->pulse);
            s->hasLoss = true;  // a later record for the same pulse replaces an earlier one
            s->lost = d->lost;
            s->lost_ns = d->end_ns - d->begin_ns;
            break;
        case kNetFragment:
            if (!s->used) {
                Touch(r, s, d->pulse);
                s->used = true;
                s->time_ns = d->time_ns;
                s->length = d->length;
                s->encoding = d->encoding;
                s->pulseFlags = d->pulseFlags;
            }
            SetPairs(s, d->first, d->count);
            NetDecodeSamples(d, s->high, s->low);
            s->received += d->count;
            break;
        default:
            break;
    }
    return kNetOk;
}

int NetReassemblyOffer(tNetReassembly* r, const tNetDatagram* d, std::int64_t now_ns,
                       std::int64_t timeoutClock_ns, const tNetSink* sink) {
    for (;;) {
        const int verdict = NetReassemblyTake(r, d, now_ns);
        if (verdict != kNetRetry) {
            return verdict;
        }
        const std::uint64_t before = r->head;
        NetReassemblyDeliver(r, timeoutClock_ns, sink);
        if (r->head == before) {
            // The pulses that must go first are still there: the sink has no room for them
            // (a forced pulse is never kept for any other reason).
            return kNetRetry;
        }
    }
}

void NetReassemblyDeliver(tNetReassembly* r, std::int64_t now_ns, const tNetSink* sink) {
    if (!r->started) {
        return;
    }
    for (;;) {
        if (r->ended && r->head >= r->endCount) {
            return;
        }
        const bool pending = r->touchedSlots > 0 || r->ended;
        const bool forced = r->head < r->forceTo;
        const bool timedOut = pending && now_ns - r->lastDatagram_ns >= kNetGapTimeoutNs;
        sNetSlot* s = SlotOf(r, r->head);
        const bool mine = s->touched && s->pulse == r->head;
        // Whole: every pair, and the loss record that the pulse announces.
        if (mine && s->used && s->received == s->length &&
            ((s->pulseFlags & kNetPulseLossRecord) == 0 || s->hasLoss)) {
            if (!EmitHead(r, s, s->length, true, sink)) {
                return;
            }
            continue;
        }
        if (!forced && !timedOut) {
            return;
        }
        if (!mine) {
            if (r->touchedSlots == 0) {
                // Nothing left in the table: every pulse up to the target is lost at once (a
                // time-out with an empty table means that the stream has ended).
                std::uint64_t to = forced ? r->forceTo : r->endCount;
                if (r->ended && to > r->endCount) {
                    to = r->endCount;
                }
                const std::uint64_t n = to - r->head;
                r->counts.lost += n;
                r->pendingLost = AddSaturated(r->pendingLost, n);
                r->head = to;
                continue;
            }
            LoseHead(r, nullptr);
            continue;
        }
        if (s->used) {
            // Every pair there but the announced loss record not: the pulse is whole, the loss
            // unknown. Otherwise the pairs up to the first gap, if any.
            const int prefix = Prefix(s);
            if (prefix == s->length || prefix > 0) {
                if (!EmitHead(r, s, prefix, prefix == s->length, sink)) {
                    return;
                }
                continue;
            }
        }
        LoseHead(r, s);
    }
}

bool NetReassemblyFinished(const tNetReassembly* r) {
    return r->ended && r->head >= r->endCount;
}
