// The parameter listing byte for byte: labels padded to 55 columns, the marker word of the
// help listing, the fixed lines, the lone "\n" of the -c line, and the value formats.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "params/params.h"
#include "params_listing_text.h"

namespace {

// The value texts of the 17 option lines, in listing order.
struct Values {
    const char* i;
    const char* f;
    const char* d;
    const char* o;
    const char* u;
    const char* a;
    const char* b;
    const char* m;
    const char* p;
    const char* k;
    const char* s;
    const char* t;
    const char* v;
    const char* c;
    const char* x;
    const char* y;
    const char* z;
};

// A negative n must not get here: the cast would turn it into a huge length and the string
// constructor would throw.
std::string Spaces(int n) {
    return std::string(static_cast<std::size_t>(n), ' ');
}

// One option line: the label, the padding counted by hand (55 minus the label's length), the
// marker word, one space and the value.
std::string Row(const char* label, int pad, const std::string& marker, const char* value,
                const char* end = "\r\n") {
    // The space before the value stays even with an empty marker, so in the values listing a value
    // starts after 56 characters.
    return std::string(label) + Spaces(pad) + marker + " " + value + end;
}

// Puts the whole listing together; only the marker and the value texts differ between calls. The
// padding is given as hand-counted numbers and not computed from the labels, so a label that
// changes length in the program shows up as a mismatch.
std::string Expected(const std::string& marker, const Values& x) {
    // The same line of 80 dashes opens and closes the listing.
    const std::string rule = std::string(80, '-') + "\r\n";
    std::string s = rule;
    s += "ORVELIS - zpracovani spektrometrickych dat\r\n\r\n";
    s += Row("-i Vstup (0 - ze souboru, jinak cislo UDP portu)", 7, marker, x.i);
    s += Row("-f nacitany soubor HIGH", 32, marker, x.f);
    s += Row("-d nacitany soubor LOW", 33, marker, x.d);
    s += Row("-o vystupni soubor (0 - neukladat)", 21, marker, x.o);
    s += Row("-u vystup pres UDP (0-neposilat, jinak UDP port)", 7, marker, x.u);
    s += Row("-a IP adresa kam posilat odchozi pakety", 16, marker, x.a);
    s += Row("-b perioda vypisovani aktualni statistiky [ms]", 9, marker, x.b);
    s += Row("-m metoda zpracovani", 35, marker, x.m);
    // The two method lines have neither marker nor value, yet they end in 30 spaces before the
    // line break. The comparison is exact, so these spaces count.
    s += Spaces(9) + "1 - integracni metoda" + Spaces(30) + "\r\n";
    s += Spaces(9) + "2 - WBO" + Spaces(30) + "\r\n";
    s += Row("-p pocet impulsu ktere chceme nacitat (0-nacte vse)", 4, marker, x.p);
    s += Row("-k pomer zesileni predzesilovace (0-automaticky)", 7, marker, x.k);
    s += Row("-s zpracovavane soubory (L-LOW, H-HIGH, B-oba)", 9, marker, x.s);
    s += Row("-t threshold superpozice na energii 0", 18, marker, x.t);
    s += Spaces(8) + "(typicky 500, 0-vypnuta detekce superpozic)\r\n";
    s += Row("-v threshold superpozice na max energii (typicky 2500)", 1, marker, x.v);
    s += Row("-c hranice pro ulozeni pulzu na disk (0-vypnuto)", 7, marker, x.c, "\n");
    // Shape of the -c value: four numbers of four digits each, written together, which makes 16
    // digits.
    s += Spaces(8) + "<min E><max E><min discrP><max discrP>\r\n";
    s += Spaces(8) + "(vzdy 4 cislice, zadavat bez mezer)\r\n";
    s += Row("-x uzivatelsky integer parametr", 24, marker, x.x);
    s += Row("-y uzivatelsky integer parametr", 24, marker, x.y);
    s += Row("-z uzivatelsky integer parametr", 24, marker, x.z);
    s += rule;
    return s;
}

// Has to agree with what SetDefaultParamsValue stores. The ratio shows three decimals even when it
// is zero. Tests that change a single option copy this table and replace one text.
constexpr Values kDefaultTexts = {.i = "0",
                                  .f = "in1.dat",
                                  .d = "in2.dat",
                                  .o = "out.csv",
                                  .u = "0",
                                  .a = "127.0.0.1",
                                  .b = "1000",
                                  .m = "1",
                                  .p = "0",
                                  .k = "0.000",
                                  .s = "B",
                                  .t = "0",
                                  .v = "0",
                                  .c = "0",
                                  .x = "0",
                                  .y = "0",
                                  .z = "0"};

// Spelled out once in full, so the padding rule itself is checked as well as the table above.
constexpr const char* kDefaultIpLine =
    "-i Vstup (0 - ze souboru, jinak cislo UDP portu)        0\r\n";
// The longest label, 54 characters: one space pads it to 55 and one more stands before the value.
constexpr const char* kDefaultVLine =
    "-v threshold superpozice na max energii (typicky 2500)  0\r\n";

TEST(Listing, DefaultsByteForByte) {
    ParamsStruct params;
    // Has to come before Listing, as the struct is declared without initial values and its text
    // fields would be wild pointers.
    SetDefaultParamsValue(&params);
    const std::string text = Listing(&params, 0);
    EXPECT_EQ(text, Expected("", kDefaultTexts));
    // These lines are written out whole, so they would catch a mistake that Row and its counts
    // shared with the program.
    EXPECT_NE(text.find(kDefaultIpLine), std::string::npos);
    EXPECT_NE(text.find(kDefaultVLine), std::string::npos);
}

TEST(Listing, HelpMarksEveryValueAsDefault) {
    ParamsStruct params;
    SetDefaultParamsValue(&params);
    const std::string text = Listing(&params, 1);
    EXPECT_EQ(text, Expected("default", kDefaultTexts));
    // The label has 48 characters, so 7 spaces bring it to 55 and the marker starts there.
    EXPECT_NE(text.find("-i Vstup (0 - ze souboru, jinak cislo UDP portu)       default 0\r\n"),
              std::string::npos);
}

TEST(Listing, AnyNonzeroMarksHelp) {
    ParamsStruct params;
    SetDefaultParamsValue(&params);
    // The argument works as a flag, not as a number: 7 gives the same listing as 1.
    EXPECT_EQ(Listing(&params, 7), Expected("default", kDefaultTexts));
}

TEST(Listing, NonDefaultValuesAndTheirFormats) {
    ParamsStruct params;
    SetDefaultParamsValue(&params);
    params.ZPUSOB_NACITANI_DAT_VSTUPNI_UDP_PORT = 5000;
    params.SOUBOR1 = "high.dat";
    params.SOUBOR2 = "low.dat";
    params.SOUBOR_OUT = "0";
    params.ODESILAT_DATA_VYSTUPNI_UDP_PORT = 65535;
    params.OUTPUT_IP = "192.168.2.1";
    params.STATS_INTERVAL_MS = 250;
    params.METODA = 2;
    params.POCET_IMPULSU = 123456;
    params.KONSTANTA_NASOBENI = 12.3456f;  // three decimals, rounded
    params.ZPRACOVAVANE_SOUBORY = 'L';
    params.SUPERPOSITION_THRESHOLD_BOD_ENERGIE_0 = 500;
    params.SUPERPOSITION_THRESHOLD_BOD_ENERGIE_MAX = 2500;
    // Fifteen digits do not fit into 32 bits, so this also shows that the value is printed at its
    // full width.
    params.HRANICE_UKLADANI_PULZU = 100200000501000;
    params.PARAM_X = 1;
    params.PARAM_Y = -7;
    // The largest 32-bit int; together with -7 above it covers the sign and the widest positive
    // value.
    params.PARAM_Z = 2147483647;
    const Values texts = {.i = "5000",
                          .f = "high.dat",
                          .d = "low.dat",
                          .o = "0",
                          .u = "65535",
                          .a = "192.168.2.1",
                          .b = "250",
                          .m = "2",
                          .p = "123456",
                          .k = "12.346",
                          .s = "L",
                          .t = "500",
                          .v = "2500",
                          .c = "100200000501000",
                          .x = "1",
                          .y = "-7",
                          .z = "2147483647"};
    EXPECT_EQ(Listing(&params, 0), Expected("", texts));
}

TEST(Listing, RatioOfHundredKeepsThreeDecimals) {
    ParamsStruct params;
    SetDefaultParamsValue(&params);
    params.KONSTANTA_NASOBENI = 100.0f;
    Values texts = kDefaultTexts;
    // A larger whole part does not take away decimals: the format fixes their number, not the
    // total width.
    texts.k = "100.000";
    EXPECT_EQ(Listing(&params, 0), Expected("", texts));
}

TEST(Listing, HelpAfterRatioShowsItsValue) {
    // This variable changes how an option scan treats arguments that are not options. Unsetting it
    // keeps the test independent of the environment it runs in.
    unsetenv("POSIXLY_CORRECT");
    // The parser takes char**, so the arguments are writable arrays and not string literals.
    char arg0[] = "orvelis";
    char arg1[] = "-k";
    char arg2[] = "2";
    char arg3[] = "-h";
    // The closing null mirrors what main receives; the count of 4 passed below does not include
    // it.
    char* argv[] = {arg0, arg1, arg2, arg3, nullptr};
    ParamsStruct params{};

    testing::internal::CaptureStdout();
    const int result = ParseCommandLineParams(4, argv, &params);
    // The listing may still sit in the C library's buffer; flushing moves it into the capture
    // before the capture is read.
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();

    // Help returns 0 although the listing was printed, the same result as a rejected value.
    EXPECT_EQ(result, 0);
    Values texts = kDefaultTexts;
    // The marker stands before whatever value is current, even one set by -k just before -h, so
    // the line reads "default 2.000".
    texts.k = "2.000";
    EXPECT_EQ(out, Expected("default", texts));
    EXPECT_NE(out.find("-k pomer zesileni predzesilovace (0-automaticky)       default 2.000\r\n"),
              std::string::npos);
}

TEST(Listing, SuccessfulParsePrintsTheValuesListing) {
    unsetenv("POSIXLY_CORRECT");
    char arg0[] = "orvelis";
    // The value is attached to its letter, without a separate argument.
    char arg1[] = "-sH";
    char* argv[] = {arg0, arg1, nullptr};
    ParamsStruct params{};

    testing::internal::CaptureStdout();
    const int result = ParseCommandLineParams(2, argv, &params);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();

    // A result of 1 means every option was accepted; the listing then has no marker word.
    EXPECT_EQ(result, 1);
    Values texts = kDefaultTexts;
    texts.s = "H";
    EXPECT_EQ(out, Expected("", texts));
}

}  // namespace
