#pragma once

// Takes every copy of option out of the argument array in place, compared without regard to
// case; later arguments move down and count shrinks. The argument right after a removed copy is
// kept without being compared, so of two adjacent copies the second stays. Argument 0 (the
// program) is never looked at. Returns whether the option was present.
bool RemoveOption(int& count, wchar_t** arguments, const wchar_t* option);
