// Command line of orvelis-sim: every parameter of the detector model, with its default.
//
// Units are the ones a detector physicist reads off the model: times in ns, energies in keV
// electron-equivalent (keVee, the light a gamma of that energy gives), amplitudes and levels in
// ADC counts, rates per second of acquisition time, shares as fractions of pulse records.
#pragma once

#include <cstdint>
#include <string>

struct SimOptions {
    // Run and files.
    std::uint64_t pulses = 20000;  // pulse records to write
    std::uint64_t seed = 1;
    std::string highPath = "in1.dat";
    std::string lowPath = "in2.dat";
    std::string truthPath = "truth.csv";
    bool quiet = false;

    // Digitiser.
    int samples = 1000;      // samples per record
    int pretrigger = 50;     // samples before the onset of the triggering pulse
    double periodNs = 10.0;  // sample period

    // Source and detector.
    double rateHz = 5000.0;      // mean arrival rate of pulses above the trigger threshold
    double neutronShare = 0.4;   // share of neutrons among the pulses
    double riseNs = 20.0;        // rise time constant
    double fastNs = 60.0;        // decay constant of the fast light component
    double slowNs = 500.0;       // decay constant of the slow light component
    double gammaSlow = 0.10;     // mean share of light in the slow component, gammas
    double neutronSlow = 0.30;   // the same for neutrons
    double slowSpread = 0.015;   // its event-to-event sigma at 1000 keVee (scales as 1/sqrt(E))
    double countsPerKev = 1.0;   // HIGH-branch peak of a typical gamma, ADC counts per keVee
    double thresholdKev = 30.0;  // trigger threshold

    // Energy spectra (keVee): a Compton-like shoulder and a falling continuum per population.
    double gammaEdgeKev = 1100.0;
    double gammaEdgeShare = 0.6;
    double gammaSlopeKev = 500.0;
    double neutronEdgeKev = 1600.0;
    double neutronEdgeShare = 0.6;
    double neutronSlopeKev = 600.0;
    double resolution = 0.05;  // relative energy resolution (sigma) at 1000 keVee
    double overShare = 0.01;   // share of pulses far above the saturation limits
    double overMinKev = 4500.0;
    double overMaxKev = 9000.0;

    // Preamplifier branches.
    double gain = 10.0;  // LOW branch = gain x HIGH branch, one sample later
    double highBaseline = 300.0;
    double lowBaseline = 120.0;
    double highNoise = 1.5;  // white noise sigma, ADC counts
    double lowNoise = 2.0;
    double highDrift = 3.0;  // rms of the slow baseline drift, ADC counts
    double lowDrift = 3.0;
    double driftS = 2.0;  // correlation time of the drift, seconds

    // Pile-up, data losses, block markers.
    double pileupShare = 0.0;   // extra share of records given a forced second pulse
    double lossRateHz = 1.0;    // data-loss events per second
    double lossMs = 2.0;        // mean duration of a data loss
    double blockShare = 0.002;  // share of records (per file) with a "#b" block in the samples
};

// Parses argv (--name=value or --name value). Returns 0 to run, 1 after --help (the listing is
// printed), 2 after a bad option (the message is printed on standard error).
int SimParseOptions(int argc, char** argv, SimOptions* options);
