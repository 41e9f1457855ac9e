#include "loadKadmul/loadKadmul.h"

#include "loadKadmul/messages.h"

#include "loadKadmul/readAhead.h"
#include "loadKadmul/selectedImpulses.h"

namespace {

// Block buffer of a file that cannot be mapped.
constexpr std::size_t kBlockSize = std::size_t{1} << 20;

unsigned char highStorage[kBlockSize];
unsigned char lowStorage[kBlockSize];

tKadmulInput f1{.label = "HIGH", .storage = highStorage, .capacity = kBlockSize};
tKadmulInput f2{.label = "LOW", .storage = lowStorage, .capacity = kBlockSize};

// The buffers of reading in step.
float inStepCH1[kKadmulBufferSamples];
float inStepCH2[kKadmulBufferSamples];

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
    KadmulRequestAheadStop();
    KadmulStopBlockingReads();
}

int KadmulInputFailed() {
    return KadmulMessagePrinted() ? 1 : 0;
}

int CloseKadmulFile() {
    KadmulStopReadAhead();
    KadmulCloseInput(&f1);
    KadmulCloseInput(&f2);
    return CloseStoringSelectedImpulses();
}
