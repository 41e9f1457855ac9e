/*
 * Bounded printf-style output, and scientific notation whose exponent is padded by splitting the
 * library's text at the 'e'.
 */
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
    // After an encoding error the buffer's content is unreliable, so it is cut to an empty string.
    if (wanted < 0) {
        s[0] = '\0';
        return 0;
    }
    // vsnprintf reports the untruncated length: with room 8 and 12 characters wanted, 7 are stored
    // and 7 is returned.
    const std::size_t stored =
        static_cast<std::size_t>(wanted) < room ? static_cast<std::size_t>(wanted) : room - 1;
    return static_cast<int>(stored);
}

tExpText FormatExp(double value) {
    tExpText out{};
    char raw[sizeof out.text];
    const int n = std::snprintf(raw, sizeof raw, "%1.0e", value);
    const char* e = std::strchr(raw, 'e');
    // "inf" and "nan" contain no 'e' and leave here unpadded.
    if (n <= 0 || e == nullptr || e[1] == '\0') {
        std::memcpy(out.text, raw, sizeof raw);
        return out;
    }
    // raw is mantissa, 'e', sign, digits: pad the digits with zeros to three.
    const std::size_t head = static_cast<std::size_t>(e - raw) + 2;  // up to and with the sign
    const char* digits = e + 2;
    const std::size_t numDigits = std::strlen(digits);
    // For "3e-05", head is 3 and two digits follow, so one zero is inserted: "3e-005".
    const std::size_t pad = numDigits < 3 ? 3 - numDigits : 0;
    std::size_t k = 0;
    for (std::size_t i = 0; i < head; ++i) {
        out.text[k++] = raw[i];
    }
    for (std::size_t i = 0; i < pad; ++i) {
        out.text[k++] = '0';
    }
    for (std::size_t i = 0; i < numDigits && k + 1 < sizeof out.text; ++i) {
        out.text[k++] = digits[i];
    }
    out.text[k] = '\0';
    return out;
}
