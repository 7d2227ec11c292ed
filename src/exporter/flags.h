// The exporter's command line, in the spelling of Prometheus's exporters.
#pragma once

#include <string>
#include <vector>

namespace vzexp {

// Not already taken by the common exporters (node 9100, blackbox 9115,
// snmp 9116, ...).
constexpr int kDefaultPort = 9752;
constexpr long long kDefaultIdleMs = 5 * 60 * 1000;
constexpr int kDefaultSessionMax = 1000;
constexpr int kDefaultMaxRequests = 200;
constexpr long long kDefaultTimeoutOffsetMs = 500;
// Answers held at once by all scrapes: what a machine of 2 GB survives
// beside the rows made from them.
constexpr long long kDefaultMaxAnswerBytesHeld = 512LL << 20;

enum class LogLevel { debug = 0, info = 1, warn = 2, error = 3 };
enum class LogFormat { logfmt, json };

struct Flags {
    std::string configFile = "voduzazed-exporter.yml";  // the first of configFiles
    // Every --config.file, each a file or a glob, in the order given; the
    // default file alone when none is.
    std::vector<std::string> configFiles;
    bool expandEnv = false;  // --config.expand-environment-variables
    bool configCheck = false;
    std::string listenAddress = ":" + std::to_string(kDefaultPort);
    std::string listenHost;  // empty: every address
    int listenPort = kDefaultPort;
    std::string credentials;  // empty: from the configuration, else this folder
    LogLevel logLevel = LogLevel::info;
    LogFormat logFormat = LogFormat::logfmt;
    long long sessionIdleMs = kDefaultIdleMs;
    int sessionMax = kDefaultSessionMax;       // sessions kept at most
    int webMaxRequests = kDefaultMaxRequests;  // probes in flight at most
    // Given on the command line: the open-file limit never lowers them.
    bool sessionMaxGiven = false, webMaxRequestsGiven = false;
    std::string webConfigFile;  // empty: plain HTTP, no authentication
    unsigned maxConnectionsPerAddress = 256;
    std::string telemetryPath = "/metrics";  // the exporter's own metrics
    // Serve on the socket systemd passes (socket activation) instead of
    // --web.listen-address.
    bool systemdSocket = false;
    // Taken from Prometheus's scrape timeout (its header) to leave time for
    // the answer to travel back.
    long long timeoutOffsetMs = kDefaultTimeoutOffsetMs;
    long long maxAnswerBytesHeld = kDefaultMaxAnswerBytesHeld;  // --scrape.max-answer-bytes
};

enum class FlagsOutcome {
    run,    // go on with the flags
    exit0,  // --help or --version printed
    usage,  // a line on standard error said what is wrong; exit 2
};

// parseFlags: reads argv (options as --name VALUE or --name=VALUE) into out.
// Prints the help or version on standard output, or one line naming the bad
// option on standard error.
FlagsOutcome parseFlags(int argc, char** argv, Flags& out);

// parseListenAddress: "[HOST]:PORT", HOST a name, an IPv4 address or an IPv6
// address in brackets, or nothing for every address; PORT 0..65535.
bool parseListenAddress(const std::string& text, std::string& host, int& port);

bool parseLogLevel(const std::string& text, LogLevel& out);

// parseTimeoutOffset: seconds as a number ("0.5", "2") or a duration
// ("500ms", "1s"), from 0 to 60 s; -1 for anything else.
long long parseTimeoutOffset(const std::string& text);

}  // namespace vzexp
