// The exporter's door without a network: the web configuration file and the
// files it names, basic authentication against bcrypt hashes, and the
// allowed targets with the way a probe's target is matched against them.
#include <arpa/inet.h>
#include <crypt.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "exporter/allowed_targets.h"
#include "exporter/config.h"
#include "exporter/web_config.h"
#include "testutil.h"

using namespace vzexp;

namespace {

// A bcrypt hash of password made by the system's crypt library, at the
// lowest cost (the tests check the comparison, not the cost).
std::string bcrypt(const std::string& password, const char* prefix = "$2b$") {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn(prefix, 4, nullptr, 0, setting, sizeof setting) == nullptr) return "";
    struct crypt_data data;
    memset(&data, 0, sizeof data);
    const char* out = crypt_rn(password.c_str(), setting, &data, sizeof data);
    return out != nullptr ? out : "";
}

}  // namespace

TEST(ExporterWebConfig, GoodFiles) {
    const std::string hash = bcrypt("secret");
    ASSERT_EQ(hash.size(), 60u);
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
        {"users without TLS",
         "basic_auth_users:\n  prometheus: " + hash + "\n  other: '" + bcrypt("x", "$2y$") + "'\n",
         false, false, "", "", "", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebConfig w;
        std::string error;
        EXPECT_TRUE(parseWebConfig(c.text, "web.yml", "/cfg", w, error)) << error;
        EXPECT_EQ(w.tls, c.tls);
        EXPECT_EQ(w.requireClientCert, c.requireClientCert);
        EXPECT_EQ(w.certFile, c.cert);
        EXPECT_EQ(w.keyFile, c.key);
        EXPECT_EQ(w.clientCaFile, c.ca);
        EXPECT_EQ(w.users.size(), c.users);
    }
}

TEST(ExporterWebConfig, BadFilesNameLineAndKey) {
    const std::string hash = bcrypt("secret");
    const std::string tls = "tls_server_config:\n  cert_file: s.crt\n  key_file: s.key\n";
    const struct {
        const char* name;
        std::string text;
        const char* error;  // the whole line after "web.yml:"
    } cases[] = {
        {"misspelt top key", "basic_auth_user:\n  a: b\n", "1: basic_auth_user: unknown key"},
        {"a list at the top", "- a\n", "1: (top): expected tls_server_config and basic_auth_users"},
        {"another exporter's TLS versions", tls + "  min_version: TLS13\n",
         "4: tls_server_config.min_version: not supported by this exporter"},
        {"response headers", "http_server_config:\n  headers: {}\n",
         "1: http_server_config: not supported by this exporter"},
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebConfig w;
        std::string error;
        EXPECT_FALSE(parseWebConfig(c.text, "web.yml", "/cfg", w, error));
        EXPECT_EQ(error, std::string("web.yml:") + c.error);
    }
}

// The files the configuration names: each problem with its file, its key and
// the line of that key; a good set loads with the PEM texts.
TEST(ExporterWebConfig, FilesItNames) {
    testutil::TempDir dir;
    ASSERT_TRUE(testutil::makeCa(dir.path(), true));
    testutil::writeFile(dir.file("notes.txt"), "no PEM here\n");
    const struct {
        const char* name;
        std::string cert, key, ca;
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
        const std::string path = dir.file("web.yml");
        testutil::writeFile(path, text);
        WebConfig w;
        std::string error;
        bool ok = loadWebConfig(path, w, error);
        if (c.error.empty()) {
            EXPECT_TRUE(ok) << error;
            EXPECT_NE(w.certPem.find("BEGIN CERTIFICATE"), std::string::npos);
            EXPECT_NE(w.keyPem.find("PRIVATE KEY"), std::string::npos);
            EXPECT_EQ(w.clientCaPem.empty(), c.ca.empty());
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, path + c.error);
        }
    }
    WebConfig w;
    std::string error;
    EXPECT_FALSE(loadWebConfig(dir.file("absent.yml"), w, error));
    EXPECT_EQ(error, dir.file("absent.yml") + ": cannot read: No such file or directory");
}

TEST(ExporterBasicAuth, OnlyTheRightPairPasses) {
    const std::map<std::string, std::string> users = {{"prometheus", bcrypt("s3cret pass")},
                                                      {"grafana", bcrypt("other", "$2y$")}};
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
        {"empty user", "", "s3cret pass", false},
    };
    BasicAuth auth;
    // Twice over: what the first round remembered must not let a wrong pair in.
    for (int round = 0; round < 2; ++round)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
            EXPECT_EQ(auth.check(users, c.user, c.password), c.ok);
        }
    EXPECT_TRUE(auth.check({}, "", "")) << "no users configured: no authentication";
    // A remembered pair stops passing when the user's hash changes.
    const std::map<std::string, std::string> changed = {{"prometheus", bcrypt("new one")}};
    EXPECT_FALSE(auth.check(changed, "prometheus", "s3cret pass"));
    EXPECT_TRUE(auth.check(changed, "prometheus", "new one"));
}

TEST(ExporterAllowedTargets, EntriesThatRead) {
    const struct {
        const char* text;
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
        ASSERT_TRUE(parseAllowedTarget(c.text, t, why)) << why;
        EXPECT_EQ(t.isName, c.isName);
        EXPECT_EQ(t.port, c.port);
        if (c.isName) {
            EXPECT_EQ(t.name, c.name);
        } else {
            char text[INET6_ADDRSTRLEN] = "";
            inet_ntop(t.family, t.addr, text, sizeof text);
            EXPECT_STREQ(text, c.name);
            EXPECT_EQ(t.prefix, c.prefix);
        }
    }
}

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
    std::vector<AllowedTarget> list;
    for (const char* e : {"agent1.example.net", "agent2.example.net:5270", "192.0.2.7",
                          "10.20.0.0/16", "10.30.0.0/16:5270", "2001:db8::/32"}) {
        AllowedTarget t;
        std::string why;
        ASSERT_TRUE(parseAllowedTarget(e, t, why)) << e;
        list.push_back(t);
    }
    const std::map<std::string, std::vector<const char*>> dns = {
        {"inside.example", {"10.20.3.4", "2001:db8::5"}},
        {"mapped.example", {"::ffff:10.20.9.9"}},
        {"straddles.example", {"10.20.3.4", "10.21.0.1"}},
        {"outside.example", {"203.0.113.9"}},
        {"agent1.example.net", {"203.0.113.1"}},  // never asked: allowed by name
        {"port.example", {"10.30.1.1"}},
    };
    int asked = 0;
    Resolver fake = [&](const std::string& host, std::vector<sockaddr_storage>& out,
                        std::string& why) {
        ++asked;
        auto it = dns.find(host);
        if (it == dns.end()) {
            why = "Name or service not known";
            return false;
        }
        out.clear();
        for (const char* a : it->second) out.push_back(addr(a));
        return true;
    };
    const struct {
        const char* host;
        int port;
        bool allowed;
        const char* connect;  // where to connect, or the refusal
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
