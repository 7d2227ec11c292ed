// The exporter's door, end to end: the real program with a web configuration
// (basic authentication, HTTPS, client certificates) asked with curl; the
// allowed targets refusing probes before any connection; bad HTTP input.
// A listener of the test's own stands in for a target that must never be
// reached: it counts what connects to it.
#include <arpa/inet.h>
#include <crypt.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

using testutil::Agent;
using testutil::Child;
using testutil::eventually;
using testutil::TempDir;

namespace {

using Reply = testutil::HttpReply;

Reply raw(int port, const std::string& request, int timeoutSec = 20) {
    return testutil::httpExchange(port, request, timeoutSec);
}

Reply get(int port, const std::string& path, const std::string& headers = "") {
    return raw(port, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
}

std::string base64(const std::string& in) {
    static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        unsigned n = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
        out += k[(n >> 18) & 63];
        out += k[(n >> 12) & 63];
        out += i + 1 < in.size() ? k[(n >> 6) & 63] : '=';
        out += i + 2 < in.size() ? k[n & 63] : '=';
    }
    return out;
}

std::string bcrypt(const std::string& password, int cost = 4) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$2b$", cost, nullptr, 0, setting, sizeof setting) == nullptr) return "";
    struct crypt_data data;
    memset(&data, 0, sizeof data);
    const char* out = crypt_rn(password.c_str(), setting, &data, sizeof data);
    return out != nullptr ? out : "";
}

// A target that must never be reached: a listening socket on loopback that
// takes every connection made to it (without a word) and counts them.
class Tripwire {
public:
    Tripwire() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
            listen(fd_, 16) == 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
            port_ = ntohs(sa.sin_port);
    }
    ~Tripwire() {
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }
    // Connections made so far.
    int connections() {
        for (;;) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) break;
            close(c);
            ++count_;
        }
        return count_;
    }

private:
    int fd_ = -1, port_ = 0, count_ = 0;
};

const char kModule[] =
    "modules:\n"
    "  core:\n"
    "    user: mrtg\n"
    "    timeout: 3s\n"
    "    scalars: [core:sysDescr]\n";

class ExporterDoor : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ca_ = new TempDir();
        caOk_ = testutil::makeCa(ca_->path(), true);
    }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(caOk_);
        ASSERT_EQ(mkdir(dir_.file("creds").c_str(), 0700), 0);
        ASSERT_TRUE(
            testutil::copyFile(ca_->file("lanternfield.pem"), dir_.file("creds/lanternfield.pem")));
    }
    void TearDown() override { stopExporter(); }

    bool startAgent(Agent& agent) {
        std::string d = dir_.file("agent");
        mkdir(d.c_str(), 0700);
        return agent.startWith(
            d, "core:sysDescr displayString Lab router1\n",
            {"--cert", ca_->file("agent-cert.pem"), "--key", ca_->file("agent-key.pem"), "--ca",
             ca_->file("lanternfield.pem"), "--conn-file", d + "/connections"});
    }
    size_t agentConnections() {
        std::string t = testutil::readFile(dir_.file("agent/connections"));
        return static_cast<size_t>(std::count(t.begin(), t.end(), '\n'));
    }
    void writeConfig(const std::string& extra = "") {
        testutil::writeFile(dir_.file("exporter.yml"), "credentials: creds\n" + extra + kModule);
    }
    // Starts the exporter; healthy is how to tell that it serves (a request
    // that gets 200 once it does).
    // Starts the exporter on a port the system picks (read back from the
    // program), under prefix (prlimit, say) when given; healthy is how to
    // tell that it serves (a request that gets 200 once it does).
    bool startExporter(const std::vector<std::string>& extra,
                       const std::function<bool()>& healthy = nullptr,
                       const std::vector<std::string>& prefix = {}) {
        port_ = 0;
        std::vector<std::string> argv = prefix;
        for (const char* a : {EXPORTER_BIN, "--config.file", "exporter.yml", "--web.listen-address",
                              "127.0.0.1:0", "--log.level", "error"})
            argv.push_back(a);
        argv.insert(argv.end(), extra.begin(), extra.end());
        exporter_ = std::make_unique<Child>();
        if (!exporter_->start(argv, dir_.path())) return false;
        if (!eventually([&] { return (port_ = testutil::listeningPort(exporter_->pid())) > 0; },
                        20))
            return false;
        return eventually(
            healthy ? healthy : [&] { return get(port_, "/-/healthy").status == 200; }, 20);
    }
    testutil::RunResult stopExporter() {
        testutil::RunResult r;
        if (exporter_) {
            kill(exporter_->pid(), SIGTERM);
            r = exporter_->wait(30);
            exporter_.reset();
        }
        return r;
    }
    // curl against the exporter: the status it printed ("000" when no HTTP
    // answer came), the body in out.
    testutil::RunResult curl(const std::string& url, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/curl",   "-s", "-S",
                                         "--max-time",      "20", "-o",
                                         dir_.file("body"), "-w", "%{http_code}"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(url);
        testutil::writeFile(dir_.file("body"), "");
        testutil::RunResult r = testutil::run(argv, dir_.path(), 30);
        r.err += testutil::readFile(dir_.file("body"));
        return r;
    }

    static TempDir* ca_;
    static bool caOk_;
    TempDir dir_;
    std::unique_ptr<Child> exporter_;
    int port_ = 0;
};

TempDir* ExporterDoor::ca_ = nullptr;
bool ExporterDoor::caOk_ = false;

// Basic authentication over HTTPS: every endpoint answers 401 with the
// challenge unless the pair is right; plain HTTP to the HTTPS port is no way in.
TEST_F(ExporterDoor, BasicAuthOverTls) {
    Agent agent;
    ASSERT_TRUE(startAgent(agent));
    writeConfig();
    testutil::writeFile(dir_.file("web.yml"),
                        "tls_server_config:\n  cert_file: " + ca_->file("agent-cert.pem") +
                            "\n  key_file: " + ca_->file("agent-key.pem") +
                            "\nbasic_auth_users:\n  prometheus: " + bcrypt("right pass") +
                            "\n  other: " + bcrypt("other pass") + "\n");
    const std::string base = "https://127.0.0.1:";
    const std::vector<std::string> tls = {"--cacert", ca_->file("lanternfield.pem")};
    auto status = [&](const std::string& path, std::vector<std::string> args) {
        args.insert(args.end(), tls.begin(), tls.end());
        return curl(base + std::to_string(port_) + path, args);
    };
    ASSERT_TRUE(startExporter({"--web.config.file", "web.yml"}, [&] {
        return status("/-/healthy", {"-u", "prometheus:right pass"}).out == "200";
    }));
    const std::string probe = "/probe?module=core&target=" + agent.target();
    const struct {
        const char* name;
        std::string path;
        std::vector<std::string> args;
        const char* status;
    } cases[] = {
        {"no credentials", probe, {}, "401"},
        {"no credentials, own metrics", "/metrics", {}, "401"},
        {"no credentials, reload", "/-/reload", {"-X", "POST"}, "401"},
        {"wrong password", probe, {"-u", "prometheus:right pas"}, "401"},
        {"another user's password", probe, {"-u", "other:right pass"}, "401"},
        {"unknown user", probe, {"-u", "nobody:right pass"}, "401"},
        // "other" is the first user in name order: an unknown name is
        // checked against that user's hash.
        {"unknown user with the first user's password", probe, {"-u", "nobody:other pass"}, "401"},
        {"the right password, a NUL and more",
         probe,
         {"-H", "Authorization: Basic " + base64(std::string("prometheus:right pass\0more", 26))},
         "401"},
        {"the right password and more", probe, {"-u", "prometheus:right pass\x01"}, "401"},
        {"empty password", probe, {"-u", "prometheus:"}, "401"},
        {"a bearer token", probe, {"-H", "Authorization: Bearer right pass"}, "401"},
        {"garbage credentials", probe, {"-H", "Authorization: Basic !!!"}, "401"},
        {"right", probe, {"-u", "prometheus:right pass"}, "200"},
        {"right, the scheme in lower case",
         "/metrics",
         {"-H", "Authorization: basic " + base64("prometheus:right pass")},
         "200"},
        {"right, the other user", "/metrics", {"-u", "other:other pass"}, "200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back("-D");
        args.push_back(dir_.file("head"));
        testutil::RunResult r = status(c.path, args);
        EXPECT_EQ(r.out, c.status) << r.err;
        std::string head = testutil::readFile(dir_.file("head"));
        if (std::string(c.status) == "401") {
            EXPECT_NE(head.find("WWW-Authenticate: Basic realm=\"voduzazed-exporter\""),
                      std::string::npos)
                << head;
            EXPECT_EQ(r.err.find("zeq_"), std::string::npos) << "nothing beyond the door";
        }
    }
    EXPECT_NE(status(probe, {"-u", "prometheus:right pass"}).err.find("zeq_up 1"),
              std::string::npos);
    // Plain HTTP to the HTTPS port gets no answer at all.
    EXPECT_EQ(get(port_, "/-/healthy").status, 0);
    EXPECT_NE(curl("http://127.0.0.1:" + std::to_string(port_) + "/-/healthy",
                   {"-u", "prometheus:right pass"})
                  .out,
              "200");
}

// Client certificates: none or one from another CA is refused on every
// endpoint; one the configured CA signed passes. Without
// credentials on top, the certificate is the whole door.
TEST_F(ExporterDoor, ClientCertificateRequired) {
    Agent agent;
    ASSERT_TRUE(startAgent(agent));
    writeConfig();
    testutil::writeFile(dir_.file("web.yml"),
                        "tls_server_config:\n  cert_file: " + ca_->file("agent-cert.pem") +
                            "\n  key_file: " + ca_->file("agent-key.pem") +
                            "\n  client_ca_file: " + ca_->file("lanternfield.pem") +
                            "\n  client_auth_type: RequireAndVerifyClientCert\n");
    const std::vector<std::string> good = {"--cert", ca_->file("agent-cert.pem"), "--key",
                                           ca_->file("agent-key.pem")};
    auto status = [&](const std::string& path, std::vector<std::string> args) {
        args.push_back("--cacert");
        args.push_back(ca_->file("lanternfield.pem"));
        return curl("https://127.0.0.1:" + std::to_string(port_) + path, args).out;
    };
    ASSERT_TRUE(startExporter({"--web.config.file", "web.yml"},
                              [&] { return status("/-/healthy", good) == "200"; }));
    const std::string probe = "/probe?module=core&target=" + agent.target();
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool passes;
    } cases[] = {
        {"no certificate", {}, false},
        {"another CA's certificate",
         {"--cert", ca_->file("untrusted-agent-cert.pem"), "--key",
          ca_->file("untrusted-agent-key.pem")},
         false},
        {"the configured CA's certificate", good, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& path : {probe, std::string("/metrics"), std::string("/")}) {
            SCOPED_TRACE(path);
            std::string s = status(path, c.args);
            if (c.passes) {
                EXPECT_EQ(s, "200");
            } else {
                // Refused by an answer, which a server that is down or a
                // failed handshake ("000") would not give.
                EXPECT_EQ(s, "403");
                EXPECT_EQ(testutil::readFile(dir_.file("body")),
                          "a client certificate signed by the configured CA is required\n");
            }
        }
    }
}

// targets: a probe of anything else gets 403 and nothing connects to it; a
// target the list allows is probed as before.
TEST_F(ExporterDoor, AllowedTargetsRefuseBeforeConnecting) {
    Agent agent;
    ASSERT_TRUE(startAgent(agent));
    Tripwire wire;
    ASSERT_NE(wire.port(), 0);
    const std::string agentPort = std::to_string(agent.port());
    const std::string wirePort = std::to_string(wire.port());
    writeConfig("targets:\n  - 127.0.0.1:" + agentPort + "\n  - localhost:" + agentPort +
                "\n  - 10.0.0.0/8\n  - \"[::1]:" + wirePort + "\"\n");
    ASSERT_TRUE(startExporter({}));
    const struct {
        const char* name;
        std::string target;
        int status;
        std::string body;  // the line of a refusal
    } cases[] = {
        {"the allowed address and port", "127.0.0.1:" + agentPort, 200, ""},
        {"the allowed name", "localhost:" + agentPort, 200, ""},
        {"the allowed address, another port", "127.0.0.1:" + wirePort, 403,
         "target 127.0.0.1:" + wirePort + " is not in the allowed targets"},
        {"an IPv4-mapped spelling of it", "[::ffff:127.0.0.1]:" + wirePort, 403,
         "target [::ffff:127.0.0.1]:" + wirePort + " is not in the allowed targets"},
        {"another loopback address", "127.0.0.2:" + wirePort, 403,
         "target 127.0.0.2:" + wirePort + " is not in the allowed targets"},
        {"a name resolving outside the ranges", "localhost:" + wirePort, 403,
         "target localhost:" + wirePort +
             " resolves to 127.0.0.1, which is not in the allowed targets"},
        {"a numeric name the resolver reads as 127.0.0.1", "2130706433:" + wirePort, 403,
         "target 2130706433:" + wirePort +
             " resolves to 127.0.0.1, which is not in the allowed targets"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = agentConnections();
        Reply r = get(port_, "/probe?module=core&target=" + c.target);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 200) {
            EXPECT_NE(r.body.find("zeq_up 1"), std::string::npos) << r.body;
        } else {
            EXPECT_EQ(r.body, c.body + "\n");
            EXPECT_EQ(agentConnections(), before);
        }
    }
    EXPECT_EQ(wire.connections(), 0);
}

// Bad HTTP input, one table: each gets its status (or the connection closed
// without an answer where libmicrohttpd has no room to answer), and nothing
// ever connects to the target the request names.
TEST_F(ExporterDoor, BadHttpInput) {
    Tripwire wire;
    ASSERT_NE(wire.port(), 0);
    writeConfig();
    ASSERT_TRUE(startExporter({}));
    const std::string t = "127.0.0.1:" + std::to_string(wire.port());
    const std::string probe = "/probe?module=core&target=" + t;
    // HTTP/1.1 keeps a connection open after the answer unless told not to.
    auto request = [](const std::string& line, const std::string& headers = "") {
        return line + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n";
    };
    std::string manyArgs;
    for (int i = 0; i < 2000; ++i) manyArgs += "a=1&";
    const struct {
        const char* name;
        std::string request;
        int status;        // 0: closed without an answer
        const char* line;  // the body's line, or nullptr when not ours
    } cases[] = {
        {"a query string over the limit",
         request("GET " + probe + "&pad=" + std::string(20000, 'a') + " HTTP/1.1"), 414, nullptr},
        {"a path over the limit", request("GET /" + std::string(20000, 'p') + " HTTP/1.1"), 414,
         nullptr},
        {"a header over the limit",
         request("GET " + probe + " HTTP/1.1", "X-Pad: " + std::string(20000, 'h') + "\r\n"), 431,
         nullptr},
        {"many headers over the limit",
         request("GET " + probe + " HTTP/1.1",
                 [] {
                     std::string h;
                     for (int i = 0; i < 400; ++i)
                         h += "X-H" + std::to_string(i) + ": " + std::string(60, 'v') + "\r\n";
                     return h;
                 }()),
         431, nullptr},
        {"thousands of query arguments",
         request("GET /probe?" + manyArgs + "target=" + t + "&module=core HTTP/1.1"), 0, nullptr},
        {"a percent-encoded NUL",
         request("GET /probe?module=core&target=127.0.0.1%00:" + std::to_string(wire.port()) +
                 " HTTP/1.1"),
         400, "a query argument holds a NUL byte"},
        {"a NUL in a module name", request("GET " + probe + "%00 HTTP/1.1"), 400,
         "a query argument holds a NUL byte"},
        {"shell characters", request("GET /probe?module=core&target=a%3Breboot HTTP/1.1"), 400,
         "bad target: a character that no host name holds in a;reboot"},
        {"command substitution", request("GET /probe?module=core&target=%24(id) HTTP/1.1"), 400,
         "bad target: a character that no host name holds in $(id)"},
        {"back quotes", request("GET /probe?module=core&target=%60id%60 HTTP/1.1"), 400,
         "bad target: a character that no host name holds in `id`"},
        {"a pipe and a port", request("GET /probe?module=core&target=a%7Cb:5270 HTTP/1.1"), 400,
         "bad target: a character that no host name holds in a|b:5270"},
        {"a blank", request("GET /probe?module=core&target=a+b HTTP/1.1"), 400,
         "bad target: a character that no host name holds in a b"},
        {"a line feed", request("GET /probe?module=core&target=a%0Ab HTTP/1.1"), 400,
         "bad target: a character that no host name holds in a?b"},
        {"a path in the target", request("GET /probe?module=core&target=a%2Fb HTTP/1.1"), 400,
         "bad target: a character that no host name holds in a/b"},
        {"an empty label", request("GET /probe?module=core&target=.. HTTP/1.1"), 400,
         "bad target: an empty label in a host name in .."},
        {"a bracketed name", request("GET /probe?module=core&target=%5Bagent%5D HTTP/1.1"), 400,
         "bad target: brackets are for IPv6 addresses in [agent]"},
        {"DELETE", request("DELETE " + probe + " HTTP/1.1"), 405,
         "method DELETE not allowed on /probe"},
        {"TRACE", request("TRACE " + probe + " HTTP/1.1"), 405,
         "method TRACE not allowed on /probe"},
        {"OPTIONS", request("OPTIONS " + probe + " HTTP/1.1"), 405,
         "method OPTIONS not allowed on /probe"},
        {"a method of its own", request("FROB " + probe + " HTTP/1.1"), 405,
         "method FROB not allowed on /probe"},
        {"POST with a body",
         request("POST " + probe + " HTTP/1.1", "Content-Length: 3\r\n") + "abc", 405,
         "method POST not allowed on /probe"},
        {"HTTP/1.1 without Host", "GET " + probe + " HTTP/1.1\r\nConnection: close\r\n\r\n", 400,
         nullptr},
        {"a header without a colon", request("GET " + probe + " HTTP/1.1", "Broken\r\n"), 400,
         nullptr},
        {"an unknown HTTP version", request("GET " + probe + " HTTP/2.7"), 505, nullptr},
        {"a body length that is no number",
         request("POST /-/reload HTTP/1.1", "Content-Length: x\r\n"), 400, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = raw(port_, c.request);
        EXPECT_EQ(r.status, c.status) << r.head;
        if (c.line != nullptr) {
            EXPECT_EQ(r.body, std::string(c.line) + "\n");
        }
    }
    EXPECT_EQ(wire.connections(), 0);
    // Still serving after all of it.
    EXPECT_EQ(get(port_, "/-/healthy").status, 200);
}

// A web configuration that cannot be used stops the start (and
// --config.check) with its reason; a reload takes new users and refuses a
// broken file, keeping the users in use.
TEST_F(ExporterDoor, StartCheckAndReload) {
    writeConfig();
    testutil::writeFile(dir_.file("nokey.yml"),
                        "tls_server_config:\n  cert_file: " + ca_->file("agent-cert.pem") + "\n");
    testutil::writeFile(dir_.file("wrongkey.yml"),
                        "tls_server_config:\n  cert_file: " + ca_->file("agent-cert.pem") +
                            "\n  key_file: " + ca_->file("untrusted-agent-key.pem") + "\n");
    testutil::writeFile(dir_.file("plain.yml"), "basic_auth_users:\n  p: secret\n");
    const struct {
        const char* file;
        std::string line;
    } cases[] = {
        {"absent.yml", dir_.file("absent.yml") + ": cannot read: No such file or directory"},
        {"nokey.yml", dir_.file("nokey.yml") + ":2: tls_server_config.key_file: missing"},
        {"wrongkey.yml", dir_.file("wrongkey.yml") + ":3: tls_server_config.key_file: " +
                             ca_->file("untrusted-agent-key.pem") + ": not the key of " +
                             ca_->file("agent-cert.pem")},
        {"plain.yml", dir_.file("plain.yml") +
                          ":2: basic_auth_users.p: expected a bcrypt hash ($2a$, $2b$ or $2y$, "
                          "60 characters)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir_.file(c.file);
        testutil::RunResult start =
            testutil::run({EXPORTER_BIN, "--config.file", "exporter.yml", "--web.config.file", path,
                           "--web.listen-address", "127.0.0.1:0"},
                          dir_.path(), 30);
        EXPECT_EQ(start.status, 1);
        // The start says it in the log's form, one line.
        EXPECT_EQ(start.err.rfind("ts=", 0), 0u) << start.err;
        EXPECT_NE(start.err.find(" level=error msg=\"cannot start\" err=\"" + c.line + "\"\n"),
                  std::string::npos)
            << start.err;
        EXPECT_EQ(std::count(start.err.begin(), start.err.end(), '\n'), 1) << start.err;
        testutil::RunResult check = testutil::run({EXPORTER_BIN, "--config.check", "--config.file",
                                                   "exporter.yml", "--web.config.file", path},
                                                  dir_.path(), 30);
        EXPECT_EQ(check.status, 1);
        EXPECT_EQ(check.err, "voduzazed-exporter: " + c.line + "\n");
    }

    const std::string web = dir_.file("web.yml");
    testutil::writeFile(web, "basic_auth_users:\n  first: " + bcrypt("one") + "\n");
    const std::string first = "Authorization: Basic " + base64("first:one") + "\r\n";
    const std::string second = "Authorization: Basic " + base64("second:two") + "\r\n";
    ASSERT_TRUE(startExporter({"--web.config.file", "web.yml"},
                              [&] { return get(port_, "/-/healthy", first).status == 200; }));
    EXPECT_EQ(get(port_, "/-/healthy", second).status, 401);

    testutil::writeFile(web, "basic_auth_users:\n  second: " + bcrypt("two") + "\n");
    Reply reload =
        raw(port_, "POST /-/reload HTTP/1.0\r\nHost: x\r\n" + first + "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(reload.status, 200) << reload.body;
    EXPECT_EQ(get(port_, "/-/healthy", second).status, 200);
    EXPECT_EQ(get(port_, "/-/healthy", first).status, 401);

    testutil::writeFile(web, "basic_auth_users:\n  third: not-a-hash\n");
    kill(exporter_->pid(), SIGHUP);
    // The reload is refused (the metrics say so once it has run); the user
    // in use keeps working.
    EXPECT_TRUE(eventually([&] {
        return get(port_, "/metrics", second)
                   .body.find("voduzazed_exporter_config_last_reload_successful 0") !=
               std::string::npos;
    }));
    EXPECT_EQ(get(port_, "/-/healthy", second).status, 200);
    reload =
        raw(port_, "POST /-/reload HTTP/1.0\r\nHost: x\r\n" + second + "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(reload.status, 500);
    EXPECT_NE(reload.body.find(web + ":2: basic_auth_users.third: expected a bcrypt hash"),
              std::string::npos)
        << reload.body;
    EXPECT_EQ(get(port_, "/-/healthy", second).status, 200);
}

}  // namespace

namespace {

// A connection to 127.0.0.1:port that sends nothing; -1 when it fails.
int idleConnection(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

}  // namespace

// HEAD is answered as GET is, on every endpoint, without the body.
TEST_F(ExporterDoor, HeadAnswersLikeGet) {
    Agent agent;
    ASSERT_TRUE(startAgent(agent));
    writeConfig();
    ASSERT_TRUE(startExporter({}));
    const struct {
        const char* path;
        int status;
    } cases[] = {
        {"/", 200},        {"/metrics", 200}, {"/-/healthy", 200},
        {"/-/ready", 200}, {"/nowhere", 404}, {"/probe?module=core&target=a%3Bb", 400},
    };
    std::vector<std::pair<std::string, int>> paths;
    for (const auto& c : cases) paths.emplace_back(c.path, c.status);
    paths.emplace_back("/probe?module=core&target=" + agent.target(), 200);
    for (const auto& [path, status] : paths) {
        SCOPED_TRACE(path);
        Reply g = raw(port_, "GET " + path + " HTTP/1.0\r\nHost: x\r\n\r\n");
        Reply h = raw(port_, "HEAD " + path + " HTTP/1.0\r\nHost: x\r\n\r\n");
        EXPECT_EQ(g.status, status);
        EXPECT_EQ(h.status, status) << h.head;
        EXPECT_FALSE(g.body.empty());
        EXPECT_EQ(h.body, "");
    }
}

// --web.max-connections-per-address: one address holding its connections
// gets no more (closed unanswered) until it lets one go.
TEST_F(ExporterDoor, ConnectionsPerAddress) {
    writeConfig();
    ASSERT_TRUE(startExporter({"--web.max-connections-per-address", "2"}));
    // One the server takes and keeps: a connection made while the start's
    // health check still counts is closed at once, and is made again.
    auto kept = [&] {
        for (int i = 0; i < 25; ++i) {
            int fd = idleConnection(port_);
            pollfd p = {fd, POLLIN | POLLRDHUP, 0};
            if (fd < 0 || poll(&p, 1, 200) == 0) return fd;
            close(fd);
        }
        return -1;
    };
    int held[2] = {kept(), kept()};
    ASSERT_GE(held[0], 0);
    ASSERT_GE(held[1], 0);
    // The connection of the start's health check may still count a moment.
    EXPECT_TRUE(eventually([&] { return get(port_, "/-/healthy").status == 0; }, 5))
        << "a third connection was served";
    close(held[0]);
    EXPECT_TRUE(eventually([&] { return get(port_, "/-/healthy").status == 200; }, 5));
    close(held[1]);
}

// A flood of new wrong passwords: each costs a bcrypt check, a few at once,
// and is refused; a client whose right password is known meanwhile is
// answered within a second.
TEST_F(ExporterDoor, WrongPasswordFlood) {
    writeConfig();
    // At a cost where each check takes a few tenths of a second here: the
    // flood queues for seconds, and a password that had to wait its turn in
    // that queue would rarely be answered within one.
    testutil::writeFile(dir_.file("web.yml"),
                        "basic_auth_users:\n  prometheus: " + bcrypt("right pass", 10) + "\n");
    const std::string right = "Authorization: Basic " + base64("prometheus:right pass") + "\r\n";
    ASSERT_TRUE(startExporter({"--web.config.file", "web.yml"},
                              [&] { return get(port_, "/-/healthy", right).status == 200; }));
    constexpr int kFlood = 48;
    std::atomic<int> done{0};
    std::vector<int> statuses(kFlood, 0);
    std::vector<std::thread> flood;
    for (int i = 0; i < kFlood; ++i)
        flood.emplace_back([&, i] {
            statuses[i] = get(port_, "/metrics",
                              "Authorization: Basic " +
                                  base64("prometheus:wrong " + std::to_string(i)) + "\r\n")
                              .status;
            ++done;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    Reply r = get(port_, "/metrics", right);
    const auto took = std::chrono::steady_clock::now() - start;
    const int doneThen = done.load();
    for (auto& t : flood) t.join();
    EXPECT_EQ(r.status, 200);
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_LT(doneThen, kFlood) << "the flood was over before the right password was asked";
    for (int i = 0; i < kFlood; ++i) {
        SCOPED_TRACE(i);
        // Refused: 401, or 503 when its turn did not come in time.
        EXPECT_TRUE(statuses[i] == 401 || statuses[i] == 503) << statuses[i];
    }
}

// A low open-file limit: raised to the hard limit at start; where the hard
// limit is low too, the sessions, probes and connections are lowered to fit
// and the log says so, and a hundred sessions in turn all succeed (the kept
// ones are closed to make room) instead of failing for want of descriptors.
// A value given beyond the limit stops the start with what it allows.
TEST_F(ExporterDoor, LowOpenFileLimit) {
    Agent agent;
    ASSERT_TRUE(startAgent(agent));
    constexpr int kUsers = 100;  // a session each
    std::string modules = "credentials: creds\nmodules:\n";
    for (int i = 0; i < kUsers; ++i)
        modules += "  m" + std::to_string(i) + ":\n    user: u" + std::to_string(i) +
                   "\n    timeout: 3s\n    scalars: [core:sysDescr]\n";
    testutil::writeFile(dir_.file("exporter.yml"), modules);

    ASSERT_TRUE(
        startExporter({"--log.level", "info"}, nullptr, {"/usr/bin/prlimit", "--nofile=100:4096"}));
    testutil::RunResult raised = stopExporter();
    // The probes in flight are what the limit allows beside the sessions:
    // (4096 - 64 spare - 1000 sessions - 64 other connections) / 2, each
    // with its connection.
    EXPECT_NE(raised.err.find("msg=\"open files\" limit=4096 session_max=1000 max_requests=1484 "
                              "http_connections=1548 scrape_threads="),
              std::string::npos)
        << raised.err;

    ASSERT_TRUE(
        startExporter({"--log.level", "info"}, nullptr, {"/usr/bin/prlimit", "--nofile=100:100"}));
    for (int i = 0; i < kUsers; ++i) {
        Reply p = get(port_, "/probe?target=" + agent.target() + "&module=m" + std::to_string(i));
        EXPECT_NE(p.body.find("zeq_up 1"), std::string::npos) << "m" << i << ": " << p.body;
    }
    Reply m = get(port_, "/metrics");
    EXPECT_NE(m.body.find("voduzazed_exporter_sessions_open 9\n"), std::string::npos) << m.body;
    testutil::RunResult lowered = stopExporter();
    EXPECT_NE(lowered.err.find("level=warn msg=\"the open-file limit allows fewer sessions, probes "
                               "and connections than the defaults; lowered\" limit=100 "
                               "session_max=9 max_requests=2 http_connections=24"),
              std::string::npos)
        << lowered.err;
    EXPECT_EQ(lowered.err.find("Too many open files"), std::string::npos) << lowered.err;

    testutil::RunResult refused = testutil::run(
        {"/usr/bin/prlimit", "--nofile=100:100", EXPORTER_BIN, "--config.file", "exporter.yml",
         "--web.listen-address", "127.0.0.1:0", "--session.max", "1000"},
        dir_.path(), 30);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "voduzazed-exporter: --session.max 1000 asks for more open files than the limit of "
              "100 allows (19 at most beside 16 HTTP connections; raise the limit, LimitNOFILE= "
              "under systemd)\n");
}

// The web configuration's TLS choices hold at the handshake, and its headers
// come with every answer, refusals included.
TEST_F(ExporterDoor, TlsChoicesHoldAndHeadersAreSent) {
    writeConfig();
    testutil::writeFile(dir_.file("web.yml"),
                        "tls_server_config:\n  cert_file: " + ca_->file("agent-cert.pem") +
                            "\n  key_file: " + ca_->file("agent-key.pem") +
                            "\n  max_version: TLS12\n  cipher_suites: "
                            "[TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384]\n"
                            "  curve_preferences: [CurveP384]\n"
                            "http_server_config:\n  headers:\n    X-Frame-Options: deny\n"
                            "    Strict-Transport-Security: max-age=31536000\n");
    auto ask = [&](const std::string& path, std::vector<std::string> args) {
        args.insert(args.end(), {"-v", "--cacert", ca_->file("lanternfield.pem")});
        return curl("https://127.0.0.1:" + std::to_string(port_) + path, args);
    };
    ASSERT_TRUE(startExporter({"--web.config.file", "web.yml"},
                              [&] { return ask("/-/healthy", {}).out == "200"; }));
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* status;  // "000": no handshake
        const char* said;    // in curl's account of the connection
    } cases[] = {
        {"what the file allows", {}, "200", "TLSv1.2 / ECDHE-RSA-AES256-GCM-SHA384"},
        {"TLS 1.3 only", {"--tlsv1.3"}, "000", ""},
        {"another cipher",
         {"--tls-max", "1.2", "--ciphers", "ECDHE-RSA-AES128-GCM-SHA256"},
         "000",
         ""},
        {"another curve", {"--curves", "P-256"}, "000", ""},
        {"the allowed curve", {"--curves", "P-384"}, "200", "TLSv1.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::RunResult r = ask("/-/healthy", c.args);
        EXPECT_EQ(r.out, c.status) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
    for (const char* path : {"/-/healthy", "/nowhere"}) {
        SCOPED_TRACE(path);
        testutil::RunResult r = ask(path, {});
        EXPECT_NE(r.err.find("< X-Frame-Options: deny"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("< Strict-Transport-Security: max-age=31536000"), std::string::npos)
            << r.err;
    }
}

// A certificate and key renewed in their files take effect for new
// connections without a restart; a broken pair written there leaves the one
// in use, and the log says which happened.
TEST_F(ExporterDoor, RenewedCertificateTakesEffectWithoutRestart) {
    writeConfig();
    ASSERT_TRUE(testutil::copyFile(ca_->file("agent-cert.pem"), dir_.file("s.crt")));
    ASSERT_TRUE(testutil::copyFile(ca_->file("agent-key.pem"), dir_.file("s.key")));
    testutil::RunResult made =
        testutil::run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir_.file("new.key"), "-out",
                       dir_.file("new.crt"), "-subj", "/CN=renewed", "-days", "2"},
                      dir_.path());
    ASSERT_EQ(made.status, 0) << made.err;
    testutil::writeFile(dir_.file("web.yml"),
                        "tls_server_config:\n  cert_file: s.crt\n  key_file: s.key\n");
    // The subject of the certificate the exporter showed, from curl's account.
    auto subject = [&] {
        testutil::RunResult r =
            curl("https://127.0.0.1:" + std::to_string(port_) + "/-/healthy", {"-k", "-v"});
        size_t at = r.err.find("subject: ");
        return r.out != "200" || at == std::string::npos
                   ? std::string("(no answer)")
                   : r.err.substr(at + 9, r.err.find('\n', at) - at - 9);
    };
    ASSERT_TRUE(startExporter({"--web.config.file", "web.yml", "--log.level", "info"},
                              [&] { return subject() != "(no answer)"; }));
    EXPECT_NE(subject().find("CN=localhost"), std::string::npos) << subject();

    // Each file replaced whole, the key first.
    ASSERT_EQ(rename(dir_.file("new.key").c_str(), dir_.file("s.key").c_str()), 0);
    ASSERT_EQ(rename(dir_.file("new.crt").c_str(), dir_.file("s.crt").c_str()), 0);
    EXPECT_TRUE(eventually([&] { return subject() == "CN=renewed"; }, 10)) << subject();

    testutil::writeFile(dir_.file("s.crt.new"), "not a certificate\n");
    ASSERT_EQ(rename(dir_.file("s.crt.new").c_str(), dir_.file("s.crt").c_str()), 0);
    // Past the second within which the files are not looked at again.
    usleep(1500 * 1000);
    EXPECT_EQ(subject(), "CN=renewed");
    EXPECT_EQ(subject(), "CN=renewed");

    testutil::RunResult end = stopExporter();
    EXPECT_NE(end.err.find("the HTTPS certificate or key changed on disk; new connections use the "
                           "new one"),
              std::string::npos)
        << end.err;
    EXPECT_NE(end.err.find("changed on disk but cannot be used; the one loaded before stays"),
              std::string::npos)
        << end.err;
}
