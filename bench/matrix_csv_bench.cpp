// CSV matrix writer against cat: writes a matrix of one million occupied cells with UlozMatici,
// then copies the file it wrote with cat, and prints the median wall times and their ratio.
//
//   matrix_csv_bench [directory] [repetitions]
//
// The directory (default /tmp) receives bench_Eamp.csv and its copy; both are removed at the end.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "function/matrix.h"

extern char** environ;

namespace {

tCountMatrix matrix;

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One run of "cat <from>" with standard output sent to <to>, timed from spawn to exit.
double TimeCat(const std::string& from, const std::string& to) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char* argv[] = {const_cast<char*>("cat"), const_cast<char*>(from.c_str()), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "cannot run cat\n");
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const auto stop = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&actions);
    return Seconds(start, stop);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp";
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 15;

    // 4000 rows of 250 cells, counts of one to four digits.
    std::uint32_t seed = 12345;
    for (int r = 0; r < 4000; ++r) {
        for (int k = 0; k < 250; ++k) {
            seed = seed * 1664525u + 1013904223u;
            const int column = k * 16 + static_cast<int>(seed >> 28);
            const int count = 1 + static_cast<int>((seed >> 8) % 5000);
            for (int n = 0; n < count % 3 + 1; ++n) {
                UlozObycejneDoMatice(r, column, &matrix);
            }
            matrix.cells[r * 4096 + column] = count;
        }
    }

    const std::string prefix = dir + "/bench";
    const std::string file = prefix + "_Eamp.csv";
    const std::string copy = prefix + "_copy.csv";

    // The writer's "Bylo ulozeno" lines go to /dev/null while timing.
    std::fflush(stdout);
    const int savedStdout = dup(1);
    const int devNull = open("/dev/null", O_WRONLY);
    std::vector<double> writer;
    std::vector<double> cat;
    for (int i = 0; i < repetitions; ++i) {
        dup2(devNull, 1);
        const auto start = std::chrono::steady_clock::now();
        const unsigned char ok = UlozMatici(&matrix, prefix.c_str(), "_Eamp.csv", "failed\n");
        std::fflush(stdout);
        const auto stop = std::chrono::steady_clock::now();
        dup2(savedStdout, 1);
        if (ok != 1) {
            std::fprintf(stderr, "UlozMatici failed\n");
            return 1;
        }
        writer.push_back(Seconds(start, stop));
        cat.push_back(TimeCat(file, copy));
    }
    close(devNull);
    close(savedStdout);

    FILE* f = std::fopen(file.c_str(), "rb");
    std::fseek(f, 0, SEEK_END);
    const long bytes = std::ftell(f);
    std::fclose(f);

    const double w = Median(writer);
    const double c = Median(cat);
    std::printf("cells 1000000, file %ld bytes, %d repetitions\n", bytes, repetitions);
    std::printf("UlozMatici median %.3f ms, cat median %.3f ms, ratio %.2f\n", w * 1e3, c * 1e3,
                w / c);
    std::remove(file.c_str());
    std::remove(copy.c_str());
    return 0;
}
