// The HTTP side: libmicrohttpd with two threads (waiting by poll) for every
// connection, a limit on connections and an idle timeout. A handler that
// has a long wait before its answer (a scrape) leaves the request
// suspended, costing no thread, and answers it later from anywhere.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct MHD_Daemon;

namespace vzexp {

struct HttpResponse;

// HttpLater: gives the answer of a request whose handler deferred it; once,
// from any thread. Later calls, and calls after the server stopped, do
// nothing.
using HttpLater = std::function<void(HttpResponse)>;

struct HttpRequest {
    std::string method, path;
    // Query arguments in their order, decoded; an argument given several
    // times appears several times.
    std::vector<std::pair<std::string, std::string>> query;
    bool queryHasNul = false;         // some argument held a %00
    std::string scrapeTimeoutHeader;  // X-Prometheus-Scrape-Timeout-Seconds, or empty
    bool gzip = false;                // Accept-Encoding takes gzip
    int clientFd = -1;                // to tell whether the client is still there
    // Basic credentials, when the request carried them in a well-formed
    // Authorization header; the password whole, NUL bytes included.
    bool authGiven = false;
    std::string authUser, authPassword;
    // defer: called by the handler instead of filling its response, leaves
    // the request waiting (without a thread) for the answer it gives to the
    // function returned. Empty where a request cannot wait (a handler
    // called directly): answer at once then.
    std::function<HttpLater()> defer;
};

// HTTPS: certificate (with its chain) and key in PEM; with trustPem, every
// request must come with a client certificate that those CAs sign, or it
// gets 403 before the handler sees it.
struct HttpTls {
    std::string certPem, keyPem, trustPem;
    std::string priorities;  // GnuTLS's; empty: the library's default
    // With both given, the certificate and key are taken from these files
    // for each new connection, read again when they change on disk
    // (certPem and keyPem are then not used).
    std::string certFile, keyFile;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

// clientGone: true when the client of fd has closed or reset its side.
bool clientGone(int fd);

// Connections one client address may hold at once, unless told otherwise:
// one Prometheus keeps a connection per target it scrapes through us.
constexpr unsigned kDefaultPerAddress = 256;
// HTTP connections at once, unless the open-file limit allows fewer or the
// scrapes in flight need more: each holds a descriptor while it is open.
constexpr unsigned kDefaultConnectionLimit = 1024;
// Threads that serve every HTTP connection (none waits on a scrape).
constexpr unsigned kHttpThreads = 2;

class HttpServer {
public:
    HttpServer() = default;
    ~HttpServer() { stop(); }
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // start: listens on host (empty: every address, IPv6 and IPv4) and port
    // and serves with handler, over TLS when tls is given; one client
    // address holds at most perAddress connections at once, all of them at
    // most connections. False with error set when it cannot.
    bool start(const std::string& host, int port, HttpHandler handler, std::string& error,
               const HttpTls* tls = nullptr, unsigned perAddress = kDefaultPerAddress,
               unsigned connections = kDefaultConnectionLimit);
    // useListeningSocket: the next start serves on fd, a listening stream
    // socket made by someone else (systemd), instead of making one of host
    // and port; the server owns fd from here.
    void useListeningSocket(int fd) { given_ = fd; }
    // quiesce: stops accepting connections (the listening socket is closed);
    // requests under way go on.
    void quiesce();
    // drain: waits until no request is being served (its handler running,
    // its answer deferred, or its answer still being sent), until untilMs
    // (vz::monotonicMs time base) at most; true when none is. stop() cuts
    // off the answers still being sent: drain first.
    bool drain(long long untilMs);
    // stop: answers every deferred request still waiting with 503, then
    // stops serving.
    void stop();
    int port() const { return port_; }

    struct Deferred;  // a deferred answer, for the server's own callbacks

private:
    MHD_Daemon* daemon_ = nullptr;
    HttpHandler handler_;
    int port_ = 0;
    bool clientCerts_ = false;
    std::atomic<int> serving_{0};  // requests from their headers to their end
    // libmicrohttpd reads them while it runs.
    std::string certPem_, keyPem_, trustPem_, priorities_;
    int given_ = -1;  // useListeningSocket's
    // Requests whose answer was deferred and not given yet; shared with
    // their answers, which may come after the server is gone.
    struct Waiting {
        std::mutex lock;  // held across every resume, so none meets a stopped daemon
        std::set<std::shared_ptr<Deferred>> deferred;
        bool stopped = false;
    };
    std::shared_ptr<Waiting> waiting_ = std::make_shared<Waiting>();
    friend struct HttpServerAccess;
};

}  // namespace vzexp
