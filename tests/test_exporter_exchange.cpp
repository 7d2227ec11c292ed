// The scrape's decisions over a scripted agent, without a network: what an
// answer, an error status, a session broken mid-module, a kept session that
// fails once, a failed connect, a busy session, a client that goes away and
// the exporter's stop each make of the page, and which sessions are closed
// or made again on the way.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "exporter/exchange.h"
#include "exporter/metrics.h"
#include "exporter/scrape.h"
#include "internal/util.h"

using namespace vzexp;

namespace {

// One variable as the scripted agent answers it. key is the row key, "" for a scalar. play copies
// each field into a zeqVariable_t before handing it to the visitor.
struct Var {
    const char* mib;
    const char* obj;
    const char* key;
    zeqSyntax_t syntax;
    const char* value;
};

// What the agent does with one request: answers it (with an error status
// when status is set), or fails it (r below 0) for why.
struct Reply {
    // 1 means the request was answered. A value below 0 is returned from play as it stands, with
    // why handed back to the caller.
    int r = 1;
    std::vector<Var> vars;
    zeqErrorStatus_t status = noError;
    // The error index that goes with status. The cases with an error status set it to 1, and their
    // expected text names "(variable 1)".
    u_int index = 0;
    ExchangeFailure why;
    // Runs inside play before the outcome is returned. This lets a case shut the client socket,
    // raise stopping or let the deadline pass while the probe still waits on the request.
    std::function<void()> during;  // runs while the request is in flight
};

Reply answer(std::vector<Var> vars) {
    Reply r;
    r.vars = std::move(vars);
    return r;
}

// r is -1, so play returns -1 and passes {kind, text} as why. The scripted text is what the cases
// expect to see after "no answer from agent1:5270: ".
Reply failed(int kind, const char* text, std::function<void()> during = nullptr) {
    Reply r;
    r.r = -1;
    r.why = {kind, text};
    r.during = std::move(during);
    return r;
}

// Answers the description request. Its two variables count 200 bytes read, the size the story
// expects after askInfo.
const Reply kInfo = answer({{"core", "sysDescr", "", displayString, "lab box"},
                            {"core", "zivuVersion", "", displayString, "4.2"}});
// Two rows, keyed "1" and "2", each with the counted column and the ifDescr label. Its four
// variables count 400 bytes, and the story expects "2 row(s) of if-ifTable".
const Reply kRows = answer({{"if", "ifInOctets", "1", counter, "10"},
                            {"if", "ifDescr", "1", displayString, "eth0"},
                            {"if", "ifInOctets", "2", counter, "20"},
                            {"if", "ifDescr", "2", displayString, "eth1"}});
// Answers the module's one scalar. Together with the two rows it makes the "3 series from the
// agent" of a module that is up.
const Reply kPort = answer({{"core", "zivuPort", "", integer, "5270"}});

// An agent that follows a script: the kept session's state, then one entry
// per connect and per request, taken in order. Every call is written to
// calls, so that a test sees what was asked and what was closed.
class ScriptedExchange : public AgentExchange {
public:
    // When set, lease records its call and returns false before touching any state. The busy case
    // expects the lease to be the only call.
    bool busy = false;
    bool kept = false;                     // the session is open when leased, its agent known
    bool closedIdle = false;               // with kept: the agent closed it while idle
    std::deque<ExchangeFailure> connects;  // kind NONE: the connect works
    std::deque<Reply> replies;
    std::vector<std::string> calls;

    // For a kept session, the state is set here at lease time. Either it is open with known facts
    // ("kept box", "4.1"), or, with closedIdle, it is only marked closed, so open() stays false
    // and view() stays empty.
    bool lease(const std::string& user, long long) override {
        calls.push_back("lease " + user);
        if (busy) return false;
        if (kept && closedIdle) {
            closed_ = true;
        } else if (kept) {
            open_ = true;
            facts_ = {true, "kept box", "4.1", 1800000000};
        }
        return true;
    }
    // Only lease sets closed_, and only when kept and closedIdle are both set.
    bool closedWhileIdle() const override { return closed_; }
    // Each variable answered counts 100 bytes read.
    SessionView view() const override {
        // An unopened session gives a default view. idleMs is 1500 when the session was kept and
        // not connected during this exchange, and -1 after a connect. This matches "idle 1500 ms"
        // appearing only in the kept stories.
        SessionView v;
        if (!open_) return v;
        v.peer = "192.0.2.1:5270";
        v.tls = "TLSv1.3, TLS_AES_128_GCM_SHA256";
        v.idleMs = kept && !connected_ ? 1500 : -1;
        v.bytesRead = bytes_;
        return v;
    }
    bool open() const override { return open_; }
    AgentFacts facts() const override { return facts_; }
    // Records the description and version the probe reports. This marks the facts as known, so a
    // session kept across modules would not need to ask for them again.
    void learnt(const std::string& descr, const std::string& version) override {
        facts_.haveInfo = true;
        facts_.descr = descr;
        facts_.version = version;
    }
    // Takes the next scripted connect outcome. An empty queue, or kind ZEQ_FAILURE_NONE, means the
    // connect succeeds. On success the facts are reset to a fresh session's, and certNotAfter is
    // 1900000000, the value the page's certificate-expiry series is expected to show.
    bool connect(const std::string& user, long long, ExchangeFailure& why) override {
        calls.push_back("connect " + user);
        ExchangeFailure next;
        if (!connects.empty()) {
            next = connects.front();
            connects.pop_front();
        }
        if (next.kind != ZEQ_FAILURE_NONE) {
            why = next;
            return false;
        }
        open_ = true;
        connected_ = true;
        facts_ = {};
        facts_.certNotAfter = 1900000000;
        return true;
    }
    // Only the answer limit is kept. The first test compares it with the module's maxAnswerBytes
    // whenever a get or select was played.
    void limits(long long, long long maxAnswerBytes) override { maxAnswer = maxAnswerBytes; }
    // The call text is "get" followed by each mib:obj. For the description request this gives
    // kGetInfo, and for the scalar it gives kGetPort.
    int get(const VariableNames& names, zeqPdu_t& head, zeqVariableVisitor visit, void* arg,
            int& skipped, zeqMessageType_t&, ExchangeFailure& why) override {
        std::string call = "get";
        for (const auto& [mib, obj] : names) call += " " + mib + ":" + obj;
        return play(call, head, visit, arg, skipped, why);
    }
    // The call text is "select mib-table" followed by each column asked. testModule lists
    // ifInOctets as a column and ifDescr as a label, and kSelect expects both to be asked.
    int selectAllRows(const std::string& mib, const std::string& table,
                      const std::vector<std::string>& columns, zeqPdu_t& head,
                      zeqVariableVisitor visit, void* arg, int& skipped, zeqMessageType_t&,
                      ExchangeFailure& why) override {
        std::string call = "select " + mib + "-" + table;
        for (const std::string& c : columns) call += " " + c;
        return play(call, head, visit, arg, skipped, why);
    }
    // Besides recording the call, this closes the session and forgets its facts. connected_ is
    // left as it is.
    void drop() override {
        calls.push_back("drop");
        open_ = false;
        facts_ = {};
    }
    // Records the call and changes no state. Every case that reaches a lease expects release to be
    // the last call.
    void release() override { calls.push_back("release"); }

    long long maxAnswer = 0;

private:
    // connected_ is set only by connect. It marks the session as made during this exchange, which
    // turns the idle time in view() to -1.
    bool open_ = false, closed_ = false, connected_ = false;
    unsigned long long bytes_ = 0;
    AgentFacts facts_;

    // Plays the next scripted reply for a get or select. The call is recorded before anything
    // else, so even unscripted requests show up in calls.
    int play(const std::string& call, zeqPdu_t& head, zeqVariableVisitor visit, void* arg,
             int& skipped, ExchangeFailure& why) {
        calls.push_back(call);
        // Every scripted answer reports no variables skipped.
        skipped = 0;
        // A request beyond the script fails the test and comes back as a failed request of kind
        // NONE. The probe then carries on rather than reading past the queue.
        if (replies.empty()) {
            ADD_FAILURE() << "unscripted request: " << call;
            why = {ZEQ_FAILURE_NONE, "unscripted"};
            return -1;
        }
        // The reply is copied because the front is popped on the next line.
        Reply reply = replies.front();
        replies.pop_front();
        if (reply.during) reply.during();
        if (reply.r < 0) {
            why = reply.why;
            return reply.r;
        }
        // The head is zeroed and then filled as a Response with the scripted status.
        // numberVariables counts only the variables actually handed to visit.
        memset(&head, 0, sizeof head);
        head.msgType = Response;
        head.errorStatus = reply.status;
        head.errorIndex = reply.index;
        for (const Var& v : reply.vars) {
            zeqVariable_t var;
            zeqInitVariable(&var, v.mib, v.obj);
            // snprintf truncates a key or value longer than the fixed field and always leaves it
            // terminated.
            snprintf(var.varName.key, sizeof var.varName.key, "%s", v.key);
            var.varSyntax = v.syntax;
            snprintf(var.valueStr, sizeof var.valueStr, "%s", v.value);
            var.valueStrLen = static_cast<int>(strlen(var.valueStr));
            ++head.numberVariables;
            bytes_ += 100;
            // If the visitor returns 0, the answer stops at once and play returns 0. The rest of
            // the variables are neither counted nor added to bytes_.
            if (visit(arg, &var) == 0) return 0;
        }
        return 1;
    }
};

// One module, used by user mon, with one table and one scalar. Its maxAnswerBytes of 123456 is the
// limit the first test checks was passed to limits.
Module testModule() {
    Module m;
    m.name = "m";
    m.user = "mon";
    m.maxAnswerBytes = 123456;
    TableSpec t;
    t.mib = "if";
    t.table = "ifTable";
    t.columns = {"ifInOctets"};
    t.labels = {"ifDescr"};
    m.tables.push_back(t);
    m.scalars.push_back({"core", "zivuPort"});
    return m;
}

// Joins with "|". For example, {"a", "b"} becomes "a|b", and an empty vector becomes "". Comparing
// the joined strings gives one readable difference when a sequence of calls is wrong.
std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& e : v) s += (s.empty() ? "" : "|") + e;
    return s;
}

// The expected call texts, built as get and selectAllRows build them.
const char kLease[] = "lease mon";
const char kSelect[] = "select if-ifTable ifInOctets ifDescr";
const char kGetInfo[] = "get core:sysDescr core:zivuVersion";
const char kGetPort[] = "get core:zivuPort";
// Row "1" of kRows. The row key and the ifDescr label become labels, and the counter's name ends
// in _total.
const std::string kRowSeries = "zeq_if_ifInOctets_total{key=\"1\",ifDescr=\"eth0\"} 10\n";
const std::string kPortSeries = "zeq_core_zivuPort 5270\n";

}  // namespace

// Each outcome of one module, as the page and the calls show it.
TEST(ExporterExchange, OutcomesOfOneModule) {
    // The watch's client socket is pair[0]. The "client goes away" case shuts down pair[1] from
    // inside a request.
    int pair[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Shared with each case's watch. Only the last case sets it, from inside its request.
    std::atomic<bool> stopping{false};
    // For each case: the session state; the scripted connects and replies; the expected up flag
    // and error text; the exact calls; and texts that must, or must not, appear on the page.
    const struct Case {
        const char* name;
        bool busy, kept;
        std::vector<ExchangeFailure> connects;
        std::vector<Reply> replies;
        bool up;
        std::string error;  // "" for none
        std::vector<std::string> calls;
        std::vector<std::string> inPage, notInPage;
    } cases[] = {
        {"a new session answers every request",
         false,
         false,
         {},
         {kInfo, kRows, kPort},
         true,
         "",
         {kLease, "connect mon", kGetInfo, kSelect, kGetPort, "release"},
         {kRowSeries, "zeq_if_ifInOctets_total{key=\"2\",ifDescr=\"eth1\"} 20\n", kPortSeries,
          "zeq_agent_info{descr=\"lab box\",version=\"4.2\"} 1\n",
          "zeq_tls_agent_cert_expiry_timestamp_seconds 1900000000\n", "zeq_up 1\n"},
         {}},
        {"a kept session asks no description again",
         false,
         true,
         {},
         {kRows, kPort},
         true,
         "",
         {kLease, kSelect, kGetPort, "release"},
         {kRowSeries, "zeq_agent_info{descr=\"kept box\",version=\"4.1\"} 1\n", "zeq_up 1\n"},
         {}},
        {"an error status on the table keeps the session and the scalars",
         false,
         true,
         {},
         {[] {
              // One null variable with noSuchName at index 1. The case expects the module to be
              // down, with no drop, and with the scalar still asked for and served.
              Reply r = answer({{"if", "ifInOctets", "", nullSyntax, ""}});
              r.status = noSuchName;
              r.index = 1;
              return r;
          }(),
          kPort},
         false,
         "module m: if-ifTable: the agent answered noSuchName for if:ifInOctets (variable 1)",
         {kLease, kSelect, kGetPort, "release"},
         {kPortSeries, "zeq_up 0\n"},
         {"ifInOctets_total{"}},
        {"a new session broken mid-module is closed, not made again",
         false,
         false,
         {},
         {kInfo, kRows, failed(ZEQ_FAILURE_NONE, "bad message length")},
         false,
         "module m: no answer from agent1:5270: bad message length",
         {kLease, "connect mon", kGetInfo, kSelect, kGetPort, "drop", "release"},
         {"zeq_up 0\n"},
         // What the broken session gave before its failure is not served.
         {"ifInOctets_total{", "zeq_agent_info{"}},
        {"a kept session that fails is made again once",
         false,
         true,
         {},
         {failed(ZEQ_FAILURE_ALERT, "close notify"), kInfo, kRows, kPort},
         true,
         "",
         {kLease, kSelect, "drop", "connect mon", kGetInfo, kSelect, kGetPort, "release"},
         {kRowSeries, "zeq_agent_info{descr=\"lab box\",version=\"4.2\"} 1\n", "zeq_up 1\n"},
         {}},
        {"a kept session that fails, then its new one too",
         false,
         true,
         {},
         {failed(ZEQ_FAILURE_ALERT, "close notify"), kInfo,
          failed(ZEQ_FAILURE_TOO_LARGE, "message of 200000 bytes refused (limit 123456)")},
         false,
         "module m: no answer from agent1:5270: message of 200000 bytes refused (limit 123456)",
         {kLease, kSelect, "drop", "connect mon", kGetInfo, kSelect, "drop", "release"},
         {"zeq_up 0\n"},
         {"ifInOctets_total{"}},
        {"a kept session failing again after its remake is not made a third time",
         false,
         true,
         {{ZEQ_FAILURE_CONNECT, "Connection refused"}},
         {failed(ZEQ_FAILURE_NONE, "shutdown during SSL read of msg")},
         false,
         "module m: cannot connect to agent1:5270: Connection refused",
         {kLease, kSelect, "drop", "connect mon", "release"},
         {"zeq_up 0\n"},
         {}},
        {"a connect that fails says why",
         false,
         false,
         {{ZEQ_FAILURE_PEER_CERT, "certificate has expired"}},
         {},
         false,
         "module m: cannot connect to agent1:5270: certificate has expired",
         {kLease, "connect mon", "release"},
         {"zeq_up 0\n"},
         {"zeq_tls_agent_cert_expiry_timestamp_seconds "}},
        {"a session busy past the limit",
         true,
         true,
         {},
         {},
         false,
         "module m: the session with agent1:5270 stayed busy with another scrape past the time "
         "limit",
         {kLease},
         {"zeq_up 0\n"},
         {}},
        {"the client goes away during a request",
         false,
         true,
         {},
         {failed(ZEQ_FAILURE_CANCELLED, "broken off", [&] { shutdown(pair[1], SHUT_RDWR); })},
         false,
         "module m: the client went away",
         {kLease, kSelect, "drop", "release"},
         {"zeq_up 0\n"},
         {}},
        {"the exporter stops between two requests",
         false,
         true,
         {},
         {[&] {
             // kRows with a hook that raises stopping while the select is in flight. Its rows are
             // expected on the page, and no further request or drop is expected after it.
             Reply r = kRows;
             r.during = [&] { stopping = true; };
             return r;
         }()},
         false,
         "module m: the exporter is stopping",
         // Nothing more is asked, and the session, not broken, stays kept.
         {kLease, kSelect, "release"},
         {kRowSeries, "zeq_up 0\n"},
         {}},
    };
    // Each case gets a new exchange, new metrics and a new page, so nothing carries over between
    // cases except the socket pair, which is remade below.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own client; the one of the case that ends it is
        // made anew.
        close(pair[0]);
        close(pair[1]);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        // Cleared because the previous case may have left it raised.
        stopping = false;
        ScriptedExchange ex;
        ex.busy = c.busy;
        ex.kept = c.kept;
        ex.connects.assign(c.connects.begin(), c.connects.end());
        ex.replies.assign(c.replies.begin(), c.replies.end());
        ExporterMetrics metrics;
        ClientWatch watch;
        watch.clientFd = pair[0];
        watch.stopping = &stopping;
        const Module m = testModule();
        Exposition out;
        std::vector<std::string> errors;
        // The deadline is 60 s away, so no case here runs into the time limit. The target is host,
        // port and the name the error texts use.
        bool up = probeWith(ex, metrics, {"agent1", 5270, "agent1:5270"}, {&m},
                            vz::monotonicMs() + 60000, watch, out, errors);
        const std::string page = out.text();
        EXPECT_EQ(up, c.up);
        EXPECT_EQ(joined(errors), c.error);
        EXPECT_EQ(joined(ex.calls), joined(c.calls));
        // Every scripted reply must have been used, so a probe that asks for fewer requests than
        // scripted fails here.
        EXPECT_TRUE(ex.replies.empty()) << ex.replies.size() << " scripted replies left";
        for (const std::string& s : c.inPage) EXPECT_NE(page.find(s), std::string::npos) << s;
        for (const std::string& s : c.notInPage) EXPECT_EQ(page.find(s), std::string::npos) << s;
        // Each module error is also expected on the page as a "# error: " line.
        if (!c.error.empty()) {
            EXPECT_NE(page.find("# error: " + c.error + "\n"), std::string::npos);
        }
        // Every request ran under the module's own limit on answers.
        bool asked = false;
        // rfind(prefix, 0) == 0 tests for a prefix. When no get or select was played, as with a
        // busy session or a failed connect, maxAnswer must stay 0.
        for (const std::string& call : ex.calls)
            asked |= call.rfind("get", 0) == 0 || call.rfind("select", 0) == 0;
        EXPECT_EQ(ex.maxAnswer, asked ? m.maxAnswerBytes : 0);
    }
    // Closes the pair left open by the last case.
    close(pair[0]);
    close(pair[1]);
}

// A kept session that fails once the scrape's time is up is not made again:
// no connect could end within the limit.
TEST(ExporterExchange, NoRemakePastTheDeadline) {
    ScriptedExchange ex;
    ex.kept = true;
    // Only 40 ms is left for the whole probe.
    const long long deadline = vz::monotonicMs() + 40;
    // The hook sleeps in 5 ms steps until 5 ms past the deadline, so the kept session's failure
    // arrives with no time left. The expected calls therefore hold a drop but no connect.
    ex.replies.push_back(failed(ZEQ_FAILURE_TIMEOUT, "no answer before the deadline", [&] {
        while (vz::monotonicMs() < deadline + 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }));
    ExporterMetrics metrics;
    ClientWatch watch;
    const Module m = testModule();
    Exposition out;
    std::vector<std::string> errors;
    EXPECT_FALSE(probeWith(ex, metrics, {"agent1", 5270, "agent1:5270"}, {&m}, deadline, watch, out,
                           errors));
    EXPECT_EQ(joined(errors),
              "module m: no answer from agent1:5270 within the scrape's time limit");
    EXPECT_EQ(joined(ex.calls), joined({kLease, kSelect, "drop", "release"}));
}

// Modules of one probe each lease the session of their own user, and a
// module that fails does not keep the next from being asked.
TEST(ExporterExchange, EachModuleItsOwnLease) {
    // One exchange serves both modules. Because kept is set, each lease reopens the session with
    // known facts, even after the earlier module dropped it.
    ScriptedExchange ex;
    ex.kept = true;
    // Both modules have no tables, so each asks only for the scalar, plus the description after a
    // connect.
    Module a = testModule();
    a.name = "a";
    a.tables.clear();
    Module b = testModule();
    b.name = "b";
    b.user = "other";
    b.tables.clear();
    // Taken in order, the replies work as follows. Module a's scalar request on the kept session
    // fails, its new session answers the description and then fails the scalar too, and it is
    // dropped. Module b, under its own user, then gets the scalar, which is why the port series is
    // still on the page.
    ex.replies = {failed(ZEQ_FAILURE_NONE, "bad message length"), kInfo,
                  failed(ZEQ_FAILURE_NONE, "bad message length"), kPort};
    ExporterMetrics metrics;
    ClientWatch watch;
    Exposition out;
    std::vector<std::string> errors;
    EXPECT_FALSE(probeWith(ex, metrics, {"agent1", 5270, "agent1:5270"}, {&a, &b},
                           vz::monotonicMs() + 60000, watch, out, errors));
    EXPECT_EQ(joined(errors), "module a: no answer from agent1:5270: bad message length");
    EXPECT_EQ(joined(ex.calls), joined({kLease, kGetPort, "drop", "connect mon", kGetInfo, kGetPort,
                                        "drop", "release", "lease other", kGetPort, "release"}));
    EXPECT_NE(out.text().find(kPortSeries), std::string::npos);
}

// The story of a probe (debug=true) tells each step in order: the session
// kept, made, found closed by the agent or failed; each request with its
// answer's size; what was refused or left out; how the probe ended.
TEST(ExporterExchange, StoryTellsEachStepInOrder) {
    // The time shown in this line is the certNotAfter that connect sets.
    const std::string connected =
        "connected to 192.0.2.1:5270; TLS handshake done (TLSv1.3, TLS_AES_128_GCM_SHA256), the "
        "agent's certificate ends 2030-03-17T17:46:40Z";
    const std::string askInfo = "request: get core:sysDescr, core:zivuVersion";
    const std::string askRows = "request: all rows of if-ifTable (ifInOctets, ifDescr)";
    const std::string askPort = "request: get core:zivuPort";
    const struct Case {
        const char* name;
        bool busy, kept, closedIdle;
        std::vector<ExchangeFailure> connects;
        std::vector<Reply> replies;
        // The first line, which holds the time limit, is checked apart from the rest.
        std::vector<std::string> story;  // after its first line, times as N
    } cases[] = {
        {"a new session",
         false,
         false,
         false,
         {},
         {kInfo, kRows, kPort},
         {"module m (user mon)", "connecting to agent1:5270", connected, askInfo,
          "answer: 200 bytes in N ms", askRows, "answer: 400 bytes in N ms",
          "2 row(s) of if-ifTable", askPort, "answer: 100 bytes in N ms",
          "up, 3 series from the agent"}},
        {"a kept session",
         false,
         true,
         false,
         {},
         {kRows, kPort},
         {"module m (user mon)", "kept session to 192.0.2.1:5270, idle 1500 ms", askRows,
          "answer: 400 bytes in N ms", "2 row(s) of if-ifTable", askPort,
          "answer: 100 bytes in N ms", "up, 3 series from the agent"}},
        {"a kept session the agent closed while idle",
         false,
         true,
         true,
         {},
         {kInfo, kRows, kPort},
         {"module m (user mon)", "the agent had closed the kept session while it was idle",
          "connecting to agent1:5270", connected, askInfo, "answer: 200 bytes in N ms", askRows,
          "answer: 400 bytes in N ms", "2 row(s) of if-ifTable", askPort,
          "answer: 100 bytes in N ms", "up, 3 series from the agent"}},
        {"a kept session that fails is made again",
         false,
         true,
         false,
         {},
         {failed(ZEQ_FAILURE_ALERT, "close notify"), kInfo, kRows, kPort},
         {"module m (user mon)", "kept session to 192.0.2.1:5270, idle 1500 ms", askRows,
          "no answer after N ms: no answer from agent1:5270: close notify",
          "the kept session failed; connecting again", "connecting to agent1:5270", connected,
          askInfo, "answer: 200 bytes in N ms", askRows, "answer: 400 bytes in N ms",
          "2 row(s) of if-ifTable", askPort, "answer: 100 bytes in N ms",
          "up, 3 series from the agent"}},
        {"a refused table and a value left out",
         false,
         true,
         false,
         {},
         {[] {
              Reply r = answer({{"if", "ifInOctets", "", nullSyntax, ""}});
              r.status = noSuchName;
              r.index = 1;
              return r;
          }(),
          answer({{"core", "zivuPort", "", integer, "many"}})},
         {"module m (user mon)", "kept session to 192.0.2.1:5270, idle 1500 ms", askRows,
          "answer: 100 bytes in N ms",
          "refused: the agent answered noSuchName for if:ifInOctets (variable 1); no series of "
          "if-ifTable",
          askPort, "answer: 100 bytes in N ms",
          "left out or passed by: core:zivuPort: 'many' is no integer value; left out",
          "down, 0 series from the agent"}},
        {"a connect that fails",
         false,
         false,
         false,
         {{ZEQ_FAILURE_PEER_CERT, "certificate has expired"}},
         {},
         {"module m (user mon)", "connecting to agent1:5270",
          "cannot connect to agent1:5270: certificate has expired",
          "down, 0 series from the agent"}},
        {"a session busy past the limit",
         true,
         true,
         false,
         {},
         {},
         {"module m (user mon)",
          "the session with agent1:5270 stayed busy with another scrape past the time limit",
          "down, 0 series from the agent"}},
    };
    // Turns measured times into N. For example, "answer: 200 bytes in 12 ms" becomes "answer: 200
    // bytes in N ms", so the story can be compared exactly.
    const std::regex ms("(in|after) [0-9]+ ms");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedExchange ex;
        ex.busy = c.busy;
        ex.kept = c.kept;
        ex.closedIdle = c.closedIdle;
        ex.connects.assign(c.connects.begin(), c.connects.end());
        ex.replies.assign(c.replies.begin(), c.replies.end());
        ExporterMetrics metrics;
        ClientWatch watch;
        const Module m = testModule();
        Exposition out;
        std::vector<std::string> errors;
        // The same start is used for the trace and the deadline, so the first line reports a limit
        // of about 2.5 s.
        const long long start = vz::monotonicMs();
        ProbeTrace trace(start);
        // Passing a trace as the last argument is what makes the probe write its story.
        probeWith(ex, metrics, {"agent1", 5270, "agent1:5270"}, {&m}, start + 2500, watch, out,
                  errors, &trace);
        EXPECT_TRUE(ex.replies.empty()) << ex.replies.size() << " scripted replies left";
        std::vector<std::string> story;
        for (const std::string& line : trace.lines()) {
            // "   0.001 s  what": the time since the probe began, then the step.
            size_t at = line.find(" s  ");
            // There must be a time field of at least five characters before " s  ", otherwise the
            // line is not taken as a step.
            if (at == std::string::npos || at < 5) {
                ADD_FAILURE() << "no time before the step: " << line;
                continue;
            }
            // at + 4 skips the " s  " separator, leaving the step text.
            story.push_back(std::regex_replace(line.substr(at + 4), ms, "$1 N ms"));
        }
        ASSERT_FALSE(story.empty());
        // The limit as the probe found it left, a moment after it was set.
        EXPECT_TRUE(std::regex_match(
            story.front(), std::regex("probe of agent1:5270, time limit 2\\.(5|49[0-9]) s")))
            << story.front();
        // With the limit line removed, what is left must equal the case's story step for step.
        story.erase(story.begin());
        EXPECT_EQ(joined(story), joined(c.story));
    }
}
