// Records of the reader: line pieces, the sample lines of a pulse record, the loss and pulse
// records, and the pairing of the HIGH and LOW records into pulse pairs.
//
// A line is at most 149 characters, a longer one is handled as several pieces; a line keeps
// its line feed; an empty line is a lone line feed. Messages go through KadmulSay, so that a
// record read ahead keeps them.
#pragma once

#include <cstdint>
#include <cstdio>

#include "loadKadmul/messages.h"

#include "loadKadmul/byteSource.h"
#include "loadKadmul/messages.h"

constexpr int kKadmulBufferSamples = 4096;  // capacity of every pulse buffer
constexpr int kKadmulMaxSamples = 4095;     // samples stored per record at most

// Record kinds reported as typ.
constexpr unsigned char kKadmulPulse = 1;
constexpr unsigned char kKadmulLoss = 2;

// What the records read so far for one pulse have set; a record sets only its own fields.
struct sKadmulRecordFields {
    unsigned char typ = 0;
    int delka = 0;
    std::uint64_t cas_lost = 0;
    std::uint64_t cas_begin = 0;
    std::uint64_t cas_end = 0;
    std::uint64_t lost_impulses = 0;
};

// Reads one record into data_out without clearing it first (LoadDataKadmul clears); `stored`
// receives the number of samples written. 1 when a record was read, 0 at the end or on an
// error (after a message).
int KadmulLoadRecord(tKadmulInput* in, float* data_out, sKadmulRecordFields* fields, int* stored);

// Clears what the buffer's previous record wrote past the `stored` samples of this one, and
// remembers `stored` for the next.
void KadmulClearPastRecord(float* samples, int stored, int* lastStored);

// Whether the end of the HIGH input is checked against the LOW one (an uneven end noted when
// LOW still yields a record). Set before any reading; off by default, as the check reads one
// LOW record past the end of the pairs, which waits on a LOW pipe that stays open.
void KadmulCheckPairEnds(bool on);
bool KadmulPairEndsChecked();

// Takes records of both inputs in lock step up to the next pulse of the HIGH input: next(0, r)
// and next(1, r) read the next HIGH and LOW record into r, 0 at the end or on an error. A LOW
// record is read only after the HIGH record of its step. An input that ends where the other
// still yields a record is noted (KadmulNoteUnevenEnd); what is printed stays the same.
template <class Next>
int KadmulPairRecords(Next&& next, int* delka, std::uint64_t* casImpulsu_ns, int* pulzKompletni,
                      std::uint64_t* vypadek_ns, int* vypadek_pulzy) {
    sKadmulRecordFields r1;
    sKadmulRecordFields r2;
    for (;;) {
        if (next(0, &r1) == 0) {
            if (KadmulPairEndsChecked()) {
                KadmulQuietMessages(true);
                const bool lowGoesOn = next(1, &r2) != 0;
                KadmulQuietMessages(false);
                if (lowGoesOn) {
                    KadmulNoteUnevenEnd();
                }
            }
            return 0;
        }
        if (next(1, &r2) == 0) {
            KadmulNoteUnevenEnd();
            return 0;
        }
        if (r1.typ != kKadmulLoss) {
            break;
        }
    }
    if (r2.typ != kKadmulPulse || r1.delka != r2.delka) {
        KadmulSay(stdout, "Neshoduji se delky nacitanych impulsu!\r\n");
        return 0;
    }
    *delka = r1.delka;
    *casImpulsu_ns = r1.cas_begin;
    *pulzKompletni = r1.delka < kKadmulBufferSamples ? 1 : 0;
    *vypadek_ns = r1.cas_lost;
    *vypadek_pulzy = static_cast<std::int32_t>(static_cast<std::uint32_t>(r1.lost_impulses));
    return 1;
}
