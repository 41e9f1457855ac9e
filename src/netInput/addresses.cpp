// The receiver's address settings: the local address it binds and the sources it accepts.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "netInput/netInput.h"

namespace {

// An IPv4 address as the IPv6 socket sees it (::ffff:a.b.c.d).
void MapV4(const in_addr& v4, std::uint8_t out[16]) {
    std::memset(out, 0, 10);
    out[10] = 0xFF;
    out[11] = 0xFF;
    // The address is already in network byte order, so its bytes are copied as they stand.
    std::memcpy(out + 12, &v4, 4);
}

}  // namespace

bool NetParseAddress(const char* text, tNetAddress* out) {
    *out = tNetAddress{};
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, text, &v4) == 1) {
        out->v4 = true;
        MapV4(v4, out->bytes);
        return true;
    }
    if (inet_pton(AF_INET6, text, &v6) == 1) {
        std::memcpy(out->bytes, &v6, 16);
        return true;
    }
    return false;
}

bool NetParseSourceFilter(const char* text, tNetSourceFilter* out) {
    *out = tNetSourceFilter{};
    char address[64];
    const char* slash = std::strchr(text, '/');
    const std::size_t length =
        slash == nullptr ? std::strlen(text) : static_cast<std::size_t>(slash - text);
    if (length == 0 || length >= sizeof address) {
        return false;
    }
    // inet_pton needs a terminated string, so the part before the slash is copied out.
    std::memcpy(address, text, length);
    address[length] = '\0';
    if (!NetParseAddress(address, &out->address)) {
        return false;
    }
    const int width = out->address.v4 ? 32 : 128;
    int bits = width;
    if (slash != nullptr) {
        char* end = nullptr;
        const long n = std::strtol(slash + 1, &end, 10);
        // strtol skips blanks, takes a sign and gives 0 for no digits, so the first character must
        // be a digit: a bare "/" would otherwise pass as /0 and match every address of its family.
        if (slash[1] < '0' || slash[1] > '9' || *end != '\0' || n < 0 || n > width) {
            return false;
        }
        bits = static_cast<int>(n);
    }
    // An IPv4 network covers the last 32 bits of the mapped address.
    out->bits = out->address.v4 ? 96 + bits : bits;
    out->active = true;
    return true;
}

bool NetSourceAllowed(const tNetSourceFilter* filter, const sockaddr_storage* from) {
    if (!filter->active) {
        return true;
    }
    std::uint8_t bytes[16];
    if (from->ss_family == AF_INET6) {
        std::memcpy(bytes, &reinterpret_cast<const sockaddr_in6*>(from)->sin6_addr, 16);
    } else if (from->ss_family == AF_INET) {
        MapV4(reinterpret_cast<const sockaddr_in*>(from)->sin_addr, bytes);
    } else {
        return false;
    }
    const int whole = filter->bits / 8;
    if (std::memcmp(bytes, filter->address.bytes, static_cast<std::size_t>(whole)) != 0) {
        return false;
    }
    const int rest = filter->bits % 8;
    // At 128 bits whole is 16, and bytes[whole] below would lie past the array.
    if (rest == 0) {
        return true;
    }
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return ((bytes[whole] ^ filter->address.bytes[whole]) & mask) == 0;
}
