// What the operator reads when a poll fails: the real voduzazed binary against
// the real agent stand-in (and certificates made for the case), checked for
// exit status, the exact report on standard output and the exact lines on
// standard error. Also the options before the host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "local_servers.h"
#include "testutil.h"
#include "voduzazed_cli.h"

namespace {

using testutil::Agent;
using testutil::RunResult;
using testutil::TempDir;

const char kValues[] =
    "core:sysUpTime displayString 1 day, 02:03:04\n"
    "core:a integer 42\n"
    "core:b counter 1000\n"
    "if:ifInOctets,2 counter 111\n";
const char kReport[] = "42\n1000\nZEQ Daemon uptime 1 day, 02:03:04\n127.0.0.1\n";
const char kUnknownReport[] = "UNKNOWN\nUNKNOWN\nZEQ Daemon uptime 1 day, 02:03:04\n127.0.0.1\n";
const char kCaPass[] = "lamplight gathering, stacking the bellows";

struct FileClose {
    void operator()(FILE* f) const { fclose(f); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Re-issues the agent's certificate from `dir` (made by the lab CA) with the
// validity [now + from, now + to] seconds, signed by the same CA, into out.
bool reissueAgentCert(const std::string& dir, long from, long to, const std::string& out) {
    std::unique_ptr<FILE, FileClose> f(fopen((dir + "/agent-cert.pem").c_str(), "r"));
    std::unique_ptr<FILE, FileClose> caf(fopen((dir + "/lanternfield.pem").c_str(), "r"));
    if (!f || !caf) return false;
    std::unique_ptr<X509, X509Free> cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
    std::unique_ptr<X509, X509Free> ca(PEM_read_X509(caf.get(), nullptr, nullptr, nullptr));
    rewind(caf.get());
    std::unique_ptr<EVP_PKEY, PkeyFree> caKey(
        PEM_read_PrivateKey(caf.get(), nullptr, nullptr, const_cast<char*>(kCaPass)));
    if (!cert || !ca || !caKey) return false;
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), from) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), to) ||
        X509_sign(cert.get(), caKey.get(), EVP_sha256()) == 0)
        return false;
    std::unique_ptr<FILE, FileClose> o(fopen(out.c_str(), "w"));
    return o && PEM_write_X509(o.get(), cert.get()) == 1;
}

class Diagnostics : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ca_ = new TempDir;
        ASSERT_TRUE(testutil::makeCa(ca_->path(), true));
        const long day = 86400;
        ASSERT_TRUE(reissueAgentCert(ca_->path(), -10 * day, -day, ca_->file("expired.pem")));
        ASSERT_TRUE(reissueAgentCert(ca_->path(), day, 10 * day, ca_->file("future.pem")));
    }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(
            testutil::copyFile(ca_->file("lanternfield.pem"), work_.file("lanternfield.pem")));
    }

    RunResult poll(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {VODUZAZED_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return testutil::run(argv, work_.path(), 30);
    }

    static TempDir* ca_;
    TempDir work_;
};

TempDir* Diagnostics::ca_ = nullptr;

// Each failure of the connection or its TLS names its cause in one line
// after the run's own message, in the words of OpenSSL or the system.
TEST_F(Diagnostics, FailedConnectionsSayWhy) {
    const std::string dir = ca_->path();
    const std::string ourCa = dir + "/lanternfield.pem", otherCa = dir + "/untrusted-ca.pem";
    const std::string key = dir + "/agent-key.pem", cert = dir + "/agent-cert.pem";
    const char kFailed[] = "voduzazed: failed to connect to 127.0.0.1\n";
    // The refusal arrives while the request is sent or while its answer is
    // read, whichever comes first; only the latter has a line of its own.
    const char kRefusedAfterHandshake[] = "voduzazed: var query failed\n";
    const struct {
        const char* name;
        std::vector<std::string> agent;  // --cert, --key, --ca and more
        std::string err;
    } cases[] = {
        {"agent certificate expired",
         {"--cert", dir + "/expired.pem", "--key", key, "--ca", ourCa},
         std::string(kFailed) + "voduzazed: agent certificate: certificate has expired\n"},
        {"agent certificate not yet valid",
         {"--cert", dir + "/future.pem", "--key", key, "--ca", ourCa},
         std::string(kFailed) + "voduzazed: agent certificate: certificate is not yet valid\n"},
        {"agent certificate from another CA",
         {"--cert", dir + "/untrusted-agent-cert.pem", "--key", dir + "/untrusted-agent-key.pem",
          "--ca", ourCa},
         std::string(kFailed) +
             "voduzazed: agent certificate: unable to get local issuer certificate\n"},
        // TLS 1.2 refuses our certificate within the handshake ...
        {"agent refuses our certificate, TLS 1.2",
         {"--cert", cert, "--key", key, "--ca", otherCa, "--max-tls", "1.2"},
         std::string(kFailed) +
             "voduzazed: the agent refused our certificate (tlsv1 alert unknown ca)\n"},
        // ... TLS 1.3 only after it, when the first answer is due.
        {"agent refuses our certificate, TLS 1.3",
         {"--cert", cert, "--key", key, "--ca", otherCa, "--max-tls", "1.3"},
         std::string(kRefusedAfterHandshake) +
             "voduzazed: the agent refused our certificate (tlsv1 alert unknown ca)\n"},
        // An agent that takes only ECDSA certificates leaves us none to send.
        {"agent wants a certificate we lack, TLS 1.3",
         {"--cert", cert, "--key", key, "--ca", ourCa, "--client-sigalgs", "ECDSA+SHA256"},
         std::string(kRefusedAfterHandshake) +
             "voduzazed: the agent refused our certificate (tlsv13 alert certificate required)\n"},
        {"agent wants a certificate we lack, TLS 1.2",
         {"--cert", cert, "--key", key, "--ca", ourCa, "--client-sigalgs", "ECDSA+SHA256",
          "--max-tls", "1.2"},
         std::string(kFailed) +
             "voduzazed: the agent ended the connection (sslv3 alert handshake failure)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Agent agent;
        if (!agent.startWith(dir, kValues, c.agent)) {
            ADD_FAILURE() << "agent did not start";
            continue;
        }
        RunResult r = poll({agent.target(), "mrtg", "core:a", "core:b"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        if (c.err.rfind(kFailed, 0) == 0) {
            EXPECT_EQ(r.err, c.err);
        } else {
            // The receive's own line comes first when the alert arrives while
            // the answer is read ("zeqSend...: zeqRecvMessage from PEER
            // failed"); its spelling of the peer is not what this pins.
            std::string err = r.err;
            size_t line = err.find(" failed\n");
            if (err.rfind("zeqSend", 0) == 0 && line != std::string::npos &&
                err.find(": zeqRecvMessage from ") < line)
                err.erase(0, line + 8);
            EXPECT_EQ(err, c.err) << r.err;
        }
    }
}

// Peers that are no agent at all: what answers is not TLS, ends the
// handshake, or never takes the connection.
TEST_F(Diagnostics, PeersThatAreNoAgentSayWhy) {
    const char kFailed[] = "voduzazed: failed to connect to 127.0.0.1\n";
    // A TLS record holding one fatal alert: protocol_version (70).
    const std::string protocolAlert("\x15\x03\x01\x00\x02\x02\x46", 7);
    testutil::RefusedPort refused;
    testutil::FullListener full(AF_INET);
    EXPECT_GT(refused.port(), 0);
    localserver::RawTcpServer plain("220 mail.example ESMTP ready\r\n", false);
    localserver::RawTcpServer closes("", true);
    localserver::RawTcpServer alerts(protocolAlert, true);
    const struct {
        const char* name;
        int port;  // 0: the machine cannot give this peer
        std::string err;
    } cases[] = {
        {"nothing listens", ntohs(refused.port()), "voduzazed: connect: Connection refused\n"},
        {"connection requests dropped", full.ok() ? ntohs(full.port()) : 0,
         "voduzazed: connect: Connection timed out\n"},
        {"not a TLS server", plain.port(), "voduzazed: TLS handshake failed: wrong version number\n"},
        {"closed during the handshake", closes.port(),
         "voduzazed: TLS handshake failed: unexpected eof while reading\n"},
        {"no common TLS version", alerts.port(),
         "voduzazed: the agent ended the connection (tlsv1 alert protocol version)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.port == 0) {
            printf("skipped \"%s\": no such peer on this machine\n", c.name);
            continue;
        }
        RunResult r = poll({"127.0.0.1:" + std::to_string(c.port), "mrtg", "core:a", "core:b"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kFailed + c.err);
        // Within the connect limit of 3 seconds and the run's deadline.
        EXPECT_LT(r.seconds, 10.0);
    }
}

// An error reply names the variable its index points at; the report keeps
// its four lines.
TEST_F(Diagnostics, ErrorRepliesNameTheVariable) {
    Agent agent;
    ASSERT_TRUE(agent.start(ca_->path(), kValues));
    const std::string name(127, 'm'), table(127, 't'), instance(255, 'i');
    const std::string longest1 = name + "-" + table + ":" + std::string(127, 'a') + "," + instance;
    const std::string longest2 = name + "-" + table + ":" + std::string(127, 'b') + "," + instance;
    const struct {
        const char* name;
        std::string v1;
        std::string v2;
        std::string err;
    } cases[] = {
        {"unknown object first", "core:nosuch", "core:b",
         "voduzazed: the agent answered noSuchName for core:nosuch (variable 1)\n"},
        {"unknown object second", "core:a", "core:nosuch",
         "voduzazed: the agent answered noSuchName for core:nosuch (variable 2)\n"},
        {"unknown table row", "if-ifTable:ifInOctets,9", "if-ifTable:ifOutOctets,9",
         "voduzazed: the agent answered noSuchName for if-ifTable:ifInOctets,9 (variable 1)\n"},
        // Every piece at its longest: the line names the variable whole.
        {"the longest variable", longest1, longest2,
         "voduzazed: the agent answered noSuchName for " + longest1 + " (variable 1)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = poll({agent.target(), "mrtg", c.v1, c.v2});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kUnknownReport);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(ErrorReplyText, IndexNamesTheVariableOrNothing) {
    const char* names[] = {"core:a", "if-ifTable:ifInOctets,2"};
    const struct {
        const char* name;
        zeqErrorStatus_t status;
        u_int index;
        int result;
        const char* text;
    } cases[] = {
        {"no error", noError, 0, 0, ""},
        {"first", noSuchName, 1, 1,
         "voduzazed: the agent answered noSuchName for core:a (variable 1)"},
        {"second", badValue, 2, 1,
         "voduzazed: the agent answered badValue for if-ifTable:ifInOctets,2 (variable 2)"},
        {"index 0", genError, 0, 1, "voduzazed: the agent answered genError"},
        {"index past the request", noSuchName, 3, 1, "voduzazed: the agent answered noSuchName"},
        {"huge index", noSuchName, 0xffffffffu, 1, "voduzazed: the agent answered noSuchName"},
        {"status without a name", static_cast<zeqErrorStatus_t>(99), 1, 1,
         "voduzazed: the agent answered error status 99 for core:a (variable 1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zeqPdu_t reply;
        memset(&reply, 0, sizeof reply);
        reply.errorStatus = c.status;
        reply.errorIndex = c.index;
        char out[256];
        EXPECT_EQ(errorReplyText(&reply, names, 2, out, sizeof out), c.result);
        EXPECT_STREQ(out, c.text);
    }
}

// Options come before the host; MRTG never passes any.
TEST_F(Diagnostics, OptionsBeforeTheHost) {
    const std::string usage =
        std::string("usage: ") + VODUZAZED_BIN +
        " host[:port] authenUser mib1[-table1]:var1[,instance1] mib2[-table2]:var2[,instance2]\n";
    for (const char* opt : {"--help", "-h"}) {
        SCOPED_TRACE(opt);
        RunResult r = poll({opt});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind(usage, 0), 0u) << r.out;
        EXPECT_NE(r.out.find("--version"), std::string::npos);
        EXPECT_EQ(r.err, "");
    }
    for (const char* opt : {"--version", "-V"}) {
        SCOPED_TRACE(opt);
        RunResult r = poll({opt, "ignored"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "voduzazed " VODUZAZED_VERSION "\n");
        EXPECT_EQ(r.err, "");
    }
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* firstLine;
    } refused[] = {
        {"unknown long option",
         {"--verbose", "h", "u", "m:a", "m:b"},
         "voduzazed: unknown option '--verbose'\n"},
        {"unknown short option",
         {"-x", "h", "u", "m:a", "m:b"},
         "voduzazed: unknown option '-x'\n"},
        {"option after --help is never reached",
         {"-q", "--help"},
         "voduzazed: unknown option '-q'\n"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        RunResult r = poll(c.args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.firstLine + usage);
        // Refused before anything else: no key was made.
        EXPECT_NE(access(work_.file("voduzazed.pem").c_str(), F_OK), 0);
    }

    // "--" ends the options; the run is the ordinary one.
    Agent agent;
    ASSERT_TRUE(agent.start(ca_->path(), kValues));
    RunResult r = poll({"--", agent.target(), "mrtg", "core:a", "core:b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kReport);
    EXPECT_EQ(r.err, "");
}

}  // namespace
