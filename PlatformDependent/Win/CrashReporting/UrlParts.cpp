/*
 * Splits a URL with WinINet's InternetCrackUrlA and copies the pieces into a UrlParts that owns
 * its text, so the result does not depend on the caller's string staying alive.
 */
#include "PlatformDependent/Win/CrashReporting/UrlParts.h"

#include <windows.h>
#include <wininet.h>

#include <cstring>

UrlParts UrlParts::Parse(const char* url)
{
    UrlParts parts;
    if (url == nullptr)
        return parts;
    // Lengths of 1 with null pointers ask for every component as a pointer into the URL.
    URL_COMPONENTSA components = {};
    components.dwStructSize = sizeof components;
    components.dwSchemeLength = 1;
    components.dwHostNameLength = 1;
    components.dwUserNameLength = 1;
    components.dwPasswordLength = 1;
    components.dwUrlPathLength = 1;
    components.dwExtraInfoLength = 1;
    // Nothing has been written to parts yet, so a failure returns the defaults.
    if (!InternetCrackUrlA(url, DWORD(strlen(url)), 0, &components))
        return parts;
    auto copy = [](EngineString& target, const char* text, DWORD length)
    {
        if (text != nullptr && length > 0)
            target.assign(text, length);
    };
    copy(parts.scheme, components.lpszScheme, components.dwSchemeLength);
    copy(parts.host, components.lpszHostName, components.dwHostNameLength);
    copy(parts.userName, components.lpszUserName, components.dwUserNameLength);
    copy(parts.password, components.lpszPassword, components.dwPasswordLength);
    copy(parts.urlPath, components.lpszUrlPath, components.dwUrlPathLength);
    copy(parts.extraInfo, components.lpszExtraInfo, components.dwExtraInfoLength);
    parts.port = components.nPort;
    return parts;
}
