// Scrapes on fibers of an event loop: a fiber's own per-scrape thread state
// across its switches, and the loop's exchange against the agent stand-in
// through the scrape's one logic: answered, an unasked Trap passed over,
// broken mid-module, silent until the deadline, refused for its size or
// for the process's bound on answers, a kept session failing once, two
// scrapes of one session taking turns on one thread, and a scrape broken
// off when its client goes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exporter/answer_budget.h"
#include "exporter/fiber.h"
#include "exporter/http_server.h"
#include "exporter/loop_exchange.h"
#include "exporter/metrics.h"
#include "exporter/scrape.h"
#include "exporter/scrape_loops.h"
#include "exporter/sessions.h"
#include "internal/diag.h"
#include "internal/util.h"
#include "lab_client_suite.h"
#include "ssl/ssl_utils.h"
#include "testutil.h"

using namespace vzexp;
using testutil::Agent;
using testutil::TempDir;

// Two fibers on one thread, each with its own diagnostics context and
// answer hold: each sees its own after every switch, and the thread has its
// own back whenever neither runs. Their stacks are counted while they live.
TEST(ExporterFiber, EachKeepsItsOwnThreadStateAcrossSwitches) {
    const long long stacksBefore = Fiber::stacks();
    int a = 0, b = 0;
    auto* holdA = reinterpret_cast<AnswerHold*>(&a);
    auto* holdB = reinterpret_cast<AnswerHold*>(&b);
    std::vector<std::string> seen;
    auto body = [&seen](const void* context, AnswerHold* hold, const char* name) {
        return [&seen, context, hold, name] {
            EXPECT_EQ(vzSetDiagnosticContext(context), nullptr);
            EXPECT_EQ(swapCurrentHold(hold), nullptr);
            for (int round = 0; round < 3; ++round) {
                seen.push_back(std::string(name) + std::to_string(round));
                Fiber::suspend();
                // What the other fiber or the thread set meanwhile is not ours.
                const void* now = vzSetDiagnosticContext(context);
                EXPECT_EQ(now, context) << name;
                AnswerHold* h = swapCurrentHold(hold);
                EXPECT_EQ(h, hold) << name;
            }
        };
    };
    Fiber first(body(&a, holdA, "a")), second(body(&b, holdB, "b"));
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(Fiber::stacks(), stacksBefore + 2);
    int outer = 0;
    vzSetDiagnosticContext(&outer);
    for (int round = 0; round < 4; ++round) {
        first.resume();
        EXPECT_EQ(vzSetDiagnosticContext(&outer), &outer);
        EXPECT_EQ(swapCurrentHold(nullptr), nullptr);
        second.resume();
        EXPECT_EQ(vzSetDiagnosticContext(&outer), &outer);
        EXPECT_EQ(swapCurrentHold(nullptr), nullptr);
        EXPECT_EQ(Fiber::current(), nullptr);
    }
    vzSetDiagnosticContext(nullptr);
    EXPECT_TRUE(first.finished());
    EXPECT_TRUE(second.finished());
    EXPECT_EQ(seen, (std::vector<std::string>{"a0", "b0", "a1", "b1", "a2", "b2"}));
    {
        // One dropped while suspended gives its stack back too.
        Fiber dropped([] { Fiber::suspend(); });
        dropped.resume();
        EXPECT_FALSE(dropped.finished());
    }
    EXPECT_EQ(Fiber::stacks(), stacksBefore + 2);
}

namespace {

class LoopExchangeTest : public testutil::LabClientSuite {
protected:
    struct Result {
        bool up = false;
        std::string page;
        long long tookMs = 0;
        bool ended = false;
    };

    // One probe of module m run on a fiber of loops, as the exporter runs
    // it; waits for it (30 s at most).
    static std::future<Result> probeOn(ScrapeLoops& loops, SessionPool& pool,
                                       ExporterMetrics& metrics, AnswerBudget* budget,
                                       const ProbeTarget& target, const Module& m,
                                       long long limitMs, ClientWatch& watch) {
        auto done = std::make_shared<std::promise<Result>>();
        std::future<Result> f = done->get_future();
        loops.start([&, done, budget, limitMs] {
            Result r;
            const long long start = vz::monotonicMs();
            {
                LoopExchange ex(*fiberwait::loop(), pool, target, watch, budget);
                Exposition out;
                std::vector<std::string> errors;
                r.up = probeWith(ex, metrics, target, {&m}, start + limitMs, watch, out, errors);
                r.page = out.text();
            }
            r.tookMs = vz::monotonicMs() - start;
            r.ended = true;
            done->set_value(r);
        });
        return f;
    }

    static Result wait(std::future<Result>& f) {
        if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the probe did not end";
            return {};
        }
        return f.get();
    }

    static Module scalarModule(long long maxAnswer = kDefaultMaxAnswerBytes) {
        Module m;
        m.name = "m";
        m.user = "mon";
        m.maxAnswerBytes = maxAnswer;
        m.scalars.push_back({"core", "a"});
        return m;
    }
};

bool has(const std::string& page, const std::string& part) {
    return page.find(part) != std::string::npos;
}

}  // namespace

// Each outcome of one module over the loop's exchange, as the page shows it.
TEST_F(LoopExchangeTest, OutcomesOfOneModule) {
    const struct Case {
        const char* name;
        std::vector<std::string> agentArgs;
        long long maxAnswer;  // the module's max_answer
        long long budget;     // the process's bound; 0: none
        bool up;
        std::vector<std::string> inPage;
        bool atDeadline;
    } cases[] = {
        {"answered", {}, kDefaultMaxAnswerBytes, 0, true, {"zeq_up 1\n", "zeq_core_a 7\n"}, false},
        {"an unasked Trap before the answer",
         {"--fault", "trap-first"},
         kDefaultMaxAnswerBytes,
         0,
         true,
         {"zeq_up 1\n", "zeq_core_a 7\n", "unasked message(s) before the answer, the last a Trap"},
         false},
        {"broken mid-answer",
         {"--fault", "close-in-body"},
         kDefaultMaxAnswerBytes,
         0,
         false,
         {"zeq_up 0\n", "# error: module m: no answer from ",
          "the connection ended within the answer"},
         false},
        {"silent",
         {"--fault", "silence-after-first"},
         kDefaultMaxAnswerBytes,
         0,
         false,
         {"zeq_up 0\n", "no answer from", "within the scrape's time limit"},
         true},
        {"larger than the module's limit",
         {"--answer-size", "5001"},
         5000,
         0,
         false,
         {"zeq_up 0\n", "a message of 5001 bytes, larger than the limit of 5000 bytes"},
         false},
        {"larger than all scrapes may hold",
         {"--answer-size", "5001"},
         kDefaultMaxAnswerBytes,
         5000,
         false,
         {"zeq_up 0\n",
          "an answer of 5001 bytes is more than the 5000 bytes all scrapes may "
          "hold at once (--scrape.max-answer-bytes)"},
         false},
    };
    ScrapeLoops loops(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Agent agent;
        ASSERT_TRUE(agent.start(ca_->path(), "core:a integer 7\n", c.agentArgs));
        SessionPool pool;
        ExporterMetrics metrics;
        AnswerBudget budget(c.budget);
        ProbeTarget target{"127.0.0.1", agent.port(), agent.target()};
        Module m = scalarModule(c.maxAnswer);
        ClientWatch watch;
        const long long limitMs = 1500;
        auto f = probeOn(loops, pool, metrics, c.budget > 0 ? &budget : nullptr, target, m, limitMs,
                         watch);
        Result r = wait(f);
        EXPECT_EQ(r.up, c.up) << r.page;
        for (const std::string& p : c.inPage) EXPECT_TRUE(has(r.page, p)) << p << "\n" << r.page;
        if (c.atDeadline) {
            EXPECT_GE(r.tookMs, limitMs);
        } else {
            EXPECT_LT(r.tookMs, limitMs);
        }
        // Nothing stays held once the scrape is over.
        EXPECT_EQ(budget.held(), 0);
    }
    EXPECT_EQ(loops.inFlight(), 0);
}

// An answer that does not fit beside what other scrapes hold waits for room
// on its fiber, the loop's thread serving another scrape meanwhile, and is
// read once the room is given back, within its deadline.
TEST_F(LoopExchangeTest, AnswerWaitsForRoomWithoutHoldingTheThread) {
    ScrapeLoops loops(1);
    Agent padded, plain;
    ASSERT_TRUE(padded.start(ca_->path(), "core:a integer 7\n", {"--answer-size", "3000"}));
    ASSERT_TRUE(plain.start(ca_->path(), "core:a integer 7\n", {"--one-process"}));
    SessionPool pool;
    ExporterMetrics metrics;
    AnswerBudget budget(5000);
    std::string why;
    ASSERT_TRUE(budget.reserve(4000, 0, nullptr, why)) << why;
    ProbeTarget waiting{"127.0.0.1", padded.port(), padded.target()};
    ProbeTarget other{"127.0.0.1", plain.port(), plain.target()};
    Module m = scalarModule();
    ClientWatch watchA, watchB;
    auto a = probeOn(loops, pool, metrics, &budget, waiting, m, 8000, watchA);
    EXPECT_EQ(a.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // Another scrape on the same thread, its answer small enough to fit.
    auto b = probeOn(loops, pool, metrics, &budget, other, m, 8000, watchB);
    Result rb = wait(b);
    EXPECT_TRUE(rb.up) << rb.page;
    EXPECT_EQ(a.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    budget.release(4000);
    Result ra = wait(a);
    EXPECT_TRUE(ra.up) << ra.page;
    EXPECT_GE(ra.tookMs, 300);
    EXPECT_EQ(budget.held(), 0);
}

// A kept session that the agent's side has closed meanwhile fails once: it
// is made again and the module answered within the same scrape.
TEST_F(LoopExchangeTest, KeptSessionFailingOnceIsMadeAgain) {
    ScrapeLoops loops(1);
    Agent agent;
    ASSERT_TRUE(agent.start(ca_->path(), "core:a integer 7\n"));
    SessionPool pool;
    ExporterMetrics metrics;
    ProbeTarget target{"127.0.0.1", agent.port(), agent.target()};
    Module m = scalarModule();
    ClientWatch watch;
    auto first = probeOn(loops, pool, metrics, nullptr, target, m, 5000, watch);
    Result r = wait(first);
    ASSERT_TRUE(r.up) << r.page;
    EXPECT_EQ(pool.open(), 1);
    auto again = probeOn(loops, pool, metrics, nullptr, target, m, 5000, watch);
    r = wait(again);
    EXPECT_TRUE(r.up) << r.page;
    EXPECT_EQ(pool.handshakes(), 1u);
    {
        // The connection goes, the session stays kept.
        Lease l = pool.lease(target.host, target.port, m.user, vz::monotonicMs() + 1000);
        ASSERT_TRUE(l);
        ASSERT_NE(l->session, nullptr);
        shutdown(l->session->sockfd, SHUT_RDWR);
    }
    auto third = probeOn(loops, pool, metrics, nullptr, target, m, 5000, watch);
    r = wait(third);
    EXPECT_TRUE(r.up) << r.page;
    EXPECT_TRUE(has(r.page, "zeq_core_a 7\n")) << r.page;
    EXPECT_EQ(pool.handshakes(), 2u);
    EXPECT_EQ(pool.open(), 1);
}

// Two scrapes of one target and user on one loop thread: the second waits
// for the session while the first's answer comes, and both are answered.
// A lease that waited by blocking the thread would starve the first.
TEST_F(LoopExchangeTest, ScrapesOfOneSessionTakeTurnsOnOneThread) {
    ScrapeLoops loops(1);
    Agent agent;
    ASSERT_TRUE(agent.start(ca_->path(), "core:a integer 7\n", {"--delay", "300"}));
    SessionPool pool;
    ExporterMetrics metrics;
    ProbeTarget target{"127.0.0.1", agent.port(), agent.target()};
    Module m = scalarModule();
    ClientWatch watchA, watchB;
    auto a = probeOn(loops, pool, metrics, nullptr, target, m, 8000, watchA);
    auto b = probeOn(loops, pool, metrics, nullptr, target, m, 8000, watchB);
    Result ra = wait(a), rb = wait(b);
    EXPECT_TRUE(ra.up) << ra.page;
    EXPECT_TRUE(rb.up) << rb.page;
    EXPECT_EQ(pool.handshakes(), 1u);
}

// The client goes while the scrape waits on a silent agent, in the connect
// or for an answer: the wait is broken off at once, not at the deadline,
// and the page says why.
TEST_F(LoopExchangeTest, ClientGoneBreaksOffTheWait) {
    const struct Case {
        const char* name;
        std::vector<std::string> agentArgs;
        bool listenOnly;  // a listener that never accepts: the handshake waits
    } cases[] = {
        {"waiting for the handshake", {}, true},
        {"waiting for an answer", {"--fault", "silence-after-first"}, false},
    };
    ScrapeLoops loops(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Agent agent;
        int listener = -1;
        int port = 0;
        if (c.listenOnly) {
            listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in in{};
            in.sin_family = AF_INET;
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof in;
            ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&in), len), 0);
            ASSERT_EQ(listen(listener, 16), 0);
            ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&in), &len), 0);
            port = ntohs(in.sin_port);
        } else {
            ASSERT_TRUE(agent.start(ca_->path(), "core:a integer 7\n", c.agentArgs));
            port = agent.port();
        }
        SessionPool pool;
        ExporterMetrics metrics;
        ProbeTarget target{"127.0.0.1", port, "127.0.0.1:" + std::to_string(port)};
        Module m = scalarModule();
        std::atomic<bool> stopping{false};
        ClientWatch watch;
        watch.stopping = &stopping;
        auto f = probeOn(loops, pool, metrics, nullptr, target, m, 20000, watch);
        EXPECT_EQ(f.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
        stopping = true;
        watch.breakOff();
        Result r = wait(f);
        EXPECT_FALSE(r.up);
        EXPECT_LT(r.tookMs, 5000);
        EXPECT_TRUE(has(r.page, "the exporter is stopping")) << r.page;
        EXPECT_EQ(pool.open(), 0);
        if (listener >= 0) close(listener);
    }
}

// A request whose handler defers its answer waits without a thread: the
// answer given later from another thread reaches the client (HEAD without
// its body), other requests are served meanwhile by the server's few
// threads, and one still waiting when the server stops gets 503 instead of
// holding the stop up.
TEST(ExporterHttpDeferred, AnsweredLaterFromAnotherThreadOrAtStop) {
    HttpServer server;
    std::mutex lock;
    std::map<std::string, HttpLater> waiting;  // by the request's i=
    std::string error;
    ASSERT_TRUE(server.start(
        "127.0.0.1", 0,
        [&](const HttpRequest& req, HttpResponse& res) {
            if (req.path == "/now") {
                res.body = "now\n";
                return;
            }
            std::lock_guard<std::mutex> g(lock);
            waiting[req.query.at(0).second] = req.defer();
        },
        error))
        << error;
    const int port = server.port();
    auto ask = [port](const std::string& method, const std::string& path) {
        return std::async(std::launch::async, [=] {
            return testutil::httpExchange(
                port, method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 20);
        });
    };
    // More deferred requests than the server has threads.
    constexpr int kWaiting = 3 * static_cast<int>(kHttpThreads) + 1;
    std::vector<std::future<testutil::HttpReply>> later;
    for (int i = 0; i < kWaiting; ++i)
        later.push_back(ask(i == 0 ? "HEAD" : "GET", "/later?i=" + std::to_string(i)));
    ASSERT_TRUE(testutil::eventually(
        [&] {
            std::lock_guard<std::mutex> g(lock);
            return waiting.size() == static_cast<size_t>(kWaiting);
        },
        10));
    testutil::HttpReply now = ask("GET", "/now").get();
    EXPECT_EQ(now.status, 200);
    EXPECT_EQ(now.body, "now\n");
    // All but the last answered from another thread.
    std::thread answerer([&] {
        for (int i = 0; i + 1 < kWaiting; ++i) {
            HttpResponse res;
            res.body = "late " + std::to_string(i) + "\n";
            waiting[std::to_string(i)](res);
            waiting[std::to_string(i)](res);  // a second answer is ignored
        }
    });
    answerer.join();
    for (int i = 0; i + 1 < kWaiting; ++i) {
        SCOPED_TRACE(i);
        testutil::HttpReply r = later[static_cast<size_t>(i)].get();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, i == 0 ? "" : "late " + std::to_string(i) + "\n");
    }
    EXPECT_FALSE(server.drain(vz::monotonicMs() + 100)) << "one request still waits";
    const auto t0 = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    testutil::HttpReply last = later.back().get();
    EXPECT_TRUE(last.status == 503 || last.status == 0) << last.status;
    // Given after the stop: nothing to go to, and no harm.
    HttpResponse res;
    waiting[std::to_string(kWaiting - 1)](res);
}
