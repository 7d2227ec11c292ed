// voduzazed-exporter: ZEQ agents for Prometheus, over kept TLS sessions.
#include <errno.h>
#include <libxml/parser.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "exporter/answer_budget.h"
#include "exporter/cert_expiry.h"
#include "exporter/config.h"
#include "exporter/fiber.h"
#include "exporter/flags.h"
#include "exporter/http_server.h"
#include "exporter/log.h"
#include "exporter/open_files.h"
#include "exporter/server.h"
#include "exporter/yaml_file.h"
#include "internal/util.h"

// The process-wide records that the protocol libraries expect.
int zeq_session_verbose = 0;
// The session library counts messages in zeqStats from every scrape thread
// at once; each addition is atomic. Its own metrics are counted apart.
zeqStats_t zeqStats;

namespace {

const char kProg[] = "voduzazed-exporter";
// How long scrapes in flight may go on after SIGTERM.
constexpr long long kStopGraceMs = 5000;
// How long the scrapes broken off then have to send their answers.
constexpr long long kStopAnswerMs = 700;

// systemdSocket: the listening socket systemd passed (socket activation:
// LISTEN_PID names this process, LISTEN_FDS counts the sockets from
// descriptor 3). Exactly one is served; false with error otherwise. The
// variables are cleared so that nothing started later takes them for its own.
bool systemdSocket(int& fd, std::string& error) {
    const char* pid = getenv("LISTEN_PID");
    const char* fds = getenv("LISTEN_FDS");
    std::string pidText = pid != nullptr ? pid : "", fdsText = fds != nullptr ? fds : "";
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (pidText.empty() || fdsText.empty()) {
        error = "--web.systemd-socket: no socket passed (LISTEN_PID and LISTEN_FDS are not set)";
        return false;
    }
    if (pidText != std::to_string(getpid())) {
        error = "--web.systemd-socket: the sockets passed are for process " + pidText +
                ", not this one";
        return false;
    }
    if (fdsText != "1") {
        error = "--web.systemd-socket: expected one socket, LISTEN_FDS is '" + fdsText + "'";
        return false;
    }
    fd = 3;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    vzexp::Flags flags;
    switch (vzexp::parseFlags(argc, argv, flags)) {
        case vzexp::FlagsOutcome::exit0:
            return 0;
        case vzexp::FlagsOutcome::usage:
            return 2;
        case vzexp::FlagsOutcome::run:
            break;
    }
    vzexp::setLogLevel(flags.logLevel);
    vzexp::setLogFormat(flags.logFormat);
    vzexp::routeLibraryDiagnostics();
    vzexp::installAnswerGate();

    if (flags.configCheck) {
        vzexp::Config config;
        std::string error;
        if (!vzexp::loadConfigs(flags.configFiles, flags.expandEnv, config, error)) {
            fprintf(stderr, "%s: %s\n", kProg, error.c_str());
            return 1;
        }
        vzexp::WebConfig web;
        if (!flags.webConfigFile.empty() &&
            !vzexp::loadWebConfig(flags.webConfigFile, web, error)) {
            fprintf(stderr, "%s: %s\n", kProg, error.c_str());
            return 1;
        }
        // The credentials folder as the start would take it: the start
        // fails without a usable CA file there.
        char cwd[PATH_MAX];
        std::string here = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
        std::string dir =
            !flags.credentials.empty() ? vzexp::yamlfile::pathFrom(here, flags.credentials)
            : !config.credentials.empty()
                ? vzexp::yamlfile::pathFrom(
                      vzexp::yamlfile::pathFrom(here, config.credentialsFolder), config.credentials)
                : here;
        long long caEnd = 0;
        if (!vzexp::checkCaFile(dir + "/lanternfield.pem", caEnd, error)) {
            fprintf(stderr, "%s: credentials folder: %s\n", kProg, error.c_str());
            return 1;
        }
        for (const auto& [name, auth] : config.auths) {
            std::string authDir = vzexp::yamlfile::pathFrom(dir, auth.credentials);
            if (!vzexp::checkCaFile(authDir + "/lanternfield.pem", caEnd, error)) {
                fprintf(stderr, "%s: auths.%s: credentials folder: %s\n", kProg, name.c_str(),
                        error.c_str());
                return 1;
            }
        }
        printf("%s: fine (%zu module%s)\n", flags.configFile.c_str(), config.modules.size(),
               config.modules.size() == 1 ? "" : "s");
        return 0;
    }

    char startDir[PATH_MAX];
    if (getcwd(startDir, sizeof startDir) == nullptr) {
        fprintf(stderr, "%s: cannot tell the current folder: %s\n", kProg, strerror(errno));
        return 1;
    }
    // The working directory becomes the credentials folder: the file's name
    // is fixed now.
    std::vector<std::string> configPaths;
    for (const std::string& f : flags.configFiles)
        configPaths.push_back(f[0] == '/' ? f : std::string(startDir) + "/" + f);

    // Signals go to one thread, which waits for them below; every other
    // thread (the HTTP server's) starts with them blocked.
    sigset_t waited;
    sigemptyset(&waited);
    sigaddset(&waited, SIGHUP);
    sigaddset(&waited, SIGTERM);
    sigaddset(&waited, SIGINT);
    pthread_sigmask(SIG_BLOCK, &waited, nullptr);
    // An agent or a client that goes away while we write is a failed
    // exchange, not a reason to die.
    signal(SIGPIPE, SIG_IGN);
    xmlInitParser();

    // Sessions, probes in flight and HTTP connections each hold a descriptor:
    // what the limits ask for must fit in what the process may open, or the
    // sessions beyond fail one by one with "Too many open files".
    std::string error;
    const long long fileLimit = vzexp::raiseOpenFileLimit();
    // A scrape waiting on an agent costs no thread: the probes in flight
    // are as many as the descriptors and memory allow, unless given.
    if (!flags.webMaxRequestsGiven && fileLimit > 0) {
        const long long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
        const long long allowed =
            vzexp::requestsAllowed(fileLimit, flags.sessionMax, pages > 0 ? pages * page : 0,
                                   static_cast<long long>(vzexp::Fiber::kStackBytes));
        if (allowed > flags.webMaxRequests)
            flags.webMaxRequests = static_cast<int>(std::min<long long>(allowed, INT_MAX / 2));
    }
    // Every probe in flight holds its HTTP connection.
    const unsigned connections = static_cast<unsigned>(std::max<long long>(
        vzexp::kDefaultConnectionLimit,
        static_cast<long long>(flags.webMaxRequests) + vzexp::kOtherConnections));
    vzexp::OpenFilePlan files;
    files.sessionMax = flags.sessionMax;
    files.maxRequests = flags.webMaxRequests;
    files.connections = connections;
    if (fileLimit > 0) {
        if (!vzexp::planOpenFiles(fileLimit, flags.sessionMax, flags.sessionMaxGiven,
                                  flags.webMaxRequests, flags.webMaxRequestsGiven, connections,
                                  files, error)) {
            fprintf(stderr, "%s: %s\n", kProg, error.c_str());
            return 1;
        }
        flags.sessionMax = files.sessionMax;
        flags.webMaxRequests = files.maxRequests;
    }
    vzexp::Exporter exporter(flags, configPaths, startDir);
    if (!exporter.load(error)) {
        vzexp::logLine(vzexp::LogLevel::error, "cannot start", {{"err", error}});
        return 1;
    }
    vzexp::HttpServer http;
    if (flags.systemdSocket) {
        int fd = -1;
        if (!systemdSocket(fd, error)) {
            vzexp::logLine(vzexp::LogLevel::error, "cannot start", {{"err", error}});
            return 1;
        }
        http.useListeningSocket(fd);
    }
    std::shared_ptr<const vzexp::WebConfig> web = exporter.webConfig();
    vzexp::HttpTls tls;
    if (web && web->tls)
        tls = {web->certPem,    web->keyPem,   web->clientCaPem,
               web->priorities, web->certFile, web->keyFile};
    if (!http.start(
            flags.listenHost, flags.listenPort,
            [&](const vzexp::HttpRequest& req, vzexp::HttpResponse& res) {
                exporter.handle(req, res);
            },
            error, web && web->tls ? &tls : nullptr, flags.maxConnectionsPerAddress,
            files.connections)) {
        vzexp::logLine(vzexp::LogLevel::error, "cannot start", {{"err", error}});
        return 1;
    }
    // How many scrapes may be in flight and sessions kept, and what runs them.
    vzexp::logLine(files.lowered ? vzexp::LogLevel::warn : vzexp::LogLevel::info,
                   files.lowered ? "the open-file limit allows fewer sessions, probes and "
                                   "connections than the defaults; lowered"
                                 : "open files",
                   {{"limit", fileLimit > 0 ? std::to_string(fileLimit) : "unknown"},
                    {"session_max", std::to_string(files.sessionMax)},
                    {"max_requests", std::to_string(files.maxRequests)},
                    {"http_connections", std::to_string(files.connections)},
                    {"scrape_threads", std::to_string(exporter.scrapeThreads())}});

    std::string shown = flags.systemdSocket ? "systemd socket "
                        : flags.listenHost.find(':') != std::string::npos
                            ? "[" + flags.listenHost + "]"
                            : flags.listenHost;
    vzexp::logLine(vzexp::LogLevel::info, "listening",
                   {{"address", shown + ":" + std::to_string(http.port())},
                    {"tls", web && web->tls ? "true" : "false"},
                    {"version", VODUZAZED_VERSION}});

    int stopSignal = 0;
    while (stopSignal == 0) {
        // Four times a second between signals: scrapes whose client went
        // away are broken off, idle sessions closed.
        struct timespec tick = {0, 250 * 1000 * 1000};
        int sig = sigtimedwait(&waited, nullptr, &tick);
        if (sig == SIGHUP) {
            exporter.reload(error);
        } else if (sig == SIGTERM || sig == SIGINT) {
            stopSignal = sig;
        }
        exporter.watchClients();
        exporter.closeIdleSessions();
    }
    vzexp::logLine(vzexp::LogLevel::info, "stopping", {{"signal", strsignal(stopSignal)}});
    // No new connections; the scrapes in flight have a few seconds to end,
    // then those still running are broken off at once (connects and
    // exchanges alike) and answer zeq_up 0, saying that the exporter stops.
    // Their answers are sent before the HTTP side stops, which cuts off
    // what is still unsent. Every kept session is then closed with a TLS
    // close notify.
    http.quiesce();
    const long long graceEnd = vz::monotonicMs() + kStopGraceMs;
    while (exporter.inFlight() > 0 && vz::monotonicMs() < graceEnd) {
        struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        exporter.watchClients();
    }
    exporter.breakOffScrapes();
    if (!http.drain(vz::monotonicMs() + kStopAnswerMs))
        vzexp::logLine(vzexp::LogLevel::warn, "stopping with requests still unanswered", {});
    http.stop();
    exporter.closeAllSessions();
    return 0;
}
