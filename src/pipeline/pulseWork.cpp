/*
 * Measures pulses and enters the measurements into the run's records. The fused samples and
 * everything derived from them live in the caller's result: fusing fills its buffer and length,
 * the analysis smooths that buffer in place and adds energies, parameter and flags, and counting
 * reads them. Methods 1 and 2 share a combined smoothing and measuring pass, while another method
 * takes separate steps and a parameter of 0. Prefetching and preparing select cells by the same
 * conditions as counting, so a change to one selection has to be made in the other.
 */
#include "pipeline/pulseWork.h"

#include <cstdint>
#include <cstdio>

#include "branchFusing/branchFusing.h"
#include "eventOutput/eventOutput.h"
#include "function/function.h"
#include "loadKadmul/selectedImpulses.h"
#include "superpositions/superpositions.h"

namespace {

// Truncation toward zero, limited to the int range (not-a-number gives 0).
int TruncateToInt(float v) {
    // Not-a-number is the one value unequal to itself. It has to be caught first, because both
    // range tests below are false for it and it would reach the cast, whose result is then
    // undefined.
    if (!(v == v)) {
        return 0;
    }
    // As a float this constant rounds up to 2147483648, so the test catches exactly the values an
    // int cannot hold. The next float below, 2147483520, still goes through the cast.
    if (v >= 2147483647.0f) {
        return 2147483647;
    }
    if (v <= -2147483648.0f) {
        // Written as a subtraction because 2147483648 alone does not fit an int.
        return -2147483647 - 1;
    }
    return static_cast<int>(v);
}

// The tail offset of the discrimination method (1 or 2): both start the tail at a fixed offset
// from the maximum.
std::int64_t TailOffset(const ParamsStruct* params) {
    // With 0 as the position of the maximum, the returned tail start is itself the offset. A
    // method other than 1 is taken as 2 here, so callers check METODA first.
    return params->METODA == 1 ? Metoda_integraceDynTailStart(0)
                               : Metoda_WBOTailStart(0, params->PARAM_Z);
}

// Saturation and pile-up of a measured pulse, and its result.
void FinishAnalysis(const ParamsStruct* params, float energyAmplitude, float energyIntegral,
                    int prilisKratkyPulzProIntegraci, float parametr, tAnalysisResult* out) {
    // Comes before the pile-up detection and the stores below, so that both work with the limited
    // energies. The pulse's statistics must already be cleared, since this call receives them too.
    SaturateEnergy(&energyAmplitude, &energyIntegral, &out->energyStats);

    int superponovanyPulz = 0;
    int parametrSuperpozice = 0;
    // A threshold of 0 turns pile-up detection off; the flag and its parameter then stay 0.
    if (params->SUPERPOSITION_THRESHOLD_BOD_ENERGIE_0 != 0) {
        superponovanyPulz = DetekujSuperpozice(out->CHslouceny, out->delkaSlouceny,
                                               params->SUPERPOSITION_THRESHOLD_BOD_ENERGIE_0,
                                               params->SUPERPOSITION_THRESHOLD_BOD_ENERGIE_MAX,
                                               energyAmplitude, parametr, &parametrSuperpozice);
    }
    out->energyAmplitude = energyAmplitude;
    out->energyIntegral = energyIntegral;
    out->prilisKratkyPulzProIntegraci = prilisKratkyPulzProIntegraci;
    out->parametr = parametr;
    out->superponovanyPulz = superponovanyPulz;
    out->parametrSuperpozice = parametrSuperpozice;
}

// The measures of a fused pulse for the discrimination method 1 or 2, set up for
// SmoothAndMeasureTwo.
tSmoothMeasure MeasureOf(const ParamsStruct* params, tAnalysisResult* out) {
    // Clears what an earlier pulse may have left, so a result object can be used again. The
    // returned measure points into out, which must outlive it, and takes its length from there, so
    // fusing has to come first.
    EnergyClearStatistics(&out->energyStats, 0);
    out->unknownMethod = 0;
    tSmoothMeasure m;
    m.impuls = out->CHslouceny;
    m.delka = out->delkaSlouceny;
    m.tailOffset = TailOffset(params);
    m.stats = &out->energyStats;
    return m;
}

// Needs the amplitude, integral and both sums already measured, by either the single or the paired
// pass. The method that chose the tail offset also has to choose the formula here, or the sums
// would not match it.
void FinishMeasured(const ParamsStruct* params, const tSmoothMeasure* m, tAnalysisResult* out) {
    const float parametr = params->METODA == 1
                               ? Metoda_integraceDynFromSums(m->tailSum, m->wholeSum)
                               : Metoda_WBOFromSums(m->tailSum, m->wholeSum);
    FinishAnalysis(params, m->amplituda, m->energyIntegral, m->prilisKratkyPulzProIntegraci,
                   parametr, out);
}

}  // namespace

void FusePulse(const ParamsStruct* params, const tAnalysisInput* in, tAnalysisResult* out) {
    // One length serves both branches, so CH1 and CH2 must each hold in->delka samples.
    out->delkaSlouceny = SlouceniVetviPredzesilovace(in->CH1, in->delka, in->CH2, in->delka,
                                                     out->CHslouceny, params->ZPRACOVAVANE_SOUBORY,
                                                     in->pomerZesileni, in->saturatedBlocks);
}

void AnalyseFused(const ParamsStruct* params, tAnalysisResult* out) {
    float* CHslouceny = out->CHslouceny;
    const int delkaSlouceny = out->delkaSlouceny;
    if (params->METODA == 1 || params->METODA == 2) {
        // Smoothing, amplitude, integral energy and the two sums of the discrimination
        // parameter in one pass.
        tSmoothMeasure m = MeasureOf(params, out);
        // The amplitude is the return value and the rest arrives through pointers, which leaves m
        // filled for FinishMeasured just as the paired pass leaves its two measures.
        m.amplituda =
            SmoothAndMeasure(m.impuls, m.delka, m.tailOffset, &m.poziceMax, &m.energyIntegral,
                             m.stats, &m.prilisKratkyPulzProIntegraci, &m.tailSum, &m.wholeSum);
        FinishMeasured(params, &m, out);
        return;
    }
    EnergyClearStatistics(&out->energyStats, 0);
    int poziceMaxima = 0;
    int prilisKratkyPulzProIntegraci = 0;
    // The order is fixed: the maximum is sought in the smoothed samples, and its position is then
    // an input of the integral.
    Filtr_prumer3(CHslouceny, delkaSlouceny);
    const float energyAmplitude = MaximumImpulsu(CHslouceny, &poziceMaxima, delkaSlouceny);
    const float energyIntegral = EnergyFromIntegral(
        CHslouceny, delkaSlouceny, poziceMaxima, &out->energyStats, &prilisKratkyPulzProIntegraci);
    // Only a flag is set here; CountPulse turns it into the message.
    out->unknownMethod = 1;
    FinishAnalysis(params, energyAmplitude, energyIntegral, prilisKratkyPulzProIntegraci, 0.0f,
                   out);
}

void AnalyseFusedTwo(const ParamsStruct* params, tAnalysisResult* a, tAnalysisResult* b) {
    // The paired pass needs the tail offset of method 1 or 2, so other methods are analysed one
    // pulse after the other.
    if (params->METODA != 1 && params->METODA != 2) {
        AnalyseFused(params, a);
        AnalyseFused(params, b);
        return;
    }
    // Each measure points into its own result, so a and b must be different objects.
    tSmoothMeasure ma = MeasureOf(params, a);
    tSmoothMeasure mb = MeasureOf(params, b);
    SmoothAndMeasureTwo(&ma, &mb);
    FinishMeasured(params, &ma, a);
    FinishMeasured(params, &mb, b);
}

void AnalysePulse(const ParamsStruct* params, const tAnalysisInput* in, tAnalysisResult* out) {
    FusePulse(params, in, out);
    AnalyseFused(params, out);
}

void AnalysePulseTwo(const ParamsStruct* params, const tAnalysisInput* inA,
                     const tAnalysisInput* inB, tAnalysisResult* a, tAnalysisResult* b) {
    FusePulse(params, inA, a);
    FusePulse(params, inB, b);
    AnalyseFusedTwo(params, a, b);
}

namespace {

// The event of a counted pulse for the event stream: its cells come from the stores.
void StreamPulse(const tPulseRecord* pulse, const tAnalysisResult* found, int exported,
                 tPulseEvent* event) {
    event->number = pulse->number;
    event->time_ns = pulse->casImpulzu_ns;
    // One value is tested for both saturation flags, so an event carries at most one of them. A
    // complete pulse with saturation 2 and pile-up, neither too short nor exported, gets just
    // kEventPileUp and kEventSaturatedIntegral.
    const int saturation = EnergySaturation(found->energyAmplitude, found->energyIntegral);
    event->flags = static_cast<std::uint16_t>(
        (found->superponovanyPulz != 0 ? kEventPileUp : 0) |
        (saturation == 1 ? kEventSaturatedAmplitude : 0) |
        (saturation == 2 ? kEventSaturatedIntegral : 0) |
        (found->prilisKratkyPulzProIntegraci != 0 ? kEventTooShort : 0) |
        (pulse->pulzKompletni == 0 ? kEventIncomplete : 0) | (exported != 0 ? kEventExported : 0));
    EventOutputPulse(event);
}

// Calls plain(amplituda, parametr, matrix) and pulseCell(amplituda, discrParam,
// superponovanyPulz, matrix) for the cells CountPulse counts the pulse in, with the arguments of
// its UlozObycejneDoMatice and UlozPulzDoMatice.
template <typename Plain, typename PulseCell>
void ForEachCountedCell(const ParamsStruct* params, const tPulseRecord* pulse,
                        const tAnalysisResult* found, const tPulseCounts* counts, Plain plain,
                        PulseCell pulseCell) {
    // Keep these conditions in step with CountPulse, or the cells made ready will not be the ones
    // counted. With a nonzero threshold, a complete pulse of sufficient length with pile-up 1
    // gives one plain call and three pulseCell calls; an incomplete one without pile-up gives the
    // plain call alone.
    if (params->SUPERPOSITION_THRESHOLD_BOD_ENERGIE_0 != 0) {
        plain(TruncateToInt(found->energyAmplitude), found->parametrSuperpozice,
              counts->matrixParametrSuperpozice);
        if (found->superponovanyPulz == 1) {
            pulseCell(found->energyAmplitude, found->parametr, 0, counts->matrixSuperponovanePulzy);
        }
    }
    if (pulse->pulzKompletni != 0) {
        // A pulse too short for integration loses only its integral cell; its amplitude is still
        // counted below.
        if (found->prilisKratkyPulzProIntegraci == 0) {
            pulseCell(found->energyIntegral, found->parametr, found->superponovanyPulz,
                      counts->matrixEnergyIntegral);
        }
        pulseCell(found->energyAmplitude, found->parametr, found->superponovanyPulz,
                  counts->matrixEnergyAmplitude);
    }
}

}  // namespace

void PrefetchCounts(const ParamsStruct* params, const tPulseRecord* pulse,
                    const tAnalysisResult* found, const tPulseCounts* counts) {
    // The cells are chosen from the energies and flags in found, so the analysis of this pulse
    // must be finished.
    ForEachCountedCell(params, pulse, found, counts, PrefetchCell, PrefetchPulseCell);
}

void PrepareCounts(const ParamsStruct* params, const tPulseRecord* pulse,
                   const tAnalysisResult* found, const tPulseCounts* counts) {
    ForEachCountedCell(params, pulse, found, counts, PrepareCell, PreparePulseCell);
}

void CountPulse(const ParamsStruct* params, const tPulseRecord* pulse, const tAnalysisResult* found,
                const tPulseCounts* counts) {
    if (found->unknownMethod != 0) {
        // Printed here, in pulse order, rather than by the analysis on whatever thread.
        std::fprintf(stderr, "Neznama diskriminacni metoda!\n");
    }
    // The analysis gathers statistics per pulse, so threads need not share a total; they are added
    // to the run's total only here.
    EnergyMergeStatistics(counts->energyStats, &found->energyStats);
    tPulseEvent event;  // the cells the pulse is counted into, for the event stream
    if (params->SUPERPOSITION_THRESHOLD_BOD_ENERGIE_0 != 0) {
        UlozObycejneDoMatice(TruncateToInt(found->energyAmplitude), found->parametrSuperpozice,
                             counts->matrixParametrSuperpozice,
                             &event.cells[kEventParametrySuperpozic]);
        // The pile-up matrix gets 0 as the pile-up argument, whereas the energy matrices below get
        // the pulse's own flag.
        if (found->superponovanyPulz == 1) {
            UlozPulzDoMatice(found->energyAmplitude, found->parametr, 0,
                             counts->matrixSuperponovanePulzy, nullptr, nullptr,
                             &event.cells[kEventSuperponovane]);
        }
    }
    if (pulse->pulzKompletni != 0) {
        if (found->prilisKratkyPulzProIntegraci == 0) {
            UlozPulzDoMatice(found->energyIntegral, found->parametr, found->superponovanyPulz,
                             counts->matrixEnergyIntegral, nullptr, nullptr,
                             &event.cells[kEventEint]);
        }
        UlozPulzDoMatice(found->energyAmplitude, found->parametr, found->superponovanyPulz,
                         counts->matrixEnergyAmplitude, nullptr, nullptr, &event.cells[kEventEamp]);
    }
    int exported = 0;
    // A limit of 0 turns the export off, and exported stays 0 for the event flag.
    if (params->HRANICE_UKLADANI_PULZU != 0) {
        exported =
            StoreSelectedImpulse(params->HRANICE_UKLADANI_PULZU, found->CHslouceny,
                                 found->delkaSlouceny, found->energyAmplitude, found->parametr);
    }
    // Incomplete pulses are entered here as well, along with their completeness flag, although the
    // energy matrices leave them out.
    TimeStatsOfSavedImpulses(counts->timeStats, pulse->casImpulzu_ns, pulse->pulzKompletni,
                             pulse->vypadek_ns, pulse->vypadek_pulzy, found->superponovanyPulz);
    // Comes last because the event needs the cells written by the stores above and the outcome of
    // the export.
    if (EventOutputOn()) {
        StreamPulse(pulse, found, exported, &event);
    }
}
