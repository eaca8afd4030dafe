// Stands in for a game's bug reporter: writes the command line it was started with, then each
// argument as CommandLineToArgvW gives it, one per line in UTF-8, to "<own path>.args.txt". The
// file appears whole (written under another name, then renamed), so a reader that sees it sees
// every line.

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace
{
std::string ToUtf8(const wchar_t* text)
{
    int units = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (units <= 1)
        return std::string();
    std::string out(size_t(units - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), units, nullptr, nullptr);
    return out;
}
} // namespace

int main()
{
    wchar_t self[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return 1;
    std::wstring outPath = std::wstring(self, length) + L".args.txt";
    std::wstring partPath = outPath + L".part";
    FILE* out = _wfopen(partPath.c_str(), L"wb");
    if (out == nullptr)
        return 1;
    const wchar_t* commandLine = GetCommandLineW();
    fprintf(out, "%s\n", ToUtf8(commandLine).c_str());
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(commandLine, &count);
    for (int i = 0; arguments != nullptr && i < count; ++i)
        fprintf(out, "%s\n", ToUtf8(arguments[i]).c_str());
    if (fclose(out) != 0)
        return 1;
    return MoveFileExW(partPath.c_str(), outPath.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
