// End to end: the real voduzazed binary against the real agent stand-in over
// loopback TLS, checked the way MRTG reads it: exact lines and exit status.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::Agent;
using testutil::RunResult;
using testutil::TempDir;

const char kValues[] =
    "# objects served in these tests\n"
    "core:sysUpTime displayString 3 days, 04:05:06\n"
    "core:a integer 42\n"
    "core:b counter 1000\n"
    "if:ifInOctets,2 counter 111\n"
    "if:ifOutOctets,2 counter 222\n"
    "if:ifInOctets,eth0:1-a counter 333\n"
    "if:ifOutOctets,eth0:1-a counter 444\n"
    "env:f1 floatingPoint 12.345\n"
    "env:f2 floatingPoint 0.005\n"
    "env:f3 floatingPoint 123456.789\n"
    "env:f4 floatingPoint 0.5\n"
    "env:i4 integer 0.5\n"
    "env:junk floatingPoint n/a\n"
    "text:m1 displayString <b>a & b</b>\n"
    "text:town displayString Z\xc3\xbcrich\n"
    "text:latin displayString caf\xe9 cr\xe8me\n";

const char kUptime[] = "ZEQ Daemon uptime 3 days, 04:05:06\n";

// One CA for the whole suite; each test gets its own agent and work folder.
class EndToEnd : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ca_ = new TempDir;
        ASSERT_TRUE(testutil::makeCa(ca_->path(), true));
    }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(
            testutil::copyFile(ca_->file("lanternfield.pem"), work_.file("lanternfield.pem")));
    }

    bool startAgent(const std::vector<std::string>& extra = {}) {
        return agent_.start(ca_->path(), kValues, extra);
    }

    RunResult poll(const std::string& target, const std::string& v1, const std::string& v2,
                   int timeout = 30) {
        return testutil::run({VODUZAZED_BIN, target, "mrtg", v1, v2}, work_.path(), timeout);
    }

    static TempDir* ca_;
    TempDir work_;
    Agent agent_;
};

TempDir* EndToEnd::ca_ = nullptr;

TEST_F(EndToEnd, ScalarReportFirstRunMakesKeyLaterRunsReuseIt) {
    ASSERT_TRUE(startAgent());
    RunResult first = poll(agent_.target(), "core:a", "core:b");
    EXPECT_EQ(first.out, std::string("42\n1000\n") + kUptime + "127.0.0.1\n");
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.status, 0);

    struct stat st;
    ASSERT_EQ(stat(work_.file("voduzazed.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string key = testutil::readFile(work_.file("voduzazed.pem"));

    RunResult second = poll(agent_.target(), "core:a", "core:b");
    EXPECT_EQ(second.out, first.out);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(testutil::readFile(work_.file("voduzazed.pem")), key);
}

TEST_F(EndToEnd, ReportsOfGoodRuns) {
    ASSERT_TRUE(startAgent());
    const std::string port = std::to_string(agent_.port());
    const struct {
        const char* name;
        std::string target;
        const char* v1;
        const char* v2;
        std::string out;
    } cases[] = {
        {"table query", "127.0.0.1:" + port, "if-ifTable:ifInOctets,2", "if-ifTable:ifOutOctets,2",
         "111\n222\n"},
        {"instance holding : and -", "127.0.0.1:" + port, "if-ifTable:ifInOctets,eth0:1-a",
         "if-ifTable:ifOutOctets,eth0:1-a", "333\n444\n"},
        {"scalars ignore instances", "127.0.0.1:" + port, "core:a,7", "core:b,8", "42\n1000\n"},
        {"floats scaled by 100", "127.0.0.1:" + port, "env:f1", "env:f2", "1234.50\n0.50\n"},
        {"single precision", "127.0.0.1:" + port, "env:f3", "env:f4", "12345679.00\n50.00\n"},
        {"integer printed as received", "127.0.0.1:" + port, "env:i4", "env:f4", "0.5\n50.00\n"},
        {"markup characters travel escaped", "127.0.0.1:" + port, "text:m1", "core:a",
         "<b>a & b</b>\n42\n"},
        {"float without a number", "127.0.0.1:" + port, "env:junk", "core:a", "UNKNOWN\n42\n"},
        // The agent declares US-ASCII and sends the text as it has it.
        {"UTF-8 text beside a counter", "127.0.0.1:" + port, "text:town", "core:b",
         "Z\xc3\xbcrich\n1000\n"},
        {"Latin-1 text arrives as UTF-8", "127.0.0.1:" + port, "core:a", "text:latin",
         "42\ncaf\xc3\xa9 cr\xc3\xa8me\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = poll(c.target, c.v1, c.v2);
        EXPECT_EQ(r.out, c.out + kUptime + "127.0.0.1\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
    // A host name: the name, without the port, is the fourth line.
    RunResult named = poll("localhost:" + port, "core:a", "core:b");
    EXPECT_EQ(named.out, std::string("42\n1000\n") + kUptime + "localhost\n");
    EXPECT_EQ(named.status, 0);
}

// When the values cannot be given, the report still has four lines, the two
// values reading UNKNOWN: MRTG must never graph the uptime or the address.
// Variables that cannot be asked for in one request are refused before
// anything is made or sent, with status 255; an agent that cannot serve
// them is a completed poll.
TEST_F(EndToEnd, UnservedValuesReadUnknown) {
    ASSERT_TRUE(startAgent());
    const std::string refusedReport = "UNKNOWN\nUNKNOWN\nZEQ Daemon uptime unknown\n127.0.0.1\n";
    const std::string servedReport = std::string("UNKNOWN\nUNKNOWN\n") + kUptime + "127.0.0.1\n";
    const struct {
        const char* name;
        const char* v1;
        const char* v2;
        const char* err;
        int status;
        std::string out;
    } cases[] = {
        {"unknown object", "core:a", "core:nosuch",
         "voduzazed: the agent answered noSuchName for core:nosuch (variable 2)\n", 0,
         servedReport},
        {"tables differ", "if-ifTable:ifInOctets,2", "core:b", "Tables do not match\n", 255,
         refusedReport},
        {"instance missing", "if-ifTable:ifInOctets", "if-ifTable:ifOutOctets,2",
         "Must have instances if tabular data\n", 255, refusedReport},
        {"instances differ", "if-ifTable:ifInOctets,2", "if-ifTable:ifOutOctets,3",
         "Instances do not match\n", 255, refusedReport},
        // "*" selects every row: the first row's numbers would be graphed.
        {"instance *", "if-ifTable:ifInOctets,*", "if-ifTable:ifOutOctets,*",
         "voduzazed: the instance * selects every row of the table, not one\n", 255,
         refusedReport},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder of its own with the CA file: a refused run makes no key.
        TempDir folder;
        EXPECT_TRUE(testutil::copyFile(ca_->file("lanternfield.pem"), folder.file("lanternfield.pem")));
        RunResult r =
            testutil::run({VODUZAZED_BIN, agent_.target(), "mrtg", c.v1, c.v2}, folder.path(), 30);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(testutil::exists(folder.file("voduzazed.pem")), c.status == 0);
    }
}

// An agent that answers fewer values than asked, or none for the uptime:
// the missing ones read unknown, the lines stay in place.
TEST_F(EndToEnd, FewerValuesThanAskedReadUnknown) {
    const struct {
        const char* name;
        std::vector<std::string> agentArgs;
        const char* v1;
        const char* v2;
        std::string out;
        std::string err;
    } cases[] = {
        // Every answer lacks its last value: one of two, and the uptime.
        {"each answer one value short", {"--fault", "drop-last-value"}, "core:a", "core:b",
         "UNKNOWN\nUNKNOWN\nZEQ Daemon uptime unknown\n127.0.0.1\n", ""},
        {"an agent without uptime", {"--no-defaults"}, "core:a", "core:b",
         "42\n1000\nZEQ Daemon uptime unknown\n127.0.0.1\n",
         "voduzazed: the agent answered noSuchName for core:sysUpTime (variable 1)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Agent agent;
        if (!agent.start(ca_->path(), "core:a integer 42\ncore:b counter 1000\n", c.agentArgs)) {
            ADD_FAILURE() << "agent did not start";
            continue;
        }
        RunResult r = poll(agent.target(), c.v1, c.v2);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 0);
    }
}

TEST_F(EndToEnd, RunsThatCannotConnectFailWithStatus255) {
    ASSERT_TRUE(startAgent());
    TempDir noCa;
    TempDir untrusted;
    ASSERT_TRUE(
        testutil::copyFile(ca_->file("untrusted-ca.pem"), untrusted.file("lanternfield.pem")));
    const std::string longSpec = "core:" + std::string(200, 'x');
    // Bound and never listening: connections to it are refused for as long
    // as the socket stays open.
    testutil::RefusedPort refused;
    ASSERT_GT(refused.port(), 0);
    const struct {
        const char* name;
        std::string folder;
        std::string target;
        std::string v1;
        std::string err;
    } cases[] = {
        {"nothing listens", work_.path(), "127.0.0.1:" + std::to_string(ntohs(refused.port())), "core:a",
         "voduzazed: failed to connect to 127.0.0.1\nvoduzazed: connect: Connection refused\n"},
        {"unknown host", work_.path(), "no-such-host.invalid:" + std::to_string(agent_.port()),
         "core:a", "voduzazed: failed to connect to no-such-host.invalid\n"},
        {"no CA file", noCa.path(), agent_.target(), "core:a",
         "Cannot find lanternfield.pem\nvoduzazed: TLS set-up failed; no connection made\n"},
        // The agent's certificate does not verify against this CA file; the
        // CA's own key still signs our certificate on the first run.
        {"agent not trusted", untrusted.path(), agent_.target(), "core:a",
         "voduzazed: failed to connect to 127.0.0.1\n"
         "voduzazed: agent certificate: self-signed certificate in certificate chain\n"},
        {"specification too long", work_.path(), agent_.target(), longSpec,
         "voduzazed: variable specification too long: " + longSpec + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r =
            testutil::run({VODUZAZED_BIN, c.target, "mrtg", c.v1, "core:b"}, c.folder, 30);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.signal, 0);
    }
}

// Every way the agent can break an exchange ends the run with status 255 and
// its message, within the deadline, and never with a signal.
TEST_F(EndToEnd, BrokenAgentsEndTheRunWithinTheDeadline) {
    const struct {
        const char* mode;
        const char* errEnd;  // the last line of standard error
    } cases[] = {
        {"close-in-header", "voduzazed: var query failed\n"},
        {"close-in-body", "voduzazed: var query failed\n"},
        {"not-xml", "voduzazed: var query failed\n"},
        {"version2", "voduzazed: var query failed\n"},
        {"length0", "voduzazed: var query failed\n"},
        {"length-huge", "voduzazed: var query failed\n"},
        {"length-2g-short", "voduzazed: var query failed\n"},
        {"silence", "voduzazed: no answer from 127.0.0.1 within 10 seconds\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        if (!startAgent({"--fault", c.mode})) {
            ADD_FAILURE() << "agent did not start";
            continue;
        }
        RunResult r = poll(agent_.target(), "core:a", "core:b", 30);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        const std::string end = c.errEnd;
        EXPECT_TRUE(r.err.size() >= end.size() &&
                    r.err.compare(r.err.size() - end.size(), end.size(), end) == 0)
            << r.err;
        EXPECT_LT(r.seconds, 15.0);
        agent_.stop();
    }
}

// An agent reached over IPv6 gives the same report; the fourth line is the
// host as given, brackets and all, without the port.
TEST_F(EndToEnd, Ipv6AgentGivesTheFullReport) {
    if (!testutil::ipv6LoopbackAvailable())
        GTEST_SKIP() << "no IPv6 loopback address (::1) on this machine";
    ASSERT_TRUE(startAgent({"--listen", "[::1]:0"}));
    const std::string port = std::to_string(agent_.port());
    const struct {
        std::string target;
        std::string out;
        std::string err;
        int status;
    } cases[] = {
        {"[::1]:" + port, std::string("42\n1000\n") + kUptime + "[::1]\n", "", 0},
        {"[0:0:0:0:0:0:0:1]:" + port, std::string("42\n1000\n") + kUptime + "[0:0:0:0:0:0:0:1]\n",
         "", 0},
        // The agent listens on IPv6 only.
        {"127.0.0.1:" + port, "",
         "voduzazed: failed to connect to 127.0.0.1\nvoduzazed: connect: Connection refused\n",
         255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        RunResult r = poll(c.target, "core:a", "core:b");
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

// The deadline keeps what was printed: an agent that answers the values and
// then goes quiet costs the uptime and host lines, never the values, even
// with standard output a pipe (as under MRTG).
TEST_F(EndToEnd, DeadlineAfterTheFirstAnswerKeepsTheValueLines) {
    ASSERT_TRUE(startAgent({"--fault", "silence-after-first"}));
    RunResult r = poll(agent_.target(), "core:a", "core:b", 30);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "42\n1000\n");
    EXPECT_EQ(r.err, "voduzazed: no answer from 127.0.0.1 within 10 seconds\n");
    EXPECT_LT(r.seconds, 15.0);
}

// What a hostile or broken agent sends: every case ends with the report
// lines MRTG can trust (a value that was not answered reads UNKNOWN, never a
// number from another message), its lines on standard error and its status.
TEST_F(EndToEnd, HostileAgents) {
    const std::string values =
        "core:a integer 42\ncore:b counter 1000\ncore:sysUpTime displayString 3 days, 04:05:06\n";
    const struct {
        const char* name;
        std::string values;
        std::vector<std::string> agentArgs;
        const char* v1;
        const char* v2;
        int status;
        std::string out;
        std::vector<std::string> errHas;  // in this order
    } cases[] = {
        // A value past the report's 4095 characters is left out whole; the
        // uptime line holds at most that many.
        {"values and uptime at their longest and beyond",
         "core:long displayString " + std::string(4095, '7') +
             "\ncore:longer displayString " + std::string(6000, '8') +
             "\ncore:sysUpTime displayString " + std::string(6000, 'u') + "\n",
         {}, "core:long", "core:longer", 0,
         std::string(4095, '7') + "\n\nZEQ Daemon uptime \n127.0.0.1\n", {}},
        // The Trap's two numbers are not the answer: the Response after it is.
        {"a Trap with two numbers before the answer", values,
         {"--fault", "trap-numbers-first"}, "core:a", "core:b", 0,
         "42\n1000\n" + std::string(kUptime) + "127.0.0.1\n", {}},
        {"a Trap and no answer", values, {"--fault", "trap-then-close"}, "core:a", "core:b", 255,
         "UNKNOWN\nUNKNOWN\n",
         {"voduzazed: no Response from 127.0.0.1: 1 other message arrived instead (the last a "
          "Trap)\n",
          "voduzazed: var query failed\n"}},
        // The same said when the deadline ends the wait.
        {"a Trap and then nothing", values, {"--fault", "trap-then-silence"}, "core:a", "core:b",
         255, "UNKNOWN\nUNKNOWN\n",
         {"voduzazed: no Response from 127.0.0.1: 1 other message arrived instead (the last a "
          "Trap)\nvoduzazed: no answer from 127.0.0.1 within 10 seconds\n"}},
        // The agent knows the row by the Latin-1 byte; the key we send is
        // the text given, which it does not serve.
        {"a row keyed in Latin-1",
         values + "if:ifInOctets,caf\\xe9 counter 1\nif:ifOutOctets,caf\\xe9 counter 2\n", {},
         "if-ifTable:ifInOctets,caf\xc3\xa9", "if-ifTable:ifOutOctets,caf\xc3\xa9", 0,
         "UNKNOWN\nUNKNOWN\n" + std::string(kUptime) + "127.0.0.1\n",
         {"voduzazed: the agent answered noSuchName for if-ifTable:ifInOctets,caf\xc3\xa9 "
          "(variable 1)\n"}},
        // Past 1 MiB an answer is refused before it is read.
        {"an answer over 1 MiB", values + "core:big displayString " + std::string(1 << 20, 'b') + "\n",
         {}, "core:big", "core:a", 255, "", {"1048576", "voduzazed: var query failed\n"}},
        {"an answer that is no document, with control bytes", values,
         {"--fault", "control-bytes"}, "core:a", "core:b", 255, "",
         {"voduzazed: var query failed\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Agent agent;
        if (!agent.start(ca_->path(), c.values, c.agentArgs)) {
            ADD_FAILURE() << "agent did not start";
            continue;
        }
        RunResult r = poll(agent.target(), c.v1, c.v2);
        EXPECT_EQ(r.status, c.status) << r.err.substr(0, 2000);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.out, c.out);
        size_t at = 0;
        for (const std::string& text : c.errHas) {
            size_t found = r.err.find(text, at);
            EXPECT_NE(found, std::string::npos) << text << "\n" << r.err.substr(0, 2000);
            if (found != std::string::npos) at = found + text.size();
        }
        // Nothing an agent sends reaches MRTG's log as a control byte.
        EXPECT_EQ(r.err.find_first_of("\x1b\x07\x01"), std::string::npos) << r.err.substr(0, 2000);
        EXPECT_LT(r.seconds, 15.0);
    }
}

}  // namespace
