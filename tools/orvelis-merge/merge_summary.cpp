/*
 * Turns the text of a run's statistics file into a record of totals, and a list of such records
 * into a fixed-width table or a CSV table. Reading a run loads the whole file and hands it to the
 * parser, which splits it into lines, picks the last final report and walks forward through it
 * once, so the lines must come in the order the parser asks for them. The first missing or
 * malformed item ends the parse with a message, and the record is then only partly filled. Both
 * table builders end with a row of sums and leave its gain fields blank.
 */
#include "merge_summary.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

namespace {

constexpr std::string_view kSuffix = "_statistics.txt";

// The view points into the string given to SplitLines, so that string must outlive the lines.
struct sLine {
    std::string_view text;  // without the line end
    std::size_t number;     // from 1
};
using tLine = sLine;

// Accepts LF and CR LF alike, and a last line without a line end. A final line end adds no empty
// line: "a\r\nb\n" gives "a" as 1 and "b" as 2. Empty text gives no lines.
std::vector<tLine> SplitLines(const std::string& text) {
    std::vector<tLine> lines;
    std::size_t start = 0;
    std::size_t number = 1;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        if (lf == std::string::npos) {
            lf = text.size();
        }
        std::size_t stop = lf;
        if (stop > start && text[stop - 1] == '\r') {
            --stop;
        }
        lines.push_back({std::string_view(text).substr(start, stop - start), number++});
        start = lf + 1;
    }
    return lines;
}

// substr cuts the length to what is there, so a line shorter than the prefix compares unequal
// instead of reading past its end.
bool StartsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// Reads the line as sscanf does, after copying it into a terminated buffer.
template <typename... Args>
bool Scan(std::string_view line, const char* format, int expected, Args*... values) {
    char buffer[512];
    // A view carries no terminating zero, which sscanf needs. Only the first 511 characters take
    // part in the scan.
    const std::size_t n = std::min(line.size(), sizeof buffer - 1);
    std::memcpy(buffer, line.data(), n);
    buffer[n] = '\0';
    // Success means exactly the expected number of conversions. A blank in the format matches any
    // run of white space, so the padding of the report's columns does not matter. On failure some
    // of the values may already have been stored.
    return std::sscanf(buffer, format, values...) == expected;
}

// Drops the directory and the usual ending: "data/run7_statistics.txt" gives "run7".
std::string RunName(const std::string& path) {
    std::string name =
        path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    // The strict comparison keeps a file named just "_statistics.txt" from ending up with an empty
    // run name.
    if (name.size() > kSuffix.size() &&
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
        name.resize(name.size() - kSuffix.size());
    }
    return name;
}

const char* GainModeName(eGainMode mode) {
    switch (mode) {
        case eGainMode::kFixed:
            return "fixed";
        case eGainMode::kCalibrated:
            return "calibrated";
        case eGainMode::kCalibrating:
            return "calibrating";
    }
    return "";
}

// CSV fields are run names taken from file names: quoted when they hold a comma, a quote or
// a line end.
std::string CsvField(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) {
        return s;
    }
    // The field is wrapped in quotes and each inner quote doubled: a"b becomes "a""b".
    std::string q = "\"";
    for (char c : s) {
        q += c;
        if (c == '"') {
            q += '"';
        }
    }
    return q + "\"";
}

std::string Format(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// The sums of the counts and times; the gain fields stay empty.
tRunTotals Total(const std::vector<tRunTotals>& runs) {
    // Starts from zeros, since the counts are added onto it. Ratios of different runs have no
    // meaningful sum, so callers must print this row without its gain fields.
    tRunTotals sum{};
    sum.run = "total";
    for (const tRunTotals& r : runs) {
        sum.timeWithLoss_s += r.timeWithLoss_s;
        sum.pulses += r.pulses;
        sum.stored += r.stored;
        sum.incomplete += r.incomplete;
        sum.superposed += r.superposed;
        sum.losses += r.losses;
        sum.lostPulses += r.lostPulses;
        sum.saturatedIntegrals += r.saturatedIntegrals;
        sum.shortAtBegin += r.shortAtBegin;
        sum.shortAtEnd += r.shortAtEnd;
        sum.discarded += r.discarded;
    }
    return sum;
}

}  // namespace

// The name serves both as the source of the run name and as the prefix of messages. The record is
// reset first, so nothing from an earlier use shows through.
bool SummaryParseRun(const std::string& text, const std::string& name, tRunTotals* out,
                     std::string* error) {
    *out = tRunTotals{};
    out->run = RunName(name);
    const std::vector<tLine> lines = SplitLines(text);

    // Searches from the end so that the last report wins when there are several. i stops one past
    // the heading: for a heading at index 40 it is 41, which is also the first line to look at
    // next. Zero means no heading was found.
    std::size_t i = lines.size();
    while (i > 0 && !StartsWith(lines[i - 1].text, "CELKOVA STATISTIKA ")) {
        --i;
    }
    if (i == 0) {
        *error = name + ":" + std::to_string(lines.size()) +
                 ": the file ends without a final report (\"CELKOVA STATISTIKA\"); did the run "
                 "finish?";
        return false;
    }
    const std::size_t blockLine = lines[i - 1].number;
    // Finds the next line of the final report that begins with prefix.
    auto find = [&](std::string_view prefix, std::string_view* line) {
        // i is shared by all the searches and only moves forward, past the line found. Asking for
        // lines in another order than the report prints them would therefore fail.
        for (; i < lines.size(); ++i) {
            if (StartsWith(lines[i].text, prefix)) {
                *line = lines[i++].text;
                return true;
            }
        }
        return false;
    };
    auto lacks = [&](const std::string& what) {
        *error = name + ":" + std::to_string(blockLine) + ": the final report lacks " + what;
        return false;
    };

    std::string_view line;
    if (!find("CAS s vypadky", &line) ||
        !Scan(line, "CAS s vypadky %lfs", 1, &out->timeWithLoss_s)) {
        return lacks("the line \"CAS s vypadky\"");
    }
    // %llu stores an unsigned long long, which need not be the same type as the 64-bit fields, so
    // the figures pass through these two.
    unsigned long long a = 0;
    unsigned long long b = 0;
    if (!find("Nekompl.pulzy (vypadek)", &line) ||
        !Scan(line, "Nekompl.pulzy (vypadek) %llu Ulozene pulzy do CSV %llu", 2, &a, &b)) {
        return lacks("the line \"Nekompl.pulzy (vypadek)\"");
    }
    out->incomplete = a;
    out->stored = b;
    if (!find("Superponovane pulzy", &line) ||
        !Scan(line, "Superponovane pulzy %llu Celkem pulzu %llu", 2, &a, &b)) {
        return lacks("the line \"Superponovane pulzy\"");
    }
    out->superposed = a;
    out->pulses = b;
    // The three loss classes are added up: rows ending in "3 40", "2 55" and "1 200" give 6 losses
    // and 295 lost pulses. The labels are matched with their leading blanks, as lines are not
    // trimmed.
    for (const char* label : {" do 30us |", "30us-1ms |", " nad 1ms |"}) {
        if (!find(label, &line)) {
            return lacks(std::string("the loss row \"") + label + "\"");
        }
        // The counts stand after the last bar of the row, whatever the columns before it hold.
        const std::size_t bar = line.rfind('|');
        if (bar == std::string_view::npos || !Scan(line.substr(bar + 1), "%llu %llu", 2, &a, &b)) {
            return lacks(std::string("the counts of the loss row \"") + label + "\"");
        }
        out->losses += a;
        out->lostPulses += b;
    }
    // The tracked ratio: the "after IIR" row of the run totals, or its "no data" line.
    if (!find("branch fusing  |", &line)) {
        return lacks("the branch fusing table");
    }
    i += 1;  // the rule under the table's header
    // i is now at the first row below the rule, and the wanted row is the one after it. If it is
    // not there, the mean keeps its reset value and parsing goes on.
    if (i + 1 < lines.size() && StartsWith(lines[i + 1].text, " after IIR     |")) {
        double minimum = 0.0;
        if (!Scan(lines[i + 1].text, " after IIR | %lf %lf", 2, &minimum, &out->trackedGainMean)) {
            return lacks("the figures of the row \"after IIR\"");
        }
    }
    // Read as signed so that a negative figure can be refused; converted to unsigned, -1 would
    // become 18446744073709551615.
    int m = 0;
    int n = 0;
    if (!find("PRILIS KRATKY PULZ", &line) ||
        !Scan(line, "PRILIS KRATKY PULZ na zacatku: %d na konci: %d", 2, &m, &n) || m < 0 ||
        n < 0) {
        return lacks("the line \"PRILIS KRATKY PULZ\"");
    }
    out->shortAtBegin = static_cast<std::uint64_t>(m);
    out->shortAtEnd = static_cast<std::uint64_t>(n);
    if (!find("VYPOCET ENERGIE", &line) ||
        !Scan(line, "VYPOCET ENERGIE prilis vysoka hodnota integralu: %d", 1, &m) || m < 0) {
        return lacks("the line \"VYPOCET ENERGIE\"");
    }
    out->saturatedIntegrals = static_cast<std::uint64_t>(m);

    // The first line of one of the three kinds decides the gain mode. Other lines are skipped by
    // the continue, while a recognised line whose figures cannot be read reaches the break and is
    // reported as lacking.
    for (; i < lines.size(); ++i) {
        const std::string_view l = lines[i].text;
        if (StartsWith(l, "Pevne zadany pomer zesileni predzesilovace:")) {
            out->gainMode = eGainMode::kFixed;
            if (Scan(l, "Pevne zadany pomer zesileni predzesilovace: %lf", 1, &out->gainRatio)) {
                return true;
            }
        } else if (StartsWith(l, "ZAHAZUJI PULZY")) {
            // This line is taken without any figures, so ratio and discarded count keep their
            // reset values.
            out->gainMode = eGainMode::kCalibrating;
            return true;
        } else if (StartsWith(l, "Prvni pomer zesileni zesilovace:")) {
            out->gainMode = eGainMode::kCalibrated;
            unsigned long long discarded = 0;
            if (Scan(l, "Prvni pomer zesileni zesilovace: %lf Zahozeno pulzu: %llu", 2,
                     &out->gainRatio, &discarded)) {
                out->discarded = discarded;
                return true;
            }
        } else {
            continue;
        }
        break;
    }
    return lacks("the gain ratio line");
}

// An empty file is not a read error here: it yields empty text, which the parser refuses for want
// of a final report.
bool SummaryReadRun(const std::string& path, tRunTotals* out, std::string* error) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        *error = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    std::ostringstream ss;
    ss << f.rdbuf();
    if (f.bad()) {
        *error = path + ": cannot read";
        return false;
    }
    return SummaryParseRun(ss.str(), path, out, error);
}

std::string SummaryText(const std::vector<tRunTotals>& runs) {
    // The name column is as wide as the longest run name, but at least as wide as the label of the
    // last row.
    std::size_t width = 5;  // "total"
    for (const tRunTotals& r : runs) {
        width = std::max(width, r.run.size());
    }
    const int w = static_cast<int>(width);
    char buffer[1024];
    std::string text;
    std::snprintf(buffer, sizeof buffer,
                  "%-*s %10s %12s %12s %10s %10s %8s %10s %10s %-11s %8s %8s %9s\n", w, "run",
                  "time_s", "pulses", "stored", "incomplete", "superposed", "losses", "lost",
                  "saturated", "gain", "ratio", "tracked", "discarded");
    text += buffer;
    // A row is built in two pieces because only its end differs between a run and the total.
    auto row = [&](const tRunTotals& r, bool gain) {
        std::snprintf(buffer, sizeof buffer,
                      "%-*s %10.1f %12llu %12llu %10llu %10llu %8llu %10llu %10llu ", w,
                      r.run.c_str(), r.timeWithLoss_s, static_cast<unsigned long long>(r.pulses),
                      static_cast<unsigned long long>(r.stored),
                      static_cast<unsigned long long>(r.incomplete),
                      static_cast<unsigned long long>(r.superposed),
                      static_cast<unsigned long long>(r.losses),
                      static_cast<unsigned long long>(r.lostPulses),
                      static_cast<unsigned long long>(r.saturatedIntegrals));
        text += buffer;
        if (gain) {
            std::snprintf(buffer, sizeof buffer, "%-11s %8.4f %8.4f %9llu\n",
                          GainModeName(r.gainMode), r.gainRatio, r.trackedGainMean,
                          static_cast<unsigned long long>(r.discarded));
        } else {
            // Blank strings with the same widths as the gain columns keep the discarded count
            // under its heading.
            std::snprintf(buffer, sizeof buffer, "%-11s %8s %8s %9llu\n", "", "", "",
                          static_cast<unsigned long long>(r.discarded));
        }
        text += buffer;
    };
    for (const tRunTotals& r : runs) {
        row(r, true);
    }
    row(Total(runs), false);
    return text;
}

std::string SummaryCsv(const std::vector<tRunTotals>& runs) {
    std::string csv =
        "run,time_s,pulses,stored,incomplete,superposed,losses,lost_pulses,saturated_integrals,"
        "short_at_begin,short_at_end,gain_mode,gain_ratio,tracked_gain_mean,discarded\n";
    auto field = [&](const std::string& s) {
        csv += ',';
        csv += s;
    };
    // The fields must follow the order of the header line above. Only the run name needs quoting;
    // the rest are numbers or fixed words.
    auto row = [&](const tRunTotals& r, bool gain) {
        csv += CsvField(r.run);
        field(Format("%.1f", r.timeWithLoss_s));
        for (std::uint64_t v : {r.pulses, r.stored, r.incomplete, r.superposed, r.losses,
                                r.lostPulses, r.saturatedIntegrals, r.shortAtBegin, r.shortAtEnd}) {
            field(std::to_string(v));
        }
        // The total row gets empty fields here, not fewer fields, so every row has the same 15
        // columns.
        field(gain ? GainModeName(r.gainMode) : "");
        field(gain ? Format("%.4f", r.gainRatio) : "");
        field(gain ? Format("%.4f", r.trackedGainMean) : "");
        field(std::to_string(r.discarded));
        csv += '\n';
    };
    for (const tRunTotals& r : runs) {
        row(r, true);
    }
    row(Total(runs), false);
    return csv;
}
