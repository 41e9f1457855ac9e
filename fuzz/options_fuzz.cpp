// Fuzz target: the option scanner with the parameter parser.
//
// The input is the command line: its elements separated by NUL bytes, behind the program name.
// A first byte 'P' sets POSIXLY_CORRECT for the parse (and is not part of the command line).
// A parse must keep the parser's promises: argv holds the same elements, only reordered;
// after an accepted command line every field lies in its accepted range.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "params/params.h"

namespace {

void Check(bool promise) {
    if (!promise) {
        __builtin_trap();
    }
}

bool InRange(int v, int lo, int hi) {
    return v >= lo && v <= hi;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const bool posixlyCorrect = !text.empty() && text[0] == 'P';
    if (posixlyCorrect) {
        text.erase(0, 1);
    }
    // Elements in storage of their own, so that the parser may keep pointers into them.
    std::vector<std::string> elements = {"orvelis"};
    std::size_t start = 0;
    while (start <= text.size() && !text.empty()) {
        const std::size_t end = text.find('\0', start);
        elements.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    std::vector<char*> argv;
    for (std::string& e : elements) {
        argv.push_back(e.data());
    }
    const std::vector<char*> before = argv;
    argv.push_back(nullptr);

    if (posixlyCorrect) {
        setenv("POSIXLY_CORRECT", "1", 1);
    } else {
        unsetenv("POSIXLY_CORRECT");
    }
    ParamsStruct params;
    const int argc = static_cast<int>(before.size());
    const int accepted = ParseCommandLineParams(argc, argv.data(), &params);

    Check(argv[static_cast<std::size_t>(argc)] == nullptr);
    std::vector<char*> after(argv.begin(), argv.end() - 1);
    std::vector<char*> sortedBefore = before;
    std::sort(sortedBefore.begin(), sortedBefore.end());
    std::sort(after.begin(), after.end());
    Check(after == sortedBefore);
    Check(argv[0] == before[0]);
    if (accepted == 1) {
        Check(InRange(params.ZPUSOB_NACITANI_DAT_VSTUPNI_UDP_PORT, 0, 65535));
        Check(InRange(params.ODESILAT_DATA_VYSTUPNI_UDP_PORT, 0, 65535));
        Check(params.STATS_INTERVAL_MS > 0 && params.METODA > 0);
        Check(params.POCET_IMPULSU >= 0);
        Check(params.SUPERPOSITION_THRESHOLD_BOD_ENERGIE_0 >= 0);
        Check(params.SUPERPOSITION_THRESHOLD_BOD_ENERGIE_MAX >= 0);
        Check(params.HRANICE_UKLADANI_PULZU >= 0);
        Check(!std::isnan(params.KONSTANTA_NASOBENI) && params.KONSTANTA_NASOBENI >= 0.0f &&
              params.KONSTANTA_NASOBENI <= 100.0f);
        Check(params.ZPRACOVAVANE_SOUBORY == 'L' || params.ZPRACOVAVANE_SOUBORY == 'H' ||
              params.ZPRACOVAVANE_SOUBORY == 'B');
        Check(params.SOUBOR1[0] != '\0' && params.SOUBOR2[0] != '\0' &&
              params.SOUBOR_OUT[0] != '\0' && params.OUTPUT_IP[0] != '\0');
    }
    return 0;
}
