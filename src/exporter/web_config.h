// The web configuration file (--web.config.file), in the form Prometheus's
// own exporters read:
//
//   tls_server_config:
//     cert_file: server.crt        # both or neither
//     key_file: server.key
//     client_ca_file: clients.crt  # with the client_auth_type below
//     client_auth_type: RequireAndVerifyClientCert
//   basic_auth_users:
//     prometheus: $2y$10$...       # a bcrypt hash
//
// File names are taken from the web configuration file's folder. Without the
// file the exporter serves plain HTTP to everyone.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace vzexp {

struct WebConfig {
    // TLS: certificate (with its chain) and key in PEM, read from the files.
    bool tls = false;
    std::string certFile, keyFile, clientCaFile;  // as resolved
    std::string certPem, keyPem, clientCaPem;
    // Every request needs a client certificate signed by clientCaPem.
    bool requireClientCert = false;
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

// BasicAuth: checks user names and passwords against the users of a web
// configuration, in time that does not tell how much of a password (or
// whether the user name) was right. A bcrypt check costs tens of
// milliseconds by design; a pair found good once is remembered (as a
// SHA-256 digest with its hash, never the password) so that each scrape
// does not pay it again. Safe for several threads.
class BasicAuth {
public:
    // check: true when users is empty (no authentication configured) or user
    // is there and password matches its hash.
    bool check(const std::map<std::string, std::string>& users, const std::string& user,
               const std::string& password);

private:
    std::mutex lock_;
    std::set<std::string> good_;  // digests of hash, user and password
};

// verifyClientCertificate: for a TLS session of libmicrohttpd (a
// gnutls_session_t, from MHD_CONNECTION_INFO_GNUTLS_SESSION): true when the
// client sent a certificate that the server's trusted CAs sign and that is
// valid now; else false with why set.
bool verifyClientCertificate(void* gnutlsSession, std::string& why);

}  // namespace vzexp
