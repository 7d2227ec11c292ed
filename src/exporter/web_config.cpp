/*
 * Turns the exporter's web configuration YAML into a WebConfig, and provides the checks the HTTP
 * side makes with it. parseWebConfig works on the text alone. It refuses unknown or unsupported
 * keys, headers outside a fixed list, malformed bcrypt hashes and contradictory client-certificate
 * settings, and it builds a GnuTLS priority string from the TLS choices. loadWebConfig then reads
 * the certificate, key and client CA files the text names, and checks with OpenSSL that the key
 * belongs to the first certificate. At request time, parseBasicCredentials decodes an
 * Authorization header and BasicAuth::check compares the password with the user's bcrypt hash.
 * check limits how many checks run at once and remembers outcomes by digest.
 * verifyClientCertificate judges a GnuTLS session's peer certificate.
 */
#include "exporter/web_config.h"

#include <crypt.h>
#include <errno.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <string.h>
#include <strings.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <vector>

#include "exporter/yaml_file.h"
#include "internal/util.h"

namespace vzexp {

namespace {

using yamlfile::fail;
using yamlfile::lineOf;
using yamlfile::readWhole;
using yamlfile::scalarText;

// Keys of the other exporters' web configuration that this one does not
// carry out. They are refused by name: a file written for another exporter
// must not be taken as if its TLS versions, ciphers or headers applied.
bool knownButUnsupported(const std::string& key) {
    // Matched exactly and case-sensitively. The wrapper below hands this test to
    // yamlfile::onlyKeys for every map this file checks.
    static const char* const kKeys[] = {"cert", "key", "client_allowed_sans", "http2"};
    for (const char* k : kKeys)
        if (key == k) return true;
    return false;
}

void onlyKeys(const YAML::Node& map, const std::string& prefix,
              std::initializer_list<const char*> known) {
    yamlfile::onlyKeys(map, prefix, known, knownButUnsupported);
}

// TLS versions by their names in the file, lowest first.
const struct {
    const char* name;
    const char* gnutls;
} kVersions[] = {{"TLS10", "VERS-TLS1.0"},
                 {"TLS11", "VERS-TLS1.1"},
                 {"TLS12", "VERS-TLS1.2"},
                 {"TLS13", "VERS-TLS1.3"}};

// Returns the position in kVersions, 0 for TLS10 up to 3 for TLS13, so versions compare as plain
// integers. Names must match exactly, so 'tls12' is refused.
int versionIndex(const YAML::Node& n, const std::string& key) {
    std::string v = scalarText(n, key);
    for (int i = 0; i < 4; ++i)
        if (v == kVersions[i].name) return i;
    fail(n, key, "'" + v + "' is not a TLS version (TLS10, TLS11, TLS12 or TLS13)");
    return -1;
}

// The suites of TLS 1.2 that GnuTLS can be told to offer, each as its key
// exchange and cipher (the MAC is the AEAD's own).
const struct {
    // The suite as the file names it. Each ChaCha20 suite appears under two spellings that map to
    // the same key exchange and cipher, so either spelling is accepted.
    const char* name;
    const char* kx;
    const char* cipher;
} kSuites[] = {
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA", "AES-128-GCM"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA", "AES-256-GCM"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", "ECDHE-ECDSA", "CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA", "CHACHA20-POLY1305"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA", "AES-128-GCM"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA", "AES-256-GCM"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", "ECDHE-RSA", "CHACHA20-POLY1305"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA", "CHACHA20-POLY1305"},
};

const struct {
    // Curve names in the file mapped to GnuTLS group names. Groups are added in the file's order,
    // which GnuTLS takes as the order of preference.
    const char* name;
    const char* gnutls;
} kCurves[] = {{"X25519", "GROUP-X25519"},
               {"CurveP256", "GROUP-SECP256R1"},
               {"CurveP384", "GROUP-SECP384R1"},
               {"CurveP521", "GROUP-SECP521R1"}};

// The headers an exporter may be told to add (those of Prometheus's
// exporters); the ones that shape how a browser treats the page.
bool headerAllowed(const std::string& name) {
    // Compared case-insensitively, as HTTP header names are. The caller stores the name as written
    // in the file.
    static const char* const kNames[] = {"Strict-Transport-Security", "X-Content-Type-Options",
                                         "X-Frame-Options", "X-XSS-Protection",
                                         "Content-Security-Policy"};
    for (const char* n : kNames)
        if (strcasecmp(name.c_str(), n) == 0) return true;
    return false;
}

// readTlsChoices: min_version .. prefer_server_cipher_suites of tls into a
// GnuTLS priority string (empty when none is given), refused at the key that
// cannot be followed.
std::string readTlsChoices(const YAML::Node& tls, const std::string& k) {
    // When none of these five keys is present, the result is empty and no priority string is built
    // or tested.
    const YAML::Node minN = tls["min_version"], maxN = tls["max_version"];
    const YAML::Node suitesN = tls["cipher_suites"], curvesN = tls["curve_preferences"];
    const YAML::Node preferN = tls["prefer_server_cipher_suites"];
    if (!minN && !maxN && !suitesN && !curvesN && !preferN) return "";
    // Prometheus's exporters start at TLS 1.2 unless told otherwise.
    int lo = minN ? versionIndex(minN, k + ".min_version") : 2;
    int hi = maxN ? versionIndex(maxN, k + ".max_version") : 3;
    // With only max_version: TLS11 given, hi=1 is below the default lo=2, and the error is
    // reported at max_version.
    if (hi < lo)
        fail(maxN ? maxN : minN, k + (maxN ? ".max_version" : ".min_version"),
             std::string("below min_version ") + kVersions[lo].name);
    std::string p = "NORMAL:-VERS-ALL";
    // Versions are added highest first. For lo=2, hi=3 this gives
    // NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2.
    for (int i = hi; i >= lo; --i) p += std::string(":+") + kVersions[i].gnutls;
    if (suitesN && !suitesN.IsNull()) {
        const std::string key = k + ".cipher_suites";
        if (!suitesN.IsSequence() || suitesN.size() == 0)
            fail(suitesN, key, "expected a list of suites");
        std::vector<std::string> kxs, ciphers;
        // The exact (key exchange, cipher) pairs named, to compare later with the cross product
        // that GnuTLS will offer.
        std::set<std::pair<std::string, std::string>> asked;
        auto addOnce = [](std::vector<std::string>& to, const std::string& v) {
            if (std::find(to.begin(), to.end(), v) == to.end()) to.push_back(v);
        };
        for (const YAML::Node& n : suitesN) {
            std::string name = scalarText(n, key);
            bool found = false;
            // Names are unique in kSuites, so one row sets found. addOnce keeps kxs and ciphers
            // free of repeats when several suites share a key exchange or cipher.
            for (const auto& s : kSuites) {
                if (name != s.name) continue;
                found = true;
                addOnce(kxs, s.kx);
                addOnce(ciphers, s.cipher);
                asked.emplace(s.kx, s.cipher);
            }
            if (!found)
                fail(n, key,
                     "'" + name +
                         "' is not offered (the ECDHE suites with AES-GCM or ChaCha20-Poly1305)");
        }
        // GnuTLS offers every key exchange with every cipher it is given.
        for (const std::string& kx : kxs)
            for (const std::string& c : ciphers)
                if (!asked.count({kx, c}))
                    fail(suitesN, key,
                         "the TLS library takes key exchanges and ciphers apart: this list would "
                         "also offer " +
                             kx + " with " + c +
                             "; list it too, or leave out its "
                             "key exchange or cipher");
        // Its ciphers bind TLS 1.3 as well, whose suites the file cannot name.
        if (hi == 3 && ciphers.size() < 3)
            fail(suitesN, key,
                 "with TLS 1.3 allowed, the TLS library would drop TLS 1.3's suites of the "
                 "ciphers left out; list suites of all three ciphers (AES-128-GCM, AES-256-GCM, "
                 "ChaCha20-Poly1305) or set max_version: TLS12");
        // Reached only when every pair of the cross product was named. For example, ECDHE-ECDSA
        // and ECDHE-RSA each with AES-128-GCM and AES-256-GCM need all four suites listed; naming
        // only two of them was refused above. kSuites holds exactly three ciphers, so with TLS 1.3
        // allowed all three had to be present. The defaults are then cleared and only the listed
        // key exchanges and ciphers are added back.
        p += ":-KX-ALL";
        for (const std::string& kx : kxs) p += ":+" + kx;
        p += ":-CIPHER-ALL";
        for (const std::string& c : ciphers) p += ":+" + c;
    }
    if (curvesN && !curvesN.IsNull()) {
        const std::string key = k + ".curve_preferences";
        if (!curvesN.IsSequence() || curvesN.size() == 0)
            fail(curvesN, key, "expected a list of curves");
        // Listed curves replace all default groups: -GROUP-ALL first, then each listed group in
        // the file's order.
        p += ":-GROUP-ALL";
        for (const YAML::Node& n : curvesN) {
            std::string name = scalarText(n, key);
            const char* g = nullptr;
            // The loop runs through all of kCurves without stopping; names are unique, so at most
            // one row matches.
            for (const auto& c : kCurves)
                if (name == c.name) g = c.gnutls;
            if (g == nullptr)
                fail(n, key,
                     "'" + name + "' is not a curve (X25519, CurveP256, CurveP384, CurveP521)");
            p += std::string(":+") + g;
        }
    }
    if (preferN) {
        // Only the exact texts true and false are taken; other YAML spellings of a boolean, such
        // as yes, are refused.
        std::string v = scalarText(preferN, k + ".prefer_server_cipher_suites");
        if (v == "true")
            p += ":%SERVER_PRECEDENCE";
        else if (v != "false")
            fail(preferN, k + ".prefer_server_cipher_suites", "expected true or false");
    }
    gnutls_priority_t prio;
    const char* where = nullptr;
    // GnuTLS validates the assembled string itself, and where points at the first element it
    // rejects. The priority cache is made only for this test and freed at once; p is returned as
    // text.
    if (gnutls_priority_init(&prio, p.c_str(), &where) != GNUTLS_E_SUCCESS)
        fail(minN ? minN : tls, k + ".min_version",
             "the TLS library refuses these choices (at '" + std::string(where ? where : "?") +
                 "')");
    gnutls_priority_deinit(prio);
    return p;
}

using BioPtr = vz::Owned<BIO, BIO_free>;
using X509Ptr = vz::Owned<X509, X509_free>;
using PkeyPtr = vz::Owned<EVP_PKEY, EVP_PKEY_free>;

// No passphrase is ever asked for: an encrypted key fails to load.
int noPassphrase(char*, int, int, void*) {
    // Giving a passphrase of length 0 makes OpenSSL fail on an encrypted PEM instead of prompting
    // at the terminal.
    return 0;
}

// Reads PEM certificates one after another until a read fails, keeping every one found in file
// order. A BIO that cannot be made gives an empty result.
std::vector<X509Ptr> certificatesIn(const std::string& pem) {
    std::vector<X509Ptr> out;
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    while (bio) {
        X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr));
        if (!cert) break;
        out.push_back(std::move(cert));
    }
    // The read that ends the loop leaves an error on OpenSSL's per-thread error queue. Clearing it
    // keeps it out of a later, unrelated error report.
    ERR_clear_error();
    return out;
}

}  // namespace

namespace {
// Highest bcrypt cost accepted for basic_auth_users.
constexpr int kMaxBcryptCost = 14;
}  // namespace

// Returns null when hash is usable, otherwise the message to report. For example, a 60-character
// hash starting $2b$12$ passes the shape check, since cost 12 is at most 14, and is then handed to
// crypt.
const char* bcryptHashProblem(const std::string& hash) {
    if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' ||
        (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') || hash[3] != '$')
        return "expected a bcrypt hash ($2a$, $2b$ or $2y$, 60 characters)";
    // Each step of the cost doubles the time of a check: 31 would hold a
    // thread for days, at start and for every new password a client tries.
    if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9' || hash[6] != '$' ||
        (hash[4] - '0') * 10 + (hash[5] - '0') > kMaxBcryptCost)
        return "a bcrypt cost of at most 14 (each step doubles the time of every check)";
    // The library is the judge of the rest (cost, salt alphabet): it gives
    // back a hash with the same setting, or a failure token beginning '*'.
    struct crypt_data data;
    memset(&data, 0, sizeof data);
    // The hash serves as crypt's setting with an empty password. A readable setting gives back the
    // same first 29 characters: the 7-character $2b$12$ prefix and the 22-character salt.
    const char* out = crypt_rn("", hash.c_str(), &data, sizeof data);
    if (out == nullptr || out[0] == '*' || strncmp(out, hash.c_str(), 29) != 0)
        return "a bcrypt hash that the system's crypt library cannot read";
    return nullptr;
}

bool parseWebConfig(const std::string& text, const std::string& fileName,
                    const std::string& baseDir, WebConfig& out, std::string& error) {
    // The whole parse runs inside the lambda given to yamlfile::readReporting, whose result is
    // returned as is. c is filled locally and moved into out only at the lambda's end.
    return yamlfile::readReporting(fileName, error, [&] {
        YAML::Node root = YAML::Load(text);
        WebConfig c;
        // An empty file asks for nothing: plain HTTP without authentication.
        if (root.IsNull()) {
            out = std::move(c);
            return;
        }
        if (!root.IsMap()) fail(root, "(top)", "expected tls_server_config and basic_auth_users");
        onlyKeys(root, "", {"tls_server_config", "basic_auth_users", "http_server_config"});
        if (const YAML::Node http = root["http_server_config"]; http && !http.IsNull()) {
            if (!http.IsMap()) fail(http, "http_server_config", "expected headers");
            onlyKeys(http, "http_server_config", {"headers"});
            if (const YAML::Node h = http["headers"]; h && !h.IsNull()) {
                if (!h.IsMap()) fail(h, "http_server_config.headers", "expected NAME: VALUE");
                for (const auto& kv : h) {
                    // A header name that is not a scalar becomes empty and is then refused by
                    // headerAllowed.
                    std::string name = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
                    std::string key = "http_server_config.headers." + name;
                    if (!headerAllowed(name))
                        fail(kv.first, key,
                             "not a header this exporter sets (Strict-Transport-Security, "
                             "X-Content-Type-Options, X-Frame-Options, X-XSS-Protection, "
                             "Content-Security-Policy)");
                    std::string value = scalarText(kv.second, key);
                    // Bytes below 0x20 (tab, CR and LF included) and DEL are refused, so a value
                    // can neither end the header line nor start another.
                    for (unsigned char ch : value)
                        if (ch < 0x20 || ch == 0x7f)
                            fail(kv.second, key, "a control character in the value");
                    if (value.empty()) fail(kv.second, key, "an empty value");
                    c.headers.emplace_back(name, value);
                }
            }
        }
        if (const YAML::Node tls = root["tls_server_config"]; tls && !tls.IsNull()) {
            const std::string k = "tls_server_config";
            if (!tls.IsMap()) fail(tls, k, "expected cert_file and key_file");
            onlyKeys(tls, k,
                     {"cert_file", "key_file", "client_ca_file", "client_auth_type", "min_version",
                      "max_version", "cipher_suites", "curve_preferences",
                      "prefer_server_cipher_suites"});
            // TLS choices are checked before the file keys, so a bad version or suite is reported
            // even when cert_file is also missing.
            c.priorities = readTlsChoices(tls, k);
            if (!tls["cert_file"]) fail(tls, k + ".cert_file", "missing");
            if (!tls["key_file"]) fail(tls, k + ".key_file", "missing");
            c.certFile = scalarText(tls["cert_file"], k + ".cert_file");
            c.keyFile = scalarText(tls["key_file"], k + ".key_file");
            if (c.certFile.empty()) fail(tls["cert_file"], k + ".cert_file", "an empty file name");
            if (c.keyFile.empty()) fail(tls["key_file"], k + ".key_file", "an empty file name");
            // Relative file names are taken from baseDir; loadWebConfig passes the configuration
            // file's own folder.
            c.certFile = yamlfile::pathFrom(baseDir, c.certFile);
            c.keyFile = yamlfile::pathFrom(baseDir, c.keyFile);
            c.tls = true;
            std::string authType;
            if (tls["client_auth_type"])
                authType = scalarText(tls["client_auth_type"], k + ".client_auth_type");
            if (tls["client_ca_file"]) {
                c.clientCaFile = scalarText(tls["client_ca_file"], k + ".client_ca_file");
                if (c.clientCaFile.empty())
                    fail(tls["client_ca_file"], k + ".client_ca_file", "an empty file name");
                c.clientCaFile = yamlfile::pathFrom(baseDir, c.clientCaFile);
            }
            // Outcomes are as follows. RequireAndVerifyClientCert with a CA file, or a CA file
            // with no auth type, requires client certificates. NoClientCert, or no auth type,
            // without a CA file asks for none. RequireAndVerifyClientCert without a CA file,
            // NoClientCert with one, and any other auth type are refused.
            if (authType == "RequireAndVerifyClientCert" ||
                (authType.empty() && !c.clientCaFile.empty())) {
                // A CA file alone asks for the check it can only mean.
                if (c.clientCaFile.empty())
                    fail(tls["client_auth_type"], k + ".client_ca_file",
                         "missing (RequireAndVerifyClientCert checks against it)");
                c.requireClientCert = true;
            } else if (authType == "NoClientCert" || authType.empty()) {
                if (!c.clientCaFile.empty())
                    fail(tls["client_ca_file"], k + ".client_ca_file",
                         "given with NoClientCert: no certificate would be checked against it");
            } else {
                fail(tls["client_auth_type"], k + ".client_auth_type",
                     "'" + authType +
                         "' is not supported (NoClientCert or RequireAndVerifyClientCert)");
            }
        }
        if (const YAML::Node users = root["basic_auth_users"]; users && !users.IsNull()) {
            if (!users.IsMap()) fail(users, "basic_auth_users", "expected NAME: BCRYPT-HASH");
            for (const auto& kv : users) {
                // A user key that is not a scalar becomes an empty name and is refused by the
                // check below.
                std::string name = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
                std::string key = "basic_auth_users." + name;
                // A ':' ends the name in a Basic credential: such a user could never log in.
                if (name.empty() || name.find(':') != std::string::npos)
                    fail(kv.first, "basic_auth_users", "a user name, without ':'");
                // c.users is filled as the mapping is read, so a name that appears twice is caught
                // at its second entry.
                if (c.users.count(name)) fail(kv.first, key, "given twice");
                std::string hash = scalarText(kv.second, key);
                // Each hash is judged here at load, so a bad hash or too high a cost stops the
                // whole file rather than failing each login.
                if (const char* problem = bcryptHashProblem(hash)) fail(kv.second, key, problem);
                c.users[name] = hash;
            }
        }
        out = std::move(c);
    });
}

// Reads path and parses it with the file's own folder as baseDir. With TLS configured, it also
// reads the named files into c.certPem and c.keyPem, and into c.clientCaPem when client
// certificates are required. out is assigned only when every check passes.
bool loadWebConfig(const std::string& path, WebConfig& out, std::string& error) {
    std::string text, why;
    if (!readWhole(path, text, why)) {
        error = path + ": " + why;
        return false;
    }
    WebConfig c;
    if (!parseWebConfig(text, path, yamlfile::folderOf(path), c, error)) return false;
    if (!c.tls) {
        out = std::move(c);
        return true;
    }
    // The line of each key, for the errors about the files they name.
    YAML::Node tls = YAML::Load(text)["tls_server_config"];
    // The text is loaded again only for each key's mark. An error about a named file then carries
    // the configuration line of its key as well as the file's own problem.
    auto fileError = [&](const char* key, const std::string& file, const std::string& what) {
        error = path + ":" + lineOf(tls[key].Mark()) + ": tls_server_config." + key + ": " + file +
                ": " + what;
        return false;
    };
    if (!readWhole(c.certFile, c.certPem, why)) return fileError("cert_file", c.certFile, why);
    if (!readWhole(c.keyFile, c.keyPem, why)) return fileError("key_file", c.keyFile, why);
    // The file's first certificate is taken as the server's, and the key is checked against it.
    std::vector<X509Ptr> chain = certificatesIn(c.certPem);
    if (chain.empty()) return fileError("cert_file", c.certFile, "no PEM certificate in it");
    BioPtr keyBio(BIO_new_mem_buf(c.keyPem.data(), static_cast<int>(c.keyPem.size())));
    PkeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr)
                       : nullptr);
    // Cleared whether or not the key loaded, so no OpenSSL error entry from this read is left
    // behind for later code.
    ERR_clear_error();
    if (!key)
        return fileError("key_file", c.keyFile,
                         "no PEM private key in it (an encrypted key cannot be used)");
    // X509_check_private_key returns 1 only when the key matches the certificate's public key.
    if (X509_check_private_key(chain[0].get(), key.get()) != 1) {
        ERR_clear_error();
        return fileError("key_file", c.keyFile, "not the key of " + c.certFile);
    }
    // The CA file is read only here. The parse refuses a CA file in every case where client
    // certificates are not required, so no named CA file goes unread.
    if (c.requireClientCert) {
        if (!readWhole(c.clientCaFile, c.clientCaPem, why))
            return fileError("client_ca_file", c.clientCaFile, why);
        if (certificatesIn(c.clientCaPem).empty())
            return fileError("client_ca_file", c.clientCaFile, "no PEM certificate in it");
    }
    out = std::move(c);
    return true;
}

// Accepts the scheme basic in any case, one space, then a strictly formed base64 token of
// user:password. Any other form gives false, with user and password left untouched.
bool parseBasicCredentials(const std::string& header, std::string& user, std::string& password) {
    static const char kScheme[] = "basic";
    const size_t schemeLen = sizeof kScheme - 1;
    if (header.size() <= schemeLen || strncasecmp(header.c_str(), kScheme, schemeLen) != 0 ||
        header[schemeLen] != ' ')
        return false;
    // Further spaces after the scheme are skipped; trailing spaces and tabs are trimmed.
    size_t begin = header.find_first_not_of(' ', schemeLen);
    size_t last = header.find_last_not_of(" \t");
    if (begin == std::string::npos || last < begin) return false;
    const std::string token = header.substr(begin, last + 1 - begin);
    // Strictly base64: OpenSSL's block decoder passes over blanks and reads
    // a short last group as if padded, so the form is checked here first.
    if (token.empty() || token.size() % 4 != 0 || token.size() > 8192) return false;
    // Once an '=' is seen, any alphabet character fails the loop, so every '=' is trailing; more
    // than two are refused below.
    size_t pad = 0;
    for (size_t i = 0; i < token.size(); ++i) {
        const char c = token[i];
        if (c == '=') {
            ++pad;
            continue;
        }
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!alphabet || pad != 0) return false;  // '=' only at the end
    }
    if (pad > 2) return false;
    // Every four token characters decode to three bytes, padding included. A 12-character token
    // ending in one '=' decodes to 9 bytes, and the padded last byte is dropped, leaving 8.
    std::string decoded(token.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                  reinterpret_cast<const unsigned char*>(token.data()),
                                  static_cast<int>(token.size()));
    // EVP_DecodeBlock returns the full three-per-four length, counting padded bytes, so any other
    // count means it refused the input.
    if (n < 0 || static_cast<size_t>(n) != decoded.size()) return false;
    decoded.resize(decoded.size() - pad);
    // Only the first colon splits, so the password itself may contain ':'.
    const size_t colon = decoded.find(':');
    if (colon == std::string::npos) {
        // The decoded credential is wiped before its buffer is freed, on this path and on success.
        OPENSSL_cleanse(decoded.data(), decoded.size());
        return false;
    }
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    OPENSSL_cleanse(decoded.data(), decoded.size());
    return true;
}

namespace {

// What crypt says of password against hash. A NUL in the password would cut
// it short for crypt ("a\0b" would pass as "a"): such a password is checked
// (for the time) and refused.
bool cryptMatches(const std::string& password, const std::string& hash) {
    const bool cut = password.find('\0') != std::string::npos;
    struct crypt_data data;
    memset(&data, 0, sizeof data);
    const char* got = crypt_rn(password.c_str(), hash.c_str(), &data, sizeof data);
    // Lengths are compared first; CRYPTO_memcmp then takes the same time wherever the bytes
    // differ.
    const bool match = got != nullptr && strlen(got) == hash.size() &&
                       CRYPTO_memcmp(got, hash.data(), hash.size()) == 0;
    // crypt_data holds state derived from the password, so it is wiped before returning.
    OPENSSL_cleanse(&data, sizeof data);
    return match && !cut;
}

// Digests remembered, each kind: many logins in turn (a change of
// passwords, a client trying passwords) start the memory over.
constexpr size_t kRememberedMax = 4096;

void remember(std::set<std::string>& set, const std::string& digest) {
    // Clearing the whole set when it is full caps each set at kRememberedMax digests. Pairs seen
    // before then cost a bcrypt check again.
    if (set.size() >= kRememberedMax) set.clear();
    set.insert(digest);
}

}  // namespace

BasicAuth::BasicAuth(Verifier verifier, long long waitMs)
    : verifier_(std::move(verifier)), waitMs_(waitMs) {
    // When no verifier is given, passwords are checked with crypt through cryptMatches.
    if (!verifier_) verifier_ = cryptMatches;
}

std::string BasicAuth::digestOf(const std::map<std::string, std::string>& users,
                                const std::string& user, const std::string& password, bool& known,
                                const std::string*& hashOut) {
    // Precondition: users is not empty, since users.begin() serves unknown names. settled and
    // check return before calling this when the map is empty.
    auto it = users.find(user);
    known = it != users.end();
    // An unknown name costs a bcrypt check too (against the first user's
    // hash, whose cost is what a known name would cost), so that the time
    // taken does not say which names exist.
    const std::string& hash = known ? it->second : users.begin()->second;
    hashOut = &hash;
    // The hash is part of the material, so a changed hash for a user gives new digests, and
    // outcomes remembered for the old hash no longer match. The NUL separators keep user ab with
    // password c apart from user a with password bc.
    std::string material = hash;
    material.push_back('\0');
    material += user;
    material.push_back('\0');
    material += password;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    const bool digested =
        EVP_Digest(material.data(), material.size(), md, &mdLen, EVP_sha256(), nullptr) == 1;
    OPENSSL_cleanse(material.data(), material.size());
    // Without a digest nothing is remembered, and the key is empty: such
    // checks take turns among themselves.
    return std::string(reinterpret_cast<char*>(md), digested ? mdLen : 0);
}

bool BasicAuth::settled(const std::map<std::string, std::string>& users, const std::string& user,
                        const std::string& password, Verdict& v) {
    // No users configured: every request passes without a check.
    if (users.empty()) {
        v = Verdict::pass;
        return true;
    }
    bool known = false;
    const std::string* hash = nullptr;
    const std::string digest = digestOf(users, user, password, known, hash);
    // Without a digest no outcome can be looked up, so the caller must run check.
    if (digest.empty()) return false;
    std::lock_guard<std::mutex> g(lock_);
    // A remembered success counts only for a known name; for an unknown name the same digest still
    // fails.
    if (good_.count(digest)) {
        v = known ? Verdict::pass : Verdict::fail;
        return true;
    }
    if (wrong_.count(digest)) {
        v = Verdict::fail;
        return true;
    }
    return false;
}

BasicAuth::Verdict BasicAuth::check(const std::map<std::string, std::string>& users,
                                    const std::string& user, const std::string& password) {
    if (users.empty()) return Verdict::pass;
    bool known = false;
    const std::string* hashOf = nullptr;
    const std::string digest = digestOf(users, user, password, known, hashOf);
    const std::string& hash = *hashOf;
    const bool digested = !digest.empty();

    {
        std::unique_lock<std::mutex> g(lock_);
        // The wait is bounded by waitMs_ from entry; on timeout the caller gets busy rather than a
        // verdict.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs_);
        for (;;) {
            // Checked on every wake, so a waiter for a pair that another thread has just verified
            // returns that remembered outcome without running bcrypt.
            if (digested && good_.count(digest)) return known ? Verdict::pass : Verdict::fail;
            if (digested && wrong_.count(digest)) return Verdict::fail;
            // The same pair under check elsewhere: its outcome is this one's.
            if (!checking_.count(digest) && running_ < kChecksAtOnce) break;
            // Woken by the notify_all after each finished check. kChecksAtOnce caps how many
            // verifier runs are in progress at once.
            if (turn_.wait_until(g, until) == std::cv_status::timeout) return Verdict::busy;
        }
        // A slot is taken and the digest marked in progress before the lock is released, so no
        // other thread starts the same check meanwhile.
        ++running_;
        checking_.insert(digest);
    }
    // verifier_ is called before known is tested by &&, so the call is never skipped. Only after
    // it does an unknown name turn a match into a failure.
    const bool match = verifier_(password, hash) && known;
    {
        std::lock_guard<std::mutex> g(lock_);
        --running_;
        checking_.erase(digest);
        // Failures are remembered too, so repeating a wrong pair costs no more bcrypt time until
        // its set is cleared.
        if (digested) remember(match ? good_ : wrong_, digest);
    }
    // Every waiter looks again at the remembered outcomes, the digests in progress and the running
    // count.
    turn_.notify_all();
    return match ? Verdict::pass : Verdict::fail;
}

// session is a GnuTLS session handle passed as void*. Returns false with why set when there is no
// session, no peer certificate, verification cannot run, or verification finds a problem.
bool verifyClientCertificate(void* session, std::string& why) {
    auto* s = static_cast<gnutls_session_t>(session);
    if (s == nullptr) {
        why = "not a TLS connection";
        return false;
    }
    unsigned int count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &count);
    if (certs == nullptr || count == 0) {
        why = "no client certificate";
        return false;
    }
    unsigned int status = 0;
    // status gathers the verification problems as bit flags, and 0 means the certificate was
    // accepted.
    int rc = gnutls_certificate_verify_peers2(s, &status);
    if (rc < 0) {
        why = std::string("client certificate not checked: ") + gnutls_strerror(rc);
        return false;
    }
    if (status != 0) {
        gnutls_datum_t text = {nullptr, 0};
        // The flags are turned into GnuTLS's own description, which is freed after copying;
        // without one, a generic reason is given.
        if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0 &&
            text.data != nullptr) {
            why = "client certificate refused: " + std::string(reinterpret_cast<char*>(text.data));
            gnutls_free(text.data);
        } else {
            why = "client certificate refused";
        }
        return false;
    }
    return true;
}

}  // namespace vzexp
