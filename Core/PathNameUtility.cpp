/*
 * Joins and splits "/"-separated paths by looking at characters alone, without touching the file
 * system. The parent functions build on FindLastNotSlash, which lets them treat a run of slashes
 * as one separator.
 */
#include "Core/PathNameUtility.h"

void AppendPathName(StringView a, StringView b, EngineString& out)
{
    const uint64_t joined = a.size() + b.size() + 1;
    if (out.capacity() <= joined)
        out.reserve(joined);
    if (b.empty())
    {
        out.assign(a.data(), a.size());
        return;
    }
    if (a.empty())
    {
        out.assign(b.data(), b.size());
        return;
    }
    const bool aSlash = a[a.size() - 1] == '/';
    const bool bSlash = b[0] == '/';
    out.append(a.data(), a.size());
    // When both sides bring a slash, b's first one is dropped: "a/" and "/b" give "a/b".
    if (aSlash && bSlash)
        out.append(b.data() + 1, b.size() - 1);
    else if (aSlash || bSlash)
        out.append(b.data(), b.size());
    else
    {
        out.push_back('/');
        out.append(b.data(), b.size());
    }
}

int64_t FindLastNotSlash(StringView path, uint64_t from)
{
    if (path.empty())
        return -1;
    uint64_t i = from < path.size() - 1 ? from : path.size() - 1;
    for (;; --i)
    {
        if (path[i] != '/')
            return int64_t(i);
        // Tested before the decrement, since an unsigned index would wrap below zero. The result
        // -1 means there are only slashes.
        if (i == 0)
            return -1;
    }
}

StringView GetParentPath(StringView path)
{
    static const char kRoot[] = "/";
    // For "/a/b//" the name ends at index 3, its slash is at 2 and the parent ends at 1, giving
    // "/a". A lone "a" gives an empty view.
    const int64_t nameEnd = FindLastNotSlash(path, UINT64_MAX);
    if (nameEnd < 0)
        return StringView();
    int64_t slash = nameEnd;
    while (slash >= 0 && path[uint64_t(slash)] != '/')
        --slash;
    if (slash < 0)
        return StringView();
    const int64_t parentEnd = FindLastNotSlash(path, uint64_t(slash));
    if (parentEnd < 0)
        return StringView(kRoot, 1);
    return StringView(path.data(), uint64_t(parentEnd) + 1);
}

StringView GetGrandparentPath(StringView path)
{
    return GetParentPath(GetParentPath(path));
}
