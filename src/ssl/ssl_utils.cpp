// TLS start-up, the process-wide context, the program's own key and
// certificate, and the peer certificate check.
#include "ssl/ssl_utils.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/util.h"
#include "zeq/zeq_session.h"

SSL_CTX* ctx = nullptr;
pthread_mutex_t* mutex_buf = nullptr;

namespace {

// A stack of extensions goes with the extensions on it; the library's
// release for that is a macro.
void freeExtensions(STACK_OF(X509_EXTENSION) * p) {
    sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free);
}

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

struct Entry {
    const char* key;
    const char* value;
};

// Subject of every certificate request; the last row takes the host's name.
constexpr Entry kSubject[] = {
    {"countryName", "US"},
    {"stateOrProvinceName", "Vestria"},
    {"localityName", "Calden"},
    {"organizationName", "Tamsvert, LLC"},
    {"organizationalUnitName", "Lanternfield"},
    {"commonName", "FQDN"},
};

// Extensions of every certificate we sign, in this order. The quotes are part
// of the comment.
constexpr Entry kCertExtensions[] = {
    {"basicConstraints", "CA:FALSE"},
    {"nsComment", "\"Lanternfield Generated Certificate\""},
    {"subjectKeyIdentifier", "hash"},
    {"authorityKeyIdentifier", "keyid,issuer:always"},
    {"keyUsage", "nonRepudiation,digitalSignature,keyEncipherment"},
};

// Handed to the PEM reader as the pass phrase (no callback), so each only
// matters when the key it opens is stored encrypted.
char kOwnKeyPass[] = "kkk";
char kCaKeyPass[] = "lamplight gathering, stacking the bellows";

constexpr int kKeyBits = 1024;
constexpr unsigned long kKeyExponent = 65537;
constexpr long kSerial = 1;
constexpr long kValiditySeconds = 315360000L;  // 3650 days

// OpenSSL 3 does its own locking and no longer reports a lock count to
// non-deprecated code; older releases asked for one mutex per counted lock,
// and the current library would count one.
constexpr int kCryptoLockCount = 1;
// The "lock" bit of the mode the library passed to its locking callback.
constexpr int kCryptoLock = 1;

FilePtr open_file(const char* name, const char* mode) {
    if (name == nullptr || *name == '\0') return nullptr;
    return FilePtr(fopen(name, mode));
}

// Refuses to prompt on a terminal for the pass phrase of an encrypted key.
int no_passphrase(char*, int, int, void*) {
    return 0;
}

// RSA, kKeyBits, exponent kKeyExponent. On failure *rc holds the result of
// the library call that failed (0 or negative).
PkeyPtr generate_rsa_key(int* rc) {
    *rc = 0;
    PkeyCtxPtr kctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    BnPtr e(BN_new());
    if (!kctx || !e || !BN_set_word(e.get(), kKeyExponent)) return nullptr;
    if ((*rc = EVP_PKEY_keygen_init(kctx.get())) <= 0 ||
        (*rc = EVP_PKEY_CTX_set_rsa_keygen_bits(kctx.get(), kKeyBits)) <= 0 ||
        (*rc = EVP_PKEY_CTX_set1_rsa_keygen_pubexp(kctx.get(), e.get())) <= 0)
        return nullptr;
    EVP_PKEY* key = nullptr;
    if ((*rc = EVP_PKEY_generate(kctx.get(), &key)) <= 0) return nullptr;
    return PkeyPtr(key);
}

// The key file holds an unencrypted private key: it is made private to the
// owner before anything is written into it, also when it already existed.
BioPtr open_private_file(const char* name) {
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    if (fchmod(fd, 0600) != 0) {
        close(fd);
        return nullptr;
    }
    BioPtr bio(BIO_new_fd(fd, BIO_CLOSE));
    if (!bio) close(fd);
    return bio;
}

// The key of an unencrypted "RSA PRIVATE KEY" block at the start of `in`,
// decoded with the one decoder that fits; null for anything else, which is
// left to the library's own reader. That reader tries every decoder it has
// for every kind of key, which costs more than a whole handshake's worth of
// key work; the file this program writes opens with such a block.
PkeyPtr decode_leading_rsa_key(BIO* in) {
    PkeyPtr key;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    if (PEM_read_bio(in, &name, &header, &der, &len) == 1 && strcmp(name, "RSA PRIVATE KEY") == 0 &&
        header[0] == '\0') {
        EVP_PKEY* pkey = nullptr;
        OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", "RSA",
                                                               EVP_PKEY_KEYPAIR, nullptr, nullptr);
        const unsigned char* p = der;
        size_t left = static_cast<size_t>(len);
        if (dctx != nullptr && OSSL_DECODER_from_data(dctx, &p, &left) == 1 && left == 0)
            key.reset(pkey);
        else
            EVP_PKEY_free(pkey);
        OSSL_DECODER_CTX_free(dctx);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(der, static_cast<size_t>(len));
    return key;
}

// SSL_CTX_use_PrivateKey_file(c, keyfile, SSL_FILETYPE_PEM), cheaper for
// the file this program writes. Anything but a leading unencrypted RSA key
// -- another kind of key, an encrypted or damaged block, a key the
// certificate does not match, a file that cannot be read -- goes through the
// library's own reader, so results and errors stay its own.
int use_private_key_file(SSL_CTX* c, const char* keyfile) {
    ERR_set_mark();
    PkeyPtr key;
    if (BioPtr in{BIO_new_file(keyfile, "r")}) key = decode_leading_rsa_key(in.get());
    if (key && SSL_CTX_use_PrivateKey(c, key.get()) == 1) {
        ERR_pop_to_mark();
        return 1;
    }
    ERR_pop_to_mark();
    return SSL_CTX_use_PrivateKey_file(c, keyfile, SSL_FILETYPE_PEM);
}

// What the key file check has already read and parsed: handed to the
// context as it is, since parsing a key or a certificate again costs as much
// as the check itself (OpenSSL 3 looks up its decoders for each one).
struct Loaded {
    PkeyPtr key;
    X509Ptr cert;
    std::vector<X509Ptr> chain;  // further certificates of the key file
    std::vector<X509Ptr> cas;    // the CA file's certificates
};

bool use_loaded_cert(SSL_CTX* c, const Loaded& l) {
    if (SSL_CTX_use_certificate(c, l.cert.get()) < 1) return false;
    for (const X509Ptr& x : l.chain)
        if (SSL_CTX_add1_chain_cert(c, x.get()) < 1) return false;
    return true;
}

bool use_loaded_cas(SSL_CTX* c, const Loaded& l) {
    X509_STORE* store = SSL_CTX_get_cert_store(c);
    for (const X509Ptr& x : l.cas)
        if (X509_STORE_add_cert(store, x.get()) < 1) return false;
    return true;
}

// Loads the program's certificate and key and the trusted CAs into a new
// context, from the files or, when given, from what was read of them;
// prints the failing step's message.
SslCtxPtr build_ctx(const char* keyfile, const Loaded* loaded = nullptr) {
    SslCtxPtr c(SSL_CTX_new(TLS_method()));
    if (!c) return nullptr;
    SSL_CTX_set_options(c.get(), SSL_OP_NO_SSLv2);  // 0 now: no release speaks it any more
    // Our certificates carry a 1024-bit RSA key and a SHA-1 signature, the
    // system's fixed constants. OpenSSL 3 refuses those at every security
    // level above 0 ("ee key too small", "ca md too weak"), both when loading
    // our own certificate and when verifying a peer's chain made the same way,
    // so the level is lowered before anything is loaded.
    SSL_CTX_set_security_level(c.get(), 0);
    // The program runs unattended: an encrypted key file is refused rather
    // than waiting for a pass phrase typed on a terminal.
    SSL_CTX_set_default_passwd_cb(c.get(), no_passphrase);
    ERR_clear_error();
    if (loaded ? !use_loaded_cert(c.get(), *loaded)
               : SSL_CTX_use_certificate_chain_file(c.get(), keyfile) < 1) {
        fprintf(stderr, "Failed to load cert file, %ld\n", static_cast<long>(ERR_get_error()));
        ERR_print_errors_fp(stderr);
        return nullptr;
    }
    if ((loaded ? SSL_CTX_use_PrivateKey(c.get(), loaded->key.get())
                : use_private_key_file(c.get(), keyfile)) < 1) {
        fprintf(stderr, "Failed to load private key file, %ld\n",
                static_cast<long>(ERR_get_error()));
        ERR_clear_error();
        return nullptr;
    }
    if (loaded && !loaded->cas.empty()
            ? !use_loaded_cas(c.get(), *loaded)
            : SSL_CTX_load_verify_locations(c.get(), ZEQ_CA_FILE, nullptr) < 1) {
        fprintf(stderr, "Failed to load CA file, %ld\n", static_cast<long>(ERR_get_error()));
        ERR_clear_error();
        return nullptr;
    }
    SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(c.get(), SSL_SESS_CACHE_OFF);
    return c;
}

int format_fqdn(const char* host, const char* domain, char* fqdn, int maxlen) {
    if (domain == nullptr || strcmp(domain, "(none)") == 0) domain = "";
    // A domain that already occurs in the host name (the empty one always
    // does) is not appended again. snprintf cuts a longer result to maxlen
    // bytes, terminated.
    if (strstr(host, domain) != nullptr) {
        snprintf(fqdn, maxlen, "%s", host);
    } else {
        snprintf(fqdn, maxlen, "%s.%s", host, domain);
    }
    return 1;
}

bool fqdn_args_ok(const char* fqdn, int maxlen) {
    if (fqdn == nullptr || maxlen < 32) {
        fprintf(stderr, "get_fqdn: invalid args\n");
        return false;
    }
    return true;
}

// ---- Making the key, the request and the certificate ----------------------------
//
// The three steps work on objects in memory; the public operations below wrap
// them with the files of their contracts, and start-up writes the finished
// result into place in one go.

// A new key, or null after printing why on `report`.
PkeyPtr new_key(FILE* report) {
    ERR_clear_error();
    int rc = 0;
    PkeyPtr key = generate_rsa_key(&rc);
    if (!key) {
        fprintf(report, "make_private_key: key generation returned %d, %ld\n", rc,
                static_cast<long>(ERR_get_error()));
    }
    return key;
}

// A request for fqdn, signed with key; null after printing the failing step.
X509ReqPtr new_request(const char* fqdn, EVP_PKEY* key) {
    X509ReqPtr req(X509_REQ_new());
    if (!req) {
        fprintf(stderr, "Failed to create X509_REQ object\n");
        return nullptr;
    }
    X509_REQ_set_pubkey(req.get(), key);

    X509NamePtr name(X509_NAME_new());
    if (!name) {
        fprintf(stderr, "Failed to create X509_NAME object\n");
        return nullptr;
    }
    for (const Entry& row : kSubject) {
        const char* value = strcmp(row.key, "commonName") == 0 ? fqdn : row.value;
        int nid = OBJ_txt2nid(row.key);
        if (nid == NID_undef) {
            fprintf(stderr, "Error finding NID for %s\n", row.key);
            return nullptr;
        }
        X509NameEntryPtr ent(X509_NAME_ENTRY_create_by_NID(
            nullptr, nid, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value), -1));
        if (!ent) {
            fprintf(stderr, "Error creating Name entry from NID\n");
            return nullptr;
        }
        if (X509_NAME_add_entry(name.get(), ent.get(), -1, 0) != 1) {
            fprintf(stderr, "Error adding entry to Name\n");
            return nullptr;
        }
    }
    if (X509_REQ_set_subject_name(req.get(), name.get()) != 1) {
        fprintf(stderr, "Error adding subject to request");
        return nullptr;
    }

    char altname[512];
    snprintf(altname, sizeof altname, "DNS:%s", fqdn);
    X509ExtPtr ext(X509V3_EXT_conf(nullptr, nullptr, "subjectAltName", altname));
    if (!ext) {
        fprintf(stderr, "Error creating subjectAltName extension\n");
        return nullptr;
    }
    X509ExtStackPtr exts(sk_X509_EXTENSION_new_null());
    if (!exts || !sk_X509_EXTENSION_push(exts.get(), ext.get())) {
        fprintf(stderr, "Error adding subjectAltName to the request\n");
        return nullptr;
    }
    ext.release();  // now owned by the list
    if (X509_REQ_add_extensions(req.get(), exts.get()) == 0) {
        fprintf(stderr, "Error adding subjectAltName to the request\n");
        return nullptr;
    }
    exts.reset();

    if (X509_REQ_sign(req.get(), key, EVP_sha1()) == 0) {
        fprintf(stderr, "Error signing request");
        return nullptr;
    }
    return req;
}

// The certificate for req, signed with the CA file's key; null after printing
// the failing step.
X509Ptr sign_request(X509_REQ* req) {
    PkeyPtr reqkey(X509_REQ_get_pubkey(req));
    if (!reqkey) {
        fprintf(stderr, "Error getting public key from request\n");
        return nullptr;
    }
    if (X509_REQ_verify(req, reqkey.get()) != 1) {
        fprintf(stderr, "Error verifying signature on certificate\n");
        return nullptr;
    }

    X509Ptr cacert;
    PkeyPtr cakey;
    {
        FilePtr f = open_file(ZEQ_CA_FILE, "r");
        if (!f) {
            fprintf(stderr, "Error reading CA certificate file\n");
            return nullptr;
        }
        cacert.reset(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
        if (!cacert) {
            fprintf(stderr, "Error reading CA certificate in file\n");
            return nullptr;
        }
        // The key may lie before or after the certificate: read the same
        // file again from its start rather than opening it a second time.
        if (fseek(f.get(), 0, SEEK_SET) != 0) {
            fprintf(stderr, "Error reading CA private key file\n");
            return nullptr;
        }
        cakey.reset(PEM_read_PrivateKey(f.get(), nullptr, nullptr, kCaKeyPass));
        if (!cakey) {
            fprintf(stderr, "Error reading CA private key in file\n");
            return nullptr;
        }
    }

    if (X509_REQ_get_subject_name(req) == nullptr) {
        fprintf(stderr, "Error getting subject name from request\n");
        return nullptr;
    }
    X509ExtStackPtr reqexts(X509_REQ_get_extensions(req));
    if (!reqexts || sk_X509_EXTENSION_num(reqexts.get()) <= 0) {
        fprintf(stderr, "Error getting the request's extensions\n");
        return nullptr;
    }
    int altpos = X509v3_get_ext_by_NID(reqexts.get(), OBJ_sn2nid("subjectAltName"), -1);
    X509_EXTENSION* altname = X509v3_get_ext(reqexts.get(), altpos);

    X509Ptr cert(X509_new());
    if (!cert) {
        fprintf(stderr, "Error creating X509 object\n");
        return nullptr;
    }
    if (X509_set_version(cert.get(), X509_VERSION_3) != 1) {
        fprintf(stderr, "Error settin certificate version\n");
        return nullptr;
    }
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), kSerial);

    const X509_NAME* subject = X509_REQ_get_subject_name(req);
    if (subject == nullptr) {
        fprintf(stderr, "Error getting subject name from request\n");
        return nullptr;
    }
    if (X509_set_subject_name(cert.get(), subject) != 1) {
        fprintf(stderr, "Error setting subject name of certificate\n");
        return nullptr;
    }
    const X509_NAME* issuer = X509_get_subject_name(cacert.get());
    if (issuer == nullptr) {
        fprintf(stderr, "Error getting subject name from CA certificate\n");
        return nullptr;
    }
    if (X509_set_issuer_name(cert.get(), issuer) != 1) {
        fprintf(stderr, "Error setting issuer name of certificate\n");
        return nullptr;
    }
    if (X509_set_pubkey(cert.get(), reqkey.get()) != 1) {
        fprintf(stderr, "Error setting public key of the certificate\n");
        return nullptr;
    }
    if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr) {
        fprintf(stderr, "Error setting beginning time of the certificate\n");
        return nullptr;
    }
    if (X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds) == nullptr) {
        fprintf(stderr, "Error setting ending time of the certificate\n");
        return nullptr;
    }

    // The issuer and the public key must be in place by now: the subject key
    // identifier hashes the new certificate's key and the authority key
    // identifier comes from the CA certificate.
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, cacert.get(), cert.get(), nullptr, nullptr, 0);
    for (const Entry& row : kCertExtensions) {
        X509ExtPtr ext(X509V3_EXT_conf(nullptr, &v3, row.key, row.value));
        if (!ext) {
            fprintf(stderr, "Error on \"%s = %s\"\n", row.key, row.value);
            fprintf(stderr, "Error creating X509 extension object\n");
            return nullptr;
        }
        if (X509_add_ext(cert.get(), ext.get(), -1) == 0) {
            fprintf(stderr, "Error on \"%s = %s\"\n", row.key, row.value);
            fprintf(stderr, "Error adding X509 extension to certificate\n");
            return nullptr;
        }
    }
    if (altname == nullptr || X509_add_ext(cert.get(), altname, -1) == 0) {
        fprintf(stderr, "Error adding subjectAltName to certificate\n");
        return nullptr;
    }

    if (X509_sign(cert.get(), cakey.get(), EVP_sha1()) == 0) {
        fprintf(stderr, "Error signing certificate\n");
        return nullptr;
    }
    return cert;
}

// ---- The key file on disk ----------------------------------------------------
//
// Several runs may start at once in one credentials folder (MRTG with Forks),
// and any of them may be killed at any instant (its deadline, SIGTERM,
// SIGKILL). So the key file is only ever replaced whole: made under a lock,
// written to a temporary file beside it, put on disk, then renamed into
// place. A reader sees no file or a complete one; never a key without its
// certificate, nor one run's key under another run's certificate.

// New messages of this part name the program, as an operator reads them in
// cron mail or MRTG's log among other programs' lines.
const char* prog() {
    return program_invocation_short_name;
}

void report_errno(const char* what, const std::string& name, int err) {
    fprintf(stderr, "%s: cannot %s %s: %s\n", prog(), what, name.c_str(), strerror(err));
}

void report_rename(const std::string& from, const std::string& to, int err) {
    fprintf(stderr, "%s: cannot rename %s to %s: %s\n", prog(), from.c_str(), to.c_str(),
            strerror(err));
}

// A file whose contents we read, that holds only a few kilobytes when sound;
// reading stops at this size.
constexpr size_t kMaxCredentialsFile = 1 << 20;
// How long start-up waits for another process that holds the lock. A
// program with a deadline of its own (voduzazed's whole run) ends sooner.
constexpr int kLockWaitSeconds = 30;
// NAME.bad, NAME.bad.1, ... up to NAME.bad.(kMaxBadCopies - 1).
constexpr int kMaxBadCopies = 1000;

// The whole file (up to kMaxCredentialsFile bytes); false with *err set when
// it cannot be opened or read.
bool read_small_file(const char* name, std::string* text, int* err) {
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *err = errno;
        return false;
    }
    char buf[4096];
    while (text->size() < kMaxCredentialsFile) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *err = errno;  // EISDIR for a folder of that name
            close(fd);
            return false;
        }
        if (n == 0) break;
        text->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

// Every certificate of the CA file, in order (none when it cannot be read).
std::vector<X509Ptr> read_ca_certs() {
    std::vector<X509Ptr> cas;
    FilePtr f = open_file(ZEQ_CA_FILE, "r");
    if (!f) return cas;
    // Each read skips the blocks of other kinds (the CA's key) up to the next
    // certificate.
    while (X509* c = PEM_read_X509(f.get(), nullptr, nullptr, nullptr)) cas.emplace_back(c);
    ERR_clear_error();  // the end of the file, reported as "no start line"
    return cas;
}

enum class KeyFileState { usable, missing, unreadable, damaged };
struct KeyFileCheck {
    KeyFileState state;
    int error;           // unreadable: errno
    const char* reason;  // damaged: what is wrong, for the operator
};

// Whether certfile holds a key and a certificate a handshake can use; when
// it does, what was read is left in *l for the context. Costs at most one
// signature verification: the certificate's, against the CA certificate
// that names itself as its issuer.
KeyFileCheck check_key_file(const char* certfile, Loaded* l) {
    std::string text;
    int err = 0;
    if (!read_small_file(certfile, &text, &err))
        return {err == ENOENT ? KeyFileState::missing : KeyFileState::unreadable, err, nullptr};
    if (text.empty()) return {KeyFileState::damaged, 0, "empty"};

    // The context takes the first private key and the certificates of the
    // file, the first one as its own, whatever lies around them; so does
    // this check. An encrypted key is refused like the context refuses it:
    // no one is there to type its pass phrase.
    BioPtr keyBio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    BioPtr certBio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!keyBio || !certBio) return {KeyFileState::unreadable, ENOMEM, nullptr};
    l->key = decode_leading_rsa_key(keyBio.get());
    if (!l->key) {
        keyBio.reset(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
        if (!keyBio) return {KeyFileState::unreadable, ENOMEM, nullptr};
        l->key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, no_passphrase, nullptr));
    }
    l->cert.reset(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    if (l->cert) {
        while (X509* x = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr))
            l->chain.emplace_back(x);
    }
    ERR_clear_error();
    if (!l->key && !l->cert) return {KeyFileState::damaged, 0, "no key and no certificate"};
    if (!l->key) return {KeyFileState::damaged, 0, "no usable private key"};
    if (!l->cert) return {KeyFileState::damaged, 0, "no certificate"};
    if (X509_check_private_key(l->cert.get(), l->key.get()) != 1) {
        ERR_clear_error();
        return {KeyFileState::damaged, 0, "certificate of another key"};
    }
    if (X509_cmp_current_time(X509_get0_notAfter(l->cert.get())) < 0)
        return {KeyFileState::damaged, 0, "certificate expired"};
    l->cas = read_ca_certs();
    // A CA file without a certificate is that file's fault, not this one's:
    // the context set-up reports it.
    if (l->cas.empty()) return {KeyFileState::usable, 0, nullptr};
    const X509_NAME* issuerName = X509_get_issuer_name(l->cert.get());
    for (const X509Ptr& ca : l->cas) {
        if (X509_NAME_cmp(X509_get_subject_name(ca.get()), issuerName) != 0) continue;
        if (X509_verify(l->cert.get(), X509_get0_pubkey(ca.get())) == 1)
            return {KeyFileState::usable, 0, nullptr};
        break;  // the one certificate of that name, and it did not sign ours
    }
    ERR_clear_error();
    return {KeyFileState::damaged, 0, "certificate not signed by the CA in " ZEQ_CA_FILE};
}

// Holds an exclusive flock on a lock file beside the key file while it
// lives. The lock file stays: removing it would let two runs lock two
// different files of the same name.
class CredentialsLock {
public:
    CredentialsLock() = default;
    ~CredentialsLock() {
        if (fd_ >= 0) close(fd_);  // releases the lock
    }
    CredentialsLock(const CredentialsLock&) = delete;
    CredentialsLock& operator=(const CredentialsLock&) = delete;

    bool take(const std::string& name) {
        bool existed = access(name.c_str(), F_OK) == 0;
        // Readable by all: runs under other accounts that share the folder
        // can still lock it.
        fd_ = open(name.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            report_errno(existed ? "open" : "create", name, errno);
            return false;
        }
        struct timespec start, now;
        clock_gettime(CLOCK_MONOTONIC, &start);
        useconds_t pause = 1000;
        for (;;) {
            if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) {
                report_errno("lock", name, errno);
                return false;
            }
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec - start.tv_sec >= kLockWaitSeconds) {
                fprintf(stderr, "%s: %s is still locked by another process after %d seconds\n",
                        prog(), name.c_str(), kLockWaitSeconds);
                return false;
            }
            // The holder is making a key: tens of milliseconds.
            usleep(pause);
            if (pause < 50000) pause *= 2;
        }
    }

private:
    int fd_ = -1;
};

std::string folder_of(const std::string& name) {
    size_t slash = name.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : name.substr(0, slash);
}

// The renames are on disk once the folder is.
void sync_folder(const std::string& name) {
    int fd = open(folder_of(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Creates name, which must not exist, private to the owner, writes text into
// it and puts it on disk. On failure the partial file is removed.
bool write_new_file(const std::string& name, const std::string& text) {
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        report_errno("create", name, errno);
        return false;
    }
    bool ok = fchmod(fd, 0600) == 0;  // whatever the umask
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        report_errno("write", name, err);
        unlink(name.c_str());
    }
    return ok;
}

bool pem_text(BIO* bio, std::string* out) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    if (n <= 0 || data == nullptr) return false;
    out->assign(data, static_cast<size_t>(n));
    return true;
}

// Makes the key, the request and the certificate and puts them in place:
// the request file first, then the key file, each renamed over its name
// only when complete. The caller holds the lock.
bool make_credentials(const char* fqdn, const std::string& certfile, const std::string& csrfile) {
    // Start-up's messages go to standard error: standard output is the
    // caller's report, which MRTG reads by position.
    PkeyPtr key = new_key(stderr);
    if (!key) return false;
    X509ReqPtr req = new_request(fqdn, key.get());
    if (!req) return false;
    X509Ptr cert = sign_request(req.get());
    if (!cert) return false;

    std::string keyText, reqText;
    BioPtr keyBio(BIO_new(BIO_s_mem())), reqBio(BIO_new(BIO_s_mem()));
    // The traditional writer keeps the "RSA PRIVATE KEY" (PKCS #1) block.
    if (!keyBio || !reqBio ||
        PEM_write_bio_PrivateKey_traditional(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                             nullptr) != 1 ||
        PEM_write_bio_X509(keyBio.get(), cert.get()) != 1 ||
        PEM_write_bio_X509_REQ(reqBio.get(), req.get()) != 1 || !pem_text(keyBio.get(), &keyText) ||
        !pem_text(reqBio.get(), &reqText)) {
        ERR_clear_error();
        fprintf(stderr, "Error while writing certificate\n");
        return false;
    }

    const std::string keyTmp = certfile + ".tmp", reqTmp = csrfile + ".tmp";
    if (!write_new_file(reqTmp, reqText)) return false;
    if (!write_new_file(keyTmp, keyText)) {
        unlink(reqTmp.c_str());
        return false;
    }
    // The request first: a run killed between the two renames leaves no key
    // file, and the next run makes both again.
    if (rename(reqTmp.c_str(), csrfile.c_str()) != 0) {
        report_rename(reqTmp, csrfile, errno);
        unlink(reqTmp.c_str());
        unlink(keyTmp.c_str());
        return false;
    }
    if (rename(keyTmp.c_str(), certfile.c_str()) != 0) {
        report_rename(keyTmp, certfile, errno);
        unlink(keyTmp.c_str());
        return false;
    }
    sync_folder(csrfile);
    if (folder_of(csrfile) != folder_of(certfile)) sync_folder(certfile);
    return true;
}

// Moves a damaged key file to the first free name of NAME.bad, NAME.bad.1,
// ...; an older copy is never overwritten. The new name in *aside.
bool move_aside(const std::string& certfile, std::string* aside) {
    for (int i = 0; i < kMaxBadCopies; ++i) {
        std::string name = certfile + ".bad" + (i > 0 ? "." + std::to_string(i) : "");
        if (renameat2(AT_FDCWD, certfile.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
            *aside = name;
            return true;
        }
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) {
            report_errno("move aside", certfile, errno);
            return false;
        }
        // A file system without the no-replace rename: a new link never
        // replaces an existing name either.
        if (link(certfile.c_str(), name.c_str()) == 0) {
            unlink(certfile.c_str());
            *aside = name;
            return true;
        }
        if (errno == EEXIST) continue;
        report_errno("move aside", certfile, errno);
        return false;
    }
    fprintf(stderr, "%s: cannot move %s aside: %s.bad to %s.bad.%d are all taken\n", prog(),
            certfile.c_str(), certfile.c_str(), certfile.c_str(), kMaxBadCopies - 1);
    return false;
}

// Makes sure certfile holds a usable key and certificate. A sound file costs
// one check and no lock; what the check read is left in *l (its key empty
// when the file was made here, to be loaded from it). A missing file is
// made; a damaged one is moved aside (never deleted) and made anew. Making
// happens under the lock, so of runs that start together one makes the file
// and the others wait and use it.
bool ensure_key_file(const char* fqdn, const std::string& certfile, const std::string& csrfile,
                     Loaded* l) {
    KeyFileCheck c = check_key_file(certfile.c_str(), l);
    if (c.state == KeyFileState::usable) return true;
    if (c.state == KeyFileState::unreadable) {
        // It may be sound and only not ours to read: never moved aside.
        report_errno("read", certfile, c.error);
        return false;
    }
    CredentialsLock lock;
    if (!lock.take(certfile + ".lock")) return false;
    // The run that held the lock before us may have made it meanwhile.
    *l = Loaded();
    c = check_key_file(certfile.c_str(), l);
    if (c.state == KeyFileState::usable) return true;
    if (c.state == KeyFileState::unreadable) {
        report_errno("read", certfile, c.error);
        return false;
    }
    *l = Loaded();
    // Only the lock holder writes temporary files: any found now were left
    // by a run that died.
    unlink((certfile + ".tmp").c_str());
    unlink((csrfile + ".tmp").c_str());
    if (c.state == KeyFileState::damaged) {
        std::string aside;
        if (!move_aside(certfile, &aside)) return false;
        fprintf(stderr, "%s: %s holds no usable key and certificate (%s); moved it to %s\n", prog(),
                certfile.c_str(), c.reason, aside.c_str());
    }
    return make_credentials(fqdn, certfile, csrfile);
}

// Publishes a context only when it is fully set up: one without its trust
// anchors or its verify mode must never be used for a connection. A context
// made by an earlier start-up is released; sessions made from it hold their
// own reference.
int publish_ctx(SslCtxPtr built) {
    SSL_CTX_free(ctx);
    ctx = built.release();
    return ctx != nullptr ? 1 : -1;
}

}  // namespace

// ---- Keys, requests, signing -----------------------------------------------

int make_private_key(const char* certfile) {
    if (certfile == nullptr || *certfile == '\0') {
        fprintf(stderr, "No cert file\n");
        return -1;
    }
    PkeyPtr key = new_key(stdout);
    if (!key) return 1;
    BioPtr out = open_private_file(certfile);
    if (out) {
        // The traditional writer keeps the "RSA PRIVATE KEY" (PKCS #1) block.
        PEM_write_bio_PrivateKey_traditional(out.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                             nullptr);
    }
    return 1;
}

int create_cert_request(const char* fqdn, const char* certfile, const char* csrfile) {
    if (fqdn == nullptr || *fqdn == '\0') {
        fprintf(stderr, "create_cert_request: no FQDN\n");
        return -1;
    }
    if (csrfile == nullptr || *csrfile == '\0') {
        fprintf(stderr, "create_cert_request: no CSR file\n");
        return -1;
    }
    PkeyPtr key;
    {
        FilePtr f = open_file(certfile, "r");
        if (!f) {
            fprintf(stderr, "Error reading private key file\n");
            return -1;
        }
        key.reset(PEM_read_PrivateKey(f.get(), nullptr, nullptr, kOwnKeyPass));
        if (!key) {
            fprintf(stderr, "Error reading private key in file\n");
            return -1;
        }
    }
    X509ReqPtr req = new_request(fqdn, key.get());
    if (!req) return -1;
    FilePtr out = open_file(csrfile, "w");
    if (!out) {
        fprintf(stderr, "Error writing to request file\n");
        return -1;
    }
    if (PEM_write_X509_REQ(out.get(), req.get()) != 1) {
        fprintf(stderr, "Error while writing request\n");
        return -1;
    }
    if (fclose(out.release()) != 0) {
        fprintf(stderr, "Error while writing request\n");
        return -1;
    }
    return 1;
}

int generate_cert(const char* certfile, const char* csrfile) {
    X509ReqPtr req;
    {
        FilePtr f = open_file(csrfile, "r");
        if (!f) {
            fprintf(stderr, "Error reading request file\n");
            return -1;
        }
        req.reset(PEM_read_X509_REQ(f.get(), nullptr, nullptr, nullptr));
        if (!req) {
            fprintf(stderr, "Error reading request in file\n");
            return -1;
        }
    }
    X509Ptr cert = sign_request(req.get());
    if (!cert) return -1;
    FilePtr out = open_file(certfile, "a");
    if (!out) {
        fprintf(stderr, "Error writing to certificate file\n");
        return -1;
    }
    if (PEM_write_X509(out.get(), cert.get()) != 1) {
        fprintf(stderr, "Error while writing certificate\n");
        return -1;
    }
    if (fclose(out.release()) != 0) {
        fprintf(stderr, "Error while writing certificate\n");
        return -1;
    }
    return 1;
}

EVP_PKEY* read_rsa_key_from_pem_file(const char* filename) {
    if (filename == nullptr || *filename == '\0') {
        fprintf(stderr, "Cant read rsa from null file\n");
        return nullptr;
    }
    FilePtr f(fopen(filename, "r"));
    if (!f) return nullptr;
    PkeyPtr key(PEM_read_PrivateKey(f.get(), nullptr, no_passphrase, nullptr));
    if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) {
        // Reading stops at the first block that is not an RSA key; leave
        // nothing of it in the error queue for the caller's next call.
        ERR_clear_error();
        return nullptr;
    }
    return key.release();
}

// ---- Start-up and context ------------------------------------------------------

int init_ssl_stuff(const char* fqdn, const char* certfile, const char* csrfile) {
    if (fqdn == nullptr || *fqdn == '\0') {
        fprintf(stderr, "init_ssl_stuff: no FQDN\n");
        return -1;
    }
    if (certfile == nullptr || *certfile == '\0') {
        fprintf(stderr, "init_ssl_stuff: no certfile\n");
        return -1;
    }
    if (csrfile == nullptr || *csrfile == '\0') {
        fprintf(stderr, "init_ssl_stuff: no csrfile\n");
        return -1;
    }
    THREAD_setup();  // a failure has printed its message; go on without hooks
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    seed_prng();

    // A missing CA file and one we may not read call for different remedies.
    int fd = open(ZEQ_CA_FILE, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            fprintf(stderr, "Cannot find " ZEQ_CA_FILE "\n");
        } else {
            report_errno("read", ZEQ_CA_FILE, errno);
        }
        return -1;
    }
    struct stat st;
    bool folder = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    close(fd);
    if (folder) {
        report_errno("read", ZEQ_CA_FILE, EISDIR);
        return -1;
    }
    Loaded loaded;
    if (!ensure_key_file(fqdn, certfile, csrfile, &loaded)) return -1;
    return publish_ctx(build_ctx(certfile, loaded.key ? &loaded : nullptr)) < 0 ? -1 : 1;
}

int initialize_ssl_ctx(const char* keyfile) {
    return publish_ctx(build_ctx(keyfile));
}

int THREAD_setup(void) {
    if (mutex_buf != nullptr) return 1;  // already set up by an earlier start-up
    mutex_buf = static_cast<pthread_mutex_t*>(malloc(kCryptoLockCount * sizeof(pthread_mutex_t)));
    if (mutex_buf == nullptr) {
        fprintf(stderr, "malloc of mutex space failed\n");
        return -1;
    }
    for (int i = 0; i < kCryptoLockCount; i++) pthread_mutex_init(&mutex_buf[i], nullptr);
    // OpenSSL 3 locks for itself and no longer calls id_function or
    // locking_function; there is nothing to install.
    return 1;
}

int THREAD_cleanup(void) {
    if (mutex_buf == nullptr) return 0;
    for (int i = 0; i < kCryptoLockCount; i++) pthread_mutex_destroy(&mutex_buf[i]);
    free(mutex_buf);
    mutex_buf = nullptr;
    return 1;
}

unsigned long id_function(void) {
    return static_cast<unsigned long>(pthread_self());
}

void locking_function(int mode, int n, const char* /*file*/, int /*line*/) {
    if (mutex_buf == nullptr || n < 0 || n >= kCryptoLockCount) return;
    if (mode & kCryptoLock) {
        pthread_mutex_lock(&mutex_buf[n]);
    } else {
        pthread_mutex_unlock(&mutex_buf[n]);
    }
}

int seed_prng(void) {
    RAND_load_file("/dev/urandom", 64);
    return 1;
}

int terminate_ssl_stuff(void) {
    THREAD_cleanup();
    return 0;
}

int get_fqdn_from(const char* host, const char* domain, char* fqdn, int maxlen) {
    if (!fqdn_args_ok(fqdn, maxlen)) return -1;
    fqdn[0] = '\0';
    if (host == nullptr) return -1;
    return format_fqdn(host, domain, fqdn, maxlen);
}

int get_fqdn(char* fqdn, int maxlen) {
    if (!fqdn_args_ok(fqdn, maxlen)) return -1;
    fqdn[0] = '\0';
    char host[128];
    if (gethostname(host, 127) != 0) return -1;
    host[127] = '\0';  // a name of 127 bytes or more comes back unterminated
    char domain[128];
    domain[0] = '\0';
    if (getdomainname(domain, 127) != 0) domain[0] = '\0';
    domain[127] = '\0';
    return format_fqdn(host, domain, fqdn, maxlen);
}

int get_home_dir(const char* /*myname*/, char* /*dirname*/, int /*maxlen*/) {
    return -1;
}

// ---- Peer certificate check --------------------------------------------------

int check_certificate(struct zeqSession* sp) {
    if (sp == nullptr || sp->ssl == nullptr) return -1;
    if (SSL_get_verify_result(sp->ssl) != X509_V_OK) {
        fprintf(stderr, "Certificate does not verify\n");
        return -1;
    }
    X509Ptr peer(SSL_get1_peer_certificate(sp->ssl));
    if (!peer) return 0;
    if (X509_get_ext_count(peer.get()) <= 0)
        fprintf(stderr, "check_certificate: peer cert didnt have extensions\n");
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
