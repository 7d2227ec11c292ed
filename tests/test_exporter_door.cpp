// The exporter's door without a network: the web configuration file and the
// files it names, basic authentication against bcrypt hashes, and the
// allowed targets with the way a probe's target is matched against them.
#include <arpa/inet.h>
#include <crypt.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exporter/allowed_targets.h"
#include "exporter/config.h"
#include "exporter/open_files.h"
#include "exporter/web_config.h"
#include "testutil.h"

using namespace vzexp;

namespace {

// A bcrypt hash of password made by the system's crypt library, at the
// lowest cost (the tests check the comparison, not the cost).
std::string bcrypt(const std::string& password, const char* prefix = "$2b$") {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // Makes the salt setting at cost 4 with the prefix given, and passes no random bytes, so the
    // crypt library supplies them itself. If the library refuses, for example an unknown prefix,
    // the result is an empty string; GoodFiles' size check would then fail at once.
    if (crypt_gensalt_rn(prefix, 4, nullptr, 0, setting, sizeof setting) == nullptr) return "";
    struct crypt_data data;
    // crypt_rn keeps its working state in this struct, and the struct has to start zeroed before
    // its first use.
    memset(&data, 0, sizeof data);
    // crypt_rn gives null when it fails, and that becomes the same empty string as a salt failure.
    const char* out = crypt_rn(password.c_str(), setting, &data, sizeof data);
    return out != nullptr ? out : "";
}

}  // namespace

// Each case is parsed as web.yml in the folder /cfg. A relative file name is joined to that folder
// and an absolute one is kept, so s.crt becomes /cfg/s.crt while /etc/k.key stays as written.
TEST(ExporterWebConfig, GoodFiles) {
    const std::string hash = bcrypt("secret");
    // A bcrypt hash is 7 characters of prefix and cost ("$2b$04$") followed by 53 of salt and
    // digest. substr(7) is therefore the salt and digest alone, which the cases below put behind a
    // different cost.
    ASSERT_EQ(hash.size(), 60u);
    // One parse per row: the text, then the TLS flags, the three resolved file names and the
    // number of users it must yield.
    const struct {
        const char* name;
        std::string text;
        bool tls, requireClientCert;
        const char *cert, *key, *ca;
        size_t users;
    } cases[] = {
        {"empty file", "", false, false, "", "", "", 0},
        {"comment only", "# nothing yet\n", false, false, "", "", "", 0},
        {"empty sections", "tls_server_config:\nbasic_auth_users:\n", false, false, "", "", "", 0},
        {"TLS, names from the file's folder",
         "tls_server_config:\n  cert_file: s.crt\n  key_file: /etc/k.key\n", true, false,
         "/cfg/s.crt", "/etc/k.key", "", 0},
        {"client certificates",
         "tls_server_config:\n  cert_file: s.crt\n  key_file: s.key\n"
         "  client_ca_file: ca.crt\n  client_auth_type: RequireAndVerifyClientCert\n",
         true, true, "/cfg/s.crt", "/cfg/s.key", "/cfg/ca.crt", 0},
        {"a CA file alone means checking against it",
         "tls_server_config:\n  cert_file: s.crt\n  key_file: s.key\n  client_ca_file: ca.crt\n",
         true, true, "/cfg/s.crt", "/cfg/s.key", "/cfg/ca.crt", 0},
        {"NoClientCert said aloud",
         "tls_server_config:\n  cert_file: s.crt\n  key_file: s.key\n"
         "  client_auth_type: NoClientCert\n",
         true, false, "/cfg/s.crt", "/cfg/s.key", "", 0},
        {"the most cost, $2b$14$", "basic_auth_users:\n  p: '$2b$14$" + hash.substr(7) + "'\n",
         false, false, "", "", "", 1},
        {"users without TLS",
         "basic_auth_users:\n  prometheus: " + hash + "\n  other: '" + bcrypt("x", "$2y$") + "'\n",
         false, false, "", "", "", 2},
    };
    for (const auto& c : cases) {
        // Puts the case's name in every failure message from this iteration.
        SCOPED_TRACE(c.name);
        WebConfig w;
        std::string error;
        // Only the text is parsed here; FilesItNames covers reading the files it names through
        // loadWebConfig.
        EXPECT_TRUE(parseWebConfig(c.text, "web.yml", "/cfg", w, error)) << error;
        EXPECT_EQ(w.tls, c.tls);
        EXPECT_EQ(w.requireClientCert, c.requireClientCert);
        EXPECT_EQ(w.certFile, c.cert);
        EXPECT_EQ(w.keyFile, c.key);
        EXPECT_EQ(w.clientCaFile, c.ca);
        // A section given with nothing under it yields no users and no TLS, the same as an empty
        // file.
        EXPECT_EQ(w.users.size(), c.users);
    }
}

// Every refusal must read "web.yml:LINE: KEY-PATH: MESSAGE". The key path is dotted from the top,
// and the line is the 1-based line the table fixes for that problem.
TEST(ExporterWebConfig, BadFilesNameLineAndKey) {
    const std::string hash = bcrypt("secret");
    const std::string tls = "tls_server_config:\n  cert_file: s.crt\n  key_file: s.key\n";
    const struct {
        const char* name;
        std::string text;
        // The cases pin the message word for word, so any rewording in the parser has to be made
        // here too.
        const char* error;  // the whole line after "web.yml:"
    } cases[] = {
        {"misspelt top key", "basic_auth_user:\n  a: b\n", "1: basic_auth_user: unknown key"},
        {"a list at the top", "- a\n", "1: (top): expected tls_server_config and basic_auth_users"},
        {"another exporter's client names", tls + "  client_allowed_sans: [a]\n",
         "4: tls_server_config.client_allowed_sans: not supported by this exporter"},
        {"HTTP/2", "http_server_config:\n  http2: true\n",
         "2: http_server_config.http2: not supported by this exporter"},
        {"certificate without key", "tls_server_config:\n  cert_file: s.crt\n",
         "2: tls_server_config.key_file: missing"},
        {"empty key file name", "tls_server_config:\n  cert_file: s.crt\n  key_file: ''\n",
         "3: tls_server_config.key_file: an empty file name"},
        {"a client auth type not carried out", tls + "  client_auth_type: RequireAnyClientCert\n",
         "4: tls_server_config.client_auth_type: 'RequireAnyClientCert' is not supported "
         "(NoClientCert or RequireAndVerifyClientCert)"},
        {"require without a CA", tls + "  client_auth_type: RequireAndVerifyClientCert\n",
         "4: tls_server_config.client_ca_file: missing (RequireAndVerifyClientCert checks "
         "against it)"},
        {"a CA with NoClientCert",
         tls + "  client_ca_file: ca.crt\n  client_auth_type: NoClientCert\n",
         "4: tls_server_config.client_ca_file: given with NoClientCert: no certificate would be "
         "checked against it"},
        {"plain password", "basic_auth_users:\n  prometheus: secret\n",
         "2: basic_auth_users.prometheus: expected a bcrypt hash ($2a$, $2b$ or $2y$, 60 "
         "characters)"},
        {"a SHA-512 crypt hash", "basic_auth_users:\n  p: '$6$salt$" + std::string(86, 'a') + "'\n",
         "2: basic_auth_users.p: expected a bcrypt hash ($2a$, $2b$ or $2y$, 60 characters)"},
        {"bcrypt cost that would take days",
         "basic_auth_users:\n  p: '$2b$31$" + hash.substr(7) + "'\n",
         "2: basic_auth_users.p: a bcrypt cost of at most 14 (each step doubles the time of "
         "every check)"},
        {"bcrypt cost one past the most",
         "basic_auth_users:\n  p: '$2b$15$" + hash.substr(7) + "'\n",
         "2: basic_auth_users.p: a bcrypt cost of at most 14 (each step doubles the time of "
         "every check)"},
        {"bcrypt cost below the least", "basic_auth_users:\n  p: '$2b$03$" + hash.substr(7) + "'\n",
         "2: basic_auth_users.p: a bcrypt hash that the system's crypt library cannot read"},
        {"a line break in a key", "\"tls\\nx\": 1\n", "1: tls?x: unknown key"},
        {"a salt outside bcrypt's alphabet",
         "basic_auth_users:\n  p: '" + hash.substr(0, 7) + "!!" + hash.substr(9) + "'\n",
         "2: basic_auth_users.p: a bcrypt hash that the system's crypt library cannot read"},
        {"a user name with ':'", "basic_auth_users:\n  'a:b': " + hash + "\n",
         "2: basic_auth_users: a user name, without ':'"},
        {"users as a list", "basic_auth_users:\n  - " + hash + "\n",
         "2: basic_auth_users: expected NAME: BCRYPT-HASH"},
        {"a user twice", "basic_auth_users:\n  a: " + hash + "\n  a: " + hash + "\n",
         "3: basic_auth_users.a: given twice"},
        {"YAML syntax", "tls_server_config: [\n", "2: end of sequence flow not found"},
    };
    // The same setup as GoodFiles, but each text must be refused with exactly its message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebConfig w;
        std::string error;
        EXPECT_FALSE(parseWebConfig(c.text, "web.yml", "/cfg", w, error));
        // "$2b$31$" and "$2b$15$" are refused as above the cost of 14, while "$2b$03$" gets past
        // the cost check and is refused by the crypt library. So the parser enforces only the
        // upper bound itself.
        EXPECT_EQ(error, std::string("web.yml:") + c.error);
    }
}

// The files the configuration names: each problem with its file, its key and
// the line of that key; a good set loads with the PEM texts.
TEST(ExporterWebConfig, FilesItNames) {
    // The cases below rely on the certificate and key files that makeCa writes into this folder,
    // such as agent-cert.pem, agent-key.pem, lanternfield.pem and untrusted-agent-key.pem.
    testutil::TempDir dir;
    ASSERT_TRUE(testutil::makeCa(dir.path(), true));
    // A readable file with no PEM block in it, used both as a certificate and as a CA file.
    testutil::writeFile(dir.file("notes.txt"), "no PEM here\n");
    const struct {
        const char* name;
        std::string cert, key, ca;
        // An empty error means the case must load; otherwise it is the expected text after the
        // configuration's path.
        std::string error;  // empty: loads
    } cases[] = {
        {"good", "agent-cert.pem", "agent-key.pem", "", ""},
        {"good with a client CA", "agent-cert.pem", "agent-key.pem", "lanternfield.pem", ""},
        {"absolute names", dir.file("agent-cert.pem"), dir.file("agent-key.pem"), "", ""},
        {"no certificate file", "missing.pem", "agent-key.pem", "",
         ":2: tls_server_config.cert_file: " + dir.file("missing.pem") +
             ": cannot read: No such file or directory"},
        {"a folder as key", "agent-cert.pem", ".", "",
         ":3: tls_server_config.key_file: " + dir.file(".") + ": cannot read: is a folder"},
        {"no certificate in it", "notes.txt", "agent-key.pem", "",
         ":2: tls_server_config.cert_file: " + dir.file("notes.txt") +
             ": no PEM certificate in it"},
        {"someone else's key", "agent-cert.pem", "untrusted-agent-key.pem", "",
         ":3: tls_server_config.key_file: " + dir.file("untrusted-agent-key.pem") +
             ": not the key of " + dir.file("agent-cert.pem")},
        {"an encrypted key", "lanternfield.pem", "lanternfield.pem", "",
         ":3: tls_server_config.key_file: " + dir.file("lanternfield.pem") +
             ": no PEM private key in it (an encrypted key cannot be used)"},
        {"no CA certificate in it", "agent-cert.pem", "agent-key.pem", "notes.txt",
         ":4: tls_server_config.client_ca_file: " + dir.file("notes.txt") +
             ": no PEM certificate in it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "tls_server_config:\n  cert_file: " + c.cert + "\n  key_file: " + c.key +
                           "\n" + (c.ca.empty() ? "" : "  client_ca_file: " + c.ca + "\n");
        // The configuration sits in the temporary folder, so relative names resolve there, as
        // dir.file("missing.pem") in the expectations shows. The file is rewritten for each case.
        const std::string path = dir.file("web.yml");
        testutil::writeFile(path, text);
        WebConfig w;
        std::string error;
        // loadWebConfig reads the file at path, parses it and then reads every file it names.
        bool ok = loadWebConfig(path, w, error);
        if (c.error.empty()) {
            EXPECT_TRUE(ok) << error;
            EXPECT_NE(w.certPem.find("BEGIN CERTIFICATE"), std::string::npos);
            EXPECT_NE(w.keyPem.find("PRIVATE KEY"), std::string::npos);
            // A CA text is loaded exactly when a client CA file was named.
            EXPECT_EQ(w.clientCaPem.empty(), c.ca.empty());
        } else {
            EXPECT_FALSE(ok);
            // Errors about a named file begin with the configuration's path, then the line and key
            // of the name, then the resolved path and the problem.
            EXPECT_EQ(error, path + c.error);
        }
    }
    WebConfig w;
    std::string error;
    // When the configuration itself is missing there is no line or key, only the path and the
    // system's error text.
    EXPECT_FALSE(loadWebConfig(dir.file("absent.yml"), w, error));
    EXPECT_EQ(error, dir.file("absent.yml") + ": cannot read: No such file or directory");
}

// Each name and password pair is checked against users. The default-built BasicAuth has to accept
// these crypt-made hashes with both the $2b$ and $2y$ prefixes.
TEST(ExporterBasicAuth, OnlyTheRightPairPasses) {
    // In the map's order grafana comes first: an unknown name is checked
    // against its hash, and must not pass with its password.
    const std::map<std::string, std::string> users = {{"prometheus", bcrypt("s3cret pass")},
                                                      {"grafana", bcrypt("other", "$2y$")}};
    // One check per row: the user and password offered, and whether they must pass.
    const struct {
        const char* name;
        std::string user, password;
        bool ok;
    } cases[] = {
        {"right", "prometheus", "s3cret pass", true},
        {"right, $2y$ hash", "grafana", "other", true},
        {"wrong password", "prometheus", "s3cret pasS", false},
        {"another user's password", "grafana", "s3cret pass", false},
        {"a prefix of the password", "prometheus", "s3cret", false},
        {"the password and more", "prometheus", "s3cret pass!", false},
        {"empty password", "prometheus", "", false},
        {"cut at a NUL", "prometheus", std::string("s3cret pass\0x", 13), false},
        {"unknown user with a known password", "Prometheus", "s3cret pass", false},
        {"unknown user with the first user's password", "nobody", "other", false},
        {"empty user", "", "s3cret pass", false},
        {"empty user with the first user's password", "", "other", false},
    };
    // The same object serves both rounds, so the second round is answered partly from what the
    // first remembered.
    BasicAuth auth;
    using V = BasicAuth::Verdict;
    // Twice over: what the first round remembered (good and wrong pairs
    // alike) must give the same answers.
    for (int round = 0; round < 2; ++round)
        for (const auto& c : cases) {
            // The round number is in the trace, so a failure shows whether a fresh or a remembered
            // answer was wrong.
            SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
            EXPECT_EQ(auth.check(users, c.user, c.password), c.ok ? V::pass : V::fail);
        }
    // With an empty user map every request passes, whatever name and password it carries.
    EXPECT_EQ(auth.check({}, "", ""), V::pass) << "no users configured: no authentication";
    // A remembered pair stops passing when the user's hash changes, and a
    // remembered wrong one passes once it is the password.
    const std::map<std::string, std::string> changed = {{"prometheus", bcrypt("s3cret pasS")}};
    // "s3cret pass" was remembered as passing under the old hash. After the hash changes it fails,
    // so what is remembered is tied to the hash as well as to the pair.
    EXPECT_EQ(auth.check(changed, "prometheus", "s3cret pass"), V::fail);
    // "s3cret pasS" was remembered as failing in both rounds, yet it passes now that it matches
    // the new hash.
    EXPECT_EQ(auth.check(changed, "prometheus", "s3cret pasS"), V::pass);
}

namespace {

// A bcrypt stand-in that holds every check until it is let go, and counts.
class HeldChecks {
public:
    // The returned verifier holds this, so the HeldChecks must outlive every check that uses it.
    // It ignores the hash and passes only the password "right".
    BasicAuth::Verifier verifier() {
        return [this](const std::string& password, const std::string&) {
            std::unique_lock<std::mutex> g(lock_);
            ++calls_;
            // running_ counts the checks waiting at the gate right now, and maxRunning_ keeps the
            // highest count ever seen, so the bound can be asserted afterwards.
            maxRunning_ = std::max(maxRunning_, ++running_);
            // Wakes any running() waiter so it sees the new count before this check blocks.
            changed_.notify_all();
            // Blocks until letGo opens the gate, but for 10 s at most, so a test that never opens
            // it still ends. After a timeout the check goes on as if let go.
            changed_.wait_for(g, std::chrono::seconds(10), [&] { return open_; });
            --running_;
            return password == "right";
        };
    }
    // Waits (5 s at most) until n checks are held at once.
    bool running(int n) {
        std::unique_lock<std::mutex> g(lock_);
        // Waits for exactly n held checks, not at least n. It gives false after 5 s, which the
        // callers turn into a test failure.
        return changed_.wait_for(g, std::chrono::seconds(5), [&] { return running_ == n; });
    }
    void letGo() { set(true); }
    // Only checks that start after this call are held; checks already let go are not called back.
    void hold() { set(false); }
    int calls() {
        std::lock_guard<std::mutex> g(lock_);
        return calls_;
    }
    int maxRunning() {
        std::lock_guard<std::mutex> g(lock_);
        return maxRunning_;
    }

private:
    // Both letGo and hold come here; the notify wakes every held check so they see open_ again.
    void set(bool open) {
        std::lock_guard<std::mutex> g(lock_);
        open_ = open;
        changed_.notify_all();
    }
    std::mutex lock_;
    std::condition_variable changed_;
    // All counters and the gate are read and written only under lock_, including by calls() and
    // maxRunning().
    int running_ = 0, maxRunning_ = 0, calls_ = 0;
    bool open_ = false;
};

// HeldChecks' verifier never reads the hash, so this text is never compared. What matters is that
// exactly one user is configured.
const std::map<std::string, std::string> kOneUser = {{"prometheus", "a hash"}};

}  // namespace

// A flood of new wrong passwords: a few checks run at once and the rest wait
// their turn; a pair remembered good passes meanwhile without a check; wrong
// pairs are remembered too; a pair already under check is not checked twice.
TEST(ExporterBasicAuth, ChecksAreBoundedAndRemembered) {
    using V = BasicAuth::Verdict;
    // The BasicAuth uses the held verifier in place of a real bcrypt comparison.
    HeldChecks held;
    BasicAuth auth(held.verifier());
    // With the gate open, "right" is checked once and remembered as passing; this is the 1 in the
    // call counts below.
    held.letGo();
    ASSERT_EQ(auth.check(kOneUser, "prometheus", "right"), V::pass);
    // Closed again, so every new check from here blocks at the gate until letGo.
    held.hold();

    // Six different wrong passwords, so none can be answered from memory or shared with another
    // thread.
    constexpr int kFlood = 6;
    // Filled with pass, so a thread that never stored its verdict would show up as a failure
    // below.
    std::vector<V> got(kFlood, V::pass);
    std::vector<std::thread> flood;
    for (int i = 0; i < kFlood; ++i)
        flood.emplace_back(
            [&, i] { got[i] = auth.check(kOneUser, "prometheus", "wrong " + std::to_string(i)); });
    // kChecksAtOnce checks must reach the gate; the rest must wait their turn inside BasicAuth.
    EXPECT_TRUE(held.running(BasicAuth::kChecksAtOnce));
    // Room for the others to start too, were there no bound.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Even after the 100 ms pause no more than kChecksAtOnce ran at once, which is the bound
    // itself.
    EXPECT_EQ(held.maxRunning(), BasicAuth::kChecksAtOnce);
    // With every slot taken, the pair remembered at 307 still gets its answer at once, without a
    // verifier call.
    EXPECT_EQ(auth.check(kOneUser, "prometheus", "right"), V::pass)
        << "a remembered pair needs no turn";
    held.letGo();
    for (auto& t : flood) t.join();
    for (int i = 0; i < kFlood; ++i) EXPECT_EQ(got[i], V::fail) << i;
    // One call for the first "right" and one per flooding thread, so the remembered "right" at 321
    // made no call.
    EXPECT_EQ(held.calls(), 1 + kFlood);
    EXPECT_EQ(held.maxRunning(), BasicAuth::kChecksAtOnce);

    // "wrong 3" was failed during the flood and is now answered from memory.
    EXPECT_EQ(auth.check(kOneUser, "prometheus", "wrong 3"), V::fail);
    EXPECT_EQ(held.calls(), 1 + kFlood) << "a wrong pair is remembered";

    // Closes the gate again so that four threads asking for the same new pair overlap.
    held.hold();
    std::vector<V> same(4, V::pass);
    std::vector<std::thread> askers;
    for (size_t i = 0; i < same.size(); ++i)
        askers.emplace_back([&, i] { same[i] = auth.check(kOneUser, "prometheus", "new one"); });
    // Only one check of "new one" reaches the gate; the other askers must wait for its result and
    // not start their own.
    EXPECT_TRUE(held.running(1));
    // Gives the other three time to start a check of their own, were they not made to wait for the
    // first one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held.letGo();
    for (auto& t : askers) t.join();
    // "new one" is not "right", so the single result, fail, reaches all four askers.
    for (V v : same) EXPECT_EQ(v, V::fail);
    EXPECT_EQ(held.calls(), 1 + kFlood + 1) << "one check for one pair asked at once";
}

// No turn within the wait: busy, soon, and nothing remembered of it.
TEST(ExporterBasicAuth, NoTurnInTimeIsBusy) {
    using V = BasicAuth::Verdict;
    HeldChecks held;
    // The second argument is the wait for a turn; the test only requires that busy comes well
    // within 5 s.
    BasicAuth auth(held.verifier(), 200);
    std::vector<std::thread> holders;
    // Each holder uses a different password, so all kChecksAtOnce slots fill with separate checks.
    for (int i = 0; i < BasicAuth::kChecksAtOnce; ++i)
        holders.emplace_back([&, i] { auth.check(kOneUser, "prometheus", std::to_string(i)); });
    EXPECT_TRUE(held.running(BasicAuth::kChecksAtOnce));
    const auto start = std::chrono::steady_clock::now();
    // A new pair finds no free slot within the wait and is answered busy, not fail.
    EXPECT_EQ(auth.check(kOneUser, "prometheus", "right"), V::busy);
    // Busy must come from the wait running out, well before the held checks would time out at 10
    // s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    held.letGo();
    for (auto& t : holders) t.join();
    // Once the slots free up, the same pair is really checked and passes, so the busy answer was
    // not remembered.
    EXPECT_EQ(auth.check(kOneUser, "prometheus", "right"), V::pass);
}

namespace {

std::string base64(const std::string& in) {
    // Room for 4 characters per 3 bytes rounded up, plus the NUL that EVP_EncodeBlock writes. For
    // example "u:pw" (4 bytes) gets 4*2+1 = 9 bytes and encodes to 8 characters with two '='.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()),
                            static_cast<int>(in.size()));
    // Cuts the buffer to the encoded length, which drops the NUL; a negative result from OpenSSL
    // gives an empty string.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

}  // namespace

// The Authorization header as read for the check: the whole password, NUL
// and ':' included; anything that is not strictly Basic and base64, refused.
TEST(ExporterBasicAuth, Credentials) {
    // Each header must parse into exactly this user and password.
    const struct {
        const char* name;
        std::string header, user, password;
    } good[] = {
        {"plain", "Basic " + base64("prometheus:s3cret"), "prometheus", "s3cret"},
        {"the scheme in any case", "bASIC " + base64("u:p"), "u", "p"},
        {"blanks around", "Basic   " + base64("u:p") + " \t", "u", "p"},
        {"':' in the password", "Basic " + base64("u:a:b:"), "u", "a:b:"},
        {"a NUL in the password", "Basic " + base64(std::string("u:s3\0cret", 9)), "u",
         std::string("s3\0cret", 7)},
        {"a NUL at the end", "Basic " + base64(std::string("u:pw\0", 5)), "u",
         std::string("pw\0", 3)},
        {"empty user", "Basic " + base64(":pw"), "", "pw"},
        {"empty password", "Basic " + base64("u:"), "u", ""},
        {"one '='", "Basic " + base64("u:pwd"), "u", "pwd"},
        {"two '='", "Basic " + base64("u:pw"), "u", "pw"},
        {"8-bit bytes", "Basic " + base64("u:\xff\xfe"), "u", "\xff\xfe"},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.name);
        // Both start as "x", so a parse that succeeded without writing them would show up in the
        // checks below.
        std::string user = "x", password = "x";
        EXPECT_TRUE(parseBasicCredentials(c.header, user, password));
        EXPECT_EQ(user, c.user);
        EXPECT_EQ(password, c.password);
    }
    // Each of these headers must be refused. The refusal cases cover blanks or line breaks inside
    // the base64 text, missing or misplaced padding, and a decoded text with no ':'.
    const struct {
        const char* name;
        std::string header;
    } bad[] = {
        {"another scheme", "Bearer " + base64("u:p")},
        {"no space after the scheme", "Basic" + base64("u:p")},
        {"the scheme alone", "Basic"},
        {"the scheme and a blank", "Basic "},
        {"no ':'", "Basic " + base64("prometheus")},
        {"not base64", "Basic !!!!"},
        {"a blank inside", "Basic dTo6 cA=="},
        {"unpadded",
         "Basic dTpw"
         "cA"},
        {"'=' inside", "Basic dT=wcA=="},
        {"three '='", "Basic dQ==="},
        {"four '='", "Basic ===="},
        {"a line break inside", "Basic dTo6\ncA=="},
        {"empty", ""},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        std::string user, password;
        EXPECT_FALSE(parseBasicCredentials(c.header, user, password));
    }
}

// Each entry must parse. A name comes back lowercased without its trailing dot; an address becomes
// a range with the full prefix, 32 or 128; the port is 0 when none is given.
TEST(ExporterAllowedTargets, EntriesThatRead) {
    const struct {
        const char* text;
        // For an address or range entry, the name column holds the text of its address, as
        // inet_ntop writes it.
        bool isName;
        const char* name;  // or the address text of the range
        int prefix, port;
    } cases[] = {
        {"agent1.example.net", true, "agent1.example.net", 0, 0},
        {"Agent1.Example.NET.:5270", true, "agent1.example.net", 0, 5270},
        {"localhost", true, "localhost", 0, 0},
        {"192.0.2.7", false, "192.0.2.7", 32, 0},
        {"192.0.2.7:1", false, "192.0.2.7", 32, 1},
        {"10.20.0.0/16", false, "10.20.0.0", 16, 0},
        {"10.20.0.0/16:65535", false, "10.20.0.0", 16, 65535},
        {"0.0.0.0/0", false, "0.0.0.0", 0, 0},
        {"2001:db8::1", false, "2001:db8::1", 128, 0},
        {"2001:db8::/32", false, "2001:db8::", 32, 0},
        {"[2001:db8::/32]:5270", false, "2001:db8::", 32, 5270},
        {"[::1]:5270", false, "::1", 128, 5270},
        {"::ffff:10.0.0.0/104", false, "10.0.0.0", 8, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        AllowedTarget t;
        std::string why;
        const bool read = parseAllowedTarget(c.text, t, why);
        EXPECT_TRUE(read) << why;
        // A failed parse leaves nothing to compare, so the rest of the case is skipped after the
        // failure is recorded.
        if (!read) continue;
        EXPECT_EQ(t.isName, c.isName);
        EXPECT_EQ(t.port, c.port);
        if (c.isName) {
            EXPECT_EQ(t.name, c.name);
        } else {
            char text[INET6_ADDRSTRLEN] = "";
            // Turns the stored family and address bytes back into text, so they can be compared
            // with the expected address.
            inet_ntop(t.family, t.addr, text, sizeof text);
            EXPECT_STREQ(text, c.name);
            EXPECT_EQ(t.prefix, c.prefix);
        }
    }
}

// Each entry must be refused, and the reason is pinned word for word.
TEST(ExporterAllowedTargets, EntriesRefused) {
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        {"", "no host, address or range"},
        {":5270", "no host, address or range"},
        {"host:0", "a port is a number from 1 to 65535"},
        {"host:65536", "a port is a number from 1 to 65535"},
        {"host:52a", "a port is a number from 1 to 65535"},
        {"host:", "a port is a number from 1 to 65535"},
        {"10.20.1.0/16", "address bits set past the prefix length"},
        {"10.128.0.0/8", "address bits set past the prefix length"},
        {"10.21.0.0/15", "address bits set past the prefix length"},
        {"2001:db8:4000::/33", "address bits set past the prefix length"},
        {"10.0.0.0/33", "the prefix length of a range is 0 to 32"},
        {"2001:db8::/129", "the prefix length of a range is 0 to 128"},
        {"10.0.0.0/", "the prefix length of a range is 0 to 32"},
        {"host/8", "a range is ADDRESS/BITS, with an IPv4 or IPv6 address"},
        {"[2001:db8::1", "missing ']'"},
        {"[2001:db8::1]5270", "expected ':PORT' after ']'"},
        {"[10.0.0.1]:5270", "brackets are for IPv6 addresses"},
        {"2001:db8::zz", "not an IPv6 address (zones are not allowed here)"},
        {"fe80::1%eth0", "not an IPv6 address (zones are not allowed here)"},
        {"agent;reboot", "a character that no host name holds"},
        {"a..b", "an empty label in a host name"},
        {"*.example.net", "a character that no host name holds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        AllowedTarget t;
        std::string why;
        EXPECT_FALSE(parseAllowedTarget(c.text, t, why));
        EXPECT_EQ(why, c.why);
    }
}

// targetHostProblem gives null for a host it accepts and a reason otherwise. It accepts names,
// IPv4 addresses and IPv6 addresses with a zone of plain characters.
TEST(ExporterAllowedTargets, HostSpelling) {
    const struct {
        std::string host;
        bool ok;
    } cases[] = {
        {"agent1.example.net", true},
        {"agent-1", true},
        {"_srv.example", true},
        {"example.net.", true},
        {"10.0.0.1", true},
        {"2001:db8::1", true},
        {"fe80::1%eth0", true},
        {"", false},
        {".", false},
        {".example", false},
        {"a..b", false},
        {std::string(64, 'a') + ".net", false},
        {std::string(254, 'a'), false},
        {"a b", false},
        {"a;b", false},
        {"$(reboot)", false},
        {"`id`", false},
        {"a|b", false},
        {"a&b", false},
        {"a'b", false},
        {"a\"b", false},
        {"a>b", false},
        {"a\\b", false},
        {"a/b", false},
        {"a\nb", false},
        {std::string("a\0b", 3), false},
        {"caf\xC3\xA9.example", false},
        {"fe80::1%", false},
        {"fe80::1%e;th0", false},
        {"2001:db8::1:", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(targetHostProblem(c.host) == nullptr, c.ok);
    }
}

namespace {

// Builds a socket address from text, trying IPv4 first and then IPv6, with the port left at zero
// as the resolver fake returns it.
sockaddr_storage addr(const char* text) {
    sockaddr_storage sa;
    memset(&sa, 0, sizeof sa);
    if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in&>(sa).sin_addr) == 1) {
        sa.ss_family = AF_INET;
    } else {
        inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6&>(sa).sin6_addr);
        sa.ss_family = AF_INET6;
    }
    return sa;
}

}  // namespace

// How a probe's target is matched, with a resolver stand-in that counts its
// questions: a name entry allows its name without asking, an address target
// is never resolved, and a name allowed by addresses is allowed only when
// all of them are, then reached by the address that was checked.
TEST(ExporterAllowedTargets, Matching) {
    // The list holds two names, one with a port, a single address, two ranges, one with a port,
    // and an IPv6 range. The first two entries are the names used at 649.
    std::vector<AllowedTarget> list;
    for (const char* e : {"agent1.example.net", "agent2.example.net:5270", "192.0.2.7",
                          "10.20.0.0/16", "10.30.0.0/16:5270", "2001:db8::/32"}) {
        AllowedTarget t;
        std::string why;
        ASSERT_TRUE(parseAllowedTarget(e, t, why)) << e;
        list.push_back(t);
    }
    // The fake resolver's answers; a host missing from this map cannot be resolved.
    const std::map<std::string, std::vector<const char*>> dns = {
        {"inside.example", {"10.20.3.4", "2001:db8::5"}},
        {"mapped.example", {"::ffff:10.20.9.9"}},
        {"straddles.example", {"10.20.3.4", "10.21.0.1"}},
        {"outside.example", {"203.0.113.9"}},
        {"agent1.example.net", {"203.0.113.1"}},  // never asked: allowed by name
        {"port.example", {"10.30.1.1"}},
    };
    // Reset for each case, so resolves counts the lookups of one allowTarget call.
    int asked = 0;
    Resolver fake = [&](const std::string& host, std::vector<sockaddr_storage>& out,
                        std::string& why) {
        ++asked;
        auto it = dns.find(host);
        if (it == dns.end()) {
            why = "Name or service not known";
            return false;
        }
        // Clears out before filling it, so the caller sees only this lookup's addresses.
        out.clear();
        for (const char* a : it->second) out.push_back(addr(a));
        return true;
    };
    const struct {
        const char* host;
        int port;
        bool allowed;
        const char* connect;  // where to connect, or the refusal
        // Expected number of resolver calls; 0 shows the decision was made from the entry alone.
        int resolves;
    } cases[] = {
        {"agent1.example.net", 5270, true, "agent1.example.net", 0},
        {"AGENT1.example.net.", 443, true, "AGENT1.example.net.", 0},
        {"agent2.example.net", 5270, true, "agent2.example.net", 0},
        {"agent2.example.net", 5271, false,
         "target agent2.example.net:5271 cannot be checked "
         "against the allowed targets: Name or service not known",
         1},
        {"192.0.2.7", 1, true, "192.0.2.7", 0},
        {"192.0.2.8", 5270, false, "target 192.0.2.8:5270 is not in the allowed targets", 0},
        {"10.20.255.255", 5270, true, "10.20.255.255", 0},
        {"10.21.0.0", 5270, false, "target 10.21.0.0:5270 is not in the allowed targets", 0},
        {"::ffff:10.20.0.1", 5270, true, "::ffff:10.20.0.1", 0},
        {"::ffff:192.0.2.8", 5270, false,
         "target [::ffff:192.0.2.8]:5270 is not in the allowed targets", 0},
        {"2001:db8:ffff::1", 5270, true, "2001:db8:ffff::1", 0},
        {"2001:db9::1", 5270, false, "target [2001:db9::1]:5270 is not in the allowed targets", 0},
        {"10.30.0.1", 5270, true, "10.30.0.1", 0},
        {"10.30.0.1", 22, false, "target 10.30.0.1:22 is not in the allowed targets", 0},
        {"inside.example", 5270, true, "10.20.3.4", 1},
        {"mapped.example", 5270, true, "::ffff:10.20.9.9", 1},
        {"straddles.example", 5270, false,
         "target straddles.example:5270 resolves to 10.21.0.1, which is not in the allowed "
         "targets",
         1},
        {"outside.example", 5270, false,
         "target outside.example:5270 resolves to 203.0.113.9, which is not in the allowed "
         "targets",
         1},
        {"port.example", 5270, true, "10.30.1.1", 1},
        {"port.example", 5271, false,
         "target port.example:5271 resolves to 10.30.1.1, which is not in the allowed targets", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
        asked = 0;
        TargetDecision d = allowTarget(list, c.host, c.port, fake);
        EXPECT_EQ(d.allowed, c.allowed);
        EXPECT_EQ(c.allowed ? d.connectHost : d.why, c.connect);
        EXPECT_EQ(asked, c.resolves);
    }

    // Names only: a name that is not there is refused without a question.
    std::vector<AllowedTarget> names(list.begin(), list.begin() + 2);
    asked = 0;
    TargetDecision d = allowTarget(names, "inside.example", 5270, fake);
    EXPECT_FALSE(d.allowed);
    EXPECT_EQ(d.why, "target inside.example:5270 is not in the allowed targets");
    EXPECT_EQ(asked, 0);
    // No list: everything goes, by the name given.
    d = allowTarget({}, "outside.example", 5270, fake);
    EXPECT_TRUE(d.allowed);
    EXPECT_EQ(d.connectHost, "outside.example");
    EXPECT_EQ(asked, 0);
}

// Ranges whose prefix ends inside a byte: the bits of that byte up to the
// prefix decide, the rest do not. No name is ever looked up here.
TEST(ExporterAllowedTargets, PrefixInsideAByte) {
    // Fails the test if it is ever called, since every target here is an address.
    Resolver never = [](const std::string&, std::vector<sockaddr_storage>&, std::string& why) {
        ADD_FAILURE() << "an address target was looked up";
        why = "asked";
        return false;
    };
    const struct {
        const char* range;
        // An address that must be allowed or refused by the single range of its row.
        const char* address;
        bool allowed;
    } cases[] = {
        {"10.20.0.0/15", "10.20.0.0", true},
        {"10.20.0.0/15", "10.21.255.255", true},
        {"10.20.0.0/15", "10.22.0.1", false},
        {"10.20.0.0/15", "10.19.255.255", false},
        {"10.20.0.0/15", "10.100.0.1", false},
        {"10.20.0.0/15", "10.148.0.1", false},
        {"10.0.0.0/9", "10.0.0.1", true},
        {"10.0.0.0/9", "10.127.255.255", true},
        {"10.0.0.0/9", "10.128.0.0", false},
        {"10.0.0.0/9", "11.0.0.1", false},
        {"10.0.0.0/9", "::ffff:10.127.0.1", true},
        {"10.0.0.0/9", "::ffff:10.128.0.1", false},
        {"192.0.2.64/26", "192.0.2.127", true},
        {"192.0.2.64/26", "192.0.2.128", false},
        {"192.0.2.64/26", "192.0.2.63", false},
        {"2001:db8::/33", "2001:db8:7fff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
        {"2001:db8::/31", "2001:db9:ffff::1", true},
        {"2001:db8::/31", "2001:dba::1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.range) + " " + c.address);
        AllowedTarget t;
        std::string why;
        const bool read = parseAllowedTarget(c.range, t, why);
        EXPECT_TRUE(read) << why;
        if (!read) continue;
        // A list of one range, and an address target that must never be resolved.
        TargetDecision d = allowTarget({t}, c.address, 5270, never);
        EXPECT_EQ(d.allowed, c.allowed) << d.why;
    }
}

// targets: in the exporter's configuration, read with the rest of it.
TEST(ExporterConfigTargets, ReadWithTheConfiguration) {
    const std::string modules = "modules:\n  m:\n    user: mrtg\n    scalars: [core:sysDescr]\n";
    Config c;
    std::string error;
    ASSERT_TRUE(
        parseConfig(modules + "targets:\n  - agent1\n  - 10.0.0.0/8:5270\n", "x.yml", c, error))
        << error;
    ASSERT_EQ(c.targets.size(), 2u);
    EXPECT_TRUE(c.targets[0].isName);
    EXPECT_EQ(c.targets[1].port, 5270);
    // Parsing into the same Config again clears the targets from the first parse.
    ASSERT_TRUE(parseConfig(modules, "x.yml", c, error));
    EXPECT_TRUE(c.targets.empty()) << "no key: any target";

    const struct {
        const char* name;
        std::string text;
        const char* error;
    } bad[] = {
        {"an empty list", "targets: []\n",
         "x.yml:5: targets: expected a list of hosts, addresses and ranges (leave the key out to "
         "allow any target)"},
        {"a single entry, not a list", "targets: agent1\n",
         "x.yml:5: targets: expected a list of hosts, addresses and ranges (leave the key out to "
         "allow any target)"},
        {"a bad entry", "targets:\n  - agent1\n  - 10.1.0.0/8\n",
         "x.yml:7: targets[1]: address bits set past the prefix length: 10.1.0.0/8"},
        {"an entry that is a map", "targets:\n  - {a: b}\n",
         "x.yml:6: targets[0]: expected a single value"},
        {"a line break in a key", "\"a\\nb\": 1\n", "x.yml:5: a?b: unknown key"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        EXPECT_FALSE(parseConfig(modules + b.text, "x.yml", c, error));
        EXPECT_EQ(error, b.error);
    }
}

// Sessions, probes in flight and HTTP connections within the open-file
// limit: the defaults are lowered alike to fit, a value given is kept or the
// start refused with what the limit allows.
TEST(ExporterOpenFiles, LimitsFitTheLimit) {
    // The plan must keep sessionMax + maxRequests + connections + kSpareOpenFiles within the
    // limit. For example 1000 + 200 + 1024 = 2224 fits 2288 but not 2287, so the spare count works
    // out to 64.
    const struct {
        const char* name;
        long long limit;
        int sessions;
        bool sessionsGiven;
        int requests;
        bool requestsGiven;
        // expected: sessions, requests, connections, lowered; or the error
        int wantSessions, wantRequests;
        unsigned wantConnections;
        bool lowered;
        const char* error;
    } cases[] = {
        {"room for the defaults", 20000, 1000, false, 200, false, 1000, 200, 1024, false, nullptr},
        {"just room", 2288, 1000, false, 200, false, 1000, 200, 1024, false, nullptr},
        {"one short", 2287, 1000, false, 200, false, 999, 199, 1023, true, nullptr},
        {"a low limit", 256, 1000, false, 200, false, 79, 16, 95, true, nullptr},
        {"the lowest", 82, 1000, false, 200, false, 1, 1, 16, true, nullptr},
        {"sessions given that fit", 256, 100, true, 200, false, 100, 13, 78, true, nullptr},
        {"sessions given at the most", 256, 175, true, 200, false, 175, 1, 16, true, nullptr},
        {"probes given that fit", 1024, 1000, false, 300, true, 321, 300, 338, true, nullptr},
        {"too low for anything", 81, 1000, false, 200, false, 0, 0, 0, false,
         "the open-file limit of 81 is too low: at least 82 are needed (raise it, LimitNOFILE= "
         "under systemd)"},
        {"sessions given beyond", 256, 176, true, 200, false, 0, 0, 0, false,
         "--session.max 176 asks for more open files than the limit of 256 allows (175 at most "
         "beside 16 HTTP connections; raise the limit, LimitNOFILE= under systemd)"},
        {"probes given beyond", 256, 1000, false, 1000, true, 0, 0, 0, false,
         "--web.max-requests 1000 asks for more open files than the limit of 256 allows (175 at "
         "most beside 16 HTTP connections; raise the limit, LimitNOFILE= under systemd)"},
        {"both given beyond", 256, 100, true, 100, true, 0, 0, 0, false,
         "--session.max 100 with --web.max-requests 100 asks for more open files than the limit "
         "of 256 allows (176 together at most beside 16 HTTP connections; raise the limit, "
         "LimitNOFILE= under systemd)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenFilePlan plan;
        std::string error;
        const bool ok = planOpenFiles(c.limit, c.sessions, c.sessionsGiven, c.requests,
                                      c.requestsGiven, 1024, plan, error);
        if (c.error != nullptr) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, c.error);
            continue;
        }
        EXPECT_TRUE(ok) << error;
        EXPECT_EQ(plan.sessionMax, c.wantSessions);
        EXPECT_EQ(plan.maxRequests, c.wantRequests);
        EXPECT_EQ(plan.connections, c.wantConnections);
        EXPECT_EQ(plan.lowered, c.lowered);
        // The sum, kept within the limit, that each plan that loads must satisfy.
        EXPECT_LE(plan.sessionMax + plan.maxRequests + plan.connections + kSpareOpenFiles, c.limit);
    }
}

// The TLS choices of Prometheus's exporters become the TLS library's
// priority string; headers are kept in order.
TEST(ExporterWebConfig, TlsChoicesAndHeaders) {
    const std::string tls = "tls_server_config:\n  cert_file: s.crt\n  key_file: s.key\n";
    const struct {
        const char* name;
        std::string text;
        std::string priorities;
    } cases[] = {
        {"none given: the library's default", tls, ""},
        {"TLS 1.3 only", tls + "  min_version: TLS13\n", "NORMAL:-VERS-ALL:+VERS-TLS1.3"},
        {"min_version alone goes up to 1.3", tls + "  min_version: TLS11\n",
         "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:+VERS-TLS1.1"},
        {"max_version alone starts at 1.2", tls + "  max_version: TLS12\n",
         "NORMAL:-VERS-ALL:+VERS-TLS1.2"},
        {"suites of TLS 1.2, whole cross",
         tls + "  max_version: TLS12\n  cipher_suites:\n"
               "    - TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384\n"
               "    - TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384\n",
         "NORMAL:-VERS-ALL:+VERS-TLS1.2:-KX-ALL:+ECDHE-RSA:+ECDHE-ECDSA:-CIPHER-ALL:+AES-256-GCM"},
        {"every cipher with TLS 1.3 allowed",
         tls + "  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, "
               "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384, TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305]\n",
         "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-KX-ALL:+ECDHE-RSA:-CIPHER-ALL:+AES-128-GCM:"
         "+AES-256-GCM:+CHACHA20-POLY1305"},
        {"curves in order, server's preference",
         tls + "  curve_preferences: [CurveP384, X25519]\n  prefer_server_cipher_suites: true\n",
         "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-GROUP-ALL:+GROUP-SECP384R1:+GROUP-X25519:"
         "%SERVER_PRECEDENCE"},
        {"the client's preference", tls + "  prefer_server_cipher_suites: false\n",
         "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebConfig w;
        std::string error;
        EXPECT_TRUE(parseWebConfig(c.text, "web.yml", "/cfg", w, error)) << error;
        EXPECT_EQ(w.priorities, c.priorities);
    }
    WebConfig w;
    std::string error;
    ASSERT_TRUE(
        parseWebConfig("http_server_config:\n  headers:\n"
                       "    X-Frame-Options: deny\n"
                       "    Strict-Transport-Security: max-age=31536000\n",
                       "web.yml", "/cfg", w, error))
        << error;
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"X-Frame-Options", "deny"}, {"Strict-Transport-Security", "max-age=31536000"}};
    // The headers must come back in the order written, as a list of pairs, not sorted by name.
    EXPECT_EQ(w.headers, headers);
}

// A choice the TLS library cannot follow exactly is refused where it is
// written, never dropped.
TEST(ExporterWebConfig, TlsChoicesNotFollowedAreRefused) {
    const std::string tls = "tls_server_config:\n  cert_file: s.crt\n  key_file: s.key\n";
    const struct {
        const char* name;
        std::string text;
        const char* error;
    } cases[] = {
        {"a version of another library", tls + "  min_version: SSL30\n",
         "4: tls_server_config.min_version: 'SSL30' is not a TLS version (TLS10, TLS11, TLS12 or "
         "TLS13)"},
        {"max below min", tls + "  min_version: TLS13\n  max_version: TLS12\n",
         "5: tls_server_config.max_version: below min_version TLS13"},
        {"a CBC suite", tls + "  cipher_suites: [TLS_RSA_WITH_AES_128_CBC_SHA]\n",
         "4: tls_server_config.cipher_suites: 'TLS_RSA_WITH_AES_128_CBC_SHA' is not offered (the "
         "ECDHE suites with AES-GCM or ChaCha20-Poly1305)"},
        {"suites that are not a whole cross",
         tls + "  max_version: TLS12\n  cipher_suites:\n"
               "    - TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n"
               "    - TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384\n",
         "6: tls_server_config.cipher_suites: the TLS library takes key exchanges and ciphers "
         "apart: this list would also offer ECDHE-RSA with AES-256-GCM; list it too, or leave out "
         "its key exchange or cipher"},
        {"fewer ciphers with TLS 1.3 allowed",
         tls + "  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256]\n",
         "4: tls_server_config.cipher_suites: with TLS 1.3 allowed, the TLS library would drop TLS "
         "1.3's suites of the ciphers left out; list suites of all three ciphers (AES-128-GCM, "
         "AES-256-GCM, ChaCha20-Poly1305) or set max_version: TLS12"},
        {"an empty list of suites", tls + "  cipher_suites: []\n",
         "4: tls_server_config.cipher_suites: expected a list of suites"},
        {"a curve not offered", tls + "  curve_preferences: [X25519MLKEM768]\n",
         "4: tls_server_config.curve_preferences: 'X25519MLKEM768' is not a curve (X25519, "
         "CurveP256, CurveP384, CurveP521)"},
        {"prefer as a word", tls + "  prefer_server_cipher_suites: yes\n",
         "4: tls_server_config.prefer_server_cipher_suites: expected true or false"},
        {"a header not set by exporters", "http_server_config:\n  headers:\n    Server: x\n",
         "3: http_server_config.headers.Server: not a header this exporter sets "
         "(Strict-Transport-Security, X-Content-Type-Options, X-Frame-Options, X-XSS-Protection, "
         "Content-Security-Policy)"},
        {"a header value split over lines",
         "http_server_config:\n  headers:\n    X-Frame-Options: \"deny\\r\\nSet-Cookie: a\"\n",
         "3: http_server_config.headers.X-Frame-Options: a control character in the value"},
        {"headers as a list", "http_server_config:\n  headers: [a]\n",
         "2: http_server_config.headers: expected NAME: VALUE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebConfig w;
        std::string error;
        EXPECT_FALSE(parseWebConfig(c.text, "web.yml", "/cfg", w, error));
        // The same error form as for the bad files above: the file name, the line and the dotted
        // key path.
        EXPECT_EQ(error, std::string("web.yml:") + c.error);
    }
}
