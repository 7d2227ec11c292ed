// When certificates end: the agent's, read once at the handshake of a kept
// session, and the exporter's own and its CA's, read when the credentials
// are loaded.
#pragma once

#include <string>

typedef struct ssl_st SSL;
typedef struct x509_st X509;
typedef struct ssl_ctx_st SSL_CTX;

namespace vzexp {

// certNotAfter: the end of cert's validity in seconds since the epoch; 0
// when cert is null or its time cannot be read.
long long certNotAfter(const X509* cert);
// peerNotAfter: certNotAfter of the peer's certificate on ssl; 0 without one.
long long peerNotAfter(SSL* ssl);
// ownNotAfter: certNotAfter of the certificate ctx presents; 0 without one.
long long ownNotAfter(SSL_CTX* ctx);

// checkCaFile: reads the CA file path (lanternfield.pem): true when it holds
// a certificate and a private key, with notAfter the certificate's end;
// otherwise false and error one line ("PATH: what is wrong").
bool checkCaFile(const std::string& path, long long& notAfter, std::string& error);

}  // namespace vzexp
