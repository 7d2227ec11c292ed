#include "exporter/http_server.h"

#include <errno.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vzexp {

namespace {

// Limits of the HTTP side: connections at once (each may hold a thread for
// one scrape) and how long an idle connection is kept.
constexpr unsigned kConnectionLimit = 256;
constexpr unsigned kConnectionTimeoutSeconds = 60;

// Per request: the handler runs on the second call, once the headers are in.
struct RequestState {
    bool started = false;
};

}  // namespace

struct HttpServerAccess {
    static MHD_Result onRequest(void* cls, MHD_Connection* conn, const char* url,
                                const char* method, const char* /*version*/,
                                const char* /*uploadData*/, size_t* uploadSize, void** state) {
        auto* server = static_cast<HttpServer*>(cls);
        if (*state == nullptr) {
            *state = new RequestState();
            return MHD_YES;
        }
        // A body (of /-/reload, for example) is read and ignored.
        if (*uploadSize != 0) {
            *uploadSize = 0;
            return MHD_YES;
        }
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
        if (const MHD_ConnectionInfo* info =
                MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD))
            req.clientFd = info->connect_fd;

        HttpResponse res;
        server->handler_(req, res);
        MHD_Response* response = MHD_create_response_from_buffer(res.body.size(), res.body.data(),
                                                                 MHD_RESPMEM_MUST_COPY);
        if (response == nullptr) return MHD_NO;
        MHD_add_response_header(response, "Content-Type", res.contentType.c_str());
        for (const auto& [k, v] : res.headers)
            MHD_add_response_header(response, k.c_str(), v.c_str());
        MHD_Result r = MHD_queue_response(conn, static_cast<unsigned>(res.status), response);
        MHD_destroy_response(response);
        return r;
    }

    static void onCompleted(void* /*cls*/, MHD_Connection*, void** state,
                            MHD_RequestTerminationCode) {
        delete static_cast<RequestState*>(*state);
        *state = nullptr;
    }
};

bool clientGone(int fd) {
    if (fd < 0) return false;
    struct pollfd p = {fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool HttpServer::start(const std::string& host, int port, HttpHandler handler, std::string& error) {
    stop();
    handler_ = std::move(handler);
    // The listening socket is made here, so that a host name, an IPv4 or an
    // IPv6 address, or every address of both families can be given alike.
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
    int fd = socket(chosen->ai_family, chosen->ai_socktype | SOCK_CLOEXEC, chosen->ai_protocol);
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
    struct sockaddr_storage sa;
    socklen_t saLen = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &saLen) == 0)
        port_ = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);

    daemon_ = MHD_start_daemon(MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD |
                                   MHD_USE_POLL | MHD_USE_ITC | MHD_USE_ERROR_LOG,
                               0, nullptr, nullptr, &HttpServerAccess::onRequest, this,
                               MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT,
                               kConnectionLimit, MHD_OPTION_CONNECTION_TIMEOUT,
                               kConnectionTimeoutSeconds, MHD_OPTION_NOTIFY_COMPLETED,
                               &HttpServerAccess::onCompleted, nullptr, MHD_OPTION_END);
    if (daemon_ == nullptr) {
        error = "cannot start the HTTP server";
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

void HttpServer::stop() {
    if (daemon_ != nullptr) {
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
    }
}

}  // namespace vzexp
