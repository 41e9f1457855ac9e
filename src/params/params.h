// The run parameters: one record filled once from the command line, its defaults, the parsing
// and validation of every option, and the parameter listing (also the help text).
//
// The text fields point either to constant default strings or to the command-line argument
// strings themselves; nothing is copied or freed, so argv must outlive the record. Ports are
// UDP port numbers, STATS_INTERVAL_MS is milliseconds of pulse time, KONSTANTA_NASOBENI is the
// gain ratio between the branches (0.0 = calibrate). After a successful parse every field
// lies in its accepted range: KONSTANTA_NASOBENI in [0, 100] and never NaN, the ports in
// 0..65535, STATS_INTERVAL_MS and METODA above 0, POCET_IMPULSU, the thresholds and
// HRANICE_UKLADANI_PULZU at least 0, ZPRACOVAVANE_SOUBORY one of 'L', 'H', 'B'.
#pragma once

#include <cstdint>
#include <cstdio>

struct ParamsStruct {
    int ZPUSOB_NACITANI_DAT_VSTUPNI_UDP_PORT;     // -i: 0 = the two pulse files, else a UDP port
    const char* SOUBOR1;                          // -f: HIGH-branch pulse file
    const char* SOUBOR2;                          // -d: LOW-branch pulse file
    const char* SOUBOR_OUT;                       // -o: output prefix, "0" = no matrix files
    int ODESILAT_DATA_VYSTUPNI_UDP_PORT;          // -u: 0 = no event stream, else its UDP port
    const char* OUTPUT_IP;                        // -a: the event stream's address (IP literal)
    int STATS_INTERVAL_MS;                        // -b: statistics interval [ms]
    char ZPRACOVAVANE_SOUBORY;                    // -s: 'L', 'H' or 'B' (both)
    int METODA;                                   // -m: 1 integral method, 2 WBO
    int POCET_IMPULSU;                            // -p: pulse limit, 0 = none
    float KONSTANTA_NASOBENI;                     // -k: fixed gain ratio, 0.0 = automatic
    int SUPERPOSITION_THRESHOLD_BOD_ENERGIE_0;    // -t: pile-up threshold at energy 0, 0 = off
    int SUPERPOSITION_THRESHOLD_BOD_ENERGIE_MAX;  // -v: pile-up threshold at maximum energy
    std::int64_t HRANICE_UKLADANI_PULZU;          // -c: export window digits, 0 = no export
    int PARAM_X;                                  // -x: 1 = ADC nonlinearity correction
    int PARAM_Y;                                  // -y: listed only
    int PARAM_Z;                                  // -z: passed to the WBO method
};

// Stores the default of every field.
void SetDefaultParamsValue(ParamsStruct* params);

// Fills params from the defaults and the options of the command line (argv is reordered in
// place: non-options move to the end). Returns 1 when every option was accepted, after the
// values listing on standard output; 0 after a rejection message or the help listing (-h).
int ParseCommandLineParams(int argc, char** argv, ParamsStruct* params);

// Writes the parameter listing to file; vypisHelpu nonzero marks every value as "default".
void PrintValues(const ParamsStruct* params, int vypisHelpu, std::FILE* file);
