// The exporter's event loop and the connects it drives: timers in deadline
// order, work handed in from another thread, descriptors unwatched within a
// round; connects that end as the blocking ones do (a session, a refusal, a
// certificate of another CA, a deadline in the TCP connect or in the
// handshake); and a thousand connects to a silent listener in flight at
// once on one thread, each ended at its deadline, beside a live agent's
// connect that is made at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "exporter/event_loop.h"
#include "exporter/loop_connect.h"
#include "exporter/loop_request.h"
#include "internal/util.h"
#include "lab_client_suite.h"
#include "ssl/ssl_utils.h"
#include "testutil.h"

using namespace vzexp;
using testutil::Agent;
using testutil::TempDir;

namespace {

std::string threadsLine() {
    std::string status = testutil::readFile("/proc/self/status");
    size_t at = status.find("\nThreads:");
    return at == std::string::npos ? "" : status.substr(at + 1, status.find('\n', at + 1) - at - 1);
}

// A listener on 127.0.0.1 that takes connections into its queue and never
// accepts them: the TCP connect completes, the TLS handshake never does.
struct SilentListener {
    int fd = -1;
    sockaddr_storage addr{};
    socklen_t len = sizeof(sockaddr_in);
    SilentListener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto* in = reinterpret_cast<sockaddr_in*>(&addr);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 4096) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~SilentListener() {
        if (fd >= 0) close(fd);
    }
};

sockaddr_storage loopbackPort(int port, socklen_t& len) {
    sockaddr_storage a{};
    auto* in = reinterpret_cast<sockaddr_in*>(&a);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(static_cast<u_short>(port));
    len = sizeof(sockaddr_in);
    return a;
}

// Runs loop rounds until done() or the bound passes.
template <class P>
void runUntil(EventLoop& loop, P done, long long boundMs) {
    const long long end = vz::monotonicMs() + boundMs;
    while (!done() && vz::monotonicMs() < end) loop.runOnce(50);
}

}  // namespace

TEST(ExporterLoop, TimersInDeadlineOrderAndCancelled) {
    EventLoop loop;
    ASSERT_TRUE(loop.ok());
    std::string order;
    const long long now = vz::monotonicMs();
    loop.at(now + 60, [&] { order += "c"; });
    loop.at(now + 20, [&] { order += "a"; });
    EventLoop::TimerId gone = loop.at(now + 40, [&] { order += "x"; });
    loop.at(now - 5, [&] { order += "0"; });  // already due: at the next round
    loop.at(now + 40, [&] { order += "b"; });
    loop.cancel(gone);
    runUntil(
        loop, [&] { return order.size() >= 4; }, 5000);
    EXPECT_EQ(order, "0abc");
    // Nothing fires before its time.
    EXPECT_GE(vz::monotonicMs(), now + 60);
}

TEST(ExporterLoop, PostFromAnotherThreadWakesTheLoop) {
    EventLoop loop;
    ASSERT_TRUE(loop.ok());
    std::atomic<bool> ran{false};
    auto running = std::async(std::launch::async, [&] { loop.run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The loop waits with no timer and no descriptor: only the wake-up
    // brings it round.
    loop.post([&] {
        ran = true;
        loop.stop();
    });
    bool ended = running.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(ended);
    EXPECT_TRUE(ran);
    if (!ended) {
        loop.stop();
        running.wait();
    }
}

TEST(ExporterLoop, UnwatchedWithinARoundIsNotCalled) {
    EventLoop loop;
    int a[2], b[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b), 0);
    ASSERT_EQ(write(a[1], "x", 1), 1);
    ASSERT_EQ(write(b[1], "x", 1), 1);
    int calls = 0;
    // Whichever comes first unwatches the other, also when both are ready
    // in the same round.
    ASSERT_TRUE(loop.watch(a[0], EPOLLIN, [&](uint32_t) {
        ++calls;
        loop.unwatch(a[0]);
        loop.unwatch(b[0]);
    }));
    ASSERT_TRUE(loop.watch(b[0], EPOLLIN, [&](uint32_t) {
        ++calls;
        loop.unwatch(a[0]);
        loop.unwatch(b[0]);
    }));
    for (int i = 0; i < 5; ++i) loop.runOnce(10);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(loop.watched(), 0u);
    for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

class LoopConnectTest : public testutil::LabClientSuite {};

struct Outcome {
    bool called = false;
    bool made = false;
    ExchangeFailure why;
    long long atMs = 0;
};

ConnectDone record(Outcome& o) {
    return [&o](zeqSession_t* s, const ExchangeFailure& why) {
        o.called = true;
        o.made = s != nullptr;
        o.why = why;
        o.atMs = vz::monotonicMs();
        if (s) {
            // Handed over for the library's blocking calls.
            char vers[64], descr[64];
            EXPECT_EQ(zeqGetPeerVersionSized(s, vers, sizeof vers, descr, sizeof descr), 1);
            EXPECT_STREQ(vers, "1.0.1");
            destroyZeqSession(s);
        }
    };
}

TEST_F(LoopConnectTest, EndsAsTheBlockingConnectDoes) {
    Agent live, foreign;
    ASSERT_TRUE(live.start(ca_->path(), "core:a integer 1\n", {"--one-process"}));
    ASSERT_TRUE(foreign.startWith(
        work_->path(), "core:a integer 1\n",
        {"--cert", ca_->file("untrusted-agent-cert.pem"), "--key",
         ca_->file("untrusted-agent-key.pem"), "--ca", ca_->file("lanternfield.pem")}));
    testutil::RefusedPort refused;
    testutil::FullListener full(AF_INET);
    SilentListener silent;
    ASSERT_GE(silent.fd, 0);
    ASSERT_NE(refused.port(), 0);
    socklen_t liveLen, foreignLen;
    sockaddr_storage liveAddr = loopbackPort(live.port(), liveLen);
    sockaddr_storage foreignAddr = loopbackPort(foreign.port(), foreignLen);
    const struct {
        const char* name;
        const sockaddr_storage& addr;
        socklen_t len;
        bool made;
        int kind;
        const char* text;  // a part of why's text
    } cases[] = {
        {"a live agent", liveAddr, liveLen, true, ZEQ_FAILURE_NONE, ""},
        {"a refused port", refused.address(), refused.addressLen(), false, ZEQ_FAILURE_CONNECT,
         "Connection refused"},
        {"an agent of another CA", foreignAddr, foreignLen, false, ZEQ_FAILURE_PEER_CERT, ""},
        {"a listener that never speaks", silent.addr, silent.len, false, ZEQ_FAILURE_TIMEOUT,
         "no TLS handshake before the deadline"},
        {"a listener whose queue is full", full.address(), full.addressLen(), false,
         ZEQ_FAILURE_TIMEOUT, "no TCP connection before the deadline"},
    };
    EventLoop loop;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kind == ZEQ_FAILURE_TIMEOUT && &c.addr == &full.address() && !full.ok()) continue;
        Outcome o;
        const long long deadline = vz::monotonicMs() + 800;
        loopConnect(loop, c.addr, c.len, "tester", nullptr, deadline, record(o));
        EXPECT_FALSE(o.called);  // never from within the call
        runUntil(
            loop, [&] { return o.called; }, 10000);
        ASSERT_TRUE(o.called);
        EXPECT_EQ(o.made, c.made);
        EXPECT_EQ(o.why.kind, c.kind) << o.why.text;
        EXPECT_NE(o.why.text.find(c.text), std::string::npos) << o.why.text;
        if (c.kind == ZEQ_FAILURE_TIMEOUT) {
            EXPECT_GE(o.atMs, deadline);
        } else {
            EXPECT_LT(o.atMs, deadline);
        }
        if (c.kind == ZEQ_FAILURE_PEER_CERT) {
            EXPECT_FALSE(o.why.text.empty());
        }
    }
    EXPECT_EQ(loop.watched(), 0u);
}

// A thousand connects to a listener that never speaks are in flight at
// once on this one thread; a live agent's connect among them is made at
// once, and each silent one ends at its deadline, not before.
TEST_F(LoopConnectTest, AThousandSilentConnectsOnOneThread) {
    constexpr int kSilent = 1000;
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < kSilent + 200)
        GTEST_SKIP() << "the open-file limit (" << rl.rlim_max << ") is too low";
    const rlim_t oldSoft = rl.rlim_cur;
    rl.rlim_cur = rl.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    Agent live;
    ASSERT_TRUE(live.start(ca_->path(), "core:a integer 1\n", {"--one-process"}));
    SilentListener silent;
    ASSERT_GE(silent.fd, 0);
    const std::string threadsBefore = threadsLine();
    EventLoop loop;
    std::vector<Outcome> outcomes(kSilent);
    const long long start = vz::monotonicMs();
    const long long deadline = start + 3000;
    for (int i = 0; i < kSilent; ++i)
        loopConnect(loop, silent.addr, silent.len, "u" + std::to_string(i), nullptr, deadline,
                    record(outcomes[i]));
    // Every connect is in the loop before the live one starts.
    runUntil(
        loop, [&] { return loop.watched() == static_cast<size_t>(kSilent); }, 2000);
    EXPECT_EQ(loop.watched(), static_cast<size_t>(kSilent));
    Outcome liveOutcome;
    socklen_t liveLen;
    sockaddr_storage liveAddr = loopbackPort(live.port(), liveLen);
    const long long liveStart = vz::monotonicMs();
    loopConnect(loop, liveAddr, liveLen, "live", nullptr, deadline, record(liveOutcome));
    runUntil(
        loop, [&] { return liveOutcome.called; }, 5000);
    EXPECT_TRUE(liveOutcome.made) << liveOutcome.why.text;
    // Made while the silent ones wait: well within their deadline.
    EXPECT_LT(liveOutcome.atMs, deadline);
    EXPECT_LT(liveOutcome.atMs - liveStart, 2000);
    EXPECT_EQ(threadsLine(), threadsBefore);
    int ended = 0;
    runUntil(
        loop,
        [&] {
            ended = 0;
            for (const Outcome& o : outcomes) ended += o.called;
            return ended == kSilent;
        },
        10000);
    EXPECT_EQ(ended, kSilent);
    int atDeadline = 0;
    for (const Outcome& o : outcomes)
        atDeadline += o.called && !o.made && o.why.kind == ZEQ_FAILURE_TIMEOUT &&
                      o.atMs >= deadline && o.atMs < deadline + 3000;
    EXPECT_EQ(atDeadline, kSilent);
    EXPECT_EQ(loop.watched(), 0u);
    EXPECT_EQ(threadsLine(), threadsBefore);
    rl.rlim_cur = oldSoft;
    setrlimit(RLIMIT_NOFILE, &rl);
}

// One request on a session the loop connected: answered (also one byte
// under the session's limit), refused unread one byte over it, cut within
// the answer, and silent until the deadline; an answered session is left
// for the library's blocking calls.
TEST_F(LoopConnectTest, RequestsAnsweredRefusedCutAndSilent) {
    zeqVariable_t var;
    zeqInitVariable(&var, "core", "a");
    zeqPdu_t get{};
    get.msgType = GetRequest;
    get.messageID = 31;
    get.numberVariables = 1;
    get.varList = get.varListTail = &var;
    u_char buf[4096];
    int needed = 0;
    const int docLen = buildZeqMessage(&get, buf, sizeof buf, &needed);
    ASSERT_GT(docLen, 0);
    const std::string doc(reinterpret_cast<char*>(buf), static_cast<size_t>(docLen));
    const struct {
        const char* name;
        std::vector<std::string> agentArgs;
        long long maxMessage;
        int len;  // -1: failed
        int kind;
        const char* text;  // a part of why's text
        bool atDeadline;
    } cases[] = {
        {"answered", {"--one-process"}, 0, 1, ZEQ_FAILURE_NONE, "", false},
        {"one byte under the limit",
         {"--answer-size", "5000"},
         5000,
         5000,
         ZEQ_FAILURE_NONE,
         "",
         false},
        {"one byte over the limit",
         {"--answer-size", "5001"},
         5000,
         -1,
         ZEQ_FAILURE_TOO_LARGE,
         "a message of 5001 bytes, larger than the limit of 5000 bytes",
         false},
        {"cut within the answer",
         {"--fault", "close-in-body"},
         0,
         -1,
         ZEQ_FAILURE_NONE,
         "the connection ended within the answer",
         false},
        {"silent",
         {"--fault", "silence"},
         0,
         -1,
         ZEQ_FAILURE_TIMEOUT,
         "no answer before the deadline",
         true},
    };
    EventLoop loop;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Agent agent;
        ASSERT_TRUE(agent.start(ca_->path(), "core:a integer 7\n", c.agentArgs));
        socklen_t len;
        sockaddr_storage addr = loopbackPort(agent.port(), len);
        zeqSession_t* s = nullptr;
        Outcome connected;
        loopConnect(loop, addr, len, "tester", nullptr, vz::monotonicMs() + 5000,
                    [&](zeqSession_t* made, const ExchangeFailure& why) {
                        connected.called = true;
                        connected.why = why;
                        s = made;
                    });
        runUntil(
            loop, [&] { return connected.called; }, 10000);
        ASSERT_NE(s, nullptr) << connected.why.text;
        zeqSessionSetMaxMessage(s, c.maxMessage);
        Outcome o;
        int got = -2;
        const long long deadline = vz::monotonicMs() + 700;
        loopRequest(loop, s, doc, deadline, [&](int n, const ExchangeFailure& why) {
            o.called = true;
            o.why = why;
            o.atMs = vz::monotonicMs();
            got = n;
        });
        EXPECT_FALSE(o.called);
        runUntil(
            loop, [&] { return o.called; }, 10000);
        EXPECT_TRUE(o.called);
        if (c.len > 1) {
            EXPECT_EQ(got, c.len);
        } else if (c.len == 1) {
            EXPECT_GT(got, 0);
        } else {
            EXPECT_EQ(got, -1);
        }
        EXPECT_EQ(o.why.kind, c.kind) << o.why.text;
        EXPECT_NE(o.why.text.find(c.text), std::string::npos) << o.why.text;
        if (c.atDeadline) {
            EXPECT_GE(o.atMs, deadline);
        } else {
            EXPECT_LT(o.atMs, deadline);
        }
        // Handed back as the library's calls expect it, also after a failure
        // (closing it then sends its close notify without waiting).
        EXPECT_EQ(fcntl(s->sockfd, F_GETFL) & O_NONBLOCK, 0);
        if (got > 0) {
            zeqPdu_t reply{};
            EXPECT_EQ(parseZeqMessage(s->recvBuf, got, &reply), 1);
            ASSERT_NE(reply.varList, nullptr);
            EXPECT_STREQ(reply.varList->valueStr, "7");
            EXPECT_EQ(reply.messageID, 31);
            zeqPduCleanup(&reply);
            // The same session, now through the library's blocking calls.
            zeqSessionSetDeadline(s, vz::monotonicMs() + 5000);
            zeqPdu_t again{};
            get.messageID = 32;
            EXPECT_EQ(zeqSendQueryReceiveReply(s, &get, &again), 1);
            EXPECT_EQ(again.messageID, 32);
            zeqPduCleanup(&again);
        }
        destroyZeqSession(s);
        EXPECT_EQ(loop.watched(), 0u);
    }
}
