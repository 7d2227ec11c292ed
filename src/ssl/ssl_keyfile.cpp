// The key file's life on disk: the check of what it holds, the lock under
// which it is made, moving a damaged one aside, and writing it in place.
//
// Several runs may start at once in one credentials folder (MRTG with Forks),
// and any of them may be killed at any instant (its deadline, SIGTERM,
// SIGKILL). So the key file is only ever replaced whole: made under a lock,
// written to a temporary file beside it, put on disk, then renamed into
// place. A reader sees no file or a complete one; never a key without its
// certificate, nor one run's key under another run's certificate.
#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/diag.h"
#include "internal/util.h"
#include "ssl/ssl_internal.h"
#include "ssl/ssl_utils.h"

namespace vz::tls {

const char* prog() {
    return program_invocation_short_name;
}

void report_errno(const char* what, const std::string& name, int err) {
    vz::diagf("%s: cannot %s %s: %s\n", prog(), what, name.c_str(), strerror(err));
}

namespace {

// report_errno for a file we open to create or replace: a symbolic link
// found in its place (never followed) is named as such.
void report_open(const char* what, const std::string& name, int err) {
    struct stat st;
    if ((err == ELOOP || err == EEXIST) && lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        vz::diagf("%s: cannot %s %s: it is a symbolic link, which is not followed\n", prog(), what,
                  name.c_str());
        return;
    }
    report_errno(what, name, err);
}

void report_rename(const std::string& from, const std::string& to, int err) {
    vz::diagf("%s: cannot rename %s to %s: %s\n", prog(), from.c_str(), to.c_str(), strerror(err));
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

enum class KeyFileState { usable, missing, unreadable, damaged };
struct KeyFileCheck {
    KeyFileState state;
    int error;           // unreadable: errno
    const char* reason;  // damaged: what is wrong, for the operator
};

// What makes key and cert unusable for a handshake with an agent that trusts
// the CA file's certificates cas, or null when they are usable. A CA file
// without a certificate is that file's fault, not the pair's: the context
// set-up reports it. Costs one signature verification when sound (more only
// when the CA file holds several certificates of the issuer's name, as
// across a change of CA).
const char* pair_problem(EVP_PKEY* key, X509* cert, const std::vector<X509Ptr>& cas) {
    if (X509_check_private_key(cert, key) != 1) {
        ERR_clear_error();
        return "certificate of another key";
    }
    if (X509_cmp_current_time(X509_get0_notAfter(cert)) < 0) return "certificate expired";
    // Made while this host's clock was ahead: agents refuse it until that
    // time comes, which may be years.
    time_t ahead = time(nullptr) + kClockSkewSeconds;
    if (X509_cmp_time(X509_get0_notBefore(cert), &ahead) > 0)
        return "certificate starts more than an hour ahead of this host's clock";
    if (cas.empty()) return nullptr;
    const X509_NAME* issuerName = X509_get_issuer_name(cert);
    for (const X509Ptr& ca : cas) {
        if (X509_NAME_cmp(X509_get_subject_name(ca.get()), issuerName) != 0) continue;
        if (X509_verify(cert, X509_get0_pubkey(ca.get())) == 1) return nullptr;
    }
    ERR_clear_error();
    return "certificate not signed by the CA in " ZEQ_CA_FILE;
}

// Whether certfile holds a key and a certificate a handshake can use; when
// it does, what was read is left in *l for the context.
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
    l->cas = read_ca_certs();
    if (const char* why = pair_problem(l->key.get(), l->cert.get(), l->cas))
        return {KeyFileState::damaged, 0, why};
    return {KeyFileState::usable, 0, nullptr};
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
        struct stat st;
        bool existed = lstat(name.c_str(), &st) == 0;
        // Readable by all: runs under other accounts that share the folder
        // can still lock it. A link planted there by one of them is not
        // followed: a run as root would create or open whatever it names.
        fd_ = open(name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            report_open(existed ? "open" : "create", name, errno);
            return false;
        }
        const long long start = vz::monotonicMs();
        useconds_t pause = 1000;
        for (;;) {
            if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) {
                report_errno("lock", name, errno);
                return false;
            }
            if (vz::monotonicMs() - start >= kLockWaitSeconds * 1000LL) {
                vz::diagf("%s: %s is still locked by another process after %d seconds\n", prog(),
                          name.c_str(), kLockWaitSeconds);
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
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        report_open("create", name, errno);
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
    vz::diagf("%s: cannot move %s aside: %s.bad to %s.bad.%d are all taken\n", prog(),
              certfile.c_str(), certfile.c_str(), certfile.c_str(), kMaxBadCopies - 1);
    return false;
}

// The longest name a certificate's commonName holds (ub_common_name).
constexpr size_t kMaxCertificateName = 64;

// The name the certificate gives this host: its full name, or when that does
// not fit, the host name alone (said once, by the run that makes the key).
// False after one line when even that does not fit.
bool certificate_name(const char* fqdn, std::string* name) {
    const size_t len = strlen(fqdn);
    if (len <= kMaxCertificateName) {
        name->assign(fqdn, len);
        return true;
    }
    const std::string host(fqdn, strcspn(fqdn, "."));
    if (host.empty() || host.size() > kMaxCertificateName) {
        vz::diagf(
            "%s: the host name %s does not fit the %zu characters of a certificate's name, "
            "not even without its domain; no key made\n",
            prog(), fqdn, kMaxCertificateName);
        return false;
    }
    vz::diagf(
        "%s: %s is longer than the %zu characters of a certificate's name; the certificate "
        "names the host %s alone\n",
        prog(), fqdn, kMaxCertificateName, host.c_str());
    *name = host;
    return true;
}

// Makes the key, the request and the certificate and puts them in place.
// Nothing on disk changes until all three are made and the certificate
// passes the check every later run makes: a CA file that cannot sign, or a
// certificate that check would refuse, is reported once per run and never
// turns into a key file moved aside by the next one. Then the two files are
// written beside their names and put on disk, a damaged key file (`old`)
// is moved aside, and the request file is renamed into place before the key
// file. The caller holds the lock.
bool make_credentials(const char* fqdn, const std::string& certfile, const std::string& csrfile,
                      const KeyFileCheck& old) {
    std::string name;
    if (!certificate_name(fqdn, &name)) return false;
    CaSigner signer;
    if (!read_ca_signer(&signer)) return false;
    // Start-up's messages go to standard error: standard output is the
    // caller's report, which MRTG reads by position.
    PkeyPtr key = new_key(stderr);
    if (!key) return false;
    X509ReqPtr req = new_request(name.c_str(), key.get());
    if (!req) return false;
    X509Ptr cert = sign_request(req.get(), &signer);
    if (!cert) return false;
    if (const char* why = pair_problem(key.get(), cert.get(), read_ca_certs())) {
        vz::diagf(
            "%s: the certificate just made for %s does not pass its own check (%s); "
            "nothing written\n",
            prog(), certfile.c_str(), why);
        return false;
    }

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
        vz::diagf("Error while writing certificate\n");
        return false;
    }

    const std::string keyTmp = certfile + ".tmp", reqTmp = csrfile + ".tmp";
    if (!write_new_file(reqTmp, reqText)) return false;
    if (!write_new_file(keyTmp, keyText)) {
        unlink(reqTmp.c_str());
        return false;
    }
    if (old.state == KeyFileState::damaged) {
        std::string aside;
        if (!move_aside(certfile, &aside)) {
            unlink(reqTmp.c_str());
            unlink(keyTmp.c_str());
            return false;
        }
        vz::diagf("%s: %s holds no usable key and certificate (%s); moved it to %s\n", prog(),
                  certfile.c_str(), old.reason, aside.c_str());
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

}  // namespace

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
    return make_credentials(fqdn, certfile, csrfile, c);
}

}  // namespace vz::tls
