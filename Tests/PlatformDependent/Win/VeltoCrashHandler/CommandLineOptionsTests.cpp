/*
 * Runs RemoveOption over small argument lists and checks its result, the new count and the order
 * of what is left; the first argument, the program, is not matched.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/CommandLineOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
TEST(CommandLineOptions, RemovalIgnoresCaseAndKeepsTheSecondOfTwoAdjacentCopies)
{
    struct Case
    {
        std::vector<const wchar_t*> arguments;
        bool present;
        std::vector<std::wstring> left;
    };
    const Case cases[] = {
        {{L"prog", L"--Console", L"1", L"2"}, true, {L"prog", L"1", L"2"}},
        {{L"prog", L"1", L"--CONSOLE", L"2", L"--console"}, true, {L"prog", L"1", L"2"}},
        {{L"prog", L"--console", L"--console", L"1"}, true, {L"prog", L"--console", L"1"}},
        {{L"--console", L"1"}, false, {L"--console", L"1"}},
        {{L"prog", L"--consoles"}, false, {L"prog", L"--consoles"}},
    };
    for (const Case& c : cases)
    {
        std::vector<wchar_t*> arguments;
        for (const wchar_t* argument : c.arguments)
            arguments.push_back(const_cast<wchar_t*>(argument));
        // Both count and array are changed in place; entries past the new count are ignored.
        int count = int(arguments.size());
        EXPECT_EQ(RemoveOption(count, arguments.data(), L"--console"), c.present);
        EXPECT_EQ(std::vector<std::wstring>(arguments.begin(), arguments.begin() + count), c.left);
    }
}
} // namespace
