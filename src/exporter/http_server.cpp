#include "exporter/http_server.h"

#include <errno.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "exporter/gzip.h"
#include "exporter/log.h"
#include "exporter/tls_files.h"
#include "exporter/web_config.h"
#include "internal/util.h"

namespace vzexp {

namespace {

// Limits of the HTTP side, against clients that are slow or hostile:
// - connections at once (each holds a descriptor while it is open, and a
//   suspended one until its answer is given), given to start();
// - how long a connection may go without sending or reading a byte: a
//   client that stops half-way through its request is dropped then;
// - the memory of one connection, which bounds the request line and the
//   header block: libmicrohttpd answers 414 to a longer request line and 431
//   to a longer header block. A query string of hundreds of arguments runs
//   out of the same memory while its arguments are taken apart; the
//   connection is then closed without an answer. Either way the handler
//   never sees the request.
constexpr unsigned kConnectionTimeoutSeconds = 60;
constexpr size_t kConnectionMemory = 16 * 1024;

// libmicrohttpd's own complaints (a request too big, a client gone) come
// from what clients send: at debug level, so that no client can fill the
// log at the default level.
void mhdLog(void*, const char* format, va_list args) {
    if (!logEnabled(LogLevel::debug)) return;
    char line[512];
    vsnprintf(line, sizeof line, format, args);
    size_t len = strlen(line);
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == ' ')) line[--len] = '\0';
    logLine(LogLevel::debug, "http", {{"msg", line}});
}

// Queues res on conn; MHD_NO when no response could be made.
MHD_Result queue(MHD_Connection* conn, const HttpResponse& res) {
    MHD_Response* response = MHD_create_response_from_buffer(
        res.body.size(), const_cast<char*>(res.body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, "Content-Type", res.contentType.c_str());
    for (const auto& [k, v] : res.headers) MHD_add_response_header(response, k.c_str(), v.c_str());
    MHD_Result r = MHD_queue_response(conn, static_cast<unsigned>(res.status), response);
    MHD_destroy_response(response);
    return r;
}

}  // namespace

// A request whose handler deferred its answer: the connection is suspended
// until answer() resumes it, and the access handler, called again then,
// queues what was given.
struct HttpServer::Deferred {
    std::mutex lock;                 // guards conn and res
    MHD_Connection* conn = nullptr;  // null once the request is completed
    HttpResponse res;
    bool answered = false;
    std::shared_ptr<Waiting> waiting;

    void answer(HttpResponse r, const std::shared_ptr<Deferred>& self) {
        // From any thread, also after the server stopped: then nothing.
        std::lock_guard<std::mutex> w(waiting->lock);
        if (waiting->stopped) return;
        MHD_Connection* c;
        {
            std::lock_guard<std::mutex> g(lock);
            if (answered || conn == nullptr) return;
            res = std::move(r);
            answered = true;
            c = conn;
        }
        // The daemon's thread takes the request up again and queues res.
        MHD_resume_connection(c);
        waiting->deferred.erase(self);
    }
};

namespace {

// Per request: the handler runs on the second call, once the headers are
// in; a deferred one's answer is queued on the call after its resume.
struct RequestState {
    bool handled = false;
    std::shared_ptr<HttpServer::Deferred> deferred;
};

}  // namespace

struct HttpServerAccess {
    static MHD_Result onRequest(void* cls, MHD_Connection* conn, const char* url,
                                const char* method, const char* /*version*/,
                                const char* /*uploadData*/, size_t* uploadSize, void** state) {
        auto* server = static_cast<HttpServer*>(cls);
        if (*state == nullptr) {
            *state = new RequestState();
            ++server->serving_;  // until onCompleted, which every such request gets
            return MHD_YES;
        }
        // A body (of /-/reload, for example) is read and ignored.
        if (*uploadSize != 0) {
            *uploadSize = 0;
            return MHD_YES;
        }
        auto* rs = static_cast<RequestState*>(*state);
        if (rs->handled) {
            // Resumed: the deferred answer is there.
            if (!rs->deferred) return MHD_NO;
            std::lock_guard<std::mutex> g(rs->deferred->lock);
            return queue(conn, rs->deferred->res);
        }
        rs->handled = true;
        HttpRequest req;
        req.method = method;
        req.path = url;
        MHD_get_connection_values_n(
            conn, MHD_GET_ARGUMENT_KIND,
            [](void* cls, MHD_ValueKind, const char* key, size_t keyLen, const char* value,
               size_t valueLen) -> MHD_Result {
                auto* r = static_cast<HttpRequest*>(cls);
                std::string k(key, keyLen), v(value != nullptr ? value : "", value ? valueLen : 0);
                if (k.find('\0') != std::string::npos || v.find('\0') != std::string::npos)
                    r->queryHasNul = true;
                r->query.emplace_back(std::move(k), std::move(v));
                return MHD_YES;
            },
            &req);
        if (const char* t = MHD_lookup_connection_value(conn, MHD_HEADER_KIND,
                                                        "X-Prometheus-Scrape-Timeout-Seconds"))
            req.scrapeTimeoutHeader = t;
        if (const char* e =
                MHD_lookup_connection_value(conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING))
            req.gzip = acceptsGzip(e);
        if (const MHD_ConnectionInfo* info =
                MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD))
            req.clientFd = info->connect_fd;
        // Read here rather than by libmicrohttpd, whose decoder hands the
        // password over as a C string: cut at a NUL, it could pass for a
        // shorter password.
        if (const char* a =
                MHD_lookup_connection_value(conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION))
            req.authGiven = parseBasicCredentials(a, req.authUser, req.authPassword);

        HttpResponse res;
        std::string refused;
        if (server->clientCerts_ && !clientCertificateGood(conn, refused)) {
            logLine(LogLevel::warn, "client certificate refused",
                    {{"path", req.path}, {"err", refused}});
            res.status = 403;
            res.body = "a client certificate signed by the configured CA is required\n";
        } else {
            req.defer = [server, rs, conn]() -> HttpLater {
                auto d = std::make_shared<HttpServer::Deferred>();
                d->conn = conn;
                d->waiting = server->waiting_;
                rs->deferred = d;
                {
                    std::lock_guard<std::mutex> g(d->waiting->lock);
                    d->waiting->deferred.insert(d);
                }
                // Suspended before the work starts, so that its answer can
                // never come before the suspension.
                MHD_suspend_connection(conn);
                return [d](HttpResponse r) { d->answer(std::move(r), d); };
            };
            server->handler_(req, res);
            if (rs->deferred) return MHD_YES;
        }
        return queue(conn, res);
    }

    // The TLS library asks for a client certificate when the server has CAs
    // to trust, but does not require one nor check it: that is done here,
    // before each request is served.
    static bool clientCertificateGood(MHD_Connection* conn, std::string& why) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(conn, MHD_CONNECTION_INFO_GNUTLS_SESSION);
        return verifyClientCertificate(info != nullptr ? info->tls_session : nullptr, why);
    }

    static void onCompleted(void* cls, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
        if (*state == nullptr) return;
        auto* rs = static_cast<RequestState*>(*state);
        if (rs->deferred) {
            // An answer given from now on has no connection to go to.
            std::lock_guard<std::mutex> g(rs->deferred->lock);
            rs->deferred->conn = nullptr;
        }
        delete rs;
        *state = nullptr;
        --static_cast<HttpServer*>(cls)->serving_;
    }
};

bool clientGone(int fd) {
    if (fd < 0) return false;
    struct pollfd p = {fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// listenOn: a listening socket of its own on host (empty: every address,
// IPv6 and IPv4) and port, made here so that a host name, an IPv4 or an IPv6
// address, or every address of both families can be given alike.
static bool listenOn(const std::string& host, int port, int& fd, std::string& error) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG;
    struct addrinfo* found = nullptr;
    std::string portText = std::to_string(port);
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), portText.c_str(), &hints, &found);
    if (rc != 0) {
        error = "cannot resolve listen address '" + host + "': " + gai_strerror(rc);
        return false;
    }
    // Every address: the IPv6 wildcard serves IPv4 too when the system allows.
    struct addrinfo* chosen = found;
    if (host.empty())
        for (struct addrinfo* a = found; a; a = a->ai_next)
            if (a->ai_family == AF_INET6) chosen = a;
    fd = socket(chosen->ai_family, chosen->ai_socktype | SOCK_CLOEXEC, chosen->ai_protocol);
    int on = 1, off = 0;
    if (fd >= 0) {
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (chosen->ai_family == AF_INET6 && host.empty())
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (fd < 0 || bind(fd, chosen->ai_addr, chosen->ai_addrlen) != 0 || listen(fd, 128) != 0) {
        error = "cannot listen on " + (host.empty() ? std::string("*") : host) + ":" + portText +
                ": " + strerror(errno);
        if (fd >= 0) close(fd);
        freeaddrinfo(found);
        return false;
    }
    freeaddrinfo(found);
    return true;
}

// adoptListening: fd, a socket made by someone else (systemd), is served if
// it is a listening stream socket; closed with error otherwise.
static bool adoptListening(int fd, std::string& error) {
    int listening = 0;
    socklen_t len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) {
        error = "the socket passed (descriptor " + std::to_string(fd) +
                ") is not a listening stream socket";
        close(fd);
        return false;
    }
    // Not to be inherited by anything started later.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return true;
}

bool HttpServer::start(const std::string& host, int port, HttpHandler handler, std::string& error,
                       const HttpTls* tls, unsigned perAddress, unsigned connections) {
    stop();
    waiting_ = std::make_shared<Waiting>();
    handler_ = std::move(handler);
    clientCerts_ = tls != nullptr && !tls->trustPem.empty();
    if (tls != nullptr) {
        certPem_ = tls->certPem;
        keyPem_ = tls->keyPem;
        trustPem_ = tls->trustPem;
        priorities_ = tls->priorities;
    }
    int fd = -1;
    if (given_ >= 0) {
        fd = given_;
        given_ = -1;
        if (!adoptListening(fd, error)) return false;
    } else if (!listenOn(host, port, fd, error)) {
        return false;
    }
    struct sockaddr_storage sa;
    socklen_t saLen = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &saLen) == 0)
        port_ = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);

    // TLS options go in an array, given or not; the rest are the same.
    std::vector<MHD_OptionItem> tlsOptions;
    if (tls != nullptr) {
        if (!tls->certFile.empty() && !tls->keyFile.empty()) {
            if (!tlsFilesLoad(tls->certFile, tls->keyFile, error)) {
                close(fd);
                return false;
            }
            tlsOptions.push_back({MHD_OPTION_HTTPS_CERT_CALLBACK, 0, tlsFilesCallback()});
        } else {
            tlsOptions.push_back(
                {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(certPem_.c_str())});
            tlsOptions.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(keyPem_.c_str())});
        }
        if (!priorities_.empty())
            tlsOptions.push_back(
                {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(priorities_.c_str())});
        if (clientCerts_)
            tlsOptions.push_back(
                {MHD_OPTION_HTTPS_MEM_TRUST, 0, const_cast<char*>(trustPem_.c_str())});
    }
    tlsOptions.push_back({MHD_OPTION_END, 0, nullptr});
    // A few threads serve every connection; a deferred answer suspends its
    // connection (which then neither times out nor costs a thread) and
    // resumes it from whichever thread gives the answer. They wait by poll,
    // not epoll: libmicrohttpd's epoll is edge-triggered, and a client's end
    // of the connection that comes with its request (a request cut short,
    // then shutdown) was not seen until the 60 s timeout; poll sees it.
    daemon_ = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ITC |
            MHD_USE_ERROR_LOG | (tls != nullptr ? MHD_USE_TLS : 0),
        0, nullptr, nullptr, &HttpServerAccess::onRequest, this, MHD_OPTION_THREAD_POOL_SIZE,
        kHttpThreads, MHD_OPTION_EXTERNAL_LOGGER, &mhdLog, nullptr, MHD_OPTION_LISTEN_SOCKET, fd,
        MHD_OPTION_CONNECTION_LIMIT, connections, MHD_OPTION_PER_IP_CONNECTION_LIMIT, perAddress,
        MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_STRICT_FOR_CLIENT, 1,
        MHD_OPTION_NOTIFY_COMPLETED, &HttpServerAccess::onCompleted, this, MHD_OPTION_ARRAY,
        tlsOptions.data(), MHD_OPTION_END);
    if (daemon_ == nullptr) {
        error = tls != nullptr ? "cannot start the HTTPS server (the TLS library refused the "
                                 "certificate or key; the log says why)"
                               : "cannot start the HTTP server";
        close(fd);
        return false;
    }
    return true;
}

void HttpServer::quiesce() {
    if (daemon_ == nullptr) return;
    MHD_socket fd = MHD_quiesce_daemon(daemon_);
    if (fd != MHD_INVALID_SOCKET) close(fd);
}

bool HttpServer::drain(long long untilMs) {
    while (serving_.load() > 0) {
        if (vz::monotonicMs() >= untilMs) return false;
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return true;
}

void HttpServer::stop() {
    if (daemon_ != nullptr) {
        // No connection may stay suspended when the daemon stops, and no
        // answer given from now on may reach it.
        {
            std::lock_guard<std::mutex> w(waiting_->lock);
            for (const auto& d : waiting_->deferred) {
                MHD_Connection* c = nullptr;
                {
                    std::lock_guard<std::mutex> g(d->lock);
                    if (!d->answered && d->conn != nullptr) {
                        d->res = HttpResponse();
                        d->res.status = 503;
                        d->res.body = "the exporter is stopping\n";
                        d->answered = true;
                        c = d->conn;
                    }
                }
                if (c != nullptr) MHD_resume_connection(c);
            }
            waiting_->deferred.clear();
            waiting_->stopped = true;
        }
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
    }
}

}  // namespace vzexp
