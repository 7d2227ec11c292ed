// The peer certificate check made after every handshake, and the causes of
// failed TLS calls in the library's own words.
#include <errno.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <string.h>

#include "internal/diag.h"
#include "ssl/ssl_internal.h"
#include "ssl/ssl_utils.h"
#include "zeq/zeq_session.h"

using vz::tls::X509Ptr;

// ---- Peer certificate check --------------------------------------------------

int check_certificate(struct zeqSession* sp) {
    if (sp == nullptr || sp->ssl == nullptr) return -1;
    if (SSL_get_verify_result(sp->ssl) != X509_V_OK) {
        vz::diagf("Certificate does not verify\n");
        return -1;
    }
    X509Ptr peer(SSL_get1_peer_certificate(sp->ssl));
    if (!peer) return 0;
    if (X509_get_ext_count(peer.get()) <= 0)
        vz::diagf("check_certificate: peer cert didnt have extensions\n");
    sp->flags |= ZEQ_SESSION_AUTHENTICATED;
    return 1;
}

// ---- Causes of TLS failures ----------------------------------------------------

namespace {

// The alerts by which a peer says that our certificate is the problem. The
// library files a received alert as reason SSL_AD_REASON_OFFSET + its code.
bool is_certificate_alert(int alert) {
    switch (alert) {
        case SSL_AD_BAD_CERTIFICATE:
        case SSL_AD_UNSUPPORTED_CERTIFICATE:
        case SSL_AD_CERTIFICATE_REVOKED:
        case SSL_AD_CERTIFICATE_EXPIRED:
        case SSL_AD_CERTIFICATE_UNKNOWN:
        case SSL_AD_UNKNOWN_CA:
        case SSL_AD_ACCESS_DENIED:
        case SSL_AD_CERTIFICATE_REQUIRED:
            return true;
        default:
            return false;
    }
}

}  // namespace

int describe_tls_failure(SSL* ssl, int ret, char* buf, int len) {
    int saved_errno = errno;
    if (buf == nullptr || len < 1) {
        ERR_clear_error();
        return TLS_FAILURE_NONE;
    }
    buf[0] = '\0';
    int kind = TLS_FAILURE_NONE;
    // Our own check of the peer's chain comes first: the library's reason
    // for it ("certificate verify failed") says less than the verify result.
    long verify = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
    if (verify != X509_V_OK) {
        snprintf(buf, static_cast<size_t>(len), "%s", X509_verify_cert_error_string(verify));
        kind = TLS_FAILURE_PEER_CERT;
    } else if (unsigned long e = ERR_peek_last_error(); e != 0) {
        const char* reason = ERR_reason_error_string(e);
        int code = ERR_GET_REASON(e);
        if (reason != nullptr) {
            snprintf(buf, static_cast<size_t>(len), "%s", reason);
        } else {
            snprintf(buf, static_cast<size_t>(len), "error %lu", e);
        }
        if (ERR_GET_LIB(e) == ERR_LIB_SSL && code >= SSL_AD_REASON_OFFSET) {
            kind = is_certificate_alert(code - SSL_AD_REASON_OFFSET) ? TLS_FAILURE_CERT_ALERT
                                                                     : TLS_FAILURE_ALERT;
        } else if (ERR_GET_LIB(e) == ERR_LIB_SYS) {
            kind = TLS_FAILURE_SYSTEM;
        } else {
            kind = TLS_FAILURE_PROTOCOL;
        }
    } else if (ssl != nullptr && SSL_get_error(ssl, ret) == SSL_ERROR_SYSCALL && saved_errno != 0) {
        snprintf(buf, static_cast<size_t>(len), "%s", strerror(saved_errno));
        kind = TLS_FAILURE_SYSTEM;
    }
    ERR_clear_error();
    return kind;
}
