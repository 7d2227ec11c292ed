// A /probe request as a client sends it, through the exporter's HTTP server
// (libmicrohttpd with the exporter's limits) to the query reading and the
// allowed targets: the input is what follows "GET /probe?", the request
// line's end and the headers included when it holds them. The server must
// answer with a status or close, never crash or hang; what the reading
// accepts is a target that can go to the resolver as it is.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "exporter/allowed_targets.h"
#include "exporter/http_server.h"
#include "exporter/log.h"
#include "exporter/probe_query.h"
#include "fuzz_common.h"

namespace {

vzexp::HttpServer* server = nullptr;
std::vector<vzexp::AllowedTarget> allowed;

bool noControl(const std::string& s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return true;
}

void handle(const vzexp::HttpRequest& req, vzexp::HttpResponse& res) {
    vzexp::ProbeQuery q;
    std::string why;
    if (!vzexp::readProbeQuery(req.query, req.queryHasNul, q, why)) {
        FUZZ_CHECK(!why.empty() && noControl(why));
        res.status = 400;
        res.body = why + "\n";
        return;
    }
    FUZZ_CHECK(!req.queryHasNul);
    FUZZ_CHECK(vzexp::targetHostProblem(q.host) == nullptr);
    FUZZ_CHECK(noControl(q.host) &&
               q.host.find_first_of(" ;|&$`'\"<>()\\/*?") == std::string::npos);
    FUZZ_CHECK(q.port >= 1 && q.port <= 65535);
    for (const std::string& m : q.modules)
        FUZZ_CHECK(!m.empty() && m.find(',') == std::string::npos);
    // A resolver that answers every name with one address outside the list.
    vzexp::Resolver outside = [](const std::string&, std::vector<sockaddr_storage>& out,
                                 std::string&) {
        sockaddr_storage sa;
        memset(&sa, 0, sizeof sa);
        sa.ss_family = AF_INET;
        inet_pton(AF_INET, "203.0.113.1", &reinterpret_cast<sockaddr_in&>(sa).sin_addr);
        out.assign(1, sa);
        return true;
    };
    vzexp::TargetDecision d = vzexp::allowTarget(allowed, q.host, q.port, outside);
    FUZZ_CHECK(d.allowed ? d.connectHost == q.host : noControl(d.why));
    res.status = d.allowed ? 200 : 403;
}

// Connects to the server, waiting at most ten seconds. Thousands of short
// connections a minute reuse client ports while the server's side of an
// earlier connection on the same port pair is still in TIME_WAIT; the
// kernel may then drop the first SYN and send it again a second later. A
// blocking connect() waiting for that is ended by libFuzzer's timer signal
// (EINTR), so the wait is made here, by poll(), and survives the signal.
int connectToServer() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    FUZZ_CHECK(fd >= 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(server->port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    int error = rc == 0 ? 0 : errno;
    for (int waited = 0; error == EINPROGRESS || error == EINTR || error == EALREADY;) {
        pollfd p = {fd, POLLOUT, 0};
        int n = poll(&p, 1, 100);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            if (++waited == 100) break;
            continue;
        }
        socklen_t len = sizeof error;
        FUZZ_CHECK(getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0);
    }
    if (error != 0) {
        fprintf(stderr, "fuzz_query: cannot connect to the server: %s\n",
                error == EINPROGRESS ? "no answer in 10 s" : strerror(error));
        abort();
    }
    FUZZ_CHECK(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    signal(SIGPIPE, SIG_IGN);
    vzexp::setLogLevel(vzexp::LogLevel::error);
    for (const char* e : {"agent1", "10.0.0.0/8:5270", "[2001:db8::/32]:5270"}) {
        vzexp::AllowedTarget t;
        std::string why;
        FUZZ_CHECK(vzexp::parseAllowedTarget(e, t, why));
        allowed.push_back(t);
    }
    server = new vzexp::HttpServer();
    std::string error;
    if (!server->start("127.0.0.1", 0, handle, error)) {
        fprintf(stderr, "fuzz_query: %s\n", error.c_str());
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string request = "GET /probe?" + std::string(reinterpret_cast<const char*>(data), size);
    if (request.find("\r\n\r\n") == std::string::npos)
        request += " HTTP/1.1\r\nHost: fuzz\r\nConnection: close\r\n\r\n";
    int fd = connectToServer();
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Nothing more comes: a request cut short is the server's to end.
    shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[4096];
    bool closed = false;
    for (int waited = 0; waited < 100 && !closed;) {
        pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, 100);
        if (n == 0 || (n < 0 && errno == EINTR)) {
            waited += n == 0;
            continue;
        }
        ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
            closed = true;
            break;
        }
        answer.append(buf, static_cast<size_t>(got));
    }
    close(fd);
    // An answer, when there is one, is an HTTP status line; ten seconds
    // without the end would be a server held by one request.
    FUZZ_CHECK(closed);
    FUZZ_CHECK(answer.empty() || answer.rfind("HTTP/1.", 0) == 0);
    return 0;
}
