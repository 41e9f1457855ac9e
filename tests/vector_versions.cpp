// Linked into the tests that CTest runs once per version of the vector kernels, each run with
// ORVELIS_TEST_VECTOR_LEVEL naming its version: a version that this processor (or this build)
// does not have is skipped, the program ending with the reason and status 77, which CTest
// counts as skipped; the one named must be the one that runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "platform/vectorLevel.h"

namespace {

const char* const kLevelNames[] = {"baseline", "AVX2", "AVX-512F"};
constexpr int kSkipped = 77;  // the SKIP_RETURN_CODE of these tests

class VectorVersionEnvironment : public testing::Environment {
public:
    void SetUp() override {
        const int requested = VectorLevelRequested();
        const int supported = VectorLevelSupported();
        if (requested > supported) {
            std::printf(
                "Skipped: the %s versions do not run here, this processor or build has %s "
                "at most\n",
                kLevelNames[requested], kLevelNames[supported]);
            std::exit(kSkipped);
        }
        if (requested >= 0) {
            EXPECT_EQ(VectorLevel(), requested) << "the version named is not the one that runs";
        }
    }
};

testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new VectorVersionEnvironment);

}  // namespace
