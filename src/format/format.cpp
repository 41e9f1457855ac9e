#include "format/format.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

int AppendF(char* s, std::size_t room, const char* fmt, ...) {
    if (room == 0) {
        return 0;
    }
    va_list args;
    va_start(args, fmt);
    const int wanted = std::vsnprintf(s, room, fmt, args);
    va_end(args);
    if (wanted < 0) {
        s[0] = '\0';
        return 0;
    }
    const std::size_t stored = static_cast<std::size_t>(wanted) < room
                                   ? static_cast<std::size_t>(wanted)
                                   : room - 1;
    return static_cast<int>(stored);
}

tExpText FormatExp(double value) {
    tExpText out{};
    char raw[32];
    const int n = std::snprintf(raw, sizeof raw, "%1.0e", value);
    const char* e = std::strchr(raw, 'e');
    if (n <= 0 || e == nullptr || e[1] == '\0') {
        std::snprintf(out.text, sizeof out.text, "%s", raw);
        return out;
    }
    // raw is mantissa, 'e', sign, digits: pad the digits with zeros to three.
    const char* digits = e + 2;
    const std::size_t numDigits = std::strlen(digits);
    const int mantissaLen = static_cast<int>(e - raw);
    const int pad = numDigits < 3 ? static_cast<int>(3 - numDigits) : 0;
    std::snprintf(out.text, sizeof out.text, "%.*se%c%.*s%s", mantissaLen, raw, e[1], pad, "000",
                  digits);
    return out;
}
