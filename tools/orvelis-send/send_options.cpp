/*
 * Turns the command line of orvelis-send into a filled SendOptions, or stops with a message on
 * stderr. One pass over the arguments stores each value through a range-checking number parser and
 * keeps the one bare argument aside as the target. Only after the pass are the required parts, the
 * HOST:PORT form and the one forbidden combination checked, so options and target may come in any
 * order. Fields whose option is absent keep what the caller put there.
 */
#include "send_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* kUsage =
    "usage: orvelis-send -f HIGH -d LOW [options] HOST:PORT\n"
    "Sends the pulse pairs of a HIGH/LOW file pair to an orvelis -i PORT receiver.\n"
    "  --rate N        N pulses per second (default: as fast as the receiver keeps up)\n"
    "  --realtime      paced by the pulses' time stamps\n"
    "  --speed F       with --realtime: F times faster (default 1)\n"
    "  --mtu BYTES     link MTU each datagram fits (default 1500; 65535: large datagrams)\n"
    "  --stream ID     stream id, 1..4294967295 (default: random)\n"
    "  --wait S        seconds to wait for the receiver's answers (default 10; 0: do not wait,\n"
    "                  only with --rate or --realtime)\n"
    "  --pulses N      send at most N pulses\n"
    "  --no-end        do not send the end of the stream\n"
    "  --quiet         no summary\n"
    "Test only (they damage the stream on purpose):\n"
    "  --drop-every N  leave out every Nth datagram\n"
    "  --drop-rate P   leave out each datagram with probability P (seeded by --seed N)\n"
    "  --reorder N     send each block of N datagrams in reverse order\n"
    "HOST is a name, an IPv4 address or an IPv6 address in brackets ([::1]:5000).\n";

// The whole text must be a number. The range test is written as a negated "inside", so that NaN,
// which fails each comparison, is refused too.
bool Number(const char* text, double min, double max, double* out) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !(v >= min && v <= max)) {
        return false;
    }
    *out = v;
    return true;
}

bool Count(const char* text, std::uint64_t min, std::uint64_t max, std::uint64_t* out) {
    // strtoull would accept a sign or leading blanks and wrap "-1" to 18446744073709551615, which
    // passes where max is UINT64_MAX; hence the first character must be a digit.
    if (*text < '0' || *text > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (*end != '\0' || errno != 0 || v < min || v > max) {
        return false;
    }
    *out = v;
    return true;
}

// For "[::1]:5000" the bracket closes at index 4, so the host is the 3 characters "::1" and the
// port starts after the colon at index 5.
bool SplitTarget(const std::string& t, SendOptions* o) {
    std::size_t colon;
    if (!t.empty() && t[0] == '[') {
        const std::size_t close = t.find(']');
        if (close == std::string::npos || close + 1 >= t.size() || t[close + 1] != ':') {
            return false;
        }
        o->host = t.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = t.rfind(':');
        // A second colon means an IPv6 address without brackets, where the port could not be told
        // from the address.
        if (colon == std::string::npos || t.find(':') != colon) {
            return false;
        }
        o->host = t.substr(0, colon);
    }
    o->port = t.substr(colon + 1);
    std::uint64_t port = 0;
    // The port stays text for getaddrinfo; the parsed number serves only the range check, which
    // also refuses service names.
    return !o->host.empty() && Count(o->port.c_str(), 1, 65535, &port);
}

}  // namespace

// Returns 0 to go on, 1 after an error and 2 after the help text, which main turns into exit
// status 0.
int ParseSendOptions(int argc, char** argv, SendOptions* o) {
    std::string target;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 2;
        }
        const bool flag = a == "--realtime" || a == "--no-end" || a == "--quiet";
        if (flag) {
            // Each flag changes its own field only: OR with false and AND with true leave the
            // others as they were.
            o->realtime |= a == "--realtime";
            o->sendEnd &= a != "--no-end";
            o->quiet |= a == "--quiet";
            continue;
        }
        if (a.size() > 1 && a[0] == '-') {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "orvelis-send: %s needs a value\n%s", a.c_str(), kUsage);
                return 1;
            }
            // The next argument is taken as the value even if it starts with a dash.
            const char* v = argv[++i];
            std::uint64_t n = 0;
            bool ok = true;
            if (a == "-f") {
                o->highPath = v;
            } else if (a == "-d") {
                o->lowPath = v;
            } else if (a == "--rate") {
                ok = Number(v, 0.001, 1e9, &o->rate);
            } else if (a == "--speed") {
                ok = Number(v, 1e-6, 1e9, &o->speed);
            } else if (a == "--mtu") {
                ok = Count(v, 128, 65535, &n);
                o->mtu = static_cast<int>(n);
            } else if (a == "--stream") {
                // 0 is refused because main reads it as "pick a random id".
                ok = Count(v, 1, 4294967295u, &n);
                o->stream = static_cast<std::uint32_t>(n);
            } else if (a == "--wait") {
                ok = Number(v, 0, 3600, &o->waitS);
            } else if (a == "--pulses") {
                ok = Count(v, 1, UINT64_MAX, &o->pulses);
            } else if (a == "--drop-every") {
                ok = Count(v, 1, UINT64_MAX, &o->dropEvery);
            } else if (a == "--drop-rate") {
                ok = Number(v, 0, 1, &o->dropRate);
            } else if (a == "--seed") {
                ok = Count(v, 0, UINT64_MAX, &o->seed);
            } else if (a == "--reorder") {
                // The upper limit equals kQueue in the sender, whose queue is flushed only when a
                // block of this size is full.
                ok = Count(v, 2, 64, &n);
                o->reorder = static_cast<int>(n);
            } else {
                std::fprintf(stderr, "orvelis-send: unknown option %s\n%s", a.c_str(), kUsage);
                return 1;
            }
            if (!ok) {
                std::fprintf(stderr, "orvelis-send: bad value for %s: %s\n", a.c_str(), v);
                return 1;
            }
            continue;
        }
        if (!target.empty()) {
            std::fprintf(stderr, "orvelis-send: more than one HOST:PORT\n%s", kUsage);
            return 1;
        }
        target = a;
    }
    if (o->highPath.empty() || o->lowPath.empty() || target.empty()) {
        std::fprintf(stderr, "orvelis-send: -f, -d and HOST:PORT are needed\n%s", kUsage);
        return 1;
    }
    if (!SplitTarget(target, o)) {
        std::fprintf(stderr, "orvelis-send: HOST:PORT expected, not %s\n", target.c_str());
        return 1;
    }
    // Without a rate or time stamps, pacing depends on the receiver's acknowledgements, which
    // --wait 0 does not wait for at the start.
    if (o->waitS == 0.0 && o->rate == 0.0 && !o->realtime) {
        std::fprintf(stderr, "orvelis-send: --wait 0 needs --rate or --realtime\n");
        return 1;
    }
    return 0;
}
