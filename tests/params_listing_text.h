// The parameter listing as text, for the params tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "params/params.h"

// Prints into a temporary file and reads it back byte by byte, so padding and line endings stay
// exact; if the file cannot be created, the test fails and the text is empty.
inline std::string Listing(const ParamsStruct* params, int vypisHelpu) {
    std::FILE* f = std::tmpfile();
    if (f == nullptr) {
        ADD_FAILURE() << "tmpfile failed";
        return {};
    }
    PrintValues(params, vypisHelpu, f);
    std::string text;
    std::rewind(f);
    for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) {
        text.push_back(static_cast<char>(c));
    }
    std::fclose(f);
    return text;
}
