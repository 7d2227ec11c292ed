// The web configuration file (--web.config.file), in the form Prometheus's
// own exporters read:
//
//   tls_server_config:
//     cert_file: server.crt        # both or neither
//     key_file: server.key
//     client_ca_file: clients.crt  # with the client_auth_type below
//     client_auth_type: RequireAndVerifyClientCert
//     min_version: TLS12           # TLS10 .. TLS13, and max_version
//     cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, ...]
//     curve_preferences: [X25519, CurveP256]
//     prefer_server_cipher_suites: true
//   http_server_config:
//     headers:                     # added to every answer
//       Strict-Transport-Security: max-age=31536000
//   basic_auth_users:
//     prometheus: $2y$10$...       # a bcrypt hash
//
// The TLS keys become a GnuTLS priority string. GnuTLS takes key exchanges
// and ciphers apart, not whole suites, and its cipher list binds TLS 1.3 too:
// a cipher_suites list that it cannot follow exactly is refused at load.
//
// File names are taken from the web configuration file's folder. Without the
// file the exporter serves plain HTTP to everyone.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vzexp {

struct WebConfig {
    // TLS: certificate (with its chain) and key in PEM, read from the files.
    bool tls = false;
    std::string certFile, keyFile, clientCaFile;  // as resolved
    std::string certPem, keyPem, clientCaPem;
    // Every request needs a client certificate signed by clientCaPem.
    bool requireClientCert = false;
    // The GnuTLS priority string of min_version .. prefer_server_cipher_suites;
    // empty: the library's default.
    std::string priorities;
    // http_server_config.headers, in the file's order.
    std::vector<std::pair<std::string, std::string>> headers;
    // User name -> bcrypt hash; empty: no basic authentication.
    std::map<std::string, std::string> users;
};

// parseWebConfig: reads the YAML text of the file named fileName into out,
// file names resolved against baseDir (not read). True, or false with error
// holding one line "FILE:LINE: KEY: what is wrong".
bool parseWebConfig(const std::string& text, const std::string& fileName,
                    const std::string& baseDir, WebConfig& out, std::string& error);

// loadWebConfig: parseWebConfig on the file at path, then reads the files it
// names and checks them: a certificate and a private key that belong
// together, CA certificates. The same one-line errors, naming the key and
// the file ("FILE:LINE: tls_server_config.key_file: KEYFILE: ...").
bool loadWebConfig(const std::string& path, WebConfig& out, std::string& error);

// bcryptHashProblem: nullptr when hash is a bcrypt hash the system's crypt
// library reads ($2a$, $2b$, $2y$), else the words for what is wrong.
const char* bcryptHashProblem(const std::string& hash);

// parseBasicCredentials: the user name and password of an Authorization
// header value "Basic BASE64(USER:PASSWORD)" (the scheme in any case). The
// password is everything after the first ':', NUL bytes included, so that a
// check sees the whole of it. False for any other scheme, for base64 that is
// not exactly that (bad characters, bad length or padding), or without ':'.
bool parseBasicCredentials(const std::string& header, std::string& user, std::string& password);

// BasicAuth: checks user names and passwords against the users of a web
// configuration, in time that does not tell how much of a password (or
// whether the user name) was right. A bcrypt check costs tens of
// milliseconds by design, so:
// - a pair found good, and a pair found wrong, is remembered (as a SHA-256
//   digest with its hash, never the password): a scrape does not pay again,
//   and neither does a client that repeats a wrong password;
// - at most kChecksAtOnce bcrypt checks run at once; the others wait for a
//   turn, kCheckWaitMs at most, then the request is answered "busy". A pair
//   that another request is checking now waits for that outcome instead.
// So a client that sends new wrong passwords as fast as it can takes a few
// cores' worth of bcrypt at most, and a remembered pair passes at once
// meanwhile. Safe for several threads.
class BasicAuth {
public:
    enum class Verdict { pass, fail, busy };
    static constexpr int kChecksAtOnce = 2;
    static constexpr long long kCheckWaitMs = 5000;
    // The bcrypt comparison: true when password matches hash. Tests give
    // one that blocks, to see the bound at work; the default asks crypt.
    using Verifier = std::function<bool(const std::string& password, const std::string& hash)>;

    // waitMs: how long a check waits for its turn (tests wait less).
    explicit BasicAuth(Verifier verifier = nullptr, long long waitMs = kCheckWaitMs);
    // check: pass when users is empty (no authentication configured) or user
    // is there and password matches its hash; fail otherwise; busy when no
    // turn to check came within kCheckWaitMs.
    Verdict check(const std::map<std::string, std::string>& users, const std::string& user,
                  const std::string& password);
    // settled: true with v set when check would answer at once, without a
    // bcrypt comparison or a wait (no users, or the pair is remembered).
    bool settled(const std::map<std::string, std::string>& users, const std::string& user,
                 const std::string& password, Verdict& v);

private:
    // The digest that remembers the pair (empty when none could be made),
    // and whether the name is known.
    static std::string digestOf(const std::map<std::string, std::string>& users,
                                const std::string& user, const std::string& password, bool& known,
                                const std::string*& hash);
    Verifier verifier_;
    long long waitMs_;
    std::mutex lock_;
    std::condition_variable turn_;    // a check ended
    int running_ = 0;                 // bcrypt checks under way
    std::set<std::string> checking_;  // the digests they check
    std::set<std::string> good_;      // digests of hash, user and password
    std::set<std::string> wrong_;     // the same, of pairs that failed
};

// verifyClientCertificate: for a TLS session of libmicrohttpd (a
// gnutls_session_t, from MHD_CONNECTION_INFO_GNUTLS_SESSION): true when the
// client sent a certificate that the server's trusted CAs sign and that is
// valid now; else false with why set.
bool verifyClientCertificate(void* gnutlsSession, std::string& why);

}  // namespace vzexp
