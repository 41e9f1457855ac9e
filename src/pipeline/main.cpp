// ORVELIS entry point: start-up, the per-pulse loop and the end-of-run sequence.
//
// main owns every run-wide object (branch buffers, per-pulse values, count matrices, statistics
// records) in static storage; the stages are plain functions called in a fixed order, and no
// stage sees more than its arguments. The only asynchronous event is SIGINT, which clears
// runProgram; the flag is tested between pulses, so a pulse in progress always completes.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "branchFusing/branchFusing.h"
#include "dynamZero/dynamZero.h"
#include "energy/energy.h"
#include "function/function.h"
#include "loadKadmul/loadKadmul.h"
#include "loadKadmul/selectedImpulses.h"
#include "params/params.h"
#include "stats/stats.h"
#include "superpositions/superpositions.h"

namespace {

// Per-pulse values, written only by the pulse source.
float CH1[kKadmulBufferSamples];
float CH2[kKadmulBufferSamples];
int delka;
std::uint64_t casImpulzu_ns;
int pulzKompletni;
std::uint64_t vypadek_ns;
int vypadek_pulzy;

tCountMatrix matrixEnergyAmplitude;
tCountMatrix matrixEnergyIntegral;
tCountMatrix matrixSuperponovanePulzy;
tCountMatrix matrixParametrSuperpozice;

tStatDynamZero DynamZeroStatCH1;
tStatDynamZero DynamZeroStatCH2;
tBranchFusingStat BranchFusingStats;
tStatEnergy EnergyStats;
tStatTime TimeStats;

volatile std::sig_atomic_t runProgram = 1;

constexpr const char* kRule80 =
    "--------------------------------------------------------------------------------";

void signal_handler(int) {
    runProgram = 0;
}

struct sMatrixOutput {
    const tCountMatrix* matrix;
    const char* suffix;
    const char* errMsg;
    bool onlyWithSuperposition;
};

const sMatrixOutput kMatrixOutputs[] = {
    {&matrixEnergyAmplitude, "_Eamp.csv",
     "Nepodarilo se ulozit hlavni matici (energie amplituda).\r\n", false},
    {&matrixEnergyIntegral, "_Eint.csv",
     "Nepodarilo se ulozit hlavni matici (energie integral).\r\n", false},
    {&matrixSuperponovanePulzy, "_superponovanePulzy.csv",
     "Nepodarilo se ulozit matici se superponovanymi pulzy.\r\n", true},
    {&matrixParametrSuperpozice, "_parametrySuperpozic.csv",
     "Nepodarilo se ulozit matici s parametry superpozic.\r\n", true},
};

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

// Network input has no receiver in this build: it reports that no pulse will come.
int ReceiveNetworkPulse() {
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ParamsStruct params;
    if (ParseCommandLineParams(argc, argv, &params) == 0) {
        return 1;
    }
    if (OpenStatisticFile(params.SOUBOR_OUT) == 0) {
        return 1;
    }
    PrintValues(&params, 0, GetStatisticFile());

    const bool fileInput = params.ZPUSOB_NACITANI_DAT_VSTUPNI_UDP_PORT == 0;
    if (fileInput) {
        if (OpenKadmulDatFile(params.SOUBOR1, params.SOUBOR2) == 0) {
            return 1;
        }
    } else {
        std::fprintf(stderr, "Prijem pulzu po siti (UDP port %d) neni k dispozici.\n",
                     params.ZPUSOB_NACITANI_DAT_VSTUPNI_UDP_PORT);
    }
    if (params.HRANICE_UKLADANI_PULZU != 0) {
        if (PrepareStoringSelectedImpulses(params.SOUBOR_OUT, params.HRANICE_UKLADANI_PULZU) == 0) {
            return 1;
        }
    }
    InitCorrectionTable();
    VymazMatice(&matrixEnergyAmplitude);
    VymazMatice(&matrixEnergyIntegral);
    VymazMatice(&matrixSuperponovanePulzy);
    VymazMatice(&matrixParametrSuperpozice);
    if (qel_superposition_init() == 0) {
        return 1;
    }
    DynamZeroClearStatistics(&DynamZeroStatCH1, 0);
    DynamZeroClearStatistics(&DynamZeroStatCH2, 0);
    BranchFusingClearStatistics(&BranchFusingStats, 0, params.KONSTANTA_NASOBENI);
    EnergyClearStatistics(&EnergyStats, 0);
    TimeClearStatistics(&TimeStats, 0);
    std::printf("\r\n\r\n");
    std::signal(SIGINT, signal_handler);

    const bool detectSuperposition = params.SUPERPOSITION_THRESHOLD_BOD_ENERGIE_0 != 0;
    float CHslouceny[kKadmulBufferSamples] = {};
    while (runProgram != 0) {
        PrintStatistics(&params);
        const int received = fileInput
                                 ? NactiPulzKadmul(CH1, CH2, &delka, &casImpulzu_ns, &pulzKompletni,
                                                   &vypadek_ns, &vypadek_pulzy)
                                 : ReceiveNetworkPulse();
        if (received == 0) {
            break;
        }
        SetTimeOfFirstReceivedPulse(casImpulzu_ns);
        WriteAllStatsToString(casImpulzu_ns, &params, &DynamZeroStatCH1, &DynamZeroStatCH2,
                              &BranchFusingStats, &EnergyStats, &TimeStats);

        DynamZero(CH1, delka, &DynamZeroStatCH1);
        if (params.PARAM_X == 1) {
            CorrectNonlinearity(CH1, delka);
        }
        DynamZero(CH2, delka, &DynamZeroStatCH2);

        float pomerZesileni = params.KONSTANTA_NASOBENI;
        if (params.KONSTANTA_NASOBENI == 0.0f) {
            if (VypoctiPomerZesileniPredzesilovace(CH1, delka, CH2, delka, &pomerZesileni,
                                                   &BranchFusingStats) == 0) {
                continue;  // still calibrating: the pulse is discarded
            }
        }
        const int delkaSlouceny = SlouceniVetviPredzesilovace(
            CH1, delka, CH2, delka, CHslouceny, params.ZPRACOVAVANE_SOUBORY, pomerZesileni);
        Filtr_prumer3(CHslouceny, delkaSlouceny);

        int poziceMaxima = 0;
        float energyAmplitude = MaximumImpulsu(CHslouceny, &poziceMaxima, delkaSlouceny);
        int prilisKratkyPulzProIntegraci = 0;
        float energyIntegral = EnergyFromIntegral(CHslouceny, delkaSlouceny, poziceMaxima,
                                                  &EnergyStats, &prilisKratkyPulzProIntegraci);
        SaturateEnergy(&energyAmplitude, &energyIntegral, &EnergyStats);

        float parametr = 0.0f;
        if (params.METODA == 1) {
            parametr = Metoda_integraceDyn(CHslouceny, poziceMaxima, delkaSlouceny);
        } else if (params.METODA == 2) {
            parametr = Metoda_WBO(CHslouceny, poziceMaxima, delkaSlouceny, params.PARAM_Z);
        } else {
            std::fprintf(stderr, "Neznama diskriminacni metoda!\n");
        }

        int superponovanyPulz = 0;
        if (detectSuperposition) {
            int parametrSuperpozice = 0;
            superponovanyPulz = DetekujSuperpozice(CHslouceny, delkaSlouceny,
                                                   params.SUPERPOSITION_THRESHOLD_BOD_ENERGIE_0,
                                                   params.SUPERPOSITION_THRESHOLD_BOD_ENERGIE_MAX,
                                                   energyAmplitude, parametr, &parametrSuperpozice);
            UlozObycejneDoMatice(TruncateToInt(energyAmplitude), parametrSuperpozice,
                                 &matrixParametrSuperpozice);
            if (superponovanyPulz == 1) {
                UlozPulzDoMatice(energyAmplitude, parametr, 0, &matrixSuperponovanePulzy, nullptr,
                                 nullptr);
            }
        }
        if (pulzKompletni != 0) {
            if (prilisKratkyPulzProIntegraci == 0) {
                UlozPulzDoMatice(energyIntegral, parametr, superponovanyPulz, &matrixEnergyIntegral,
                                 nullptr, nullptr);
            }
            UlozPulzDoMatice(energyAmplitude, parametr, superponovanyPulz, &matrixEnergyAmplitude,
                             nullptr, nullptr);
        }
        if (params.HRANICE_UKLADANI_PULZU != 0) {
            StoreSelectedImpulse(params.HRANICE_UKLADANI_PULZU, CHslouceny, delkaSlouceny,
                                 energyAmplitude, parametr);
        }
        TimeStatsOfSavedImpulses(&TimeStats, casImpulzu_ns, pulzKompletni, vypadek_ns,
                                 vypadek_pulzy, superponovanyPulz);
        if (ZastavZpracovani(&params) != 0) {
            break;
        }
    }

    std::signal(SIGINT, SIG_DFL);
    PrintTotalStats(&params, &DynamZeroStatCH1, &DynamZeroStatCH2, &BranchFusingStats, &EnergyStats,
                    &TimeStats);
    std::printf("%s\n\n", kRule80);

    int status = 0;
    if (std::strcmp(params.SOUBOR_OUT, "0") == 0) {
        std::printf("CSV matice nebyly ulozeny\r\n");
    } else {
        for (const sMatrixOutput& out : kMatrixOutputs) {
            if (out.onlyWithSuperposition && !detectSuperposition) {
                continue;
            }
            if (UlozMatici(out.matrix, params.SOUBOR_OUT, out.suffix, out.errMsg) == 0) {
                status = 1;  // a matrix file that was not written completely fails the run
            }
        }
    }
    if (fileInput && CloseKadmulFile() == 0) {
        status = 1;
    }
    // The statistics file is the record of the run: a run whose record did not reach the disk
    // completely does not end as a success.
    if (CloseStatisticFile() == 0) {
        std::fprintf(stderr, "\nCan't write statistic file!\n");
        status = 1;
    }
    std::printf("\r\n");
    return status;
}
