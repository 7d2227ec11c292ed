/*
 * Reads a certificate's notAfter time as Unix seconds, with 0 for no certificate or an unreadable
 * time, either on its own, from a TLS connection's peer or from a context's own certificate.
 * checkCaFile also requires a CA file to be a regular file holding both a certificate and a
 * private key, and returns its first certificate's expiry.
 */
#include "exporter/cert_expiry.h"

#include <errno.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "internal/util.h"

namespace vzexp {

long long certNotAfter(const X509* cert) {
    if (cert == nullptr) return 0;
    const ASN1_TIME* end = X509_get0_notAfter(cert);
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    if (end == nullptr || ASN1_TIME_to_tm(end, &tm) != 1) return 0;
    // timegm reads the broken-down time as UTC, the zone ASN.1 times are given in.
    return static_cast<long long>(timegm(&tm));
}

long long peerNotAfter(SSL* ssl) {
    return ssl != nullptr ? certNotAfter(SSL_get0_peer_certificate(ssl)) : 0;
}

long long ownNotAfter(SSL_CTX* ctx) {
    return ctx != nullptr ? certNotAfter(SSL_CTX_get0_certificate(ctx)) : 0;
}

bool checkCaFile(const std::string& path, long long& notAfter, std::string& error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        error = path + ": " + strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + ": not a file";
        return false;
    }
    vz::Owned<BIO, BIO_free_all> bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) {
        ERR_clear_error();
        error = path + ": cannot read: " + strerror(errno);
        return false;
    }
    // The certificate and the key, in either order; the key stays encrypted
    // (only its presence is checked: the pass phrase is the TLS set-up's).
    bool haveCert = false, haveKey = false;
    long long end = 0;
    // At most 16 PEM blocks are read, stopping at the first block that cannot be read, which
    // includes the end of the file.
    for (int i = 0; i < 16; ++i) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
        // Only the first certificate that parses sets end. A CERTIFICATE block that fails to parse
        // leaves haveCert false, so a later one can still count.
        if (strcmp(name, "CERTIFICATE") == 0 && !haveCert) {
            const unsigned char* p = data;
            vz::Owned<X509, X509_free> cert(d2i_X509(nullptr, &p, len));
            if (cert) {
                haveCert = true;
                end = certNotAfter(cert.get());
            }
        } else if (strstr(name, "PRIVATE KEY") != nullptr) {
            haveKey = true;
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    // Reading to the end leaves an error on OpenSSL's queue for this thread. Clearing it keeps it
    // from being reported by later calls.
    ERR_clear_error();
    if (!haveCert || !haveKey) {
        error = path + ": holds no " +
                (haveCert  ? "private key"
                 : haveKey ? "certificate"
                           : "certificate and key") +
                " (a CA file holds both, as voduzazed-lab-ca makes it)";
        return false;
    }
    // end is still 0 when the certificate's time could not be converted.
    notAfter = end;
    return true;
}

}  // namespace vzexp
