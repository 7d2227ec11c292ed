/*
 * Keeps the HTTPS server's certificate chain and private key loaded in GnuTLS form and gives them
 * to each TLS handshake through a certificate-retrieve callback. tlsFilesLoad reads and checks a
 * pair once and notes both files' stamps. In each handshake, retrieve asks the single TlsFiles
 * instance for its newest identity. At most once a second, that instance stats both files and
 * reads the pair again when either stamp changed. Every identity loaded is appended to kept_ and
 * none is removed, so a pointer given to an earlier handshake stays valid for as long as TlsFiles
 * lives.
 */
#include "exporter/tls_files.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <vector>

#include "exporter/log.h"
#include "exporter/yaml_file.h"
#include "internal/util.h"

namespace vzexp {

namespace {

// Capacity of Identity::chain, and the number given to GnuTLS as room for certificates when the
// chain is imported.
constexpr unsigned kMaxChain = 16;

// One certificate chain and its key, as GnuTLS takes them.
struct Identity {
    gnutls_pcert_st chain[kMaxChain];
    // Number of entries of chain that were imported and so must be deinitialised.
    unsigned length = 0;
    gnutls_privkey_t key = nullptr;
    // Frees only what was set up: the first length certificates, and the key if one was created. A
    // half-filled Identity from a failed read is released the same way.
    ~Identity() {
        for (unsigned i = 0; i < length; ++i) gnutls_pcert_deinit(&chain[i]);
        if (key != nullptr) gnutls_privkey_deinit(key);
    }
};

// Modification time to the nanosecond, plus size. A file that cannot be stat'ed gets size -1, so a
// file that goes missing also counts as a change.
struct FileStamp {
    long long sec = 0, nsec = 0, size = -1;
    bool operator!=(const FileStamp& o) const {
        return sec != o.sec || nsec != o.nsec || size != o.size;
    }
};

FileStamp stampOf(const std::string& path) {
    struct stat st;
    FileStamp s;
    if (stat(path.c_str(), &st) == 0) {
        s.sec = st.st_mtim.tv_sec;
        s.nsec = st.st_mtim.tv_nsec;
        s.size = st.st_size;
    }
    return s;
}

// The DER of a public key, to see that a certificate and a key belong together.
bool publicDer(gnutls_pubkey_t pub, std::vector<unsigned char>& out) {
    gnutls_datum_t d = {nullptr, 0};
    // GnuTLS allocates d.data; it is copied into out and then released with gnutls_free.
    if (gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &d) != GNUTLS_E_SUCCESS) return false;
    out.assign(d.data, d.data + d.size);
    gnutls_free(d.data);
    return true;
}

// Refuses the pair unless GnuTLS can import a chain from certFile and a key from keyFile, and the
// key's public half has the same DER as the first certificate's public key. On refusal, error
// names the file at fault.
bool readIdentity(const std::string& certFile, const std::string& keyFile, Identity& id,
                  std::string& error) {
    std::string certPem, keyPem, why;
    if (!yamlfile::readWhole(certFile, certPem, why)) {
        error = certFile + ": " + why;
        return false;
    }
    if (!yamlfile::readWhole(keyFile, keyPem, why)) {
        error = keyFile + ": " + why;
        return false;
    }
    gnutls_datum_t certD = {reinterpret_cast<unsigned char*>(certPem.data()),
                            static_cast<unsigned>(certPem.size())};
    gnutls_datum_t keyD = {reinterpret_cast<unsigned char*>(keyPem.data()),
                           static_cast<unsigned>(keyPem.size())};
    // In: the capacity of id.chain. Out: the number of certificates imported.
    unsigned n = kMaxChain;
    int rc = gnutls_pcert_list_import_x509_raw(id.chain, &n, &certD, GNUTLS_X509_FMT_PEM, 0);
    if (rc < 0 || n == 0) {
        error = certFile + ": no certificate chain GnuTLS can use: " + gnutls_strerror(rc);
        return false;
    }
    // Set before the key is tried, so that when the key fails ~Identity still releases the chain
    // already imported.
    id.length = n;
    if (gnutls_privkey_init(&id.key) < 0 ||
        (rc = gnutls_privkey_import_x509_raw(id.key, &keyD, GNUTLS_X509_FMT_PEM, nullptr, 0)) < 0) {
        error = keyFile + ": no private key GnuTLS can use: " + gnutls_strerror(rc);
        return false;
    }
    gnutls_pubkey_t fromKey = nullptr;
    std::vector<unsigned char> a, b;
    // The chain's first certificate is the server's own, so only it is compared with the key.
    bool same = gnutls_pubkey_init(&fromKey) == GNUTLS_E_SUCCESS &&
                gnutls_pubkey_import_privkey(fromKey, id.key, 0, 0) == GNUTLS_E_SUCCESS &&
                publicDer(fromKey, a) && publicDer(id.chain[0].pubkey, b) && a == b;
    if (fromKey != nullptr) gnutls_pubkey_deinit(fromKey);
    if (!same) {
        error = keyFile + ": not the key of the certificate in " + certFile;
        return false;
    }
    return true;
}

class TlsFiles {
public:
    bool load(const std::string& certFile, const std::string& keyFile, std::string& error) {
        auto id = std::make_unique<Identity>();
        // Stamps are taken before the read. If a file changes while it is being read, the next
        // check in current sees a newer stamp and reads the pair again.
        FileStamp c = stampOf(certFile), k = stampOf(keyFile);
        if (!readIdentity(certFile, keyFile, *id, error)) return false;
        std::lock_guard<std::mutex> g(lock_);
        certFile_ = certFile;
        keyFile_ = keyFile;
        certStamp_ = c;
        keyStamp_ = k;
        checkedMs_ = vz::monotonicMs();
        kept_.push_back(std::move(id));
        return true;
    }

    const Identity* current() {
        std::lock_guard<std::mutex> g(lock_);
        if (kept_.empty()) return nullptr;
        const long long now = vz::monotonicMs();
        // The files are stat'ed at most once per 1000 ms. Between checks the newest identity is
        // served as it is.
        if (now - checkedMs_ < 1000) return kept_.back().get();
        checkedMs_ = now;
        FileStamp c = stampOf(certFile_), k = stampOf(keyFile_);
        if (!(c != certStamp_) && !(k != keyStamp_)) return kept_.back().get();
        // The new stamps are kept even when the pair is refused below. A broken pair is therefore
        // read and logged once per change of the files, not once a second.
        certStamp_ = c;
        keyStamp_ = k;
        auto id = std::make_unique<Identity>();
        std::string error;
        if (!readIdentity(certFile_, keyFile_, *id, error)) {
            logLine(LogLevel::warn,
                    "the HTTPS certificate or key changed on disk but cannot be used; the one "
                    "loaded before stays",
                    {{"err", error}});
            return kept_.back().get();
        }
        logLine(LogLevel::info,
                "the HTTPS certificate or key changed on disk; new connections use the new one",
                {{"cert_file", certFile_}, {"key_file", keyFile_}});
        // Connections in their handshake may still hold the ones before:
        // every identity loaded stays (one per change of the files).
        kept_.push_back(std::move(id));
        return kept_.back().get();
    }

private:
    std::mutex lock_;
    std::string certFile_, keyFile_;
    FileStamp certStamp_, keyStamp_;
    long long checkedMs_ = 0;
    std::vector<std::unique_ptr<Identity>> kept_;
};

TlsFiles& files() {
    static TlsFiles f;
    return f;
}

// GnuTLS calls this during each server handshake. The requested CA names and key algorithms are
// ignored, and the current identity is always offered. The chain and key stay owned by kept_.
int retrieve(gnutls_session_t, const gnutls_datum_t*, int, const gnutls_pk_algorithm_t*, int,
             gnutls_pcert_st** pcert, unsigned int* pcertLength, gnutls_privkey_t* key) {
    const Identity* id = files().current();
    // A negative return fails the handshake. This happens only while no tlsFilesLoad call has
    // succeeded.
    if (id == nullptr) return -1;
    *pcert = const_cast<gnutls_pcert_st*>(id->chain);
    *pcertLength = id->length;
    *key = id->key;
    return 0;
}

}  // namespace

bool tlsFilesLoad(const std::string& certFile, const std::string& keyFile, std::string& error) {
    return files().load(certFile, keyFile, error);
}

void* tlsFilesCallback() {
    // Storing the address in a typed pointer makes the compiler check that retrieve has the
    // callback's exact signature before it is handed on as void*.
    gnutls_certificate_retrieve_function2* f = &retrieve;
    return reinterpret_cast<void*>(f);
}

}  // namespace vzexp
