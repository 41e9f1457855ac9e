/*
 * Fills the simulator's options from a table that ties each name to a typed destination, an
 * accepted range and a help text. The parser finds the table entry for an argument, converts the
 * value and writes it straight through the stored pointer; the help listing is built from the same
 * entries, so a new option needs only a new row. Rules that involve several options are checked
 * once, after the last argument, because options may come in any order. A rejected command line
 * leaves the values stored so far in place, so the options should be used only after a result of
 * 0.
 */
#include "sim_options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Selects the type through which the target is accessed: Count is std::uint64_t, Int is int, Real
// is double, Text is std::string and Flag is bool.
enum class Kind { Count, Int, Real, Text, Flag };

struct OptionDef {
    const char* name;
    Kind kind;
    // Untyped, so the compiler cannot check it against kind; a row whose kind does not fit its
    // field would read and write memory as the wrong type.
    void* target;
    double min;  // accepted range of numeric values, both ends inclusive
    double max;
    const char* help;
};

// The rows point into *o, which must stay at the same address for as long as the table is used.
// The 0, 0 ranges of Text and Flag rows are placeholders that are not looked at.
std::vector<OptionDef> Table(SimOptions* o) {
    // Below 2^53, so each whole number up to this limit is exact as a double.
    const double big = 1e15;
    return {
        {"pulses", Kind::Count, &o->pulses, 1, big, "pulse records to write"},
        {"seed", Kind::Count, &o->seed, 0, 18446744073709551615.0, "seed of the random streams"},
        {"high", Kind::Text, &o->highPath, 0, 0, "HIGH-branch pulse file"},
        {"low", Kind::Text, &o->lowPath, 0, 0, "LOW-branch pulse file"},
        {"truth", Kind::Text, &o->truthPath, 0, 0, "truth file (CSV, one row per pulse record)"},
        {"quiet", Kind::Flag, &o->quiet, 0, 0, "no summary on standard output"},
        {"samples", Kind::Int, &o->samples, 30, 4095, "samples per record"},
        {"pretrigger", Kind::Int, &o->pretrigger, 20, 4000,
         "samples before the onset of the triggering pulse"},
        {"period-ns", Kind::Real, &o->periodNs, 0.1, 1e6, "sample period [ns]"},
        {"rate", Kind::Real, &o->rateHz, 0.001, 1e8,
         "mean arrival rate of pulses above the threshold [1/s]"},
        {"neutron-share", Kind::Real, &o->neutronShare, 0, 1, "share of neutrons"},
        {"rise-ns", Kind::Real, &o->riseNs, 0.01, 1e6, "rise time constant [ns]"},
        {"fast-ns", Kind::Real, &o->fastNs, 0.01, 1e6, "fast decay constant [ns]"},
        {"slow-ns", Kind::Real, &o->slowNs, 0.01, 1e7, "slow decay constant [ns]"},
        {"gamma-slow", Kind::Real, &o->gammaSlow, 0, 1, "mean slow light share, gammas"},
        {"neutron-slow", Kind::Real, &o->neutronSlow, 0, 1, "mean slow light share, neutrons"},
        {"slow-spread", Kind::Real, &o->slowSpread, 0, 1,
         "sigma of the slow share at 1000 keVee, scaling as 1/sqrt(E)"},
        {"counts-per-kev", Kind::Real, &o->countsPerKev, 1e-4, 1e4,
         "HIGH-branch peak of a mean gamma pulse [ADC counts per keVee]"},
        {"threshold-kev", Kind::Real, &o->thresholdKev, 0.001, 1e6, "trigger threshold [keVee]"},
        {"gamma-edge-kev", Kind::Real, &o->gammaEdgeKev, 0.001, 1e6,
         "Compton-like edge of the gamma spectrum [keVee]"},
        {"gamma-edge-share", Kind::Real, &o->gammaEdgeShare, 0, 1,
         "share of gammas in the shoulder below the edge (the rest: continuum)"},
        {"gamma-slope-kev", Kind::Real, &o->gammaSlopeKev, 0.001, 1e6,
         "slope of the falling gamma continuum [keVee]"},
        {"neutron-edge-kev", Kind::Real, &o->neutronEdgeKev, 0.001, 1e6,
         "edge of the proton-recoil shoulder [keVee]"},
        {"neutron-edge-share", Kind::Real, &o->neutronEdgeShare, 0, 1,
         "share of neutrons in the shoulder"},
        {"neutron-slope-kev", Kind::Real, &o->neutronSlopeKev, 0.001, 1e6,
         "slope of the falling neutron continuum [keVee]"},
        {"resolution", Kind::Real, &o->resolution, 0, 1,
         "relative energy resolution (sigma) at 1000 keVee, scaling as 1/sqrt(E)"},
        {"over-share", Kind::Real, &o->overShare, 0, 1,
         "share of pulses far above the saturation limits"},
        {"over-min-kev", Kind::Real, &o->overMinKev, 0.001, 1e7,
         "lower end of their flat spectrum [keVee]"},
        {"over-max-kev", Kind::Real, &o->overMaxKev, 0.001, 1e7,
         "upper end of their flat spectrum [keVee]"},
        {"gain", Kind::Real, &o->gain, 0.01, 1000, "gain ratio LOW / HIGH"},
        {"high-baseline", Kind::Real, &o->highBaseline, 0, 4095, "HIGH baseline [ADC counts]"},
        {"low-baseline", Kind::Real, &o->lowBaseline, 0, 4095, "LOW baseline [ADC counts]"},
        {"high-noise", Kind::Real, &o->highNoise, 0, 1000, "HIGH white noise sigma [ADC counts]"},
        {"low-noise", Kind::Real, &o->lowNoise, 0, 1000, "LOW white noise sigma [ADC counts]"},
        {"high-drift", Kind::Real, &o->highDrift, 0, 1000,
         "rms of the slow HIGH baseline drift [ADC counts]"},
        {"low-drift", Kind::Real, &o->lowDrift, 0, 1000,
         "rms of the slow LOW baseline drift [ADC counts]"},
        {"drift-s", Kind::Real, &o->driftS, 1e-6, 1e9, "correlation time of the drift [s]"},
        {"pileup-share", Kind::Real, &o->pileupShare, 0, 1,
         "share of records given a forced extra pulse (on top of the natural pile-up)"},
        {"loss-rate", Kind::Real, &o->lossRateHz, 0, 1e6, "data-loss events per second [1/s]"},
        {"loss-ms", Kind::Real, &o->lossMs, 0, 1e6, "mean duration of a data loss [ms]"},
        {"block-share", Kind::Real, &o->blockShare, 0, 1,
         "share of records with a \"#b\" block inside the samples, per file"},
    };
}

// Reads the value through the target, so the help text needs no second list of defaults that could
// fall out of step with the options.
std::string DefaultText(const OptionDef& d) {
    char text[64];
    switch (d.kind) {
        case Kind::Count:
            std::snprintf(text, sizeof text, "%llu",
                          static_cast<unsigned long long>(*static_cast<std::uint64_t*>(d.target)));
            return text;
        case Kind::Int:
            std::snprintf(text, sizeof text, "%d", *static_cast<int*>(d.target));
            return text;
        case Kind::Real:
            std::snprintf(text, sizeof text, "%g", *static_cast<double*>(d.target));
            return text;
        case Kind::Text:
            return *static_cast<std::string*>(d.target);
        case Kind::Flag:
            return *static_cast<bool*>(d.target) ? "on" : "off";
    }
    // Reached only if kind holds a value outside the enumeration.
    return "";
}

void PrintHelp(const std::vector<OptionDef>& table) {
    std::printf(
        "orvelis-sim: writes a simulated HIGH/LOW pair of pulse files and a truth file.\n"
        "Usage: orvelis-sim [--name=value | --name value]...\n\n");
    for (const auto& d : table) {
        char head[64];
        std::snprintf(head, sizeof head, "  --%s%s", d.name, d.kind == Kind::Flag ? "" : "=V");
        // The column is just wide enough for the longest entry, "  --neutron-edge-share=V" with 24
        // characters; a longer name would push its help text to the right.
        std::printf("%-24s %s (default %s)\n", head, d.help, DefaultText(d).c_str());
    }
    std::printf("  --help                 this listing\n");
}

// Stores `value` into the option; false (after a message) when it is not acceptable.
bool Assign(const OptionDef& d, const char* value) {
    // Handled before any number parsing, since a path is taken as it is. Only an empty one, as in
    // --high=, is refused.
    if (d.kind == Kind::Text) {
        if (*value == '\0') {
            std::fprintf(stderr, "orvelis-sim: --%s needs a file name\n", d.name);
            return false;
        }
        *static_cast<std::string*>(d.target) = value;
        return true;
    }
    // strtod reports overflow only through errno and does not reset it, so an old error would
    // otherwise reject a good value.
    errno = 0;
    char* end = nullptr;
    const double number = std::strtod(value, &end);
    // Refuses text without a number, trailing characters as in 10ns, and range errors. The range
    // test is negated so that NaN fails it too.
    if (end == value || *end != '\0' || errno != 0 || !(number >= d.min && number <= d.max)) {
        std::fprintf(stderr, "orvelis-sim: --%s=%s: expected a number from %g to %g\n", d.name,
                     value, d.min, d.max);
        return false;
    }
    if (d.kind == Kind::Real) {
        *static_cast<double*>(d.target) = number;
        return true;
    }
    // Applies to Int and Count: 2.5 is refused, while 1e3 passes as 1000 and is accepted for an
    // Int.
    if (number != std::floor(number)) {
        std::fprintf(stderr, "orvelis-sim: --%s=%s: expected a whole number\n", d.name, value);
        return false;
    }
    if (d.kind == Kind::Int) {
        *static_cast<int*>(d.target) = static_cast<int>(number);  // within the range checked
        return true;
    }
    // Counts and seeds: read the digits exactly (a double would round seeds above 2^53).
    errno = 0;
    // This second parse is stricter than the first: 1e3 stops at the e and is refused for a Count.
    // It also settles the top of the seed range, where the limit in the table rounds to 2^64 as a
    // double: 18446744073709551616 passes the range test but overflows here and sets errno.
    const unsigned long long whole = std::strtoull(value, &end, 10);
    if (*end != '\0' || errno != 0) {
        std::fprintf(stderr, "orvelis-sim: --%s=%s: expected a whole number\n", d.name, value);
        return false;
    }
    *static_cast<std::uint64_t*>(d.target) = whole;
    return true;
}

// Tests the rules that a single row's range cannot express. The first broken rule is the one
// reported.
bool Check(const SimOptions& o) {
    const char* problem = nullptr;
    // With 100 samples, a pretrigger of 89 passes and 90 is refused.
    if (o.pretrigger >= o.samples - 10) {
        problem = "--pretrigger must leave at least 10 samples of the record after it";
    } else if (!(o.riseNs < o.fastNs && o.fastNs < o.slowNs)) {
        // Equal constants are refused as well, because the pulse shape divides by the differences
        // fast - rise and slow - rise.
        problem = "the time constants must grow: --rise-ns < --fast-ns < --slow-ns";
    } else if (o.rateHz * o.samples * o.periodNs * 1e-9 > 20.0) {
        // The product is the mean number of arrivals during one record: 1e6 per second over 500
        // samples of 4 ns gives 2. The limit bounds how many pulses the event source draws and
        // adds up per record.
        problem = "--rate is too high: more than 20 pulses would land in one record on average";
    } else if (!(o.overMinKev < o.overMaxKev)) {
        problem = "--over-min-kev must be below --over-max-kev";
    } else if (o.highPath == o.lowPath || o.highPath == o.truthPath || o.lowPath == o.truthPath) {
        // The three files are open at the same time, so a shared name would put two writers on one
        // file.
        problem = "--high, --low and --truth must name three different files";
    }
    if (problem != nullptr) {
        std::fprintf(stderr, "orvelis-sim: %s\n", problem);
        return false;
    }
    return true;
}

}  // namespace

// Returns 0 when the options are ready, 1 after printing the help and 2 after an error message. If
// an option is repeated, the last value wins.
int SimParseOptions(int argc, char** argv, SimOptions* options) {
    const std::vector<OptionDef> table = Table(options);
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // Acts at once: later arguments are not examined, but an error in an earlier one has
        // already ended the parse.
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            PrintHelp(table);
            return 1;
        }
        if (std::strncmp(arg, "--", 2) != 0) {
            std::fprintf(stderr, "orvelis-sim: unexpected argument '%s' (see --help)\n", arg);
            return 2;
        }
        const char* name = arg + 2;
        const char* eq = std::strchr(name, '=');
        const std::size_t nameLen =
            eq != nullptr ? static_cast<std::size_t>(eq - name) : std::strlen(name);
        const OptionDef* def = nullptr;
        for (const auto& d : table) {
            // The length must match too, since strncmp alone would accept a prefix: --rat would
            // select rate.
            if (std::strlen(d.name) == nameLen && std::strncmp(d.name, name, nameLen) == 0) {
                def = &d;
            }
        }
        if (def == nullptr) {
            std::fprintf(stderr, "orvelis-sim: unknown option '%s' (see --help)\n", arg);
            return 2;
        }
        if (def->kind == Kind::Flag) {
            if (eq != nullptr) {
                std::fprintf(stderr, "orvelis-sim: --%s takes no value\n", def->name);
                return 2;
            }
            *static_cast<bool*>(def->target) = true;
            continue;
        }
        const char* value = nullptr;
        if (eq != nullptr) {
            value = eq + 1;
        } else if (i + 1 < argc) {
            // The next argument is taken as the value whatever it looks like, even if it starts
            // with dashes, and the extra increment keeps the loop from reading it again as an
            // option.
            value = argv[++i];
        } else {
            std::fprintf(stderr, "orvelis-sim: --%s needs a value\n", def->name);
            return 2;
        }
        if (!Assign(*def, value)) {
            return 2;
        }
    }
    // The combined check has to wait until here: --rise-ns may be raised before --fast-ns follows,
    // and the pair would look wrong in between.
    return Check(*options) ? 0 : 2;
}
