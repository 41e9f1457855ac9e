// Whole-program runs: the command line, start-up failures and the end of a run.
#include <dirent.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const std::string kRule(80, '-');

// The parameter listing for the given values, in the order of the options.
std::string Listing(const std::vector<std::string>& values, bool help) {
    static const char* labels[] = {
        "-i Vstup (0 - ze souboru, jinak cislo UDP portu)",
        "-f nacitany soubor HIGH",
        "-d nacitany soubor LOW",
        "-o vystupni soubor (0 - neukladat)",
        "-u vystup pres UDP (0-neposilat, jinak UDP port)",
        "-a IP adresa kam posilat odchozi pakety",
        "-b perioda vypisovani aktualni statistiky [ms]",
        "-m metoda zpracovani",
        "-p pocet impulsu ktere chceme nacitat (0-nacte vse)",
        "-k pomer zesileni predzesilovace (0-automaticky)",
        "-s zpracovavane soubory (L-LOW, H-HIGH, B-oba)",
        "-t threshold superpozice na energii 0",
        "-v threshold superpozice na max energii (typicky 2500)",
        "-c hranice pro ulozeni pulzu na disk (0-vypnuto)",
        "-x uzivatelsky integer parametr",
        "-y uzivatelsky integer parametr",
        "-z uzivatelsky integer parametr",
    };
    std::string s = kRule + "\r\n" + "ORVELIS - zpracovani spektrometrickych dat\r\n\r\n";
    for (std::size_t i = 0; i < 17; ++i) {
        std::string label = labels[i];
        label.resize(55, ' ');
        s += label + (help ? "default" : "") + " " + values[i] + (i == 13 ? "\n" : "\r\n");
        if (i == 7) {
            s += std::string(9, ' ') + "1 - integracni metoda" + std::string(30, ' ') + "\r\n";
            s += std::string(9, ' ') + "2 - WBO" + std::string(30, ' ') + "\r\n";
        }
        if (i == 11) {
            s += std::string(8, ' ') + "(typicky 500, 0-vypnuta detekce superpozic)\r\n";
        }
        if (i == 13) {
            s += std::string(8, ' ') + "<min E><max E><min discrP><max discrP>\r\n";
            s += std::string(8, ' ') + "(vzdy 4 cislice, zadavat bez mezer)\r\n";
        }
    }
    return s + kRule + "\r\n";
}

std::vector<std::string> Defaults() {
    return {"0",     "in1.dat", "in2.dat", "out.csv", "0", "127.0.0.1", "1000", "1", "0",
            "0.000", "B",       "0",       "0",       "0", "0",         "0",    "0"};
}

// Names in the run directory, without the harness's captured streams.
std::set<std::string> FilesOf(const RunResult& r) {
    std::set<std::string> names;
    if (DIR* d = opendir(r.dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != ".." && n != ".stdout" && n != ".stderr") {
                names.insert(n);
            }
        }
        closedir(d);
    }
    return names;
}

const std::string kHeader = "digitiser header\n\n\n\n";
const std::string kEmptyMatrix = "XRANGE=4095\r\nYRANGE=4095\r\n[DATA]\r\n";

TEST(CommandLine, HelpEndsWithStatusOneAndCreatesNothing) {
    RunSpec spec;
    spec.args = {"-k", "2", "-h", "-b", "0"};
    const RunResult r = RunProgram(spec);
    std::vector<std::string> values = Defaults();
    values[9] = "2.000";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, Listing(values, true));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(FilesOf(r).empty());
}

TEST(CommandLine, RejectedValueEndsBeforeAnyFile) {
    RunSpec spec;
    spec.args = {"-b", "0"};
    const RunResult r = RunProgram(spec);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Chybne zadani intervalu statistiky. Zadavejte vetsi jak 0.\r\n");
    EXPECT_TRUE(FilesOf(r).empty());
}

TEST(StartUp, MissingInputLeavesTheListingInTheStatisticsFile) {
    RunSpec spec;
    const RunResult r = RunProgram(spec);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, Listing(Defaults(), false) + "Nemohu otevrit soubor HIGH - in1.dat!\r\n");
    EXPECT_EQ(r.File("out.csv_statistics.txt"), Listing(Defaults(), false));
    EXPECT_EQ(FilesOf(r), std::set<std::string>{"out.csv_statistics.txt"});
}

TEST(StartUp, MissingLowFile) {
    RunSpec spec;
    spec.files = {{"in1.dat", kHeader}};
    const RunResult r = RunProgram(spec);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, Listing(Defaults(), false) +
                         "in1.dat otevren.\r\nNemohu otevrit soubor LOW - in2.dat!\r\n");
}

TEST(StartUp, OutputPrefixInAMissingDirectory) {
    RunSpec spec;
    spec.args = {"-o", "no/such/dir/run"};
    spec.files = {{"in1.dat", kHeader}, {"in2.dat", kHeader}};
    const RunResult r = RunProgram(spec);
    std::vector<std::string> values = Defaults();
    values[3] = "no/such/dir/run";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, Listing(values, false));
    EXPECT_EQ(r.err, "\nCan't open statistic file!\n");
}

TEST(StartUp, HeaderWithoutItsThreeEmptyLines) {
    RunSpec spec;
    spec.files = {{"in1.dat", "a\r\n\r\n\r\n\r\n"}, {"in2.dat", kHeader}};
    const RunResult r = RunProgram(spec);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, Listing(Defaults(), false) +
                         "in1.dat otevren.\r\nin2.dat otevren.\r\n"
                         "Nepodarilo se preskocit hlavicky - file 1.\r\n");
}

TEST(StartUp, EmptyLowFile) {
    RunSpec spec;
    spec.files = {{"in1.dat", kHeader}, {"in2.dat", ""}};
    const RunResult r = RunProgram(spec);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Soubor je prazdny.\n");
    EXPECT_NE(r.out.find("Nepodarilo se preskocit hlavicky - file 2.\r\n"), std::string::npos);
}

TEST(EndOfRun, EmptyPulseSectionWritesEmptyMatrices) {
    RunSpec spec;
    spec.files = {{"in1.dat", kHeader}, {"in2.dat", kHeader}};
    const RunResult r = RunProgram(spec);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.File("out.csv_Eamp.csv"), kEmptyMatrix);
    EXPECT_EQ(r.File("out.csv_Eint.csv"), kEmptyMatrix);
    EXPECT_FALSE(r.Has("out.csv_superponovanePulzy.csv"));
    const std::string notes =
        "Bylo ulozeno 0 impulsu do souboru out.csv_Eamp.csv\r\n"
        "Bylo ulozeno 0 impulsu do souboru out.csv_Eint.csv\r\n";
    EXPECT_NE(r.out.find(notes), std::string::npos);
    const std::string stats = r.File("out.csv_statistics.txt");
    EXPECT_EQ(stats.substr(0, Listing(Defaults(), false).size()), Listing(Defaults(), false));
    ASSERT_GE(stats.size(), notes.size());
    EXPECT_EQ(stats.substr(stats.size() - notes.size()), notes);
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "\r\n");
}

TEST(EndOfRun, OutputNameZeroSuppressesTheMatrices) {
    RunSpec spec;
    spec.args = {"-o", "0"};
    spec.files = {{"in1.dat", kHeader}, {"in2.dat", kHeader}};
    const RunResult r = RunProgram(spec);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(kRule + "\n\nCSV matice nebyly ulozeny\r\n\r\n"), std::string::npos);
    EXPECT_EQ(FilesOf(r), (std::set<std::string>{"0_statistics.txt", "in1.dat", "in2.dat"}));
}

TEST(EndOfRun, AReaderErrorEndsTheRunNormally) {
    RunSpec spec;
    spec.args = {"-k", "10"};
    const std::string pulse = "#time_[ns] 5\n" + std::string("10\n") + "\n";
    spec.files = {{"in1.dat", kHeader + pulse + "#time_[ns] 6\n1\n1\n\n"},
                  {"in2.dat", kHeader + pulse + "#time_[ns] 6\n1\n\n"}};
    const RunResult r = RunProgram(spec);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Neshoduji se delky nacitanych impulsu!\r\n"), std::string::npos);
    EXPECT_TRUE(r.Has("out.csv_Eamp.csv"));
}

TEST(EndOfRun, NetworkInputProcessesNothing) {
    RunSpec spec;
    spec.args = {"-i", "5000"};
    const RunResult r = RunProgram(spec);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.File("out.csv_Eamp.csv"), kEmptyMatrix);
    EXPECT_NE(r.err.find("5000"), std::string::npos);
}

}  // namespace
