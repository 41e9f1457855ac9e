// Parsing and validation of the command line: accepted values, every rejection and its
// stream, conversions at their limits, and how the scan treats odd elements.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "params/params.h"
#include "params_listing_text.h"

namespace {

// Owns a mutable argv, program name first, with its terminating null.
class CommandLine {
public:
    // Copies the arguments into writable buffers, since the parser takes char** and literals must
    // not be changed. All strings are stored first, then one pointer to each is collected.
    explicit CommandLine(const std::vector<const char*>& args) {
        Add("orvelis");
        for (const char* a : args) {
            Add(a);
        }
        for (auto& s : storage_) {
            pointers_.push_back(s.data());
        }
        pointers_.push_back(nullptr);
    }
    // A copy would have its own storage_, but its pointers_ would still lead into the buffers of
    // the original.
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    // Counts the program name but not the closing null, which exists in pointers_ only.
    int argc() const { return static_cast<int>(storage_.size()); }
    char** argv() { return pointers_.data(); }

private:
    // The extra 1 copies the terminating zero too. An empty argument thus becomes a buffer of one
    // byte and reaches the parser as an empty string, which the cases for -f, -d, -o and -a need.
    void Add(const char* a) { storage_.emplace_back(a, a + std::char_traits<char>::length(a) + 1); }
    std::vector<std::vector<char>> storage_;
    std::vector<char*> pointers_;
};

struct Outcome {
    int result;
    std::string out;
    std::string err;
};

// Captures both streams in the same run, so a case can also show that nothing went to the other
// one. Both captures end before any check runs, so failure messages are not swallowed.
Outcome Parse(CommandLine* line, ParamsStruct* params) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Outcome o;
    o.result = ParseCommandLineParams(line->argc(), line->argv(), params);
    // Moves what the C library still buffers into the capture before it is read.
    std::fflush(stdout);
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

// Rejection texts, compared byte for byte. Some have a space before the line break and some do
// not, so they must not be tidied up here alone.
constexpr const char* kMsgI = "Chybne zadani vstupniho UDP portu. Zadavejte: 0 - 65535. \r\n";
constexpr const char* kMsgF = "Chybne zadani nazvu souboru HIGH. Zadavejte: -f in1.dat \r\n";
constexpr const char* kMsgD = "Chybne zadani nazvu souboru LOW. Zadavejte: -d in2.dat \r\n";
constexpr const char* kMsgO =
    "Chybne zadani nazvu vystupniho souboru. Zadavejte napriklad: -o out.csv \r\n";
constexpr const char* kMsgU = "Chybne zadani vystupniho UDP portu. Zadavejte: 0 - 65535. \r\n";
constexpr const char* kMsgA = "Chybne zadani odchozi IP. Zadavejte napr: -a 192.168.2.1\r\n";
constexpr const char* kMsgB = "Chybne zadani intervalu statistiky. Zadavejte vetsi jak 0.\r\n";
constexpr const char* kMsgM = "Chybne zadani metody zpracovani. Zadavejte vetsi jak 0. \r\n";
constexpr const char* kMsgK = "Chybne zadani koeficientu nasobeni. Zadavejte: 0 - 100. \r\n";
// The one rejection text expected on standard error; the others are expected on standard output.
constexpr const char* kMsgS = "Chybne zadani souboru ke zpracovani. Zadavejte L, H nebo B\r\n";
constexpr const char* kMsgT =
    "Chybne zadani thresholdu superpozice na enrgii 0. Zadavejte vetsi nebo rovno jak 0.\r\n";
constexpr const char* kMsgV =
    "Chybne zadani thresholdu superpozice na maximalni energii. Zadavejte vetsi jak 0.\r\n";
constexpr const char* kMsgC =
    "Chybne zadani hranice pro ukladani pulzu. Zadavejte vetsi nebo rovno jak 0.\r\n";

// Where the listing is expected: none (a rejection), the values or the help listing.
enum class Listed { kNone, kValues, kHelp };

// One row of the table below: the arguments after the program name and what the run has to give.
// The out text is compared only for Listed::kNone and is null in the other rows. A rejection has
// no check function, as its fields are not compared.
struct ParseCase {
    const char* name;
    std::vector<const char*> args;
    int result;
    Listed listed;
    const char* out;  // the exact standard output when nothing is listed
    // Compared in every row, so an empty text demands that standard error stays silent.
    const char* err;
    void (*check)(const ParamsStruct& p);  // fields after the parse, or null
};

// Serves both as the check of table rows and for a direct call of SetDefaultParamsValue. The text
// fields are compared by content, not by address.
void ExpectDefaults(const ParamsStruct& p) {
    EXPECT_EQ(p.ZPUSOB_NACITANI_DAT_VSTUPNI_UDP_PORT, 0);
    EXPECT_STREQ(p.SOUBOR1, "in1.dat");
    EXPECT_STREQ(p.SOUBOR2, "in2.dat");
    EXPECT_STREQ(p.SOUBOR_OUT, "out.csv");
    EXPECT_EQ(p.ODESILAT_DATA_VYSTUPNI_UDP_PORT, 0);
    EXPECT_STREQ(p.OUTPUT_IP, "127.0.0.1");
    EXPECT_EQ(p.STATS_INTERVAL_MS, 1000);
    EXPECT_EQ(p.ZPRACOVAVANE_SOUBORY, 'B');
    EXPECT_EQ(p.METODA, 1);
    EXPECT_EQ(p.POCET_IMPULSU, 0);
    EXPECT_EQ(p.KONSTANTA_NASOBENI, 0.0f);
    EXPECT_EQ(p.SUPERPOSITION_THRESHOLD_BOD_ENERGIE_0, 0);
    EXPECT_EQ(p.SUPERPOSITION_THRESHOLD_BOD_ENERGIE_MAX, 0);
    EXPECT_EQ(p.HRANICE_UKLADANI_PULZU, 0);
    EXPECT_EQ(p.PARAM_X, 0);
    EXPECT_EQ(p.PARAM_Y, 0);
    EXPECT_EQ(p.PARAM_Z, 0);
}

// Rejected negative numbers are attached to their letter, as in -k-0.5, because a separate
// argument starting with a dash is not taken as a value: "-t", "-5" gives a missing argument and
// then an unknown option 5, and the parse still succeeds. Text that is not a number reads as 0, so
// "abc" passes for -k, where 0 is allowed, and fails for -b, where it is not. A value beyond the
// float range, such as 1e39, is refused for -k.
const ParseCase kCases[] = {
    {"NoOptionsKeepsDefaults", {}, 1, Listed::kValues, nullptr, "", ExpectDefaults},

    {"K100Accepted",
     {"-k", "100"},
     1,
     Listed::kValues,
     nullptr,
     "",
     [](const ParamsStruct& p) { EXPECT_EQ(p.KONSTANTA_NASOBENI, 100.0f); }},
    {"K100Point5Rejected", {"-k", "100.5"}, 0, Listed::kNone, kMsgK, "", nullptr},
    {"KAttachedMinusHalfRejected", {"-k-0.5"}, 0, Listed::kNone, kMsgK, "", nullptr},
    // 100.000001 is not above 100 once rounded to single precision.
    {"KJustAbove100RoundsTo100",
     {"-k", "100.000001"},
     1,
     Listed::kValues,
     nullptr,
     "",
     [](const ParamsStruct& p) { EXPECT_EQ(p.KONSTANTA_NASOBENI, 100.0f); }},
    {"KFractionAccepted",
     {"-k", "2.5"},
     1,
     Listed::kValues,
     nullptr,
     "",
     [](const ParamsStruct& p) { EXPECT_EQ(p.KONSTANTA_NASOBENI, 2.5f); }},
    {"KNanRejected", {"-k", "nan"}, 0, Listed::kNone, kMsgK, "", nullptr},
    {"KInfinityRejected", {"-k", "inf"}, 0, Listed::kNone, kMsgK, "", nullptr},
    {"KBeyondFloatRangeRejected", {"-k", "1e39"}, 0, Listed::kNone, kMsgK, "", nullptr},
    {"KBeyondDoubleRangeRejected", {"-k", "1e400"}, 0, Listed::kNone, kMsgK, "", nullptr},
    {"KNegativeBeyondFloatRangeRejected", {"-k-1e39"}, 0, Listed::kNone, kMsgK, "", nullptr},
    {"KNonNumericIsZero",
     {"-k", "abc"},
     1,
     Listed::kValues,
     nullptr,
     "",
     [](const ParamsStruct& p) { EXPECT_EQ(p.KONSTANTA_NASOBENI, 0.0f); }},

    {"IPortMaxAccepted",
     {"-i", "65535"},
     1,
     Listed::kValues,
     nullptr,
     "",
     [](const ParamsStruct& p) { EXPECT_EQ(p.ZPUSOB_NACITANI_DAT_VSTUPNI_UDP_PORT, 65535); }},
    {"IPortAboveMaxRejected", {"-i", "65536"}, 0, Listed::kNone, kMsgI, "", nullptr},
    {"IAttachedMinusOneRejected", {"-i-1"}, 0, Listed::kNone, kMsgI, "", nullptr},
    // 2^32 must saturate, not wrap to 0 and pass.
    {"ITwoToThe32Rejected", {"-i", "4294967296"}, 0, Listed::kNone, kMsgI, "", nullptr},
    {"IHugeRejected", {"-i", "99999999999999999999"}, 0, Listed::kNone, kMsgI, "", nullptr},
    {"INonNumericIsFileInput",
     {"-i", "udp"},
     1,
     Listed::kValues,
     nullptr,
     "",
     [](const ParamsStruct& p) { EXPECT_EQ(p.ZPUSOB_NACITANI_DAT_VSTUPNI_UDP_PORT, 0); }},

    {"UPortMaxAccepted",
     {"-u", "65535"},
     1,
     Listed::kValues,
     nullptr,
     "",
     [](const ParamsStruct& p) { EXPECT_EQ(p.ODESILAT_DATA_VYSTUPNI_UDP_PORT, 65535); }},
    {"UPortAboveMaxRejected", {"-u", "65536"}, 0, Listed::kNone, kMsgU, "", nullptr},
    {"UAttachedNegativeRejected", {"-u-5"}, 0, Listed::kNone, kMsgU, "", nullptr},

    {"PAttachedNegativeStoredAsZero",
     {"-p-3"},
     1,
     Listed::kValues,
     nullptr,
     "",
     [](const ParamsStruct& p) { EXPECT_EQ(p.POCET_IMPULSU, 0); }},
    {"PPositiveStored",
     {"-p", "25"},
     1,
     Listed::kValues,
     nullptr,
     "",
     [](const ParamsStruct& p) { EXPECT_EQ(p.POCET_IMPULSU, 25); }},

    {"VZeroAccepted",
     {"-v", "0"},
     1,
     Listed::kValues,
     nullptr,
     "",
     [](const ParamsStruct& p) { EXPECT_EQ(p.SUPERPOSITION_THRESHOLD_BOD_ENERGIE_MAX, 0); }},
    {"VPositiveStored",
     {"-v", "2500"},
     1,
     Listed::kValues,
     nullptr,
     "",
     [](const ParamsStruct& p) { EXPECT_EQ(p.SUPERPOSITION_THRESHOLD_BOD_ENERGIE_MAX, 2500); }},
    {"VAttachedNegativeRejected", {"-v-1"}, 0, Listed::kNone, kMsgV, "", nullptr},

    {"TPositiveStored",
     {"-t", "500"},
     1,
     Listed::kValues,
     nullptr,
     "",
     [](const ParamsStruct& p) { EXPECT_EQ(p.SUPERPOSITION_THRESHOLD_BOD_ENERGIE_0, 500); }},
    {"TAttachedNegativeRejected", {"-t-5"}, 0, Listed::kNone, kMsgT, "", nullptr},
    {"TSeparateNegativeIsMissingArgument",
     {"-t", "-5"},
     1,
     Listed::kValues,
     nullptr,
     "orvelis: option requires an argument -- t\norvelis: invalid option -- 5\n",
     [](const ParamsStruct& p) { EXPECT_EQ(p.SUPERPOSITION_THRESHOLD_BOD_ENERGIE_0, 0); }},

    {"BZeroRejected", {"-b", "0"}, 0, Listed::kNone, kMsgB, "", nullptr},
    {"BNonNumericRejected", {"-b", "abc"}, 0, Listed::kNone, kMsgB, "", nullptr},
    {"BPositiveStored",
     {"-b", "500"},
     1,
     Listed::kValues,
     nullptr,
     "",
     [](const ParamsStruct& p) { EXPECT_EQ(p.STATS_INTERVAL_MS, 500); }},

    {"MZeroRejected", {"-m", "0"}, 0, Listed::kNone, kMsgM, "", nullptr},
    {"MAnyPositiveAccepted",
     {"-m", "7"},
     1,
     Listed::kValues,
     nullptr,
     "",
     [](const ParamsStruct& p) { EXPECT_EQ(p.METODA, 7); }},

    {"SLowerCaseRejectedOnStderr", {"-s", "b"}, 0, Listed::kNone, "", kMsgS, nullptr},
    {"STwoLettersRejectedOnStderr", {"-s", "BH"}, 0, Listed::kNone, "", kMsgS, nullptr},
    {"SLowAccepted",
     {"-s", "L"},
     1,
     Listed::kValues,
     nullptr,
     "",
     [](const ParamsStruct& p) { EXPECT_EQ(p.ZPRACOVAVANE_SOUBORY, 'L'); }},
    {"SHighAccepted",
     {"-sH"},
     1,
     Listed::kValues,
     nullptr,
     "",
     [](const ParamsStruct& p) { EXPECT_EQ(p.ZPRACOVAVANE_SOUBORY, 'H'); }},

    {"CSixteenDigitsLoseLeadingZero",
     {"-c", "0100200000501000"},
     1,
     Listed::kValues,
     nullptr,
     "",
     [](const ParamsStruct& p) { EXPECT_EQ(p.HRANICE_UKLADANI_PULZU, 100200000501000); }},
    {"CAttachedNegativeRejected", {"-c-1"}, 0, Listed::kNone, kMsgC, "", nullptr},
    {"CHugeSaturates",
     {"-c", "99999999999999999999"},
     1,
     Listed::kValues,
     nullptr,
     "",
     [](const ParamsStruct& p) {
         // Twenty digits exceed 64 bits, so the value stops at the maximum. It is still accepted,
         // as no row gives -c an upper limit, whereas the same digits for -i fail the port range.
         EXPECT_EQ(p.HRANICE_UKLADANI_PULZU, std::numeric_limits<std::int64_t>::max());
     }},

    {"FEmptyRejected", {"-f", ""}, 0, Listed::kNone, kMsgF, "", nullptr},
    {"DEmptyRejected", {"-d", ""}, 0, Listed::kNone, kMsgD, "", nullptr},
    {"OEmptyRejected", {"-o", ""}, 0, Listed::kNone, kMsgO, "", nullptr},
    {"AEmptyRejected", {"-a", ""}, 0, Listed::kNone, kMsgA, "", nullptr},
    {"FileNamesStored",
     {"-f", "h.dat", "-d", "l.dat", "-o", "0", "-a", "10.0.0.1"},
     1,
     Listed::kValues,
     nullptr,
     "",
     [](const ParamsStruct& p) {
         EXPECT_STREQ(p.SOUBOR1, "h.dat");
         EXPECT_STREQ(p.SOUBOR2, "l.dat");
         // Kept as the text "0" and not converted to a number.
         EXPECT_STREQ(p.SOUBOR_OUT, "0");
         EXPECT_STREQ(p.OUTPUT_IP, "10.0.0.1");
     }},

    {"UserParametersTakeAnyValue",
     {"-x-7", "-y", "3", "-z", "12"},
     1,
     Listed::kValues,
     nullptr,
     "",
     [](const ParamsStruct& p) {
         // Attached for the same reason as the negative rows above: "-x", "-7" would be read as a
         // missing argument and an option 7.
         EXPECT_EQ(p.PARAM_X, -7);
         EXPECT_EQ(p.PARAM_Y, 3);
         EXPECT_EQ(p.PARAM_Z, 12);
     }},

    {"LaterOccurrenceOverrides",
     {"-m", "2", "-m", "3"},
     1,
     Listed::kValues,
     nullptr,
     "",
     [](const ParamsStruct& p) { EXPECT_EQ(p.METODA, 3); }},
    {"RejectionStopsAtOnce", {"-b", "0", "-s", "x"}, 0, Listed::kNone, kMsgB, "", nullptr},
    {"InvalidOptionIgnored",
     {"-q", "-m", "2"},
     1,
     Listed::kValues,
     nullptr,
     "orvelis: invalid option -- q\n",
     [](const ParamsStruct& p) { EXPECT_EQ(p.METODA, 2); }},
    {"StrayNonOptionIgnored",
     {"stray", "-m", "2"},
     1,
     Listed::kValues,
     nullptr,
     "",
     [](const ParamsStruct& p) { EXPECT_EQ(p.METODA, 2); }},

    {"HelpReturnsZero", {"-h"}, 0, Listed::kHelp, nullptr, "", ExpectDefaults},
    {"HelpShowsEarlierOptions",
     {"-k", "2", "-h"},
     0,
     Listed::kHelp,
     nullptr,
     "",
     [](const ParamsStruct& p) { EXPECT_EQ(p.KONSTANTA_NASOBENI, 2.0f); }},
    {"HelpStopsBeforeLaterOptions",
     {"-h", "-b", "0"},
     0,
     Listed::kHelp,
     nullptr,
     "",
     ExpectDefaults},
    {"RejectionBeforeHelpWins", {"-b", "0", "-h"}, 0, Listed::kNone, kMsgB, "", nullptr},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

// Needs no state of its own, as each row arrives through GetParam.
class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ResultStreamsAndFields) {
    const ParseCase& c = GetParam();
    // Rows such as StrayNonOptionIgnored expect options after a stray argument to be read, which
    // this variable would prevent.
    unsetenv("POSIXLY_CORRECT");
    // Has to live as long as params is used, since the text fields may point into it.
    CommandLine line(c.args);
    // Starts at zero, so defaults such as 'B' or 1000 can only come from the parse itself.
    ParamsStruct params{};

    const Outcome o = Parse(&line, &params);

    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.err, c.err);
    switch (c.listed) {
        case Listed::kNone:
            EXPECT_EQ(o.out, c.out);
            break;
        case Listed::kValues:
            // The expected text is printed from the parsed struct, so this shows which listing was
            // printed and that nothing else was. Wrong values would pass here; the check function
            // below catches those.
            EXPECT_EQ(o.out, Listing(&params, 0));
            break;
        case Listed::kHelp:
            EXPECT_EQ(o.out, Listing(&params, 1));
            break;
    }
    if (c.check != nullptr) {
        c.check(params);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ParseCase>& info) {
                             // Replaces the running number in the test name, as in K100Accepted.
                             // GoogleTest requires these names to be unique and made of letters,
                             // digits and underscores.
                             return std::string(info.param.name);
                         });

TEST(Parse, PosixlyCorrectStrayEndsTheScan) {
    // The last argument lets the call replace a value that is already set.
    setenv("POSIXLY_CORRECT", "1", 1);
    CommandLine line({"stray", "-m", "2"});
    ParamsStruct params{};
    const Outcome o = Parse(&line, &params);
    // Removed before the checks, because the environment belongs to the whole process and would
    // affect later tests.
    unsetenv("POSIXLY_CORRECT");

    EXPECT_EQ(o.result, 1);
    // The scan ends at "stray", so "-m 2" is not read. The struct began at zero, so the 1 also
    // shows that the defaults were filled in.
    EXPECT_EQ(params.METODA, 1);
    EXPECT_EQ(o.err, "");
}

// The parser stores addresses and copies no text, so the command line has to outlive the struct.
TEST(Parse, TextFieldsPointIntoTheCommandLine) {
    CommandLine line({"-f", "high.dat", "-oprefix"});
    ParamsStruct params{};
    Parse(&line, &params);
    // EXPECT_EQ on char pointers compares addresses. Index 2 is "high.dat", after the program name
    // and "-f".
    EXPECT_EQ(params.SOUBOR1, line.argv()[2]);
    // The value of "-oprefix" begins two characters in, after the dash and the letter.
    EXPECT_EQ(params.SOUBOR_OUT, line.argv()[3] + 2);
}

TEST(Parse, SameCommandLineParsedTwiceGivesTheSameValues) {
    CommandLine line({"-m", "2", "-b", "250"});
    ParamsStruct first{};
    ParamsStruct second{};
    Parse(&line, &first);
    // A scan position left over from the first parse would make this one see no options and keep
    // the defaults 1 and 1000.
    const Outcome o = Parse(&line, &second);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(second.METODA, 2);
    EXPECT_EQ(second.STATS_INTERVAL_MS, 250);
}

TEST(Parse, DefaultsOverwriteEveryField) {
    ParamsStruct params;
    // Fills the struct with bytes that match none of the defaults, so a field the call forgets
    // cannot pass by chance as it could in zeroed memory.
    std::memset(&params, 0x5a, sizeof params);
    SetDefaultParamsValue(&params);
    ExpectDefaults(params);
}

}  // namespace
