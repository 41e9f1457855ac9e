/*
 * Reads matching pulse records from two files through a pair of file-scope inputs, f1 for HIGH and
 * f2 for LOW. Pairs are read in step on the caller's thread or, once read-ahead has started, taken
 * from its readers. For reading in stretches the whole files are mapped first, then readers are
 * attached, opened at offsets and closed, and only then may the mappings go.
 */
#include "loadKadmul/loadKadmul.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "loadKadmul/messages.h"

#include "loadKadmul/readAhead.h"
#include "loadKadmul/selectedImpulses.h"

namespace {

// Block buffer of a file that cannot be mapped.
constexpr std::size_t kBlockSize = std::size_t{1} << 20;

// Mapped files need these too: the unread bytes are kept here while one window replaces another.
unsigned char highStorage[kBlockSize];
unsigned char lowStorage[kBlockSize];

tKadmulInput f1{.label = "HIGH", .storage = highStorage, .capacity = kBlockSize};
tKadmulInput f2{.label = "LOW", .storage = lowStorage, .capacity = kBlockSize};

// The whole files mapped for the stretch readers, their lengths, and how much of them has been
// given back.
void* wholeHigh = nullptr;
void* wholeLow = nullptr;
std::uint64_t wholeHighSize = 0;
std::uint64_t wholeLowSize = 0;
std::uint64_t releasedHigh = 0;
std::uint64_t releasedLow = 0;

// The buffers of reading in step.
float inStepCH1[kKadmulBufferSamples];
float inStepCH2[kKadmulBufferSamples];

// Set by a stop request (a signal handler): an input cut short so is no uneven end.
std::atomic<bool> stopAsked{false};

}  // namespace

int OpenKadmulDatFile(const char* SOUBOR1, const char* SOUBOR2) {
    if (KadmulOpenInput(&f1, SOUBOR1) == 0) {
        std::printf("Nemohu otevrit soubor HIGH - %s!\r\n", SOUBOR1);
        return 0;
    }
    std::printf("%s otevren.\r\n", SOUBOR1);
    if (KadmulOpenInput(&f2, SOUBOR2) == 0) {
        std::printf("Nemohu otevrit soubor LOW - %s!\r\n", SOUBOR2);
        return 0;
    }
    std::printf("%s otevren.\r\n", SOUBOR2);
    if (NactiHlavickuNewADC(&f1) != 0) {
        std::printf("Nepodarilo se preskocit hlavicky - file 1.\r\n");
        return 0;
    }
    if (NactiHlavickuNewADC(&f2) != 0) {
        std::printf("Nepodarilo se preskocit hlavicky - file 2.\r\n");
        return 0;
    }
    return 1;
}

int NactiPulzKadmul(float* CH1, float* CH2, int* delka, std::uint64_t* casImpulsu_ns,
                    int* pulzKompletni, std::uint64_t* vypadek_ns, int* vypadek_pulzy) {
    auto next = [&](int file, sKadmulRecordFields* r) {
        return LoadDataKadmul(file == 0 ? &f1 : &f2, file == 0 ? CH1 : CH2, &r->typ, &r->delka,
                              &r->cas_lost, &r->cas_begin, &r->cas_end, &r->lost_impulses);
    };
    return KadmulPairRecords(next, delka, casImpulsu_ns, pulzKompletni, vypadek_ns, vypadek_pulzy);
}

int AllocateKadmulReadAhead() {
    return KadmulAllocateReadAhead();
}

int StartKadmulReadAhead(int threads, tPulseConditioning conditioning) {
    return KadmulStartReadAhead(&f1, &f2, threads, conditioning);
}

int NactiPulzKadmulAhead(tPulseRecord* pulse) {
    if (KadmulReadingAhead()) {
        return KadmulTakeAheadPair(pulse);
    }
    // Passing the same two buffers at every call lets LoadDataKadmul clear only what the previous
    // record stored. The hold and the flags are reset because the caller's record may still carry
    // those of an earlier pair.
    pulse->CH1 = inStepCH1;
    pulse->CH2 = inStepCH2;
    pulse->hold = tPulseHold{};
    pulse->conditioned = false;
    pulse->usableMarked = false;
    pulse->saturationMarked = false;
    return NactiPulzKadmul(inStepCH1, inStepCH2, &pulse->delka, &pulse->casImpulzu_ns,
                           &pulse->pulzKompletni, &pulse->vypadek_ns, &pulse->vypadek_pulzy);
}

void ReleaseKadmulPulse(const tPulseRecord* pulse) {
    KadmulGiveBackPair(&pulse->hold);
}

void KadmulStopWaiting() {
    // Set before the waits are released, so that KadmulInputFailed already sees it when they end.
    stopAsked.store(true);
    KadmulRequestAheadStop();
    KadmulStopBlockingReads();
}

int KadmulInputFailed() {
    // A printed message counts even after a stop; an uneven end does not, since a stop can cut one
    // file short of the other.
    return KadmulMessagePrinted() || (KadmulUnevenEndNoted() && !stopAsked.load()) ? 1 : 0;
}

int CloseKadmulFile() {
    // The readers use f1 and f2, so they must end before the descriptors are closed.
    KadmulStopReadAhead();
    KadmulCloseInput(&f1);
    KadmulCloseInput(&f2);
    return CloseStoringSelectedImpulses();
}

bool KadmulPairCanBeCut() {
    // An input's mapped flag can turn false during reading, when a window cannot be mapped and
    // read() takes over.
    return f1.mapped && f2.mapped && !KadmulReadingAhead();
}

void KadmulPairOffsets(std::uint64_t* high, std::uint64_t* low) {
    *high = KadmulMappedOffset(&f1);
    *low = KadmulMappedOffset(&f2);
}

void KadmulPairSizes(std::uint64_t* high, std::uint64_t* low) {
    *high = f1.fileSize;
    *low = f2.fileSize;
}

void KadmulSeekPair(std::uint64_t high, std::uint64_t low) {
    KadmulSeekMapped(&f1, high);
    KadmulSeekMapped(&f2, low);
}

// Maps only what is not mapped yet, so a call after a partial failure retries just the missing
// file. An empty file gives 0. Each length is kept apart because fileSize can grow later while the
// mapping does not.
int KadmulPairMapWhole() {
    if (wholeHigh == nullptr) {
        wholeHigh = KadmulMapWhole(&f1);
        wholeHighSize = wholeHigh != nullptr ? f1.fileSize : 0;
    }
    if (wholeLow == nullptr) {
        wholeLow = KadmulMapWhole(&f2);
        wholeLowSize = wholeLow != nullptr ? f2.fileSize : 0;
    }
    return wholeHigh != nullptr && wholeLow != nullptr ? 1 : 0;
}

void KadmulPairRelease(std::uint64_t high, std::uint64_t low) {
    static const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const struct {
        void* whole;
        std::uint64_t upTo;
        std::uint64_t* released;
    } files[] = {{wholeHigh, high, &releasedHigh}, {wholeLow, low, &releasedLow}};
    for (const auto& f : files) {
        // Rounded down to a page: madvise needs an aligned start, and the page holding the offset
        // is still in use. With 4096-byte pages, 10000 gives 8192 and releases bytes 0 to 8191; a
        // following 12000 gives 8192 again and releases nothing.
        const std::uint64_t upTo = f.upTo - f.upTo % page;
        if (f.whole != nullptr && upTo > *f.released) {
            madvise(static_cast<unsigned char*>(f.whole) + *f.released,
                    static_cast<std::size_t>(upTo - *f.released), MADV_DONTNEED);
            *f.released = upTo;
        }
    }
}

void KadmulPairUnmapWhole() {
    // Their own lengths, whatever the inputs have seen of the files since.
    if (wholeHigh != nullptr) {
        munmap(wholeHigh, static_cast<std::size_t>(wholeHighSize));
    }
    if (wholeLow != nullptr) {
        munmap(wholeLow, static_cast<std::size_t>(wholeLowSize));
    }
    wholeHigh = wholeLow = nullptr;
    wholeHighSize = wholeLowSize = 0;
    // The next mapping is released from its first byte again.
    releasedHigh = releasedLow = 0;
}

// Needs KadmulPairMapWhole first, or the whole pointers are null. Storage is set before the
// opening, which points data at it; as it lies inside r, r must not be moved while attached.
void KadmulStretchAttach(tKadmulStretchReader* r) {
    r->high.label = "HIGH";
    r->low.label = "LOW";
    r->high.storage = r->highRest;
    r->high.capacity = sizeof r->highRest;
    r->low.storage = r->lowRest;
    r->low.capacity = sizeof r->lowRest;
    KadmulOpenSharedMapped(&r->high, &f1);
    KadmulOpenSharedMapped(&r->low, &f2);
    r->wholeHigh = static_cast<const unsigned char*>(wholeHigh);
    r->wholeLow = static_cast<const unsigned char*>(wholeLow);
    r->wholeHighSize = wholeHighSize;
    r->wholeLowSize = wholeLowSize;
}

void KadmulStretchOpen(tKadmulStretchReader* r, std::uint64_t high, std::uint64_t low) {
    KadmulBorrowWindow(&r->high, wholeHigh, high);
    KadmulBorrowWindow(&r->low, wholeLow, low);
}

// Leaves the borrowed mappings and the descriptors of f1 and f2 as they are.
void KadmulStretchClose(tKadmulStretchReader* r) {
    KadmulCloseSharedMapped(&r->high);
    KadmulCloseSharedMapped(&r->low);
}
