// TLS start-up and the process-wide context: the key file made sound
// (ssl_keyfile.cpp), the context built from it, and the host name and
// locking hooks of the same interface.
#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/diag.h"
#include "ssl/ssl_internal.h"
#include "ssl/ssl_utils.h"

SSL_CTX* ctx = nullptr;
pthread_mutex_t* mutex_buf = nullptr;

using namespace vz::tls;

namespace {

// OpenSSL 3 does its own locking and no longer reports a lock count to
// non-deprecated code; older releases asked for one mutex per counted lock,
// and the current library would count one.
constexpr int kCryptoLockCount = 1;
// The "lock" bit of the mode the library passed to its locking callback.
constexpr int kCryptoLock = 1;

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
        vz::diagf("Failed to load cert file, %ld\n", static_cast<long>(ERR_get_error()));
        ERR_print_errors_cb(
            [](const char* str, size_t len, void*) {
                vz::diagWrite(str, len);
                return 1;
            },
            nullptr);
        return nullptr;
    }
    if ((loaded ? SSL_CTX_use_PrivateKey(c.get(), loaded->key.get())
                : use_private_key_file(c.get(), keyfile)) < 1) {
        vz::diagf("Failed to load private key file, %ld\n", static_cast<long>(ERR_get_error()));
        ERR_clear_error();
        return nullptr;
    }
    if (loaded && !loaded->cas.empty()
            ? !use_loaded_cas(c.get(), *loaded)
            : SSL_CTX_load_verify_locations(c.get(), ZEQ_CA_FILE, nullptr) < 1) {
        vz::diagf("Failed to load CA file, %ld\n", static_cast<long>(ERR_get_error()));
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
        vz::diagf("get_fqdn: invalid args\n");
        return false;
    }
    return true;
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

// ---- Start-up and context ------------------------------------------------------

int init_ssl_stuff(const char* fqdn, const char* certfile, const char* csrfile) {
    if (fqdn == nullptr || *fqdn == '\0') {
        vz::diagf("init_ssl_stuff: no FQDN\n");
        return -1;
    }
    if (certfile == nullptr || *certfile == '\0') {
        vz::diagf("init_ssl_stuff: no certfile\n");
        return -1;
    }
    if (csrfile == nullptr || *csrfile == '\0') {
        vz::diagf("init_ssl_stuff: no csrfile\n");
        return -1;
    }
    THREAD_setup();  // a failure has printed its message; go on without hooks
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    seed_prng();

    // A missing CA file and one we may not read call for different remedies.
    int fd = open(ZEQ_CA_FILE, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            vz::diagf("Cannot find " ZEQ_CA_FILE "\n");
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
        vz::diagf("malloc of mutex space failed\n");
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
