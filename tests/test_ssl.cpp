// TLS layer: start-up in a working folder, the key, request and certificate
// it makes, its failure paths, the host-name helper, the locking hooks and
// the peer check against real handshakes over a socket pair.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ssl/ssl_utils.h"
#include "testutil.h"
#include "zeq/zeq_session.h"

namespace {

using testutil::exists;
using testutil::pemLabels;
using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;

struct Free {
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_REQ* p) const { X509_REQ_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(STACK_OF(X509_EXTENSION) * p) const {
        sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free);
    }
    void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
    void operator()(BASIC_CONSTRAINTS* p) const { BASIC_CONSTRAINTS_free(p); }
    void operator()(ASN1_IA5STRING* p) const { ASN1_IA5STRING_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(FILE* p) const { fclose(p); }
    void operator()(BIO* p) const { BIO_free_all(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;
using ExtStack = std::unique_ptr<STACK_OF(X509_EXTENSION), Free>;

const char kKeyFile[] = "voduzazed.pem";
const char kCsrFile[] = "voduzazed.csr";
const char kCaPass[] = "lamplight gathering, stacking the bellows";

// The throw-away CA, made once per program and removed at its end. Only the
// peer check needs the untrusted CA beside it, which takes as long again.
const std::string& caDir(bool untrusted = false) {
    static TempDir plain, both;
    static bool madePlain = false, madeBoth = false;
    bool& made = untrusted ? madeBoth : madePlain;
    TempDir& dir = untrusted ? both : plain;
    if (!made && !(made = testutil::makeCa(dir.path(), untrusted))) abort();
    return dir.path();
}
std::string caFile(const std::string& name, bool untrusted = false) {
    return caDir(untrusted) + "/" + name;
}

// Runs the body of a test inside a folder: start-up uses relative names.
class InDir {
public:
    explicit InDir(const std::string& dir) {
        if (getcwd(old_, sizeof old_) == nullptr || chdir(dir.c_str()) != 0) abort();
    }
    ~InDir() {
        if (chdir(old_) != 0) abort();
    }

private:
    char old_[4096];
};

// Start-up's own messages begin with the program's name.
std::string prog() {
    return program_invocation_short_name;
}

// Names in the folder that a finished start-up must not leave: temporary
// files of the key and request.
std::vector<std::string> leftovers(const TempDir& d) {
    std::vector<std::string> found;
    for (const char* name : {"voduzazed.pem.tmp", "voduzazed.csr.tmp"})
        if (exists(d.file(name))) found.push_back(name);
    return found;
}

Ptr<X509> readCert(const std::string& path) {
    Ptr<FILE> f(fopen(path.c_str(), "r"));
    return Ptr<X509>(f ? PEM_read_X509(f.get(), nullptr, nullptr, nullptr) : nullptr);
}
Ptr<X509_REQ> readReq(const std::string& path) {
    Ptr<FILE> f(fopen(path.c_str(), "r"));
    return Ptr<X509_REQ>(f ? PEM_read_X509_REQ(f.get(), nullptr, nullptr, nullptr) : nullptr);
}
Ptr<EVP_PKEY> readKey(const std::string& path, const char* pass = nullptr) {
    Ptr<FILE> f(fopen(path.c_str(), "r"));
    return Ptr<EVP_PKEY>(f ? PEM_read_PrivateKey(f.get(), nullptr, nullptr, (void*)pass) : nullptr);
}

// Only the CA file's certificate block, or only its key block.
std::string pemBlock(const std::string& text, const std::string& label) {
    std::string b = "-----BEGIN " + label + "-----", e = "-----END " + label + "-----\n";
    size_t from = text.find(b), to = text.find(e);
    if (from == std::string::npos || to == std::string::npos) abort();
    return text.substr(from, to + e.size() - from);
}
std::string caCertOnly() {
    return pemBlock(readFile(caFile("lanternfield.pem")), "CERTIFICATE");
}
std::string caKeyOnly() {
    return pemBlock(readFile(caFile("lanternfield.pem")), "ENCRYPTED PRIVATE KEY");
}

// A request made the way another tool might: with or without extensions, with
// or without subjectAltName, with a signature that does or does not verify.
enum class ReqKind { Good, NoExtensions, NoAltName, BadSignature };
std::string makeRequest(ReqKind kind) {
    static EVP_PKEY* key = EVP_RSA_gen(1024);
    Ptr<X509_REQ> req(X509_REQ_new());
    X509_REQ_set_pubkey(req.get(), key);
    X509_NAME* name = X509_REQ_get_subject_name(req.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("node7.lab.example"), -1, -1,
                               0);
    if (kind != ReqKind::NoExtensions) {
        ExtStack exts(sk_X509_EXTENSION_new_null());
        sk_X509_EXTENSION_push(exts.get(),
                               X509V3_EXT_conf(nullptr, nullptr, "keyUsage", "digitalSignature"));
        if (kind != ReqKind::NoAltName)
            sk_X509_EXTENSION_push(exts.get(), X509V3_EXT_conf(nullptr, nullptr, "subjectAltName",
                                                               "DNS:node7.lab.example"));
        X509_REQ_add_extensions(req.get(), exts.get());
    }
    X509_REQ_sign(req.get(), key, EVP_sha1());
    if (kind == ReqKind::BadSignature) {
        // Flip the last bit of the signature, which ends the encoding.
        unsigned char* der = nullptr;
        int len = i2d_X509_REQ(req.get(), &der);
        der[len - 1] ^= 1;
        const unsigned char* p = der;
        req.reset(d2i_X509_REQ(nullptr, &p, len));
        OPENSSL_free(der);
    }
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509_REQ(bio, req.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string text(data, n);
    BIO_free(bio);
    return text;
}

// ---- First run in an empty folder ---------------------------------------------

class FirstRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        ASSERT_TRUE(testutil::copyFile(caFile("lanternfield.pem"), dir_->file("lanternfield.pem")));
        InDir in(dir_->path());
        start_ = time(nullptr);
        testing::internal::CaptureStderr();
        result_ = init_ssl_stuff("node7.lab.example", kKeyFile, kCsrFile);
        err_ = testing::internal::GetCapturedStderr();
        end_ = time(nullptr);
        built_ = ctx != nullptr;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string file(const char* name) { return dir_->file(name); }

    static TempDir* dir_;
    static int result_;
    static std::string err_;
    static time_t start_, end_;
    static bool built_;
};
TempDir* FirstRun::dir_ = nullptr;
int FirstRun::result_ = 0;
std::string FirstRun::err_;
time_t FirstRun::start_ = 0, FirstRun::end_ = 0;
bool FirstRun::built_ = false;

TEST_F(FirstRun, SucceedsQuietlyAndBuildsTheContext) {
    EXPECT_EQ(result_, 1);
    EXPECT_EQ(err_, "");
    EXPECT_TRUE(built_);
}

TEST_F(FirstRun, KeyFileHoldsKeyThenCertificateAndIsPrivate) {
    std::string text = readFile(file(kKeyFile));
    EXPECT_EQ(pemLabels(text), (std::vector<std::string>{"RSA PRIVATE KEY", "CERTIFICATE"}));
    EXPECT_EQ(text.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
    struct stat st {};
    ASSERT_EQ(stat(file(kKeyFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    Ptr<X509> cert = readCert(file(kKeyFile));
    Ptr<EVP_PKEY> key = readKey(file(kKeyFile));
    ASSERT_TRUE(cert && key);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
}

TEST_F(FirstRun, RequestFileHoldsOneSignedRequest) {
    std::string text = readFile(file(kCsrFile));
    EXPECT_EQ(pemLabels(text), (std::vector<std::string>{"CERTIFICATE REQUEST"}));
    Ptr<X509_REQ> req = readReq(file(kCsrFile));
    Ptr<EVP_PKEY> key = readKey(file(kKeyFile));
    ASSERT_TRUE(req && key);
    EXPECT_EQ(X509_REQ_verify(req.get(), key.get()), 1);
    EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_sha1WithRSAEncryption);
    ExtStack exts(X509_REQ_get_extensions(req.get()));
    ASSERT_TRUE(exts);
    ASSERT_EQ(sk_X509_EXTENSION_num(exts.get()), 1);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(sk_X509_EXTENSION_value(exts.get(), 0))),
              NID_subject_alt_name);
}

TEST_F(FirstRun, CertificateFields) {
    Ptr<X509> cert = readCert(file(kKeyFile));
    Ptr<X509> ca = readCert(caFile("lanternfield.pem"));
    ASSERT_TRUE(cert && ca);

    struct Row {
        int nid;
        const char* value;
    };
    const Row rows[] = {{NID_countryName, "US"},
                        {NID_stateOrProvinceName, "Vestria"},
                        {NID_localityName, "Calden"},
                        {NID_organizationName, "Tamsvert, LLC"},
                        {NID_organizationalUnitName, "Lanternfield"},
                        {NID_commonName, "node7.lab.example"}};
    const X509_NAME* subject = X509_get_subject_name(cert.get());
    ASSERT_EQ(X509_NAME_entry_count(subject), 6);
    for (int i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, i);
        EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), rows[i].nid);
        const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                              ASN1_STRING_length(v)),
                  rows[i].value);
        EXPECT_EQ(X509_NAME_ENTRY_set(e), i);  // each in a name component of its own
    }
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(ca.get())), 0);
    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 1);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha1WithRSAEncryption);
    EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(ca.get())), 1);

    EVP_PKEY* pub = X509_get0_pubkey(cert.get());
    EXPECT_TRUE(EVP_PKEY_is_a(pub, "RSA"));
    EXPECT_EQ(EVP_PKEY_get_bits(pub), 1024);
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(pub, OSSL_PKEY_PARAM_RSA_E, &e), 1);
    Ptr<BIGNUM> exponent(e);
    EXPECT_EQ(BN_get_word(e), 65537u);

    // Valid from an hour before the moment of signing (an agent whose clock
    // is a little behind accepts it at once) to 3,650 days after it.
    struct tm tm {};
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(cert.get()), &tm), 1);
    time_t notBefore = timegm(&tm);
    EXPECT_GE(notBefore, start_ - 3600);
    EXPECT_LE(notBefore, end_ - 3600);
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm), 1);
    time_t notAfter = timegm(&tm);
    EXPECT_GE(notAfter, start_ + 3650L * 86400);
    EXPECT_LE(notAfter, end_ + 3650L * 86400);
}

TEST_F(FirstRun, CertificateExtensionsInOrder) {
    Ptr<X509> cert = readCert(file(kKeyFile));
    Ptr<X509> ca = readCert(caFile("lanternfield.pem"));
    ASSERT_TRUE(cert && ca);
    const int order[] = {
        NID_basic_constraints,        NID_netscape_comment, NID_subject_key_identifier,
        NID_authority_key_identifier, NID_key_usage,        NID_subject_alt_name};
    ASSERT_EQ(X509_get_ext_count(cert.get()), 6);
    for (int i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        X509_EXTENSION* ext = X509_get_ext(cert.get(), i);
        EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), order[i]);
        EXPECT_EQ(X509_EXTENSION_get_critical(ext), 0);
    }

    Ptr<BASIC_CONSTRAINTS> bc(static_cast<BASIC_CONSTRAINTS*>(
        X509_get_ext_d2i(cert.get(), NID_basic_constraints, nullptr, nullptr)));
    ASSERT_TRUE(bc);
    EXPECT_EQ(bc->ca, 0);

    Ptr<ASN1_IA5STRING> comment(static_cast<ASN1_IA5STRING*>(
        X509_get_ext_d2i(cert.get(), NID_netscape_comment, nullptr, nullptr)));
    ASSERT_TRUE(comment);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(comment.get())),
                          ASN1_STRING_length(comment.get())),
              "\"Lanternfield Generated Certificate\"");

    // The authority key identifier names the CA's own key.
    ASSERT_NE(X509_get0_subject_key_id(cert.get()), nullptr);
    ASSERT_NE(X509_get0_authority_key_id(cert.get()), nullptr);
    EXPECT_EQ(ASN1_OCTET_STRING_cmp(X509_get0_authority_key_id(cert.get()),
                                    X509_get0_subject_key_id(ca.get())),
              0);
    EXPECT_EQ(X509_get_key_usage(cert.get()),
              uint32_t(KU_NON_REPUDIATION | KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));

    Ptr<GENERAL_NAMES> names(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
    ASSERT_TRUE(names);
    ASSERT_EQ(sk_GENERAL_NAME_num(names.get()), 1);
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), 0);
    ASSERT_EQ(gn->type, GEN_DNS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                          ASN1_STRING_length(gn->d.dNSName)),
              "node7.lab.example");
}

// A later run takes the existing key file as it is, and does not look at the
// request file at all. It works on a copy of the first run's folder, whose
// files the other tests read.
TEST_F(FirstRun, SecondRunRegeneratesNothing) {
    TempDir d;
    ASSERT_TRUE(testutil::copyFile(file("lanternfield.pem"), d.file("lanternfield.pem")));
    ASSERT_TRUE(testutil::copyFile(file(kKeyFile), d.file(kKeyFile)));
    const std::string key = readFile(d.file(kKeyFile));
    SSL_CTX_free(ctx);
    ctx = nullptr;
    InDir in(d.path());
    testing::internal::CaptureStderr();
    EXPECT_EQ(init_ssl_stuff("other.name", kKeyFile, kCsrFile), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(ctx, nullptr);
    EXPECT_EQ(readFile(d.file(kKeyFile)), key);
    EXPECT_FALSE(exists(d.file(kCsrFile)));
    EXPECT_FALSE(exists(d.file("voduzazed.pem.lock")));
}

// ---- Failure paths ---------------------------------------------------------------

struct FailureCase {
    const char* name;
    std::function<void(const TempDir&)> setup;  // fills the working folder
    std::function<int()> call;                  // runs inside it
    std::string err;                            // standard error: exact, or a regex
    bool errIsRegex;
    std::function<void(const TempDir&)> after;  // further checks, may be empty
};

void withCa(const TempDir& d) {
    testutil::copyFile(caFile("lanternfield.pem"), d.file("lanternfield.pem"));
}
void withCaAndRequest(const TempDir& d, ReqKind kind) {
    withCa(d);
    writeFile(d.file(kCsrFile), makeRequest(kind));
}
// A key file holding a valid key and certificate pair.
void withKeyFile(const TempDir& d) {
    writeFile(d.file(kKeyFile),
              readFile(caFile("agent-key.pem")) + readFile(caFile("agent-cert.pem")));
}
std::function<int()> startUp(const char* fqdn, const char* cert, const char* csr) {
    return [=] { return init_ssl_stuff(fqdn, cert, csr); };
}
std::function<int()> request(const char* fqdn, const char* cert, const char* csr) {
    return [=] { return create_cert_request(fqdn, cert, csr); };
}
std::function<int()> sign() {
    return [] { return generate_cert(kKeyFile, kCsrFile); };
}
void nothingInitialised(const TempDir&) {
    EXPECT_EQ(mutex_buf, nullptr);
}
void noKeyFile(const TempDir& d) {
    EXPECT_FALSE(exists(d.file(kKeyFile)));
}
void noContext(const TempDir&) {
    EXPECT_EQ(ctx, nullptr);
}
void nothingSigned(const TempDir& d) {
    EXPECT_EQ(pemLabels(readFile(d.file(kKeyFile))), std::vector<std::string>{});
}

const std::string kLongName(65, 'a');
const std::string kLongestName(64, 'a');

const std::string& sameNameCaFile();
// A CA file whose certificate is not that of the key beside it: an older
// CA's of the same name.
std::string caFileOfAnotherCertificate() {
    return pemBlock(readFile(sameNameCaFile()), "CERTIFICATE") + caKeyOnly();
}

// A folder outside the working one, where planted links point.
const TempDir& elsewhere() {
    static TempDir d;
    return d;
}
// A symbolic link at `name` in d to `target` in the other folder.
void plantLink(const TempDir& d, const char* name, const std::string& target) {
    ASSERT_EQ(symlink(elsewhere().file(target).c_str(), d.file(name).c_str()), 0);
}
const char kPrecious[] = "someone's file\n";

TEST(SslFailures, MessagesAndResults) {
    const std::vector<FailureCase> cases = {
        // Start-up: argument checks in the order FQDN, certfile, csrfile,
        // before anything is initialised.
        {"null fqdn", withCa, startUp(nullptr, kKeyFile, kCsrFile), "init_ssl_stuff: no FQDN\n",
         false, nothingInitialised},
        {"fqdn checked first", withCa, startUp("", "", nullptr), "init_ssl_stuff: no FQDN\n", false,
         nothingInitialised},
        {"empty certfile", withCa, startUp("h", "", ""), "init_ssl_stuff: no certfile\n", false,
         nothingInitialised},
        {"null certfile", withCa, startUp("h", nullptr, kCsrFile), "init_ssl_stuff: no certfile\n",
         false, nothingInitialised},
        {"empty csrfile", withCa, startUp("h", kKeyFile, ""), "init_ssl_stuff: no csrfile\n", false,
         nothingInitialised},
        {"null csrfile", withCa, startUp("h", kKeyFile, nullptr), "init_ssl_stuff: no csrfile\n",
         false, nothingInitialised},
        // Start-up: files.
        {"no CA file", [](const TempDir&) {}, startUp("h", kKeyFile, kCsrFile),
         "Cannot find lanternfield.pem\n", false,
         [](const TempDir& d) {
             noKeyFile(d);
             EXPECT_FALSE(exists(d.file(kCsrFile)));
         }},
        {"CA file without key",
         [](const TempDir& d) { writeFile(d.file("lanternfield.pem"), caCertOnly()); },
         startUp("h", kKeyFile, kCsrFile), "Error reading CA private key in file\n", false,
         [](const TempDir& d) {  // nothing half-made is left behind
             noKeyFile(d);
             EXPECT_FALSE(exists(d.file(kCsrFile)));
             EXPECT_EQ(leftovers(d), std::vector<std::string>{});
         }},
        // An existing file that cannot be read may be sound: it is reported
        // with the system's reason, and never moved aside.
        {"CA file is a folder",
         [](const TempDir& d) { ASSERT_EQ(mkdir(d.file("lanternfield.pem").c_str(), 0755), 0); },
         startUp("h", kKeyFile, kCsrFile),
         prog() + ": cannot read lanternfield.pem: Is a directory\n", false, noKeyFile},
        {"key file is a folder",
         [](const TempDir& d) {
             withCa(d);
             ASSERT_EQ(mkdir(d.file(kKeyFile).c_str(), 0755), 0);
         },
         startUp("h", kKeyFile, kCsrFile), prog() + ": cannot read voduzazed.pem: Is a directory\n",
         false,
         [](const TempDir& d) {
             noContext(d);
             EXPECT_FALSE(exists(d.file("voduzazed.pem.bad")));
             EXPECT_FALSE(exists(d.file(kCsrFile)));
         }},
        {"folder not writable",
         [](const TempDir& d) {
             withCa(d);
             // A file of the lock's name that cannot be opened stands in for
             // a folder we may not write in, which root could still write.
             ASSERT_EQ(mkdir(d.file("voduzazed.pem.lock").c_str(), 0755), 0);
         },
         startUp("h", kKeyFile, kCsrFile),
         prog() + ": cannot open voduzazed.pem.lock: Is a directory\n", false, noKeyFile},
        {"CA file without certificate",
         [](const TempDir& d) {
             writeFile(d.file("lanternfield.pem"), caKeyOnly());
             withKeyFile(d);
         },
         startUp("h", kKeyFile, kCsrFile), "Failed to load CA file, [0-9]+\n", true, noContext},
        // A CA file that cannot sign is its own fault: the damaged key file
        // stays where it is, for the next run once the CA file is mended.
        {"CA file without the certificate of its key",
         [](const TempDir& d) {
             writeFile(d.file("lanternfield.pem"), caFileOfAnotherCertificate());
             writeFile(d.file(kKeyFile), "damaged\n");
         },
         startUp("h", kKeyFile, kCsrFile),
         prog() + ": no certificate in lanternfield.pem goes with the private key there; nothing "
                  "can be signed\n",
         false,
         [](const TempDir& d) {
             EXPECT_EQ(readFile(d.file(kKeyFile)), "damaged\n");
             EXPECT_FALSE(exists(d.file("voduzazed.pem.bad")));
             EXPECT_FALSE(exists(d.file(kCsrFile)));
             EXPECT_EQ(leftovers(d), std::vector<std::string>{});
         }},
        // In a folder other accounts may write to, a link planted where a
        // file of ours is made is never followed, whoever we run as.
        {"lock file is a link to nowhere",
         [](const TempDir& d) {
             withCa(d);
             plantLink(d, "voduzazed.pem.lock", "made-through-lock");
         },
         startUp("h", kKeyFile, kCsrFile),
         prog() +
             ": cannot open voduzazed.pem.lock: it is a symbolic link, which is not followed\n",
         false,
         [](const TempDir& d) {
             EXPECT_FALSE(exists(elsewhere().file("made-through-lock")));
             noKeyFile(d);
         }},
        {"key: a link in the key file's place",
         [](const TempDir& d) {
             writeFile(elsewhere().file("precious-key"), kPrecious);
             plantLink(d, kKeyFile, "precious-key");
         },
         [] { return make_private_key(kKeyFile); }, "", false,
         [](const TempDir&) { EXPECT_EQ(readFile(elsewhere().file("precious-key")), kPrecious); }},
        {"request: a link in the request file's place",
         [](const TempDir& d) {
             withKeyFile(d);
             plantLink(d, kCsrFile, "made-through-request");
         },
         request("h", kKeyFile, kCsrFile), "Error writing to request file\n", false,
         [](const TempDir&) { EXPECT_FALSE(exists(elsewhere().file("made-through-request"))); }},
        {"sign: a link in the key file's place",
         [](const TempDir& d) {
             withCaAndRequest(d, ReqKind::Good);
             writeFile(elsewhere().file("precious-cert"), kPrecious);
             plantLink(d, kKeyFile, "precious-cert");
         },
         sign(), "Error writing to certificate file\n", false,
         [](const TempDir&) { EXPECT_EQ(readFile(elsewhere().file("precious-cert")), kPrecious); }},
        // Key.
        {"key: empty name", withCa, [] { return make_private_key(""); }, "No cert file\n", false,
         nullptr},
        {"key: null name", withCa, [] { return make_private_key(nullptr); }, "No cert file\n",
         false, nullptr},
        // Request: fqdn, then csrfile; certfile is only opened.
        {"request: no fqdn", withKeyFile, request("", kKeyFile, ""),
         "create_cert_request: no FQDN\n", false, nullptr},
        {"request: no csr file", withKeyFile, request("h", kKeyFile, nullptr),
         "create_cert_request: no CSR file\n", false, nullptr},
        {"request: missing key file", [](const TempDir&) {}, request("h", kKeyFile, kCsrFile),
         "Error reading private key file\n", false, nullptr},
        {"request: null key file", [](const TempDir&) {}, request("h", nullptr, kCsrFile),
         "Error reading private key file\n", false, nullptr},
        {"request: key file without key",
         [](const TempDir& d) { writeFile(d.file(kKeyFile), readFile(caFile("agent-cert.pem"))); },
         request("h", kKeyFile, kCsrFile), "Error reading private key in file\n", false, nullptr},
        {"request: name longer than 64", withKeyFile,
         request(kLongName.c_str(), kKeyFile, kCsrFile), "Error creating Name entry from NID\n",
         false, [](const TempDir& d) { EXPECT_FALSE(exists(d.file(kCsrFile))); }},
        {"request: name of 64", withKeyFile, request(kLongestName.c_str(), kKeyFile, kCsrFile), "",
         false, [](const TempDir& d) { EXPECT_TRUE(exists(d.file(kCsrFile))); }},
        // Signing.
        {"sign: no request file", withCa, sign(), "Error reading request file\n", false,
         nothingSigned},
        {"sign: no request in file",
         [](const TempDir& d) {
             withCa(d);
             writeFile(d.file(kCsrFile), "not a request\n");
         },
         sign(), "Error reading request in file\n", false, nothingSigned},
        {"sign: signature does not verify",
         [](const TempDir& d) { withCaAndRequest(d, ReqKind::BadSignature); }, sign(),
         "Error verifying signature on certificate\n", false, nothingSigned},
        {"sign: no CA file",
         [](const TempDir& d) { writeFile(d.file(kCsrFile), makeRequest(ReqKind::Good)); }, sign(),
         "Error reading CA certificate file\n", false, nothingSigned},
        {"sign: CA file without certificate",
         [](const TempDir& d) {
             writeFile(d.file("lanternfield.pem"), caKeyOnly());
             writeFile(d.file(kCsrFile), makeRequest(ReqKind::Good));
         },
         sign(), "Error reading CA certificate in file\n", false, nothingSigned},
        {"sign: CA file without key",
         [](const TempDir& d) {
             writeFile(d.file("lanternfield.pem"), caCertOnly());
             writeFile(d.file(kCsrFile), makeRequest(ReqKind::Good));
         },
         sign(), "Error reading CA private key in file\n", false, nothingSigned},
        {"sign: CA file without the certificate of its key",
         [](const TempDir& d) {
             writeFile(d.file("lanternfield.pem"), caFileOfAnotherCertificate());
             writeFile(d.file(kCsrFile), makeRequest(ReqKind::Good));
         },
         sign(),
         prog() + ": no certificate in lanternfield.pem goes with the private key there; nothing "
                  "can be signed\n",
         false, nothingSigned},
        {"sign: request without extensions",
         [](const TempDir& d) { withCaAndRequest(d, ReqKind::NoExtensions); }, sign(),
         "Error getting the request's extensions\n", false, nothingSigned},
        {"sign: request without subjectAltName",
         [](const TempDir& d) { withCaAndRequest(d, ReqKind::NoAltName); }, sign(),
         "Error adding subjectAltName to certificate\n", false, nothingSigned},
        {"sign: a foreign request with subjectAltName",
         [](const TempDir& d) { withCaAndRequest(d, ReqKind::Good); }, sign(), "", false,
         [](const TempDir& d) {
             EXPECT_EQ(pemLabels(readFile(d.file(kKeyFile))),
                       std::vector<std::string>{"CERTIFICATE"});
         }},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.setup(dir);
        THREAD_cleanup();
        // A context left by an earlier test of this process is not this case's.
        SSL_CTX_free(ctx);
        ctx = nullptr;
        int result;
        std::string err;
        {
            InDir in(dir.path());
            testing::internal::CaptureStderr();
            result = c.call();
            err = testing::internal::GetCapturedStderr();
        }
        bool succeeds = c.err.empty();
        EXPECT_EQ(result, succeeds ? 1 : -1);
        if (c.errIsRegex) {
            EXPECT_TRUE(std::regex_match(err, std::regex(c.err))) << err;
        } else {
            EXPECT_EQ(err, c.err);
        }
        if (c.after) c.after(dir);
    }
}

// ---- The context's private key ---------------------------------------------------

// PEM text of a key in the traditional ("RSA PRIVATE KEY") form, encrypted
// when a pass phrase is given.
std::string traditionalPem(EVP_PKEY* key, const char* pass = nullptr) {
    Ptr<BIO> out(BIO_new(BIO_s_mem()));
    if (!out ||
        PEM_write_bio_PrivateKey_traditional(out.get(), key, pass ? EVP_aes_128_cbc() : nullptr,
                                             reinterpret_cast<const unsigned char*>(pass),
                                             pass ? strlen(pass) : 0, nullptr, nullptr) != 1)
        abort();
    char* data = nullptr;
    long len = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}
// A PEM block of the given label around bytes of our own choosing.
std::string pemOf(const char* label, const std::string& der) {
    Ptr<BIO> out(BIO_new(BIO_s_mem()));
    if (!out ||
        PEM_write_bio(out.get(), label, "", reinterpret_cast<const unsigned char*>(der.data()),
                      static_cast<long>(der.size())) <= 0)
        abort();
    char* data = nullptr;
    long len = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}
// The bytes of the first PEM block of a text.
std::string pemDer(const std::string& text) {
    Ptr<BIO> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    if (!in || PEM_read_bio(in.get(), &name, &header, &der, &len) != 1) abort();
    std::string s(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    return s;
}
std::string rsaDer(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    int len = i2d_PrivateKey(key, &der);
    if (len <= 0) abort();
    std::string s(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return s;
}

// Every kind of key file the context may meet: those that hold the key of
// their certificate load it, whatever form the key is in, and the others are
// refused with the library's error code, leaving no context and nothing in
// the error queue.
TEST(ContextKey, EveryKindOfKeyFileLoadsItsKeyOrIsRefused) {
    TempDir own;
    withCa(own);
    {
        InDir in(own.path());
        ASSERT_EQ(init_ssl_stuff("h", kKeyFile, kCsrFile), 1);
    }
    const std::string ownFile = readFile(own.file(kKeyFile));
    const std::string ownKey = pemBlock(ownFile, "RSA PRIVATE KEY");
    const std::string ownCert = pemBlock(ownFile, "CERTIFICATE");
    Ptr<EVP_PKEY> ownPkey = readKey(own.file(kKeyFile));
    Ptr<EVP_PKEY> agentKey = readKey(caFile("agent-key.pem"));
    ASSERT_TRUE(ownPkey && agentKey);
    const std::string agentCert = readFile(caFile("agent-cert.pem"));
    const std::string agentDer = rsaDer(agentKey.get());

    struct Case {
        const char* name;
        std::string file;
        EVP_PKEY* key;  // the key the context must hold; null: refused
    } cases[] = {
        {"our own file: RSA key, then certificate", ownFile, ownPkey.get()},
        {"a 2048-bit RSA key in the same form", traditionalPem(agentKey.get()) + agentCert,
         agentKey.get()},
        {"PKCS #8 key", readFile(caFile("agent-key.pem")) + agentCert, agentKey.get()},
        {"certificate before the key", ownCert + ownKey, ownPkey.get()},
        {"encrypted RSA key", traditionalPem(agentKey.get(), "kkk") + agentCert, nullptr},
        {"encrypted PKCS #8 key", caCertOnly() + caKeyOnly(), nullptr},
        {"key of another certificate", ownKey + agentCert, nullptr},
        {"RSA key block cut short",
         pemOf("RSA PRIVATE KEY", agentDer.substr(0, agentDer.size() / 2)) + agentCert, nullptr},
        {"RSA key block with bytes after the key",
         pemOf("RSA PRIVATE KEY", agentDer + std::string("\x05\x00", 2)) + agentCert,
         agentKey.get()},
        {"RSA key block holding a PKCS #8 key",
         pemOf("RSA PRIVATE KEY", pemDer(readFile(caFile("agent-key.pem")))) + agentCert,
         agentKey.get()},
        {"RSA key block holding no key", pemOf("RSA PRIVATE KEY", "not a key") + agentCert,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        withCa(dir);
        writeFile(dir.file(kKeyFile), c.file);
        InDir in(dir.path());
        testing::internal::CaptureStderr();
        int result = initialize_ssl_ctx(kKeyFile);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ERR_peek_error(), 0u);
        if (c.key != nullptr) {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(err, "");
            EXPECT_TRUE(ctx != nullptr && EVP_PKEY_eq(SSL_CTX_get0_privatekey(ctx), c.key) == 1);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_TRUE(
                std::regex_match(err, std::regex("Failed to load private key file, [1-9][0-9]*\n")))
                << err;
            EXPECT_EQ(ctx, nullptr);
        }
    }
}

// ---- Damaged, sound and shared key files -------------------------------------

// A CA made like the lab CA, of the same name, but with a key of its own: as
// when the CA is replaced by a new one.
const std::string& sameNameCaFile() {
    static TempDir dir;
    static bool made = false;
    if (!made && !(made = testutil::makeCa(dir.path()))) abort();
    static const std::string file = dir.file("lanternfield.pem");
    return file;
}

std::string keyPem(EVP_PKEY* key) {
    Ptr<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, n);
}
std::string certPem(X509* cert) {
    Ptr<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, n);
}

// A key and a certificate for it, signed by the lab CA, valid from
// `fromSeconds` to `toSeconds` relative to now.
std::string keyFileSignedByCa(long fromSeconds, long toSeconds) {
    Ptr<EVP_PKEY> key(EVP_RSA_gen(1024));
    Ptr<X509> ca = readCert(caFile("lanternfield.pem"));
    Ptr<EVP_PKEY> caKey = readKey(caFile("lanternfield.pem"), kCaPass);
    Ptr<X509> cert(X509_new());
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("node7"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
    X509_set_pubkey(cert.get(), key.get());
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), fromSeconds);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), toSeconds);
    X509_sign(cert.get(), caKey.get(), EVP_sha256());
    return keyPem(key.get()) + certPem(cert.get());
}

std::string agentPair() {
    return readFile(caFile("agent-key.pem")) + readFile(caFile("agent-cert.pem"));
}

// The key file holds a key and a certificate for it that verifies against
// the first certificate of the folder's CA file.
void expectSoundKeyFile(const TempDir& d) {
    EXPECT_EQ(pemLabels(readFile(d.file(kKeyFile))),
              (std::vector<std::string>{"RSA PRIVATE KEY", "CERTIFICATE"}));
    Ptr<X509> cert = readCert(d.file(kKeyFile));
    Ptr<EVP_PKEY> key = readKey(d.file(kKeyFile));
    Ptr<X509> ca = readCert(d.file("lanternfield.pem"));
    ASSERT_TRUE(cert && key && ca);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(ca.get())), 1);
    struct stat st {};
    ASSERT_EQ(stat(d.file(kKeyFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(leftovers(d), std::vector<std::string>{});
    ERR_clear_error();
}

// Every kind of unusable key file is kept under a .bad name, byte for byte,
// and a new key and certificate take its place, in the same start-up.
TEST(DamagedKeyFile, IsMovedAsideAndMadeAnew) {
    const std::string notPem = "this is not a key\n";
    const struct {
        const char* name;
        std::string keyFile;
        std::string caFile;  // the folder's lanternfield.pem
        const char* reason;
        int olderCopies;  // .bad, .bad.1, ... already there
    } cases[] = {
        {"empty", "", "", "empty", 0},
        {"not PEM", notPem, "", "no key and no certificate", 0},
        {"cut off inside the key", agentPair().substr(0, 300), "", "no key and no certificate", 0},
        {"key without certificate", readFile(caFile("agent-key.pem")), "", "no certificate", 0},
        {"certificate without key", readFile(caFile("agent-cert.pem")), "", "no usable private key",
         0},
        {"certificate of another key",
         keyPem(Ptr<EVP_PKEY>(EVP_RSA_gen(1024)).get()) + readFile(caFile("agent-cert.pem")), "",
         "certificate of another key", 0},
        {"certificate expired", keyFileSignedByCa(-7200, -3600), "", "certificate expired", 0},
        // Made while this host's clock was a day ahead: agents would refuse
        // it until then.
        {"certificate starts tomorrow", keyFileSignedByCa(86400, 86400 * 30), "",
         "certificate starts more than an hour ahead of this host's clock", 0},
        {"CA replaced by a new one of the same name", agentPair(), readFile(sameNameCaFile()),
         "certificate not signed by the CA in lanternfield.pem", 0},
        {"CA replaced by another", agentPair(), readFile(caFile("untrusted-ca.pem", true)),
         "certificate not signed by the CA in lanternfield.pem", 0},
        {"an older copy is kept", "", "", "empty", 1},
        {"older copies are kept", "", "", "empty", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        writeFile(d.file("lanternfield.pem"),
                  c.caFile.empty() ? readFile(caFile("lanternfield.pem")) : c.caFile);
        writeFile(d.file(kKeyFile), c.keyFile);
        std::vector<std::string> older;
        for (int i = 0; i < c.olderCopies; ++i) {
            std::string name = std::string(kKeyFile) + ".bad" + (i ? "." + std::to_string(i) : "");
            older.push_back("older copy " + std::to_string(i) + "\n");
            writeFile(d.file(name), older.back());
        }
        const std::string aside = std::string(kKeyFile) + ".bad" +
                                  (c.olderCopies ? "." + std::to_string(c.olderCopies) : "");
        int result;
        std::string err;
        {
            InDir in(d.path());
            testing::internal::CaptureStderr();
            result = init_ssl_stuff("node7.lab.example", kKeyFile, kCsrFile);
            err = testing::internal::GetCapturedStderr();
        }
        EXPECT_EQ(result, 1);
        EXPECT_NE(ctx, nullptr);
        EXPECT_EQ(err, prog() + ": voduzazed.pem holds no usable key and certificate (" + c.reason +
                           "); moved it to " + aside + "\n");
        EXPECT_EQ(readFile(d.file(aside)), c.keyFile);
        for (int i = 0; i < c.olderCopies; ++i) {
            std::string name = std::string(kKeyFile) + ".bad" + (i ? "." + std::to_string(i) : "");
            EXPECT_EQ(readFile(d.file(name)), older[i]);
        }
        expectSoundKeyFile(d);
        EXPECT_TRUE(exists(d.file(kCsrFile)));
    }
}

// A usable key file is taken as it is, whoever made it and however its
// blocks are laid out: nothing is moved, written or locked.
TEST(SoundKeyFile, IsUsedAsItIs) {
    const std::string key = readFile(caFile("agent-key.pem"));
    const std::string cert = readFile(caFile("agent-cert.pem"));
    const struct {
        const char* name;
        std::string keyFile;
        std::string caFile;  // the folder's lanternfield.pem; empty: the lab CA's
    } cases[] = {
        {"key then certificate", key + cert, ""},
        {"certificate then key", cert + key, ""},
        {"text around the blocks", "made by hand\n" + key + "\n# note\n" + cert + "end\n", ""},
        {"certificate valid for a minute more", keyFileSignedByCa(-60, 60), ""},
        // Made on a host whose clock was a little ahead; within the hour it
        // may be, it is not remade.
        {"certificate starting in half an hour", keyFileSignedByCa(1800, 86400), ""},
        // Across a change of CA, the CA file may still hold the old CA's
        // certificate of the same name first: ours is checked against the
        // one that signed it.
        {"CA file with an older certificate of the same name first", key + cert,
         pemBlock(readFile(sameNameCaFile()), "CERTIFICATE") +
             readFile(caFile("lanternfield.pem"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        writeFile(d.file("lanternfield.pem"),
                  c.caFile.empty() ? readFile(caFile("lanternfield.pem")) : c.caFile);
        writeFile(d.file(kKeyFile), c.keyFile);
        int result;
        std::string err;
        {
            InDir in(d.path());
            testing::internal::CaptureStderr();
            result = init_ssl_stuff("node7.lab.example", kKeyFile, kCsrFile);
            err = testing::internal::GetCapturedStderr();
        }
        EXPECT_EQ(result, 1);
        EXPECT_EQ(err, "");
        EXPECT_EQ(readFile(d.file(kKeyFile)), c.keyFile);
        EXPECT_FALSE(exists(d.file(kCsrFile)));
        EXPECT_FALSE(exists(d.file("voduzazed.pem.lock")));
        EXPECT_FALSE(exists(d.file("voduzazed.pem.bad")));
    }
}

// A start-up that finds the lock held waits for its holder and then takes
// what the holder made, rather than making a key of its own.
TEST(KeyFileLock, WaitsForTheHolderAndUsesWhatItMade) {
    TempDir d;
    withCa(d);
    const std::string pair = agentPair();
    int fd = open(d.file("voduzazed.pem.lock").c_str(), O_RDONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);  // another open file: it conflicts with start-up's own
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        writeFile(d.file("voduzazed.pem.tmp"), pair);
        rename(d.file("voduzazed.pem.tmp").c_str(), d.file(kKeyFile).c_str());
        close(fd);  // releases the lock
    });
    auto start = std::chrono::steady_clock::now();
    int result;
    std::string err;
    {
        InDir in(d.path());
        testing::internal::CaptureStderr();
        result = init_ssl_stuff("node7.lab.example", kKeyFile, kCsrFile);
        err = testing::internal::GetCapturedStderr();
    }
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    holder.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(err, "");
    EXPECT_GE(waited, 0.35);
    EXPECT_EQ(readFile(d.file(kKeyFile)), pair);
    EXPECT_FALSE(exists(d.file(kCsrFile)));
}

// Temporary files left by a run that died while making the key are removed
// by the next run that holds the lock, which then makes the key.
TEST(KeyFileLock, LeftoversOfAKilledRunAreRemoved) {
    TempDir d;
    withCa(d);
    writeFile(d.file("voduzazed.pem.tmp"), readFile(caFile("agent-key.pem")).substr(0, 100));
    // A link left there is removed, not followed.
    writeFile(elsewhere().file("leftover-target"), kPrecious);
    plantLink(d, "voduzazed.csr.tmp", "leftover-target");
    writeFile(d.file("voduzazed.pem.lock"), "");
    {
        InDir in(d.path());
        testing::internal::CaptureStderr();
        EXPECT_EQ(init_ssl_stuff("node7.lab.example", kKeyFile, kCsrFile), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    expectSoundKeyFile(d);
    EXPECT_EQ(pemLabels(readFile(d.file(kCsrFile))),
              (std::vector<std::string>{"CERTIFICATE REQUEST"}));
    EXPECT_EQ(readFile(elsewhere().file("leftover-target")), kPrecious);
}

// A CA file that holds an older CA certificate beside the current one, in
// either order: the certificate is signed by, and names as its issuer, the
// certificate of the CA key, and the next run takes it as it is (no key file
// moved aside on every run).
TEST(CaFile, SignsWithTheCertificateOfItsKeyWhereverItLies) {
    const std::string oldCert = pemBlock(readFile(sameNameCaFile()), "CERTIFICATE");
    const struct {
        const char* name;
        std::string caFile;
    } cases[] = {
        {"older certificate first", oldCert + caCertOnly() + caKeyOnly()},
        {"older certificate last", caCertOnly() + oldCert + caKeyOnly()},
        {"key before both", caKeyOnly() + oldCert + caCertOnly()},
    };
    Ptr<X509> ca = readCert(caFile("lanternfield.pem"));
    ASSERT_TRUE(ca);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        writeFile(d.file("lanternfield.pem"), c.caFile);
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            InDir in(d.path());
            testing::internal::CaptureStderr();
            EXPECT_EQ(init_ssl_stuff("node7.lab.example", kKeyFile, kCsrFile), 1);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        }
        Ptr<X509> cert = readCert(d.file(kKeyFile));
        EXPECT_TRUE(cert && X509_verify(cert.get(), X509_get0_pubkey(ca.get())) == 1);
        // The authority key identifier names the signing CA's key.
        EXPECT_TRUE(cert && X509_get0_authority_key_id(cert.get()) != nullptr &&
                    ASN1_OCTET_STRING_cmp(X509_get0_authority_key_id(cert.get()),
                                          X509_get0_subject_key_id(ca.get())) == 0);
        EXPECT_FALSE(exists(d.file("voduzazed.pem.bad")));
        ERR_clear_error();
    }
}

// The certificate's name field holds 64 characters. A full name that does
// not fit gives way to the host name alone, with one line from the run that
// makes the key; one that does not fit even so is refused before any key is
// made.
TEST(LongHostName, HostNameAloneWhenTheFullNameDoesNotFit) {
    const std::string host59(59, 'h'), host64(64, 'h'), host65(65, 'h');
    const std::string full64 = "node7." + std::string(58, 'd');
    const struct {
        const char* name;
        std::string fqdn;
        std::string certName;  // empty: refused
        bool said;             // the line saying the host name stands alone
    } cases[] = {
        {"full name of 64 characters", full64, full64, false},
        {"full name of 65 characters", "node7." + host59, "node7", true},
        {"host name of 64 characters alone", host64 + ".lab.example", host64, true},
        {"host name of 65 characters", host65 + ".lab.example", "", false},
        {"65 characters, no domain", host65, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& want = c.certName;
        TempDir d;
        withCa(d);
        int result;
        std::string err;
        {
            InDir in(d.path());
            testing::internal::CaptureStderr();
            result = init_ssl_stuff(c.fqdn.c_str(), kKeyFile, kCsrFile);
            err = testing::internal::GetCapturedStderr();
        }
        if (want.empty()) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(err, prog() + ": the host name " + c.fqdn +
                               " does not fit the 64 characters of a certificate's name, not even "
                               "without its domain; no key made\n");
            noKeyFile(d);
            EXPECT_EQ(leftovers(d), std::vector<std::string>{});
            continue;
        }
        EXPECT_EQ(result, 1);
        EXPECT_EQ(err, c.said
                           ? prog() + ": " + c.fqdn +
                                 " is longer than the 64 characters of a certificate's name; the "
                                 "certificate names the host " +
                                 want + " alone\n"
                           : "");
        Ptr<X509> cert = readCert(d.file(kKeyFile));
        if (!cert) {
            ADD_FAILURE() << "no certificate in the key file";
            continue;
        }
        char cn[256] = "";
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
        EXPECT_EQ(cn, want);
        Ptr<GENERAL_NAMES> names(static_cast<GENERAL_NAMES*>(
            X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
        EXPECT_TRUE(names && sk_GENERAL_NAME_num(names.get()) == 1 &&
                    std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(
                        sk_GENERAL_NAME_value(names.get(), 0)->d.dNSName))) == want);
        // A later run says nothing: the key is made.
        InDir in(d.path());
        testing::internal::CaptureStderr();
        EXPECT_EQ(init_ssl_stuff(c.fqdn.c_str(), kKeyFile, kCsrFile), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

// ---- Key reading ---------------------------------------------------------------

TEST(ReadRsaKey, ReturnsOnlyRealRsaKeys) {
    TempDir dir;
    writeFile(dir.file("traditional.pem"), "");
    {
        InDir in(dir.path());
        ASSERT_EQ(make_private_key("traditional.pem"), 1);
    }
    writeFile(dir.file("cert-only.pem"), readFile(caFile("agent-cert.pem")));
    struct Case {
        const char* name;
        std::string path;
        bool nullPath;
        int bits;  // 0: no key expected
        const char* err;
    } cases[] = {
        {"null name", "", true, 0, "Cant read rsa from null file\n"},
        {"empty name", "", false, 0, "Cant read rsa from null file\n"},
        {"missing file", dir.file("missing.pem"), false, 0, ""},
        {"certificate only", dir.file("cert-only.pem"), false, 0, ""},
        // Encrypted: refused without asking for a pass phrase.
        {"encrypted key", caFile("lanternfield.pem"), false, 0, ""},
        {"PKCS #8 key", caFile("agent-key.pem"), false, 2048, ""},
        {"our own key", dir.file("traditional.pem"), false, 1024, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        Ptr<EVP_PKEY> key(read_rsa_key_from_pem_file(c.nullPath ? nullptr : c.path.c_str()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        if (c.bits == 0) {
            EXPECT_EQ(key, nullptr);
        } else {
            EXPECT_NE(key, nullptr);
            EXPECT_TRUE(key && EVP_PKEY_is_a(key.get(), "RSA"));
            EXPECT_EQ(key ? EVP_PKEY_get_bits(key.get()) : 0, c.bits);
        }
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

// ---- Host name -----------------------------------------------------------------

TEST(GetFqdn, HostAndDomainCombinations) {
    const std::string host127(127, 'h'), domain127(127, 'd');
    struct Case {
        const char* name;
        const char* host;
        const char* domain;
        int maxlen;
        const char* want;
    } cases[] = {
        {"host and domain", "node7", "lab.example", 512, "node7.lab.example"},
        {"domain already in host", "node7.lab.example", "lab.example", 512, "node7.lab.example"},
        {"domain merely inside host", "web1", "eb", 512, "web1"},
        {"domain (none)", "node7", "(none)", 512, "node7"},
        {"empty domain", "node7", "", 512, "node7"},
        {"no domain", "node7", nullptr, 512, "node7"},
        {"maxlen 32 accepted", "node7", "lab.example", 32, "node7.lab.example"},
        {"cut to maxlen 32", "a-rather-long-host-name", "lab.example", 32,
         "a-rather-long-host-name.lab.exa"},
        {"127 + 127 fits 512", host127.c_str(), domain127.c_str(), 512, nullptr},
        {"127 cut to 32", host127.c_str(), domain127.c_str(), 32, nullptr},
        {"127 cut to 128", host127.c_str(), domain127.c_str(), 128, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char buf[600];
        memset(buf, '#', sizeof buf);
        testing::internal::CaptureStderr();
        EXPECT_EQ(get_fqdn_from(c.host, c.domain, buf, c.maxlen), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        std::string full = c.want ? std::string(c.want) : host127 + "." + domain127;
        if (memchr(buf, '\0', c.maxlen) == nullptr) {
            ADD_FAILURE() << "not terminated within maxlen";
            continue;
        }
        EXPECT_EQ(std::string(buf), full.substr(0, c.maxlen - 1));
        size_t untouched = c.maxlen;
        while (untouched < sizeof buf && buf[untouched] == '#') ++untouched;
        EXPECT_EQ(untouched, sizeof buf) << "byte " << untouched << " written past maxlen";
    }
}

TEST(GetFqdn, RefusesBadArguments) {
    char buf[64];
    memset(buf, '#', sizeof buf);
    for (int maxlen : {31, 0, -1}) {
        SCOPED_TRACE(maxlen);
        testing::internal::CaptureStderr();
        EXPECT_EQ(get_fqdn(buf, maxlen), -1);
        EXPECT_EQ(get_fqdn_from("node7", "lab", buf, maxlen), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "get_fqdn: invalid args\nget_fqdn: invalid args\n");
        EXPECT_EQ(buf[0], '#');  // refused before the buffer is touched
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_fqdn(nullptr, 512), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "get_fqdn: invalid args\n");
    EXPECT_EQ(get_fqdn_from(nullptr, "lab", buf, 64), -1);
    EXPECT_EQ(buf[0], '\0');
}

// get_fqdn on a host whose names the test sets: in a UTS namespace of a
// child process of its own (root only), the child's result read back
// through a pipe.
TEST(GetFqdn, ThisHostAsItsNamesAreSet) {
    const std::string host64(64, 'h'), domain64(64, 'd');
    struct Case {
        const char* name;
        std::string host, domain;
        std::string want;
    } cases[] = {
        {"host and domain", "node7", "lab.example", "node7.lab.example"},
        {"domain already in the host name", "node7.lab.example", "lab.example",
         "node7.lab.example"},
        {"domain merely inside the host name", "web1", "eb", "web1"},
        {"domain (none)", "node7", "(none)", "node7"},
        {"no domain", "node7", "", "node7"},
        {"both at the system's longest", host64, domain64, host64 + "." + domain64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);  // the machine, not this row
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            char buf[512];
            if (unshare(CLONE_NEWUTS) != 0) _exit(3);
            if (sethostname(c.host.data(), c.host.size()) != 0 ||
                setdomainname(c.domain.data(), c.domain.size()) != 0)
                _exit(4);
            if (get_fqdn(buf, 511) != 1) _exit(5);
            ssize_t n = write(fds[1], buf, strlen(buf));
            _exit(n == static_cast<ssize_t>(strlen(buf)) ? 0 : 6);
        }
        close(fds[1]);
        std::string got;
        char buf[512];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
        close(fds[0]);
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status));
        if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
            GTEST_SKIP() << "no UTS namespace here (needs root)";
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
        EXPECT_EQ(got, c.want);
    }
}

// ---- Locking hooks and the rest of the interface ------------------------------------

TEST(ThreadHooks, SetupAndCleanup) {
    THREAD_cleanup();
    EXPECT_EQ(THREAD_cleanup(), 0);  // nothing to tear down
    EXPECT_EQ(mutex_buf, nullptr);

    ASSERT_EQ(THREAD_setup(), 1);
    ASSERT_NE(mutex_buf, nullptr);
    pthread_mutex_t* table = mutex_buf;
    EXPECT_EQ(THREAD_setup(), 1);  // a second start-up keeps the table
    EXPECT_EQ(mutex_buf, table);

    locking_function(1, 0, __FILE__, __LINE__);
    EXPECT_EQ(pthread_mutex_trylock(&mutex_buf[0]), EBUSY);
    locking_function(2, 0, __FILE__, __LINE__);
    ASSERT_EQ(pthread_mutex_trylock(&mutex_buf[0]), 0);
    pthread_mutex_unlock(&mutex_buf[0]);
    locking_function(1, 1, __FILE__, __LINE__);   // beyond the table: ignored
    locking_function(1, -1, __FILE__, __LINE__);  // likewise

    EXPECT_EQ(THREAD_cleanup(), 1);
    EXPECT_EQ(mutex_buf, nullptr);
    EXPECT_EQ(THREAD_cleanup(), 0);
    locking_function(1, 0, __FILE__, __LINE__);  // no table: ignored

    ASSERT_EQ(THREAD_setup(), 1);
    EXPECT_EQ(terminate_ssl_stuff(), 0);
    EXPECT_EQ(mutex_buf, nullptr);
}

// Threads are told apart; get_home_dir writes nothing into its buffer.
TEST(ThreadHooks, IdAndLeftovers) {
    unsigned long other = 0;
    std::thread t([&] { other = id_function(); });
    t.join();
    EXPECT_NE(other, id_function());
    EXPECT_EQ(id_function(), id_function());
    char dir[16] = "untouched";
    get_home_dir("me", dir, sizeof dir);
    EXPECT_STREQ(dir, "untouched");
}

// ---- The lab CA ------------------------------------------------------------------

// The files that hold a key are private to their owner, the certificates
// readable by all (an agent under another account reads its own), whatever
// the umask the lab CA is made under.
TEST(LabCa, FileModesWhateverTheUmask) {
    const struct {
        const char* file;
        unsigned mode;
    } files[] = {
        {"lanternfield.pem", 0600},        {"agent-key.pem", 0600},
        {"agent-cert.pem", 0644},          {"untrusted-ca.pem", 0600},
        {"untrusted-agent-key.pem", 0600}, {"untrusted-agent-cert.pem", 0644},
    };
    for (const char* umask : {"000", "077"}) {
        SCOPED_TRACE(std::string("umask ") + umask);
        TempDir d;
        testutil::RunResult r = testutil::run(
            {"/bin/sh", "-c", std::string("umask ") + umask + " && exec \"$0\" \"$@\"", MAKE_CA,
             d.file("ca"), "--untrusted"},
            "", 120);
        EXPECT_EQ(r.status, 0) << r.err;
        for (const auto& f : files) {
            SCOPED_TRACE(f.file);
            struct stat st {};
            EXPECT_EQ(stat(d.file("ca/" + std::string(f.file)).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, f.mode);
        }
    }
}

// ---- Peer check over real handshakes ---------------------------------------------

// Files of the CA that also made an untrusted agent.
std::string peerFile(const std::string& name) {
    return caFile(name, true);
}

// A TLS server on one end of a socket pair, in a thread of its own; the client
// end is handshaken with the process-wide context. Every read and write on
// both ends gives up after 10 s.
class Handshake {
public:
    Handshake(SSL_CTX* server, const std::function<void(SSL*)>& tuneClient) {
        signal(SIGPIPE, SIG_IGN);  // a refused peer closes its end early
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
        timeval tv{10, 0};
        for (int fd : fds) {
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        }
        client_fd_ = fds[0];
        server_ = std::thread([server, fd = fds[1], this] {
            SSL* s = SSL_new(server);
            SSL_set_fd(s, fd);
            accepted_ = SSL_accept(s);
            if (accepted_ == 1) {
                char b;
                SSL_read(s, &b, 1);  // until the client closes
            }
            SSL_free(s);
            close(fd);
        });
        ssl_ = SSL_new(ctx);
        if (tuneClient) tuneClient(ssl_);
        SSL_set_fd(ssl_, client_fd_);
        ERR_clear_error();
        connected_ = SSL_connect(ssl_);
    }
    ~Handshake() {
        finish();
        SSL_free(ssl_);
        ERR_clear_error();
    }
    SSL* ssl() const { return ssl_; }
    int connected() const { return connected_; }
    // Closes the client end and waits for the server: SSL_accept's result.
    int finish() {
        if (server_.joinable()) {
            if (connected_ == 1) SSL_shutdown(ssl_);
            close(client_fd_);
            server_.join();
        }
        return accepted_;
    }

private:
    int client_fd_ = -1;
    SSL* ssl_ = nullptr;
    int connected_ = 0;
    int accepted_ = 0;
    std::thread server_;
};

Ptr<SSL_CTX> serverCtx(const std::string& cert, const std::string& key) {
    Ptr<SSL_CTX> s(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_set_security_level(s.get(), 0);
    if (!cert.empty()) {
        if (SSL_CTX_use_certificate_file(s.get(), cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(s.get(), key.c_str(), SSL_FILETYPE_PEM) != 1)
            return nullptr;
    }
    return s;
}

// A server certificate from the trusted CA with no extensions at all.
std::string makeBareCert(const TempDir& dir) {
    Ptr<X509> ca = readCert(peerFile("lanternfield.pem"));
    Ptr<EVP_PKEY> cakey = readKey(peerFile("lanternfield.pem"), kCaPass);
    Ptr<EVP_PKEY> key = readKey(peerFile("agent-key.pem"));
    Ptr<X509> x(X509_new());
    X509_set_version(x.get(), X509_VERSION_1);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 2);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(x.get(), X509_get_subject_name(ca.get()));
    X509_set_pubkey(x.get(), key.get());
    X509_sign(x.get(), cakey.get(), EVP_sha256());
    std::string path = dir.file("bare-cert.pem");
    Ptr<FILE> f(fopen(path.c_str(), "w"));
    PEM_write_X509(f.get(), x.get());
    return path;
}

class PeerCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        testutil::copyFile(peerFile("lanternfield.pem"), dir_->file("lanternfield.pem"));
        bare_ = makeBareCert(*dir_);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // Each test starts from a fully set-up context of its own folder.
    void SetUp() override {
        InDir in(dir_->path());
        ASSERT_EQ(init_ssl_stuff("client.lab.example", kKeyFile, kCsrFile), 1);
        ASSERT_NE(ctx, nullptr);
    }
    static zeqSession_t session(SSL* ssl) {
        zeqSession_t s{};
        s.sockfd = -1;
        s.flags = ZEQ_SESSION_OUTGOING | ZEQ_SESSION_CONNECTED;
        s.ssl = ssl;
        return s;
    }

    static TempDir* dir_;
    static std::string bare_;
};
TempDir* PeerCheck::dir_ = nullptr;
std::string PeerCheck::bare_;

TEST_F(PeerCheck, Results) {
    // A server that proves nothing: anonymous key exchange, only possible up
    // to TLS 1.2 and at security level 0.
    auto anonymous = [](SSL* s) {
        SSL_set_max_proto_version(s, TLS1_2_VERSION);
        SSL_set_cipher_list(s, "aNULL:@SECLEVEL=0");
    };
    // Completes the handshake whatever the peer's certificate, so that the
    // check sees the verification result.
    auto noVerify = [](SSL* s) { SSL_set_verify(s, SSL_VERIFY_NONE, nullptr); };

    Ptr<SSL_CTX> anonServer = serverCtx("", "");
    SSL_CTX_set_max_proto_version(anonServer.get(), TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(anonServer.get(), "aNULL:@SECLEVEL=0");

    struct Case {
        const char* name;
        Ptr<SSL_CTX> server;
        std::function<void(SSL*)> tune;
        int want;
        const char* err;
    };
    Case cases[] = {
        {"trusted agent", serverCtx(peerFile("agent-cert.pem"), peerFile("agent-key.pem")), nullptr,
         1, ""},
        {"trusted, no extensions", serverCtx(bare_, peerFile("agent-key.pem")), nullptr, 1,
         "check_certificate: peer cert didnt have extensions\n"},
        {"untrusted agent",
         serverCtx(peerFile("untrusted-agent-cert.pem"), peerFile("untrusted-agent-key.pem")),
         noVerify, -1, "Certificate does not verify\n"},
        {"no certificate", std::move(anonServer), anonymous, 0, ""},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.server) {
            ADD_FAILURE() << "no server context";
            continue;
        }
        Handshake h(c.server.get(), c.tune);
        if (h.connected() != 1) {
            ADD_FAILURE() << "handshake failed";
            continue;
        }
        zeqSession_t s = session(h.ssl());
        testing::internal::CaptureStderr();
        EXPECT_EQ(check_certificate(&s), c.want);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        int flags = ZEQ_SESSION_OUTGOING | ZEQ_SESSION_CONNECTED;
        EXPECT_EQ(s.flags, c.want == 1 ? flags | ZEQ_SESSION_AUTHENTICATED : flags);
    }

    testing::internal::CaptureStderr();
    EXPECT_EQ(check_certificate(nullptr), -1);
    zeqSession_t noTls = session(nullptr);
    EXPECT_EQ(check_certificate(&noTls), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(noTls.flags, ZEQ_SESSION_OUTGOING | ZEQ_SESSION_CONNECTED);
}

// The context verifies the peer during the handshake: with its own settings an
// untrusted agent never gets as far as the check.
TEST_F(PeerCheck, ContextRefusesUntrustedAgent) {
    Ptr<SSL_CTX> server =
        serverCtx(peerFile("untrusted-agent-cert.pem"), peerFile("untrusted-agent-key.pem"));
    ASSERT_TRUE(server);
    Handshake h(server.get(), nullptr);
    EXPECT_NE(h.connected(), 1);
    EXPECT_EQ(SSL_get_verify_result(h.ssl()), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

// The certificate made on first run is what an agent that requires client
// certificates from the same CA accepts.
TEST_F(PeerCheck, AgentRequiringClientCertificatesAcceptsOurs) {
    Ptr<SSL_CTX> server = serverCtx(peerFile("agent-cert.pem"), peerFile("agent-key.pem"));
    ASSERT_TRUE(server);
    SSL_CTX_set_verify(server.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    ASSERT_EQ(
        SSL_CTX_load_verify_locations(server.get(), peerFile("lanternfield.pem").c_str(), nullptr),
        1);
    Handshake h(server.get(), nullptr);
    ASSERT_EQ(h.connected(), 1);
    zeqSession_t s = session(h.ssl());
    EXPECT_EQ(check_certificate(&s), 1);
    EXPECT_EQ(h.finish(), 1);
}

}  // namespace
