#pragma once

#include <cstddef>
#include <string>

// Texts from the game (message arguments, metadata keys, numbers that failed to parse) reach
// the log cut to this many bytes, so one message costs a bounded amount of log whatever it
// holds.
constexpr size_t kMaxLoggedValueBytes = 256;

// The text itself when it fits, else its first bytes (never half a UTF-8 character) followed by
// "... (<n> bytes)" with its whole length. Bytes that are not UTF-8 are logged as U+FFFD, so the
// log stays UTF-8 whatever the game sends.
std::string CapLoggedValue(const char* text);
