/*
 * Drives HttpPost against a collector on the loopback address and checks the returned HttpResult,
 * the captured log and what the collector recorded. In these cases status is 0 for a 2xx answer
 * and 8 for a failure; http holds the server's code, or 0 when no complete answer came; win32
 * holds the system error, or 0 when the server did answer. A script tells the collector how to
 * answer, so it has to be set before the post. The TLS tests start collectors of their own with a
 * certificate.
 */
#include "PlatformDependent/Win/CrashReporting/HttpTransport.h"

#include "Tests/Support/LogText.h"
#include "Tests/Support/LoopbackCollector.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <wininet.h>
#include <wincrypt.h>

#include <string>

namespace
{
constexpr const char* kInsecureWarning = "Warning: Using insecure URL scheme '%s'. The connection will not be "
                                         "encrypted. And might fail in production.\n";

// Fills the scheme into the expected warning. With a short scheme name the line stays well under
// 256 bytes, so snprintf does not cut it.
std::string InsecureWarning(const char* scheme)
{
    char line[256];
    snprintf(line, sizeof line, kInsecureWarning, scheme);
    return line;
}

// Assigns by pointer and length, so the text does not end at an embedded zero byte.
EngineString Text(const std::string& text)
{
    EngineString result;
    result.assign(text.data(), text.size());
    return result;
}

// Short bounds, so that a stalled or silent collector ends a case within seconds.
HttpTimeouts QuickTimeouts()
{
    HttpTimeouts timeouts;
    timeouts.connectMs = 3000;
    timeouts.sendMs = 3000;
    timeouts.receiveMs = 1500;
    return timeouts;
}

// The default body is 7 bytes long, and EachStatusCodeMapsToItsResult looks for that number in the
// log; a change here must be made there too.
HttpResult Post(const std::string& url, const std::string& headers = "Content-Type: application/json\r\n",
                const std::string& body = "{\"a\":1}")
{
    return HttpPost(UrlParts::Parse(url.c_str()), Text(headers), Text(body), QuickTimeouts());
}

class HttpTransportTests : public ::testing::Test
{
protected:
    // A fatal failure in SetUp keeps the test body from running, so the fixture's tests can use
    // the collector without checking it again.
    void SetUp() override { ASSERT_TRUE(m_Collector.IsRunning()) << "the loopback collector did not start"; }

    LoopbackCollector m_Collector;
};
} // namespace

TEST_F(HttpTransportTests, PlainHttpPostReachesTheServerWholeAndWarnsOfTheScheme)
{
    LogText log;
    // Two JSON records parted by a line break. Comparing the received body as a whole shows that
    // the break is sent as it stands.
    const std::string body = "{\"common\":{\"appid\":\"a\"}}\n{\"msg\":{\"eventData\":{\"key\":\"CrashDetails\","
                             "\"value\":\"{}\"}}}";
    const HttpResult result =
        Post(m_Collector.Url("/v1/events"), "Content-Type: application/json\r\nAccept: */*\r\n", body);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.http, 200u);
    EXPECT_EQ(result.win32, 0u);
    EXPECT_TRUE(result.message.empty());
    const auto requests = m_Collector.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].kind, "events");
    // The streamed part is evaluated only when the expectation fails, which means the list has an
    // element, so reading problems[0] is valid there.
    EXPECT_TRUE(requests[0].problems.empty()) << requests[0].problems[0];
    EXPECT_EQ(requests[0].body, body);
    EXPECT_EQ(requests[0].headers.at("User-Agent"), "VeltoCrashHandler");
    EXPECT_EQ(requests[0].headers.at("Accept"), "*/*");
    EXPECT_NE(log.Text().find(InsecureWarning("http")), std::string::npos) << log.Text();
    EXPECT_EQ(log.Text().find("multiple status codes"), std::string::npos) << log.Text();
}

TEST_F(HttpTransportTests, PostsToThePathWithoutTheQuery)
{
    const HttpResult result = Post(m_Collector.Url("/a/b?x=1#part"));

    EXPECT_EQ(result.status, 0);
    const auto requests = m_Collector.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The query and the fragment are both left out: "/a/b?x=1#part" arrives as "/a/b".
    EXPECT_EQ(requests[0].path, "/a/b");
    EXPECT_EQ(requests[0].query, "");
}

TEST_F(HttpTransportTests, EachStatusCodeMapsToItsResult)
{
    struct Case
    {
        unsigned code;
        int32_t status;
    };
    const Case cases[] = {{200, 0}, {201, 0}, {204, 0}, {299, 0}, {400, 8}, {404, 8}, {500, 8}, {503, 8}};
    // Builds one JSON array with an entry for each case. The size is 1 only while the text holds
    // just the bracket, so every entry but the first gets a comma in front. The entries answer
    // successive requests, so the posts have to follow the order of the table.
    std::string script = "[";
    for (const Case& c : cases)
        script += (script.size() > 1 ? "," : "") + std::string("{\"status\":") + std::to_string(c.code) + "}";
    m_Collector.Script(script + "]");

    for (const Case& c : cases)
    {
        LogText log;
        const HttpResult result = Post(m_Collector.Url("/upload"));

        SCOPED_TRACE(c.code);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.http, c.code);
        EXPECT_EQ(result.win32, 0u);
        if (c.status == 0)
        {
            EXPECT_TRUE(result.message.empty());
            continue;
        }
        EXPECT_EQ(std::string(result.message.c_str()),
                  "Server '127.0.0.1' returned HTTP status code " + std::to_string(c.code));
        EXPECT_NE(log.Text().find("Upload of 7 bytes to server '127.0.0.1' completed, the server responded with code " +
                                  std::to_string(c.code) + "\n"),
                  std::string::npos)
            << log.Text();
    }
    // One request for each case: a failure code such as 503 does not lead to a second attempt.
    EXPECT_EQ(m_Collector.Requests().size(), std::size(cases));
}

TEST_F(HttpTransportTests, DroppedConnectionEndsInAWin32Failure)
{
    // The collector closes the connection without answering, so there is no status code to report
    // and the failure has to come from the Win32 side.
    m_Collector.Script("[{\"drop\":true}]");
    LogText log;

    const HttpResult result = Post(m_Collector.Url("/v1/events"));

    EXPECT_EQ(result.status, 8);
    EXPECT_EQ(result.http, 0u);
    EXPECT_NE(result.win32, 0u) << result.message.c_str();
    EXPECT_NE(std::string(result.message.c_str()).find("Win32 error"), std::string::npos) << result.message.c_str();
    EXPECT_EQ(log.Text().find("the server responded with code"), std::string::npos) << log.Text();
    // The request did arrive, and only once: it was not sent again after the connection was lost.
    ASSERT_EQ(m_Collector.Requests().size(), 1u);
    EXPECT_EQ(m_Collector.Requests()[0].answer, "dropped");
}

TEST_F(HttpTransportTests, StalledServerEndsInATimeOutInsteadOfAnAnswer)
{
    // The collector answers 200 only after 8 s; the receive bound is 1.5 s.
    m_Collector.Script("[{\"delay_ms\":8000}]");

    const HttpResult result = Post(m_Collector.Url("/v1/events"));

    EXPECT_EQ(result.status, 8);
    EXPECT_EQ(result.http, 0u);
    // WinINet reports the bound as a time-out or as an aborted connection, depending on the step.
    EXPECT_NE(result.win32, 0u);
    EXPECT_NE(std::string(result.message.c_str()).find("Win32 error"), std::string::npos) << result.message.c_str();
}

TEST_F(HttpTransportTests, RedirectIsTheAnswerAndIsNeverFollowed)
{
    // Followed, a 302 would become a GET of the new place and a 307 a second POST there, and the
    // collector's default 200 for it would count as accepted.
    for (const unsigned code : {301u, 302u, 303u, 307u, 308u})
    {
        SCOPED_TRACE(code);
        m_Collector.Script("[{\"status\":" + std::to_string(code) + ",\"location\":\"" + m_Collector.Url("/elsewhere") +
                           "\"}]");
        LogText log;
        // The collector keeps its requests from one pass of the loop to the next, so the count is
        // compared with the one taken just before the post. A followed redirect would add two.
        const size_t before = m_Collector.Requests().size();

        const HttpResult result = Post(m_Collector.Url("/v1/events"));

        EXPECT_EQ(result.status, 8);
        EXPECT_EQ(result.http, code);
        EXPECT_EQ(result.win32, 0u);
        EXPECT_EQ(std::string(result.message.c_str()),
                  "Server '127.0.0.1' returned HTTP status code " + std::to_string(code));
        const auto requests = m_Collector.Requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().path, "/v1/events");
    }
}

TEST_F(HttpTransportTests, ServerThatAnswersAByteAtATimeIsCutOffAtTheWholeRequestsDeadline)
{
    // Every byte comes well within the receive bound, but the whole answer would take about a
    // minute; the request as a whole may take 2 s.
    m_Collector.Script("[{\"trickle_ms\":200}]");
    HttpTimeouts timeouts = QuickTimeouts();
    timeouts.totalMs = 2000;
    LogText log;

    const HttpResult result = HttpPost(UrlParts::Parse(m_Collector.Url("/slow").c_str()),
                                       Text("Content-Type: application/json\r\n"), Text("{}"), timeouts);

    EXPECT_EQ(result.status, 8);
    EXPECT_EQ(result.http, 0u);
    // 12002 in the message is the value of ERROR_INTERNET_TIMEOUT, so running out of total time is
    // reported with the same code as a WinINet time-out.
    EXPECT_EQ(result.win32, unsigned(ERROR_INTERNET_TIMEOUT));
    EXPECT_EQ(std::string(result.message.c_str()), "Failed to get HTTP response from '127.0.0.1': Win32 error 12002");
    EXPECT_NE(log.Text().find("Upload of 2 bytes to server '127.0.0.1' got no complete answer within 2000 ms"),
              std::string::npos)
        << log.Text();
    ASSERT_EQ(m_Collector.Requests().size(), 1u);

    // The next request is not held up by the one that was given up.
    const HttpResult next = Post(m_Collector.Url("/after"));
    EXPECT_EQ(next.status, 0) << next.message.c_str();
}

TEST_F(HttpTransportTests, SecureSchemesUseTlsAndGiveNoWarning)
{
    // The collector speaks plain HTTP here, so a TLS handshake cannot succeed: the failure shows
    // that the connection was encrypted, and nothing reaches the collector as a request.
    for (const char* scheme : {"https", "HTTP", "Http"})
    {
        SCOPED_TRACE(scheme);
        LogText log;
        const HttpResult result = Post(m_Collector.Url("/v1/events", scheme));

        EXPECT_EQ(result.status, 8);
        EXPECT_EQ(result.http, 0u);
        EXPECT_NE(result.win32, 0u);
        EXPECT_EQ(log.Text().find("Warning: Using insecure URL scheme"), std::string::npos) << log.Text();
    }
    EXPECT_TRUE(m_Collector.Requests().empty());
}

TEST(HttpTransportFailureTests, EmptyUrlFailsWithTheWin32ErrorOfTheRefusedHost)
{
    LogText log;
    // An empty URL parses into an empty host and port 0, so there is no server to reach and http
    // stays 0.
    const UrlParts parts = UrlParts::Parse("");

    const HttpResult result = HttpPost(parts, EngineString(), EngineString(), QuickTimeouts());

    EXPECT_EQ(result.status, 8);
    EXPECT_EQ(result.http, 0u);
    EXPECT_NE(result.win32, 0u);
    EXPECT_FALSE(result.message.empty());
    EXPECT_FALSE(log.Text().empty());
}

TEST(HttpTransportFailureTests, NothingListeningEndsInAConnectFailure)
{
    // A port of the loopback collector that has ended: nothing listens there any more.
    uint16_t port = 0;
    {
        LoopbackCollector collector;
        ASSERT_TRUE(collector.IsRunning());
        // Only the number is kept; the collector itself ends with this scope, before the post is
        // made.
        port = collector.Port();
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/events";

    const HttpResult result = Post(url);

    EXPECT_EQ(result.status, 8);
    EXPECT_EQ(result.http, 0u);
    EXPECT_EQ(result.win32, unsigned(ERROR_INTERNET_CANNOT_CONNECT));
    EXPECT_NE(std::string(result.message.c_str()).find("'127.0.0.1'"), std::string::npos);
}

namespace
{
// Gives the folder of the running program with its closing separator, so that a file name can be
// appended directly. If the path had no separator, npos + 1 would wrap to 0 and the result would
// be empty.
std::string ProgramFolder()
{
    char path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, length);
    return folder.substr(0, folder.find_last_of("\\/") + 1);
}

// The collector's self-signed certificate (made by the build) trusted as a root by this user for
// as long as the object lives: the prefix's store is the test's own. The system reads its roots
// once per process, on the first certificate check, so this comes before any check is made.
class TrustedTestCertificate
{
public:
    // Adds the certificate to the current user's root store. If the store cannot be opened or the
    // file is missing, it returns early with m_Certificate still null, which the test sees through
    // IsTrusted.
    TrustedTestCertificate()
    {
        const std::string der = ReadTestFile(ProgramFolder() + "loopback-tls.der");
        m_Store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
        if (m_Store == nullptr || der == "<missing>")
            return;
        // Replacing an existing entry lets the call succeed even if an earlier run ended before
        // its destructor could remove the certificate. On success m_Certificate receives a context
        // that this object has to release.
        CertAddEncodedCertificateToStore(m_Store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                         DWORD(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, &m_Certificate);
        // A system store keeps additions to itself until committed; the chain engine opens its own.
        CertControlStore(m_Store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    }
    // Undoes the constructor in a fixed order: delete, commit, close. Without the commit after the
    // deletion, the certificate could remain a trusted root of the user once the test has ended.
    ~TrustedTestCertificate()
    {
        if (m_Certificate != nullptr)
            CertDeleteCertificateFromStore(m_Certificate); // frees the context too
        if (m_Store != nullptr)
        {
            CertControlStore(m_Store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
            CertCloseStore(m_Store, 0);
        }
    }
    bool IsTrusted() const { return m_Certificate != nullptr; }

private:
    // The destructor tests the two handles separately, because the store can be open while no
    // certificate was added.
    HCERTSTORE m_Store = nullptr;
    PCCERT_CONTEXT m_Certificate = nullptr;
};
} // namespace

TEST(HttpTransportTlsTests, HttpsPostReachesTheServerEncryptedWithoutAWarning)
{
    // Declared before the collector, so the trust is in place for the whole exchange and is
    // withdrawn only after the collector has ended.
    TrustedTestCertificate certificate;
    ASSERT_TRUE(certificate.IsTrusted());
    // The inner quotes keep the path a single argument even if the folder name contains spaces.
    LoopbackCollector collector("--tls-cert \"" + GetHostPath(ProgramFolder() + "loopback-tls.pem") + "\"");
    ASSERT_TRUE(collector.IsRunning());
    LogText log;

    const HttpResult result = Post(collector.Url("/tls/echo", "https"), "Content-Type: application/json\r\n", "{}");

    EXPECT_EQ(result.status, 0) << result.message.c_str() << log.Text();
    EXPECT_EQ(result.http, 200u);
    EXPECT_EQ(log.Text().find("Warning: Using insecure URL scheme"), std::string::npos) << log.Text();
    const auto requests = collector.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, "{}");
    EXPECT_EQ(requests[0].headers.at("User-Agent"), "VeltoCrashHandler");
}

TEST(HttpTransportTlsTests, UntrustedCertificateIsRefused)
{
    // This certificate is not added to the root store, so the handshake ends at the check of its
    // issuer. The request is therefore never sent, and the collector's list stays empty.
    LoopbackCollector collector("--tls-cert \"" + GetHostPath(ProgramFolder() + "loopback-untrusted.pem") + "\"");
    ASSERT_TRUE(collector.IsRunning());

    const HttpResult result = Post(collector.Url("/v1/events", "https"));

    EXPECT_EQ(result.status, 8);
    EXPECT_EQ(result.http, 0u);
    EXPECT_EQ(result.win32, unsigned(ERROR_INTERNET_INVALID_CA)) << result.message.c_str();
    EXPECT_TRUE(collector.Requests().empty());
}
