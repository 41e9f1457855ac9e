// The option scanner: argument search, non-option handling, "--", clusters, messages, restart.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "getopt/getopt.h"

namespace {

// Runs scanner::getopt over a table of command lines and over a few hand-written call sequences.
// Each table row becomes one parameterised test, which calls the scanner once per expected step,
// compares the returned code and the scanner's variables after each call, and at the end compares
// the order of argv and the text on stderr. The scanner keeps its position between calls in state
// that outlives a test, so the tests that scan first call ForgetPreviousCommandLine. CommandLine
// supplies the writable argv that the scanner reorders.
constexpr const char* kProgramOptions = "i:f:d:o:u:m:k:p:hs:x:y:z:a:t:v:b:c:";
constexpr int kEnd = -1;

// Owns a mutable argv (the scanner reorders the pointers) with its terminating null.
class CommandLine {
public:
    // Each string is copied with its terminating null (hence the + 1) into a writable buffer, so
    // every pointer taken in the second loop is a complete C string.
    explicit CommandLine(const std::vector<const char*>& args) {
        for (const char* a : args) {
            storage_.emplace_back(a, a + std::char_traits<char>::length(a) + 1);
        }
        for (auto& s : storage_) {
            pointers_.push_back(s.data());
        }
        pointers_.push_back(nullptr);
    }
    // A copied pointers_ would still point into the storage_ of the source object, so copying is
    // ruled out.
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    // Counts storage_, not pointers_, which holds one element more for the terminating null.
    int argc() const { return static_cast<int>(storage_.size()); }
    char** argv() { return pointers_.data(); }
    // Reads through pointers_, so the strings come out in the order the scanner left them;
    // storage_ keeps the original order.
    std::vector<std::string> Elements() const {
        std::vector<std::string> out;
        for (int i = 0; i < argc(); ++i) {
            out.emplace_back(pointers_[i]);
        }
        return out;
    }

private:
    std::vector<std::vector<char>> storage_;
    std::vector<char*> pointers_;
};

// Makes the next call see a different argv, so a case starts afresh whatever ran before it.
void ForgetPreviousCommandLine() {
    // Static arrays keep an address that no CommandLine can have. Without this call in between, a
    // new CommandLine could land on the freed block of the last one with the same argc, and the
    // scanner would carry on from its old position.
    static char name[] = "other";
    static char* other[] = {name, nullptr};
    scanner::getopt(1, other, "h");
}

// Off removes the variable, so a value inherited from the environment cannot change the cases that
// expect non-options to be moved.
void SetPosixlyCorrect(bool on) {
    if (on) {
        setenv("POSIXLY_CORRECT", "1", 1);
    } else {
        unsetenv("POSIXLY_CORRECT");
    }
}

// The result of one call and the scanner's variables right after it.
struct Step {
    int code;
    const char* optarg;  // null: no argument expected
    // Stays on a cluster until its last letter is used: for "-hhf in.dat" it reads 1, 1 and then
    // 3, past the argument as well.
    int optind;
    int optopt;  // checked for '?' results only
};

struct ScanCase {
    // Also the test's name in the report, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    const char* optstr;
    std::vector<const char*> args;
    bool posixlyCorrect;
    int opterr;
    std::vector<Step> steps;  // the last one is the end, -1
    // The expected order of argv once the whole sequence has been called.
    std::vector<const char*> argvAfter;
    // All the text expected on stderr, summed over every call of the row.
    const char* err;
};

// In the first row -f passes over the element -d and takes A, yet optind moves only to 2, so -d is
// still scanned and takes B; optind then jumps to 5, past both taken arguments. A separate -5
// starts with a dash, so -t does not take it and it is scanned as an option of its own. With "a -h
// -- b" the "--" ends up in front of the moved a, and optind 3 points at a, the first of the
// non-options.
const ScanCase kCases[] = {
    {"SeparateArgumentsPassOverDashElements",
     kProgramOptions,
     {"prog", "-f", "-d", "A", "B"},
     false,
     1,
     {{'f', "A", 2, 0}, {'d', "B", 5, 0}, {kEnd, nullptr, 5, 0}},
     {"prog", "-f", "-d", "A", "B"},
     ""},
    {"SeparateDashFiveIsNoArgumentThenInvalidOption",
     kProgramOptions,
     {"prog", "-t", "-5"},
     false,
     1,
     {{'?', nullptr, 2, 't'}, {'?', nullptr, 3, '5'}, {kEnd, nullptr, 3, 0}},
     {"prog", "-t", "-5"},
     "prog: option requires an argument -- t\nprog: invalid option -- 5\n"},
    {"AttachedDashFiveIsTheArgument",
     kProgramOptions,
     {"prog", "-t-5"},
     false,
     1,
     {{'t', "-5", 2, 0}, {kEnd, nullptr, 2, 0}},
     {"prog", "-t-5"},
     ""},
    {"StrayNonOptionMovedBehindOptions",
     kProgramOptions,
     {"prog", "stray", "-h", "-f", "x"},
     false,
     1,
     {{'h', nullptr, 2, 0}, {'f', "x", 4, 0}, {kEnd, nullptr, 4, 0}},
     {"prog", "-h", "-f", "x", "stray"},
     ""},
    {"PosixlyCorrectStopsAtNonOption",
     kProgramOptions,
     {"prog", "stray", "-h", "-f", "x"},
     true,
     1,
     {{kEnd, nullptr, 1, 0}},
     {"prog", "stray", "-h", "-f", "x"},
     ""},
    {"PosixlyCorrectAfterDoubleDash",
     "h",
     {"prog", "--", "-h"},
     true,
     1,
     {{kEnd, nullptr, 2, 0}},
     {"prog", "--", "-h"},
     ""},
    {"LeadingPlusStopsAtNonOption",
     "+hf:",
     {"prog", "-h", "stray", "-h"},
     false,
     1,
     {{'h', nullptr, 2, 0}, {kEnd, nullptr, 2, 0}},
     {"prog", "-h", "stray", "-h"},
     ""},
    {"LeadingDashReturnsNonOptionsAsCodeOne",
     "-hf:",
     {"prog", "a", "-h", "b"},
     false,
     1,
     {{1, "a", 2, 0}, {'h', nullptr, 3, 0}, {1, "b", 4, 0}, {kEnd, nullptr, 4, 0}},
     {"prog", "a", "-h", "b"},
     ""},
    {"DoubleDashEndsOptions",
     "hf:",
     {"prog", "-h", "--", "-f", "x"},
     false,
     1,
     {{'h', nullptr, 2, 0}, {kEnd, nullptr, 3, 0}},
     {"prog", "-h", "--", "-f", "x"},
     ""},
    {"DoubleDashAfterMovedNonOption",
     "hf:",
     {"prog", "a", "-h", "--", "b"},
     false,
     1,
     {{'h', nullptr, 2, 0}, {kEnd, nullptr, 3, 0}},
     {"prog", "-h", "--", "a", "b"},
     ""},
    {"ClusteredOptions",
     "hf:",
     {"prog", "-hhf", "in.dat"},
     false,
     1,
     {{'h', nullptr, 1, 0}, {'h', nullptr, 1, 0}, {'f', "in.dat", 3, 0}, {kEnd, nullptr, 3, 0}},
     {"prog", "-hhf", "in.dat"},
     ""},
    {"AttachedArgument",
     kProgramOptions,
     {"prog", "-fin1.dat"},
     false,
     1,
     {{'f', "in1.dat", 2, 0}, {kEnd, nullptr, 2, 0}},
     {"prog", "-fin1.dat"},
     ""},
    {"ClusterEndingInAttachedArgument",
     "hf:",
     {"prog", "-hfin1.dat"},
     false,
     1,
     {{'h', nullptr, 1, 0}, {'f', "in1.dat", 2, 0}, {kEnd, nullptr, 2, 0}},
     {"prog", "-hfin1.dat"},
     ""},
    {"InvalidOptionDropsRestOfElement",
     "hf:",
     {"prog", "-hqh", "-h"},
     false,
     1,
     {{'h', nullptr, 1, 0}, {'?', nullptr, 2, 'q'}, {'h', nullptr, 3, 0}, {kEnd, nullptr, 3, 0}},
     {"prog", "-hqh", "-h"},
     "prog: invalid option -- q\n"},
    {"MissingArgumentAtEnd",
     "hf:",
     {"prog", "-h", "-f"},
     false,
     1,
     {{'h', nullptr, 2, 0}, {'?', nullptr, 3, 'f'}, {kEnd, nullptr, 3, 0}},
     {"prog", "-h", "-f"},
     "prog: option requires an argument -- f\n"},
    {"ArgumentNeverTakenFromMovedNonOptions",
     "hf:",
     {"prog", "x", "-f"},
     false,
     1,
     {{'?', nullptr, 2, 'f'}, {kEnd, nullptr, 2, 0}},
     {"prog", "-f", "x"},
     "prog: option requires an argument -- f\n"},
    {"TakenArgumentShiftsWithMovedNonOption",
     "f:d:",
     {"prog", "-f", "-", "-d", "A", "B"},
     false,
     1,
     {{'f', "A", 2, 0}, {'d', "B", 5, 0}, {kEnd, nullptr, 5, 0}},
     {"prog", "-f", "-d", "A", "B", "-"},
     ""},
    {"OpterrZeroSilencesMessages",
     "hf:",
     {"prog", "-q", "-f"},
     false,
     0,
     {{'?', nullptr, 2, 'q'}, {'?', nullptr, 3, 'f'}, {kEnd, nullptr, 3, 0}},
     {"prog", "-q", "-f"},
     ""},
    {"OptionalArgumentOnlyAttached",
     "a::b",
     {"prog", "-afoo", "-a", "bar"},
     false,
     1,
     {{'a', "foo", 2, 0}, {'a', nullptr, 3, 0}, {kEnd, nullptr, 3, 0}},
     {"prog", "-afoo", "-a", "bar"},
     ""},
    {"ColonIsNotAnOption",
     "f:",
     {"prog", "-:"},
     false,
     1,
     {{'?', nullptr, 2, ':'}, {kEnd, nullptr, 2, 0}},
     {"prog", "-:"},
     "prog: invalid option -- :\n"},
    {"LoneDashIsNonOption",
     "h",
     {"prog", "-", "-h"},
     false,
     1,
     {{'h', nullptr, 2, 0}, {kEnd, nullptr, 2, 0}},
     {"prog", "-h", "-"},
     ""},
    {"NoArguments", kProgramOptions, {"prog"}, false, 1, {{kEnd, nullptr, 1, 0}}, {"prog"}, ""},
};

// GoogleTest finds this overload by the parameter's type and prints the row's name in place of the
// raw bytes of the struct.
void PrintTo(const ScanCase& c, std::ostream* os) {
    *os << c.name;
}

class ScanTest : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanTest, ReturnsTheExpectedSequence) {
    const ScanCase& c = GetParam();
    // Set before any scanner call of this test, so it holds however early the scanner looks at the
    // environment.
    SetPosixlyCorrect(c.posixlyCorrect);
    CommandLine line(c.args);
    ForgetPreviousCommandLine();
    scanner::opterr = c.opterr;

    // Starts after the resetting call, so the captured text belongs to this row's calls alone.
    testing::internal::CaptureStderr();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        SCOPED_TRACE("call " + std::to_string(i + 1));
        // argc and argv must be the same on every call, because a change in either restarts the
        // scan.
        const int code = scanner::getopt(line.argc(), line.argv(), c.optstr);
        EXPECT_EQ(code, s.code);
        if (s.optarg == nullptr) {
            EXPECT_EQ(scanner::optarg, nullptr);
        } else {
            ASSERT_NE(scanner::optarg, nullptr);
            EXPECT_STREQ(scanner::optarg, s.optarg);
        }
        EXPECT_EQ(scanner::optind, s.optind);
        if (s.code == '?') {
            EXPECT_EQ(scanner::optopt, s.optopt);
        }
    }
    // The end is final: asking again gives -1 once more.
    EXPECT_EQ(scanner::getopt(line.argc(), line.argv(), c.optstr), kEnd);
    // Read after the additional call, so a message printed by asking again past the end would fail
    // the row too.
    const std::string err = testing::internal::GetCapturedStderr();
    // The environment and opterr outlive the test, so both go back to their defaults for whichever
    // test runs next.
    SetPosixlyCorrect(false);
    scanner::opterr = 1;

    EXPECT_EQ(err, c.err);
    const std::vector<std::string> expectedAfter(c.argvAfter.begin(), c.argvAfter.end());
    EXPECT_EQ(line.Elements(), expectedAfter);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ScanCase>& info) {
                             return std::string(info.param.name);
                         });

// Expects the values from before any scan. It does not reset first, and an earlier scan in the
// same process could leave others, such as optind at 2.
TEST(Scanner, InitialState) {
    EXPECT_EQ(scanner::optind, 1);
    EXPECT_EQ(scanner::opterr, 1);
    EXPECT_EQ(scanner::optopt, '?');
    EXPECT_EQ(scanner::optarg, nullptr);
}

TEST(Scanner, RestartsWhenArgvChanges) {
    ForgetPreviousCommandLine();
    unsetenv("POSIXLY_CORRECT");
    CommandLine first({"prog", "-h", "-f", "x"});
    CommandLine second({"prog", "-f", "y", "-h"});

    EXPECT_EQ(scanner::getopt(first.argc(), first.argv(), "hf:"), 'h');
    EXPECT_EQ(scanner::optind, 2);

    // Carrying on at index 2 of the second command line would skip -f and return 'h'; 'f' shows
    // that the scan began again at index 1.
    EXPECT_EQ(scanner::getopt(second.argc(), second.argv(), "hf:"), 'f');
    ASSERT_NE(scanner::optarg, nullptr);
    EXPECT_STREQ(scanner::optarg, "y");
    EXPECT_EQ(scanner::optind, 3);

    // Going back also starts over: a scanner that remembered a position for each argv would return
    // 'f' here.
    EXPECT_EQ(scanner::getopt(first.argc(), first.argv(), "hf:"), 'h');
    EXPECT_EQ(scanner::optind, 2);
}

TEST(Scanner, RestartsWhenArgcChanges) {
    ForgetPreviousCommandLine();
    CommandLine line({"prog", "-h", "-x"});
    EXPECT_EQ(scanner::getopt(3, line.argv(), "hx"), 'h');
    EXPECT_EQ(scanner::optind, 2);
    // Same pointer, smaller count. Carrying on from optind 2 with argc 2 would give the end at
    // once, so 'h' proves the restart; the next call changes nothing and does reach the end.
    EXPECT_EQ(scanner::getopt(2, line.argv(), "hx"), 'h');
    EXPECT_EQ(scanner::optind, 2);
    EXPECT_EQ(scanner::getopt(2, line.argv(), "hx"), kEnd);
    EXPECT_EQ(scanner::optind, 2);
}

TEST(Scanner, OptindZeroRestartsTheSameCommandLine) {
    ForgetPreviousCommandLine();
    CommandLine line({"prog", "-h"});
    EXPECT_EQ(scanner::getopt(line.argc(), line.argv(), "h"), 'h');
    EXPECT_EQ(scanner::getopt(line.argc(), line.argv(), "h"), kEnd);
    // argv and argc are unchanged and the end has been reached, so only this assignment makes the
    // next call start over. Scanning then counts from 1 again, which leaves optind at 2.
    scanner::optind = 0;
    EXPECT_EQ(scanner::getopt(line.argc(), line.argv(), "h"), 'h');
    EXPECT_EQ(scanner::optind, 2);
}

TEST(Scanner, HighByteOptionNeverReadsAsTheEnd) {
    ForgetPreviousCommandLine();
    CommandLine line({"prog", "-\xff", "-h"});
    // Where char is signed, the byte 0xff is -1, the same as kEnd. The code must come back as 255,
    // or a caller's loop would stop before -h.
    EXPECT_EQ(scanner::getopt(line.argc(), line.argv(), "h\xff"), 0xff);
    EXPECT_EQ(scanner::getopt(line.argc(), line.argv(), "h\xff"), 'h');
    EXPECT_EQ(scanner::getopt(line.argc(), line.argv(), "h\xff"), kEnd);
}

}  // namespace
