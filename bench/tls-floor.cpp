// tls-floor: the least that any client of the ZEQ protocol must do in one
// poll, as a yardstick for voduzazed's whole run.
//
//   tls-floor HOST:PORT USER MIB:VAR MIB:VAR
//
// It loads the same key+certificate file ("voduzazed.pem") and CA file
// ("lanternfield.pem") from the working folder with the same TLS settings as
// voduzazed's client context, connects, shakes hands with the agent, sends the
// two requests of a run (the two variables, then core:sysUpTime) as prepared
// bytes -- the very documents voduzazed sends -- and reads each reply whole.
// No codec, no report: exit 0 when both replies arrived, 1 otherwise.
//
// Built a second time as tls-floor-xml (TLS_FLOOR_PARSE_XML), which also
// parses each reply with libxml2 as the decoder does, so the cost of that
// one library, loading and parsing, can be told apart from the rest.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>

#ifdef TLS_FLOOR_PARSE_XML
#include <libxml/parser.h>
#endif

namespace {

struct SslCtxFree {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
    void operator()(SSL* p) const { SSL_free(p); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

const int kHeaderSize = 32;

// One GetRequest document, byte for byte as the client's encoder writes it.
std::string getRequest(long long messageId, const char* const* names, int count) {
    std::string doc = "<?xml version=\"1.0\" encoding='US-ASCII' ?>\n<!DOCTYPE zeq>\n";
    doc += "<zeq message-id=\"" + std::to_string(messageId) + "\">\n";
    doc += "<GetRequest>\n<error-status>noError</error-status>\n<error-index>0</error-index>\n";
    doc += "<variableList>\n";
    for (int i = 0; i < count; ++i) {
        std::string name = names[i];
        size_t colon = name.rfind(':');
        std::string mib = colon == std::string::npos ? name : name.substr(0, colon);
        std::string obj = colon == std::string::npos ? "" : name.substr(colon + 1);
        doc += "<variable>\n<varname><mib>" + mib + "</mib><object>" + obj +
               "</object><key/></varname>\n<varvalue vartype=\"nullSyntax\"/>\n</variable>\n";
    }
    doc += "</variableList>\n</GetRequest>\n</zeq>\n";
    return doc;
}

// Header (version "1", body length, user name; every field NUL-padded) and
// body as one buffer, so that a request costs one TLS record and one write.
std::string frame(const std::string& body, const char* user) {
    char hdr[kHeaderSize];
    memset(hdr, 0, sizeof hdr);
    hdr[0] = '1';
    snprintf(hdr + 4, 12, "%zu", body.size());
    strncpy(hdr + 16, user[0] != '\0' ? user : "zeqUser", 15);
    return std::string(hdr, sizeof hdr) + body;
}

bool readFull(SSL* ssl, char* buf, int len) {
    for (int got = 0; got < len;) {
        int n = SSL_read(ssl, buf + got, len - got);
        if (n <= 0) return false;
        got += n;
    }
    return true;
}

bool exchange(SSL* ssl, const std::string& request, std::string& body) {
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0) return false;
    char hdr[kHeaderSize + 1];
    if (!readFull(ssl, hdr, kHeaderSize)) return false;
    hdr[kHeaderSize] = '\0';
    hdr[15] = '\0';
    long len = strtol(hdr + 4, nullptr, 10);
    if (hdr[0] != '1' || len <= 0 || len > 100000000) return false;
    body.resize(static_cast<size_t>(len));
    if (!readFull(ssl, body.data(), static_cast<int>(len))) return false;
#ifdef TLS_FLOOR_PARSE_XML
    xmlDocPtr doc = xmlReadMemory(body.data(), static_cast<int>(len), nullptr, nullptr,
                                  XML_PARSE_NONET);
    if (doc == nullptr) return false;
    xmlFreeDoc(doc);
#endif
    return true;
}

bool resolve(const char* host, in_addr* out) {
    if (inet_pton(AF_INET, host, out) == 1) return true;
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return false;
    *out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s HOST:PORT USER MIB:VAR MIB:VAR\n", argv[0]);
        return 2;
    }
    std::string host = argv[1];
    int port = 5270;
    size_t colon = host.find(':');
    if (colon != std::string::npos) {
        port = atoi(host.c_str() + colon + 1);
        host.resize(colon);
    }
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (!resolve(host.c_str(), &addr.sin_addr)) {
        fprintf(stderr, "tls-floor: cannot resolve %s\n", host.c_str());
        return 1;
    }

    // The run's two requests, prepared before any network work.
    long long id = static_cast<long long>(time(nullptr));
    const char* vars[2] = {argv[3], argv[4]};
    const char* uptime[1] = {"core:sysUpTime"};
    std::string first = frame(getRequest(id, vars, 2), argv[2]);
    std::string second = frame(getRequest(id, uptime, 1), argv[2]);

    // The client context's settings: version-flexible method, security level
    // 0 (the client certificate is 1024-bit SHA-1), own certificate and key
    // from one file, the peer verified against the CA file, no session cache.
    SslCtxPtr c(SSL_CTX_new(TLS_method()));
    if (!c) return 1;
    SSL_CTX_set_security_level(c.get(), 0);
    if (SSL_CTX_use_certificate_chain_file(c.get(), "voduzazed.pem") < 1 ||
        SSL_CTX_use_PrivateKey_file(c.get(), "voduzazed.pem", SSL_FILETYPE_PEM) < 1 ||
        SSL_CTX_load_verify_locations(c.get(), "lanternfield.pem", nullptr) < 1) {
        fprintf(stderr, "tls-floor: cannot load voduzazed.pem or lanternfield.pem\n");
        ERR_print_errors_fp(stderr);
        return 1;
    }
    SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(c.get(), SSL_SESS_CACHE_OFF);

    Fd sock(socket(AF_INET, SOCK_STREAM, 0));
    if (sock.get() < 0) return 1;
    int one = 1;
    setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        perror("tls-floor: connect");
        return 1;
    }
    SslPtr ssl(SSL_new(c.get()));
    if (!ssl || SSL_set_fd(ssl.get(), sock.get()) < 1 || SSL_connect(ssl.get()) < 1 ||
        SSL_get_verify_result(ssl.get()) != X509_V_OK) {
        fprintf(stderr, "tls-floor: handshake failed\n");
        ERR_print_errors_fp(stderr);
        return 1;
    }

    std::string reply;
    if (!exchange(ssl.get(), first, reply) || !exchange(ssl.get(), second, reply)) {
        fprintf(stderr, "tls-floor: exchange failed\n");
        return 1;
    }
    return 0;
}
