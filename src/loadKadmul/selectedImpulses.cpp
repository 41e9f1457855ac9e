// Export of selected pulses: window test, block formatting and write-error tracking.
#include "loadKadmul/selectedImpulses.h"

#include <climits>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Appends pulses that pass a window test to a single text export, using a stream, file name, block
// count and error flag held at file scope. Preparing opens the stream and resets the count and
// flag, each store formats one block into the shared buffer and hands it to the stream, and
// closing reports whether all of it was written. A null stream means that no export is open, which
// turns storing and closing into no-ops. Nothing locks this state, so calls must not overlap.
std::FILE* fileSelectedImpulses = nullptr;
char fileSelectedImpulsesName[PATH_MAX];
int numStoredSelectedImpulses = 0;
bool writeFailed = false;  // a write of the open file came up short

// A block is formatted here and handed to the stream in large pieces; the bytes are the same
// as one formatted write per line.
constexpr std::size_t kBlockBuffer = 16384;
constexpr std::size_t kLongestLine = 32;  // "#time_[ns] -2147483648\n" and any sample line
char blockText[kBlockBuffer];

// A short write only sets the flag; later blocks are still tried, and the failure shows when the
// export is closed.
void WriteOut(const char* text, std::size_t length) {
    if (length != 0 && std::fwrite(text, 1, length, fileSelectedImpulses) != length) {
        writeFailed = true;
    }
}

}  // namespace

int SelectedImpulseSampleCode(float sample) {
    const double code = static_cast<double>(sample) + 512.0;
    if (!(code > 0.0)) {  // negative, -inf or NaN
        return 0;
    }
    // Both limits are tested before the cast, because converting a double outside the int range is
    // undefined.
    if (code >= 4095.0) {
        return 4095;
    }
    // The cast drops the fraction: a sample of -0.5 gives 511.5 and so code 511.
    return static_cast<int>(code);
}

int PrepareStoringSelectedImpulses(const char* fileName, std::int64_t borders) {
    if (fileSelectedImpulses != nullptr) {  // a second export replaces the first
        std::fclose(fileSelectedImpulses);
        fileSelectedImpulses = nullptr;
    }
    errno = 0;
    const int length = std::snprintf(fileSelectedImpulsesName, sizeof fileSelectedImpulsesName,
                                     "%s%s", fileName, "_selectedImpulses.dat");
    if (length >= 0 && static_cast<std::size_t>(length) < sizeof fileSelectedImpulsesName) {
        fileSelectedImpulses = std::fopen(fileSelectedImpulsesName, "wb");
    }
    if (fileSelectedImpulses == nullptr) {
        // An open cut short by a stop signal is no fault of the file: the caller ends the run.
        if (errno != EINTR) {
            std::fprintf(stderr, "\nCan't open file %s for selected impulses!\n",
                         fileSelectedImpulsesName);
        }
        return 0;
    }
    writeFailed = false;
    std::fprintf(fileSelectedImpulses, "#selected impulses\n\n");
    std::fprintf(fileSelectedImpulses, "#borders_<minE><maxE><minDiscr><maxDiscr> %lld\n",
                 static_cast<long long>(borders));
    std::fprintf(fileSelectedImpulses, "#period_[ns]     10000\n\n\n");
    numStoredSelectedImpulses = 0;
    return 1;
}

int StoreSelectedImpulse(std::int64_t border, const float* impulse, int lenght, float amplitude,
                         float discrParam) {
    if (fileSelectedImpulses == nullptr) {
        return 0;
    }
    const auto minEnergy = static_cast<int>((border / 1000000000000LL) % 10000);
    const auto maxEnergy = static_cast<int>((border / 100000000LL) % 10000);
    const auto minDiscrParam = static_cast<int>((border / 10000LL) % 10000);
    const auto maxDiscrParam = static_cast<int>(border % 10000);
    // Written as "bound <= value" so that a NaN value fails every test.
    if (!(static_cast<float>(minEnergy) <= amplitude)) {
        return 0;
    }
    if (!(amplitude <= static_cast<float>(maxEnergy))) {
        return 0;
    }
    if (!(static_cast<float>(minDiscrParam) <= discrParam)) {
        return 0;
    }
    if (!(discrParam <= static_cast<float>(maxDiscrParam))) {
        return 0;
    }

    char* const end = blockText + kBlockBuffer;
    char* p = blockText;
    constexpr char kTimeLine[] = "#time_[ns] ";
    std::memcpy(p, kTimeLine, sizeof kTimeLine - 1);
    p += sizeof kTimeLine - 1;
    p = std::to_chars(p, end, numStoredSelectedImpulses).ptr;
    *p++ = '\n';
    for (int i = 0; i < lenght; ++i) {
        if (static_cast<std::size_t>(end - p) < kLongestLine) {
            WriteOut(blockText, static_cast<std::size_t>(p - blockText));
            p = blockText;
        }
        p = std::to_chars(p, end, SelectedImpulseSampleCode(impulse[i]), 16).ptr;
        *p++ = '\n';
    }
    *p++ = '\n';
    WriteOut(blockText, static_cast<std::size_t>(p - blockText));
    if (numStoredSelectedImpulses < INT_MAX) {  // the block numbers stop at the int range
        ++numStoredSelectedImpulses;
    }
    return 1;
}

int CloseStoringSelectedImpulses() {
    if (fileSelectedImpulses == nullptr) {
        return 1;
    }
    // The header's fprintf results are not checked where they are made; the stream's error
    // indicator brings such failures in here.
    bool failed = writeFailed || std::ferror(fileSelectedImpulses) != 0;
    // fclose flushes what is still buffered, so a full disk may show up only now.
    if (std::fclose(fileSelectedImpulses) != 0) {
        failed = true;
    }
    fileSelectedImpulses = nullptr;
    if (failed) {
        std::fprintf(stderr, "\nCan't write file %s for selected impulses!\n",
                     fileSelectedImpulsesName);
        return 0;
    }
    std::printf("Bylo ulozeno %d vybranych pulzu do souboru %s\n", numStoredSelectedImpulses,
                fileSelectedImpulsesName);
    return 1;
}
