// The agent stand-in, driven over loopback TLS by the session library acting
// as a client: what it answers, how it refuses, how it breaks on purpose, and
// how it starts and stops.
#include <arpa/inet.h>
#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/util.h"
#include "lab_client_suite.h"
#include "ssl/ssl_utils.h"
#include "testutil.h"
#include "zeq/zeq.h"
#include "zeq/zeq_session.h"

namespace {

using testutil::Agent;
using testutil::TempDir;

const char kValues[] =
    "# objects served in these tests\n"
    "core:a integer 42\n"
    "core:b counter 1000\n"
    "\n"
    "   # an indented comment\n"
    "core:sysDescr displayString Lab agent,  rack 4 \n"
    "env:temp floatingPoint 21.5\n"
    "if:ifInOctets,1 counter 111\n"
    "if:ifOutOctets,1 counter 222\n"
    "if:ifInOctets,2 counter 333\n"
    "if:ifOutOctets,2 counter 444\n"
    "if:ifDescr,2 displayString second port\n"
    "core:pluginDescr,alpha displayString alpha,1.0\n"
    "core:pluginDescr,beta displayString beta,2.1\n";

struct SessionFree {
    void operator()(zeqSession_t* s) const { destroyZeqSession(s); }
};
using Session = std::unique_ptr<zeqSession_t, SessionFree>;

// Every read on a test session gives up after `seconds`, so that an agent
// that does not answer fails the test instead of hanging it.
void setReadLimit(zeqSession_t* s, int seconds) {
    struct timeval tv = {seconds, 0};
    setsockopt(s->sockfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A request with its variables "mib:object[,key]" in storage of its own.
class Request {
public:
    Request(zeqMessageType_t type, const std::vector<std::string>& names, int64_t id = 4242)
        : vars_(names.size()) {
        pdu.msgType = type;
        pdu.messageID = id;
        for (size_t i = 0; i < names.size(); ++i) {
            zeqVariable_t& v = vars_[i];
            const std::string& n = names[i];
            size_t colon = n.find(':'), comma = n.find(',');
            snprintf(v.varName.mibName, sizeof v.varName.mibName, "%s", n.substr(0, colon).c_str());
            snprintf(v.varName.objName, sizeof v.varName.objName, "%s",
                     n.substr(colon + 1, comma - colon - 1).c_str());
            if (comma != std::string::npos)
                snprintf(v.varName.key, sizeof v.varName.key, "%s", n.substr(comma + 1).c_str());
            v.varSyntax = nullSyntax;
            if (i > 0) vars_[i - 1].next = &v;
        }
        pdu.numberVariables = static_cast<u_int>(names.size());
        pdu.varList = names.empty() ? nullptr : &vars_.front();
        pdu.varListTail = names.empty() ? nullptr : &vars_.back();
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    Request& table(const char* mib, const char* name, const char* key, int maxRows = 0) {
        snprintf(pdu.tableMib, sizeof pdu.tableMib, "%s", mib);
        snprintf(pdu.tableName, sizeof pdu.tableName, "%s", name);
        snprintf(pdu.tableKey, sizeof pdu.tableKey, "%s", key);
        pdu.maxRows = maxRows;
        return *this;
    }

    zeqPdu_t pdu{};

private:
    std::vector<zeqVariable_t> vars_;
};

// A decoded message; releases the decoder's variables.
struct Reply {
    Reply() = default;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() { zeqPduCleanup(&pdu); }
    zeqPdu_t pdu{};
};

// The variables as "mib:object,key syntax value" lines, in list order.
std::vector<std::string> describe(const zeqPdu_t& pdu) {
    std::vector<std::string> out;
    for (const zeqVariable_t* v = pdu.varList; v; v = v->next) {
        char syntax[256];
        syntaxToString(v->varSyntax, syntax, sizeof syntax);
        std::string line = std::string(v->varName.mibName) + ":" + v->varName.objName;
        if (v->varName.key[0]) line += std::string(",") + v->varName.key;
        out.push_back(line + " " + syntax + " " + v->valueStr);
    }
    return out;
}

// The agent's own uptime text, a few seconds after its start.
bool isFreshUptime(const std::string& t) {
    return t.size() == 16 && t.compare(0, 12, "0 days, 00:0") == 0 && isdigit(t[12]) &&
           t[13] == ':' && isdigit(t[14]) && isdigit(t[15]);
}

class AgentTest : public testutil::LabClientSuite {
protected:
    bool start(const std::vector<std::string>& extra = {}, const char* values = kValues) {
        return agent_.start(ca_->path(), values, extra);
    }

    Session connect(int readLimit = 10) {
        Session s(newZeqSessionConnectTimeout(
            inet_addr("127.0.0.1"), htons(static_cast<u_short>(agent_.port())), 3, "tester"));
        if (s) setReadLimit(s.get(), readLimit);
        return s;
    }

    std::vector<std::string> agentArgs(const std::string& values) const {
        return {ZEQ_AGENT_BIN,
                "--cert",
                ca_->file("agent-cert.pem"),
                "--key",
                ca_->file("agent-key.pem"),
                "--ca",
                ca_->file("lanternfield.pem"),
                "--values",
                values};
    }

    Agent agent_;
};

TEST_F(AgentTest, AnswersInTheOrderOfTheRequest) {
    ASSERT_TRUE(start());
    Session s = connect();
    ASSERT_TRUE(s);
    const struct {
        const char* name;
        std::vector<std::string> ask;
        std::vector<std::string> want;
    } cases[] = {
        {"file order", {"core:a", "core:b"}, {"core:a integer 42", "core:b counter 1000"}},
        {"reverse order", {"core:b", "core:a"}, {"core:b counter 1000", "core:a integer 42"}},
        {"asked twice, float, blanks kept",
         {"env:temp", "core:sysDescr", "env:temp"},
         {"env:temp floatingPoint 21.5", "core:sysDescr displayString Lab agent,  rack 4 ",
          "env:temp floatingPoint 21.5"}},
        {"a row by its key",
         {"if:ifDescr,2", "if:ifInOctets,1"},
         {"if:ifDescr,2 displayString second port", "if:ifInOctets,1 counter 111"}},
    };
    int64_t id = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request q(GetRequest, c.ask, ++id);
        Reply r;
        int rc = zeqSendQueryReceiveReply(s.get(), &q.pdu, &r.pdu);
        EXPECT_EQ(rc, 1);
        if (rc != 1) continue;
        EXPECT_EQ(r.pdu.msgType, Response);
        EXPECT_EQ(r.pdu.messageID, id);
        EXPECT_EQ(r.pdu.errorStatus, noError);
        EXPECT_EQ(r.pdu.errorIndex, 0u);
        EXPECT_EQ(r.pdu.numberVariables, c.want.size());
        EXPECT_EQ(describe(r.pdu), c.want);
    }
}

TEST_F(AgentTest, SelectsTableRows) {
    ASSERT_TRUE(start());
    Session s = connect();
    ASSERT_TRUE(s);
    const struct {
        const char* name;
        std::vector<std::string> ask;
        const char* key;
        int maxRows;
        std::vector<std::string> want;
    } cases[] = {
        // The row comes from the table key; the names go back as asked.
        {"one row",
         {"if:ifInOctets", "if:ifOutOctets"},
         "2",
         0,
         {"if:ifInOctets counter 333", "if:ifOutOctets counter 444"}},
        {"columns reversed",
         {"if:ifOutOctets", "if:ifInOctets"},
         "1",
         0,
         {"if:ifOutOctets counter 222", "if:ifInOctets counter 111"}},
        // Every row: row by row, the asked columns of each row together.
        {"every row",
         {"if:ifInOctets", "if:ifOutOctets"},
         "*",
         0,
         {"if:ifInOctets,1 counter 111", "if:ifOutOctets,1 counter 222",
          "if:ifInOctets,2 counter 333", "if:ifOutOctets,2 counter 444"}},
        {"every row, at most one", {"if:ifOutOctets"}, "*", 1, {"if:ifOutOctets,1 counter 222"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request q(SelectTableRequest, c.ask);
        q.table("if", "ifTable", c.key, c.maxRows);
        Reply r;
        int rc = zeqSendQueryReceiveReply(s.get(), &q.pdu, &r.pdu);
        EXPECT_EQ(rc, 1);
        if (rc != 1) continue;
        EXPECT_EQ(r.pdu.msgType, Response);
        EXPECT_EQ(r.pdu.messageID, 4242);
        EXPECT_EQ(r.pdu.errorStatus, noError);
        EXPECT_EQ(describe(r.pdu), c.want);
    }
}

// One connection, answers of different sizes in turn: each answer is built
// in the records of the one before, so a long value (held outside the
// record), a long key or a longer answer must leave nothing in the next.
TEST_F(AgentTest, LaterAnswersCarryNothingOfEarlierOnes) {
    const std::string longValue(5000, 'v');
    const std::string longKey(300, 'k');
    const std::string values =
        "core:a integer 42\n"
        "core:s displayString short\n"
        "t:c," +
        longKey + " displayString " + longValue +
        "\n"
        "t:c,2 integer 7\n"
        "t:c,3 integer 8\n";
    // The variables as "mib:object,key syntax value", the value whole.
    auto lines = [](const zeqPdu_t& pdu) {
        std::vector<std::string> out;
        for (const zeqVariable_t* v = pdu.varList; v; v = v->next) {
            char syntax[256];
            syntaxToString(v->varSyntax, syntax, sizeof syntax);
            size_t n = 0;
            const char* text = zeqValueText(v, &n);
            std::string line = std::string(v->varName.mibName) + ":" + v->varName.objName;
            if (v->varName.key[0]) line += std::string(",") + v->varName.key;
            out.push_back(line + " " + syntax + " " + std::string(text, n));
        }
        return out;
    };
    const std::vector<std::string> everyRow = {"t:c," + longKey + " displayString " + longValue,
                                               "t:c,2 integer 7", "t:c,3 integer 8"};
    for (const char* mode : {"forking", "one process"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> extra = {"--no-defaults"};
        if (std::string(mode) == "one process") extra.push_back("--one-process");
        agent_.stop();
        ASSERT_TRUE(start(extra, values.c_str()));
        Session s = connect();
        ASSERT_TRUE(s);
        const struct {
            const char* name;
            std::vector<std::string> ask;
            const char* key;  // a select's table key, or null for a get
            std::vector<std::string> want;
        } steps[] = {
            {"every row first", {"t:c"}, "*", everyRow},
            {"then a short value with no key",
             {"core:s", "core:a"},
             nullptr,
             {"core:s displayString short", "core:a integer 42"}},
            {"then one row by its key", {"t:c,3"}, nullptr, {"t:c,3 integer 8"}},
            {"every row again", {"t:c"}, "*", everyRow},
            {"then at most two rows", {"t:c"}, "*", {everyRow[0], everyRow[1]}},
            {"then the scalars again",
             {"core:a", "core:s"},
             nullptr,
             {"core:a integer 42", "core:s displayString short"}},
        };
        for (const auto& step : steps) {
            SCOPED_TRACE(step.name);
            Request q(step.key ? SelectTableRequest : GetRequest, step.ask);
            if (step.key) q.table("t", "tTable", step.key, step.want.size() == 2 ? 2 : 0);
            Reply r;
            ASSERT_EQ(zeqSendQueryReceiveReply(s.get(), &q.pdu, &r.pdu), 1);
            EXPECT_EQ(r.pdu.errorStatus, noError);
            EXPECT_EQ(r.pdu.numberVariables, step.want.size());
            EXPECT_EQ(lines(r.pdu), step.want);
        }
    }
}

TEST_F(AgentTest, ServesThePluginTableAndItsOwnInformation) {
    ASSERT_TRUE(start());
    Session s = connect();
    ASSERT_TRUE(s);

    Request q(SelectTableRequest, {"core:pluginDescr"});
    q.table("core", "pluginTable", "*");
    Reply r;
    ASSERT_EQ(zeqSendQueryReceiveReply(s.get(), &q.pdu, &r.pdu), 1);
    EXPECT_EQ(r.pdu.errorStatus, noError);
    EXPECT_EQ(describe(r.pdu),
              (std::vector<std::string>{"core:pluginDescr,alpha displayString alpha,1.0",
                                        "core:pluginDescr,beta displayString beta,2.1"}));

    char plugins[256];
    ASSERT_EQ(zeqGetPeerPluginList(s.get(), plugins, sizeof plugins), 1);
    EXPECT_STREQ(plugins, "alpha 1.0,beta 2.1");

    // sysDescr comes from the file; the rest are the agent's own.
    char vers[256], descr[256], uptime[256], port[256], home[256];
    ASSERT_EQ(zeqGetPeerInfo(s.get(), vers, descr, uptime, port, home, 256), 1);
    EXPECT_STREQ(descr, "Lab agent,  rack 4 ");
    EXPECT_STRNE(vers, "");
    EXPECT_TRUE(isFreshUptime(uptime)) << uptime;
    EXPECT_EQ(port, std::to_string(agent_.port()));
    EXPECT_EQ(home[0], '/') << home;

    Request up(GetRequest, {"core:sysUpTime"});
    Reply ur;
    ASSERT_EQ(zeqSendQueryReceiveReply(s.get(), &up.pdu, &ur.pdu), 1);
    ASSERT_EQ(ur.pdu.numberVariables, 1u);
    EXPECT_TRUE(isFreshUptime(ur.pdu.varList->valueStr)) << ur.pdu.varList->valueStr;
}

TEST_F(AgentTest, UptimeFromTheFileWinsAndNoPluginsIsNoSuchName) {
    ASSERT_TRUE(start({}, "core:sysUpTime displayString 3 days, 04:05:06\n"));
    Session s = connect();
    ASSERT_TRUE(s);
    Request q(GetRequest, {"core:sysUpTime", "core:sysUpTimeStr"});
    Reply r;
    ASSERT_EQ(zeqSendQueryReceiveReply(s.get(), &q.pdu, &r.pdu), 1);
    ASSERT_EQ(r.pdu.numberVariables, 2u);
    EXPECT_STREQ(r.pdu.varList->valueStr, "3 days, 04:05:06");
    EXPECT_TRUE(isFreshUptime(r.pdu.varList->next->valueStr)) << r.pdu.varList->next->valueStr;

    char plugins[64] = "untouched";
    EXPECT_EQ(zeqGetPeerPluginList(s.get(), plugins, sizeof plugins), 1);
    EXPECT_STREQ(plugins, "");
}

// Keys may hold any byte through the name's escapes; "*" gives every row of
// any table under its own key, and a row can be selected by that key.
TEST_F(AgentTest, EscapedKeysServeAsTableRows) {
    ASSERT_TRUE(start({},
                      "t:c,a\\ b integer 1\n"
                      "t:c,it's\\tx\\ny integer 2\n"
                      "t:c,back\\\\slash\\x60 integer 3\n"));
    Session s = connect();
    ASSERT_TRUE(s);
    Request all(SelectTableRequest, {"t:c"});
    all.table("t", "anyTable", "*");
    Reply r;
    ASSERT_EQ(zeqSendQueryReceiveReply(s.get(), &all.pdu, &r.pdu), 1);
    EXPECT_EQ(describe(r.pdu),
              (std::vector<std::string>{"t:c,a b integer 1", "t:c,it's\tx\ny integer 2",
                                        "t:c,back\\slash` integer 3"}));

    Request one(SelectTableRequest, {"t:c"});
    one.table("t", "anyTable", "it's\tx\ny");
    Reply r1;
    ASSERT_EQ(zeqSendQueryReceiveReply(s.get(), &one.pdu, &r1.pdu), 1);
    EXPECT_EQ(describe(r1.pdu), (std::vector<std::string>{"t:c integer 2"}));
}

// The sample values shipped for demos load and serve as documented.
TEST_F(AgentTest, ServesTheSampleValues) {
    ASSERT_TRUE(start({}, testutil::readFile(SOURCE_DIR "/examples/agent-values.txt").c_str()));
    Session s = connect();
    ASSERT_TRUE(s);
    Request q(SelectTableRequest, {"if:ifInOctets", "if:ifOutOctets"});
    q.table("if", "ifTable", "1");
    Reply r;
    ASSERT_EQ(zeqSendQueryReceiveReply(s.get(), &q.pdu, &r.pdu), 1);
    EXPECT_EQ(describe(r.pdu), (std::vector<std::string>{"if:ifInOctets counter 1845123",
                                                         "if:ifOutOctets counter 922871"}));
    char plugins[256];
    ASSERT_EQ(zeqGetPeerPluginList(s.get(), plugins, sizeof plugins), 1);
    EXPECT_STREQ(plugins, "ifstats 1.2,envmon 0.9");
}

// With --advance-counters every counter grows by a thousandth of its value
// in the file (at least 1) each whole second, on every connection alike;
// other syntaxes, and counters that are no plain number, stay as written.
// Without the flag nothing moves.
TEST_F(AgentTest, AdvanceCountersGrowWithTime) {
    const char values[] =
        "if:ifInOctets,1 counter 5000000\n"
        "if:ifInOctets,2 counter 10\n"
        "if:ifInOctets,3 counter 18446744073709551616\n"
        "env:fans gauge 5000000\n"
        "env:load integer 7\n";
    const std::vector<std::string> names = {"if:ifInOctets,1", "if:ifInOctets,2", "if:ifInOctets,3",
                                            "env:fans", "env:load"};
    // The values of names, read on a connection of their own.
    auto read = [&](std::vector<unsigned long long>& out, std::vector<std::string>& text) {
        Session s = connect();
        if (!s) return false;
        Request q(GetRequest, names);
        Reply r;
        if (zeqSendQueryReceiveReply(s.get(), &q.pdu, &r.pdu) != 1) return false;
        out.clear();
        text.clear();
        for (const zeqVariable_t* v = r.pdu.varList; v; v = v->next) {
            text.push_back(v->valueStr);
            out.push_back(strtoull(v->valueStr, nullptr, 10));
        }
        return out.size() == names.size();
    };
    for (bool advance : {true, false}) {
        SCOPED_TRACE(advance ? "--advance-counters" : "without");
        agent_.stop();
        ASSERT_TRUE(start(
            advance ? std::vector<std::string>{"--advance-counters"} : std::vector<std::string>{},
            values));
        std::vector<unsigned long long> first, later;
        std::vector<std::string> firstText, laterText;
        ASSERT_TRUE(read(first, firstText));
        std::this_thread::sleep_for(std::chrono::milliseconds(2200));
        ASSERT_TRUE(read(later, laterText));
        for (size_t i = 0; i < 2; ++i) {
            const unsigned long long base = i == 0 ? 5000000 : 10, step = i == 0 ? 5000 : 1;
            SCOPED_TRACE(names[i]);
            // Whole steps from the file's value, and two or three more of
            // them after 2.2 s.
            EXPECT_EQ((first[i] - base) % step, 0u) << first[i];
            EXPECT_EQ((later[i] - base) % step, 0u) << later[i];
            if (advance) {
                EXPECT_GE(later[i], first[i] + 2 * step);
                // 2.2 s and the time of a read: two or three seconds ended.
                EXPECT_LE(later[i], first[i] + 4 * step) << "grows faster than its step";
            } else {
                EXPECT_EQ(first[i], base);
                EXPECT_EQ(later[i], base);
            }
        }
        EXPECT_EQ(laterText[2], "18446744073709551616");  // past 2^64: as written
        EXPECT_EQ(laterText[3], "5000000");
        EXPECT_EQ(laterText[4], "7");
    }
}

// An unknown object: the request's own variables come back as a Response
// with noSuchName and the position of the first unknown one.
TEST_F(AgentTest, UnknownObjectsGiveNoSuchNameWithTheirIndex) {
    ASSERT_TRUE(start());
    Session s = connect();
    ASSERT_TRUE(s);
    const struct {
        const char* name;
        zeqMessageType_t type;
        std::vector<std::string> ask;
        const char* key;  // table key, for a select
        u_int index;
    } cases[] = {
        {"first", GetRequest, {"core:nosuch", "core:a"}, "", 1},
        {"second and third", GetRequest, {"core:a", "core:nosuch", "core:other"}, "", 2},
        {"other MIB", GetRequest, {"core:a", "nomib:a"}, "", 2},
        {"scalar asked with a key", GetRequest, {"core:a,1"}, "", 1},
        {"row without the key", GetRequest, {"if:ifInOctets"}, "", 1},
        {"no such row", SelectTableRequest, {"if:ifInOctets", "if:ifOutOctets"}, "9", 1},
        {"column missing in the row", SelectTableRequest, {"if:ifInOctets", "if:ifDescr"}, "1", 2},
        {"every row of no column", SelectTableRequest, {"if:nosuch"}, "*", 1},
        {"every row, a column short", SelectTableRequest, {"if:ifInOctets", "if:ifDescr"}, "*", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request q(c.type, c.ask, 77);
        if (c.type == SelectTableRequest) q.table("if", "ifTable", c.key);
        Reply r;
        int rc = zeqSendQueryReceiveReply(s.get(), &q.pdu, &r.pdu);
        EXPECT_EQ(rc, 1);
        if (rc != 1) continue;
        EXPECT_EQ(r.pdu.msgType, Response);
        EXPECT_EQ(r.pdu.messageID, 77);
        EXPECT_EQ(r.pdu.errorStatus, noSuchName);
        EXPECT_EQ(r.pdu.errorIndex, c.index);
        EXPECT_EQ(r.pdu.numberVariables, c.ask.size());
    }
}

// A message that does not decode gets parseError, with the identifier when
// the decoder got that far; the connection then goes on serving.
TEST_F(AgentTest, UndecodableRequestsGetParseError) {
    ASSERT_TRUE(start());
    Session s = connect();
    ASSERT_TRUE(s);
    const struct {
        const char* name;
        std::string body;
        int64_t id;
    } cases[] = {
        {"plain text", "this is not a document of any kind at all", 0},
        {"too short to be one", "<zeq/>", 0},
        {"not well-formed", "<?xml version=\"1.0\"?>\n<zeq message-id=\"5\"><GetRequest>", 0},
        {"unknown message type",
         "<zeq message-id=\"77\"><NoSuchType><error-status>noError</error-status>"
         "</NoSuchType></zeq>",
         77},
        {"variable without a value",
         "<zeq message-id=\"78\"><GetRequest><error-status>noError</error-status>"
         "<error-index>0</error-index><variableList><variable><varname><mib>core</mib>"
         "<object>a</object><key/></varname></variable></variableList></GetRequest></zeq>",
         78},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = c.body;
        EXPECT_EQ(zeqSendMessage(s.get(), reinterpret_cast<u_char*>(body.data()),
                                 static_cast<int>(body.size())),
                  1);
        int len = zeqRecvMessage(s.get());
        EXPECT_GT(len, 0);
        if (len <= 0) continue;
        Reply r;
        int parsed = parseZeqMessage(s->recvBuf, len, &r.pdu);
        EXPECT_EQ(parsed, 1);
        if (parsed != 1) continue;
        EXPECT_EQ(r.pdu.msgType, Response);
        EXPECT_EQ(r.pdu.messageID, c.id);
        EXPECT_EQ(r.pdu.errorStatus, parseError);
        EXPECT_EQ(r.pdu.numberVariables, 0u);
    }
    // A name with markup characters goes back whole: the encoder escapes it.
    std::string unsafe =
        "<zeq message-id=\"79\"><GetRequest><error-status>noError</error-status>"
        "<error-index>0</error-index><variableList><variable><varname><mib>core</mib>"
        "<object>no&amp;such</object><key/></varname><varvalue vartype=\"nullSyntax\"/>"
        "</variable></variableList></GetRequest></zeq>";
    ASSERT_EQ(zeqSendMessage(s.get(), reinterpret_cast<u_char*>(unsafe.data()),
                             static_cast<int>(unsafe.size())),
              1);
    int len = zeqRecvMessage(s.get());
    ASSERT_GT(len, 0);
    {
        Reply r;
        ASSERT_EQ(parseZeqMessage(s->recvBuf, len, &r.pdu), 1);
        EXPECT_EQ(r.pdu.messageID, 79);
        EXPECT_EQ(r.pdu.errorStatus, noSuchName);
        EXPECT_EQ(r.pdu.errorIndex, 1u);
        ASSERT_EQ(r.pdu.numberVariables, 1u);
        EXPECT_STREQ(r.pdu.varList->varName.objName, "no&such");
    }
    Request q(GetRequest, {"core:a"});
    Reply r;
    ASSERT_EQ(zeqSendQueryReceiveReply(s.get(), &q.pdu, &r.pdu), 1);
    EXPECT_EQ(describe(r.pdu), std::vector<std::string>{"core:a integer 42"});
}

// Only clients with a certificate of the trusted CA are served.
TEST_F(AgentTest, ServesOnlyClientsWithACertificateOfItsCa) {
    ASSERT_TRUE(start());
    const struct {
        const char* name;
        std::string cert, key;  // empty: no certificate
        bool served;
    } cases[] = {
        {"no certificate", "", "", false},
        {"certificate of another CA", ca_->file("untrusted-agent-cert.pem"),
         ca_->file("untrusted-agent-key.pem"), false},
        // The agent's own certificate is also fit for a client.
        {"certificate of the trusted CA", ca_->file("agent-cert.pem"), ca_->file("agent-key.pem"),
         true},
    };
    // A request in its framing, as prepared bytes.
    Request q(GetRequest, {"core:a"});
    u_char doc[4096];
    int len = buildZeqMessage(&q.pdu, doc, sizeof doc, nullptr);
    ASSERT_GT(len, 0);
    zeqWireHdr_t hdr{};
    hdr.zeqVersion[0] = '1';
    snprintf(hdr.msgLenStr, sizeof hdr.msgLenStr, "%d", len);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> cctx(SSL_CTX_new(TLS_client_method()),
                                                               SSL_CTX_free);
        if (!cctx) {
            ADD_FAILURE() << "no TLS context";
            continue;
        }
        SSL_CTX_set_security_level(cctx.get(), 0);
        if (!c.cert.empty() &&
            (SSL_CTX_use_certificate_file(cctx.get(), c.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
             SSL_CTX_use_PrivateKey_file(cctx.get(), c.key.c_str(), SSL_FILETYPE_PEM) != 1)) {
            ADD_FAILURE() << "cannot load " << c.cert << " and " << c.key;
            continue;
        }
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) {
            ADD_FAILURE() << "no socket";
            continue;
        }
        struct timeval tv = {10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<u_short>(agent_.port()));
        sa.sin_addr.s_addr = inet_addr("127.0.0.1");
        if (::connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
            ADD_FAILURE() << "cannot connect to the agent";
            close(fd);
            continue;
        }
        SSL* ssl = SSL_new(cctx.get());
        SSL_set_fd(ssl, fd);
        char answer[32];
        // With TLS 1.3 a refused certificate shows only at the first read.
        bool served = SSL_connect(ssl) == 1 && SSL_write(ssl, &hdr, sizeof hdr) > 0 &&
                      SSL_write(ssl, doc, len) > 0 && SSL_read(ssl, answer, sizeof answer) > 0;
        EXPECT_EQ(served, c.served);
        SSL_free(ssl);
        close(fd);
    }
}

TEST_F(AgentTest, ServesSeveralConnectionsAtOnce) {
    ASSERT_TRUE(start());
    // Each connection stays open and idle while the next one is made: an
    // agent that served one at a time would never finish the next handshake.
    std::vector<Session> sessions;
    for (int i = 0; i < 3; ++i) {
        auto pending = std::async(std::launch::async, [this] { return connect(); });
        if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            agent_.stop();  // ends the handshake, so the thread can finish
            pending.get();
            FAIL() << "connection " << i + 1 << " was not accepted while others were open";
        }
        sessions.push_back(pending.get());
        ASSERT_TRUE(sessions.back()) << "connection " << i + 1;
    }
    // Answered in the opposite order to the connecting.
    for (int i = 2; i >= 0; --i) {
        SCOPED_TRACE(i);
        Request q(GetRequest, {"core:b"}, i);
        Reply r;
        EXPECT_EQ(zeqSendQueryReceiveReply(sessions[i].get(), &q.pdu, &r.pdu), 1);
        EXPECT_EQ(r.pdu.messageID, i);
        EXPECT_EQ(describe(r.pdu), std::vector<std::string>{"core:b counter 1000"});
    }
}

// SIGTERM ends the agent with status 0 and takes its connections with it.
TEST_F(AgentTest, StopsOnSigtermWithStatusZero) {
    TempDir dir;
    testutil::writeFile(dir.file("values"), kValues);
    std::vector<std::string> argv = agentArgs(dir.file("values"));
    for (const char* a : {"--listen", "127.0.0.1:0", "--port-file"}) argv.push_back(a);
    argv.push_back(dir.file("port"));
    std::string errFile = dir.file("stderr");

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, 2);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // The agent gives its children up to 3 s of grace; a busy machine (the
    // sanitizer build beside the load test) needs more than that again.
    auto waitExit = [pid](int* status) {
        for (int i = 0; i < 1500; ++i) {
            if (waitpid(pid, status, WNOHANG) == pid) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid, SIGKILL);
        waitpid(pid, status, 0);
        return false;
    };
    std::string port;
    for (int i = 0; i < 500 && (port.empty() || port.back() != '\n'); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        port = testutil::readFile(dir.file("port"));
    }
    if (port.empty() || port.back() != '\n') {
        kill(pid, SIGKILL);
        int st;
        waitExit(&st);
        FAIL() << "no port file; stderr: " << testutil::readFile(errFile);
    }
    EXPECT_EQ(testutil::readFile(errFile), "zeq-agent: listening on 127.0.0.1:" + port);

    Session s(newZeqSessionConnectTimeout(
        inet_addr("127.0.0.1"), htons(static_cast<u_short>(std::stoi(port))), 3, "tester"));
    ASSERT_TRUE(s);
    setReadLimit(s.get(), 10);
    Request q(GetRequest, {"core:a"});
    {
        Reply r;
        ASSERT_EQ(zeqSendQueryReceiveReply(s.get(), &q.pdu, &r.pdu), 1);
    }

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(waitExit(&status)) << "still running 15 s after SIGTERM";
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The open connection's process ended too: the stream is closed.
    Reply r;
    EXPECT_LT(zeqSendQueryReceiveReply(s.get(), &q.pdu, &r.pdu), 0);
}

// Each fault mode breaks the first answer of a connection in its own way,
// and the client sees it.
TEST_F(AgentTest, FaultModesBreakTheFirstAnswer) {
    const struct {
        const char* mode;
        bool delivered;  // a well-framed message arrives
    } cases[] = {
        {"close-in-header", false}, {"close-in-body", false}, {"not-xml", true},
        {"version2", false},        {"length0", false},       {"length-huge", false},
        {"control-bytes", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        if (!start({"--fault", c.mode})) {
            ADD_FAILURE() << "agent did not start";
            continue;
        }
        Session s = connect();
        if (!s) {
            ADD_FAILURE() << "no session";
            agent_.stop();
            continue;
        }
        Request q(GetRequest, {"core:a"});
        zeqStats_t before = zeqStats;
        Reply r;
        EXPECT_EQ(zeqSendQueryReceiveReply(s.get(), &q.pdu, &r.pdu), -1);
        if (c.delivered) {
            EXPECT_EQ(zeqStats.inMessages, before.inMessages + 1);
        } else {
            EXPECT_EQ(zeqStats.inErrors, before.inErrors + 1);
            EXPECT_EQ(zeqStats.inMessages, before.inMessages);
        }
        if (std::string(c.mode) == "version2") {
            EXPECT_EQ(s->zeqVersion, 2);
        }
        agent_.stop();
    }
}

TEST_F(AgentTest, FaultSilenceKeepsTheConnectionWithoutAnswering) {
    ASSERT_TRUE(start({"--fault", "silence"}));
    Session s = connect(1);
    ASSERT_TRUE(s);
    Request q(GetRequest, {"core:a"});
    Reply r;
    EXPECT_EQ(zeqSendQueryReceiveReply(s.get(), &q.pdu, &r.pdu), -1);
    // Nothing arrived and the agent has not closed the connection.
    char byte;
    EXPECT_EQ(recv(s->sockfd, &byte, 1, MSG_PEEK | MSG_DONTWAIT), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
}

TEST_F(AgentTest, FaultTrapFirstSendsATrapBeforeEachConnectionsFirstAnswer) {
    ASSERT_TRUE(start({"--fault", "trap-first"}));
    Session s = connect();
    ASSERT_TRUE(s);
    Request q(GetRequest, {"core:a", "core:b"}, 9);
    {
        Reply trap;
        ASSERT_EQ(zeqSendQueryReceiveReply(s.get(), &q.pdu, &trap.pdu), 1);
        EXPECT_EQ(trap.pdu.msgType, Trap);
        EXPECT_EQ(trap.pdu.numberVariables, 1u);
    }
    int len = zeqRecvMessage(s.get());
    ASSERT_GT(len, 0);
    Reply answer;
    ASSERT_EQ(parseZeqMessage(s->recvBuf, len, &answer.pdu), 1);
    EXPECT_EQ(answer.pdu.msgType, Response);
    EXPECT_EQ(answer.pdu.messageID, 9);
    EXPECT_EQ(describe(answer.pdu),
              (std::vector<std::string>{"core:a integer 42", "core:b counter 1000"}));
    // Only the first request of a connection is disturbed.
    Reply next;
    ASSERT_EQ(zeqSendQueryReceiveReply(s.get(), &q.pdu, &next.pdu), 1);
    EXPECT_EQ(next.pdu.msgType, Response);
}

// The modes that answer, but not as asked: a Trap with two numbers under the
// asked names before the answer (or in its place, then the end), answers a
// value short on every request, and no core objects of its own.
TEST_F(AgentTest, FaultModesThatAnswerOtherwise) {
    Request q(GetRequest, {"core:a", "core:b"}, 9);
    {
        SCOPED_TRACE("trap-numbers-first");
        ASSERT_TRUE(start({"--fault", "trap-numbers-first"}));
        Session s = connect();
        ASSERT_TRUE(s);
        Reply trap;
        EXPECT_EQ(zeqSendQueryReceiveReply(s.get(), &q.pdu, &trap.pdu), 1);
        EXPECT_EQ(trap.pdu.msgType, Trap);
        EXPECT_EQ(describe(trap.pdu),
                  (std::vector<std::string>{"core:a counter 7777", "core:b counter 9999"}));
        int len = zeqRecvMessage(s.get());
        ASSERT_GT(len, 0);
        Reply answer;
        ASSERT_EQ(parseZeqMessage(s->recvBuf, len, &answer.pdu), 1);
        EXPECT_EQ(answer.pdu.msgType, Response);
        EXPECT_EQ(describe(answer.pdu),
                  (std::vector<std::string>{"core:a integer 42", "core:b counter 1000"}));
        agent_.stop();
    }
    {
        SCOPED_TRACE("trap-then-close");
        ASSERT_TRUE(start({"--fault", "trap-then-close"}));
        Session s = connect();
        ASSERT_TRUE(s);
        Reply trap;
        EXPECT_EQ(zeqSendQueryReceiveReply(s.get(), &q.pdu, &trap.pdu), 1);
        EXPECT_EQ(trap.pdu.msgType, Trap);
        EXPECT_LT(zeqRecvMessage(s.get()), 0);
        agent_.stop();
    }
    {
        SCOPED_TRACE("drop-last-value");
        ASSERT_TRUE(start({"--fault", "drop-last-value"}));
        Session s = connect();
        ASSERT_TRUE(s);
        for (int i = 0; i < 2; ++i) {
            Reply r;
            EXPECT_EQ(zeqSendQueryReceiveReply(s.get(), &q.pdu, &r.pdu), 1);
            EXPECT_EQ(r.pdu.errorStatus, noError);
            EXPECT_EQ(describe(r.pdu), std::vector<std::string>{"core:a integer 42"});
        }
        agent_.stop();
    }
    {
        SCOPED_TRACE("--no-defaults");
        ASSERT_TRUE(start({"--no-defaults"}));
        Session s = connect();
        ASSERT_TRUE(s);
        Request uptime(GetRequest, {"core:sysUpTime"}, 10);
        Reply r;
        EXPECT_EQ(zeqSendQueryReceiveReply(s.get(), &uptime.pdu, &r.pdu), 1);
        EXPECT_EQ(r.pdu.errorStatus, noSuchName);
        agent_.stop();
    }
}

TEST_F(AgentTest, RefusesBadCommandLinesAndValueFiles) {
    TempDir dir;
    const struct {
        const char* name;
        std::vector<std::string> args;
    } usage[] = {
        {"nothing", {}},
        {"no CA", {"--cert", "c", "--key", "k"}},
        {"unknown option", {"--cert", "c", "--key", "k", "--ca", "a", "--verbose"}},
        {"missing value", {"--cert", "c", "--key", "k", "--ca"}},
        {"listen without port", {"--cert", "c", "--key", "k", "--ca", "a", "--listen", "1.2.3.4"}},
        {"port too large",
         {"--cert", "c", "--key", "k", "--ca", "a", "--listen", "127.0.0.1:65536"}},
        {"port not a number",
         {"--cert", "c", "--key", "k", "--ca", "a", "--listen", "127.0.0.1:http"}},
        {"IPv6 without port", {"--cert", "c", "--key", "k", "--ca", "a", "--listen", "[::1]"}},
        {"IPv6 port too large",
         {"--cert", "c", "--key", "k", "--ca", "a", "--listen", "[::1]:65536"}},
        {"brackets around IPv4",
         {"--cert", "c", "--key", "k", "--ca", "a", "--listen", "[127.0.0.1]:0"}},
        {"unknown fault", {"--cert", "c", "--key", "k", "--ca", "a", "--fault", "sometimes"}},
        {"answer size in MiB", {"--cert", "c", "--key", "k", "--ca", "a", "--answer-size", "4M"}},
        {"answer size 0", {"--cert", "c", "--key", "k", "--ca", "a", "--answer-size", "0"}},
        {"answer size with a fault",
         {"--cert", "c", "--key", "k", "--ca", "a", "--answer-size", "100", "--fault", "silence"}},
        {"answer size past an int",
         {"--cert", "c", "--key", "k", "--ca", "a", "--answer-size", "2147483646"}},
    };
    for (const auto& c : usage) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {ZEQ_AGENT_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        testutil::RunResult r = testutil::run(argv, dir.path(), 10);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("zeq-agent: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }

    testutil::RunResult help = testutil::run({ZEQ_AGENT_BIN, "--help"}, dir.path(), 10);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: zeq-agent --cert FILE --key FILE --ca FILE", 0), 0u);

    // A values file that cannot be served is refused at start, naming the line.
    const struct {
        const char* name;
        const char* text;
        const char* err;
    } files[] = {
        {"unknown syntax", "core:a integer 1\ncore:b number 2\n", ":2: unknown syntax 'number'"},
        {"no syntax", "core:a\n", ":1: expected"},
        {"no MIB", "# x\nsysDescr displayString x\n", ":2: object name must be"},
        {"empty key", "core:a, integer 1\n", ":1: empty key"},
        {"given twice", "core:a integer 1\ncore:a integer 2\n", ":2: object given twice"},
        {"unknown escape", "t:c,a\\q integer 1\n", ":1: bad escape in the name"},
        {"escape at the end", "t:c,a\\", ":1: bad escape in the name"},
        {"short hex escape", "t:c,a\\x4 integer 1\n", ":1: bad escape in the name"},
        {"NUL escape", "t:c,a\\x00 integer 1\n", ":1: bad escape in the name"},
        {"same key escaped", "t:c,a\\x20b integer 1\nt:c,a\\ b integer 2\n",
         ":2: object given twice"},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        testutil::writeFile(dir.file("values"), f.text);
        testutil::RunResult r = testutil::run(agentArgs(dir.file("values")), dir.path(), 10);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(f.err), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    testutil::RunResult missing = testutil::run(agentArgs(dir.file("nosuch")), dir.path(), 10);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot read values file"), std::string::npos) << missing.err;
}

}  // namespace

// Raw answers of one agent to a request body sent as it is: the body of the
// reply, or "(no answer)".
std::string rawAnswer(zeqSession_t* s, const std::string& body) {
    std::string b = body;
    if (zeqSendMessage(s, reinterpret_cast<u_char*>(b.data()), static_cast<int>(b.size())) != 1)
        return "(not sent)";
    int len = zeqRecvMessage(s);
    return len < 0 ? "(no answer)" : std::string(reinterpret_cast<char*>(s->recvBuf), len);
}

// With --one-process the agent answers every request byte for byte as its
// forking mode does, on one connection one request after the other.
TEST_F(AgentTest, OneProcessAnswersAsTheForkingModeDoes) {
    auto doc = [](const char* type, int id, const std::string& vars,
                  const std::string& table = "") {
        return "<zeq message-id=\"" + std::to_string(id) + "\"><" + type +
               "><error-status>noError</error-status><error-index>0</error-index>" + table +
               "<variableList>" + vars + "</variableList></" + type + "></zeq>";
    };
    auto var = [](const char* mib, const char* obj, const char* key = "") {
        return std::string("<variable><varname><mib>") + mib + "</mib><object>" + obj +
               "</object><key>" + key + "</key></varname><varvalue vartype=\"nullSyntax\"/>" +
               "</variable>";
    };
    auto table = [](const char* key, int maxRows) {
        return std::string("<tableInfo><mib>if</mib><object>ifTable</object><key>") + key +
               "</key><max-rows>" + std::to_string(maxRows) + "</max-rows></tableInfo>";
    };
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"get in request order", doc("GetRequest", 1, var("core", "b") + var("core", "a"))},
        {"get of a row", doc("GetRequest", 2, var("if", "ifDescr", "2"))},
        {"unknown name", doc("GetRequest", 3, var("core", "a") + var("core", "nosuch"))},
        {"every row", doc("SelectTableRequest", 4,
                          var("if", "ifInOctets") + var("if", "ifOutOctets"), table("*", 0))},
        {"one row", doc("SelectTableRequest", 5, var("if", "ifOutOctets"), table("1", 0))},
        {"every row, at most one",
         doc("SelectTableRequest", 9, var("if", "ifInOctets"), table("*", 1))},
        {"a write", doc("SetRequest", 6, var("core", "a"))},
        {"no document", "plain words, nothing to decode here at all"},
        {"a trap gets nothing; the get after it its answer",
         doc("Trap", 7, var("core", "a")) + "\x01" + doc("GetRequest", 8, var("env", "temp"))},
    };
    Agent forking;
    ASSERT_TRUE(forking.start(ca_->path(), kValues, {"--no-defaults"}));
    ASSERT_TRUE(start({"--no-defaults", "--one-process"}));
    Session a(newZeqSessionConnectTimeout(inet_addr("127.0.0.1"),
                                          htons(static_cast<u_short>(forking.port())), 3, "t"));
    Session b = connect();
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    setReadLimit(a.get(), 10);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two messages in one case are split at the \x01.
        std::string body = c.body, second;
        if (size_t cut = body.find('\x01'); cut != std::string::npos) {
            second = body.substr(cut + 1);
            body.resize(cut);
            std::string b1 = body;
            EXPECT_EQ(zeqSendMessage(a.get(), reinterpret_cast<u_char*>(b1.data()),
                                     static_cast<int>(b1.size())),
                      1);
            b1 = body;
            EXPECT_EQ(zeqSendMessage(b.get(), reinterpret_cast<u_char*>(b1.data()),
                                     static_cast<int>(b1.size())),
                      1);
            body = second;
        }
        std::string fromForking = rawAnswer(a.get(), body);
        std::string fromLoop = rawAnswer(b.get(), body);
        EXPECT_NE(fromForking, "(no answer)");
        EXPECT_EQ(fromLoop, fromForking);
        // Selects are answered with rows, not refused.
        if (c.body.find("SelectTable") != std::string::npos) {
            EXPECT_NE(fromLoop.find("counter"), std::string::npos) << fromLoop;
        }
    }
}

// One process holds a thousand kept sessions at once: each answers, then
// each answers again on the same connection, and the agent is still one
// process of one thread.
TEST_F(AgentTest, OneProcessHoldsAThousandSessions) {
    constexpr int kSessions = 1000;
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < kSessions + 200)
        GTEST_SKIP() << "the open-file limit (" << rl.rlim_max << ") is below " << kSessions + 200;
    const rlim_t oldSoft = rl.rlim_cur;
    rl.rlim_cur = rl.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    struct Restore {
        rlim_t soft;
        ~Restore() {
            struct rlimit r;
            getrlimit(RLIMIT_NOFILE, &r);
            r.rlim_cur = soft;
            setrlimit(RLIMIT_NOFILE, &r);
        }
    } restore{oldSoft};
    ASSERT_TRUE(start({"--one-process"}));
    std::vector<Session> sessions;
    sessions.reserve(kSessions);
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < kSessions; ++i) {
        // Each connect and handshake within 10 seconds, so that an agent
        // that stops taking connections fails the test rather than hangs it.
        Session s(newZeqSessionConnectHostDeadline("127.0.0.1",
                                                   htons(static_cast<u_short>(agent_.port())),
                                                   vz::monotonicMs() + 10000, "tester"));
        ASSERT_TRUE(s) << "session " << i;
        // The connect's deadline stays with the session: its reads are
        // bounded by the read limit instead, however long the others take.
        zeqSessionSetDeadline(s.get(), 0);
        setReadLimit(s.get(), 10);
        sessions.push_back(std::move(s));
        // A bound that only a hang reaches.
        ASSERT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(100));
    }
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kSessions; ++i) {
            Request q(GetRequest, {"core:a"}, i);
            Reply r;
            ASSERT_EQ(zeqSendQueryReceiveReply(sessions[i].get(), &q.pdu, &r.pdu), 1)
                << "round " << round << ", session " << i;
            ASSERT_EQ(r.pdu.messageID, i);
            ASSERT_EQ(describe(r.pdu), std::vector<std::string>{"core:a integer 42"});
        }
    }
    // Each session is a connection of the agent's one process.
    const std::string proc = "/proc/" + std::to_string(agent_.pid());
    std::string status = testutil::readFile(proc + "/status");
    EXPECT_NE(status.find("\nThreads:\t1\n"), std::string::npos) << status;
    int fds = 0;
    if (DIR* d = opendir((proc + "/fd").c_str())) {
        while (readdir(d) != nullptr) ++fds;
        closedir(d);
    }
    EXPECT_GE(fds, kSessions);
    std::string children =
        testutil::readFile(proc + "/task/" + std::to_string(agent_.pid()) + "/children");
    EXPECT_EQ(children, "");
}

// --one-process --fault silence: every session is kept and no request is
// ever answered (the stand-in for agents behind a firewall that never
// answer, hundreds of them in one process); the other faults, --delay and
// --answer-size need a process per connection and are refused.
TEST_F(AgentTest, OneProcessSilenceKeepsSessionsAndAnswersNone) {
    const struct {
        const char* name;
        std::vector<std::string> extra;
    } refused[] = {
        {"another fault", {"--fault", "close-in-body"}},
        {"a delay", {"--delay", "10"}},
        {"padded answers", {"--answer-size", "9000"}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        testutil::writeFile(work_->file("refused-values.txt"), kValues);
        std::vector<std::string> argv = agentArgs(work_->file("refused-values.txt"));
        argv.insert(argv.end(), {"--one-process", "--listen", "127.0.0.1:0"});
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        // Should it start after all, it is ended within 5 seconds.
        testutil::RunResult r = testutil::run(argv, "", 5);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("--one-process serves well-behaved answers or silence only"),
                  std::string::npos)
            << r.err;
    }
    constexpr int kSessions = 200;
    ASSERT_TRUE(start({"--one-process", "--fault", "silence"}));
    std::vector<Session> sessions;
    std::vector<struct pollfd> fds;
    for (int i = 0; i < kSessions; ++i) {
        Session s = connect();
        ASSERT_TRUE(s) << "session " << i;
        Request q(GetRequest, {"core:a"}, i);
        int needed = 0;
        u_char buf[2048];
        int len = buildZeqMessage(&q.pdu, buf, sizeof buf, &needed);
        ASSERT_GT(len, 0);
        ASSERT_EQ(zeqSendMessage(s.get(), buf, len), 1);
        fds.push_back({s->sockfd, POLLIN, 0});
        sessions.push_back(std::move(s));
    }
    // Nothing comes back on any of them, and none is closed.
    EXPECT_EQ(poll(fds.data(), fds.size(), 1500), 0);
    int open = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(agent_.pid()) + "/fd").c_str())) {
        while (readdir(d) != nullptr) ++open;
        closedir(d);
    }
    EXPECT_GE(open, kSessions);
}
