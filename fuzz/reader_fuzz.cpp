// Fuzz target: the paired pulse file reader on two files held in memory.
//
// The input is the HIGH file, then the separator "\n\0LOW\0\n", then the LOW file; without the
// separator both files hold the whole input. Both are read to the end of the input (or the
// first error) the way a run reads them, and every pair returned must keep the reader's
// promises: a length of 0 to 4095 samples, a complete pulse, 0.0 past the samples.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "loadKadmul/loadKadmul.h"

namespace {

constexpr char kSeparator[] = "\n\0LOW\0\n";
constexpr std::size_t kSeparatorLength = sizeof kSeparator - 1;

float ch1[kKadmulBufferSamples];
float ch2[kKadmulBufferSamples];

// A file in memory with the given bytes; -1 when none could be made.
int MemoryFile(const char* name, const std::uint8_t* data, std::size_t size) {
    const int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) {
            close(fd);
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return fd;
}

void Check(bool promise) {
    if (!promise) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t* low = data;
    std::size_t highSize = size;
    std::size_t lowSize = size;
    const void* at = memmem(data, size, kSeparator, kSeparatorLength);
    if (at != nullptr) {
        highSize = static_cast<std::size_t>(static_cast<const std::uint8_t*>(at) - data);
        low = data + highSize + kSeparatorLength;
        lowSize = size - highSize - kSeparatorLength;
    }
    const int highFd = MemoryFile("high", data, highSize);
    const int lowFd = MemoryFile("low", low, lowSize);
    if (highFd >= 0 && lowFd >= 0) {
        const std::string highPath = "/proc/self/fd/" + std::to_string(highFd);
        const std::string lowPath = "/proc/self/fd/" + std::to_string(lowFd);
        if (OpenKadmulDatFile(highPath.c_str(), lowPath.c_str()) == 1) {
            int delka = -1;
            std::uint64_t time = 0;
            int complete = -1;
            std::uint64_t lossNs = 0;
            int lossPulses = 0;
            while (NactiPulzKadmul(ch1, ch2, &delka, &time, &complete, &lossNs, &lossPulses) == 1) {
                Check(delka >= 0 && delka <= kKadmulMaxSamples);
                Check(complete == 1);
                for (int i = delka; i < kKadmulBufferSamples; ++i) {
                    Check(ch1[i] == 0.0f && ch2[i] == 0.0f);
                }
            }
        }
        CloseKadmulFile();
    }
    if (highFd >= 0) {
        close(highFd);
    }
    if (lowFd >= 0) {
        close(lowFd);
    }
    return 0;
}
