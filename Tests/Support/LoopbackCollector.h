#pragma once

#include "Tests/Support/FileSystemFixtures.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One request as the loopback collector stored it.
struct CollectedRequest
{
    std::string method;
    std::string path;
    std::string query;
    std::string kind; // "report", "events" or "other"
    std::string project;
    std::string answer; // the status code given, or "dropped"
    std::vector<std::string> problems;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string report; // the decompressed report of a multipart upload
};

// Runs Tools/LoopbackCollector (copied beside the test program) on a free port of 127.0.0.1 for
// the lifetime of the object, with its store in a fresh temporary folder. The collector is a
// host program: it runs only under Wine (IsRunning tells). Scripted answers go through Script.
class LoopbackCollector
{
public:
    explicit LoopbackCollector(const std::string& extraArguments = std::string());
    ~LoopbackCollector();
    LoopbackCollector(const LoopbackCollector&) = delete;
    LoopbackCollector& operator=(const LoopbackCollector&) = delete;

    bool IsRunning() const { return m_Port != 0; }
    uint16_t Port() const { return m_Port; }
    // "http://127.0.0.1:<port>" followed by the path.
    std::string Url(const std::string& path, const char* scheme = "http") const;
    // A JSON list of actions, one per coming request: {"status":n}, {"delay_ms":n}, {"drop":true},
    // {"location":url} and {"trickle_ms":n}, among others (see the collector's own description).
    void Script(const std::string& actionsJson);
    // Every request received so far, in arrival order.
    std::vector<CollectedRequest> Requests() const;

private:
    TemporaryFolder m_Store;
    uint16_t m_Port = 0;
};

// The host path of /usr/bin/python3, which the set-up installs.
constexpr const char* kHostPython = "/usr/bin/python3";
