// ORVELIS entry point: start-up, the per-pulse loop and the end-of-run sequence.
//
// main owns every run-wide object (pulse records, count matrices, statistics records) in static
// storage; the stages are plain functions called in a fixed order, and no stage sees more than
// its arguments. The only asynchronous event is SIGINT, which clears runProgram; the flag is
// tested between pulses, so a pulse in progress always completes.
//
// Threads: both input files are read ahead by reader threads. The main thread takes the pulse
// pairs in order and runs everything that depends on the pulses before them (interval reports,
// baselines and their statistics, the gain calibration); the analysis of the fused pulse
// (smoothing, energies, discrimination, pile-up) depends on nothing else, so worker threads
// run it. Its results are counted into the run's records on the main thread in pulse order,
// and all of them before any report is written, so every output is what one thread would
// have produced.
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "branchFusing/branchFusing.h"
#include "dynamZero/dynamZero.h"
#include "energy/energy.h"
#include "function/function.h"
#include "loadKadmul/loadKadmul.h"
#include "loadKadmul/selectedImpulses.h"
#include "params/params.h"
#include "platform/progress.h"
#include "platform/threads.h"
#include "stats/stats.h"
#include "superpositions/superpositions.h"

namespace {

// Per-pulse values, written only by the pulse source.
float* CH1;
float* CH2;
int delka;
std::uint64_t casImpulzu_ns;
int pulzKompletni;
std::uint64_t vypadek_ns;
int vypadek_pulzy;
tKadmulTicket ticket;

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

int correctHigh = 0;  // PARAM_X == 1: the HIGH branch gets the nonlinearity correction

// What a reader does to each branch's pulse as soon as it is read: the baseline removal (and
// the correction of HIGH). Returns the baseline's histogram bin, counted on the main thread.
int PrepareBranch(int input, float* samples, int length) {
    const int bin = DynamZeroRemove(samples, length);
    if (input == 0 && correctHigh != 0) {
        CorrectNonlinearity(samples, length);
    }
    return bin;
}

// Network input has no receiver in this build: it reports that no pulse will come.
int ReceiveNetworkPulse() {
    return 0;
}

// One pulse on its way through the analysis: what the loop hands over, then what the analysis
// found. The analysis reads nothing else, so it can run on any thread.
struct sPulseJob {
    // Handed over.
    float* ch1 = nullptr;
    float* ch2 = nullptr;
    int delka = 0;
    float pomerZesileni = 0.0f;
    tKadmulTicket ticket;
    std::uint64_t casImpulzu_ns = 0;
    int pulzKompletni = 0;
    std::uint64_t vypadek_ns = 0;
    int vypadek_pulzy = 0;
    bool quit = false;  // no pulse: the worker that takes it ends
    // Found.
    float CHslouceny[kKadmulBufferSamples] = {};
    int delkaSlouceny = 0;
    float energyAmplitude = 0.0f;
    float energyIntegral = 0.0f;
    int prilisKratkyPulzProIntegraci = 0;
    float parametr = 0.0f;
    int superponovanyPulz = 0;
    int parametrSuperpozice = 0;
    tStatEnergy energyStats{};  // this pulse's part of the energy statistics
    // Job numbers + 1: handed over, analysed.
    tProgress queued;
    tProgress done;
};

constexpr std::uint32_t kJobs = 32;  // pulses in analysis at most
// Two workers keep up with the readers even with pile-up detection; more only add threads
// that wait.
constexpr int kMaxWorkers = 2;
// Nanoseconds a thread polls before it sleeps. Workers poll longer: the main thread hands
// pulses over in bursts as the readers deliver them, and waking a sleeping worker for each
// burst would cost the main thread more than the analysis saves.
constexpr std::int64_t kSpins = 20000;
constexpr std::int64_t kWorkerSpins = 500000;

const ParamsStruct* runParams;
// Constant-initialized, so that only the records a run uses are ever touched.
constinit sPulseJob jobs[kJobs];
std::uint64_t jobsQueued = 0;   // main thread only
std::uint64_t jobsCounted = 0;  // main thread only
std::atomic<std::uint64_t> jobsClaimed{0};
int workerCount = 0;  // 0: the main thread analyses each pulse itself
std::thread workers[kMaxWorkers];

void AnalysePulse(sPulseJob* job) {
    const ParamsStruct& params = *runParams;
    float* CHslouceny = job->CHslouceny;
    const int delkaSlouceny =
        SlouceniVetviPredzesilovace(job->ch1, job->delka, job->ch2, job->delka, CHslouceny,
                                    params.ZPRACOVAVANE_SOUBORY, job->pomerZesileni);
    Filtr_prumer3(CHslouceny, delkaSlouceny);

    int poziceMaxima = 0;
    float energyAmplitude = MaximumImpulsu(CHslouceny, &poziceMaxima, delkaSlouceny);
    EnergyClearStatistics(&job->energyStats, 0);
    int prilisKratkyPulzProIntegraci = 0;
    float energyIntegral = EnergyFromIntegral(CHslouceny, delkaSlouceny, poziceMaxima,
                                              &job->energyStats, &prilisKratkyPulzProIntegraci);
    SaturateEnergy(&energyAmplitude, &energyIntegral, &job->energyStats);

    float parametr = 0.0f;
    if (params.METODA == 1) {
        parametr = Metoda_integraceDyn(CHslouceny, poziceMaxima, delkaSlouceny);
    } else if (params.METODA == 2) {
        parametr = Metoda_WBO(CHslouceny, poziceMaxima, delkaSlouceny, params.PARAM_Z);
    } else {
        std::fprintf(stderr, "Neznama diskriminacni metoda!\n");
    }

    int superponovanyPulz = 0;
    int parametrSuperpozice = 0;
    if (params.SUPERPOSITION_THRESHOLD_BOD_ENERGIE_0 != 0) {
        superponovanyPulz = DetekujSuperpozice(CHslouceny, delkaSlouceny,
                                               params.SUPERPOSITION_THRESHOLD_BOD_ENERGIE_0,
                                               params.SUPERPOSITION_THRESHOLD_BOD_ENERGIE_MAX,
                                               energyAmplitude, parametr, &parametrSuperpozice);
    }
    job->delkaSlouceny = delkaSlouceny;
    job->energyAmplitude = energyAmplitude;
    job->energyIntegral = energyIntegral;
    job->prilisKratkyPulzProIntegraci = prilisKratkyPulzProIntegraci;
    job->parametr = parametr;
    job->superponovanyPulz = superponovanyPulz;
    job->parametrSuperpozice = parametrSuperpozice;
}

// Counts an analysed pulse into the run's records and gives its buffers back.
void CountPulse(sPulseJob* job) {
    const ParamsStruct& params = *runParams;
    EnergyMergeStatistics(&EnergyStats, &job->energyStats);
    if (params.SUPERPOSITION_THRESHOLD_BOD_ENERGIE_0 != 0) {
        UlozObycejneDoMatice(TruncateToInt(job->energyAmplitude), job->parametrSuperpozice,
                             &matrixParametrSuperpozice);
        if (job->superponovanyPulz == 1) {
            UlozPulzDoMatice(job->energyAmplitude, job->parametr, 0, &matrixSuperponovanePulzy,
                             nullptr, nullptr);
        }
    }
    if (job->pulzKompletni != 0) {
        if (job->prilisKratkyPulzProIntegraci == 0) {
            UlozPulzDoMatice(job->energyIntegral, job->parametr, job->superponovanyPulz,
                             &matrixEnergyIntegral, nullptr, nullptr);
        }
        UlozPulzDoMatice(job->energyAmplitude, job->parametr, job->superponovanyPulz,
                         &matrixEnergyAmplitude, nullptr, nullptr);
    }
    if (params.HRANICE_UKLADANI_PULZU != 0) {
        StoreSelectedImpulse(params.HRANICE_UKLADANI_PULZU, job->CHslouceny, job->delkaSlouceny,
                             job->energyAmplitude, job->parametr);
    }
    TimeStatsOfSavedImpulses(&TimeStats, job->casImpulzu_ns, job->pulzKompletni, job->vypadek_ns,
                             job->vypadek_pulzy, job->superponovanyPulz);
    ReleaseKadmulPulse(&job->ticket);
}

void Work() {
    qel_superposition_init();
    for (;;) {
        const std::uint64_t number = jobsClaimed.fetch_add(1);
        sPulseJob* job = &jobs[number % kJobs];
        ProgressAwait(&job->queued, static_cast<std::uint32_t>(number + 1), kWorkerSpins);
        if (job->quit) {
            return;
        }
        AnalysePulse(job);
        ProgressSet(&job->done, static_cast<std::uint32_t>(number + 1));
    }
}

bool OldestAnalysed() {
    const sPulseJob* job = &jobs[jobsCounted % kJobs];
    return ProgressReached(job->done.value.load(std::memory_order_acquire),
                           static_cast<std::uint32_t>(jobsCounted + 1));
}

void CountOldest() {
    sPulseJob* job = &jobs[jobsCounted % kJobs];
    ProgressAwait(&job->done, static_cast<std::uint32_t>(jobsCounted + 1), kSpins);
    CountPulse(job);
    ++jobsCounted;
}

// Counts every pulse handed over so far.
void CountAllPulses() {
    while (jobsCounted < jobsQueued) {
        CountOldest();
    }
}

// The record for the next pulse; the main thread's own one when there are no workers.
sPulseJob* NextJob() {
    if (workerCount == 0) {
        return &jobs[0];
    }
    if (jobsQueued - jobsCounted == kJobs) {
        CountOldest();
    }
    return &jobs[jobsQueued % kJobs];
}

void HandOver(sPulseJob* job) {
    if (workerCount == 0) {
        AnalysePulse(job);
        CountPulse(job);
        return;
    }
    ++jobsQueued;
    ProgressSet(&job->queued, static_cast<std::uint32_t>(jobsQueued));
    // Counting early gives the pulse buffers back to the readers sooner.
    while (jobsCounted < jobsQueued && OldestAnalysed()) {
        CountOldest();
    }
}

// Workers only for a run whose analysis prints nothing per pulse, so that messages stay in
// order, and only where the main thread and both readers keep a core each besides them.
void StartWorkers(const ParamsStruct* params, unsigned cores) {
    const char mode = params->ZPRACOVAVANE_SOUBORY;
    const bool quiet =
        (params->METODA == 1 || params->METODA == 2) && (mode == 'L' || mode == 'H' || mode == 'B');
    const int wanted = cores >= 3 + kMaxWorkers ? kMaxWorkers : 0;
    if (!quiet || wanted == 0) {
        return;
    }
    // With fewer workers than wanted the ones started carry the analysis.
    while (workerCount < wanted && StartThreadWithoutSigint(&workers[workerCount], Work)) {
        ++workerCount;
    }
}

void StopWorkers() {
    for (int i = 0; i < workerCount; ++i) {
        sPulseJob* job = NextJob();
        job->quit = true;
        ++jobsQueued;
        ++jobsCounted;  // nothing to count
        ProgressSet(&job->queued, static_cast<std::uint32_t>(jobsQueued));
    }
    for (int i = 0; i < workerCount; ++i) {
        workers[i].join();
    }
    workerCount = 0;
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
    runParams = &params;
    correctHigh = params.PARAM_X == 1 ? 1 : 0;
    // Threads where they have cores to run on: a reader for each input from three cores, one
    // for both on two, none on one.
    const unsigned cores = std::thread::hardware_concurrency();
    if (fileInput) {
        StartKadmulReadAhead(PrepareBranch, cores >= 3 ? 2 : (cores == 2 ? 1 : 0));
    }
    StartWorkers(&params, cores);
    std::signal(SIGINT, signal_handler);

    while (runProgram != 0) {
        PrintStatistics(&params);
        const int received =
            fileInput ? NactiPulzKadmulAhead(&CH1, &CH2, &delka, &casImpulzu_ns, &pulzKompletni,
                                             &vypadek_ns, &vypadek_pulzy, &ticket, CountAllPulses)
                      : ReceiveNetworkPulse();
        if (received == 0) {
            break;
        }
        SetTimeOfFirstReceivedPulse(casImpulzu_ns);
        if (StatsReportDue(casImpulzu_ns) != 0) {
            CountAllPulses();  // the report covers every pulse before this one
        }
        WriteAllStatsToString(casImpulzu_ns, &params, &DynamZeroStatCH1, &DynamZeroStatCH2,
                              &BranchFusingStats, &EnergyStats, &TimeStats);

        // The readers removed the baselines (and corrected HIGH); they are counted here, in
        // pulse order.
        DynamZeroCount(&DynamZeroStatCH1, ticket.prepared[0]);
        DynamZeroCount(&DynamZeroStatCH2, ticket.prepared[1]);

        float pomerZesileni = params.KONSTANTA_NASOBENI;
        if (params.KONSTANTA_NASOBENI == 0.0f) {
            if (VypoctiPomerZesileniPredzesilovace(CH1, delka, CH2, delka, &pomerZesileni,
                                                   &BranchFusingStats) == 0) {
                ReleaseKadmulPulse(&ticket);
                continue;  // still calibrating: the pulse is discarded
            }
        }
        sPulseJob* job = NextJob();
        job->ch1 = CH1;
        job->ch2 = CH2;
        job->delka = delka;
        job->pomerZesileni = pomerZesileni;
        job->ticket = ticket;
        job->casImpulzu_ns = casImpulzu_ns;
        job->pulzKompletni = pulzKompletni;
        job->vypadek_ns = vypadek_ns;
        job->vypadek_pulzy = vypadek_pulzy;
        HandOver(job);
        if (ZastavZpracovani(&params) != 0) {
            break;
        }
    }
    CountAllPulses();
    StopWorkers();

    std::signal(SIGINT, SIG_DFL);
    const bool detectSuperposition = params.SUPERPOSITION_THRESHOLD_BOD_ENERGIE_0 != 0;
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
