// The portable build of the sample scanner (see sampleScan.h): the lines one at a time, for any
// target; the reference that the vector build is tested against.
#include "loadKadmul/sampleScanWindow.h"

bool KadmulReadShortLinesPortable(tKadmulInput* f, float* vlna, int* count) {
    return kadmul_scan::ReadShortLinesWith<kadmul_scan::sTakeOneByOne>(f, vlna, count);
}
