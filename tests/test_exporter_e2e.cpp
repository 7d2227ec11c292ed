// voduzazed-exporter end to end: the real program against the agent
// stand-in over loopback TLS, asked over HTTP as Prometheus asks it.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

using testutil::Agent;
using testutil::Child;
using testutil::eventually;
using testutil::FullListener;
using testutil::TempDir;

namespace {

using testutil::HttpReply;

// In a table loop, a step that a row cannot go on without.
#define EXPECT_OR_NEXT_ROW(cond)                             \
    if (!(cond)) {                                           \
        ADD_FAILURE() << "this row cannot go on: " << #cond; \
        continue;                                            \
    }

// A plain HTTP/1.0 exchange on loopback; the server closes after answering.
HttpReply http(int port, const std::string& method, const std::string& path,
               const std::vector<std::string>& headers = {}, int timeoutSec = 20) {
    std::string req = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    if (method == "POST") req += "Content-Length: 0\r\n";
    req += "\r\n";
    return testutil::httpExchange(port, req, timeoutSec);
}

HttpReply get(int port, const std::string& path, const std::vector<std::string>& headers = {}) {
    return http(port, "GET", path, headers);
}

// The sample lines of an exposition (no comments), as a set.
std::set<std::string> samples(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') out.insert(line);
    return out;
}

// The value of the series `name` (its name and labels exactly as written), or "".
std::string valueOf(const std::string& text, const std::string& series) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(series + " ", 0) == 0) return line.substr(series.size() + 1);
    return "";
}

size_t lines(const std::string& path) {
    std::string t = testutil::readFile(path);
    return static_cast<size_t>(std::count(t.begin(), t.end(), '\n'));
}

const char kValues[] =
    "core:sysDescr displayString Lab router1, rack 4\n"
    "if:ifDescr,1 displayString eth0 \"uplink\"\n"
    "if:ifInOctets,1 counter 1845123\n"
    "if:ifOutOctets,1 counter 922871\n"
    "if:ifSpeed,1 gauge 1000000000\n"
    "if:ifMac,1 macAddress 00:11:22:33:44:55\n"
    "if:ifDescr,2 displayString eth1 lab\\segment\n"
    "if:ifInOctets,2 counter 50211\n"
    "if:ifOutOctets,2 counter 48730\n"
    "if:ifSpeed,2 gauge 100000000\n"
    "if:ifMac,2 macAddress 00:11:22:33:44:56\n"
    "env:cpuLoad floatingPoint 0.37\n"
    "env:temperature floatingPoint -4.5\n"
    "env:fanSpeed gauge 3200\n"
    "env:offset integer -12\n"
    "env:fans unsignedInteger 4\n"
    "env:fanOk bool true\n"
    "env:doorOpen bool false\n"
    "env:mgmtIp ipV4Address 192.0.2.7\n"
    "env:mgmtIp6 ipV6Address 2001:db8::7\n"
    "env:booted dateTime 2026-12-01 10:00:00\n"
    "env:serial binaryString AAEC\n"
    "env:chassis physAddress 0a:0b\n"
    "env:city displayString Z\xC3\xBCrich\n";

const char kModules[] =
    "  if:\n"
    "    user: mrtg\n"
    "    timeout: 3s\n"
    "    tables:\n"
    "      - table: if-ifTable\n"
    "        columns: [ifInOctets, ifOutOctets, ifSpeed, ifMac]\n"
    "        labels: [ifDescr]\n"
    "  env:\n"
    "    user: mrtg\n"
    "    timeout: 3s\n"
    "    scalars: [env:cpuLoad, env:temperature, env:fanSpeed, env:offset, env:fans,\n"
    "              env:fanOk, env:doorOpen, env:mgmtIp, env:mgmtIp6, env:booted,\n"
    "              env:serial, env:chassis, env:city]\n";

// The series the agent's values give through both modules (the duration aside).
const std::set<std::string> kExpected = {
    "zeq_up 1",
    "zeq_scrape_timeout_seconds 3",
    "zeq_agent_info{descr=\"Lab router1, rack 4\",version=\"1.0.1\"} 1",
    "zeq_if_ifInOctets_total{key=\"1\",ifDescr=\"eth0 \\\"uplink\\\"\"} 1845123",
    "zeq_if_ifInOctets_total{key=\"2\",ifDescr=\"eth1 lab\\\\segment\"} 50211",
    "zeq_if_ifOutOctets_total{key=\"1\",ifDescr=\"eth0 \\\"uplink\\\"\"} 922871",
    "zeq_if_ifOutOctets_total{key=\"2\",ifDescr=\"eth1 lab\\\\segment\"} 48730",
    "zeq_if_ifSpeed{key=\"1\",ifDescr=\"eth0 \\\"uplink\\\"\"} 1000000000",
    "zeq_if_ifSpeed{key=\"2\",ifDescr=\"eth1 lab\\\\segment\"} 100000000",
    "zeq_if_ifMac_info{key=\"1\",ifDescr=\"eth0 \\\"uplink\\\"\",value=\"00:11:22:33:44:55\"} 1",
    "zeq_if_ifMac_info{key=\"2\",ifDescr=\"eth1 lab\\\\segment\",value=\"00:11:22:33:44:56\"} 1",
    "zeq_env_cpuLoad 0.37",
    "zeq_env_temperature -4.5",
    "zeq_env_fanSpeed 3200",
    "zeq_env_offset -12",
    "zeq_env_fans 4",
    "zeq_env_fanOk 1",
    "zeq_env_doorOpen 0",
    "zeq_env_mgmtIp_info{value=\"192.0.2.7\"} 1",
    "zeq_env_mgmtIp6_info{value=\"2001:db8::7\"} 1",
    "zeq_env_booted_info{value=\"2026-12-01 10:00:00\"} 1",
    "zeq_env_serial_info{value=\"AAEC\"} 1",
    "zeq_env_chassis_info{value=\"0a:0b\"} 1",
    "zeq_env_city_info{value=\"Z\xC3\xBCrich\"} 1",
};

// The samples but those whose value depends on the moment or the
// certificates (the duration, the certificate's end), each checked apart.
std::set<std::string> withoutDuration(const std::string& text) {
    std::set<std::string> s = samples(text);
    for (auto it = s.begin(); it != s.end();)
        it = it->rfind("zeq_scrape_duration_seconds ", 0) == 0 ||
                     it->rfind("zeq_tls_agent_cert_expiry_timestamp_seconds ", 0) == 0
                 ? s.erase(it)
                 : std::next(it);
    return s;
}

class ExporterE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ca_ = new TempDir();
        caOk_ = testutil::makeCa(ca_->path());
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

    // An agent of its own in a folder of its own under this test's folder.
    bool startAgent(Agent& agent, const std::string& name, const std::string& values,
                    std::vector<std::string> extra = {}) {
        std::string d = dir_.file(name);
        mkdir(d.c_str(), 0700);
        std::vector<std::string> args = {
            "--cert", ca_->file("agent-cert.pem"),   "--key",       ca_->file("agent-key.pem"),
            "--ca",   ca_->file("lanternfield.pem"), "--conn-file", d + "/connections"};
        args.insert(args.end(), extra.begin(), extra.end());
        return agent.startWith(d, values, args);
    }
    std::string connections(const std::string& name) { return dir_.file(name + "/connections"); }

    void writeConfig(const std::string& modules) {
        testutil::writeFile(dir_.file("exporter.yml"), "credentials: creds\nmodules:\n" + modules);
    }
    bool startExporter(const std::vector<std::string>& extra = {"--log.level", "error"}) {
        // Port 0: the system picks a free one, and the test reads which from
        // the program's own listening socket, so that tests running at once
        // never talk to each other's exporters.
        std::vector<std::string> argv = {EXPORTER_BIN, "--config.file", "exporter.yml",
                                         "--web.listen-address", "127.0.0.1:0"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        exporter_ = std::make_unique<Child>();
        if (!exporter_->start(argv, dir_.path())) return false;
        if (!eventually([&] { return (port_ = testutil::listeningPort(exporter_->pid())) > 0; },
                        20))
            return false;
        return eventually([&] { return get(port_, "/-/healthy").status == 200; }, 20);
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
    std::string probePath(const Agent& agent, const std::string& modules) {
        return "/probe?target=" + agent.target() + "&module=" + modules;
    }

    static TempDir* ca_;
    static bool caOk_;
    TempDir dir_;
    std::unique_ptr<Child> exporter_;
    int port_ = 0;
};

TempDir* ExporterE2E::ca_ = nullptr;
bool ExporterE2E::caOk_ = false;

TEST_F(ExporterE2E, TablesScalarsLabelsAndEverySyntax) {
    Agent agent;
    ASSERT_TRUE(startAgent(agent, "agent", kValues));
    writeConfig(kModules);
    ASSERT_TRUE(startExporter());
    // Both modules in one probe, as two parameters and as one list.
    for (const std::string& modules : {std::string("if&module=env"), std::string("if,env")}) {
        SCOPED_TRACE(modules);
        HttpReply r = get(port_, probePath(agent, modules));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(withoutDuration(r.body), kExpected) << r.body;
        EXPECT_NE(valueOf(r.body, "zeq_scrape_duration_seconds"), "");
        // One HELP and one TYPE per family, right before its samples.
        EXPECT_NE(r.body.find("# HELP zeq_if_ifInOctets_total ZEQ object if:ifInOctets (counter)\n"
                              "# TYPE zeq_if_ifInOctets_total counter\n"),
                  std::string::npos);
    }
}

// promtool's format check passes; its only notes on /probe are the
// camelCase metric and label names that the agent's own object names bring.
TEST_F(ExporterE2E, PromtoolChecksProbeAndMetrics) {
    if (!testutil::exists("/usr/bin/promtool")) GTEST_SKIP() << "promtool not installed";
    Agent agent;
    ASSERT_TRUE(startAgent(agent, "agent", kValues));
    writeConfig(kModules);
    ASSERT_TRUE(startExporter());
    HttpReply probe = get(port_, probePath(agent, "if,env"));
    HttpReply metrics = get(port_, "/metrics");
    ASSERT_EQ(probe.status, 200);
    ASSERT_EQ(metrics.status, 200);
    testutil::writeFile(dir_.file("probe.txt"), probe.body);
    testutil::writeFile(dir_.file("metrics.txt"), metrics.body);
    auto check = [&](const std::string& file) {
        return testutil::run({"/bin/sh", "-c", "promtool check metrics < " + file}, dir_.path());
    };
    testutil::RunResult m = check("metrics.txt");
    EXPECT_EQ(m.status, 0) << m.out << m.err;
    testutil::RunResult p = check("probe.txt");
    // Lint notes only (status 3), on the agent's camelCase metric names and
    // label names both, as the README says.
    EXPECT_EQ(p.status, 3) << p.out << p.err;
    EXPECT_NE((p.out + p.err)
                  .find("zeq_if_ifInOctets_total label names should be written in "
                        "'snake_case' not 'camelCase'"),
              std::string::npos)
        << p.out << p.err;
    std::istringstream notes(p.out + p.err);
    for (std::string line; std::getline(notes, line);)
        if (!line.empty()) {
            EXPECT_NE(line.find("should be written in 'snake_case' not 'camelCase'"),
                      std::string::npos)
                << line;
        }
    // A probe that failed is as well-formed.
    agent.stop();
    HttpReply down = get(port_, probePath(agent, "if"));
    testutil::writeFile(dir_.file("down.txt"), down.body);
    EXPECT_EQ(check("down.txt").status, 0) << down.body;
}

// Each hostile agent gives zeq_up 0, or zeq_up 1 with exactly the right
// values; never another number; and the exporter keeps serving.
TEST_F(ExporterE2E, HostileAgentsNeverGiveAWrongNumber) {
    const std::string tableValues =
        "if:ifDescr,1 displayString eth0\n"
        "if:ifInOctets,1 counter 11\n"
        "if:ifOutOctets,1 counter 12\n";
    const std::string good1 = "zeq_if_ifInOctets_total{key=\"1\",ifDescr=\"eth0\"} 11";
    const std::string good2 = "zeq_if_ifOutOctets_total{key=\"1\",ifDescr=\"eth0\"} 12";
    const std::string longDescr(100000, 'D');
    const std::string longLabel(5000, 'L');
    const struct {
        const char* name;
        std::vector<std::string> fault;
        std::string values;
        const char* module;
        int up;  // -1: either, but then right numbers when 1
        std::vector<std::string> mustHave;
    } cases[] = {
        {"well-behaved", {}, tableValues, "if", 1, {good1, good2}},
        {"a Trap first", {"--fault", "trap-first"}, tableValues, "if", 1, {good1, good2}},
        {"not XML", {"--fault", "not-xml"}, tableValues, "if", 0, {}},
        {"closes in the header", {"--fault", "close-in-header"}, tableValues, "if", 0, {}},
        {"closes in the body", {"--fault", "close-in-body"}, tableValues, "if", 0, {}},
        {"version 2 header", {"--fault", "version2"}, tableValues, "if", -1, {}},
        {"length 0", {"--fault", "length0"}, tableValues, "if", 0, {}},
        {"huge length", {"--fault", "length-huge"}, tableValues, "if", 0, {}},
        {"2 GiB announced, 100 bytes sent",
         {"--fault", "length-2g-short"},
         tableValues,
         "if",
         0,
         {}},
        {"silence", {"--fault", "silence"}, tableValues, "if", 0, {}},
        {"silence after the first answer",
         {"--fault", "silence-after-first"},
         tableValues,
         "if",
         0,
         {}},
        {"error status", {}, tableValues, "ifnosuch", 0, {good1, good2}},
        {"garbled counter",
         {},
         tableValues + "if:ifDescr,2 displayString eth1\n"
                       "if:ifInOctets,2 counter 12abc\n"
                       "if:ifOutOctets,2 counter 22\n",
         "if",
         1,
         {good1, good2, "zeq_if_ifOutOctets_total{key=\"2\",ifDescr=\"eth1\"} 22"}},
        {"overlong fields",
         {},
         "core:sysDescr displayString " + longDescr + "\nif:ifDescr,1 displayString " + longLabel +
             "\nif:ifInOctets,1 counter 11\nif:ifOutOctets,1 counter 12\n",
         "if",
         1,
         {"zeq_agent_info{descr=\"" + longDescr + "\",version=\"1.0.1\"} 1",
          "zeq_if_ifInOctets_total{key=\"1\",ifDescr=\"" + longLabel + "\"} 11",
          "zeq_if_ifOutOctets_total{key=\"1\",ifDescr=\"" + longLabel + "\"} 12"}},
    };
    writeConfig(
        "  if:\n    user: mrtg\n    timeout: 2s\n    tables:\n      - table: if-ifTable\n"
        "        columns: [ifInOctets, ifOutOctets]\n        labels: [ifDescr]\n"
        "  ifnosuch:\n    user: mrtg\n    timeout: 2s\n    tables:\n      - table: if-ifTable\n"
        "        columns: [ifInOctets, ifOutOctets]\n        labels: [ifDescr]\n"
        "    scalars: [core:nosuch]\n");
    ASSERT_TRUE(startExporter());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Agent agent;
        if (!startAgent(agent, "agent", c.values, c.fault)) {
            ADD_FAILURE() << "the agent did not start";
            continue;
        }
        // Twice: the second scrape uses the kept session, or a new one.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            HttpReply r = get(port_, probePath(agent, c.module));
            EXPECT_EQ(r.status, 200);
            if (r.status != 200) continue;
            std::string up = valueOf(r.body, "zeq_up");
            if (c.up >= 0) {
                EXPECT_EQ(up, std::to_string(c.up)) << r.body.substr(0, 2000);
            }
            std::set<std::string> got = samples(r.body);
            for (const auto& s : c.mustHave) EXPECT_TRUE(got.count(s)) << s.substr(0, 200);
            // Whatever else is there is one of the agent's values.
            for (const auto& s : got) {
                // The exporter's own series of every probe.
                if (s.rfind("zeq_up ", 0) == 0 || s.rfind("zeq_scrape_duration", 0) == 0 ||
                    s.rfind("zeq_scrape_timeout_seconds ", 0) == 0 ||
                    s.rfind("zeq_tls_agent_cert_expiry_timestamp_seconds ", 0) == 0 ||
                    s.rfind("zeq_agent_info", 0) == 0)
                    continue;
                bool known = s == good1 || s == good2 ||
                             std::find(c.mustHave.begin(), c.mustHave.end(), s) != c.mustHave.end();
                EXPECT_TRUE(known) << s.substr(0, 200);
            }
            if (up == "0") {
                EXPECT_NE(r.body.find("\n# error: module "), std::string::npos);
            }
        }
        agent.stop();
    }
    EXPECT_EQ(get(port_, "/-/healthy").status, 200);
    Agent agent;
    ASSERT_TRUE(startAgent(agent, "agent", tableValues));
    HttpReply r = get(port_, probePath(agent, "if"));
    EXPECT_EQ(valueOf(r.body, "zeq_up"), "1");
}

TEST_F(ExporterE2E, KeptSessionOneHandshakeReconnectAfterKill) {
    Agent agent;
    ASSERT_TRUE(startAgent(agent, "agent", kValues));
    writeConfig(kModules);
    ASSERT_TRUE(startExporter());
    for (int i = 0; i < 100; ++i) {
        HttpReply r = get(port_, probePath(agent, "if"));
        ASSERT_EQ(valueOf(r.body, "zeq_up"), "1") << i << r.body;
    }
    EXPECT_EQ(lines(connections("agent")), 1u);
    HttpReply m = get(port_, "/metrics");
    EXPECT_EQ(valueOf(m.body, "voduzazed_exporter_tls_handshakes_total"), "1");
    EXPECT_EQ(valueOf(m.body, "voduzazed_exporter_sessions_open"), "1");
    EXPECT_EQ(valueOf(m.body, "voduzazed_exporter_scrapes_total{module=\"if\",result=\"success\"}"),
              "100");

    // The process that serves the session goes away: the next scrape
    // connects again, within itself, and succeeds.
    pid_t served = atoi(testutil::readFile(connections("agent")).c_str());
    ASSERT_GT(served, 0);
    ASSERT_EQ(kill(served, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return kill(served, 0) != 0; }));
    HttpReply r = get(port_, probePath(agent, "if"));
    EXPECT_EQ(valueOf(r.body, "zeq_up"), "1") << r.body;
    EXPECT_EQ(withoutDuration(r.body).count(
                  "zeq_if_ifInOctets_total{key=\"1\",ifDescr=\"eth0 \\\"uplink\\\"\"} 1845123"),
              1u);
    EXPECT_EQ(lines(connections("agent")), 2u);
}

TEST_F(ExporterE2E, IdleSessionIsClosedAndMadeAgain) {
    Agent agent;
    ASSERT_TRUE(startAgent(agent, "agent", kValues));
    writeConfig(kModules);
    ASSERT_TRUE(startExporter({"--log.level", "error", "--session.idle-timeout", "1s"}));
    EXPECT_EQ(valueOf(get(port_, probePath(agent, "if")).body, "zeq_up"), "1");
    EXPECT_EQ(valueOf(get(port_, "/metrics").body, "voduzazed_exporter_sessions_open"), "1");
    EXPECT_TRUE(eventually([&] {
        return valueOf(get(port_, "/metrics").body, "voduzazed_exporter_sessions_open") == "0";
    }));
    EXPECT_EQ(valueOf(get(port_, probePath(agent, "if")).body, "zeq_up"), "1");
    EXPECT_EQ(lines(connections("agent")), 2u);
}

TEST_F(ExporterE2E, ConcurrentScrapesOfOneTargetShareOneSession) {
    Agent agent;
    ASSERT_TRUE(startAgent(agent, "agent", kValues));
    writeConfig(kModules);
    ASSERT_TRUE(startExporter());
    std::vector<std::future<int>> runs;
    for (int t = 0; t < 8; ++t)
        runs.push_back(std::async(std::launch::async, [&] {
            int right = 0;
            for (int i = 0; i < 10; ++i) {
                HttpReply r = get(port_, probePath(agent, "if,env"));
                if (withoutDuration(r.body) == kExpected) ++right;
            }
            return right;
        }));
    for (auto& f : runs) EXPECT_EQ(f.get(), 10);
    // Transactions took turns on the one session: never two at once, never
    // a second connection.
    EXPECT_EQ(lines(connections("agent")), 1u);
}

// A target that takes a connection and then never completes the TLS
// handshake, and one that completes it and then stays silent: neither holds
// up the scrape of a third.
TEST_F(ExporterE2E, StuckAgentsDoNotHoldUpOthers) {
    Agent silent, good;
    ASSERT_TRUE(startAgent(silent, "silent", kValues, {"--fault", "silence"}));
    ASSERT_TRUE(startAgent(good, "good", kValues));
    // Close-on-exec: the exporter started below must not hold it too.
    int swallower = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t saLen = sizeof sa;
    ASSERT_EQ(bind(swallower, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(swallower, 4), 0);
    ASSERT_EQ(getsockname(swallower, reinterpret_cast<sockaddr*>(&sa), &saLen), 0);
    const std::string swallowTarget = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    writeConfig(
        "  if:\n    user: mrtg\n    timeout: 8s\n    tables:\n      - table: if-ifTable\n"
        "        columns: [ifInOctets]\n");
    ASSERT_TRUE(startExporter());
    auto stuck =
        std::async(std::launch::async, [&] { return get(port_, probePath(silent, "if")); });
    auto handshaking = std::async(std::launch::async, [&] {
        return get(port_, "/probe?target=" + swallowTarget + "&module=if");
    });
    // Once both hold their connections, the good agent is asked.
    ASSERT_TRUE(eventually([&] { return lines(connections("silent")) == 1; }));
    pollfd p = {swallower, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    int taken = accept(swallower, nullptr, nullptr);
    ASSERT_GE(taken, 0);
    HttpReply r = get(port_, probePath(good, "if"));
    EXPECT_EQ(valueOf(r.body, "zeq_up"), "1");
    EXPECT_EQ(stuck.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the good agent's scrape waited for the silent one";
    EXPECT_EQ(handshaking.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the good agent's scrape waited for the handshake that never ends";
    EXPECT_EQ(valueOf(stuck.get().body, "zeq_up"), "0");
    EXPECT_EQ(valueOf(handshaking.get().body, "zeq_up"), "0");
    close(taken);
    close(swallower);
}

// A client that goes away while its scrape waits for a silent agent: the
// scrape stops then, well before its 8-second limit, and the session it
// broke off is closed.
TEST_F(ExporterE2E, ClientGoneStopsTheScrape) {
    Agent silent;
    ASSERT_TRUE(startAgent(silent, "silent", kValues, {"--fault", "silence"}));
    writeConfig(
        "  if:\n    user: mrtg\n    timeout: 8s\n    tables:\n      - table: if-ifTable\n"
        "        columns: [ifInOctets]\n");
    ASSERT_TRUE(startExporter());
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    std::string req = "GET " + probePath(silent, "if") + " HTTP/1.0\r\n\r\n";
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    ASSERT_TRUE(eventually([&] { return lines(connections("silent")) == 1; }));
    close(fd);
    const std::string failed = "voduzazed_exporter_scrapes_total{module=\"if\",result=\"failure\"}";
    HttpReply m;
    EXPECT_TRUE(eventually(
        [&] {
            m = get(port_, "/metrics");
            return valueOf(m.body, failed) == "1";
        },
        4))
        << m.body;
    // The broken-off session is closed, not kept. One page of /metrics may
    // show the failure counted and the session not yet closed: its two
    // figures are not read at one instant.
    EXPECT_TRUE(eventually(
        [&] {
            m = get(port_, "/metrics");
            return valueOf(m.body, "voduzazed_exporter_sessions_open") == "0";
        },
        4))
        << m.body;
}

TEST_F(ExporterE2E, StoppedAgentReadsDownAndHeaderSetsTheDeadline) {
    Agent agent, silent;
    ASSERT_TRUE(startAgent(agent, "agent", kValues));
    ASSERT_TRUE(startAgent(silent, "silent", kValues, {"--fault", "silence"}));
    // No module timeout: Prometheus's header, less half a second, limits.
    writeConfig(
        "  if:\n    user: mrtg\n    tables:\n      - table: if-ifTable\n"
        "        columns: [ifInOctets]\n");
    ASSERT_TRUE(startExporter());
    EXPECT_EQ(valueOf(get(port_, probePath(agent, "if")).body, "zeq_up"), "1");
    agent.stop();
    HttpReply r = get(port_, probePath(agent, "if"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(valueOf(r.body, "zeq_up"), "0");
    EXPECT_NE(r.body.find("\n# error: module if: "), std::string::npos) << r.body;

    auto start = std::chrono::steady_clock::now();
    r = get(port_, probePath(silent, "if"), {"X-Prometheus-Scrape-Timeout-Seconds: 1.5"});
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(valueOf(r.body, "zeq_up"), "0");
    EXPECT_LT(seconds, 5.0) << "the 1.5 s header did not limit the scrape";
    EXPECT_NE(r.body.find("time limit"), std::string::npos) << r.body;
}

TEST_F(ExporterE2E, BadRequestsGetOneLine) {
    writeConfig(kModules);
    ASSERT_TRUE(startExporter());
    const struct {
        const char* method;
        const char* path;
        int status;
        const char* line;
    } cases[] = {
        {"GET", "/probe?module=if", 400, "no target given (target=HOST[:PORT])"},
        {"GET", "/probe?target=&module=if", 400, "no target given (target=HOST[:PORT])"},
        {"GET", "/probe?target=a:1&target=b:2&module=if", 400, "more than one target given"},
        {"GET", "/probe?target=agent7:70000&module=if", 400,
         "bad target: bad port in agent7:70000"},
        {"GET", "/probe?target=%5B::1&module=if", 400, "bad target: missing ']' in [::1"},
        {"GET", "/probe?target=::1&module=if", 400,
         "bad target: IPv6 address without brackets (write [ADDRESS]:PORT) in ::1"},
        {"GET", "/probe?target=a%00b&module=if", 400, "a query argument holds a NUL byte"},
        {"GET", "/probe?target=agent7&module=nope", 400, "unknown module 'nope'"},
        {"GET", "/probe?target=agent7", 400, "no module given (module=NAME)"},
        {"GET", "/probe?target=agent7&module=if&debug=yes", 400, "bad debug 'yes' (true or false)"},
        {"GET", "/probe?target=agent7&module=if&debug=true&debug=false", 400,
         "more than one debug given"},
        {"POST", "/probe?target=agent7&module=if", 405, "method POST not allowed on /probe"},
        {"GET", "/-/reload", 405, "reload with POST"},
        {"GET", "/nothing", 404, "not found: /nothing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        HttpReply r = http(port_, c.method, c.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, std::string(c.line) + "\n");
    }
    EXPECT_EQ(get(port_, "/-/ready").body, "Ready.\n");
    HttpReply landing = get(port_, "/");
    EXPECT_EQ(landing.status, 200);
    EXPECT_NE(landing.body.find("<form action=\"/probe\""), std::string::npos);
    EXPECT_NE(landing.body.find("<option value=\"env\">"), std::string::npos);
}

TEST_F(ExporterE2E, ReloadOnSighupAndPostKeepsOldOnError) {
    Agent agent;
    ASSERT_TRUE(startAgent(agent, "agent", kValues));
    writeConfig("  env:\n    user: mrtg\n    scalars: [env:fanSpeed]\n");
    ASSERT_TRUE(startExporter({"--log.level", "info"}));
    auto probeEnv = [&] { return get(port_, probePath(agent, "env")).body; };
    EXPECT_EQ(valueOf(probeEnv(), "zeq_env_fanSpeed"), "3200");
    EXPECT_EQ(valueOf(probeEnv(), "zeq_env_cpuLoad"), "");

    writeConfig("  env:\n    user: mrtg\n    scalars: [env:fanSpeed, env:cpuLoad]\n");
    ASSERT_EQ(kill(exporter_->pid(), SIGHUP), 0);
    EXPECT_TRUE(eventually([&] { return valueOf(probeEnv(), "zeq_env_cpuLoad") == "0.37"; }));

    writeConfig("  env2:\n    user: mrtg\n    scalars: [env:fans]\n");
    HttpReply r = http(port_, "POST", "/-/reload");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "Reloaded.\n");
    EXPECT_EQ(valueOf(get(port_, probePath(agent, "env2")).body, "zeq_env_fans"), "4");
    EXPECT_EQ(get(port_, probePath(agent, "env")).status, 400);

    // Broken: refused with its error; the configuration in use stays.
    writeConfig("  env2:\n    user: mrtg\n    scalars: [fans]\n");
    r = http(port_, "POST", "/-/reload");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "failed to reload config: " + dir_.file("exporter.yml") +
                          ":5: modules.env2.scalars[0]: expected MIB:OBJECT, as core:zivuPort: "
                          "fans\n");
    ASSERT_EQ(kill(exporter_->pid(), SIGHUP), 0);
    HttpReply m;
    EXPECT_TRUE(eventually([&] {
        m = get(port_, "/metrics");
        return valueOf(m.body, "voduzazed_exporter_config_reloads_total") == "4";
    }));
    EXPECT_EQ(valueOf(m.body, "voduzazed_exporter_config_last_reload_successful"), "0");
    EXPECT_EQ(valueOf(get(port_, probePath(agent, "env2")).body, "zeq_env_fans"), "4");

    // The module's user never changed: the one session lived through every
    // reload, although each made the TLS context again.
    EXPECT_EQ(lines(connections("agent")), 1u);

    // Its user changes: the session of the old user is closed at the reload.
    writeConfig("  env2:\n    user: cacti\n    scalars: [env:fans]\n");
    ASSERT_EQ(http(port_, "POST", "/-/reload").status, 200);
    EXPECT_EQ(valueOf(get(port_, "/metrics").body, "voduzazed_exporter_sessions_open"), "0");
    EXPECT_EQ(valueOf(get(port_, probePath(agent, "env2")).body, "zeq_env_fans"), "4");
    EXPECT_EQ(lines(connections("agent")), 2u);

    testutil::RunResult end = stopExporter();
    EXPECT_EQ(end.status, 0);
    EXPECT_NE(end.err.find("level=error msg=\"reload refused; the configuration in use stays\""),
              std::string::npos)
        << end.err;
    EXPECT_NE(end.err.find("level=info msg=\"configuration reloaded\""), std::string::npos);
}

// True when pid has ended (gone, or a zombie not yet reaped).
bool ended(pid_t pid) {
    std::string stat = testutil::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0);
}

// A loopback listener that takes no connection (close-on-exec, so that no
// exporter started later holds it): its queue completes the exporter's TCP
// connect, and the TLS handshake then waits for ever. -1 when none.
int silentListener(std::string& target, int backlog = 4) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t saLen = sizeof sa;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &saLen) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    target = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    return fd;
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

const char kSlowModule[] =
    "  if:\n    user: mrtg\n    timeout: 60s\n    tables:\n      - table: if-ifTable\n"
    "        columns: [ifInOctets]\n";

// SIGTERM while scrapes with a limit of 60 s wait in each step -- a TCP
// connect that the target's full queue never completes, a TLS handshake
// with a listener that says nothing, an answer from a silent agent -- and
// another agent's session is kept: past the 5-second grace every scrape is
// broken off and still answered, zeq_up 0 and the stop as the cause (in its
// page and in the log); the kept session is closed by the exporter with a
// TLS close notify (not by its exit); the exporter exits 0 within the grace
// and one second.
TEST_F(ExporterE2E, SigtermEndsScrapesAndClosesSessions) {
    Agent agent, silent;
    ASSERT_TRUE(startAgent(agent, "agent", kValues, {"--end-file", dir_.file("agent/ends")}));
    ASSERT_TRUE(startAgent(silent, "silent", kValues, {"--fault", "silence"}));
    writeConfig(kSlowModule);
    ASSERT_TRUE(startExporter({"--log.level", "warn"}));
    ASSERT_EQ(valueOf(get(port_, probePath(agent, "if")).body, "zeq_up"), "1");
    pid_t served = atoi(testutil::readFile(connections("agent")).c_str());
    ASSERT_GT(served, 0);
    // Made once the exporter runs, so that it holds none of their descriptors.
    FullListener full(AF_INET);
    if (!full.ok()) GTEST_SKIP() << "could not fill the listener's queue";
    std::string quietTarget;
    int quiet = silentListener(quietTarget);
    ASSERT_GE(quiet, 0);

    const struct {
        const char* step;
        std::string target;
    } cases[] = {
        {"TCP connect", "127.0.0.1:" + std::to_string(ntohs(full.port()))},
        {"TLS handshake", quietTarget},
        {"exchange", silent.target()},
    };
    std::vector<std::future<HttpReply>> inFlight;
    for (const auto& c : cases) {
        std::string path = "/probe?target=" + c.target + "&module=if";
        inFlight.push_back(std::async(std::launch::async,
                                      [this, path] { return http(port_, "GET", path, {}, 90); }));
    }
    ASSERT_TRUE(eventually([&] {
        return lines(connections("silent")) == 1 &&
               valueOf(get(port_, "/metrics").body, "voduzazed_exporter_scrapes_in_flight") == "3";
    }));
    pollfd p = {quiet, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "the handshake's connection never came";
    const int port = port_;

    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(exporter_->pid(), SIGTERM), 0);
    testutil::RunResult end = exporter_->wait(90);
    const double took = secondsSince(t0);
    exporter_.reset();
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_LT(took, 6.5) << "5 s of grace, then at most a second";
    EXPECT_GT(took, 4.5) << "the scrapes in flight were not given their grace";
    for (size_t i = 0; i < inFlight.size(); ++i) {
        SCOPED_TRACE(cases[i].step);
        ASSERT_EQ(inFlight[i].wait_for(std::chrono::seconds(5)), std::future_status::ready);
        HttpReply r = inFlight[i].get();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(valueOf(r.body, "zeq_up"), "0") << r.body;
        EXPECT_NE(r.body.find("\n# error: module if: the exporter is stopping\n"),
                  std::string::npos)
            << r.body;
    }
    EXPECT_NE(end.err.find("err=\"module if: the exporter is stopping\""), std::string::npos)
        << end.err;
    EXPECT_EQ(end.err.find("client went away"), std::string::npos) << end.err;
    // The kept session was closed by the exporter, as a session ends.
    EXPECT_TRUE(eventually([&] { return ended(served); }));
    EXPECT_EQ(testutil::readFile(dir_.file("agent/ends")),
              std::to_string(served) + " close-notify\n");
    EXPECT_EQ(lines(connections("agent")), 1u);
    // Nothing listens any more.
    EXPECT_NE(get(port, "/-/healthy").status, 200);
    close(quiet);
}

// The grace seen from below: an agent that answers each request after a
// second, SIGTERM in the middle of its scrape; the scrape ends within the
// grace and its answer is complete.
TEST_F(ExporterE2E, SigtermLetsAScrapeEndWithinTheGrace) {
    Agent slow;
    ASSERT_TRUE(startAgent(slow, "slow", kValues, {"--delay", "1000"}));
    writeConfig(kModules);
    ASSERT_TRUE(startExporter());
    auto scrape = std::async(std::launch::async,
                             [&] { return http(port_, "GET", probePath(slow, "env"), {}, 30); });
    ASSERT_TRUE(eventually([&] { return lines(connections("slow")) == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(exporter_->pid(), SIGTERM), 0);
    testutil::RunResult end = exporter_->wait(30);
    const double took = secondsSince(t0);
    exporter_.reset();
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_LT(took, 5.0);
    HttpReply r = scrape.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(valueOf(r.body, "zeq_up"), "1") << r.body;
    EXPECT_EQ(valueOf(r.body, "zeq_env_fanSpeed"), "3200") << r.body;
}

// A reload does not wait for the scrapes in flight: with one scrape in a TCP
// connect that never completes and one in a handshake that never ends (60 s
// limits both), POST /-/reload is answered and SIGHUP takes effect within
// about a second.
TEST_F(ExporterE2E, ReloadIsNotHeldUpByScrapesInFlight) {
    writeConfig(kSlowModule);
    ASSERT_TRUE(startExporter());
    FullListener full(AF_INET);
    if (!full.ok()) GTEST_SKIP() << "could not fill the listener's queue";
    std::string quietTarget;
    int quiet = silentListener(quietTarget);
    ASSERT_GE(quiet, 0);
    std::vector<std::future<HttpReply>> inFlight;
    for (const std::string& target :
         {"127.0.0.1:" + std::to_string(ntohs(full.port())), quietTarget}) {
        std::string path = "/probe?target=" + target + "&module=if";
        inFlight.push_back(std::async(std::launch::async,
                                      [this, path] { return http(port_, "GET", path, {}, 90); }));
    }
    ASSERT_TRUE(eventually([&] {
        return valueOf(get(port_, "/metrics").body, "voduzazed_exporter_scrapes_in_flight") == "2";
    }));
    pollfd p = {quiet, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "the handshake's connection never came";

    auto t0 = std::chrono::steady_clock::now();
    HttpReply r = http(port_, "POST", "/-/reload", {}, 10);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_LT(secondsSince(t0), 1.5);

    ASSERT_EQ(kill(exporter_->pid(), SIGHUP), 0);
    t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually(
        [&] {
            return valueOf(get(port_, "/metrics").body,
                           "voduzazed_exporter_config_reloads_total") == "2";
        },
        10));
    EXPECT_LT(secondsSince(t0), 1.5);
    EXPECT_EQ(valueOf(get(port_, "/metrics").body, "voduzazed_exporter_scrapes_in_flight"), "2")
        << "the scrapes ended before the reloads were checked";
    stopExporter();
    for (auto& f : inFlight) EXPECT_EQ(valueOf(f.get().body, "zeq_up"), "0");
    close(quiet);
}

// Credentials that a reload changes while a session is in use: that session
// is closed when its scrape ends, and the next scrape makes a new one with
// the new credentials -- whether the folder changed or the key in it was
// made anew.
TEST_F(ExporterE2E, CredentialsChangedWhileInUseAreNotUsedAgain) {
    Agent slow;
    ASSERT_TRUE(startAgent(slow, "slow", kValues, {"--delay", "1000"}));
    ASSERT_EQ(mkdir(dir_.file("creds2").c_str(), 0700), 0);
    ASSERT_TRUE(
        testutil::copyFile(ca_->file("lanternfield.pem"), dir_.file("creds2/lanternfield.pem")));
    const std::string module =
        "  env:\n    user: mrtg\n    timeout: 10s\n    scalars: [env:fans]\n";
    testutil::writeFile(dir_.file("exporter.yml"), "credentials: creds\nmodules:\n" + module);
    ASSERT_TRUE(startExporter());
    ASSERT_EQ(valueOf(get(port_, probePath(slow, "env")).body, "zeq_up"), "1");

    const struct {
        const char* change;
        std::function<void()> apply;
    } cases[] = {
        {"another folder",
         [&] {
             testutil::writeFile(dir_.file("exporter.yml"),
                                 "credentials: creds2\nmodules:\n" + module);
         }},
        {"the key made anew", [&] { unlink(dir_.file("creds2/voduzazed.pem").c_str()); }},
    };
    size_t handshakes = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        auto scrape = std::async(
            std::launch::async, [&] { return http(port_, "GET", probePath(slow, "env"), {}, 30); });
        // The request is out on the kept session; its answer comes after a
        // second.
        EXPECT_OR_NEXT_ROW(eventually([&] {
            return valueOf(get(port_, "/metrics").body, "voduzazed_exporter_scrapes_in_flight") ==
                   "1";
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        c.apply();
        EXPECT_EQ(http(port_, "POST", "/-/reload").status, 200);
        EXPECT_EQ(valueOf(scrape.get().body, "zeq_up"), "1");
        EXPECT_EQ(lines(connections("slow")), handshakes) << "the scrape in flight connected again";
        EXPECT_EQ(valueOf(get(port_, "/metrics").body, "voduzazed_exporter_sessions_open"), "0");
        EXPECT_EQ(valueOf(get(port_, probePath(slow, "env")).body, "zeq_up"), "1");
        ++handshakes;
        EXPECT_EQ(lines(connections("slow")), handshakes);
        EXPECT_EQ(valueOf(get(port_, "/metrics").body, "voduzazed_exporter_tls_handshakes_total"),
                  std::to_string(handshakes));
    }
}

// --session.max 2 with three agents: the third session closes the least
// recently used one, never the one used last.
TEST_F(ExporterE2E, SessionMaxClosesTheLeastRecentlyUsed) {
    Agent a, b, c;
    ASSERT_TRUE(startAgent(a, "a", kValues));
    ASSERT_TRUE(startAgent(b, "b", kValues));
    ASSERT_TRUE(startAgent(c, "c", kValues));
    writeConfig(kModules);
    ASSERT_TRUE(startExporter({"--log.level", "error", "--session.max", "2"}));
    for (Agent* x : {&a, &b, &a, &c, &a})
        EXPECT_EQ(valueOf(get(port_, probePath(*x, "if")).body, "zeq_up"), "1");
    EXPECT_EQ(lines(connections("a")), 1u);
    EXPECT_EQ(lines(connections("b")), 1u);
    EXPECT_EQ(lines(connections("c")), 1u);
    HttpReply m = get(port_, "/metrics");
    EXPECT_EQ(valueOf(m.body, "voduzazed_exporter_sessions_open"), "2");
    EXPECT_EQ(valueOf(m.body, "voduzazed_exporter_sessions_evicted_total"), "1");
    // b's session was the one closed: it is made again, and c's goes now.
    EXPECT_EQ(valueOf(get(port_, probePath(b, "if")).body, "zeq_up"), "1");
    EXPECT_EQ(lines(connections("b")), 2u);
    EXPECT_EQ(valueOf(get(port_, probePath(a, "if")).body, "zeq_up"), "1");
    EXPECT_EQ(lines(connections("a")), 1u);
    m = get(port_, "/metrics");
    EXPECT_EQ(valueOf(m.body, "voduzazed_exporter_sessions_open"), "2");
    EXPECT_EQ(valueOf(m.body, "voduzazed_exporter_sessions_evicted_total"), "2");
}

// One stand-in in its one-process mode keeps a session per user for a
// thousand users of one exporter (the sanitizer build: fewer): every probe
// is answered, and a second round of probes makes no session again.
TEST_F(ExporterE2E, AThousandKeptSessionsOnOneStandIn) {
#ifdef __SANITIZE_ADDRESS__
    constexpr int kUsers = 250;
#else
    constexpr int kUsers = 1000;
#endif
    Agent agent;
    ASSERT_TRUE(startAgent(agent, "agent", kValues, {"--one-process"}));
    std::string modules;
    for (int i = 0; i < kUsers; ++i)
        modules += "  m" + std::to_string(i) + ":\n    user: u" + std::to_string(i) +
                   "\n    timeout: 20s\n    scalars: [env:temperature]\n";
    writeConfig(modules);
    ASSERT_TRUE(startExporter({"--log.level", "error", "--session.max", "5000"}));
    const auto began = std::chrono::steady_clock::now();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Four clients at once, each taking every fourth module.
        std::vector<std::future<int>> clients;
        for (int c = 0; c < 4; ++c)
            clients.push_back(std::async(std::launch::async, [&, c] {
                int up = 0;
                for (int i = c; i < kUsers; i += 4) {
                    if (std::chrono::steady_clock::now() - began > std::chrono::seconds(100)) break;
                    HttpReply r = get(port_, probePath(agent, "m" + std::to_string(i)));
                    up += valueOf(r.body, "zeq_up") == "1";
                }
                return up;
            }));
        int up = 0;
        for (auto& f : clients) up += f.get();
        EXPECT_EQ(up, kUsers);
        HttpReply m = get(port_, "/metrics");
        EXPECT_EQ(valueOf(m.body, "voduzazed_exporter_sessions_open"), std::to_string(kUsers));
        EXPECT_EQ(valueOf(m.body, "voduzazed_exporter_tls_handshakes_total"),
                  std::to_string(kUsers));
    }
    EXPECT_EQ(lines(connections("agent")), static_cast<size_t>(kUsers));
}

// --web.max-requests 2: while two scrapes of a silent agent hold the slots,
// a third probe gets 503 and one line at once; /metrics is still answered
// and counts it; once the slots are free, probes are answered again.
TEST_F(ExporterE2E, MaxRequestsRefusesBeyondTheLimit) {
    Agent silent, good;
    ASSERT_TRUE(startAgent(silent, "silent", kValues, {"--fault", "silence"}));
    ASSERT_TRUE(startAgent(good, "good", kValues));
    writeConfig(
        "  if:\n    user: mrtg\n    timeout: 4s\n    tables:\n      - table: if-ifTable\n"
        "        columns: [ifInOctets]\n");
    ASSERT_TRUE(startExporter({"--log.level", "error", "--web.max-requests", "2"}));
    std::vector<std::future<HttpReply>> slow;
    for (int i = 0; i < 2; ++i)
        slow.push_back(
            std::async(std::launch::async, [&] { return get(port_, probePath(silent, "if")); }));
    ASSERT_TRUE(eventually([&] {
        return valueOf(get(port_, "/metrics").body, "voduzazed_exporter_scrapes_in_flight") == "2";
    }));
    HttpReply r = get(port_, probePath(good, "if"));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "too many scrapes at once: 2 in flight (--web.max-requests)\n");
    EXPECT_EQ(lines(connections("good")), 0u) << "a refused probe connected";
    HttpReply m = get(port_, "/metrics");
    EXPECT_EQ(valueOf(m.body, "voduzazed_exporter_requests_refused_total"), "1");
    for (auto& f : slow) EXPECT_EQ(valueOf(f.get().body, "zeq_up"), "0");
    r = get(port_, probePath(good, "if"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(valueOf(r.body, "zeq_up"), "1");
    EXPECT_EQ(valueOf(get(port_, "/metrics").body, "voduzazed_exporter_scrapes_in_flight"), "0");
}

// Open descriptors and threads of pid, from /proc.
int openFds(pid_t pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}
int threads(pid_t pid) {
    std::string status = testutil::readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("Threads:");
    return at == std::string::npos ? -1 : atoi(status.c_str() + at + 8);
}

// Agents that fail in each way: every scrape ends with the right zeq_up, and
// afterwards the exporter holds no thread, descriptor or session more than
// the sessions still kept.
TEST_F(ExporterE2E, FaultsLeaveNoThreadDescriptorOrSession) {
    writeConfig(
        "  if:\n    user: mrtg\n    timeout: 2s\n    tables:\n      - table: if-ifTable\n"
        "        columns: [ifInOctets]\n");
    ASSERT_TRUE(startExporter());
    const pid_t pid = exporter_->pid();
    get(port_, "/metrics");
    // Taken once a request has been served (its thread may linger at this
    // moment, so the counts at the end are at most these).
    const int baseFds = openFds(pid), baseThreads = threads(pid);
    ASSERT_GT(baseFds, 0);
    ASSERT_GT(baseThreads, 0);

    const struct {
        const char* fault;
        const char* up;
    } cases[] = {
        {"silence", "0"},     {"not-xml", "0"},         {"close-in-body", "0"},
        {"length-huge", "0"}, {"trap-then-close", "0"},
    };
    std::vector<std::unique_ptr<Agent>> agents;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        agents.push_back(std::make_unique<Agent>());
        if (!startAgent(*agents.back(), c.fault, kValues, {"--fault", c.fault})) {
            ADD_FAILURE() << "the agent did not start";
            continue;
        }
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(valueOf(get(port_, probePath(*agents.back(), "if")).body, "zeq_up"), c.up);
    }

    // The agent's serving process killed in the middle of a scrape: that
    // scrape is down, and the next one connects again.
    Agent killed;
    ASSERT_TRUE(startAgent(killed, "killed", kValues, {"--fault", "silence"}));
    auto waiting =
        std::async(std::launch::async, [&] { return get(port_, probePath(killed, "if")); });
    ASSERT_TRUE(eventually([&] { return lines(connections("killed")) == 1; }));
    pid_t served = atoi(testutil::readFile(connections("killed")).c_str());
    ASSERT_GT(served, 0);
    ASSERT_EQ(kill(served, SIGKILL), 0);
    EXPECT_EQ(valueOf(waiting.get().body, "zeq_up"), "0");
    EXPECT_EQ(valueOf(get(port_, probePath(killed, "if")).body, "zeq_up"), "0");
    EXPECT_EQ(lines(connections("killed")), 2u);

    // No session is kept; every HTTP thread has ended.
    HttpReply m;
    EXPECT_TRUE(eventually([&] {
        m = get(port_, "/metrics");
        return valueOf(m.body, "voduzazed_exporter_sessions_open") == "0" &&
               threads(pid) <= baseThreads && openFds(pid) <= baseFds;
    })) << m.body
        << "threads " << threads(pid) << " (" << baseThreads << " at start), descriptors "
        << openFds(pid) << " (" << baseFds << ")";
    testutil::RunResult end = stopExporter();
    EXPECT_EQ(end.status, 0);
}

TEST_F(ExporterE2E, ConfigCheckAndStartFailures) {
    writeConfig(kModules);
    testutil::RunResult ok = testutil::run(
        {EXPORTER_BIN, "--config.check", "--config.file", "exporter.yml"}, dir_.path());
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "exporter.yml: fine (2 modules)\n");
    testutil::writeFile(dir_.file("bad.yml"), "modules:\n  if:\n    user: \"\"\n");
    testutil::RunResult bad =
        testutil::run({EXPORTER_BIN, "--config.check", "--config.file", "bad.yml"}, dir_.path());
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err,
              "voduzazed-exporter: bad.yml:3: modules.if.user: a user name of 1 to 15 "
              "characters\n");
    // No CA file in the credentials folder: no start, one reason.
    testutil::writeFile(dir_.file("nocreds.yml"),
                        std::string("credentials: .\nmodules:\n") + kModules);
    testutil::RunResult noCreds = testutil::run(
        {EXPORTER_BIN, "--config.file", "nocreds.yml", "--web.listen-address", "127.0.0.1:0"},
        dir_.path(), 30);
    EXPECT_EQ(noCreds.status, 1);
    EXPECT_NE(noCreds.err.find("level=error msg=\"cannot start\" err=\"no usable credentials in " +
                               dir_.path()),
              std::string::npos)
        << noCreds.err;
}

// A module's limit on one answer (max_answer): an agent whose answers are
// one byte under it or exactly that long is served; one byte more is
// refused from the header alone, the scrape is down, and the page and the
// log say both sizes.
TEST_F(ExporterE2E, AnswerAtTheLimitServedOneByteMoreRefused) {
    constexpr long long kLimit = 1LL << 20;
    writeConfig(
        "  if:\n    user: mrtg\n    timeout: 8s\n    max_answer: 1024KiB\n    tables:\n"
        "      - table: if-ifTable\n        columns: [ifInOctets]\n        labels: [ifDescr]\n");
    ASSERT_TRUE(startExporter({"--log.level", "warn"}));
    const std::string tooLarge = "a message of " + std::to_string(kLimit + 1) +
                                 " bytes, larger than the limit of " + std::to_string(kLimit) +
                                 " bytes";
    const struct {
        const char* name;
        long long size;
        const char* up;
    } cases[] = {
        {"under", kLimit - 1, "1"},
        {"at", kLimit, "1"},
        {"over", kLimit + 1, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Agent agent;
        if (!startAgent(agent, c.name,
                        "if:ifDescr,1 displayString eth0\nif:ifInOctets,1 counter 11\n",
                        {"--answer-size", std::to_string(c.size)})) {
            ADD_FAILURE() << "the agent did not start";
            continue;
        }
        HttpReply r = get(port_, probePath(agent, "if"));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(valueOf(r.body, "zeq_up"), c.up) << r.body.substr(0, 2000);
        EXPECT_EQ(valueOf(r.body, "zeq_if_ifInOctets_total{key=\"1\",ifDescr=\"eth0\"}"),
                  std::string(c.up) == "1" ? "11" : "")
            << r.body.substr(0, 2000);
        EXPECT_EQ(r.body.find(tooLarge) != std::string::npos, std::string(c.up) == "0")
            << r.body.substr(0, 2000);
        agent.stop();
    }
    testutil::RunResult end = stopExporter();
    EXPECT_EQ(end.status, 0) << end.err;
    // In the log, once: the scrape's failure with its cause.
    size_t at = end.err.find(tooLarge);
    ASSERT_NE(at, std::string::npos) << end.err;
    size_t lineStart = end.err.rfind('\n', at);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    std::string line = end.err.substr(lineStart, end.err.find('\n', at) - lineStart);
    EXPECT_NE(line.find("scrape failed"), std::string::npos) << line;
    EXPECT_EQ(end.err.find("message of " + std::to_string(kLimit) + " bytes"), std::string::npos)
        << end.err;
}

// What the libraries say while a scrape runs (here the session refusing an
// answer over the module's limit) is a line of the exporter's log, in its
// format, naming the target and module; nothing reaches standard error raw.
TEST_F(ExporterE2E, LibraryDiagnosticsAreLogLinesWithTargetAndModule) {
    writeConfig(
        "  if:\n    user: mrtg\n    timeout: 8s\n    max_answer: 1KiB\n    tables:\n"
        "      - table: if-ifTable\n        columns: [ifInOctets]\n");
    Agent agent;
    ASSERT_TRUE(
        startAgent(agent, "agent", "if:ifInOctets,1 counter 11\n", {"--answer-size", "1025"}));
    const std::string said =
        "zeqRecvMessage: message of 1025 bytes refused, larger than the limit of 1024 bytes";
    const struct {
        const char* format;
        const char* lineStart;
        const char* lineEnd;
        std::string context;
    } cases[] = {
        {"logfmt", "ts=", "", " target=" + agent.target() + " module=if"},
        {"json", "{\"ts\":", "}", ",\"target\":\"" + agent.target() + "\",\"module\":\"if\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        ASSERT_TRUE(startExporter({"--log.level", "warn", "--log.format", c.format}));
        EXPECT_EQ(valueOf(get(port_, probePath(agent, "if")).body, "zeq_up"), "0");
        testutil::RunResult end = stopExporter();
        EXPECT_EQ(end.status, 0) << end.err;
        std::istringstream lines(end.err);
        std::string line;
        int found = 0;
        for (int n = 0; std::getline(lines, line) && n < 1000; ++n) {
            EXPECT_EQ(line.rfind(c.lineStart, 0), 0u) << "a raw line: " << line;
            EXPECT_TRUE(
                line.size() >= strlen(c.lineEnd) &&
                line.compare(line.size() - strlen(c.lineEnd), std::string::npos, c.lineEnd) == 0)
                << line;
            if (line.find(said) == std::string::npos) continue;
            ++found;
            EXPECT_NE(
                line.find("level" + std::string(c.lineStart[0] == '{' ? "\":\"" : "=") + "warn"),
                std::string::npos)
                << line;
            EXPECT_NE(line.find(c.context), std::string::npos) << line;
        }
        EXPECT_EQ(found, 1) << end.err;
    }
}

// /probe and /metrics in gzip when the request takes it (as Prometheus
// always asks), and plain when it does not or gives gzip a weight of 0; the
// compressed page is the plain one. Samples that change from one request to
// the next (durations, counts of requests) are compared by name.
TEST_F(ExporterE2E, GzipForProbeAndMetrics) {
    Agent agent;
    ASSERT_TRUE(startAgent(agent, "agent", kValues));
    writeConfig(kModules);
    ASSERT_TRUE(startExporter());
    auto names = [](const std::string& text) {
        std::set<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            out.insert(line[0] == '#' ? line : line.substr(0, line.rfind(' ')));
        return out;
    };
    auto hasHeader = [](const HttpReply& r, const std::string& h) {
        return r.head.find("\r\n" + h + "\r\n") != std::string::npos;
    };
    for (const std::string& path : {probePath(agent, "if"), std::string("/metrics")}) {
        SCOPED_TRACE(path);
        const HttpReply plain = get(port_, path);
        ASSERT_EQ(plain.status, 200);
        EXPECT_FALSE(hasHeader(plain, "Content-Encoding: gzip")) << plain.head;
        EXPECT_NE(plain.body.find("# TYPE "), std::string::npos) << plain.body;
        const HttpReply packed = get(port_, path, {"Accept-Encoding: gzip"});
        ASSERT_EQ(packed.status, 200);
        EXPECT_TRUE(hasHeader(packed, "Content-Encoding: gzip")) << packed.head;
        EXPECT_TRUE(hasHeader(packed, "Vary: Accept-Encoding")) << packed.head;
        const std::string unpacked = testutil::gunzip(packed.body);
        EXPECT_EQ(names(unpacked), names(plain.body)) << unpacked;
        if (path != "/metrics") {
            EXPECT_EQ(withoutDuration(unpacked), withoutDuration(plain.body));
            EXPECT_EQ(valueOf(unpacked, "zeq_up"), "1") << unpacked;
        }
        for (const char* refused : {"Accept-Encoding: gzip;q=0", "Accept-Encoding: identity"}) {
            SCOPED_TRACE(refused);
            const HttpReply r = get(port_, path, {refused});
            EXPECT_FALSE(hasHeader(r, "Content-Encoding: gzip")) << r.head;
            EXPECT_EQ(names(r.body), names(plain.body)) << r.body;
        }
    }
}

// The bound on answer bytes all scrapes hold at once: an agent that
// announces 1 MiB and stalls holds that much; a scrape beside it whose
// answer would pass the bound waits, and at its deadline reads down with
// the cause; once the stalled scrape ends, the same scrape is served and
// nothing stays held. An answer larger than the whole bound is refused at
// once.
TEST_F(ExporterE2E, AnswerBytesBoundWaitsThenSaysWhy) {
    writeConfig(
        "  slow:\n    user: mrtg\n    timeout: 6s\n    tables:\n"
        "      - table: if-ifTable\n        columns: [ifInOctets]\n"
        "  if:\n    user: mrtg\n    timeout: 2s\n    tables:\n"
        "      - table: if-ifTable\n        columns: [ifInOctets]\n");
    const std::string values = "if:ifInOctets,1 counter 11\n";
    Agent stalled, padded, huge;
    ASSERT_TRUE(startAgent(stalled, "stalled", values, {"--fault", "stall-in-body"}));
    ASSERT_TRUE(startAgent(padded, "padded", values, {"--answer-size", "700000"}));
    ASSERT_TRUE(startAgent(huge, "huge", values, {"--answer-size", "1600000"}));
    ASSERT_TRUE(startExporter({"--log.level", "error", "--scrape.max-answer-bytes", "1536KiB"}));
    auto held = [&] {
        return valueOf(get(port_, "/metrics").body, "voduzazed_exporter_answer_bytes_held");
    };
    EXPECT_EQ(valueOf(get(port_, "/metrics").body, "voduzazed_exporter_answer_bytes_limit"),
              "1572864");

    auto slow =
        std::async(std::launch::async, [&] { return get(port_, probePath(stalled, "slow")); });
    ASSERT_TRUE(eventually([&] { return held() == "1048576"; }, 5)) << held();
    const auto t0 = std::chrono::steady_clock::now();
    HttpReply waited = get(port_, probePath(padded, "if"));
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(valueOf(waited.body, "zeq_up"), "0") << waited.body;
    EXPECT_NE(waited.body.find("no room for an answer of 700000 bytes within the scrape's time "
                               "limit: 1048576 bytes of 1572864 bytes held by other scrapes "
                               "(--scrape.max-answer-bytes)"),
              std::string::npos)
        << waited.body;
    EXPECT_GT(took, 1.0) << "did not wait";
    EXPECT_LT(took, 4.0) << "waited past its deadline";
    EXPECT_EQ(valueOf(slow.get().body, "zeq_up"), "0");

    EXPECT_EQ(held(), "0");
    HttpReply served = get(port_, probePath(padded, "if"));
    EXPECT_EQ(valueOf(served.body, "zeq_if_ifInOctets_total{key=\"1\"}"), "11") << served.body;
    EXPECT_EQ(held(), "0") << "an answer's bytes stayed held after its scrape";

    const auto t1 = std::chrono::steady_clock::now();
    HttpReply tooLarge = get(port_, probePath(huge, "if"));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count(), 1.5);
    EXPECT_NE(tooLarge.body.find("an answer of 1600000 bytes is more than the 1572864 bytes all "
                                 "scrapes may hold at once"),
              std::string::npos)
        << tooLarge.body;
}

// An answer with an error status, read one variable at a time: the page
// names the variable the error index points at, and nothing of that answer
// becomes a series.
TEST_F(ExporterE2E, ErrorStatusNamesTheVariableAndGivesNoSeries) {
    writeConfig(
        "  env:\n    user: mrtg\n    scalars: [env:fans, env:nosuch]\n"
        "  tab:\n    user: mrtg\n    tables:\n      - table: if-ifTable\n"
        "        columns: [nosuch, ifInOctets]\n"
        "  col:\n    user: mrtg\n    tables:\n      - table: if-ifTable\n"
        "        columns: [ifInOctets]\n        labels: [ifAlias]\n");
    ASSERT_TRUE(startExporter());
    Agent agent;
    ASSERT_TRUE(startAgent(agent, "a",
                           "env:fans unsignedInteger 4\nif:ifInOctets,1 counter 11\n"
                           "if:ifInOctets,2 counter 12\nif:ifAlias,1 displayString up\n"));
    const struct {
        const char* module;
        const char* error;
    } cases[] = {
        {"env", "# error: module env: the agent answered noSuchName for env:nosuch (variable 2)"},
        {"tab",
         "# error: module tab: if-ifTable: the agent answered noSuchName for if:nosuch "
         "(variable 1)"},
        // Row 2 has no alias: the agent refuses the select by its second column.
        {"col", "# error: module col: if-ifTable: the agent answered noSuchName for if:ifAlias "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.module);
        HttpReply r = get(port_, probePath(agent, c.module));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(valueOf(r.body, "zeq_up"), "0") << r.body;
        EXPECT_NE(r.body.find(c.error), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find("zeq_env_fans"), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find("zeq_if_"), std::string::npos) << r.body;
    }
    agent.stop();
}

// A 20,000-row table of three columns (about 9.5 MB, past the old fixed
// limit of 4 MiB, within the default max_answer), its rows decoded as they
// arrive: the scrape is up and every row has its own values and label.
TEST_F(ExporterE2E, TwentyThousandRowTableEveryRowRight) {
#if defined(__SANITIZE_ADDRESS__)
    constexpr int kRows = 2000;  // the same path, at the checked build's speed
#else
    constexpr int kRows = 20000;
#endif
    std::string values = "core:sysDescr displayString big switch\n";
    values.reserve(static_cast<size_t>(kRows) * 100);
    // Row k: in 3k+1, out 7k, description "port-k"; the keys are not in
    // numeric order so that a row cannot be matched by its position.
    for (int i = 0; i < kRows; ++i) {
        int k = (i * 7919) % kRows + 1;
        std::string key = std::to_string(k);
        values += "if:ifDescr," + key + " displayString port-" + key + "\n";
        values += "if:ifInOctets," + key + " counter " + std::to_string(3LL * k + 1) + "\n";
        values += "if:ifOutOctets," + key + " counter " + std::to_string(7LL * k) + "\n";
    }
    writeConfig(
        "  if:\n    user: mrtg\n    timeout: 50s\n    tables:\n      - table: if-ifTable\n"
        "        columns: [ifInOctets, ifOutOctets]\n        labels: [ifDescr]\n");
    ASSERT_TRUE(startExporter());
    Agent agent;
    ASSERT_TRUE(startAgent(agent, "big", values));
    HttpReply r = http(port_, "GET", probePath(agent, "if"), {}, 60);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(valueOf(r.body, "zeq_up"), "1") << r.body.substr(0, 2000);
    std::set<std::string> got = samples(r.body);
    int wrong = 0;
    for (int k = 1; k <= kRows && wrong < 5; ++k) {
        std::string labels =
            "{key=\"" + std::to_string(k) + "\",ifDescr=\"port-" + std::to_string(k) + "\"} ";
        for (const std::string& want :
             {"zeq_if_ifInOctets_total" + labels + std::to_string(3LL * k + 1),
              "zeq_if_ifOutOctets_total" + labels + std::to_string(7LL * k)})
            if (!got.count(want)) {
                ++wrong;
                ADD_FAILURE() << "missing: " << want;
            }
    }
    // Nothing else: the two families' rows, zeq_up, the duration, the time
    // limit, the agent's description and its certificate's end.
    EXPECT_EQ(got.size(), 2u * kRows + 5) << r.body.substr(0, 2000);
    EXPECT_EQ(r.body.find("# error"), std::string::npos) << r.body.substr(0, 2000);
    EXPECT_EQ(r.body.find("# note"), std::string::npos) << r.body.substr(0, 2000);
    agent.stop();
}

// Agents that send an unasked Trap before the first answer of every
// connection, their serving process ended after each scrape so that the
// next one meets a Trap again: every scrape passes it by (and says so) and
// gives the agent's values, and the exporter ends cleanly. Built with the
// leak checker, a clean end also means every message passed by was released.
TEST_F(ExporterE2E, TrapsPassedByAreReleased) {
    writeConfig(
        "  if:\n    user: mrtg\n    timeout: 4s\n    tables:\n      - table: if-ifTable\n"
        "        columns: [ifInOctets]\n        labels: [ifDescr]\n");
    ASSERT_TRUE(startExporter());
    for (const char* fault : {"trap-first", "trap-numbers-first"}) {
        SCOPED_TRACE(fault);
        Agent agent;
        if (!startAgent(agent, fault,
                        "if:ifDescr,1 displayString eth0\nif:ifInOctets,1 counter 11\n",
                        {"--fault", fault})) {
            ADD_FAILURE() << "the agent did not start";
            continue;
        }
        for (size_t round = 1; round <= 3; ++round) {
            SCOPED_TRACE(round);
            HttpReply r = get(port_, probePath(agent, "if"));
            EXPECT_EQ(valueOf(r.body, "zeq_up"), "1") << r.body;
            EXPECT_EQ(valueOf(r.body, "zeq_if_ifInOctets_total{key=\"1\",ifDescr=\"eth0\"}"), "11")
                << r.body;
            EXPECT_NE(r.body.find("\n# note: skipped 1 unasked message(s) before the answer, "
                                  "the last a Trap\n"),
                      std::string::npos)
                << r.body;
            // The process serving this connection is the last one listed.
            if (lines(connections(fault)) != round) {
                ADD_FAILURE() << "connections: " << testutil::readFile(connections(fault));
                break;
            }
            std::string list = testutil::readFile(connections(fault));
            size_t before = list.rfind('\n', list.size() - 2);
            pid_t served = atoi(list.c_str() + (before == std::string::npos ? 0 : before + 1));
            if (served <= 0 || kill(served, SIGKILL) != 0) {
                ADD_FAILURE() << "cannot end the serving process: " << list;
                break;
            }
            EXPECT_TRUE(eventually([&] { return kill(served, 0) != 0; }));
        }
    }
    testutil::RunResult end = stopExporter();
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(end.err.find("LeakSanitizer"), std::string::npos) << end.err;
}

// --config.check looks into the credentials folder the start would use (the
// flag's, else the configuration's from its own folder): without a CA file
// holding a certificate and a key there, it fails as the start would.
TEST_F(ExporterE2E, ConfigCheckLooksAtTheCredentialsFolder) {
    writeConfig(kModules);  // credentials: creds, which holds lanternfield.pem
    mkdir(dir_.file("empty").c_str(), 0700);
    mkdir(dir_.file("sub").c_str(), 0700);
    mkdir(dir_.file("sub/creds").c_str(), 0700);
    mkdir(dir_.file("certonly").c_str(), 0700);
    mkdir(dir_.file("keyonly").c_str(), 0700);
    const std::string ca = testutil::readFile(ca_->file("lanternfield.pem"));
    const size_t key = ca.find("-----BEGIN ENCRYPTED PRIVATE KEY-----");
    ASSERT_NE(key, std::string::npos);
    testutil::writeFile(dir_.file("certonly/lanternfield.pem"), ca.substr(0, key));
    testutil::writeFile(dir_.file("keyonly/lanternfield.pem"), ca.substr(key));
    mkdir(dir_.file("afolder").c_str(), 0700);
    mkdir(dir_.file("afolder/lanternfield.pem").c_str(), 0700);
    // The configuration in sub/ names creds: sub/creds, which is empty.
    testutil::writeFile(dir_.file("sub/exporter.yml"),
                        std::string("credentials: creds\nmodules:\n") + kModules);
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err;  // the start of standard error
    } cases[] = {
        {"the configuration's folder", {}, 0, ""},
        {"the flag's folder", {"--credentials", "creds"}, 0, ""},
        {"no CA file",
         {"--credentials", "empty"},
         1,
         "voduzazed-exporter: credentials folder: " + dir_.file("empty/lanternfield.pem") +
             ": No such file or directory\n"},
        {"no folder",
         {"--credentials", "nowhere"},
         1,
         "voduzazed-exporter: credentials folder: " + dir_.file("nowhere/lanternfield.pem") +
             ": No such file or directory\n"},
        {"relative to the configuration's folder",
         {"--config.file", "sub/exporter.yml"},
         1,
         "voduzazed-exporter: credentials folder: " + dir_.file("sub/creds/lanternfield.pem")},
        {"a certificate without its key",
         {"--credentials", "certonly"},
         1,
         "voduzazed-exporter: credentials folder: " + dir_.file("certonly/lanternfield.pem") +
             ": holds no private key"},
        {"a key without its certificate",
         {"--credentials", "keyonly"},
         1,
         "voduzazed-exporter: credentials folder: " + dir_.file("keyonly/lanternfield.pem") +
             ": holds no certificate"},
        {"a folder by the CA file's name",
         {"--credentials", "afolder"},
         1,
         "voduzazed-exporter: credentials folder: " + dir_.file("afolder/lanternfield.pem") +
             ": not a file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {EXPORTER_BIN, "--config.check"};
        if (std::find(c.args.begin(), c.args.end(), "--config.file") == c.args.end())
            argv.insert(argv.end(), {"--config.file", "exporter.yml"});
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        testutil::RunResult r = testutil::run(argv, dir_.path());
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.err, "");
            EXPECT_NE(r.out.find(": fine (2 modules)"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(r.out, "");
        }
    }
}

namespace {

// The end of the first certificate in file, in seconds since the epoch, as
// the openssl command reads it; -1 when it cannot.
long long certEnd(const std::string& file) {
    testutil::RunResult r = testutil::run(
        {"/bin/sh", "-c",
         "date -u -d \"$(openssl x509 -enddate -noout -in \"$1\" | cut -d= -f2)\" +%s", "sh",
         file});
    if (r.status != 0 || r.out.empty()) return -1;
    return std::stoll(r.out);
}

}  // namespace

// The agent's certificate's end comes with every probe, read from the
// certificate the agent showed (here one of 20 days, unlike every other
// certificate around); /metrics has the exporter's own certificate's and its
// CA's, each from its own file.
TEST_F(ExporterE2E, CertificateEndsInProbeAndMetrics) {
    const std::string caPem = ca_->file("lanternfield.pem");
    const std::string key = ca_->file("agent-key.pem"), cert = dir_.file("short-cert.pem");
    testutil::RunResult made = testutil::run(
        {"/bin/sh", "-c",
         "openssl req -new -key \"$1\" -subj /CN=localhost | openssl x509 -req -CA \"$2\" "
         "-CAkey \"$2\" -passin \"pass:lamplight gathering, stacking the bellows\" -days 20 "
         "-set_serial 77 -out \"$3\"",
         "sh", key, caPem, cert});
    ASSERT_EQ(made.status, 0) << made.err;
    const long long agentEnd = certEnd(cert), caEnd = certEnd(caPem);
    ASSERT_GT(agentEnd, 0);
    ASSERT_GT(caEnd, 0);
    ASSERT_LT(agentEnd, static_cast<long long>(time(nullptr)) + 21 * 86400);
    // The exporter's certificate is made at its start for ten years: let it
    // end at least a second after the CA's, so that the two cannot be told
    // apart by accident.
    for (int i = 0; i < 30 && time(nullptr) + 315360000LL <= caEnd + 1; ++i) usleep(100 * 1000);

    Agent agent;
    ASSERT_TRUE(startAgent(agent, "agent", kValues, {"--cert", cert}));
    writeConfig(kModules);
    ASSERT_TRUE(startExporter());
    const std::string series = "zeq_tls_agent_cert_expiry_timestamp_seconds";
    // From the handshake, and from the kept session on the next scrape.
    for (int scrape = 0; scrape < 2; ++scrape) {
        SCOPED_TRACE(scrape);
        HttpReply r = get(port_, probePath(agent, "if,env"));
        EXPECT_EQ(valueOf(r.body, "zeq_up"), "1") << r.body;
        EXPECT_EQ(valueOf(r.body, series), std::to_string(agentEnd)) << r.body;
    }
    EXPECT_EQ(lines(connections("agent")), 1u);

    const long long clientEnd = certEnd(dir_.file("creds/voduzazed.pem"));
    ASSERT_GT(clientEnd, caEnd);
    HttpReply m = get(port_, "/metrics");
    const std::string family = "voduzazed_exporter_cert_expiry_timestamp_seconds";
    EXPECT_EQ(valueOf(m.body, family + "{cert=\"client\"}"), std::to_string(clientEnd)) << m.body;
    EXPECT_EQ(valueOf(m.body, family + "{cert=\"ca\"}"), std::to_string(caEnd)) << m.body;

    // An agent that cannot be reached has no certificate to tell of.
    agent.stop();
    HttpReply down = get(port_, probePath(agent, "if"));
    EXPECT_EQ(valueOf(down.body, "zeq_up"), "0");
    EXPECT_EQ(valueOf(down.body, series), "") << down.body;
}

// The exporter's own metrics where --web.telemetry-path says, and nowhere
// else; with --log.format json every line the exporter writes, from start
// to stop, is one JSON object beginning with ts, level and msg.
TEST_F(ExporterE2E, TelemetryPathAndJsonLog) {
    if (!testutil::exists("/usr/bin/jq")) GTEST_SKIP() << "jq not installed";
    Agent agent;
    ASSERT_TRUE(startAgent(agent, "agent", kValues));
    writeConfig(kModules);
    ASSERT_TRUE(startExporter(
        {"--log.level", "debug", "--log.format", "json", "--web.telemetry-path", "/own/metrics"}));
    HttpReply own = get(port_, "/own/metrics");
    EXPECT_EQ(own.status, 200);
    EXPECT_NE(own.body.find("voduzazed_exporter_build_info{"), std::string::npos) << own.body;
    EXPECT_EQ(get(port_, "/metrics").status, 404);
    EXPECT_NE(get(port_, "/").body.find("<a href=\"/own/metrics\">"), std::string::npos);
    // Lines of several kinds: a reload, a refused one, a failed scrape, the
    // stop.
    EXPECT_EQ(valueOf(get(port_, probePath(agent, "if")).body, "zeq_up"), "1");
    EXPECT_EQ(http(port_, "POST", "/-/reload").status, 200);
    testutil::writeFile(dir_.file("exporter.yml"), "modules: [\n");
    EXPECT_EQ(http(port_, "POST", "/-/reload").status, 500);
    agent.stop();
    EXPECT_EQ(valueOf(get(port_, probePath(agent, "if")).body, "zeq_up"), "0");
    testutil::RunResult end = stopExporter();
    EXPECT_EQ(end.status, 0);
    testutil::writeFile(dir_.file("log.json"), end.err);
    // Each line on its own: a line that is no JSON fails fromjson.
    testutil::RunResult check = testutil::run(
        {"/usr/bin/jq", "-Rne",
         "[inputs | fromjson | type == \"object\" and (keys_unsorted[0:3] == "
         "[\"ts\", \"level\", \"msg\"]) and (.ts | test(\"^[0-9-]{10}T[0-9:.]{12}Z$\"))] | "
         "length > 0 and all",
         dir_.file("log.json")});
    EXPECT_EQ(check.status, 0) << check.out << check.err << end.err;
    for (const char* msg :
         {"\"msg\":\"listening\"", "\"msg\":\"configuration reloaded\"",
          "\"level\":\"error\",\"msg\":\"reload refused; the configuration in use stays\"",
          "\"msg\":\"scrape failed\"", "\"msg\":\"stopping\""}) {
        EXPECT_NE(end.err.find(msg), std::string::npos) << msg << "\n" << end.err;
    }
}

}  // namespace

// Filters and every override against the stand-in: rows kept and dropped by
// one filter and by two, a renamed, an ignored, an enumerated, a scaled
// object and a number read out of a text; a filter on a column the agent
// does not have leaves the table out with a note, never every row in.
TEST_F(ExporterE2E, FiltersAndOverridesShapeTheProbe) {
    Agent agent;
    ASSERT_TRUE(startAgent(agent, "agent",
                           "if:ifDescr,1 displayString eth0\n"
                           "if:ifAdminStatus,1 integer 1\nif:ifType,1 integer 6\n"
                           "if:ifOperStatus,1 integer 1\nif:ifInOctets,1 counter 100\n"
                           "if:ifOutOctets,1 counter 101\n"
                           "if:ifDescr,2 displayString eth1\n"
                           "if:ifAdminStatus,2 integer 2\nif:ifType,2 integer 6\n"
                           "if:ifOperStatus,2 integer 2\nif:ifInOctets,2 counter 200\n"
                           "if:ifOutOctets,2 counter 201\n"
                           "if:ifDescr,3 displayString lo\n"
                           "if:ifAdminStatus,3 integer 1\nif:ifType,3 integer 24\n"
                           "if:ifOperStatus,3 integer 3\nif:ifInOctets,3 counter 300\n"
                           "if:ifOutOctets,3 counter 301\n"
                           "env:status displayString ok temp=21.5C\n"
                           "env:load gauge 250\n"));
    const std::string overrides =
        "    overrides:\n"
        "      ifOutOctets: {ignore: true}\n"
        "      ifInOctets: {name: zeq_if_in_octets}\n"
        "      ifOperStatus:\n        type: enum\n        values: {1: up, 2: down, 3: testing}\n";
    const std::string table =
        "    tables:\n      - table: if-ifTable\n"
        "        columns: [ifInOctets, ifOutOctets, ifOperStatus]\n        labels: [ifDescr]\n";
    writeConfig("  one:\n    user: mrtg\n" + table +
                "        filters:\n          - {column: ifAdminStatus, values: ['1']}\n" +
                overrides + "  two:\n    user: mrtg\n" + table +
                "        filters:\n          - {column: ifAdminStatus, values: ['1']}\n"
                "          - {column: ifType, values: ['6', '117']}\n" +
                overrides + "  nocol:\n    user: mrtg\n" + table +
                "        filters:\n          - {column: ifNoSuch, values: ['1']}\n" +
                "  env:\n    user: mrtg\n    scalars: [env:status, env:load]\n"
                "    overrides:\n      env:load: {scale: 0.01, help: Load in parts}\n"
                "      env:status:\n        regex_extracts:\n          temperature:\n"
                "            - regex: 'temp=([0-9.]+)C'\n              value: '$1'\n");
    ASSERT_TRUE(startExporter());
    auto rows = [](std::initializer_list<const char*> keys) {
        const std::map<std::string, std::vector<std::string>> byKey = {
            {"1",
             {"zeq_if_in_octets_total{key=\"1\",ifDescr=\"eth0\"} 100",
              "zeq_if_ifOperStatus{key=\"1\",ifDescr=\"eth0\",ifOperStatus=\"up\"} 1",
              "zeq_if_ifOperStatus{key=\"1\",ifDescr=\"eth0\",ifOperStatus=\"down\"} 0",
              "zeq_if_ifOperStatus{key=\"1\",ifDescr=\"eth0\",ifOperStatus=\"testing\"} 0"}},
            {"3",
             {"zeq_if_in_octets_total{key=\"3\",ifDescr=\"lo\"} 300",
              "zeq_if_ifOperStatus{key=\"3\",ifDescr=\"lo\",ifOperStatus=\"up\"} 0",
              "zeq_if_ifOperStatus{key=\"3\",ifDescr=\"lo\",ifOperStatus=\"down\"} 0",
              "zeq_if_ifOperStatus{key=\"3\",ifDescr=\"lo\",ifOperStatus=\"testing\"} 1"}},
        };
        std::set<std::string> s = {"zeq_up 1", "zeq_scrape_timeout_seconds 10"};
        for (const char* k : keys) s.insert(byKey.at(k).begin(), byKey.at(k).end());
        return s;
    };
    const struct {
        const char* module;
        std::set<std::string> want;
    } cases[] = {
        {"one", rows({"1", "3"})},
        {"two", rows({"1"})},
        {"env",
         {"zeq_up 1", "zeq_scrape_timeout_seconds 10",
          "zeq_env_status_info{value=\"ok temp=21.5C\"} 1", "zeq_env_status_temperature 21.5",
          "zeq_env_load 2.5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.module);
        HttpReply r = get(port_, probePath(agent, c.module));
        EXPECT_EQ(r.status, 200);
        std::set<std::string> got = withoutDuration(r.body);
        // The stand-in's description names the system it runs on.
        for (auto it = got.begin(); it != got.end();)
            it = it->rfind("zeq_agent_info", 0) == 0 ? got.erase(it) : std::next(it);
        EXPECT_EQ(got, c.want) << r.body;
        EXPECT_EQ(r.body.find("note:"), std::string::npos) << r.body;
    }
    HttpReply help = get(port_, probePath(agent, "env"));
    EXPECT_NE(help.body.find("# HELP zeq_env_load Load in parts\n"), std::string::npos)
        << help.body;
    // The agent has no such column: its select is refused, and no row is
    // let through for want of the filter's column.
    HttpReply nocol = get(port_, probePath(agent, "nocol"));
    EXPECT_EQ(valueOf(nocol.body, "zeq_up"), "0") << nocol.body;
    EXPECT_EQ(nocol.body.find("zeq_if_"), std::string::npos) << nocol.body;
    EXPECT_NE(nocol.body.find("# error: module nocol: if-ifTable: the agent answered noSuchName "
                              "for if:ifNoSuch"),
              std::string::npos)
        << nocol.body;
    agent.stop();
}

// A series name that would clash stops the start (and the check) with the
// file, line and key, and a reload with one keeps the configuration in use.
TEST_F(ExporterE2E, NameClashRefusedAtLoad) {
    writeConfig(
        "  m:\n    user: mrtg\n    scalars: [env:a, env:b]\n"
        "    overrides:\n      env:b: {name: zeq_env_a}\n");
    const std::string why =
        "exporter.yml:7: modules.m.overrides.env:b.name: series zeq_env_a would also be that "
        "of env:a (modules.m.scalars[0])";
    testutil::RunResult check = testutil::run(
        {EXPORTER_BIN, "--config.check", "--config.file", "exporter.yml"}, dir_.path());
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.err, "voduzazed-exporter: " + why + "\n");
    writeConfig("  m:\n    user: mrtg\n    scalars: [env:a, env:b]\n");
    ASSERT_TRUE(startExporter());
    writeConfig(
        "  m:\n    user: mrtg\n    scalars: [env:a, env:b]\n"
        "    overrides:\n      env:b: {name: zeq_up}\n");
    HttpReply r = http(port_, "POST", "/-/reload");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "failed to reload config: " + dir_.file("exporter.yml") +
                          ":7: modules.m.overrides.env:b.name: series zeq_up is one of the "
                          "exporter's own\n");
}

// Modules are checked one by one at load, but a probe may name several: two
// that would give one series name (from two objects, or from one object
// shaped otherwise) are refused with a 400 naming both; modules that agree, or whose names differ,
// are probed together as before.
TEST_F(ExporterE2E, ModulesThatWouldShareASeriesAreNotProbedTogether) {
    Agent agent;
    ASSERT_TRUE(startAgent(agent, "agent", "env:fans unsignedInteger 4\nenv:load gauge 7\n"));
    writeConfig(
        "  fans:\n    user: mrtg\n    scalars: [env:fans]\n"
        "    overrides:\n      env:fans: {name: zeq_x_total, type: gauge}\n"
        "  load:\n    user: mrtg\n    scalars: [env:load]\n"
        "    overrides:\n      env:load: {name: zeq_x, type: counter}\n"
        "  plain:\n    user: mrtg\n    scalars: [env:fans]\n"
        "  again:\n    user: cacti\n    scalars: [env:fans]\n"
        "  enum:\n    user: mrtg\n    scalars: [env:fans]\n"
        "    overrides:\n      env:fans: {type: enum, values: {4: four}}\n"
        "  renamed:\n    user: mrtg\n    scalars: [env:load]\n"
        "    overrides:\n      env:load: {name: zeq_env_fans}\n");
    ASSERT_TRUE(startExporter());
    const std::string f = dir_.file("exporter.yml");
    const struct {
        const char* modules;
        std::string refusal;  // the 400's line; empty: probed
    } cases[] = {
        {"fans,load",
         "modules 'fans' and 'load' cannot be probed together: series zeq_x_total would be "
         "env:fans (" +
             f +
             ":7: modules.fans.overrides.env:fans.name) and env:load "
             "(" +
             f + ":12: modules.load.overrides.env:load.name)"},
        {"load,fans",
         "modules 'load' and 'fans' cannot be probed together: series zeq_x_total would be "
         "env:load (" +
             f +
             ":12: modules.load.overrides.env:load.name) and env:fans "
             "(" +
             f + ":7: modules.fans.overrides.env:fans.name)"},
        {"plain,enum",
         "modules 'plain' and 'enum' cannot be probed together: series zeq_env_fans would be "
         "env:fans (" +
             f +
             ":15: modules.plain.scalars[0]) and env:fans shaped otherwise "
             "(" +
             f + ":21: modules.enum.scalars[0])"},
        {"plain,renamed",
         "modules 'plain' and 'renamed' cannot be probed together: series zeq_env_fans would be "
         "env:fans (" +
             f +
             ":15: modules.plain.scalars[0]) and env:load "
             "(" +
             f + ":28: modules.renamed.overrides.env:load.name)"},
        {"plain,again", ""},
        {"fans,plain", ""},
        {"load,load", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modules);
        HttpReply r = get(port_, probePath(agent, c.modules));
        if (!c.refusal.empty()) {
            EXPECT_EQ(r.status, 400);
            EXPECT_EQ(r.body, c.refusal + "\n");
        } else {
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(valueOf(r.body, "zeq_up"), "1") << r.body;
            // One object asked by both is one series, written once.
            EXPECT_EQ(r.body.find(" declared as "), std::string::npos) << r.body;
        }
    }
    agent.stop();
}

// Lookups against the stand-in: joined by row key, no label for a row the
// other table lacks; with lookup_cache the labels are not asked again within
// its time (one transaction fewer per probe), and after the agent restarts
// the labels are its new ones.
TEST_F(ExporterE2E, LookupsJoinedCachedAndDroppedOnRestart) {
    const std::string table =
        "if:ifInOctets,1 counter 10\nif:ifInOctets,2 counter 20\nif:ifInOctets,3 counter 30\n";
    Agent agent;
    ASSERT_TRUE(startAgent(agent, "agent",
                           table + "if:ifAlias,1 displayString uplink\n"
                                   "if:ifAlias,3 displayString backup\n"));
    const std::string module =
        "    user: mrtg\n    tables:\n      - table: if-ifTable\n        columns: [ifInOctets]\n"
        "        lookups:\n          - {table: if-ifXTable, column: ifAlias, label: alias}\n";
    writeConfig("  plain:\n" + module + "  cached:\n" + module + "        lookup_cache: 10m\n");
    ASSERT_TRUE(startExporter());
    const std::set<std::string> joined = {"zeq_if_ifInOctets_total{key=\"1\",alias=\"uplink\"} 10",
                                          "zeq_if_ifInOctets_total{key=\"2\"} 20",
                                          "zeq_if_ifInOctets_total{key=\"3\",alias=\"backup\"} 30"};
    auto series = [&](const std::string& body) {
        std::set<std::string> s;
        for (const std::string& line : samples(body))
            if (line.rfind("zeq_if_", 0) == 0) s.insert(line);
        return s;
    };
    auto transactions = [&] {
        return atoll(valueOf(get(port_, "/metrics").body,
                             "voduzazed_exporter_transaction_duration_seconds_count")
                         .c_str());
    };
    for (const char* m : {"plain", "cached", "plain"}) {
        SCOPED_TRACE(m);
        HttpReply r = get(port_, probePath(agent, m));
        EXPECT_EQ(valueOf(r.body, "zeq_up"), "1") << r.body;
        EXPECT_EQ(series(r.body), joined) << r.body;
    }
    // Within the cache's time: the uptime and the table, not the lookup.
    const long long before = transactions();
    EXPECT_EQ(series(get(port_, probePath(agent, "cached")).body), joined);
    EXPECT_EQ(transactions() - before, 2);
    const long long plainBefore = transactions();
    EXPECT_EQ(series(get(port_, probePath(agent, "plain")).body), joined);
    EXPECT_EQ(transactions() - plainBefore, 2);  // the lookup and the table

    // The agent restarts on its port with other aliases.
    const int port = agent.port();
    agent.stop();
    Agent again;
    ASSERT_TRUE(startAgent(again, "again", table + "if:ifAlias,2 displayString renamed\n",
                           {"--listen", "127.0.0.1:" + std::to_string(port)}));
    HttpReply r = get(port_, probePath(again, "cached"));
    EXPECT_EQ(valueOf(r.body, "zeq_up"), "1") << r.body;
    EXPECT_EQ(series(r.body),
              (std::set<std::string>{"zeq_if_ifInOctets_total{key=\"1\"} 10",
                                     "zeq_if_ifInOctets_total{key=\"2\",alias=\"renamed\"} 20",
                                     "zeq_if_ifInOctets_total{key=\"3\"} 30"}))
        << r.body;
    again.stop();
}

// One module under two auths whose agents trust different CAs: each agent
// is reached only through its own credentials (a relative folder is taken
// from the default credentials folder, where the exporter may write),
// sessions are kept apart per auth, an unknown auth is a 400 naming it,
// /metrics counts per auth, and --config.check looks at every auth's folder.
TEST_F(ExporterE2E, TwoAuthsEachAgentOnlyThroughItsOwn) {
    TempDir other;
    ASSERT_TRUE(testutil::makeCa(other.path()));
    ASSERT_EQ(mkdir(dir_.file("creds/site-b").c_str(), 0700), 0);
    ASSERT_TRUE(testutil::copyFile(other.file("lanternfield.pem"),
                                   dir_.file("creds/site-b/lanternfield.pem")));
    Agent a, b;
    ASSERT_TRUE(startAgent(a, "a", "env:fans unsignedInteger 4\n"));
    std::string bDir = dir_.file("b");
    mkdir(bDir.c_str(), 0700);
    ASSERT_TRUE(b.startWith(
        bDir, "env:fans unsignedInteger 6\n",
        {"--cert", other.file("agent-cert.pem"), "--key", other.file("agent-key.pem"), "--ca",
         other.file("lanternfield.pem"), "--conn-file", bDir + "/connections"}));
    testutil::writeFile(dir_.file("exporter.yml"),
                        "credentials: creds\n"
                        "auths:\n"
                        "  site-b:\n"
                        "    credentials: site-b\n"
                        "  site-b-monitor:\n"
                        "    credentials: site-b\n"
                        "    user: monitor\n"
                        "modules:\n"
                        "  env:\n    user: mrtg\n    scalars: [env:fans]\n");
    testutil::RunResult check = testutil::run(
        {EXPORTER_BIN, "--config.check", "--config.file", "exporter.yml"}, dir_.path());
    EXPECT_EQ(check.status, 0) << check.err;
    ASSERT_TRUE(startExporter());
    const struct {
        const Agent* agent;
        const char* auth;  // "" for none
        const char* fans;  // "" when down
    } cases[] = {
        {&a, "", "4"},       {&a, "site-b", ""},          {&b, "", ""},
        {&b, "site-b", "6"}, {&b, "site-b-monitor", "6"},
    };
    for (const auto& c : cases) {
        std::string path = probePath(*c.agent, "env");
        if (*c.auth) path += std::string("&auth=") + c.auth;
        SCOPED_TRACE(path);
        HttpReply r = get(port_, path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(valueOf(r.body, "zeq_up"), *c.fans ? "1" : "0") << r.body;
        EXPECT_EQ(valueOf(r.body, "zeq_env_fans"), c.fans) << r.body;
    }
    HttpReply unknown = get(port_, probePath(a, "env") + "&auth=site-c");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.body, "unknown auth 'site-c'\n");
    HttpReply twice = get(port_, probePath(a, "env") + "&auth=site-b&auth=site-b");
    EXPECT_EQ(twice.status, 400);
    // Kept per auth: each of the three has its one session, made once,
    // asked again without a handshake more.
    EXPECT_EQ(valueOf(get(port_, probePath(b, "env") + "&auth=site-b").body, "zeq_up"), "1");
    std::string metrics = get(port_, "/metrics").body;
    for (const char* auth : {"default", "site-b", "site-b-monitor"}) {
        SCOPED_TRACE(auth);
        EXPECT_EQ(valueOf(metrics,
                          std::string("voduzazed_exporter_auth_sessions{auth=\"") + auth + "\"}"),
                  "1")
            << metrics;
        EXPECT_EQ(valueOf(metrics, std::string("voduzazed_exporter_auth_handshakes_total{auth=\"") +
                                       auth + "\"}"),
                  "1")
            << metrics;
    }
    stopExporter();
    // Without its CA file the check names the auth.
    unlink(dir_.file("creds/site-b/lanternfield.pem").c_str());
    check = testutil::run({EXPORTER_BIN, "--config.check", "--config.file", "exporter.yml"},
                          dir_.path());
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.err.rfind("voduzazed-exporter: auths.site-b: credentials folder: ", 0), 0u)
        << check.err;
    a.stop();
    b.stop();
}

// Two --config.file, one a glob, and ${VAR} from the exporter's environment:
// a module of each file is probed with the folder the variable names.
TEST_F(ExporterE2E, SeveralConfigFilesAndEnvironment) {
    Agent agent;
    ASSERT_TRUE(startAgent(agent, "agent", "env:fans unsignedInteger 4\n"));
    ASSERT_EQ(mkdir(dir_.file("conf.d").c_str(), 0700), 0);
    testutil::writeFile(dir_.file("exporter.yml"),
                        "credentials: ${VZ_E2E_CREDS}\nmodules:\n"
                        "  a:\n    user: mrtg\n    scalars: [env:fans]\n");
    testutil::writeFile(dir_.file("conf.d/b.yml"),
                        "modules:\n  b:\n    user: ${VZ_E2E_USER}\n    scalars: [env:fans]\n");
    setenv("VZ_E2E_CREDS", "creds", 1);
    setenv("VZ_E2E_USER", "mrtg", 1);
    const std::vector<std::string> flags = {"--config.file", "conf.d/*.yml",
                                            "--config.expand-environment-variables", "--log.level",
                                            "error"};
    ASSERT_TRUE(startExporter(flags));
    unsetenv("VZ_E2E_CREDS");
    unsetenv("VZ_E2E_USER");
    for (const char* m : {"a", "b"}) {
        SCOPED_TRACE(m);
        HttpReply r = get(port_, probePath(agent, m));
        EXPECT_EQ(valueOf(r.body, "zeq_env_fans"), "4") << r.body;
    }
    // Without the flag the folder is taken as written, and is no folder.
    stopExporter();
    testutil::RunResult check = testutil::run({EXPORTER_BIN, "--config.check", "--config.file",
                                               "exporter.yml", "--config.file", "conf.d/*.yml"},
                                              dir_.path());
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.err.find("${VZ_E2E_CREDS}"), std::string::npos) << check.err;
    agent.stop();
}

namespace {

// Starts the exporter in dir as systemd does with socket activation: fd
// becomes descriptor 3, LISTEN_FDS=1 and LISTEN_PID names the exporter
// (pidOffset added: another process's sockets), or no variables at all with
// env false. Standard error goes to dir/err. The exporter's pid.
pid_t startActivated(const std::string& dir, int fd, bool env, int pidOffset,
                     const std::vector<std::string>& args) {
    std::vector<std::string> argv = {EXPORTER_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    const std::string errFile = dir + "/err";
    char pidVar[32] = "LISTEN_PID=";
    char fdsVar[] = "LISTEN_FDS=1";
    char pathVar[] = "PATH=/usr/bin:/bin";
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here: the number by hand.
        long n = static_cast<long>(getpid()) + pidOffset;
        char digits[20];
        int len = 0;
        do {
            digits[len++] = static_cast<char>('0' + n % 10);
            n /= 10;
        } while (n > 0 && len < 20);
        char* at = pidVar + strlen("LISTEN_PID=");
        while (len > 0) *at++ = digits[--len];
        *at = '\0';
        char* envp[] = {pidVar, fdsVar, pathVar, nullptr};
        char* bare[] = {pathVar, nullptr};
        int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err < 0 || chdir(dir.c_str()) != 0) _exit(127);
        dup2(err, 2);
        if (dup2(fd, 3) != 3) _exit(127);
        execve(av[0], av.data(), env ? envp : bare);
        _exit(127);
    }
    return pid;
}

// A loopback listening socket on a free port (not close-on-exec: it is
// handed over); its port in port.
int loopbackListener(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(fd, 16) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    port = ntohs(sa.sin_port);
    return fd;
}

}  // namespace

// --web.systemd-socket serves on the socket passed as descriptor 3 (the
// listen address is not used); without a socket meant for it, the exporter
// says why in one line and ends.
TEST_F(ExporterE2E, SystemdSocketActivation) {
    Agent agent;
    ASSERT_TRUE(startAgent(agent, "agent", kValues));
    writeConfig(kModules);
    // An address this machine does not have: binding it would fail.
    const std::vector<std::string> args = {"--config.file", "exporter.yml", "--web.systemd-socket",
                                           "--web.listen-address", "192.0.2.1:9"};
    int port = 0;
    int listener = loopbackListener(port);
    ASSERT_GE(listener, 0);
    pid_t pid = startActivated(dir_.path(), listener, true, 0, args);
    ASSERT_GT(pid, 0);
    bool served = eventually([&] { return get(port, "/-/healthy").status == 200; }, 20);
    EXPECT_TRUE(served) << testutil::readFile(dir_.file("err"));
    if (served) {
        EXPECT_EQ(valueOf(get(port, probePath(agent, "if")).body, "zeq_up"), "1");
    }
    close(listener);
    kill(pid, SIGTERM);
    int status = -1;
    for (int i = 0; i < 300 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(100000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(testutil::readFile(dir_.file("err")).find("systemd socket"), std::string::npos)
        << testutil::readFile(dir_.file("err"));

    const struct {
        const char* name;
        bool listening, env;
        int pidOffset;
        const char* error;
    } bad[] = {
        {"no variables", true, false, 0,
         "no socket passed (LISTEN_PID and LISTEN_FDS are not set)"},
        {"another process's sockets", true, true, 1, "the sockets passed are for process "},
        {"not listening", false, true, 0, "is not a listening stream socket"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        int fd = c.listening ? loopbackListener(port) : socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_OR_NEXT_ROW(fd >= 0);
        pid_t p = startActivated(dir_.path(), fd, c.env, c.pidOffset, args);
        close(fd);
        EXPECT_OR_NEXT_ROW(p > 0);
        int st = -1;
        for (int i = 0; i < 300 && waitpid(p, &st, WNOHANG) == 0; ++i) usleep(100000);
        if (!WIFEXITED(st)) kill(p, SIGKILL), waitpid(p, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
        std::string err = testutil::readFile(dir_.file("err"));
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

// The agent closes a kept session it finds idle (the stand-in after
// --idle-timeout): the next scrape sees that before it asks anything, makes
// the session again and spends no request on the dead one; the log says the
// agent closed it, not that the session failed.
TEST_F(ExporterE2E, SessionTheAgentClosedWhileIdleIsMadeAgainUnasked) {
    Agent agent;
    const std::string ends = dir_.file("agent/ends");
    ASSERT_TRUE(startAgent(agent, "agent", kValues, {"--idle-timeout", "1", "--end-file", ends}));
    writeConfig(kModules);
    ASSERT_TRUE(startExporter({"--log.level", "debug"}));
    const std::string count = "voduzazed_exporter_transaction_duration_seconds_count";
    std::string perScrape;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("scrape " + std::to_string(round));
        HttpReply r = get(port_, probePath(agent, "if"));
        EXPECT_EQ(valueOf(r.body, "zeq_up"), "1") << r.body;
        EXPECT_EQ(r.body.find("# error"), std::string::npos) << r.body;
        EXPECT_EQ(withoutDuration(r.body).count(
                      "zeq_if_ifInOctets_total{key=\"1\",ifDescr=\"eth0 \\\"uplink\\\"\"} 1845123"),
                  1u);
        const std::string now = valueOf(get(port_, "/metrics").body, count);
        if (round == 1) {
            perScrape = now;
            // The agent ends the session it served on its own; once its
            // process has ended, the connection's end is on its way.
            pid_t served = atoi(testutil::readFile(connections("agent")).c_str());
            ASSERT_GT(served, 0);
            ASSERT_TRUE(eventually([&] { return lines(ends) == 1 && ended(served); }, 15));
        } else {
            // Both scrapes asked the same requests on a new session each.
            EXPECT_EQ(atoi(now.c_str()), 2 * atoi(perScrape.c_str()));
        }
    }
    EXPECT_EQ(lines(connections("agent")), 2u);
    HttpReply m = get(port_, "/metrics");
    EXPECT_EQ(valueOf(m.body, "voduzazed_exporter_scrapes_total{module=\"if\",result=\"success\"}"),
              "2");
    EXPECT_EQ(valueOf(m.body, "voduzazed_exporter_tls_handshakes_total"), "2");
    testutil::RunResult end = stopExporter();
    EXPECT_NE(end.err.find("the agent closed the kept session while idle"), std::string::npos)
        << end.err;
    EXPECT_EQ(end.err.find("kept session failed"), std::string::npos) << end.err;
}

namespace {

// Where each of lines is found in text, each after the one before; npos
// from the first one missing or out of order on.
std::vector<size_t> inOrder(const std::string& text, const std::vector<std::string>& lines) {
    std::vector<size_t> at;
    size_t from = 0;
    for (const std::string& l : lines) {
        size_t p = from == std::string::npos ? std::string::npos : text.find(l, from);
        at.push_back(p);
        from = p == std::string::npos ? p : p + l.size();
    }
    return at;
}

}  // namespace

// debug=true tells the probe's story in order, then gives the metrics the
// probe gives without it; the landing page lists the probes with a link to
// each one's story.
TEST_F(ExporterE2E, DebugProbeTellsItsStoryAndTheLandingPageListsIt) {
    Agent agent, dropping;
    ASSERT_TRUE(startAgent(agent, "agent", kValues));
    ASSERT_TRUE(startAgent(dropping, "dropping", kValues, {"--fault", "drop-last-value"}));
    writeConfig(kModules);
    ASSERT_TRUE(startExporter());
    const std::string port = std::to_string(agent.port());
    struct Case {
        const char* name;
        std::string path;
        std::vector<std::string> story;
        std::string up;
    } cases[] = {
        {"a new session",
         probePath(agent, "if,env") + "&debug=true",
         {"probe of " + agent.target() + ", time limit 3 s", "module if (user mrtg)",
          "connecting to " + agent.target(),
          "connected to 127.0.0.1:" + port + "; TLS handshake done (TLSv1.",
          "request: get core:sysDescr, core:zivuVersion\n", "answer: ", " bytes in ",
          "request: all rows of if-ifTable (ifInOctets, ifOutOctets, ifSpeed, ifMac, ifDescr)\n",
          "answer: ", "2 row(s) of if-ifTable\n", "module env (user mrtg)",
          "kept session to 127.0.0.1:" + port + ", idle ", "request: get env:cpuLoad",
          "answer: ", "up, 21 series from the agent\n",
          "\nThe metrics of this probe:\n\n# HELP zeq_up ", "\nzeq_up 1\n"},
         "1"},
        {"the kept session",
         probePath(agent, "if") + "&debug=true",
         {"module if (user mrtg)", "kept session to 127.0.0.1:" + port + ", idle ",
          "request: all rows of if-ifTable", "answer: ", "up, 8 series from the agent\n",
          "zeq_up 1"},
         "1"},
        {"an answer short of a value",
         probePath(dropping, "env") + "&debug=true",
         {"connected to", "request: get env:cpuLoad",
          "answer: ", "left out or passed by: ", "env:city", "up, ", "zeq_up 1"},
         "1"},
        {"no agent",
         "/probe?target=127.0.0.1:1&module=env&debug=true",
         {"connecting to 127.0.0.1:1\n", "cannot connect to 127.0.0.1:1", "down, 0 series",
          "The metrics of this probe:", "zeq_up 0", "# error: module env: cannot connect"},
         "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpReply r = get(port_, c.path);
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.head.find("Content-Type: text/plain; charset=utf-8"), std::string::npos)
            << r.head;
        std::vector<size_t> at = inOrder(r.body, c.story);
        for (size_t i = 0; i < at.size(); ++i)
            EXPECT_NE(at[i], std::string::npos) << "not found in order: " << c.story[i] << "\n"
                                                << r.body;
        EXPECT_EQ(valueOf(r.body, "zeq_up"), c.up);
        // Every answer's size is what came over the connection for it.
        EXPECT_EQ(r.body.find("answer: 0 bytes"), std::string::npos) << r.body;
    }
    // Without debug, the same metrics and no story.
    HttpReply plainProbe = get(port_, probePath(agent, "if"));
    EXPECT_EQ(plainProbe.body.find("request:"), std::string::npos) << plainProbe.body;
    EXPECT_EQ(plainProbe.body.rfind("# HELP zeq_up ", 0), 0u) << plainProbe.body;

    // Newest first, each with its story's link.
    HttpReply landing = get(port_, "/");
    EXPECT_EQ(landing.status, 200);
    std::vector<size_t> rows = inOrder(
        landing.body,
        {"<table id=\"recent-probes\"",
         "<td class=\"target\">" + agent.target() +
             "</td><td class=\"module\">if</td><td "
             "class=\"result\">up</td>",
         "<a class=\"debug\" href=\"/probe?target=127.0.0.1%3A" + port +
             "&amp;module=if&amp;debug=true\">",
         "<td class=\"target\">127.0.0.1:1</td><td class=\"module\">env</td><td "
         "class=\"result\">down</td>",
         "<td class=\"error\">module env: cannot connect to 127.0.0.1:1",
         "<td class=\"module\">if,env</td><td class=\"result\">up</td><td>",
         "href=\"/probe?target=127.0.0.1%3A" + port + "&amp;module=if%2Cenv&amp;debug=true\""});
    for (size_t p : rows) EXPECT_NE(p, std::string::npos) << landing.body;
}

namespace {

// The Threads: line of /proc/PID/status, as a number; -1 when unread.
int threadsOf(pid_t pid) {
    std::string status = testutil::readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("\nThreads:");
    return at == std::string::npos ? -1 : atoi(status.c_str() + at + 9);
}

// One HTTP request of many in flight at once, on a non-blocking socket.
struct Flight {
    int fd = -1;
    std::string request, reply;
    size_t sent = 0;
    bool connected = false, done = false;
    std::chrono::steady_clock::time_point sentAt, doneAt;
};

}  // namespace

// A thousand scrapes of agents that never answer in flight at once (the
// sanitizer build: fewer), each of a target of its own (a listener that
// takes the connection into its queue and never accepts it, so that the
// handshake waits) and of one of ten users: the exporter holds them with a
// few threads, a live agent's scrape beside them is answered at once, and
// each silent one is answered zeq_up 0 at its deadline, not before.
TEST_F(ExporterE2E, AThousandSilentScrapesInFlightCostNoThreads) {
#ifdef __SANITIZE_ADDRESS__
    constexpr int kSilent = 200;
#else
    constexpr int kSilent = 1000;
#endif
    constexpr int kUsers = 10;
    constexpr double kTimeoutSec = 4.0;
    // Each flight holds a socket here and a listener: twice kSilent and some.
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_cur < static_cast<rlim_t>(3 * kSilent + 200) && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 3 * kSilent + 200);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    }
    ASSERT_GE(rl.rlim_cur, static_cast<rlim_t>(3 * kSilent + 200)) << "open-file limit too low";
    Agent live;
    ASSERT_TRUE(startAgent(live, "live", kValues));
    std::string modules =
        "  live:\n    user: mrtg\n    timeout: 3s\n    scalars: [env:temperature]\n";
    for (int u = 0; u < kUsers; ++u)
        modules += "  s" + std::to_string(u) + ":\n    user: u" + std::to_string(u) +
                   "\n    timeout: 4s\n    scalars: [env:temperature]\n";
    writeConfig(modules);
    ASSERT_TRUE(startExporter({"--log.level", "error", "--web.max-connections-per-address",
                               std::to_string(4 * kSilent)}));

    std::vector<int> listeners;
    std::vector<Flight> flights(kSilent);
    auto cleanup = [&] {
        for (Flight& f : flights)
            if (f.fd >= 0) close(f.fd);
        for (int l : listeners) close(l);
    };
    for (int i = 0; i < kSilent; ++i) {
        int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof in;
        if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&in), len) != 0 || listen(l, 4) != 0 ||
            getsockname(l, reinterpret_cast<sockaddr*>(&in), &len) != 0) {
            if (l >= 0) close(l);
            cleanup();
            FAIL() << "no listener " << i << ": " << strerror(errno);
        }
        listeners.push_back(l);
        flights[i].request = "GET /probe?target=127.0.0.1:" + std::to_string(ntohs(in.sin_port)) +
                             "&module=s" + std::to_string(i % kUsers) +
                             " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<u_short>(port_));
    for (Flight& f : flights) {
        f.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(f.fd, 0) << strerror(errno);
        int rc = connect(f.fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << strerror(errno);
    }

    // Every flight driven by poll until all are answered, 60 s at most.
    int maxThreads = 0;
    bool liveAsked = false;
    std::future<std::pair<HttpReply, double>> liveReply;
    const auto start = std::chrono::steady_clock::now();
    const auto bound = start + std::chrono::seconds(60);
    int open = kSilent;
    std::vector<pollfd> fds(kSilent);
    while (open > 0 && std::chrono::steady_clock::now() < bound) {
        for (int i = 0; i < kSilent; ++i) {
            Flight& f = flights[i];
            fds[i] = {f.done ? -1 : f.fd,
                      static_cast<short>(f.sent < f.request.size() ? POLLOUT : POLLIN), 0};
        }
        poll(fds.data(), fds.size(), 100);
        const auto now = std::chrono::steady_clock::now();
        for (int i = 0; i < kSilent; ++i) {
            Flight& f = flights[i];
            if (f.done || fds[i].revents == 0) continue;
            if (f.sent < f.request.size()) {
                ssize_t n =
                    send(f.fd, f.request.data() + f.sent, f.request.size() - f.sent, MSG_NOSIGNAL);
                if (n > 0) f.sent += static_cast<size_t>(n);
                if (f.sent == f.request.size()) f.sentAt = now;
                if (n < 0 && errno != EAGAIN) f.done = true, f.doneAt = now, --open;
                continue;
            }
            char buf[8192];
            ssize_t n = recv(f.fd, buf, sizeof buf, 0);
            if (n > 0) {
                f.reply.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EAGAIN) {
                f.done = true;
                f.doneAt = now;
                --open;
            }
        }
        int sentAll = 0;
        for (const Flight& f : flights) sentAll += f.sent == f.request.size() ? 1 : 0;
        if (sentAll == kSilent && open == kSilent)
            maxThreads = std::max(maxThreads, threadsOf(exporter_->pid()));
        // Once every silent scrape is in flight: a live one beside them.
        if (!liveAsked && sentAll == kSilent && open == kSilent) {
            liveAsked = true;
            const int port = port_;
            const std::string path = probePath(live, "live");
            liveReply = std::async(std::launch::async, [port, path] {
                const auto t0 = std::chrono::steady_clock::now();
                HttpReply r = get(port, path);
                return std::make_pair(
                    r,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            });
        }
    }
    cleanup();
    EXPECT_EQ(open, 0) << "scrapes still unanswered after 60 s";
    ASSERT_TRUE(liveAsked) << "the silent scrapes were never all in flight at once";
    auto [liveGot, liveTook] = liveReply.get();
    EXPECT_EQ(valueOf(liveGot.body, "zeq_up"), "1") << liveGot.body;
    EXPECT_LT(liveTook, 3.0);
    EXPECT_GT(maxThreads, 0);
    EXPECT_LT(maxThreads, 64);
    int early = 0, late = 0, down = 0;
    for (const Flight& f : flights) {
        const double took = std::chrono::duration<double>(f.doneAt - f.sentAt).count();
        if (f.reply.find("\r\n\r\n") != std::string::npos &&
            f.reply.find("zeq_up 0\n") != std::string::npos)
            ++down;
        else
            ADD_FAILURE() << f.request << f.reply.substr(0, 300);
        // Its deadline is its module's timeout from when the exporter took
        // it, a moment after it was sent.
        if (took < kTimeoutSec - 0.3) ++early;
        if (took > kTimeoutSec + 10) ++late;
    }
    EXPECT_EQ(down, kSilent);
    EXPECT_EQ(early, 0) << "answered before their deadline";
    EXPECT_EQ(late, 0) << "answered long after their deadline";
}
