#include "getopt/getopt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace scanner {

char* optarg = nullptr;
int optind = 1;
int opterr = 1;
int optopt = '?';

namespace {

char** prev_argv = nullptr;
int prev_argc = 0;
int argv_index = 1;   // the element being scanned
int argv_index2 = 0;  // the last element taken as a separate argument, 0 while none is
int opt_offset = 1;   // the character of argv[argv_index] to read next
int dashdash = 0;     // "--" has been passed: everything behind it is a non-option
int nonopt = 0;       // non-options moved to the end of argv

void Restart(int argc, char** argv) {
    prev_argv = argv;
    prev_argc = argc;
    argv_index = 1;
    argv_index2 = 0;
    opt_offset = 1;
    dashdash = 0;
    nonopt = 0;
    optind = 1;
}

// Elements up to argv_index2 that do not begin with '-' have all been consumed as arguments
// (the argument search takes the first such element), so they are never scanned themselves.
bool IsTakenArgument(char** argv, int index) {
    return index <= argv_index2 && argv[index][0] != '-';
}

void SkipTakenArguments(int argc, char** argv) {
    while (argv_index < argc - nonopt && argv[argv_index] != nullptr &&
           IsTakenArgument(argv, argv_index)) {
        ++argv_index;
    }
}

void NextElement(int argc, char** argv) {
    ++argv_index;
    opt_offset = 1;
    SkipTakenArguments(argc, argv);
}

// Moves argv[index] behind everything else; the elements after it close the gap.
void MoveToEnd(int argc, char** argv, int index) {
    char* moved = argv[index];
    for (int i = index; i < argc - 1; ++i) {
        argv[i] = argv[i + 1];
    }
    argv[argc - 1] = moved;
    ++nonopt;
    if (argv_index2 > index) {
        --argv_index2;  // the taken argument moved one place forward with the rest
    }
}

// The option's entry in optstr, or null. A leading '-' or '+' selects a mode and ':' marks
// arguments; neither is an option character.
const char* FindOption(const char* optstr, char c) {
    if (optstr[0] == '-' || optstr[0] == '+') {
        ++optstr;
    }
    if (c == ':') {
        return nullptr;
    }
    return std::strchr(optstr, c);
}

int Finish(int index) {
    optind = index;
    return -1;
}

}  // namespace

int getopt(int argc, char** argv, const char* optstr) {
    if (argv != prev_argv || argc != prev_argc || optind == 0) {
        Restart(argc, argv);
    }
    optarg = nullptr;
    if (argv == nullptr || optstr == nullptr) {
        return Finish(argc > 0 ? argc : 0);
    }
    const char* progName = argc > 0 && argv[0] != nullptr ? argv[0] : "";

    for (;;) {
        const int limit = argc - nonopt;
        if (argv_index >= limit) {
            return Finish(limit);
        }
        char* element = argv[argv_index];
        if (element == nullptr) {
            return Finish(argv_index);
        }

        if (opt_offset == 1) {
            if (IsTakenArgument(argv, argv_index)) {
                ++argv_index;
                continue;
            }
            if (dashdash == 0 && std::strcmp(element, "--") == 0) {
                dashdash = 1;
                ++argv_index;
                continue;
            }
            const bool isNonOption = dashdash != 0 || element[0] != '-' || element[1] == '\0';
            if (isNonOption) {
                if (optstr[0] == '-') {
                    optarg = element;
                    NextElement(argc, argv);
                    optind = argv_index;
                    return 1;
                }
                if (optstr[0] == '+' || std::getenv("POSIXLY_CORRECT") != nullptr) {
                    return Finish(argv_index);
                }
                MoveToEnd(argc, argv, argv_index);
                continue;
            }
        }

        const char c = element[opt_offset];
        // Returned as unsigned so that a high byte can never read as -1, the end.
        const int code = static_cast<unsigned char>(c);
        const char* entry = FindOption(optstr, c);
        if (entry == nullptr) {
            if (opterr != 0) {
                std::fprintf(stderr, "%s: invalid option -- %c\n", progName, c);
            }
            optopt = code;
            NextElement(argc, argv);
            optind = argv_index;
            return '?';
        }

        if (entry[1] != ':') {
            ++opt_offset;
            if (element[opt_offset] == '\0') {
                NextElement(argc, argv);
            }
            optind = argv_index;
            return code;
        }

        char* rest = element + opt_offset + 1;
        if (rest[0] != '\0') {
            optarg = rest;
            NextElement(argc, argv);
            optind = argv_index;
            return code;
        }
        if (entry[2] == ':') {
            // An optional argument can only be attached to its option.
            NextElement(argc, argv);
            optind = argv_index;
            return code;
        }

        int from = (argv_index > argv_index2 ? argv_index : argv_index2) + 1;
        int found = 0;
        for (int i = from; i < limit && argv[i] != nullptr; ++i) {
            if (argv[i][0] != '-') {
                found = i;
                break;
            }
        }
        if (found == 0) {
            if (opterr != 0) {
                std::fprintf(stderr, "%s: option requires an argument -- %c\n", progName, c);
            }
            optopt = code;
            NextElement(argc, argv);
            optind = argv_index;
            return '?';
        }
        optarg = argv[found];
        argv_index2 = found;
        NextElement(argc, argv);
        optind = argv_index;
        return code;
    }
}

}  // namespace scanner
