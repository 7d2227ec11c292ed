// Inside the TLS layer only: the owning pointers of its OpenSSL objects, what
// the key file check read for the context, and the steps that one file of
// the layer offers the others. Not for callers of ssl_utils.h.
//
//   ssl_context.cpp  start-up, the process-wide context, host name, locking hooks
//   ssl_certs.cpp    making keys, requests and certificates; reading keys
//   ssl_keyfile.cpp  the key file on disk: check, lock, move aside, write in place
//   ssl_peer.cpp     the peer certificate check and the causes of TLS failures
#ifndef SSL_SSL_INTERNAL_H
#define SSL_SSL_INTERNAL_H

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "internal/util.h"

namespace vz::tls {

// A stack of extensions goes with the extensions on it; the library's
// release for that is a macro.
void freeExtensions(STACK_OF(X509_EXTENSION) * p);

using SslCtxPtr = vz::Owned<SSL_CTX, SSL_CTX_free>;
using X509Ptr = vz::Owned<X509, X509_free>;
using X509ReqPtr = vz::Owned<X509_REQ, X509_REQ_free>;
using X509NamePtr = vz::Owned<X509_NAME, X509_NAME_free>;
using X509NameEntryPtr = vz::Owned<X509_NAME_ENTRY, X509_NAME_ENTRY_free>;
using X509ExtPtr = vz::Owned<X509_EXTENSION, X509_EXTENSION_free>;
using X509ExtStackPtr = vz::Owned<STACK_OF(X509_EXTENSION), freeExtensions>;
using PkeyPtr = vz::Owned<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = vz::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using BioPtr = vz::Owned<BIO, BIO_free_all>;
using BnPtr = vz::Owned<BIGNUM, BN_free>;
using FilePtr = vz::Owned<FILE, fclose>;

// What the key file check has already read and parsed: handed to the
// context as it is, since parsing a key or a certificate again costs as much
// as the check itself (OpenSSL 3 looks up its decoders for each one).
struct Loaded {
    PkeyPtr key;
    X509Ptr cert;
    std::vector<X509Ptr> chain;  // further certificates of the key file
    std::vector<X509Ptr> cas;    // the CA file's certificates
};

// How far the clocks of this host and of an agent may be apart: certificates
// are signed valid from this long before the moment of signing (as
// certificate authorities commonly do), and a key file whose certificate
// starts further ahead than this was made under a wrong clock.
constexpr long kClockSkewSeconds = 3600;

// The CA's private key and, of the CA file's certificates, the one that holds
// its public half.
struct CaSigner {
    X509Ptr cert;
    PkeyPtr key;
};

// ---- ssl_certs.cpp ----

// fopen of a non-empty name; null for a null or empty name.
FilePtr open_file(const char* name, const char* mode);
// Refuses to prompt on a terminal for the pass phrase of an encrypted key.
int no_passphrase(char*, int, int, void*);
// The key of an unencrypted "RSA PRIVATE KEY" block at the start of `in`;
// null for anything else (see the definition).
PkeyPtr decode_leading_rsa_key(BIO* in);
// A new key, or null after printing why on `report`.
PkeyPtr new_key(FILE* report);
// A request for fqdn, signed with key; null after printing the failing step.
X509ReqPtr new_request(const char* fqdn, EVP_PKEY* key);
// The CA file's signer; false after printing why (the CA file's messages, or
// one line when no certificate there goes with its key).
bool read_ca_signer(CaSigner* signer);
// The certificate for req, signed by signer (read from the CA file when
// null); null after printing the failing step.
X509Ptr sign_request(X509_REQ* req, const CaSigner* signer = nullptr);
// Every certificate of the CA file, in order (none when it cannot be read).
std::vector<X509Ptr> read_ca_certs();

// ---- ssl_keyfile.cpp ----

// Makes sure certfile holds a usable key and certificate (see
// init_ssl_stuff); what the check read is left in *l, its key empty when the
// file was made here. False after printing why.
bool ensure_key_file(const char* fqdn, const std::string& certfile, const std::string& csrfile,
                     Loaded* l);
// New messages of the key file's life name the program, as an operator reads
// them in cron mail or MRTG's log among other programs' lines.
const char* prog();
// "PROGRAM: cannot WHAT NAME: REASON"
void report_errno(const char* what, const std::string& name, int err);

}  // namespace vz::tls

#endif
