#include "exporter/flags.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>

#include <charconv>

#include "exporter/config.h"

#ifndef VODUZAZED_VERSION
#define VODUZAZED_VERSION "unknown"
#endif

namespace vzexp {

namespace {

const char kProg[] = "voduzazed-exporter";

const char kHelp[] =
    "usage: voduzazed-exporter [--config.file FILE] [--web.listen-address [HOST]:PORT]\n"
    "                          [--credentials DIR] [--log.level LEVEL]\n"
    "                          [--log.format logfmt|json]\n"
    "                          [--session.idle-timeout DURATION] [--session.max N]\n"
    "                          [--web.max-requests N] [--web.telemetry-path PATH]\n"
    "                          [--web.config.file FILE] [--timeout-offset SECONDS]\n"
    "                          [--web.max-connections-per-address N]\n"
    "                          [--scrape.max-answer-bytes SIZE]\n"
    "                          [--web.systemd-socket]\n"
    "       voduzazed-exporter --config.check [--config.file FILE] [--credentials DIR]\n"
    "                          [--web.config.file FILE]\n"
    "       voduzazed-exporter -h | --help | -V | --version\n"
    "\n"
    "Prometheus exporter for ZEQ management agents: Prometheus asks\n"
    "/probe?target=HOST[:PORT]&module=NAME, the exporter queries that agent over a\n"
    "TLS session it keeps open between scrapes and answers in the text format.\n"
    "\n"
    "  --config.file FILE        the configuration (default voduzazed-exporter.yml);\n"
    "                            again for more files, or a glob (conf.d/*.yml)\n"
    "  --config.expand-environment-variables\n"
    "                            replace ${VAR} in the configuration files\n"
    "  --config.check            read and check the configuration, the web\n"
    "                            configuration and the credentials folder, say what\n"
    "                            is wrong, exit 0 or 1\n"
    "  --web.listen-address A    where to serve HTTP (default :9752, every address)\n"
    "  --web.systemd-socket      serve on the listening socket systemd passes\n"
    "                            (socket activation; see voduzazed-exporter.socket)\n"
    "                            instead of --web.listen-address\n"
    "  --credentials DIR         folder with lanternfield.pem; the key is made there on\n"
    "                            first use (default: the configuration's credentials,\n"
    "                            else the current folder)\n"
    "  --web.config.file FILE    TLS and basic authentication for the HTTP side, in\n"
    "                            the form of Prometheus's exporters (default: plain\n"
    "                            HTTP open to anyone who can reach it)\n"
    "  --web.max-connections-per-address N\n"
    "                            connections one client address may hold at once\n"
    "                            (default 256; one per target Prometheus scrapes here)\n"
    "  --log.level LEVEL         debug, info, warn or error (default info)\n"
    "  --log.format FORMAT       logfmt or json (one object a line) (default logfmt)\n"
    "  --web.telemetry-path PATH where the exporter's own metrics are served\n"
    "                            (default /metrics)\n"
    "  --timeout-offset SECONDS  taken from Prometheus's scrape timeout, for the\n"
    "                            answer's way back (default 0.5)\n"
    "  --session.idle-timeout D  close a kept session unused for this long (default 5m)\n"
    "  --session.max N           keep at most N sessions; beyond, the least recently\n"
    "                            used idle one is closed first (default 1000)\n"
    "  --web.max-requests N      answer at most N probes at once; beyond, 503 (default:\n"
    "                            as many as the open-file limit and memory allow)\n"
    "  --scrape.max-answer-bytes SIZE\n"
    "                            answers held at once by all scrapes together, in\n"
    "                            bytes, KiB, MiB or GiB (default 512MiB); a scrape\n"
    "                            whose answer would pass it waits within its time\n"
    "                            limit\n"
    "  -h, --help                this text\n"
    "  -V, --version             the version\n"
    "\n"
    "Endpoints: /probe, /metrics (the exporter's own; --web.telemetry-path), / (a\n"
    "probe form), /-/healthy,\n"
    "/-/ready, /-/reload (POST; SIGHUP does the same).\n";

FlagsOutcome usage(const std::string& line) {
    fprintf(stderr, "%s: %s (see --help)\n", kProg, line.c_str());
    return FlagsOutcome::usage;
}

}  // namespace

bool parseListenAddress(const std::string& text, std::string& host, int& port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string h = text.substr(0, colon), p = text.substr(colon + 1);
    if (!h.empty() && h.front() == '[') {
        if (h.size() < 3 || h.back() != ']') return false;
        h = h.substr(1, h.size() - 2);
    } else if (h.find(':') != std::string::npos) {
        return false;  // an IPv6 address goes in brackets
    }
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
        return false;
    int n = std::stoi(p);
    if (n > 65535) return false;
    host = h;
    port = n;
    return true;
}

bool parseLogLevel(const std::string& text, LogLevel& out) {
    static const struct {
        const char* name;
        LogLevel level;
    } kLevels[] = {{"debug", LogLevel::debug},
                   {"info", LogLevel::info},
                   {"warn", LogLevel::warn},
                   {"error", LogLevel::error}};
    for (const auto& l : kLevels)
        if (text == l.name) {
            out = l.level;
            return true;
        }
    return false;
}

long long parseTimeoutOffset(const std::string& text) {
    constexpr long long kMaxOffsetMs = 60000;
    long long ms = -1;
    if (!text.empty() && text.find_first_not_of("0123456789.") == std::string::npos) {
        // Seconds, as blackbox_exporter takes them; at most three decimals.
        size_t dot = text.find('.');
        std::string whole = text.substr(0, dot),
                    frac = dot == std::string::npos ? "" : text.substr(dot + 1);
        if ((whole.empty() && frac.empty()) || whole.size() > 3 || frac.size() > 3 ||
            frac.find('.') != std::string::npos || (dot != std::string::npos && frac.empty()))
            return -1;
        frac.resize(3, '0');
        ms = (whole.empty() ? 0 : std::stoll(whole)) * 1000 + std::stoll(frac);
    } else {
        ms = parseDuration(text);
    }
    return ms >= 0 && ms <= kMaxOffsetMs ? ms : -1;
}

FlagsOutcome parseFlags(int argc, char** argv, Flags& out) {
    enum {
        optConfigFile = 256,
        optConfigCheck,
        optListen,
        optCredentials,
        optLogLevel,
        optIdle,
        optSessionMax,
        optMaxRequests,
        optWebConfig,
        optPerAddress,
        optLogFormat,
        optTelemetryPath,
        optTimeoutOffset,
        optMaxAnswerBytes,
        optExpandEnv,
        optSystemdSocket,
    };
    static const struct option kOptions[] = {
        {"config.file", required_argument, nullptr, optConfigFile},
        {"config.check", no_argument, nullptr, optConfigCheck},
        {"config.expand-environment-variables", no_argument, nullptr, optExpandEnv},
        {"web.listen-address", required_argument, nullptr, optListen},
        {"credentials", required_argument, nullptr, optCredentials},
        {"log.level", required_argument, nullptr, optLogLevel},
        {"session.idle-timeout", required_argument, nullptr, optIdle},
        {"session.max", required_argument, nullptr, optSessionMax},
        {"web.max-requests", required_argument, nullptr, optMaxRequests},
        {"web.config.file", required_argument, nullptr, optWebConfig},
        {"web.max-connections-per-address", required_argument, nullptr, optPerAddress},
        {"log.format", required_argument, nullptr, optLogFormat},
        {"web.telemetry-path", required_argument, nullptr, optTelemetryPath},
        {"timeout-offset", required_argument, nullptr, optTimeoutOffset},
        {"scrape.max-answer-bytes", required_argument, nullptr, optMaxAnswerBytes},
        {"web.systemd-socket", no_argument, nullptr, optSystemdSocket},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    Flags f;
    opterr = 0;
    optind = 0;  // 0, not 1: GNU getopt then also forgets a half-read argument
    for (;;) {
        int longIndex = -1;
        int c = getopt_long(argc, argv, ":hV", kOptions, &longIndex);
        if (c == -1) break;
        std::string value = optarg != nullptr ? optarg : "";
        switch (c) {
            case 'h':
                fputs(kHelp, stdout);
                return FlagsOutcome::exit0;
            case 'V':
                printf("%s %s\n", kProg, VODUZAZED_VERSION);
                return FlagsOutcome::exit0;
            case optConfigFile:
                if (value.empty()) return usage("--config.file needs a file name");
                if (f.configFiles.empty()) f.configFile = value;
                f.configFiles.push_back(value);
                break;
            case optExpandEnv:
                f.expandEnv = true;
                break;
            case optConfigCheck:
                f.configCheck = true;
                break;
            case optListen:
                if (!parseListenAddress(value, f.listenHost, f.listenPort))
                    return usage("bad --web.listen-address '" + value + "' (expected [HOST]:PORT)");
                f.listenAddress = value;
                break;
            case optCredentials:
                if (value.empty()) return usage("--credentials needs a folder");
                f.credentials = value;
                break;
            case optLogLevel:
                if (!parseLogLevel(value, f.logLevel))
                    return usage("unknown --log.level '" + value + "' (debug, info, warn, error)");
                break;
            case optIdle:
                f.sessionIdleMs = parseDuration(value);
                if (f.sessionIdleMs <= 0)
                    return usage("bad --session.idle-timeout '" + value +
                                 "' (a duration: 5m, 90s)");
                break;
            case optSessionMax:
            case optMaxRequests: {
                char* end = nullptr;
                errno = 0;
                long n = strtol(value.c_str(), &end, 10);
                if (errno != 0 || end == value.c_str() || *end != '\0' || n < 1 || n > 100000)
                    return usage(std::string("bad --") +
                                 (c == optSessionMax ? "session.max" : "web.max-requests") + " '" +
                                 value + "' (a number, 1 to 100000)");
                (c == optSessionMax ? f.sessionMax : f.webMaxRequests) = static_cast<int>(n);
                (c == optSessionMax ? f.sessionMaxGiven : f.webMaxRequestsGiven) = true;
                break;
            }
            case optWebConfig:
                if (value.empty()) return usage("--web.config.file needs a file name");
                f.webConfigFile = value;
                break;
            case optPerAddress: {
                unsigned n = 0;
                auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
                if (ec != std::errc() || end != value.data() + value.size() || n < 1 || n > 65536)
                    return usage("bad --web.max-connections-per-address '" + value +
                                 "' (a number from 1 to 65536)");
                f.maxConnectionsPerAddress = n;
                break;
            }
            case optLogFormat:
                if (value == "logfmt")
                    f.logFormat = LogFormat::logfmt;
                else if (value == "json")
                    f.logFormat = LogFormat::json;
                else
                    return usage("unknown --log.format '" + value + "' (logfmt, json)");
                break;
            case optSystemdSocket:
                f.systemdSocket = true;
                break;
            case optTelemetryPath:
                // Not one of the other endpoints, which it would hide.
                if (value.size() < 2 || value[0] != '/' || value == "/probe" ||
                    value.rfind("/-/", 0) == 0 || value.find_first_of("?# \t") != std::string::npos)
                    return usage("bad --web.telemetry-path '" + value +
                                 "' (a path such as /metrics, not /, /probe or /-/...)");
                f.telemetryPath = value;
                break;
            case optTimeoutOffset:
                f.timeoutOffsetMs = parseTimeoutOffset(value);
                if (f.timeoutOffsetMs < 0)
                    return usage("bad --timeout-offset '" + value +
                                 "' (seconds from 0 to 60, such as 0.5)");
                break;
            case optMaxAnswerBytes:
                f.maxAnswerBytesHeld = parseSize(value);
                if (f.maxAnswerBytesHeld < 1)
                    return usage("bad --scrape.max-answer-bytes '" + value +
                                 "' (a size from 1 byte to 2GiB less 1 byte: 512MiB, 65536)");
                break;
            case ':':
                return usage(std::string(argv[optind - 1]) + " needs a value");
            default:
                return usage("unknown option '" + std::string(argv[optind - 1]) + "'");
        }
    }
    if (optind < argc) return usage("unexpected argument '" + std::string(argv[optind]) + "'");
    if (f.configFiles.empty()) f.configFiles.push_back(f.configFile);
    out = f;
    return FlagsOutcome::run;
}

}  // namespace vzexp
