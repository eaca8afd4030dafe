/*
 * Checks how UrlParts::Parse splits a URL. Each row of the table pairs a URL with the expected
 * text of its parts: a part that the URL lacks comes out empty, and a missing port becomes the
 * scheme's default, 80 for http and 443 for https.
 */
#include "PlatformDependent/Win/CrashReporting/UrlParts.h"

#include <gtest/gtest.h>

#include <string>

TEST(UrlPartsTests, SplitsEveryComponentAndFillsTheSchemesDefaultPort)
{
    struct Case
    {
        const char* url;
        const char* scheme;
        const char* host;
        const char* user;
        const char* password;
        const char* path;
        const char* extra;
        uint16_t port;
    };
    // The query and the fragment stay together in extraInfo with their leading marks, so
    // "/a/b?x=1#f" gives "/a/b" and "?x=1#f". Scheme and host keep their case as written.
    const Case cases[] = {
        {"http://u:p@host.test:8081/a/b?x=1#f", "http", "host.test", "u", "p", "/a/b", "?x=1#f", 8081},
        {"https://reports.test/api/v2/projects/p-1/reports", "https", "reports.test", "", "",
         "/api/v2/projects/p-1/reports", "", 443},
        {"http://127.0.0.1/v1/events", "http", "127.0.0.1", "", "", "/v1/events", "", 80},
        {"HTTP://Host.Test:9/x", "HTTP", "Host.Test", "", "", "/x", "", 9},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.url);
        const UrlParts parts = UrlParts::Parse(c.url);
        EXPECT_EQ(std::string(parts.scheme.c_str()), c.scheme);
        EXPECT_EQ(std::string(parts.host.c_str()), c.host);
        EXPECT_EQ(std::string(parts.userName.c_str()), c.user);
        EXPECT_EQ(std::string(parts.password.c_str()), c.password);
        EXPECT_EQ(std::string(parts.urlPath.c_str()), c.path);
        EXPECT_EQ(std::string(parts.extraInfo.c_str()), c.extra);
        EXPECT_EQ(parts.port, c.port);
    }
}

TEST(UrlPartsTests, UnsplittableUrlGivesEmptyParts)
{
    for (const char* url : {"", "not a url"})
    {
        SCOPED_TRACE(url);
        const UrlParts parts = UrlParts::Parse(url);
        EXPECT_TRUE(parts.scheme.empty());
        EXPECT_TRUE(parts.host.empty());
        EXPECT_TRUE(parts.urlPath.empty());
        // With no scheme recognised there is no default to fill in, so the port stays 0.
        EXPECT_EQ(parts.port, 0);
    }
}
