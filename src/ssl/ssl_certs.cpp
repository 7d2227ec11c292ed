// Making the program's key, its certificate request and its certificate
// (signed with the local CA's key), and reading keys. The making steps work on
// objects in memory; the public operations at the bottom wrap them with the
// files of their contracts, and start-up writes the finished result into
// place in one go (ssl_keyfile.cpp).
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/diag.h"
#include "ssl/ssl_internal.h"
#include "ssl/ssl_utils.h"

namespace vz::tls {

void freeExtensions(STACK_OF(X509_EXTENSION) * p) {
    sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free);
}

namespace {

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
constexpr long kValiditySeconds = 315360000L;  // 3650 days, from the moment of signing

}  // namespace

FilePtr open_file(const char* name, const char* mode) {
    if (name == nullptr || *name == '\0') return nullptr;
    return FilePtr(fopen(name, mode));
}

// Refuses to prompt on a terminal for the pass phrase of an encrypted key.
int no_passphrase(char*, int, int, void*) {
    return 0;
}

namespace {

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
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    if (fchmod(fd, 0600) != 0) {
        close(fd);
        return nullptr;
    }
    BioPtr bio(BIO_new_fd(fd, BIO_CLOSE));
    if (!bio) close(fd);
    return bio;
}

}  // namespace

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

// A new key, or null after printing why on `report`.
PkeyPtr new_key(FILE* report) {
    ERR_clear_error();
    int rc = 0;
    PkeyPtr key = generate_rsa_key(&rc);
    if (!key) {
        const long err = static_cast<long>(ERR_get_error());
        // Standard error means the diagnostics' sink; standard output is
        // the report itself.
        if (report == stderr)
            vz::diagf("make_private_key: key generation returned %d, %ld\n", rc, err);
        else
            fprintf(report, "make_private_key: key generation returned %d, %ld\n", rc, err);
    }
    return key;
}

// A request for fqdn, signed with key; null after printing the failing step.
X509ReqPtr new_request(const char* fqdn, EVP_PKEY* key) {
    X509ReqPtr req(X509_REQ_new());
    if (!req) {
        vz::diagf("Failed to create X509_REQ object\n");
        return nullptr;
    }
    X509_REQ_set_pubkey(req.get(), key);

    X509NamePtr name(X509_NAME_new());
    if (!name) {
        vz::diagf("Failed to create X509_NAME object\n");
        return nullptr;
    }
    for (const Entry& row : kSubject) {
        const char* value = strcmp(row.key, "commonName") == 0 ? fqdn : row.value;
        int nid = OBJ_txt2nid(row.key);
        if (nid == NID_undef) {
            vz::diagf("Error finding NID for %s\n", row.key);
            return nullptr;
        }
        X509NameEntryPtr ent(X509_NAME_ENTRY_create_by_NID(
            nullptr, nid, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value), -1));
        if (!ent) {
            vz::diagf("Error creating Name entry from NID\n");
            return nullptr;
        }
        if (X509_NAME_add_entry(name.get(), ent.get(), -1, 0) != 1) {
            vz::diagf("Error adding entry to Name\n");
            return nullptr;
        }
    }
    if (X509_REQ_set_subject_name(req.get(), name.get()) != 1) {
        vz::diagf("Error adding subject to request");
        return nullptr;
    }

    char altname[512];
    snprintf(altname, sizeof altname, "DNS:%s", fqdn);
    X509ExtPtr ext(X509V3_EXT_conf(nullptr, nullptr, "subjectAltName", altname));
    if (!ext) {
        vz::diagf("Error creating subjectAltName extension\n");
        return nullptr;
    }
    X509ExtStackPtr exts(sk_X509_EXTENSION_new_null());
    if (!exts || !sk_X509_EXTENSION_push(exts.get(), ext.get())) {
        vz::diagf("Error adding subjectAltName to the request\n");
        return nullptr;
    }
    ext.release();  // now owned by the list
    if (X509_REQ_add_extensions(req.get(), exts.get()) == 0) {
        vz::diagf("Error adding subjectAltName to the request\n");
        return nullptr;
    }
    exts.reset();

    if (X509_REQ_sign(req.get(), key, EVP_sha1()) == 0) {
        vz::diagf("Error signing request");
        return nullptr;
    }
    return req;
}

bool read_ca_signer(CaSigner* signer) {
    std::vector<X509Ptr> certs;
    PkeyPtr key;
    {
        FilePtr f = open_file(ZEQ_CA_FILE, "r");
        if (!f) {
            vz::diagf("Error reading CA certificate file\n");
            return false;
        }
        // Each read skips the blocks of other kinds (the CA's key) up to the
        // next certificate.
        while (X509* c = PEM_read_X509(f.get(), nullptr, nullptr, nullptr)) certs.emplace_back(c);
        ERR_clear_error();  // the end of the file, reported as "no start line"
        if (certs.empty()) {
            vz::diagf("Error reading CA certificate in file\n");
            return false;
        }
        // The key may lie before or after the certificates: read the same
        // file again from its start rather than opening it a second time.
        if (fseek(f.get(), 0, SEEK_SET) != 0) {
            vz::diagf("Error reading CA private key file\n");
            return false;
        }
        key.reset(PEM_read_PrivateKey(f.get(), nullptr, nullptr, kCaKeyPass));
        if (!key) {
            vz::diagf("Error reading CA private key in file\n");
            return false;
        }
    }
    // A CA file kept across a change of CA may hold the old certificate
    // before the new one: the issuer is the certificate of the key that signs,
    // wherever it lies. Signing with another one's name would make a
    // certificate that no agent, and not our own check, accepts.
    for (X509Ptr& c : certs) {
        if (X509_check_private_key(c.get(), key.get()) == 1) {
            signer->cert = std::move(c);
            signer->key = std::move(key);
            return true;
        }
    }
    ERR_clear_error();
    vz::diagf("%s: no certificate in " ZEQ_CA_FILE
              " goes with the private key there; "
              "nothing can be signed\n",
              prog());
    return false;
}

X509Ptr sign_request(X509_REQ* req, const CaSigner* given) {
    PkeyPtr reqkey(X509_REQ_get_pubkey(req));
    if (!reqkey) {
        vz::diagf("Error getting public key from request\n");
        return nullptr;
    }
    if (X509_REQ_verify(req, reqkey.get()) != 1) {
        vz::diagf("Error verifying signature on certificate\n");
        return nullptr;
    }

    CaSigner read;
    if (given == nullptr) {
        if (!read_ca_signer(&read)) return nullptr;
        given = &read;
    }
    X509* cacert = given->cert.get();
    EVP_PKEY* cakey = given->key.get();

    if (X509_REQ_get_subject_name(req) == nullptr) {
        vz::diagf("Error getting subject name from request\n");
        return nullptr;
    }
    X509ExtStackPtr reqexts(X509_REQ_get_extensions(req));
    if (!reqexts || sk_X509_EXTENSION_num(reqexts.get()) <= 0) {
        vz::diagf("Error getting the request's extensions\n");
        return nullptr;
    }
    int altpos = X509v3_get_ext_by_NID(reqexts.get(), OBJ_sn2nid("subjectAltName"), -1);
    X509_EXTENSION* altname = X509v3_get_ext(reqexts.get(), altpos);

    X509Ptr cert(X509_new());
    if (!cert) {
        vz::diagf("Error creating X509 object\n");
        return nullptr;
    }
    if (X509_set_version(cert.get(), X509_VERSION_3) != 1) {
        vz::diagf("Error settin certificate version\n");
        return nullptr;
    }
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), kSerial);

    const X509_NAME* subject = X509_REQ_get_subject_name(req);
    if (subject == nullptr) {
        vz::diagf("Error getting subject name from request\n");
        return nullptr;
    }
    if (X509_set_subject_name(cert.get(), subject) != 1) {
        vz::diagf("Error setting subject name of certificate\n");
        return nullptr;
    }
    const X509_NAME* issuer = X509_get_subject_name(cacert);
    if (issuer == nullptr) {
        vz::diagf("Error getting subject name from CA certificate\n");
        return nullptr;
    }
    if (X509_set_issuer_name(cert.get(), issuer) != 1) {
        vz::diagf("Error setting issuer name of certificate\n");
        return nullptr;
    }
    if (X509_set_pubkey(cert.get(), reqkey.get()) != 1) {
        vz::diagf("Error setting public key of the certificate\n");
        return nullptr;
    }
    if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kClockSkewSeconds) == nullptr) {
        vz::diagf("Error setting beginning time of the certificate\n");
        return nullptr;
    }
    if (X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds) == nullptr) {
        vz::diagf("Error setting ending time of the certificate\n");
        return nullptr;
    }

    // The issuer and the public key must be in place by now: the subject key
    // identifier hashes the new certificate's key and the authority key
    // identifier comes from the CA certificate.
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, cacert, cert.get(), nullptr, nullptr, 0);
    for (const Entry& row : kCertExtensions) {
        X509ExtPtr ext(X509V3_EXT_conf(nullptr, &v3, row.key, row.value));
        if (!ext) {
            vz::diagf("Error on \"%s = %s\"\n", row.key, row.value);
            vz::diagf("Error creating X509 extension object\n");
            return nullptr;
        }
        if (X509_add_ext(cert.get(), ext.get(), -1) == 0) {
            vz::diagf("Error on \"%s = %s\"\n", row.key, row.value);
            vz::diagf("Error adding X509 extension to certificate\n");
            return nullptr;
        }
    }
    if (altname == nullptr || X509_add_ext(cert.get(), altname, -1) == 0) {
        vz::diagf("Error adding subjectAltName to certificate\n");
        return nullptr;
    }

    if (X509_sign(cert.get(), cakey, EVP_sha1()) == 0) {
        vz::diagf("Error signing certificate\n");
        return nullptr;
    }
    return cert;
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

namespace {

// fopen(name, fmode) for writing (fmode "w" or "a", with `how` O_TRUNC or
// O_APPEND to match), except that a symbolic link in name's place is not
// followed: in a folder that other accounts may write to, it could point at
// any file of ours.
FilePtr open_output(const char* name, int how, const char* fmode) {
    if (name == nullptr || *name == '\0') return nullptr;
    int fd = open(name, O_WRONLY | O_CREAT | how | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, fmode);
    if (f == nullptr) close(fd);
    return FilePtr(f);
}

}  // namespace

}  // namespace vz::tls

using namespace vz::tls;

// ---- Keys, requests, signing -----------------------------------------------

int make_private_key(const char* certfile) {
    if (certfile == nullptr || *certfile == '\0') {
        vz::diagf("No cert file\n");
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
        vz::diagf("create_cert_request: no FQDN\n");
        return -1;
    }
    if (csrfile == nullptr || *csrfile == '\0') {
        vz::diagf("create_cert_request: no CSR file\n");
        return -1;
    }
    PkeyPtr key;
    {
        FilePtr f = open_file(certfile, "r");
        if (!f) {
            vz::diagf("Error reading private key file\n");
            return -1;
        }
        key.reset(PEM_read_PrivateKey(f.get(), nullptr, nullptr, kOwnKeyPass));
        if (!key) {
            vz::diagf("Error reading private key in file\n");
            return -1;
        }
    }
    X509ReqPtr req = new_request(fqdn, key.get());
    if (!req) return -1;
    FilePtr out = open_output(csrfile, O_TRUNC, "w");
    if (!out) {
        vz::diagf("Error writing to request file\n");
        return -1;
    }
    if (PEM_write_X509_REQ(out.get(), req.get()) != 1) {
        vz::diagf("Error while writing request\n");
        return -1;
    }
    if (fclose(out.release()) != 0) {
        vz::diagf("Error while writing request\n");
        return -1;
    }
    return 1;
}

int generate_cert(const char* certfile, const char* csrfile) {
    X509ReqPtr req;
    {
        FilePtr f = open_file(csrfile, "r");
        if (!f) {
            vz::diagf("Error reading request file\n");
            return -1;
        }
        req.reset(PEM_read_X509_REQ(f.get(), nullptr, nullptr, nullptr));
        if (!req) {
            vz::diagf("Error reading request in file\n");
            return -1;
        }
    }
    X509Ptr cert = sign_request(req.get());
    if (!cert) return -1;
    FilePtr out = open_output(certfile, O_APPEND, "a");
    if (!out) {
        vz::diagf("Error writing to certificate file\n");
        return -1;
    }
    if (PEM_write_X509(out.get(), cert.get()) != 1) {
        vz::diagf("Error while writing certificate\n");
        return -1;
    }
    if (fclose(out.release()) != 0) {
        vz::diagf("Error while writing certificate\n");
        return -1;
    }
    return 1;
}

EVP_PKEY* read_rsa_key_from_pem_file(const char* filename) {
    if (filename == nullptr || *filename == '\0') {
        vz::diagf("Cant read rsa from null file\n");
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
