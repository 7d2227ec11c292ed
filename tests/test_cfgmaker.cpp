// voduzazed-cfgmaker against the real agent stand-in (and, for answers the
// stand-in never gives, a scripted TLS peer): what it writes, what it says on
// standard error, its exit status, and that the targets it writes poll the
// right values when a shell runs them. The run under the real MRTG is in
// test_cfgmaker_mrtg.sh.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cfgmaker/cfgmaker.h"
#include "testutil.h"
#include "tls_server.h"

// The program's name, which the configuration maker's library takes from
// its main.
const char cfgmaker::kProg[] = "voduzazed-cfgmaker";

namespace {

using testutil::Agent;
using testutil::RunResult;
using testutil::TempDir;

const char kValues[] =
    "core:sysUpTime displayString 3 days, 04:05:06\n"
    "core:sysDescr displayString Lab <router> & co\n"
    "core:a integer 42\n"
    "core:b counter 1000\n"
    "if:ifDescr,1 displayString eth0 uplink\n"
    "if:ifInOctets,1 counter 111\n"
    "if:ifOutOctets,1 counter 222\n"
    "if:ifDescr,2 displayString eth1\n"
    "if:ifInOctets,2 counter 333\n"
    "if:ifOutOctets,2 counter 444\n";

// The targets of a configuration: name -> the command as MRTG runs it (the
// text between the backquotes, with every \` made a backquote again).
std::map<std::string, std::string> targets(const std::string& cfg) {
    std::map<std::string, std::string> t;
    size_t pos = 0;
    while ((pos = cfg.find("\nTarget[", pos)) != std::string::npos) {
        size_t nameEnd = cfg.find("]: `", pos);
        size_t lineEnd = cfg.find('\n', pos + 1);
        std::string name = cfg.substr(pos + 8, nameEnd - pos - 8);
        std::string cmd = cfg.substr(nameEnd + 4, lineEnd - nameEnd - 5);
        std::string plain;
        for (size_t i = 0; i < cmd.size(); ++i) {
            if (cmd[i] == '\\' && i + 1 < cmd.size() && cmd[i + 1] == '`') continue;
            plain += cmd[i];
        }
        t[name] = plain;
        pos = lineEnd;
    }
    return t;
}

std::string lineOf(const std::string& text, const std::string& start) {
    size_t pos = text.find("\n" + start);
    if (pos == std::string::npos) return "";
    size_t end = text.find('\n', pos + 1);
    return text.substr(pos + 1, end - pos - 1);
}

class Cfgmaker : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tlstest::ClientTls::ready);
        caDir_ = std::filesystem::current_path().string();
        // Credentials of their own: the first run makes the key files.
        ASSERT_TRUE(
            testutil::copyFile(caDir_ + "/lanternfield.pem", creds_.file("lanternfield.pem")));
    }

    RunResult cfgmaker(std::vector<std::string> args, const std::string& cwd = "") {
        args.insert(args.begin(), {CFGMAKER_BIN, "--credentials", creds_.path()});
        return testutil::run(args, cwd.empty() ? work_.path() : cwd, 60);
    }

    std::string caDir_;
    TempDir creds_, work_;
};

// Scalars: one target per agent. The credentials are made on first use, the
// global lines come first and in order, agent texts are escaped for the
// page, and the command, run by a shell as MRTG runs it, prints the agent's
// two values.
TEST_F(Cfgmaker, ScalarsTargetPollsTheAgent) {
    Agent agent;
    ASSERT_TRUE(agent.start(caDir_, kValues));
    RunResult r =
        cfgmaker({"--in", "core:a", "--out", "core:b", "--global", "WorkDir: /tmp/x", "--global",
                  "Options[_]: growright, bits", "--maxbytes", "1000", "mrtg@" + agent.target()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    struct stat st;
    EXPECT_EQ(stat(creds_.file("voduzazed.pem").c_str(), &st), 0) << "no key made";

    size_t work = r.out.find("\nWorkDir: /tmp/x\nOptions[_]: growright, bits\n");
    ASSERT_NE(work, std::string::npos) << r.out;
    EXPECT_LT(work, r.out.find("Target["));
    auto t = targets(r.out);
    ASSERT_EQ(t.size(), 1u) << r.out;
    ASSERT_EQ(t.count("127.0.0.1"), 1u) << r.out;
    EXPECT_EQ(lineOf(r.out, "MaxBytes[127.0.0.1]"), "MaxBytes[127.0.0.1]: 1000");
    EXPECT_EQ(lineOf(r.out, "Title[127.0.0.1]"),
              "Title[127.0.0.1]: core:a and core:b -- 127.0.0.1");
    EXPECT_NE(r.out.find("<td>Lab &lt;router&gt; &amp; co</td>"), std::string::npos) << r.out;

    RunResult poll = testutil::run({"/bin/sh", "-c", t["127.0.0.1"]}, work_.path());
    EXPECT_EQ(poll.status, 0) << poll.err;
    EXPECT_EQ(poll.out, "42\n1000\nZEQ Daemon uptime 3 days, 04:05:06\n127.0.0.1\n");
}

// A table: one target per row, named after host and key. Keys that cannot
// be polled are skipped with a message, names that MRTG would take for the
// same (it lowercases them) get a suffix, and every written command polls
// its own row.
TEST_F(Cfgmaker, TableRowsBecomeTargets) {
    std::string values = kValues;
    const std::vector<std::string> keys = {"a\\ b",
                                           "a_b",
                                           "A_B",
                                           "x\\ny",
                                           "x\\ty",
                                           "p,q",
                                           std::string(256, 'k'),
                                           std::string(255, 'm')};
    int n = 10;
    for (const auto& k : keys) {
        values += "if:ifDescr," + k + " displayString row " + std::to_string(n) + "\n";
        values += "if:ifInOctets," + k + " counter " + std::to_string(n) + "1\n";
        values += "if:ifOutOctets," + k + " counter " + std::to_string(n) + "2\n";
        ++n;
    }
    Agent agent;
    ASSERT_TRUE(agent.start(caDir_, values));
    RunResult r = cfgmaker({"--table", "if-ifTable", "--in", "ifInOctets", "--out", "ifOutOctets",
                            "--descr", "ifDescr", "mrtg@" + agent.target()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto t = targets(r.out);
    std::string longName = "127.0.0.1_" + std::string(200 - 10, 'm');
    // Target name -> the first two report lines its command prints.
    const std::map<std::string, std::string> want = {
        {"127.0.0.1_1", "111\n222\n"},     {"127.0.0.1_2", "333\n444\n"},
        {"127.0.0.1_a_b", "101\n102\n"},   {"127.0.0.1_a_b_2", "111\n112\n"},
        {"127.0.0.1_A_B_3", "121\n122\n"}, {longName, "171\n172\n"},
    };
    ASSERT_EQ(t.size(), want.size()) << r.out;
    for (const auto& [name, lines] : want) {
        SCOPED_TRACE(name);
        EXPECT_EQ(t.count(name), 1u) << r.out;
        if (t.count(name) != 1) continue;
        RunResult poll = testutil::run({"/bin/sh", "-c", t[name]}, work_.path());
        EXPECT_EQ(poll.status, 0) << poll.err;
        EXPECT_EQ(poll.out.substr(0, lines.size()), lines);
    }
    EXPECT_EQ(lineOf(r.out, "Title[127.0.0.1_1]"),
              "Title[127.0.0.1_1]: ifTable 1 (eth0 uplink) -- 127.0.0.1");
    const std::string skipped[] = {
        "row 'x\\ny' skipped: its key holds a line break\n",
        "row 'x\\ty' skipped: its key holds a tab, which MRTG reads as a blank\n",
        "row 'p,q' skipped: its key holds a comma",
        "row '" + std::string(256, 'k') +
            "' skipped: its key is longer than the 255 characters voduzazed takes\n",
    };
    for (const std::string& s : skipped) {
        EXPECT_NE(r.err.find("voduzazed-cfgmaker: mrtg@" + agent.target() + ": " + s),
                  std::string::npos)
            << s << "\n"
            << r.err;
    }
    EXPECT_NE(r.out.find("### not polled: its key holds a line break\n"), std::string::npos);
}

// The peak resident memory of this process so far, in KiB (VmHWM).
long peakKb() {
    std::string status = testutil::readFile("/proc/self/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

// A table of 20,000 rows: every row is taken with its key and description,
// in the answer's order, while the exchange costs the rows' text, not a
// decoded record of kilobytes per row (over 100 MB for these). Measured in a
// child of its own, whose peak starts where this process stands.
TEST_F(Cfgmaker, TwentyThousandRowsTakenAsTheyAreDecoded) {
    constexpr int kRows = 20000;
    std::string values = "core:sysDescr displayString Lab router\n";
    for (int i = 1; i <= kRows; ++i)
        values +=
            "if:ifDescr,r" + std::to_string(i) + " displayString port " + std::to_string(i) + "\n";
    Agent agent;
    ASSERT_TRUE(agent.start(caDir_, values));
    const std::string report = work_.file("report");
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::vector<std::string> args = {"voduzazed-cfgmaker",
                                         "--table",
                                         "if-ifTable",
                                         "--in",
                                         "ifInOctets",
                                         "--out",
                                         "ifOutOctets",
                                         "--descr",
                                         "ifDescr",
                                         "mrtg@" + agent.target()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        cfgmaker::Options o =
            cfgmaker::parseOptions(static_cast<int>(args.size()), argv.data(), work_.path());
        const long before = peakKb();
        cfgmaker::AgentAnswer a = cfgmaker::askAgent(o, o.agents.at(0));
        const long grown = peakKb() - before;
        int right = 0;
        for (size_t i = 0; i < a.rows.size(); ++i)
            if (a.rows[i].key == "r" + std::to_string(i + 1) &&
                a.rows[i].descr == "port " + std::to_string(i + 1) && !a.rows[i].recoded)
                ++right;
        testutil::writeFile(report, std::to_string(a.ok) + " " + std::to_string(a.rows.size()) +
                                        " " + std::to_string(right) + " " + std::to_string(grown) +
                                        " " + a.reason + "\n");
        _exit(0);
    }
    int st = 0;
    bool ended = false;
    for (int i = 0; i < 6000 && !ended; ++i) {
        ended = waitpid(pid, &st, WNOHANG) == pid;
        if (!ended) usleep(10000);
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        FAIL() << "the exchange did not end within 60 s";
    }
    std::istringstream in(testutil::readFile(report));
    int ok = 0;
    size_t rows = 0, right = 0;
    long grownKb = -1;
    in >> ok >> rows >> right >> grownKb;
    EXPECT_EQ(ok, 1) << testutil::readFile(report);
    EXPECT_EQ(rows, static_cast<size_t>(kRows));
    EXPECT_EQ(right, static_cast<size_t>(kRows));
    // The answer itself is about 4 MB, held once as bytes and once as rows.
    EXPECT_GT(grownKb, 0);
    EXPECT_LT(grownKb, 40 * 1024) << "the exchange grew the peak by " << grownKb << " KiB";
    RecordProperty("peak_growth_kib", std::to_string(grownKb));
}

// Two agents, one of them gone: the other is still written; the missing
// one gets a comment and a message, and the status says not all went in.
TEST_F(Cfgmaker, AnAgentThatIsDownIsReported) {
    Agent up, down;
    ASSERT_TRUE(up.start(caDir_, kValues));
    ASSERT_TRUE(down.start(caDir_, kValues));
    std::string gone = down.target();
    down.stop();
    RunResult r = cfgmaker({"--table", "if-ifTable", "--in", "ifInOctets", "--out", "ifOutOctets",
                            "mrtg@" + gone, "mrtg@" + up.target()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "voduzazed-cfgmaker: mrtg@" + gone + ": failed to connect (no agent there, " +
                         "or the TLS handshake or certificate check failed)\n");
    EXPECT_NE(r.out.find("\n# mrtg@" + gone + " is not in this configuration: failed to connect"),
              std::string::npos)
        << r.out;
    auto t = targets(r.out);
    EXPECT_EQ(t.size(), 2u) << r.out;
    EXPECT_NE(t["127.0.0.1_1"].find(up.target()), std::string::npos);
}

// An agent reached over IPv6: its address goes into the targets in brackets
// and quoted (brackets are shell pattern characters), the names take the
// address without brackets made safe, titles show it as voduzazed's report
// does, and each command polls its row over IPv6.
TEST_F(Cfgmaker, Ipv6AgentTargetsPollIt) {
    if (!testutil::ipv6LoopbackAvailable())
        GTEST_SKIP() << "no IPv6 loopback address (::1) on this machine";
    Agent agent;
    ASSERT_TRUE(agent.start(caDir_, kValues, {"--listen", "[::1]:0"}));
    const std::string hostPort = "[::1]:" + std::to_string(agent.port());
    RunResult r = cfgmaker({"--table", "if-ifTable", "--in", "ifInOctets", "--out", "ifOutOctets",
                            "--descr", "ifDescr", "mrtg@" + hostPort});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("\n# Agent: mrtg@" + hostPort + "\n"), std::string::npos) << r.out;
    auto t = targets(r.out);
    const std::map<std::string, std::string> want = {{"__1_1", "111\n222\n"},
                                                     {"__1_2", "333\n444\n"}};
    ASSERT_EQ(t.size(), want.size()) << r.out;
    for (const auto& [name, lines] : want) {
        SCOPED_TRACE(name);
        EXPECT_EQ(t.count(name), 1u) << r.out;
        if (t.count(name) != 1) continue;
        EXPECT_NE(t[name].find(" '" + hostPort + "' mrtg "), std::string::npos) << t[name];
        RunResult poll = testutil::run({"/bin/sh", "-c", t[name]}, work_.path());
        EXPECT_EQ(poll.status, 0) << poll.err;
        EXPECT_EQ(poll.out.substr(0, lines.size()), lines);
        EXPECT_EQ(poll.out.substr(poll.out.rfind('\n', poll.out.size() - 2) + 1), "[::1]\n");
    }
    EXPECT_EQ(lineOf(r.out, "Title[__1_1]"), "Title[__1_1]: ifTable 1 (eth0 uplink) -- [::1]");
    EXPECT_NE(r.out.find("<td>" + hostPort + "</td>"), std::string::npos) << r.out;
}

// Agents that answer but give nothing to write, and one that does not
// answer in time.
TEST_F(Cfgmaker, AgentsWithoutRowsOrAnswerAreReported) {
    {
        SCOPED_TRACE("an error status");
        Agent agent;
        ASSERT_TRUE(agent.start(caDir_, kValues));
        RunResult r = cfgmaker({"--table", "if-ifTable", "--in", "nosuch", "--out", "ifOutOctets",
                                "mrtg@" + agent.target()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "voduzazed-cfgmaker: mrtg@" + agent.target() +
                             ": the agent answered the table request for if-ifTable with the error "
                             "noSuchName\n");
        EXPECT_TRUE(targets(r.out).empty()) << r.out;
    }
    {
        SCOPED_TRACE("rows without keys");
        // A peer that answers the peer query and then the table request
        // with values but no keys.
        tlstest::TlsServer peer;
        ASSERT_TRUE(peer.start([](SSL* ssl) {
            std::string hdr, body;
            if (!tlstest::readMessage(ssl, &hdr, &body)) return;
            tlstest::writeAll(ssl, tlstest::frame(tlstest::document(
                                       "Response", "noError",
                                       {{"displayString", "scripted"}, {"displayString", "1"}})));
            if (!tlstest::readMessage(ssl, &hdr, &body)) return;
            tlstest::writeAll(
                ssl, tlstest::frame(tlstest::document(
                         "Response", "noError", {{"displayString", "a"}, {"displayString", "b"}})));
            tlstest::waitClose(ssl);
        }));
        std::string target = "mrtg@127.0.0.1:" + std::to_string(peer.port());
        RunResult r = cfgmaker(
            {"--table", "if-ifTable", "--in", "ifInOctets", "--out", "ifOutOctets", target});
        peer.join();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "voduzazed-cfgmaker: " + target +
                             ": the agent's answer to the table request for if-ifTable carries no "
                             "row keys\n");
        EXPECT_NE(r.out.find("\n# " + target + " is not in this configuration: the agent's answer"),
                  std::string::npos)
            << r.out;
        EXPECT_TRUE(targets(r.out).empty()) << r.out;
    }
    {
        SCOPED_TRACE("silence");
        Agent agent;
        ASSERT_TRUE(agent.start(caDir_, kValues, {"--fault", "silence"}));
        RunResult r = cfgmaker(
            {"--timeout", "1", "--in", "core:a", "--out", "core:b", "mrtg@" + agent.target()});
        EXPECT_EQ(r.status, 1);
        EXPECT_LT(r.seconds, 10);
        EXPECT_EQ(r.err,
                  "voduzazed-cfgmaker: mrtg@" + agent.target() + ": no answer within 1 second\n");
    }
}

// What a hostile or broken agent sends never gets past the configuration
// maker as a wrong target: each case names what reached the configuration,
// what was said on standard error, and the exit status.
TEST_F(Cfgmaker, HostileAgents) {
    const std::string table =
        "if:ifDescr,1 displayString eth0\n"
        "if:ifInOctets,1 counter 11\n"
        "if:ifOutOctets,1 counter 12\n";
    const std::string longVersion(4000, 'V'), longDescr(5000, 'D');
    // Two MiB of description in one row: past --max-reply 1.
    const std::string bigRow = "if:ifDescr,2 displayString " + std::string(2 << 20, 'x') +
                               "\nif:ifInOctets,2 counter 21\nif:ifOutOctets,2 counter 22\n";
    const std::string tableArgs =
        "--table if-ifTable --in ifInOctets --out ifOutOctets "
        "--descr ifDescr";
    const struct {
        const char* name;
        std::string values;
        std::vector<std::string> agentArgs;
        std::string args;  // blank-separated, before the agent
        int status;
        std::vector<std::string> targets;  // names of the targets written
        std::vector<std::string> outHas;   // texts the configuration holds
        std::vector<std::string> errHas;   // texts standard error holds
    } cases[] = {
        // The version and description are cut to their own buffers, never
        // one written past the other's size.
        {"peer fields at their longest and beyond",
         "core:zivuVersion displayString " + longVersion + "\ncore:sysDescr displayString " +
             longDescr + "\n" + table,
         {},
         tableArgs,
         0,
         {"127.0.0.1_1"},
         {"\n# Version: " + std::string(511, 'V') + "\n",
          "\n# Description: " + std::string(4095, 'D') + "\n",
          "<td>" + std::string(200, 'D') + "</td>"},
         {}},
        // The Trap's numbers are no answer: the description and the rows
        // come from the Responses after it.
        {"a Trap with two numbers before the answer",
         "core:sysDescr displayString lab agent\n" + table,
         {"--fault", "trap-numbers-first"},
         tableArgs,
         0,
         {"127.0.0.1_1"},
         {"\n# Description: lab agent\n"},
         {}},
        {"a row keyed *",
         table + "if:ifDescr,* displayString all\nif:ifInOctets,* counter 1\n"
                 "if:ifOutOctets,* counter 2\n",
         {},
         tableArgs,
         0,
         {"127.0.0.1_1"},
         {"### not polled: its key is *, which selects every row of the table\n"},
         {": row '*' skipped: its key is *, which selects every row of the table\n"}},
        {"only a row keyed *",
         "if:ifDescr,* displayString all\nif:ifInOctets,* counter 1\n"
         "if:ifOutOctets,* counter 2\n",
         {},
         tableArgs,
         1,
         {},
         {": every row was left out\n"},
         {": row '*' skipped", ": every row was left out\n"}},
        // The agent sends the key's bytes as they are (not UTF-8); decoded
        // as Latin-1 they come back as other bytes.
        {"a key in Latin-1",
         table + "if:ifDescr,caf\\xe9 displayString x\nif:ifInOctets,caf\\xe9 counter 1\n"
                 "if:ifOutOctets,caf\\xe9 counter 2\n",
         {},
         tableArgs,
         0,
         {"127.0.0.1_1"},
         {"### not polled: its key came as Latin-1"},
         {": row 'caf\xc3\xa9' skipped: its key came as Latin-1, and voduzazed would send it "
          "back as other bytes\n"}},
        {"an answer past --max-reply",
         table + bigRow,
         {},
         tableArgs + " --max-reply 1",
         1,
         {},
         {" is not in this configuration: no answer to the table request for if-ifTable\n"},
         {"1048576"}},
        {"the same answer within the default limit",
         table + bigRow,
         {},
         tableArgs,
         0,
         {"127.0.0.1_1", "127.0.0.1_2"},
         {},
         {}},
        {"an answer that is no document, with control bytes",
         table,
         {"--fault", "control-bytes"},
         tableArgs,
         1,
         {},
         {" is not in this configuration: no answer to the peer information query\n"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Agent agent;
        if (!agent.start(caDir_, c.values, c.agentArgs)) {
            ADD_FAILURE() << "agent did not start";
            continue;
        }
        std::vector<std::string> args;
        std::istringstream words(c.args);
        for (std::string w; words >> w;) args.push_back(w);
        args.push_back("mrtg@" + agent.target());
        RunResult r = cfgmaker(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        std::vector<std::string> names;
        for (const auto& [name, command] : targets(r.out)) names.push_back(name);
        EXPECT_EQ(names, c.targets) << r.out.substr(0, 4000);
        for (const std::string& text : c.outHas)
            EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out.substr(0, 4000);
        for (const std::string& text : c.errHas)
            EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err.substr(0, 4000);
        // Nothing an agent sends reaches the configuration or the log as a
        // control byte.
        EXPECT_EQ(r.out.find_first_of("\x1b\x07\x01"), std::string::npos);
        EXPECT_EQ(r.err.find_first_of("\x1b\x07\x01"), std::string::npos) << r.err.substr(0, 4000);
    }
}

// --output: the configuration goes to the file (relative to the folder
// cfgmaker was started in, not the credentials folder), nothing to standard
// output; a file that cannot be written is a failure.
TEST_F(Cfgmaker, OutputFile) {
    Agent agent;
    ASSERT_TRUE(agent.start(caDir_, kValues));
    std::vector<std::string> args = {"--in", "core:a", "--out", "core:b", "mrtg@" + agent.target()};
    RunResult toStdout = cfgmaker(args);
    ASSERT_EQ(toStdout.status, 0) << toStdout.err;

    testutil::writeFile(work_.file("mrtg.cfg"), "old\n");
    args.insert(args.begin(), {"--output", "mrtg.cfg"});
    RunResult r = cfgmaker(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // The same configuration, apart from the command line in its first lines.
    std::string written = testutil::readFile(work_.file("mrtg.cfg"));
    const char kGlobal[] = "### Global Config Options";
    ASSERT_NE(written.find(kGlobal), std::string::npos) << written;
    EXPECT_EQ(written.substr(written.find(kGlobal)),
              toStdout.out.substr(toStdout.out.find(kGlobal)));
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(work_.path())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1u) << "a temporary file was left";

    args[1] = work_.file("no/such/folder/mrtg.cfg");
    r = cfgmaker(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("voduzazed-cfgmaker: cannot write " + args[1] + ": "), std::string::npos)
        << r.err;
}

// The replaced file keeps its mode and owner, a new one gets 0644 whatever
// the umask, a link there is refused and left as it is, and no temporary
// file stays behind.
TEST_F(Cfgmaker, OutputReplacesTheFileInPlace) {
    Agent agent;
    ASSERT_TRUE(agent.start(caDir_, kValues));
    auto make = [&](const std::string& output) {
        return cfgmaker({"--in", "core:a", "--out", "core:b", "--output", output,
                         "mrtg@" + agent.target()});
    };
    auto modeOf = [](const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    };
    auto entries = [&]() {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(work_.path()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    {
        SCOPED_TRACE("new file under umask 077");
        mode_t old = umask(077);
        RunResult r = make("new.cfg");
        umask(old);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(modeOf(work_.file("new.cfg")), 0644);
        EXPECT_NE(testutil::readFile(work_.file("new.cfg")).find("Target["), std::string::npos);
    }
    {
        SCOPED_TRACE("replaced file keeps its mode");
        testutil::writeFile(work_.file("kept.cfg"), "old\n");
        ASSERT_EQ(chmod(work_.file("kept.cfg").c_str(), 0604), 0);
        RunResult r = make("kept.cfg");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(modeOf(work_.file("kept.cfg")), 0604);
        EXPECT_NE(testutil::readFile(work_.file("kept.cfg")), "old\n");
    }
    if (geteuid() == 0) {
        SCOPED_TRACE("replaced file keeps its owner");
        testutil::writeFile(work_.file("owned.cfg"), "old\n");
        ASSERT_EQ(chown(work_.file("owned.cfg").c_str(), 4321, 4322), 0);
        RunResult r = make("owned.cfg");
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat st;
        ASSERT_EQ(stat(work_.file("owned.cfg").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4322u);
    }
    {
        SCOPED_TRACE("a link is refused, not followed");
        TempDir elsewhere;
        testutil::writeFile(elsewhere.file("real.cfg"), "theirs\n");
        ASSERT_EQ(symlink(elsewhere.file("real.cfg").c_str(), work_.file("link.cfg").c_str()), 0);
        RunResult r = make("link.cfg");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "voduzazed-cfgmaker: cannot write " + work_.file("link.cfg") +
                             ": it is a symbolic link (give the file it points to)\n");
        EXPECT_EQ(testutil::readFile(elsewhere.file("real.cfg")), "theirs\n");
        EXPECT_EQ(modeOf(work_.file("link.cfg")) >= 0 &&
                      std::filesystem::is_symlink(work_.file("link.cfg")),
                  true);
    }
    std::vector<std::string> want = {"kept.cfg", "link.cfg", "new.cfg"};
    if (geteuid() == 0) want.push_back("owned.cfg");
    EXPECT_EQ(entries(), want) << "a temporary file was left";
}

// The ways an operator may write the command line, and agents that answer
// with nothing to write.
TEST_F(Cfgmaker, CommandLineFormsAndAnswers) {
    Agent agent;
    ASSERT_TRUE(agent.start(caDir_, kValues));
    const std::string who = "mrtg@" + agent.target();
    // The command of the only target of a configuration.
    auto command = [](const RunResult& r) {
        auto t = targets(r.out);
        return t.size() == 1 ? t.begin()->second : "(" + std::to_string(t.size()) + " targets)";
    };
    {
        SCOPED_TRACE("--program: default, relative, a bare name; --opt=value");
        const struct {
            std::vector<std::string> program;
            std::string runs;  // what the command runs after "cd DIR && "
        } cases[] = {
            // The voduzazed beside the configuration maker (both in the build).
            {{}, std::string(VODUZAZED_BIN) + " "},
            {{"--program", "bin/vz"}, work_.file("bin/vz") + " "},
            {{"--program=/opt/x/voduzazed"}, "/opt/x/voduzazed "},
            {{"--program", "voduzazed"}, "voduzazed "},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.runs);
            std::vector<std::string> args = {"--in=core:a", "--out=core:b"};
            args.insert(args.end(), c.program.begin(), c.program.end());
            args.push_back(who);
            RunResult r = cfgmaker(args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(command(r), "cd " + creds_.path() + " && " + c.runs + agent.target() +
                                      " mrtg core:a core:b");
        }
    }
    {
        SCOPED_TRACE("default credentials folder: the one it runs in");
        RunResult r = testutil::run({CFGMAKER_BIN, "--in", "core:a", "--out", "core:b", who},
                                    creds_.path(), 60);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(command(r).rfind("cd " + creds_.path() + " && ", 0), 0u) << command(r);
        EXPECT_TRUE(testutil::exists(creds_.file("voduzazed.pem")));
    }
    {
        SCOPED_TRACE("a scalar agent answering with an error status");
        RunResult r = cfgmaker({"--in", "core:nosuch", "--out", "core:b", who});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "voduzazed-cfgmaker: " + who +
                             ": the agent answered the request for core:nosuch and core:b with "
                             "the error noSuchName\n");
        EXPECT_TRUE(targets(r.out).empty()) << r.out;
    }
    {
        SCOPED_TRACE("a Trap in place of the table");
        tlstest::TlsServer peer;
        ASSERT_TRUE(peer.start([](SSL* ssl) {
            std::string hdr, body;
            if (!tlstest::readMessage(ssl, &hdr, &body)) return;
            tlstest::writeAll(ssl, tlstest::frame(tlstest::document(
                                       "Response", "noError",
                                       {{"displayString", "scripted"}, {"displayString", "1"}})));
            if (!tlstest::readMessage(ssl, &hdr, &body)) return;
            std::string trap = tlstest::document("Trap", "noError", {{"counter", "7777"}});
            trap.replace(trap.find("<key/>"), 6, "<key>1</key>");
            tlstest::writeAll(ssl, tlstest::frame(trap));
        }));
        std::string target = "mrtg@127.0.0.1:" + std::to_string(peer.port());
        RunResult r = cfgmaker(
            {"--table", "if-ifTable", "--in", "ifInOctets", "--out", "ifOutOctets", target});
        peer.join();
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("voduzazed-cfgmaker: " + target +
                             ": no Response to the table request for if-ifTable: 1 other "
                             "message arrived instead (the last a Trap)\n"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(targets(r.out).empty()) << r.out;
    }
    {
        SCOPED_TRACE("a row key that comes twice");
        tlstest::TlsServer peer;
        ASSERT_TRUE(peer.start([](SSL* ssl) {
            std::string hdr, body;
            if (!tlstest::readMessage(ssl, &hdr, &body)) return;
            tlstest::writeAll(ssl, tlstest::frame(tlstest::document(
                                       "Response", "noError",
                                       {{"displayString", "scripted"}, {"displayString", "1"}})));
            if (!tlstest::readMessage(ssl, &hdr, &body)) return;
            std::string rows = tlstest::document(
                "Response", "noError",
                {{"displayString", "first"}, {"displayString", "second"}, {"displayString", "b"}});
            // The three rows keyed 1, 1 and 2.
            for (const char* key : {"1", "1", "2"})
                rows.replace(rows.find("<key/>"), 6, std::string("<key>") + key + "</key>");
            tlstest::writeAll(ssl, tlstest::frame(rows));
            tlstest::waitClose(ssl);
        }));
        std::string target = "mrtg@127.0.0.1:" + std::to_string(peer.port());
        RunResult r = cfgmaker(
            {"--table", "if-ifTable", "--in", "ifInOctets", "--out", "ifOutOctets", target});
        peer.join();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "voduzazed-cfgmaker: " + target + ": row '1' skipped: its key came twice\n");
        auto t = targets(r.out);
        EXPECT_EQ(t.size(), 2u) << r.out;
        EXPECT_EQ(t.count("127.0.0.1_1"), 1u);
        EXPECT_EQ(t.count("127.0.0.1_2"), 1u);
    }
}

// A credentials folder whose path MRTG cannot carry in a Target line is a
// usage error: said once, nothing written, no key made.
TEST_F(Cfgmaker, CredentialsFolderMrtgCannotCarry) {
    const struct {
        const char* name;
        std::string folder;
        std::string holds;
    } cases[] = {
        {"line break", "a\nb", "a line break"},
        {"tab", "a\tb", "a tab, which MRTG reads as a blank"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = work_.file(c.folder);
        if (mkdir(dir.c_str(), 0700) != 0) {
            ADD_FAILURE() << "cannot make " << dir;
            continue;
        }
        EXPECT_TRUE(testutil::copyFile(caDir_ + "/lanternfield.pem", dir + "/lanternfield.pem"));
        RunResult r = testutil::run({CFGMAKER_BIN, "--credentials", dir, "--output",
                                     work_.file("out.cfg"), "--in", "core:a", "--out", "core:b",
                                     "mrtg@127.0.0.1:9"},
                                    work_.path(), 60);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        std::string shown = c.folder[1] == '\n' ? "a\\nb" : "a\\tb";
        EXPECT_EQ(r.err, "voduzazed-cfgmaker: the credentials folder '" + work_.file(shown) +
                             "' holds " + c.holds + ", which no MRTG target can carry\n");
        EXPECT_FALSE(testutil::exists(work_.file("out.cfg")));
        EXPECT_FALSE(testutil::exists(dir + "/voduzazed.pem"));
    }
}

// Bad command lines: a message, the usage line, status 2, no output and no
// credentials made.
TEST_F(Cfgmaker, BadOptions) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"nothing", {}, "no agent given"},
        {"no agent", {"--in", "m:a", "--out", "m:b"}, "no agent given"},
        {"no --out", {"--in", "m:a", "u@h"}, "--in and --out are required"},
        {"unknown option", {"--bogus", "u@h"}, "unknown option '--bogus'"},
        {"ambiguous option", {"--o", "f", "u@h"}, "ambiguous option '--o'"},
        {"short option", {"-x", "u@h"}, "unknown option '-x'"},
        {"value missing", {"u@h", "--in"}, "--in needs a value"},
        {"maxbytes 0",
         {"--maxbytes", "0", "--in", "m:a", "--out", "m:b", "u@h"},
         "--maxbytes needs"},
        {"maxbytes text",
         {"--maxbytes", "12k", "--in", "m:a", "--out", "m:b", "u@h"},
         "--maxbytes needs"},
        {"timeout 0", {"--timeout", "0", "--in", "m:a", "--out", "m:b", "u@h"}, "--timeout needs"},
        {"no user", {"--in", "m:a", "--out", "m:b", "h"}, "an agent is given as USER@HOST[:PORT]"},
        // The host forms are voduzazed's, refused with its words.
        {"no host", {"--in", "m:a", "--out", "m:b", "u@"}, ": empty address in u@\n"},
        {"no host before the port", {"--in", "m:a", "--out", "m:b", "u@:5270"}, "empty address in"},
        {"empty brackets", {"--in", "m:a", "--out", "m:b", "u@[]:5270"}, "empty address in"},
        {"port 0", {"--in", "m:a", "--out", "m:b", "u@h:0"}, ": bad port in u@h:0\n"},
        {"port too big", {"--in", "m:a", "--out", "m:b", "u@h:65536"}, "bad port in"},
        {"port text", {"--in", "m:a", "--out", "m:b", "u@h:http"}, "bad port in"},
        {"IPv6 port text", {"--in", "m:a", "--out", "m:b", "u@[::1]:x"}, "bad port in u@[::1]:x"},
        {"bracket", {"--in", "m:a", "--out", "m:b", "u@[::1"}, ": missing ']' in u@[::1\n"},
        {"text after the bracket",
         {"--in", "m:a", "--out", "m:b", "u@[::1]5270"},
         ": expected ':PORT' after ']' in u@[::1]5270\n"},
        {"IPv6 without brackets",
         {"--in", "m:a", "--out", "m:b", "u@::1"},
         ": IPv6 address without brackets (write [ADDRESS]:PORT) in u@::1\n"},
        {"host too long",
         {"--in", "m:a", "--out", "m:b", "u@" + std::string(1025, 'h')},
         ": host name too long in u@hhh"},
        {"user with a line break", {"--in", "m:a", "--out", "m:b", "u\nv@h"}, "holds a line break"},
        {"table without MIB",
         {"--table", "ifTable", "--in", "a", "--out", "b", "u@h"},
         "MIB-TABLE"},
        {"column with ':'", {"--table", "if-t", "--in", "m:a", "--out", "b", "u@h"}, "differently"},
        {"scalar in a table",
         {"--in", "if-t:a", "--out", "m:b", "u@h"},
         "give a scalar as MIB:VAR"},
        {"scalar without MIB", {"--in", "a", "--out", "m:b", "u@h"}, "give a scalar as MIB:VAR"},
        {"descr without table",
         {"--descr", "d", "--in", "m:a", "--out", "m:b", "u@h"},
         "needs --table"},
        {"global of two lines",
         {"--global", "a\nb", "--in", "m:a", "--out", "m:b", "u@h"},
         "one line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = cfgmaker(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("voduzazed-cfgmaker: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("\nusage: voduzazed-cfgmaker [options] USER@HOST[:PORT] ...\n"),
                  std::string::npos)
            << r.err;
    }
    struct stat st;
    EXPECT_NE(stat(creds_.file("voduzazed.pem").c_str(), &st), 0) << "credentials made";

    for (const char* h : {"--help", "-h"}) {
        SCOPED_TRACE(h);
        RunResult help = cfgmaker({h});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out.rfind("usage: voduzazed-cfgmaker [options] USER@HOST[:PORT] ...\n", 0),
                  0u);
    }
    for (const char* v : {"--version", "-V"}) {
        SCOPED_TRACE(v);
        RunResult version = cfgmaker({v});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, std::string("voduzazed-cfgmaker ") + VODUZAZED_VERSION + "\n");
    }

    // Without the CA file nothing can connect: said once, before any agent.
    TempDir empty;
    RunResult r = testutil::run({CFGMAKER_BIN, "--credentials", empty.path(), "--in", "m:a",
                                 "--out", "m:b", "u@127.0.0.1:1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("voduzazed-cfgmaker: no usable credentials in " + empty.path() + "\n"),
              std::string::npos)
        << r.err;
}

}  // namespace
