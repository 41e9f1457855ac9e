/*
 * Turns the command line into a filled parameter record and lists that record as text. The parser
 * first writes every default, then lets each option overwrite its field through a small
 * text-to-number helper, and tests the result before the next option is read. The first
 * unacceptable value ends parsing with 0, while a full pass prints the listing and returns 1. The
 * same listing routine serves the help text, the console and any other open file. Text fields keep
 * pointers to string constants or argv strings, so the record owns no memory.
 */
#include "params/params.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "getopt/getopt.h"

namespace {

// A colon after a letter means that the option takes an argument; h alone has none. A new option
// needs its letter here, a case in the parser's switch and a line in PrintValues.
constexpr const char* kOptionString = "i:f:d:o:u:m:k:p:hs:x:y:z:a:t:v:b:c:";

// Printed between label and value, so a help line ends in "default 1000" where the plain listing
// has just " 1000".
constexpr const char* vHelp = "default";
constexpr const char* vValues = "";

constexpr char kRule[] =
    "--------------------------------------------------------------------------------";
// sizeof also counts the terminating zero, hence 81 for 80 characters.
static_assert(sizeof kRule == 81, "the listing's rule is 80 characters");

// atol with a 32-bit result: out-of-range text saturates instead of wrapping, so a huge port
// number can never come out as a small accepted one.
int ToInt32(const char* text) {
    // Reading stops at the first character that is not part of a decimal number: "12x" gives 12,
    // and text with no leading number gives 0.
    const long value = std::strtol(text, nullptr, 10);
    // Where long has 64 bits, a bare cast would turn "4294967297" into 1, a valid port. Here it
    // becomes 2147483647, which IsPort refuses. Where long has 32 bits, strtol has already
    // saturated and neither test fires.
    if (value > std::numeric_limits<std::int32_t>::max()) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (value < std::numeric_limits<std::int32_t>::min()) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<int>(value);
}

// Needs no clamp of its own, because strtoll itself stops at the 64-bit limits.
std::int64_t ToInt64(const char* text) {
    return static_cast<std::int64_t>(std::strtoll(text, nullptr, 10));
}

// Rounds to the nearest float. Beyond the float range the plain conversion is undefined, so
// those values are mapped by hand: up to half a unit above the largest float they round down
// to it, from there on (ties to even) to infinity.
float ToNearestFloat(double value) {
    // NaN must leave first: every comparison with it is false, so the code below would turn it
    // into positive infinity.
    if (std::isnan(value)) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    constexpr double kLargest = std::numeric_limits<float>::max();
    // The largest float is 0x1.fffffep+127 and its spacing is 2^104, so half a unit is 2^103. The
    // exact midpoint goes to infinity because the largest float has an odd last bit, which is why
    // the comparison with this value is strict.
    constexpr double kOverflow = 0x1.ffffffp+127;  // largest float + half a unit
    const double magnitude = std::fabs(value);
    if (magnitude <= kLargest) {
        return static_cast<float>(value);
    }
    // For example, 3.4028235e38 lies just above the largest float and comes back as that float,
    // while 3.5e38 becomes infinity.
    const float rounded = magnitude < kOverflow ? std::numeric_limits<float>::max()
                                                : std::numeric_limits<float>::infinity();
    return value < 0.0 ? -rounded : rounded;
}

// strtod also accepts "nan" and "inf", so the caller has to test the result for both.
float ToFloat(const char* text) {
    return ToNearestFloat(std::strtod(text, nullptr));
}

// Zero is allowed because it is a setting, not a port: files as input for -i, no sending for -u.
bool IsPort(int value) {
    return value >= 0 && value <= 65535;
}

// Returns the parser's failure value, so a case can print its message and leave in one statement.
int Reject(const char* message) {
    std::fputs(message, stdout);
    return 0;
}

// Passing a null pointer to %s is undefined, so a record with an unset text field is listed with
// an empty value instead.
const char* Text(const char* s) {
    return s != nullptr ? s : "";
}

}  // namespace

// Assigns every field, so the caller may pass an uninitialized record. The values chosen here
// would all pass the parser's own checks.
void SetDefaultParamsValue(ParamsStruct* params) {
    params->ZPUSOB_NACITANI_DAT_VSTUPNI_UDP_PORT = 0;
    params->SOUBOR1 = "in1.dat";
    params->SOUBOR2 = "in2.dat";
    params->SOUBOR_OUT = "out.csv";
    params->ODESILAT_DATA_VYSTUPNI_UDP_PORT = 0;
    params->OUTPUT_IP = "127.0.0.1";
    params->STATS_INTERVAL_MS = 1000;
    params->ZPRACOVAVANE_SOUBORY = 'B';
    params->METODA = 1;
    params->POCET_IMPULSU = 0;
    params->KONSTANTA_NASOBENI = 0.0f;
    params->SUPERPOSITION_THRESHOLD_BOD_ENERGIE_0 = 0;
    params->SUPERPOSITION_THRESHOLD_BOD_ENERGIE_MAX = 0;
    params->HRANICE_UKLADANI_PULZU = 0;
    params->PARAM_X = 0;
    params->PARAM_Y = 0;
    params->PARAM_Z = 0;
}

// Most cases store the value before testing it, so after a return of 0 the record may hold a
// rejected value and must not be used. When an option is repeated, the last one wins.
int ParseCommandLineParams(int argc, char** argv, ParamsStruct* params) {
    SetDefaultParamsValue(params);
    // Scan this command line from its start even if the scanner has seen the same argv before.
    scanner::optind = 0;

    // An int, so that the end mark -1 stays distinct from every option letter even where char is
    // unsigned.
    int option;
    while ((option = scanner::getopt(argc, argv, kOptionString)) != -1) {
        // Every option but -h requires an argument, so the scanner supplies one; "" only guards.
        const char* arg = scanner::optarg != nullptr ? scanner::optarg : "";
        switch (option) {
            case 'i':
                params->ZPUSOB_NACITANI_DAT_VSTUPNI_UDP_PORT = ToInt32(arg);
                if (!IsPort(params->ZPUSOB_NACITANI_DAT_VSTUPNI_UDP_PORT)) {
                    return Reject("Chybne zadani vstupniho UDP portu. Zadavejte: 0 - 65535. \r\n");
                }
                break;
            case 'f':
                params->SOUBOR1 = arg;
                // Catches an explicitly empty argument such as -f "" before any attempt to open a
                // file.
                if (arg[0] == '\0') {
                    return Reject("Chybne zadani nazvu souboru HIGH. Zadavejte: -f in1.dat \r\n");
                }
                break;
            case 'd':
                params->SOUBOR2 = arg;
                if (arg[0] == '\0') {
                    return Reject("Chybne zadani nazvu souboru LOW. Zadavejte: -d in2.dat \r\n");
                }
                break;
            case 'o':
                // The name "0" passes this check; main then skips the matrix files but still opens
                // the statistics file.
                params->SOUBOR_OUT = arg;
                if (arg[0] == '\0') {
                    return Reject(
                        "Chybne zadani nazvu vystupniho souboru. Zadavejte napriklad: -o out.csv "
                        "\r\n");
                }
                break;
            case 'u':
                params->ODESILAT_DATA_VYSTUPNI_UDP_PORT = ToInt32(arg);
                if (!IsPort(params->ODESILAT_DATA_VYSTUPNI_UDP_PORT)) {
                    return Reject("Chybne zadani vystupniho UDP portu. Zadavejte: 0 - 65535. \r\n");
                }
                break;
            case 'a':
                params->OUTPUT_IP = arg;
                if (arg[0] == '\0') {
                    return Reject("Chybne zadani odchozi IP. Zadavejte napr: -a 192.168.2.1\r\n");
                }
                break;
            case 'b':
                params->STATS_INTERVAL_MS = ToInt32(arg);
                // Text with no leading number converts to 0 and is therefore refused here too.
                if (params->STATS_INTERVAL_MS <= 0) {
                    return Reject("Chybne zadani intervalu statistiky. Zadavejte vetsi jak 0.\r\n");
                }
                break;
            case 'm':
                params->METODA = ToInt32(arg);
                if (params->METODA <= 0) {
                    return Reject("Chybne zadani metody zpracovani. Zadavejte vetsi jak 0. \r\n");
                }
                break;
            case 'p':
                params->POCET_IMPULSU = ToInt32(arg);
                if (params->POCET_IMPULSU < 0) {
                    params->POCET_IMPULSU = 0;  // a negative limit means no limit
                }
                break;
            case 'k':
                // The range test sees the rounded float, so 100.000001 becomes 100.0 and is
                // accepted. A result of exactly 0 makes main calibrate the ratio from the pulses.
                params->KONSTANTA_NASOBENI = ToFloat(arg);
                // Written so that NaN fails the test as well.
                if (!(params->KONSTANTA_NASOBENI >= 0.0f && params->KONSTANTA_NASOBENI <= 100.0f)) {
                    return Reject("Chybne zadani koeficientu nasobeni. Zadavejte: 0 - 100. \r\n");
                }
                break;
            case 's':
                // Compares the whole argument, so "LH" is refused rather than read as 'L'. This is
                // also what lets the first character stand for the entire value below.
                if (std::strcmp(arg, "L") != 0 && std::strcmp(arg, "H") != 0 &&
                    std::strcmp(arg, "B") != 0) {
                    std::fputs("Chybne zadani souboru ke zpracovani. Zadavejte L, H nebo B\r\n",
                               stderr);
                    return 0;
                }
                params->ZPRACOVAVANE_SOUBORY = arg[0];
                break;
            case 't':
                params->SUPERPOSITION_THRESHOLD_BOD_ENERGIE_0 = ToInt32(arg);
                // Zero passes and turns detection off; main then leaves out the two superposition
                // matrices as well.
                if (params->SUPERPOSITION_THRESHOLD_BOD_ENERGIE_0 < 0) {
                    return Reject(
                        "Chybne zadani thresholdu superpozice na enrgii 0. Zadavejte vetsi nebo "
                        "rovno jak 0.\r\n");
                }
                break;
            case 'v':
                params->SUPERPOSITION_THRESHOLD_BOD_ENERGIE_MAX = ToInt32(arg);
                if (params->SUPERPOSITION_THRESHOLD_BOD_ENERGIE_MAX < 0) {
                    return Reject(
                        "Chybne zadani thresholdu superpozice na maximalni energii. Zadavejte "
                        "vetsi jak 0.\r\n");
                }
                break;
            case 'c':
                // The window is typed as four groups of four digits run together, too long for 32
                // bits: 0100200000109999 is read as 100200000109999. The base is fixed at 10, so a
                // leading zero does not mean octal.
                params->HRANICE_UKLADANI_PULZU = ToInt64(arg);
                if (params->HRANICE_UKLADANI_PULZU < 0) {
                    return Reject(
                        "Chybne zadani hranice pro ukladani pulzu. Zadavejte vetsi nebo rovno jak "
                        "0.\r\n");
                }
                break;
            case 'x':
                // The three user parameters have no range test; text beyond 32 bits just
                // saturates.
                params->PARAM_X = ToInt32(arg);
                break;
            case 'y':
                params->PARAM_Y = ToInt32(arg);
                break;
            case 'z':
                params->PARAM_Z = ToInt32(arg);
                break;
            case 'h':
                // Lists the record as it stands at this point, so options given before -h show in
                // it. The 0 makes main end before it creates any file.
                PrintValues(params, 1, stdout);
                return 0;
            // Parsing goes on with the next option, so such an entry alone does not stop the run.
            default:
                // An invalid option or a missing argument: the scanner has said so already.
                break;
        }
    }

    PrintValues(params, 0, stdout);
    return 1;
}

void PrintValues(const ParamsStruct* params, int vypisHelpu, std::FILE* file) {
    // With no record or no open file, nothing is written and the caller is not told.
    if (params == nullptr || file == nullptr) {
        return;
    }
    const char* v = vypisHelpu != 0 ? vHelp : vValues;

    std::fprintf(file, "%s\r\n", kRule);
    std::fprintf(file, "ORVELIS - zpracovani spektrometrickych dat\r\n\r\n");
    std::fprintf(file, "%-55s%s %d\r\n", "-i Vstup (0 - ze souboru, jinak cislo UDP portu)", v,
                 params->ZPUSOB_NACITANI_DAT_VSTUPNI_UDP_PORT);
    std::fprintf(file, "%-55s%s %s\r\n", "-f nacitany soubor HIGH", v, Text(params->SOUBOR1));
    std::fprintf(file, "%-55s%s %s\r\n", "-d nacitany soubor LOW", v, Text(params->SOUBOR2));
    std::fprintf(file, "%-55s%s %s\r\n", "-o vystupni soubor (0 - neukladat)", v,
                 Text(params->SOUBOR_OUT));
    std::fprintf(file, "%-55s%s %d\r\n", "-u vystup pres UDP (0-neposilat, jinak UDP port)", v,
                 params->ODESILAT_DATA_VYSTUPNI_UDP_PORT);
    std::fprintf(file, "%-55s%s %s\r\n", "-a IP adresa kam posilat odchozi pakety", v,
                 Text(params->OUTPUT_IP));
    std::fprintf(file, "%-55s%s %d\r\n", "-b perioda vypisovani aktualni statistiky [ms]", v,
                 params->STATS_INTERVAL_MS);
    std::fprintf(file, "%-55s%s %d\r\n", "-m metoda zpracovani", v, params->METODA);
    // The empty strings only produce padding: 9 spaces before the text and 30 after it.
    std::fprintf(file, "%9s%s%30s\r\n", "", "1 - integracni metoda", "");
    std::fprintf(file, "%9s%s%30s\r\n", "", "2 - WBO", "");
    std::fprintf(file, "%-55s%s %d\r\n", "-p pocet impulsu ktere chceme nacitat (0-nacte vse)", v,
                 params->POCET_IMPULSU);
    // Three decimals are printed, so the automatic setting appears as 0.000.
    std::fprintf(file, "%-55s%s %3.3f\r\n", "-k pomer zesileni predzesilovace (0-automaticky)", v,
                 static_cast<double>(params->KONSTANTA_NASOBENI));
    std::fprintf(file, "%-55s%s %c\r\n", "-s zpracovavane soubory (L-LOW, H-HIGH, B-oba)", v,
                 params->ZPRACOVAVANE_SOUBORY);
    std::fprintf(file, "%-55s%s %d\r\n", "-t threshold superpozice na energii 0", v,
                 params->SUPERPOSITION_THRESHOLD_BOD_ENERGIE_0);
    std::fprintf(file, "%8s%s\r\n", "", "(typicky 500, 0-vypnuta detekce superpozic)");
    std::fprintf(file, "%-55s%s %d\r\n", "-v threshold superpozice na max energii (typicky 2500)",
                 v, params->SUPERPOSITION_THRESHOLD_BOD_ENERGIE_MAX);
    // The cast matches %lld on platforms where the 64-bit type is long. Leading zeros of the first
    // group are not shown, since the field holds a number and not the typed text.
    std::fprintf(file, "%-55s%s %lld\n", "-c hranice pro ulozeni pulzu na disk (0-vypnuto)", v,
                 static_cast<long long>(params->HRANICE_UKLADANI_PULZU));
    std::fprintf(file, "%8s%s\r\n", "", "<min E><max E><min discrP><max discrP>");
    std::fprintf(file, "%8s%s\r\n", "", "(vzdy 4 cislice, zadavat bez mezer)");
    std::fprintf(file, "%-55s%s %d\r\n", "-x uzivatelsky integer parametr", v, params->PARAM_X);
    std::fprintf(file, "%-55s%s %d\r\n", "-y uzivatelsky integer parametr", v, params->PARAM_Y);
    std::fprintf(file, "%-55s%s %d\r\n", "-z uzivatelsky integer parametr", v, params->PARAM_Z);
    std::fprintf(file, "%s\r\n", kRule);
}
