#pragma once

#include <string>
#include <vector>

// Texts that are not UTF-8, each with what it reads as once every ill-formed part has become
// U+FFFD (one per maximal part that starts like a sequence).
struct InvalidUtf8Case
{
    const char* what;
    std::string bytes;
    std::string repaired;
};

inline std::vector<InvalidUtf8Case> InvalidUtf8Cases()
{
    const std::string r = "\xEF\xBF\xBD";
    return {
        {"lone continuation",
         "a\x80"
         "b",
         "a" + r + "b"},
        {"two lone continuations",
         "a\x80\xBF"
         "b",
         "a" + r + r + "b"},
        {"overlong two-byte slash",
         "a\xC0\xAF"
         "b",
         "a" + r + r + "b"},
        {"overlong three-byte",
         "a\xE0\x80\xAF"
         "b",
         "a" + r + r + r + "b"},
        {"overlong four-byte",
         "a\xF0\x80\x80\x80"
         "b",
         "a" + r + r + r + r + "b"},
        {"surrogate",
         "a\xED\xA0\x80"
         "b",
         "a" + r + r + r + "b"},
        {"above U+10FFFF",
         "a\xF4\x90\x80\x80"
         "b",
         "a" + r + r + r + r + "b"},
        {"byte never in UTF-8",
         "a\xFF"
         "b",
         "a" + r + "b"},
        {"sequence broken inside",
         "a\xE2\x82"
         "b",
         "a" + r + "b"},
        {"cut at the end", "a\xF0\x9F\x98", "a" + r},
        {"code page byte", "Spiel-\xE9", "Spiel-" + r},
    };
}
