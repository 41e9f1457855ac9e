// ORVELIS entry point: start-up, the per-pulse loop and the end-of-run sequence.
//
// main owns every run-wide object (count matrices, statistics records) in static storage (the
// count matrices mapped at start-up); the stages are plain functions called in a fixed order,
// and no stage sees more than its arguments. The only asynchronous events are SIGINT, SIGTERM
// and SIGHUP, which clear runProgram (and end any wait for input); the flag is tested between
// pulses, so a pulse in progress always completes.
//
// Threads (threadPlan.h, stretchWork.h): on a pair of regular files, stretch workers read and
// condition stretches of the pair and later analyse the same pulses with the gain ratio handed
// back; on other inputs reader threads may read the files ahead (conditioning the records they
// read) and worker threads may run the analysis of the fused pulse (pulseWork.h). Everything
// that depends on the pulses before (interval reports, the baseline statistics, the gain
// calibration, the counting) runs here on the main thread in pulse order, and a report is
// written only once every pulse before it has been counted, so every output is what one thread
// produces.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <thread>

#include "branchFusing/branchFusing.h"
#include "dynamZero/dynamZero.h"
#include "energy/energy.h"
#include "eventOutput/eventOutput.h"
#include "function/function.h"
#include "loadKadmul/loadKadmul.h"
#include "loadKadmul/selectedImpulses.h"
#include "netInput/netInput.h"
#include "params/params.h"
#include "pipeline/processGuard.h"
#include "pipeline/pulseWork.h"
#include "pipeline/stretchWork.h"
#include "pipeline/threadPlan.h"
#include "platform/memory.h"
#include "platform/threads.h"
#include "platform/wholeFile.h"
#include "stats/stats.h"
#include "superpositions/superpositions.h"

namespace {

// Mapped at start-up (AllocateRunBuffers): 64 MiB each.
tCountMatrix* matrixEnergyAmplitude;
tCountMatrix* matrixEnergyIntegral;
tCountMatrix* matrixSuperponovanePulzy;
tCountMatrix* matrixParametrSuperpozice;

tStatDynamZero DynamZeroStatCH1;
tStatDynamZero DynamZeroStatCH2;
tBranchFusingStat BranchFusingStats;
tStatEnergy EnergyStats;
tStatTime TimeStats;

// Where the analysed pulses are counted; the matrices are set once they are mapped.
tPulseCounts kCounts = {nullptr, nullptr, nullptr, nullptr, &EnergyStats, &TimeStats};

// The per-pulse values, written only by the pulse source (step 2).
tPulseRecord pulse;

volatile std::sig_atomic_t runProgram = 1;

constexpr const char* kRule80 =
    "--------------------------------------------------------------------------------";

// SIGINT, SIGTERM and SIGHUP: the run ends after the pulse in progress, and a wait for input
// that does not come (a stalled pipe) gives up.
void signal_handler(int) {
    runProgram = 0;
    KadmulStopWaiting();
    StretchStopWaiting();
}

struct sMatrixOutput {
    tCountMatrix* const* matrix;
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

// ---- The pulse source: the two input files or the network.

bool fileInput = true;

// The next pulse from the network receiver; the hold keeps the receiver's record number.
int ReceiveNetworkPulse(tPulseRecord* p) {
    if (NetInputNextPulse(&p->CH1, &p->CH2, &p->delka, &p->casImpulzu_ns, &p->pulzKompletni,
                          &p->vypadek_ns, &p->vypadek_pulzy, &p->hold.first) == 0) {
        return 0;
    }
    p->hold.held = true;
    p->conditioned = false;
    p->usableMarked = false;
    p->saturationMarked = false;
    return 1;
}

// Fills the record with the next pulse pair; 0 when no further pulse will come.
int ReadPulse(tPulseRecord* p) {
    if (ReadingStretches()) {
        return StretchNextPulse(p);
    }
    p->ratiosGiven = false;
    return fileInput ? NactiPulzKadmulAhead(p) : ReceiveNetworkPulse(p);
}

// The pair's samples are no longer needed: the source may reuse its buffers.
void GiveBackPulse(const tPulseRecord* p) {
    if (fileInput) {
        ReleaseKadmulPulse(p);
    } else if (p->hold.held) {
        NetInputRelease(p->hold.first);
    }
}

// The gain calibration of the pulse: from the ratios of its usable pairs where its source gave
// them, else from its samples.
int CalibrateGain(const tPulseRecord* p, float* pomerZesileni) {
    if (p->ratiosGiven) {
        return BranchFusingCalibrate(p->calibrationRatios, p->calibrationRatioCount, pomerZesileni,
                                     &BranchFusingStats);
    }
    return VypoctiPomerZesileniPredzesilovace(p->CH1, p->delka, p->CH2, p->delka, pomerZesileni,
                                              &BranchFusingStats,
                                              p->usableMarked ? p->usableBlocksCH2 : nullptr);
}

// ---- The event stream (-u): a status at every interval report and at the end.

void StreamStatus(std::uint8_t kind, const ParamsStruct& params) {
    if (EventOutputOn()) {
        const tEventStatus status =
            EventStatusOf(kind, &TimeStats, &BranchFusingStats, StatsPulsesRead(),
                          params.SUPERPOSITION_THRESHOLD_BOD_ENERGIE_0 != 0);
        EventOutputStatus(&status);
    }
}

// ---- The end of the run.

// The matrix files, opened in order and reported in order (UlozMatici's messages); with
// `sideBySide` the files written under a temporary name are written and synced at once, each
// on a thread of its own. A file written in place (a device, a FIFO) is written before the next
// is opened: its reader may take the files one after another. 0 when one was not written whole.
int SaveMatrices(const char* prefix, bool detectSuperposition, bool sideBySide) {
    constexpr int kOutputs = static_cast<int>(std::size(kMatrixOutputs));
    static_assert(kOutputs <= kMatrixWriters, "a writer slot for every matrix file");
    static tMatrixSave saves[kOutputs];
    const sMatrixOutput* outputs[kOutputs] = {};
    std::thread writers[kOutputs];
    int n = 0;
    for (const sMatrixOutput& out : kMatrixOutputs) {
        if (out.onlyWithSuperposition && !detectSuperposition) {
            continue;
        }
        tMatrixSave* s = &saves[n];
        MatrixSaveOpen(s, prefix, out.suffix);
        if (!sideBySide || !s->opened || MatrixSaveInPlace(s) ||
            !StartThreadWithoutSigint(&writers[n], MatrixSaveWrite, s, *out.matrix, n)) {
            MatrixSaveWrite(s, *out.matrix, n);
        }
        outputs[n++] = &out;
    }
    int saved = 1;
    for (int k = 0; k < n; ++k) {
        if (writers[k].joinable()) {
            writers[k].join();
        }
        if (MatrixSaveReport(&saves[k], outputs[k]->errMsg) == 0) {
            saved = 0;
        }
    }
    return saved;
}

// ---- Start-up guards.

// SIGINT, SIGTERM and SIGHUP end the run (signal_handler) from the opening of the inputs on;
// they keep the handler after the loop, so that a further signal while the outputs are written
// changes nothing. While the inputs are opened a signal also ends a wait in a system call.
void StopOnSignals(bool restart) {
    InstallStopSignals(signal_handler, restart);
}

// Every output name the run will use fits the system's limits; 0 after a message.
int OutputNamesFit(const ParamsStruct& params) {
    if (OutputNameFits(params.SOUBOR_OUT, "_statistics.txt") == 0) {
        return 0;
    }
    if (std::strcmp(params.SOUBOR_OUT, "0") != 0) {
        for (const sMatrixOutput& out : kMatrixOutputs) {
            if ((!out.onlyWithSuperposition || params.SUPERPOSITION_THRESHOLD_BOD_ENERGIE_0 != 0) &&
                OutputNameFits(params.SOUBOR_OUT, out.suffix) == 0) {
                return 0;
            }
        }
    }
    if (params.HRANICE_UKLADANI_PULZU != 0 &&
        OutputNameFits(params.SOUBOR_OUT, "_selectedImpulses.dat") == 0) {
        return 0;
    }
    return 1;
}

// The large buffers of the run: the read-ahead rings (when reading ahead) and the four count
// matrices; 0 after a message naming the one that could not be had.
int AllocateRunBuffers(bool readAhead) {
    if (readAhead && AllocateKadmulReadAhead() == 0) {
        return 0;
    }
    const struct {
        tCountMatrix** matrix;
        const char* what;
    } matrices[] = {
        {&matrixEnergyAmplitude, "count matrix matrixEnergyAmplitude"},
        {&matrixEnergyIntegral, "count matrix matrixEnergyIntegral"},
        {&matrixSuperponovanePulzy, "count matrix matrixSuperponovanePulzy"},
        {&matrixParametrSuperpozice, "count matrix matrixParametrSuperpozice"},
    };
    for (const auto& m : matrices) {
        void* memory = AllocateRunBuffer(m.what, sizeof(tCountMatrix));
        if (memory == nullptr) {
            return 0;
        }
        *m.matrix = new (memory) tCountMatrix;  // all zero, as the mapping is
    }
    kCounts.matrixEnergyAmplitude = matrixEnergyAmplitude;
    kCounts.matrixEnergyIntegral = matrixEnergyIntegral;
    kCounts.matrixSuperponovanePulzy = matrixSuperponovanePulzy;
    kCounts.matrixParametrSuperpozice = matrixParametrSuperpozice;
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    GuardProcess();
    ParamsStruct params;
    if (ParseCommandLineParams(argc, argv, &params) == 0) {
        return 1;
    }
    const int inputErrorStatus = InputErrorStatus();
    if (inputErrorStatus < 0) {
        return 1;
    }
    // Asked for, a pair whose files end at different pulses counts as an input error.
    KadmulCheckPairEnds(inputErrorStatus > 0);
    // Before any file is created: a run that cannot keep its results does not start.
    fileInput = params.ZPUSOB_NACITANI_DAT_VSTUPNI_UDP_PORT == 0;
    const tThreadPlan plan = ChooseThreadPlan();
    if (OutputNamesFit(params) == 0 || AllocateRunBuffers(fileInput && plan.readers > 0) == 0) {
        return 1;
    }
    if (params.ODESILAT_DATA_VYSTUPNI_UDP_PORT != 0 &&
        EventOutputOpen(params.ODESILAT_DATA_VYSTUPNI_UDP_PORT, params.OUTPUT_IP) == 0) {
        return 1;
    }
    // Temporary matrix files that runs killed while writing left beside the outputs.
    WholeFileRemoveLeftovers(params.SOUBOR_OUT);
    if (OpenStatisticFile(params.SOUBOR_OUT) == 0) {
        return 1;
    }
    PrintValues(&params, 0, GetStatisticFile());

    // A signal from here on ends the run with every output, also while an input is opened or
    // its header read (a FIFO that has sent nothing yet): the input then holds no pulse.
    StopOnSignals(false);
    bool inputOpen = false;
    if (fileInput) {
        inputOpen = runProgram != 0 && OpenKadmulDatFile(params.SOUBOR1, params.SOUBOR2) != 0;
        if (!inputOpen && runProgram != 0) {
            return 1;
        }
    } else if (NetInputOpen(params.ZPUSOB_NACITANI_DAT_VSTUPNI_UDP_PORT, &runProgram) == 0) {
        return 1;
    }
    // A stop signal while the export is opened (a FIFO nobody reads yet) ends the run without
    // the export, as one while the inputs are opened ends it without pulses.
    if (params.HRANICE_UKLADANI_PULZU != 0 && runProgram != 0 &&
        PrepareStoringSelectedImpulses(params.SOUBOR_OUT, params.HRANICE_UKLADANI_PULZU) == 0 &&
        runProgram != 0) {
        return 1;
    }
    InitCorrectionTable();
    VymazMatice(matrixEnergyAmplitude);
    VymazMatice(matrixEnergyIntegral);
    VymazMatice(matrixSuperponovanePulzy);
    VymazMatice(matrixParametrSuperpozice);
    if (qel_superposition_init() == 0) {
        return 1;
    }
    DynamZeroClearStatistics(&DynamZeroStatCH1, 0);
    DynamZeroClearStatistics(&DynamZeroStatCH2, 0);
    BranchFusingClearStatistics(&BranchFusingStats, 0, params.KONSTANTA_NASOBENI);
    EnergyClearStatistics(&EnergyStats, 0);
    TimeClearStatistics(&TimeStats, 0);
    std::printf("\r\n\r\n");

    // Workers only where the pulses stay in their buffers while they are analysed: a source
    // that reads in step reuses its buffers for the next pulse. The network receiver keeps
    // every pulse in its ring until it is given back.
    const tPulseConditioning conditioning{true, params.PARAM_X == 1,
                                          params.KONSTANTA_NASOBENI == 0.0f,
                                          params.ZPRACOVAVANE_SOUBORY == 'B'};
    // A pair of regular files is cut into stretches, each read and worked on by one thread;
    // anything else streams.
    if (!inputOpen || plan.stretchWorkers == 0 ||
        StartStretches(&params, &kCounts, plan.stretchWorkers, conditioning, GiveBackPulse) == 0) {
        const bool readingAhead =
            inputOpen && plan.readers > 0 && StartKadmulReadAhead(plan.readers, conditioning) != 0;
        StartAnalysis(&params, &kCounts, readingAhead || !fileInput ? plan.workers : 0,
                      GiveBackPulse);
    }
    StopOnSignals(true);

    while (runProgram != 0) {
        PrintStatistics(&params);
        if (ReadPulse(&pulse) == 0) {
            break;
        }
        pulse.number = static_cast<std::uint64_t>(StatsPulsesRead());
        SetTimeOfFirstReceivedPulse(pulse.casImpulzu_ns);
        if (StatsReportDue(pulse.casImpulzu_ns) != 0) {
            CountAnalysed(true);  // the report covers every pulse before this one
            StreamStatus(kEventStatusInterval, params);
        }
        WriteAllStatsToString(pulse.casImpulzu_ns, &params, &DynamZeroStatCH1, &DynamZeroStatCH2,
                              &BranchFusingStats, &EnergyStats, &TimeStats);
        // Baselines (and the correction) are removed by the reader threads where they read
        // ahead, here otherwise; they are counted here in pulse order either way.
        if (!pulse.conditioned) {
            pulse.baselineBinCH1 = DynamZeroRemove(pulse.CH1, pulse.delka);
            if (params.PARAM_X == 1) {
                CorrectNonlinearity(pulse.CH1, pulse.delka);
            }
            pulse.baselineBinCH2 = DynamZeroRemove(pulse.CH2, pulse.delka);
        }
        DynamZeroCount(&DynamZeroStatCH1, pulse.baselineBinCH1);
        DynamZeroCount(&DynamZeroStatCH2, pulse.baselineBinCH2);
        float pomerZesileni = params.KONSTANTA_NASOBENI;
        if (params.KONSTANTA_NASOBENI == 0.0f && CalibrateGain(&pulse, &pomerZesileni) == 0) {
            SkipPulse(&pulse);
            continue;  // still calibrating: the pulse is discarded
        }
        // Fusing, smoothing, energies, discrimination and pile-up, then counted in pulse
        // order into the matrices, the export and the time statistics.
        HandOverForAnalysis(&pulse, pomerZesileni);
        if (ZastavZpracovani(&params) != 0) {
            break;
        }
    }
    StopAnalysis();
    StreamStatus(kEventStatusFinal, params);
    EventOutputClose();

    // The stop signals keep their handler: the outputs are written whatever comes now.
    const bool detectSuperposition = params.SUPERPOSITION_THRESHOLD_BOD_ENERGIE_0 != 0;
    PrintTotalStats(&params, &DynamZeroStatCH1, &DynamZeroStatCH2, &BranchFusingStats, &EnergyStats,
                    &TimeStats);
    if (!fileInput) {
        NetInputClose();
        NetInputPrintReport(stdout);
        NetInputPrintReport(GetStatisticFile());
    }
    EventOutputPrintReport(stdout);
    EventOutputPrintReport(GetStatisticFile());
    std::printf("%s\n\n", kRule80);

    int status = 0;
    if (std::strcmp(params.SOUBOR_OUT, "0") == 0) {
        std::printf("CSV matice nebyly ulozeny\r\n");
    } else if (SaveMatrices(params.SOUBOR_OUT, detectSuperposition,
                            plan.stretchWorkers + plan.readers > 0) == 0) {
        status = 1;  // a matrix file that was not written completely fails the run
    }
    if (fileInput && CloseKadmulFile() == 0) {
        status = 1;
    }
    // Network input: the export file, too, is closed here, so that its writing is checked.
    if (!fileInput && CloseStoringSelectedImpulses() == 0) {
        status = 1;
    }
    // The statistics file is the record of the run: a run whose record did not reach the disk
    // completely does not end as a success.
    if (CloseStatisticFile() == 0) {
        std::fprintf(stderr, "\nCan't write statistic file!\n");
        status = 1;
    }
    std::printf("\r\n");
    // Asked for by the environment: an input that ended on an error is told apart.
    if (status == 0 && inputErrorStatus > 0 && fileInput && KadmulInputFailed() != 0) {
        status = inputErrorStatus;
    }
    return status;
}
