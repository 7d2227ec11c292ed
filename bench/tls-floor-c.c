/* tls-floor-c: the floor of bench/tls-floor.cpp written in plain C and linked
 * with OpenSSL alone (no libstdc++, no libxml2), so that what the C++
 * run-time costs at start-up shows in the whole-run table too.
 *
 *   tls-floor-c HOST:PORT USER MIB:VAR MIB:VAR
 *
 * The same work as tls-floor: the key+certificate file ("voduzazed.pem") and
 * the CA file ("lanternfield.pem") from the working folder, the client
 * context's settings (version-flexible method, security level 0, peer
 * verified against the CA file, no session cache), TCP_NODELAY, the run's two
 * requests (the two variables, then core:sysUpTime) as prepared bytes --
 * byte for byte the documents voduzazed sends, header and body in one write --
 * and each reply read whole. Exit 0 when both replies arrived, 1 otherwise.
 */
#define _POSIX_C_SOURCE 200809L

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

enum { kHeaderSize = 32, kMaxRequest = 8192 };

/* Appends text to buf (capacity kMaxRequest); returns 0 when it does not fit. */
static int append(char* buf, size_t* len, const char* text, size_t n) {
    if (*len + n >= kMaxRequest) return 0;
    memcpy(buf + *len, text, n);
    *len += n;
    buf[*len] = '\0';
    return 1;
}

static int appends(char* buf, size_t* len, const char* text) {
    return append(buf, len, text, strlen(text));
}

/* One framed GetRequest: the 32-byte header (version "1", body length, user
 * name; every field NUL-padded) followed by the document, byte for byte as
 * the client's encoder writes it. Returns the total length, 0 on overflow. */
static size_t frame_request(char* out, long long id, const char* user, const char* const* names,
                            int count) {
    char body[kMaxRequest];
    size_t n = 0;
    char idtext[64];
    snprintf(idtext, sizeof idtext, "%lld", id);
    int ok = appends(body, &n, "<?xml version=\"1.0\" encoding='US-ASCII' ?>\n<!DOCTYPE zeq>\n") &&
             appends(body, &n, "<zeq message-id=\"") && appends(body, &n, idtext) &&
             appends(body, &n,
                     "\">\n<GetRequest>\n<error-status>noError</error-status>\n"
                     "<error-index>0</error-index>\n<variableList>\n");
    for (int i = 0; ok && i < count; ++i) {
        const char* colon = strrchr(names[i], ':');
        size_t miblen = colon ? (size_t)(colon - names[i]) : strlen(names[i]);
        const char* obj = colon ? colon + 1 : "";
        ok = appends(body, &n, "<variable>\n<varname><mib>") &&
             append(body, &n, names[i], miblen) && appends(body, &n, "</mib><object>") &&
             appends(body, &n, obj) &&
             appends(body, &n,
                     "</object><key/></varname>\n<varvalue vartype=\"nullSyntax\"/>\n"
                     "</variable>\n");
    }
    ok = ok && appends(body, &n, "</variableList>\n</GetRequest>\n</zeq>\n");
    if (!ok || n + kHeaderSize > kMaxRequest) return 0;
    memset(out, 0, kHeaderSize);
    out[0] = '1';
    snprintf(out + 4, 12, "%zu", n);
    strncpy(out + 16, user[0] != '\0' ? user : "zeqUser", 15);
    memcpy(out + kHeaderSize, body, n);
    return n + kHeaderSize;
}

static int read_full(SSL* ssl, char* buf, int len) {
    for (int got = 0; got < len;) {
        int n = SSL_read(ssl, buf + got, len - got);
        if (n <= 0) return 0;
        got += n;
    }
    return 1;
}

/* Sends one request and reads its reply whole, header and body. */
static int exchange(SSL* ssl, const char* request, size_t len) {
    if (SSL_write(ssl, request, (int)len) <= 0) return 0;
    char hdr[kHeaderSize + 1];
    if (!read_full(ssl, hdr, kHeaderSize)) return 0;
    hdr[kHeaderSize] = '\0';
    hdr[15] = '\0';
    long body_len = strtol(hdr + 4, NULL, 10);
    if (hdr[0] != '1' || body_len <= 0 || body_len > 100000000) return 0;
    char* body = malloc((size_t)body_len);
    if (body == NULL) return 0;
    int ok = read_full(ssl, body, (int)body_len);
    free(body);
    return ok;
}

static int resolve(const char* host, struct in_addr* out) {
    if (inet_pton(AF_INET, host, out) == 1) return 1;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = NULL;
    if (getaddrinfo(host, NULL, &hints, &res) != 0 || res == NULL) return 0;
    *out = ((struct sockaddr_in*)res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s HOST:PORT USER MIB:VAR MIB:VAR\n", argv[0]);
        return 2;
    }
    char host[256];
    snprintf(host, sizeof host, "%s", argv[1]);
    int port = 5270;
    char* colon = strchr(host, ':');
    if (colon != NULL) {
        port = atoi(colon + 1);
        *colon = '\0';
    }
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((unsigned short)port);
    if (!resolve(host, &addr.sin_addr)) {
        fprintf(stderr, "tls-floor-c: cannot resolve %s\n", host);
        return 1;
    }

    /* The run's two requests, prepared before any network work. */
    static char first[kMaxRequest], second[kMaxRequest];
    long long id = (long long)time(NULL);
    const char* vars[2] = {argv[3], argv[4]};
    const char* uptime[1] = {"core:sysUpTime"};
    size_t first_len = frame_request(first, id, argv[2], vars, 2);
    size_t second_len = frame_request(second, id, argv[2], uptime, 1);
    if (first_len == 0 || second_len == 0) {
        fprintf(stderr, "tls-floor-c: request too long\n");
        return 1;
    }

    SSL_CTX* c = SSL_CTX_new(TLS_method());
    if (c == NULL) return 1;
    SSL_CTX_set_security_level(c, 0);
    if (SSL_CTX_use_certificate_chain_file(c, "voduzazed.pem") < 1 ||
        SSL_CTX_use_PrivateKey_file(c, "voduzazed.pem", SSL_FILETYPE_PEM) < 1 ||
        SSL_CTX_load_verify_locations(c, "lanternfield.pem", NULL) < 1) {
        fprintf(stderr, "tls-floor-c: cannot load voduzazed.pem or lanternfield.pem\n");
        ERR_print_errors_fp(stderr);
        SSL_CTX_free(c);
        return 1;
    }
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, NULL);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);

    int rc = 1;
    SSL* ssl = NULL;
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) goto out;
    int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(sock, (struct sockaddr*)&addr, sizeof addr) < 0) {
        perror("tls-floor-c: connect");
        goto out;
    }
    ssl = SSL_new(c);
    if (ssl == NULL || SSL_set_fd(ssl, sock) < 1 || SSL_connect(ssl) < 1 ||
        SSL_get_verify_result(ssl) != X509_V_OK) {
        fprintf(stderr, "tls-floor-c: handshake failed\n");
        ERR_print_errors_fp(stderr);
        goto out;
    }
    if (!exchange(ssl, first, first_len) || !exchange(ssl, second, second_len)) {
        fprintf(stderr, "tls-floor-c: exchange failed\n");
        goto out;
    }
    rc = 0;
out:
    SSL_free(ssl);
    if (sock >= 0) close(sock);
    SSL_CTX_free(c);
    return rc;
}
