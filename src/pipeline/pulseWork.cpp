#include "pipeline/pulseWork.h"

#include <cstdint>
#include <cstdio>

#include "branchFusing/branchFusing.h"
#include "function/function.h"
#include "loadKadmul/selectedImpulses.h"
#include "superpositions/superpositions.h"

namespace {

// Truncation toward zero, limited to the int range (not-a-number gives 0).
int TruncateToInt(float v) {
    if (!(v == v)) {
        return 0;
    }
    if (v >= 2147483647.0f) {
        return 2147483647;
    }
    if (v <= -2147483648.0f) {
        return -2147483647 - 1;
    }
    return static_cast<int>(v);
}

}  // namespace

void AnalysePulse(const ParamsStruct* params, const tAnalysisInput* in, tAnalysisResult* out) {
    float* CHslouceny = out->CHslouceny;
    const int delkaSlouceny =
        SlouceniVetviPredzesilovace(in->CH1, in->delka, in->CH2, in->delka, CHslouceny,
                                    params->ZPRACOVAVANE_SOUBORY, in->pomerZesileni);
    int poziceMaxima = 0;
    float energyAmplitude = 0.0f;
    EnergyClearStatistics(&out->energyStats, 0);
    int prilisKratkyPulzProIntegraci = 0;
    float energyIntegral = 0.0f;
    float parametr = 0.0f;
    out->unknownMethod = 0;
    if (params->METODA == 1 || params->METODA == 2) {
        // Smoothing, amplitude, integral energy and the two sums of the discrimination
        // parameter in one pass; both methods start the tail at a fixed offset from the maximum.
        const std::int64_t tailOffset = params->METODA == 1
                                            ? Metoda_integraceDynTailStart(0)
                                            : Metoda_WBOTailStart(0, params->PARAM_Z);
        float tail = 0.0f;
        float whole = 0.0f;
        energyAmplitude =
            SmoothAndMeasure(CHslouceny, delkaSlouceny, tailOffset, &poziceMaxima, &energyIntegral,
                             &out->energyStats, &prilisKratkyPulzProIntegraci, &tail, &whole);
        parametr = params->METODA == 1 ? Metoda_integraceDynFromSums(tail, whole)
                                       : Metoda_WBOFromSums(tail, whole);
    } else {
        Filtr_prumer3(CHslouceny, delkaSlouceny);
        energyAmplitude = MaximumImpulsu(CHslouceny, &poziceMaxima, delkaSlouceny);
        energyIntegral = EnergyFromIntegral(CHslouceny, delkaSlouceny, poziceMaxima,
                                            &out->energyStats, &prilisKratkyPulzProIntegraci);
        out->unknownMethod = 1;
    }
    SaturateEnergy(&energyAmplitude, &energyIntegral, &out->energyStats);

    int superponovanyPulz = 0;
    int parametrSuperpozice = 0;
    if (params->SUPERPOSITION_THRESHOLD_BOD_ENERGIE_0 != 0) {
        superponovanyPulz = DetekujSuperpozice(CHslouceny, delkaSlouceny,
                                               params->SUPERPOSITION_THRESHOLD_BOD_ENERGIE_0,
                                               params->SUPERPOSITION_THRESHOLD_BOD_ENERGIE_MAX,
                                               energyAmplitude, parametr, &parametrSuperpozice);
    }
    out->delkaSlouceny = delkaSlouceny;
    out->energyAmplitude = energyAmplitude;
    out->energyIntegral = energyIntegral;
    out->prilisKratkyPulzProIntegraci = prilisKratkyPulzProIntegraci;
    out->parametr = parametr;
    out->superponovanyPulz = superponovanyPulz;
    out->parametrSuperpozice = parametrSuperpozice;
}

void CountPulse(const ParamsStruct* params, const tPulseRecord* pulse, const tAnalysisResult* found,
                const tPulseCounts* counts) {
    if (found->unknownMethod != 0) {
        // Printed here, in pulse order, rather than by the analysis on whatever thread.
        std::fprintf(stderr, "Neznama diskriminacni metoda!\n");
    }
    EnergyMergeStatistics(counts->energyStats, &found->energyStats);
    if (params->SUPERPOSITION_THRESHOLD_BOD_ENERGIE_0 != 0) {
        UlozObycejneDoMatice(TruncateToInt(found->energyAmplitude), found->parametrSuperpozice,
                             counts->matrixParametrSuperpozice);
        if (found->superponovanyPulz == 1) {
            UlozPulzDoMatice(found->energyAmplitude, found->parametr, 0,
                             counts->matrixSuperponovanePulzy, nullptr, nullptr);
        }
    }
    if (pulse->pulzKompletni != 0) {
        if (found->prilisKratkyPulzProIntegraci == 0) {
            UlozPulzDoMatice(found->energyIntegral, found->parametr, found->superponovanyPulz,
                             counts->matrixEnergyIntegral, nullptr, nullptr);
        }
        UlozPulzDoMatice(found->energyAmplitude, found->parametr, found->superponovanyPulz,
                         counts->matrixEnergyAmplitude, nullptr, nullptr);
    }
    if (params->HRANICE_UKLADANI_PULZU != 0) {
        StoreSelectedImpulse(params->HRANICE_UKLADANI_PULZU, found->CHslouceny,
                             found->delkaSlouceny, found->energyAmplitude, found->parametr);
    }
    TimeStatsOfSavedImpulses(counts->timeStats, pulse->casImpulzu_ns, pulse->pulzKompletni,
                             pulse->vypadek_ns, pulse->vypadek_pulzy, found->superponovanyPulz);
}
