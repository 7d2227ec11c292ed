// A small TLS server inside the test process for the session tests: it
// accepts loopback connections, requires and verifies the client's
// certificate, and runs a handler that reads requests and answers with
// prepared bytes, so that every reply the client sees is exactly known.
// Header-only: each test program is one translation unit.
#ifndef TESTS_TLS_SERVER_H
#define TESTS_TLS_SERVER_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ssl/ssl_utils.h"
#include "testutil.h"
#include "zeq/zeq_session.h"

namespace tlstest {

// Every wait in these tests ends after this long.
constexpr int kWaitSeconds = 10;

inline u_int loopback() {
    return inet_addr("127.0.0.1");
}

// ---- The client's side: one lab CA and the process-wide TLS context --------

// Makes the lab CA (with an untrusted second CA) in a temporary folder, moves
// into it and starts the TLS layer there, which makes the client's key and
// certificate. Once per test program, before the first test.
class ClientTls : public ::testing::Environment {
public:
    void SetUp() override {
        // A peer that goes away must fail a write, not end the test program.
        signal(SIGPIPE, SIG_IGN);
        oldCwd_ = std::filesystem::current_path().string();
        dir_ = std::make_unique<testutil::TempDir>();
        if (!testutil::makeCa(dir_->path(), true)) return;
        if (chdir(dir_->path().c_str()) != 0) return;
        char fqdn[512];
        if (get_fqdn(fqdn, sizeof fqdn - 1) < 0) snprintf(fqdn, sizeof fqdn, "localhost");
        ready = init_ssl_stuff(fqdn, "voduzazed.pem", "voduzazed.csr") > 0 && ctx != nullptr;
    }
    void TearDown() override {
        if (chdir(oldCwd_.c_str()) != 0) return;
        dir_.reset();
    }
    static inline bool ready = false;

private:
    std::string oldCwd_;
    std::unique_ptr<testutil::TempDir> dir_;
};

inline ::testing::Environment* const kClientTls =
    ::testing::AddGlobalTestEnvironment(new ClientTls);

inline std::string labFile(const std::string& name) {
    return std::filesystem::current_path().string() + "/" + name;
}

// Bounds the client's blocking reads and writes, so that a server that
// misbehaves fails the test instead of hanging it.
inline void boundIo(zeqSession_t* s) {
    if (s == nullptr || s->sockfd < 0) return;
    timeval tv{kWaitSeconds, 0};
    setsockopt(s->sockfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s->sockfd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// ---- Wire bytes ---------------------------------------------------------------

// A raw 32-byte header: each text NUL-padded into its field (cut to fit).
inline std::string header(const std::string& version, const std::string& lenText,
                          const std::string& user) {
    std::string h(32, '\0');
    h.replace(0, std::min<size_t>(version.size(), 4), version.substr(0, 4));
    h.replace(4, std::min<size_t>(lenText.size(), 12), lenText.substr(0, 12));
    h.replace(16, std::min<size_t>(user.size(), 16), user.substr(0, 16));
    return h;
}

inline std::string frame(const std::string& body, const std::string& user = "agent") {
    return header("1", std::to_string(body.size()), user) + body;
}

// A reply document in the protocol's format.
struct Value {
    std::string syntax;
    std::string text;
};

inline std::string document(const std::string& type, const std::string& status,
                            const std::vector<Value>& values, long long id = 1) {
    std::string d = "<?xml version=\"1.0\" encoding='US-ASCII' ?>\n<!DOCTYPE zeq>\n";
    d += "<zeq message-id=\"" + std::to_string(id) + "\">\n<" + type + ">\n";
    d += "<error-status>" + status + "</error-status>\n<error-index>0</error-index>\n";
    d += "<variableList>\n";
    for (const auto& v : values) {
        d += "<variable>\n<varname><mib>core</mib><object>x</object><key/></varname>\n";
        d += "<varvalue vartype=\"" + v.syntax + "\">" + v.text + "</varvalue>\n</variable>\n";
    }
    d += "</variableList>\n</" + type + ">\n</zeq>\n";
    return d;
}

// ---- Server-side I/O, used inside handlers --------------------------------------

inline bool readExact(SSL* ssl, size_t n, std::string* out) {
    out->assign(n, '\0');
    size_t got = 0;
    while (got < n) {
        int r =
            SSL_read(ssl, out->data() + got, static_cast<int>(std::min<size_t>(n - got, 1 << 20)));
        if (r <= 0) {
            out->resize(got);
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

// One framed message: its raw header and its body.
inline bool readMessage(SSL* ssl, std::string* hdr, std::string* body) {
    if (!readExact(ssl, 32, hdr)) return false;
    std::string lenText(hdr->data() + 4, 12);
    long len = atol(lenText.c_str());
    if (len < 0 || len > (1 << 26)) return false;
    return readExact(ssl, static_cast<size_t>(len), body);
}

inline bool writeAll(SSL* ssl, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        int w = SSL_write(ssl, bytes.data() + done,
                          static_cast<int>(std::min<size_t>(bytes.size() - done, 1 << 20)));
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// Waits until the client closes (or the bounded read gives up).
inline void waitClose(SSL* ssl) {
    char buf[256];
    while (SSL_read(ssl, buf, sizeof buf) > 0) {
    }
}

// ---- The server ---------------------------------------------------------------------

class TlsServer {
public:
    using Handler = std::function<void(SSL*)>;

    TlsServer() = default;
    ~TlsServer() { join(); }
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    // Listens on 127.0.0.1 (on ::1 with ipv6) with an ephemeral port and
    // serves `connections` connections one after the other with `handler`.
    // With untrusted, it presents the certificate of the CA that the client
    // does not trust.
    bool start(Handler handler, bool untrusted = false, int connections = 1, bool ipv6 = false) {
        sctx_.reset(SSL_CTX_new(TLS_server_method()));
        if (!sctx_) return false;
        // The client's certificate is 1024-bit RSA signed with SHA-1, which
        // every higher security level refuses.
        SSL_CTX_set_security_level(sctx_.get(), 0);
        // No session tickets: a client that only sends would leave them
        // unread, and closing with unread data resets the connection, which
        // can drop what the client sent last before this side has read it.
        SSL_CTX_set_num_tickets(sctx_.get(), 0);
        std::string cert = labFile(untrusted ? "untrusted-agent-cert.pem" : "agent-cert.pem");
        std::string key = labFile(untrusted ? "untrusted-agent-key.pem" : "agent-key.pem");
        if (SSL_CTX_use_certificate_chain_file(sctx_.get(), cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(sctx_.get(), key.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_load_verify_locations(sctx_.get(), labFile(ZEQ_CA_FILE).c_str(), nullptr) != 1)
            return false;
        SSL_CTX_set_verify(sctx_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        listenFd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        sockaddr_storage ss{};
        socklen_t len;
        if (ipv6) {
            auto* sa6 = reinterpret_cast<sockaddr_in6*>(&ss);
            sa6->sin6_family = AF_INET6;
            sa6->sin6_addr = in6addr_loopback;
            len = sizeof *sa6;
        } else {
            auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
            sa->sin_family = AF_INET;
            sa->sin_addr.s_addr = loopback();
            len = sizeof *sa;
        }
        if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
            listen(listenFd_, 8) != 0 ||
            getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
            return false;
        port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        thread_ = std::thread([this, handler, connections] { run(handler, connections); });
        return true;
    }

    // Host byte order; the session wants htons() of it.
    u_short port() const { return port_; }
    int handshakes() const { return handshakes_; }
    bool sawClientCertificate() const { return clientCert_; }

    void join() {
        if (thread_.joinable()) thread_.join();
        if (listenFd_ >= 0) close(listenFd_);
        listenFd_ = -1;
    }

private:
    struct CtxFree {
        void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
    };

    void run(const Handler& handler, int connections) {
        for (int i = 0; i < connections; ++i) {
            pollfd p{listenFd_, POLLIN, 0};
            if (poll(&p, 1, kWaitSeconds * 1000) <= 0) break;
            int fd = accept(listenFd_, nullptr, nullptr);
            if (fd < 0) break;
            timeval tv{kWaitSeconds, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            SSL* ssl = SSL_new(sctx_.get());
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                ++handshakes_;
                if (SSL_get0_peer_certificate(ssl) != nullptr) clientCert_ = true;
                handler(ssl);
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            close(fd);
            ERR_clear_error();
        }
        // Closing the listener resets connections nobody accepted, so a
        // client stuck in its handshake fails instead of waiting forever.
        shutdown(listenFd_, SHUT_RDWR);
    }

    std::unique_ptr<SSL_CTX, CtxFree> sctx_;
    int listenFd_ = -1;
    u_short port_ = 0;
    std::thread thread_;
    std::atomic<int> handshakes_{0};
    std::atomic<bool> clientCert_{false};
};

// ---- Counters -------------------------------------------------------------------------

constexpr int kStatsFields = sizeof(zeqStats_t) / sizeof(uint64_t);
static_assert(kStatsFields == 33);

inline const char* statsFieldName(int i) {
    static const char* const names[kStatsFields] = {
        "inMessages",     "inXmlParseErrs", "inErrors",        "inNoSuchNames",   "inBadValues",
        "inTotalReqVars", "inSessions",     "inBytes",         "inAuthenErrors",  "inGets",
        "inSets",         "inResponses",    "inTraps",         "inSelects",       "inInserts",
        "inDeletes",      "inUpdates",      "inInformation",   "outMessages",     "outSessions",
        "outBytes",       "outErrors",      "outAuthenErrors", "outTotalReqVars", "outGets",
        "outSets",        "outResponses",   "outTraps",        "outSelects",      "outInserts",
        "outDeletes",     "outUpdates",     "outInformation"};
    return names[i];
}

// What changed in zeqStats since `before`, compared with `want`; the text
// names every field that differs (empty when all agree).
inline std::string statsChange(const zeqStats_t& before, const zeqStats_t& want) {
    uint64_t b[kStatsFields], n[kStatsFields], w[kStatsFields];
    memcpy(b, &before, sizeof b);
    memcpy(n, &zeqStats, sizeof n);
    memcpy(w, &want, sizeof w);
    std::string diff;
    for (int i = 0; i < kStatsFields; ++i) {
        if (n[i] - b[i] != w[i])
            diff += std::string(statsFieldName(i)) + " +" + std::to_string(n[i] - b[i]) +
                    " (want +" + std::to_string(w[i]) + ") ";
    }
    return diff;
}

// Number of open descriptors of this process.
inline int openDescriptors() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

}  // namespace tlstest

#endif
