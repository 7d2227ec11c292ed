// Sessions, wire framing and transactions against a TLS server inside the
// test process, so that every byte the client receives is chosen here.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/util.h"
#include "sock/socklib.h"
#include "tls_server.h"
#include "zeq/zeq.h"
#include "zeq/zeq_session.h"

using ::testing::HasSubstr;
using testutil::FullListener;
using testutil::RefusedPort;
using tlstest::frame;
using tlstest::header;
using tlstest::loopback;
using tlstest::TlsServer;

// ---- A resolver stand-in ---------------------------------------------------------------
// The test program's own getaddrinfo and freeaddrinfo take the place of the C
// library's for every caller in the process. A name registered with
// FakeName gets exactly its list of addresses (each with its own port, the
// service asked for is ignored); every other name goes to the C library. A
// held name's lookups wait until HeldName lets them go, as with a resolver
// that does not answer.
namespace fakedns {

std::mutex lock;
std::map<std::string, std::vector<sockaddr_storage>> names;
std::set<const addrinfo*> lists;  // handed out here, released here
std::set<std::string> held;
std::condition_variable released;

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace fakedns

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) noexcept {
    {
        std::unique_lock<std::mutex> hold(fakedns::lock);
        if (node != nullptr && fakedns::held.count(node) > 0) {
            if (hints != nullptr && (hints->ai_flags & AI_NUMERICHOST) != 0) return EAI_NONAME;
            // Bounded, so that a test that forgets to let go still ends.
            const std::string name = node;
            fakedns::released.wait_for(hold, std::chrono::seconds(30),
                                       [&] { return fakedns::held.count(name) == 0; });
            return EAI_AGAIN;
        }
        auto it = node != nullptr ? fakedns::names.find(node) : fakedns::names.end();
        if (it != fakedns::names.end()) {
            // A name is no numeric address.
            if (hints != nullptr && (hints->ai_flags & AI_NUMERICHOST) != 0) return EAI_NONAME;
            addrinfo* head = nullptr;
            addrinfo** tail = &head;
            for (const sockaddr_storage& ss : it->second) {
                // One block for the entry and its address, as the C library
                // makes them.
                auto* ai = static_cast<addrinfo*>(calloc(1, sizeof(addrinfo) + sizeof ss));
                ai->ai_family = ss.ss_family;
                ai->ai_socktype = SOCK_STREAM;
                ai->ai_protocol = IPPROTO_TCP;
                ai->ai_addrlen =
                    ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
                ai->ai_addr = reinterpret_cast<sockaddr*>(ai + 1);
                memcpy(ai->ai_addr, &ss, ai->ai_addrlen);
                *tail = ai;
                tail = &ai->ai_next;
            }
            if (head == nullptr) return EAI_NONAME;
            fakedns::lists.insert(head);
            *res = head;
            return 0;
        }
    }
    using Fn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const Fn next = fakedns::real<Fn>("getaddrinfo");
    return next(node, service, hints, res);
}

extern "C" void freeaddrinfo(struct addrinfo* list) noexcept {
    {
        std::lock_guard<std::mutex> hold(fakedns::lock);
        if (fakedns::lists.erase(list) > 0) {
            while (list != nullptr) {
                addrinfo* next = list->ai_next;
                free(list);
                list = next;
            }
            return;
        }
    }
    using Fn = void (*)(addrinfo*);
    static const Fn next = fakedns::real<Fn>("freeaddrinfo");
    next(list);
}

namespace {

// In a table loop, a step that a row cannot go on without: its failure is
// that row's, and the loop goes on with the next row.
#define EXPECT_OR_NEXT_ROW(cond)                             \
    if (!(cond)) {                                           \
        ADD_FAILURE() << "this row cannot go on: " << #cond; \
        continue;                                            \
    }

struct SessionFree {
    void operator()(zeqSession_t* s) const { destroyZeqSession(s); }
};
using Session = std::unique_ptr<zeqSession_t, SessionFree>;

// Answers each request with the next prepared reply (raw bytes), keeps the
// request bodies, then waits for the client to close.
TlsServer::Handler answer(std::vector<std::string> replies,
                          std::shared_ptr<std::vector<std::string>> requests = nullptr) {
    return [replies, requests](SSL* ssl) {
        for (const auto& reply : replies) {
            std::string hdr, body;
            if (!tlstest::readMessage(ssl, &hdr, &body)) return;
            if (requests) requests->push_back(body);
            if (!reply.empty() && !tlstest::writeAll(ssl, reply)) return;
        }
        tlstest::waitClose(ssl);
    };
}

// Writes prepared bytes at once and closes.
TlsServer::Handler send(std::string bytes) {
    return [bytes](SSL* ssl) { tlstest::writeAll(ssl, bytes); };
}

TlsServer::Handler idle() {
    return [](SSL* ssl) { tlstest::waitClose(ssl); };
}

bool descriptorOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// Registers a name with the resolver stand-in for the object's lifetime.
class FakeName {
public:
    FakeName(std::string name, std::vector<sockaddr_storage> addresses) : name_(std::move(name)) {
        std::lock_guard<std::mutex> hold(fakedns::lock);
        fakedns::names[name_] = std::move(addresses);
    }
    ~FakeName() {
        std::lock_guard<std::mutex> hold(fakedns::lock);
        fakedns::names.erase(name_);
    }
    FakeName(const FakeName&) = delete;
    FakeName& operator=(const FakeName&) = delete;

private:
    std::string name_;
};

// Holds the lookups of a name until let go (at the latest at the object's
// end), then waits (at most 5 s) for the abandoned lookups to end.
class HeldName {
public:
    explicit HeldName(std::string name) : name_(std::move(name)) {
        std::lock_guard<std::mutex> hold(fakedns::lock);
        fakedns::held.insert(name_);
    }
    ~HeldName() { letGo(); }
    HeldName(const HeldName&) = delete;
    HeldName& operator=(const HeldName&) = delete;
    // True when every lookup has ended.
    bool letGo() {
        {
            std::lock_guard<std::mutex> hold(fakedns::lock);
            fakedns::held.erase(name_);
        }
        fakedns::released.notify_all();
        for (int i = 0; i < 500 && name_lookups_running() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return name_lookups_running() == 0;
    }

private:
    std::string name_;
};

sockaddr_storage ipv4Loopback(u_short port /* host order */) {
    sockaddr_storage ss{};
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = loopback();
    sa->sin_port = htons(port);
    return ss;
}

u_short portOf(const sockaddr_storage& ss) {  // host order
    return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(ss).sin6_port
                                          : reinterpret_cast<const sockaddr_in&>(ss).sin_port);
}

struct Constructor {
    const char* name;
    zeqSession_t* (*make)(u_int, u_short, const char*);
};

const Constructor kConstructors[] = {
    {"newZeqSessionConnect",
     [](u_int ip, u_short port, const char* user) { return newZeqSessionConnect(ip, port, user); }},
    {"newZeqSessionConnectTimeout",
     [](u_int ip, u_short port, const char* user) {
         return newZeqSessionConnectTimeout(ip, port, 3, user);
     }},
};

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tlstest::ClientTls::ready) << "client TLS set-up failed";
        zeq_session_verbose = 0;
    }
    void TearDown() override { zeq_session_verbose = 0; }

    static Session connect(const TlsServer& server, const char* user = "tester") {
        Session s(newZeqSessionConnect(loopback(), htons(server.port()), user));
        tlstest::boundIo(s.get());
        return s;
    }
};

// A GetRequest for core:sysDescr and core:zivuVersion in caller storage.
struct Request {
    zeqVariable_t vars[2];
    zeqPdu_t pdu;
    explicit Request(int nvars = 2) {
        memset(vars, 0, sizeof vars);
        memset(&pdu, 0, sizeof pdu);
        const char* names[2] = {"sysDescr", "zivuVersion"};
        for (int i = 0; i < nvars; ++i) {
            snprintf(vars[i].varName.mibName, sizeof vars[i].varName.mibName, "core");
            snprintf(vars[i].varName.objName, sizeof vars[i].varName.objName, "%s", names[i]);
            vars[i].varSyntax = nullSyntax;
            if (i > 0) vars[i - 1].next = &vars[i];
        }
        pdu.msgType = GetRequest;
        pdu.messageID = 77;
        pdu.varList = &vars[0];
        pdu.varListTail = &vars[nvars - 1];
        pdu.numberVariables = static_cast<u_int>(nvars);
    }
    int encodedLength() {
        std::vector<u_char> buf(4096);
        return buildZeqMessage(&pdu, buf.data(), static_cast<int>(buf.size()), nullptr);
    }
};

std::string remIpText() {
    char text[32];
    snprintf(text, sizeof text, "0x%x", loopback());
    return text;
}

// ---- Sessions -----------------------------------------------------------------------

TEST_F(SessionTest, ConnectsAuthenticatesAndDisconnects) {
    for (const auto& ctor : kConstructors) {
        SCOPED_TRACE(ctor.name);
        TlsServer server;
        EXPECT_OR_NEXT_ROW(server.start(idle()));
        zeqSession_t* s = ctor.make(loopback(), htons(server.port()), "tester");
        EXPECT_OR_NEXT_ROW(s != nullptr);
        EXPECT_TRUE(s->flags & ZEQ_SESSION_OUTGOING);
        EXPECT_EQ(zeqIsSessionConnected(s), 1);
        EXPECT_EQ(zeqIsSessionAuthenticated(s), 1);
        EXPECT_GE(s->sockfd, 0);
        EXPECT_EQ(s->remIp, loopback());
        EXPECT_EQ(s->remPort, htons(server.port()));
        EXPECT_EQ(s->zeqVersion, 1);
        EXPECT_STREQ(s->authenUser, "tester");
        EXPECT_EQ(s->sendBufSize, ZEQ_SESSION_BUFSIZE);
        EXPECT_EQ(s->recvBufSize, ZEQ_SESSION_BUFSIZE);
        // Header and body leave as two records; neither may wait for an ACK.
        int nodelay = 0;
        socklen_t len = sizeof nodelay;
        EXPECT_EQ(getsockopt(s->sockfd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
        EXPECT_NE(nodelay, 0);

        EXPECT_EQ(zeqDisconnectSession(s), 1);
        EXPECT_EQ(zeqIsSessionConnected(s), 0);
        EXPECT_EQ(zeqIsSessionAuthenticated(s), 0);
        EXPECT_EQ(s->sockfd, -1);
        EXPECT_EQ(zeqDisconnectSession(s), 1);
        EXPECT_EQ(destroyZeqSession(s), 1);
        server.join();
        EXPECT_EQ(server.handshakes(), 1);
        EXPECT_TRUE(server.sawClientCertificate());
    }
}

TEST_F(SessionTest, UntrustedServerIsRefusedWithoutLeaks) {
    for (const auto& ctor : kConstructors) {
        SCOPED_TRACE(ctor.name);
        int before = tlstest::openDescriptors();
        {
            TlsServer server;
            EXPECT_OR_NEXT_ROW(server.start(idle(), true));
            EXPECT_EQ(ctor.make(loopback(), htons(server.port()), "tester"), nullptr);
            // The cause is kept for the caller, in the library's words.
            const char* why = nullptr;
            EXPECT_EQ(zeqSessionFailure(&why), ZEQ_FAILURE_PEER_CERT);
            EXPECT_STREQ(why, "unable to get local issuer certificate");
        }
        EXPECT_EQ(tlstest::openDescriptors(), before);
    }
}

TEST_F(SessionTest, NoTlsContextGivesNoSession) {
    int before = tlstest::openDescriptors();
    TlsServer server;
    ASSERT_TRUE(server.start(idle(), false, 3));
    SSL_CTX* saved = ctx;
    ctx = nullptr;
    for (const auto& ctor : kConstructors) {
        SCOPED_TRACE(ctor.name);
        EXPECT_EQ(ctor.make(loopback(), htons(server.port()), "tester"), nullptr);
    }
    Session s(newZeqSession(loopback(), htons(server.port()), -1, 0, "tester"));
    EXPECT_EQ(zeqConnectSession(s.get()), -1);
    EXPECT_EQ(zeqIsSessionConnected(s.get()), 0);
    ctx = saved;
    s.reset();
    server.join();
    EXPECT_EQ(tlstest::openDescriptors(), before);
}

TEST_F(SessionTest, ReconnectKeepsTheRecordAndDropsARefusedPeer) {
    TlsServer good, untrusted;
    ASSERT_TRUE(good.start(idle(), false, 2));
    ASSERT_TRUE(untrusted.start(idle(), true));
    Session s(newZeqSession(loopback(), htons(good.port()), -1, 0, "tester"));
    ASSERT_TRUE(s);
    EXPECT_EQ(zeqIsSessionConnected(s.get()), 0);

    ASSERT_EQ(zeqConnectSession(s.get()), 1);
    EXPECT_EQ(zeqIsSessionConnected(s.get()), 1);
    EXPECT_EQ(zeqIsSessionAuthenticated(s.get()), 1);
    // Again over a live connection: the old socket and TLS object go.
    ASSERT_EQ(zeqConnectSession(s.get()), 1);
    EXPECT_EQ(zeqIsSessionAuthenticated(s.get()), 1);

    s->remPort = htons(untrusted.port());
    EXPECT_EQ(zeqConnectSession(s.get()), -1);
    EXPECT_EQ(zeqIsSessionConnected(s.get()), 0);
    EXPECT_EQ(zeqIsSessionAuthenticated(s.get()), 0);
    EXPECT_EQ(s->ssl, nullptr);
    EXPECT_EQ(s->sockfd, -1);
    s.reset();
    good.join();
    EXPECT_EQ(good.handshakes(), 2);
}

TEST_F(SessionTest, DisconnectedSessionNeverClosesItsOldDescriptorAgain) {
    TlsServer server;
    ASSERT_TRUE(server.start(idle(), false, 2));
    Session s = connect(server);
    ASSERT_TRUE(s);
    int old = s->sockfd;
    ASSERT_EQ(zeqDisconnectSession(s.get()), 1);
    // Someone else now holds the old number.
    int other = open("/dev/null", O_RDONLY);
    ASSERT_GE(other, 0);
    if (other != old) {
        ASSERT_EQ(dup2(other, old), old);
        close(other);
    }

    ASSERT_EQ(zeqConnectSession(s.get()), 1);
    EXPECT_NE(s->sockfd, old);
    EXPECT_TRUE(descriptorOpen(old));
    ASSERT_EQ(zeqDisconnectSession(s.get()), 1);
    EXPECT_TRUE(descriptorOpen(old));
    s.reset();
    EXPECT_TRUE(descriptorOpen(old));
    close(old);
}

TEST_F(SessionTest, RefusedPortGivesNoSession) {
    RefusedPort refused;
    const u_short port = refused.port();
    int before = tlstest::openDescriptors();
    for (const auto& ctor : kConstructors) {
        SCOPED_TRACE(ctor.name);
        testing::internal::CaptureStderr();
        EXPECT_EQ(ctor.make(loopback(), port, "tester"), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        const char* why = nullptr;
        EXPECT_EQ(zeqSessionFailure(&why), ZEQ_FAILURE_CONNECT);
        EXPECT_STREQ(why, "Connection refused");
    }
    Session s(newZeqSession(loopback(), port, -1, 0, "tester"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(zeqConnectSession(s.get()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "zeqConnectSession: failed to connect\n");
    EXPECT_EQ(zeqSessionFailure(nullptr), ZEQ_FAILURE_CONNECT);
    EXPECT_EQ(zeqIsSessionConnected(s.get()), 0);
    s.reset();
    EXPECT_EQ(tlstest::openDescriptors(), before);
}

// Runs connect() with a watchdog that shuts the listener down after 5 s;
// returns the seconds it took.
template <typename F>
double timedConnect(FullListener& l, F connect) {
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 50 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done) l.shutDown();
    });
    auto t0 = std::chrono::steady_clock::now();
    connect();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    done = true;
    watchdog.join();
    return took;
}

TEST_F(SessionTest, TimeLimitedConnectGivesUpAfterTheLimit) {
    FullListener l(AF_INET);
    if (!l.ok()) GTEST_SKIP() << "could not fill the listener's queue";
    const int limit = 1;
    zeqSession_t* s = nullptr;
    testing::internal::CaptureStderr();
    double took = timedConnect(
        l, [&] { s = newZeqSessionConnectTimeout(loopback(), l.port(), limit, "tester"); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(s, nullptr);
    const char* why = nullptr;
    EXPECT_EQ(zeqSessionFailure(&why), ZEQ_FAILURE_CONNECT);
    EXPECT_STREQ(why, "Connection timed out");
    destroyZeqSession(s);
    EXPECT_GE(took, limit * 0.9);
    EXPECT_LT(took, limit + 3.0);
}

// A session with a deadline: a reconnect to a peer that drops its
// handshakes ends at the deadline too, where a reconnect without one may
// wait for as long as the system keeps trying.
TEST_F(SessionTest, DeadlineBoundsAReconnect) {
    FullListener l(AF_INET);
    if (!l.ok()) GTEST_SKIP() << "could not fill the listener's queue";
    Session s(newZeqSession(loopback(), l.port(), -1, 0, "tester"));
    ASSERT_TRUE(s);
    const long long limitMs = 500;
    ASSERT_EQ(zeqSessionSetDeadline(s.get(), vz::monotonicMs() + limitMs), 1);
    int rc = 0;
    testing::internal::CaptureStderr();
    double took = timedConnect(l, [&] { rc = zeqConnectSession(s.get()); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "zeqConnectSession: failed to connect\n");
    EXPECT_EQ(rc, -1);
    const char* why = nullptr;
    EXPECT_EQ(zeqSessionFailure(&why), ZEQ_FAILURE_CONNECT);
    EXPECT_STREQ(why, "Connection timed out");
    EXPECT_EQ(zeqIsSessionConnected(s.get()), 0);
    EXPECT_LT(took, limitMs / 1000.0 + 3.0);
}

// The connect by host text keeps the same limit, over IPv6 as over IPv4.
TEST_F(SessionTest, HostConnectGivesUpAfterTheLimitInEitherFamily) {
    const bool v6 = testutil::ipv6LoopbackAvailable();
    const struct {
        const char* host;
        int family;
    } cases[] = {{"127.0.0.1", AF_INET}, {"::1", AF_INET6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        if (c.family == AF_INET6 && !v6) continue;
        FullListener l(c.family);
        if (!l.ok()) GTEST_SKIP() << "could not fill the listener's queue";
        const int limit = 1;
        zeqSession_t* s = nullptr;
        int before = tlstest::openDescriptors();
        testing::internal::CaptureStderr();
        double took = timedConnect(
            l, [&] { s = newZeqSessionConnectHostTimeout(c.host, l.port(), limit, "tester"); });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(s, nullptr);
        destroyZeqSession(s);
        EXPECT_GE(took, limit * 0.9);
        EXPECT_LT(took, limit + 3.0);
        EXPECT_EQ(tlstest::openDescriptors(), before);
    }
    if (!v6) GTEST_SKIP() << "no IPv6 loopback address (::1) here: only IPv4 was tried";
}

TEST_F(SessionTest, ConnectByHostTextInEitherFamily) {
    const bool v6 = testutil::ipv6LoopbackAvailable();
    const struct {
        const char* host;
        bool serverV6;  // the server listens on ::1, else on 127.0.0.1
        int family;     // of the address the session reaches
    } cases[] = {
        {"127.0.0.1", false, AF_INET},
        {"::1", true, AF_INET6},
        {"::ffff:127.0.0.1", false, AF_INET6},  // an IPv4 peer over an IPv6 socket
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        if (c.family == AF_INET6 && !v6) continue;
        TlsServer server;
        EXPECT_OR_NEXT_ROW(server.start(idle(), false, 2, c.serverV6));
        Session s(newZeqSessionConnectHostTimeout(c.host, htons(server.port()), 3, "tester"));
        EXPECT_OR_NEXT_ROW(s);
        EXPECT_TRUE(s->flags & ZEQ_SESSION_OUTGOING);
        EXPECT_EQ(zeqIsSessionConnected(s.get()), 1);
        EXPECT_EQ(zeqIsSessionAuthenticated(s.get()), 1);
        EXPECT_EQ(s->remPort, htons(server.port()));
        EXPECT_EQ(s->remAddr.ss_family, c.family);
        EXPECT_EQ(s->remAddrLen, c.family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
        // The IPv4 field holds an IPv4 peer only.
        EXPECT_EQ(s->remIp, c.family == AF_INET ? loopback() : 0u);
        EXPECT_STREQ(s->authenUser, "tester");
        EXPECT_EQ(s->recvBufSize, ZEQ_SESSION_BUFSIZE);
        // A reconnect goes back to the address reached, whatever its family.
        EXPECT_EQ(zeqConnectSession(s.get()), 1);
        EXPECT_EQ(zeqIsSessionAuthenticated(s.get()), 1);
        s.reset();
        server.join();
        EXPECT_EQ(server.handshakes(), 2);
    }
    if (!v6) GTEST_SKIP() << "no IPv6 loopback address (::1) here: only IPv4 was tried";
}

TEST_F(SessionTest, HostConnectFailuresGiveNoSessionQuietly) {
    RefusedPort refused;
    TlsServer server;
    ASSERT_TRUE(server.start(idle(), false, 1));
    const u_short live = htons(server.port());
    const std::string unspecified = " is the unspecified address, which names no host";
    FakeName unknown("unknown.test", {});
    const struct {
        const char* name;
        const char* host;
        u_short port;
        std::string cause;  // what zeqSessionFailure says; "" for no check
    } cases[] = {
        {"unknown name", "no-such-host.invalid", live, ""},
        {"the resolver's own words", "unknown.test", live,
         std::string("name lookup of unknown.test: ") + gai_strerror(EAI_NONAME)},
        // These reach this very host, not a named one: never tried.
        {"0.0.0.0", "0.0.0.0", live, "0.0.0.0" + unspecified},
        {"0", "0", live, "0" + unspecified},
        {"::", "::", live, "::" + unspecified},
        {"::ffff:0.0.0.0", "::ffff:0.0.0.0", live, "::ffff:0.0.0.0" + unspecified},
        {"::ffff:0:0", "::ffff:0:0", live, "::ffff:0:0" + unspecified},
        {"empty host", "", live, ""},
        {"null host", nullptr, live, ""},
        {"nothing listens", "127.0.0.1", refused.port(), "Connection refused"},
    };
    int before = tlstest::openDescriptors();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        EXPECT_EQ(newZeqSessionConnectHostTimeout(c.host, c.port, 3, "tester"), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        const char* why = nullptr;
        zeqSessionFailure(&why);
        if (!c.cause.empty()) {
            EXPECT_EQ(why, c.cause);
        }
    }
    {
        SCOPED_TRACE("untrusted agent");
        TlsServer untrusted;
        ASSERT_TRUE(untrusted.start(idle(), true));
        EXPECT_EQ(newZeqSessionConnectHostTimeout("127.0.0.1", htons(untrusted.port()), 3, "t"),
                  nullptr);
    }
    EXPECT_EQ(tlstest::openDescriptors(), before);
    // The live server saw none of it; it still takes a real client.
    Session s(newZeqSessionConnectHostTimeout("127.0.0.1", live, 3, "tester"));
    EXPECT_TRUE(s);
}

// A resolver that does not answer holds neither constructor past its limit,
// and the cause names the lookup; the late answer is not waited for.
TEST_F(SessionTest, HostLookupEndsWithinTheLimit) {
    HeldName silent("silent.test");
    const struct {
        const char* name;
        std::function<zeqSession_t*()> connect;
        double atLeast, below;  // seconds
    } cases[] = {
        {"deadline 300 ms ahead",
         [] {
             return newZeqSessionConnectHostDeadline("silent.test", htons(5270),
                                                     vz::monotonicMs() + 300, "t");
         },
         0.25, 2.0},
        {"limit of 1 s",
         [] { return newZeqSessionConnectHostTimeout("silent.test", htons(5270), 1, "t"); }, 0.95,
         3.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t0 = std::chrono::steady_clock::now();
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.connect(), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, c.below);
        const char* why = nullptr;
        EXPECT_EQ(zeqSessionFailure(&why), ZEQ_FAILURE_LOOKUP);
        EXPECT_STREQ(why,
                     "name lookup of silent.test: no answer from the resolver before the deadline");
    }
    // With the deadline passed the name is not looked up at all.
    EXPECT_EQ(
        newZeqSessionConnectHostDeadline("silent.test", htons(5270), vz::monotonicMs() - 1, "t"),
        nullptr);
    const char* why = nullptr;
    EXPECT_EQ(zeqSessionFailure(&why), ZEQ_FAILURE_LOOKUP);
    EXPECT_STREQ(why, "name lookup of silent.test: no time left for the name lookup");
    EXPECT_TRUE(silent.letGo());
}

TEST_F(SessionTest, EmptyAndNeverConnectedSessions) {
    EXPECT_EQ(zeqIsSessionConnected(nullptr), 0);
    EXPECT_EQ(zeqIsSessionAuthenticated(nullptr), 0);
    EXPECT_EQ(zeqConnectSession(nullptr), -1);
    EXPECT_EQ(zeqDisconnectSession(nullptr), -1);
    EXPECT_EQ(destroyZeqSession(nullptr), -1);
    EXPECT_EQ(zeqSessionSetAuthenUser(nullptr, "x"), -1);

    zeqSession_t* s = newZeqSession(loopback(), htons(5270), -1, 0, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->sockfd, -1);
    EXPECT_EQ(s->flags, 0);
    EXPECT_EQ(s->zeqVersion, 1);
    EXPECT_STREQ(s->authenUser, "");
    EXPECT_EQ(s->lastActivity, 0);
    EXPECT_EQ(s->ssl, nullptr);
    EXPECT_EQ(zeqSessionSetAuthenUser(s, nullptr), -1);
    // The record keeps 17 characters; the header will carry 15.
    EXPECT_EQ(zeqSessionSetAuthenUser(s, "abcdefghijklmnopqrst"), 1);
    EXPECT_STREQ(s->authenUser, "abcdefghijklmnopq");
    EXPECT_EQ(zeqDisconnectSession(s), 1);
    EXPECT_EQ(destroyZeqSession(s), 1);

    // A caller's descriptor becomes the session's, released with it.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    s = newZeqSession(loopback(), htons(5270), fds[0], ZEQ_SESSION_CONNECTED, "u");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->sockfd, fds[0]);
    EXPECT_EQ(zeqIsSessionConnected(s), 1);
    EXPECT_EQ(destroyZeqSession(s), 1);
    EXPECT_FALSE(descriptorOpen(fds[0]));
    close(fds[1]);
}

// ---- Wire framing ----------------------------------------------------------------------

TEST_F(SessionTest, HeaderBytesAndUserNames) {
    struct Case {
        const char* name;
        const char* user;
        std::string sent;
    };
    const Case cases[] = {
        {"empty name", "", "zeqUser"},
        {"short name", "alice", "alice"},
        {"15 characters", "abcdefghijklmno", "abcdefghijklmno"},
        {"16 characters", "abcdefghijklmnop", "abcdefghijklmno"},
        {"20 characters", "abcdefghijklmnopqrst", "abcdefghijklmno"},
    };
    const size_t n = sizeof cases / sizeof cases[0];
    auto got = std::make_shared<std::string>();
    TlsServer server;
    ASSERT_TRUE(server.start([got, n](SSL* ssl) { tlstest::readExact(ssl, n * 132, got.get()); }));
    Session s = connect(server);
    ASSERT_TRUE(s);
    std::string body(100, 'b');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    auto* bytes = reinterpret_cast<u_char*>(body.data());

    zeq_session_verbose = 1;
    zeqStats_t before = zeqStats;
    testing::internal::CaptureStderr();
    // Four bytes are no document: refused before anything is written.
    EXPECT_EQ(zeqSendMessage(s.get(), bytes, 4), -1);
    EXPECT_EQ(zeqSendMessage(s.get(), nullptr, 100), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zeqSessionSetAuthenUser(s.get(), c.user), 1);
        EXPECT_EQ(zeqSendMessage(s.get(), bytes, 100), 1);
    }
    zeqStats_t want{};
    want.outMessages = n;
    want.outBytes = 100 * n;
    EXPECT_EQ(tlstest::statsChange(before, want), "");
    EXPECT_NE(s->lastActivity, 0);
    s.reset();
    server.join();

    ASSERT_EQ(got->size(), n * 132);
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].name);
        std::string expect(
            "1\0\0\0"
            "100\0\0\0\0\0\0\0\0\0",
            16);
        std::string user = cases[i].sent;
        user.resize(16, '\0');
        expect += user + body;
        EXPECT_EQ(got->substr(i * 132, 132), expect);
    }
}

TEST_F(SessionTest, ReceiveRefusesBrokenHeadersAndStreams) {
    const std::string shutdownMsg = "zeqRecvMessage: shutdown during SSL read of msg\n";
    const std::string badLength = "zeqRecvMessage: bad message length\n";
    struct Case {
        const char* name;
        std::string bytes;
        std::string err;
    };
    const Case cases[] = {
        {"version 2", header("2", "100", "agent") + std::string(100, 'x'), ""},
        {"length 0", header("1", "0", "agent"), shutdownMsg},
        {"length without digits", header("1", "abc", "agent") + std::string(40, 'x'), shutdownMsg},
        {"negative length", header("1", "-5", "agent") + std::string(40, 'x'), shutdownMsg},
        {"length 99999999999", header("1", "99999999999", "agent"), badLength},
        {"twelve digits, no terminator", header("1", "999999999999", "agent"), badLength},
        {"INT_MAX - 1", header("1", "2147483646", "agent"), badLength},
        {"closed during the header", header("1", "100", "agent").substr(0, 10), ""},
        {"closed during the body", header("1", "100", "agent") + std::string(40, 'x'), shutdownMsg},
        // The buffer follows the bytes that arrive, not the length announced.
        {"announces 2147483600, sends 100",
         header("1", "2147483600", "agent") + std::string(100, 'x'), shutdownMsg},
        {"announces 2147483600, sends 300000",
         header("1", "2147483600", "agent") + std::string(300000, 'x'), shutdownMsg},
        {"announces 300000, sends 128001",
         header("1", "300000", "agent") + std::string(128001, 'x'), shutdownMsg},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsServer server;
        EXPECT_OR_NEXT_ROW(server.start(send(c.bytes)));
        Session s = connect(server);
        EXPECT_OR_NEXT_ROW(s);
        zeqStats_t before = zeqStats;
        testing::internal::CaptureStderr();
        EXPECT_EQ(zeqRecvMessage(s.get()), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        zeqStats_t want{};
        want.inErrors = 1;
        EXPECT_EQ(tlstest::statsChange(before, want), "");
        EXPECT_EQ(s->zeqVersion, c.bytes[0] - '0');
        // The buffer never shrinks, and what a failed message costs stays in
        // proportion to the bytes that arrived (twice them at most, beside
        // the buffer a session starts with), whatever the header announced.
        const long long arrived = c.bytes.size() > 32 ? c.bytes.size() - 32 : 0;
        EXPECT_GE(s->recvBufSize, ZEQ_SESSION_BUFSIZE);
        EXPECT_LE(s->recvBufSize, std::max<long long>(ZEQ_SESSION_BUFSIZE, 2 * arrived + 2));
    }
}

TEST_F(SessionTest, ReceiveDeliversWholeMessagesAndGrowsTheBuffer) {
    struct Case {
        int size;
        std::string user;
        int bufSize;  // after the message
    };
    // The NUL after the body must fit: a body as large as the buffer grows it.
    const Case cases[] = {
        {100, "agent-7", ZEQ_SESSION_BUFSIZE},
        {127999, "", ZEQ_SESSION_BUFSIZE},
        {128000, "x", 128002},
        {200000, "0123456789abcdef", 200002},
        {1000, "agent", 200002},
    };
    std::string stream;
    std::vector<std::string> bodies;
    for (const auto& c : cases) {
        std::string body(c.size, '\0');
        for (int i = 0; i < c.size; ++i) body[i] = static_cast<char>('A' + (i * 7 + c.size) % 26);
        bodies.push_back(body);
        stream += frame(body, c.user);
    }
    TlsServer server;
    ASSERT_TRUE(server.start(send(stream)));
    Session s = connect(server, "tester");
    ASSERT_TRUE(s);
    zeqStats_t before = zeqStats;
    zeqStats_t want{};
    for (size_t i = 0; i < bodies.size(); ++i) {
        SCOPED_TRACE(cases[i].size);
        const int len = zeqRecvMessage(s.get());
        EXPECT_EQ(len, cases[i].size);
        // A message not read whole leaves the stream's position unknown:
        // the rows after it cannot be read.
        if (len != cases[i].size) break;
        EXPECT_EQ(s->recvBufSize, cases[i].bufSize);
        EXPECT_EQ(memcmp(s->recvBuf, bodies[i].data(), bodies[i].size()), 0);
        EXPECT_EQ(s->recvBuf[cases[i].size], '\0');
        // The peer's name replaces ours.
        EXPECT_EQ(std::string(s->authenUser), cases[i].user);
        ++want.inMessages;
        want.inBytes += cases[i].size;
    }
    EXPECT_EQ(tlstest::statsChange(before, want), "");
}

// ---- Transactions -----------------------------------------------------------------------

TEST_F(SessionTest, GetRequestAnsweredByResponse) {
    const std::string reply =
        tlstest::document("Response", "noError", {{"displayString", "Lab agent"}, {"gauge", "42"}});
    auto requests = std::make_shared<std::vector<std::string>>();
    TlsServer server;
    ASSERT_TRUE(server.start(answer({frame(reply), frame(reply)}, requests)));
    Session s = connect(server);
    ASSERT_TRUE(s);
    Request q;
    const int reqLen = q.encodedLength();
    ASSERT_GT(reqLen, 0);

    using Call = int (*)(zeqSession_t*, zeqPdu_t*, zeqPdu_t*);
    const std::pair<const char*, Call> calls[] = {
        {"zeqSendQueryReceiveReply", zeqSendQueryReceiveReply},
        {"zeqTransaction", zeqTransaction},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        zeqPdu_t r;
        memset(&r, 0, sizeof r);
        zeqStats_t before = zeqStats;
        const int rc = call(s.get(), &q.pdu, &r);
        EXPECT_EQ(rc, 1);
        if (rc != 1) continue;
        zeqStats_t want{};
        want.outMessages = 1;
        want.outBytes = reqLen;
        want.outTotalReqVars = 2;
        want.outGets = 1;
        want.inMessages = 1;
        want.inBytes = reply.size();
        want.inResponses = 1;
        EXPECT_EQ(tlstest::statsChange(before, want), "");
        EXPECT_EQ(r.msgType, Response);
        EXPECT_EQ(r.numberVariables, 2u);
        if (r.numberVariables == 2) {
            EXPECT_STREQ(r.varList->valueStr, "Lab agent");
            EXPECT_STREQ(r.varList->next->valueStr, "42");
        }
        zeqPduCleanup(&r);
    }
    EXPECT_EQ(s->sendBufSize, ZEQ_SESSION_BUFSIZE);
    EXPECT_STREQ(s->authenUser, "agent");
    s.reset();
    server.join();

    ASSERT_EQ(requests->size(), 2u);
    zeqPdu_t sent;
    memset(&sent, 0, sizeof sent);
    ASSERT_EQ(parseZeqMessage(reinterpret_cast<u_char*>((*requests)[0].data()),
                              static_cast<int>((*requests)[0].size()), &sent),
              1);
    EXPECT_EQ(sent.msgType, GetRequest);
    EXPECT_EQ(sent.messageID, 77);
    ASSERT_EQ(sent.numberVariables, 2u);
    EXPECT_STREQ(sent.varList->varName.objName, "sysDescr");
    EXPECT_STREQ(sent.varList->next->varName.objName, "zivuVersion");
    zeqPduCleanup(&sent);
}

TEST_F(SessionTest, TransactionTakesWhateverArrivesNext) {
    const std::string recvFailed =
        "zeqSendQueryReceiveReply: zeqRecvMessage from " + remIpText() + " failed\n";
    const std::string trap = tlstest::document("Trap", "noError", {{"displayString", "fan"}});
    const std::string notXml = "this is not a protocol document";
    struct Case {
        const char* name;
        std::string reply;
        int result;
        std::string err;  // expected within standard error
        zeqStats_t want;
    };
    zeqStats_t trapWant{}, parseWant{}, brokenWant{};
    trapWant.inMessages = 1;
    trapWant.inBytes = trap.size();
    trapWant.inTraps = 1;
    parseWant.inMessages = 1;
    parseWant.inBytes = notXml.size();
    brokenWant.inErrors = 1;
    const Case cases[] = {
        {"an unasked Trap", frame(trap), 1, "", trapWant},
        {"not a document", frame(notXml), -1, "failed to parse:\n'" + notXml + "'\n", parseWant},
        {"reply header version 2", header("2", "100", "a") + std::string(100, 'x'), -1, recvFailed,
         brokenWant},
        {"peer closes instead", "", -1, recvFailed, brokenWant},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsServer server;
        if (c.reply.empty()) {
            EXPECT_OR_NEXT_ROW(server.start([](SSL* ssl) {
                std::string h, b;
                tlstest::readMessage(ssl, &h, &b);
            }));
        } else {
            EXPECT_OR_NEXT_ROW(server.start(answer({c.reply})));
        }
        Session s = connect(server);
        EXPECT_OR_NEXT_ROW(s);
        Request q(1);
        zeqPdu_t r;
        memset(&r, 0, sizeof r);
        zeqStats_t before = zeqStats;
        testing::internal::CaptureStderr();
        EXPECT_EQ(zeqSendQueryReceiveReply(s.get(), &q.pdu, &r), c.result);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.err.empty()) {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_THAT(err, HasSubstr(c.err));
        }
        zeqStats_t want = c.want;
        want.outMessages = 1;
        want.outBytes = q.encodedLength();
        want.outTotalReqVars = 1;
        want.outGets = 1;
        EXPECT_EQ(tlstest::statsChange(before, want), "");
        zeqPduCleanup(&r);
    }
}

TEST_F(SessionTest, FailedSendCountsOnlyTheError) {
    TlsServer server;
    ASSERT_TRUE(server.start(idle()));
    Session s = connect(server);
    ASSERT_TRUE(s);
    ASSERT_EQ(shutdown(s->sockfd, SHUT_WR), 0);
    Request q;
    zeqPdu_t r;
    memset(&r, 0, sizeof r);
    zeqStats_t before = zeqStats;
    EXPECT_EQ(zeqSendQueryReceiveReply(s.get(), &q.pdu, &r), -2);
    zeqStats_t want{};
    want.outErrors = 1;
    EXPECT_EQ(tlstest::statsChange(before, want), "");
}

TEST_F(SessionTest, LargeRequestGrowsTheSendBufferOnce) {
    const std::string reply = tlstest::document("Response", "noError", {{"integer", "1"}});
    auto requests = std::make_shared<std::vector<std::string>>();
    TlsServer server;
    ASSERT_TRUE(server.start(answer({frame(reply), frame(reply)}, requests)));
    Session s = connect(server);
    ASSERT_TRUE(s);

    std::string big(200000, 'v');
    Request q(1);
    q.pdu.msgType = SetRequest;
    q.vars[0].varSyntax = displayString;
    q.vars[0].valueBuf = reinterpret_cast<u_char*>(big.data());
    q.vars[0].valueStrLen = static_cast<int>(big.size());
    int needed = 0;
    u_char tiny[1];
    ASSERT_EQ(buildZeqMessage(&q.pdu, tiny, 1, &needed), -1);
    ASSERT_GT(needed, ZEQ_SESSION_BUFSIZE);
    std::vector<u_char> expect(needed);
    const int len = buildZeqMessage(&q.pdu, expect.data(), needed, nullptr);
    ASSERT_GT(len, 0);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        zeqPdu_t r;
        memset(&r, 0, sizeof r);
        zeqStats_t before = zeqStats;
        EXPECT_EQ(zeqSendQueryReceiveReply(s.get(), &q.pdu, &r), 1);
        EXPECT_EQ(s->sendBufSize, needed + 2);
        zeqStats_t want{};
        want.outMessages = 1;
        want.outBytes = len;
        want.outTotalReqVars = 1;
        want.outSets = 1;
        want.inMessages = 1;
        want.inBytes = reply.size();
        want.inResponses = 1;
        EXPECT_EQ(tlstest::statsChange(before, want), "");
        zeqPduCleanup(&r);
    }
    s.reset();
    server.join();
    ASSERT_EQ(requests->size(), 2u);
    EXPECT_EQ((*requests)[0], std::string(reinterpret_cast<char*>(expect.data()), len));
}

TEST_F(SessionTest, UnusableSessionsAreRefused) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    struct Case {
        const char* name;
        int flags;
        int sockfd;
        std::string what;  // the verbose line's ending
        int transaction;
    };
    const Case cases[] = {
        {"not connected", 0, -1, "not connected", -1},
        {"no socket", ZEQ_SESSION_CONNECTED, -1, "no socket", -1},
        // The transaction checks only the first two; sending then fails.
        {"no TLS object", ZEQ_SESSION_CONNECTED, fds[0], "no SSL connection", -2},
    };
    zeq_session_verbose = 1;
    u_char body[100] = {};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s(newZeqSession(loopback(), htons(5270), c.sockfd, c.flags, "u"));
        zeqStats_t before = zeqStats;
        testing::internal::CaptureStderr();
        EXPECT_EQ(zeqSendMessage(s.get(), body, sizeof body), -1);
        EXPECT_EQ(zeqRecvMessage(s.get()), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "zeqSendMessage: " + c.what + "\nzeqRecvMessage: " + c.what + "\n");
        Request q;
        zeqPdu_t r;
        memset(&r, 0, sizeof r);
        testing::internal::CaptureStderr();
        EXPECT_EQ(zeqSendQueryReceiveReply(s.get(), &q.pdu, &r), c.transaction);
        EXPECT_EQ(zeqSendQueryReceiveReply(s.get(), nullptr, &r), -1);
        EXPECT_EQ(zeqSendQueryReceiveReply(s.get(), &q.pdu, nullptr), -1);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.transaction == -1) {
            EXPECT_EQ(err, "");
        }
        EXPECT_EQ(tlstest::statsChange(before, zeqStats_t{}), "");
    }
    EXPECT_EQ(zeqSendQueryReceiveReply(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(zeqRecvMessage(nullptr), -1);
}

// ---- Limits: largest message and deadline ---------------------------------------------

// A peer that announces more than the caller allows is refused on the
// header alone: the server sends the header only and then waits, so a
// receive that went on to read the body would wait too (the deadline set
// here ends such a wait and the test fails on the missing line).
TEST_F(SessionTest, LargestMessageRefusedOnItsHeader) {
    struct Case {
        const char* name;
        long long limit;
        int announced;
        bool accepted;
    };
    const Case cases[] = {
        {"no limit", 0, 200000, true},
        {"exactly the limit", 1000, 1000, true},
        {"one byte over", 1000, 1001, false},
        {"far over", 1048576, 2147483600, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body(c.accepted ? c.announced : 0, 'x');
        TlsServer server;
        EXPECT_OR_NEXT_ROW(server.start([&](SSL* ssl) {
            tlstest::writeAll(ssl, header("1", std::to_string(c.announced), "agent") + body);
            tlstest::waitClose(ssl);
        }));
        Session s = connect(server);
        EXPECT_OR_NEXT_ROW(s);
        EXPECT_EQ(zeqSessionSetMaxMessage(s.get(), c.limit), 1);
        zeqSessionSetDeadline(s.get(), vz::monotonicMs() + 5000);
        zeqStats_t before = zeqStats;
        testing::internal::CaptureStderr();
        int len = zeqRecvMessage(s.get());
        std::string err = testing::internal::GetCapturedStderr();
        zeqStats_t want{};
        if (c.accepted) {
            EXPECT_EQ(len, c.announced);
            EXPECT_EQ(err, "");
            want.inMessages = 1;
            want.inBytes = c.announced;
        } else {
            EXPECT_EQ(len, -1);
            EXPECT_EQ(err, "zeqRecvMessage: message of " + std::to_string(c.announced) +
                               " bytes refused, larger than the limit of " +
                               std::to_string(c.limit) + " bytes\n");
            // The caller gets the cause too, for its own log.
            const char* why = nullptr;
            EXPECT_EQ(zeqSessionFailure(&why), ZEQ_FAILURE_TOO_LARGE);
            EXPECT_EQ(std::string(why), "a message of " + std::to_string(c.announced) +
                                            " bytes, larger than the limit of " +
                                            std::to_string(c.limit) + " bytes");
            want.inErrors = 1;
            // Nothing of the body was asked for: the buffer is as it was.
            EXPECT_EQ(s->recvBufSize, ZEQ_SESSION_BUFSIZE);
        }
        EXPECT_EQ(tlstest::statsChange(before, want), "");
        s.reset();
        server.join();
    }
    zeqSession_t* none = nullptr;
    EXPECT_EQ(zeqSessionSetMaxMessage(none, 10), -1);
    Session s(newZeqSession(loopback(), htons(5270), -1, 0, "t"));
    EXPECT_EQ(zeqSessionSetMaxMessage(s.get(), -1), -1);
    EXPECT_EQ(s->maxMessage, 0);
    EXPECT_EQ(zeqSessionSetDeadline(s.get(), -1), -1);
    EXPECT_EQ(zeqSessionSetDeadline(none, 1), -1);
    EXPECT_EQ(s->deadlineMs, 0);
}

// A peer that goes quiet: the deadline ends the wait, whichever way the
// session was waiting, and the cause says it was the deadline.
TEST_F(SessionTest, DeadlineEndsTheWaitOnASilentPeer) {
    const long long limitMs = 400;
    struct Case {
        const char* name;
        TlsServer::Handler server;
        std::function<int(zeqSession_t*)> call;
        zeqStats_t want;
    };
    zeqStats_t inError{}, outError{};
    inError.inErrors = 1;
    outError.outErrors = 1;
    const std::string halfMessage = header("1", "100", "agent") + std::string(40, 'x');
    const Case cases[] = {
        {"nothing arrives", idle(), [](zeqSession_t* s) { return zeqRecvMessage(s); }, inError},
        {"half a message arrives",
         [halfMessage](SSL* ssl) {
             tlstest::writeAll(ssl, halfMessage);
             tlstest::waitClose(ssl);
         },
         [](zeqSession_t* s) { return zeqRecvMessage(s); }, inError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsServer server;
        EXPECT_OR_NEXT_ROW(server.start(c.server));
        Session s = connect(server);
        EXPECT_OR_NEXT_ROW(s);
        EXPECT_EQ(zeqSessionSetDeadline(s.get(), vz::monotonicMs() + limitMs), 1);
        zeqStats_t before = zeqStats;
        testing::internal::CaptureStderr();
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(c.call(s.get()), -1);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        testing::internal::GetCapturedStderr();
        EXPECT_LT(took, limitMs / 1000.0 + 3.0);
        const char* why = nullptr;
        EXPECT_EQ(zeqSessionFailure(&why), ZEQ_FAILURE_TIMEOUT);
        EXPECT_STREQ(why, "no complete message before the deadline");
        EXPECT_EQ(tlstest::statsChange(before, c.want), "");
        s.reset();
        server.join();
    }

    // A deadline already past fails a send before anything is written.
    auto got = std::make_shared<std::string>();
    TlsServer server;
    ASSERT_TRUE(server.start([got](SSL* ssl) { tlstest::readExact(ssl, 1, got.get()); }));
    Session s = connect(server);
    ASSERT_TRUE(s);
    ASSERT_EQ(zeqSessionSetDeadline(s.get(), vz::monotonicMs() - 1), 1);
    u_char body[100] = {};
    zeqStats_t before = zeqStats;
    EXPECT_EQ(zeqSendMessage(s.get(), body, sizeof body), -1);
    EXPECT_EQ(zeqSessionFailure(nullptr), ZEQ_FAILURE_TIMEOUT);
    EXPECT_EQ(tlstest::statsChange(before, outError), "");
    // Without the deadline the session works again.
    ASSERT_EQ(zeqSessionSetDeadline(s.get(), 0), 1);
    EXPECT_EQ(zeqSendMessage(s.get(), body, sizeof body), 1);
    s.reset();
    server.join();
    EXPECT_EQ(got->size(), 1u);
}

// A peer that accepts the TCP connection and never speaks TLS: the
// handshake ends at the deadline instead of waiting for ever.
TEST_F(SessionTest, DeadlineBoundsTheHandshake) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(l, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = loopback();
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(l, 4), 0);  // the kernel completes the connect; nobody answers
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    const long long limitMs = 500;
    int before = tlstest::openDescriptors();
    // Should the handshake not end, closing the listener resets the
    // connection after 5 s: the test fails instead of hanging.
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 50 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done) shutdown(l, SHUT_RDWR);
    });
    testing::internal::CaptureStderr();
    auto t0 = std::chrono::steady_clock::now();
    zeqSession_t* s = newZeqSessionConnectHostDeadline("127.0.0.1", sa.sin_port,
                                                       vz::monotonicMs() + limitMs, "tester");
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    done = true;
    watchdog.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(s, nullptr);
    destroyZeqSession(s);
    const char* why = nullptr;
    EXPECT_EQ(zeqSessionFailure(&why), ZEQ_FAILURE_TIMEOUT);
    EXPECT_STREQ(why, "no TLS handshake before the deadline");
    EXPECT_LT(took, limitMs / 1000.0 + 3.0);
    EXPECT_EQ(tlstest::openDescriptors(), before);
    close(l);
}

TEST_F(SessionTest, DeadlineConnectKeepsTheDeadlineForItsIo) {
    TlsServer server;
    ASSERT_TRUE(server.start(idle()));
    const long long deadline = vz::monotonicMs() + 3000;
    Session s(
        newZeqSessionConnectHostDeadline("127.0.0.1", htons(server.port()), deadline, "tester"));
    ASSERT_TRUE(s);
    EXPECT_EQ(zeqIsSessionAuthenticated(s.get()), 1);
    EXPECT_EQ(s->deadlineMs, deadline);
    EXPECT_EQ(s->remIp, loopback());
    EXPECT_EQ(newZeqSessionConnectHostDeadline(nullptr, htons(server.port()), deadline, "t"),
              nullptr);
    EXPECT_EQ(newZeqSessionConnectHostDeadline("127.0.0.1", htons(server.port()), -1, "t"),
              nullptr);
}

// ---- Breaking off from another thread ------------------------------------------------

struct CancelFree {
    void operator()(zeqCancel_t* c) const { zeqCancelFree(c); }
};
using Cancel = std::unique_ptr<zeqCancel_t, CancelFree>;

// A step that waits for a peer that never comes -- the TCP connect to a full
// queue, the handshake with a listener that never answers, a receive from a
// silent agent -- ends as soon as another thread fires its switch, well
// before its deadline, with the switch as its cause; no descriptor is left.
TEST_F(SessionTest, CancelBreaksOffEveryWaitAtOnce) {
    FullListener full(AF_INET);
    if (!full.ok()) GTEST_SKIP() << "could not fill the listener's queue";
    int quiet = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = loopback();
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(quiet, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(quiet, 4), 0);  // the kernel completes the connect; nobody answers
    ASSERT_EQ(getsockname(quiet, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    TlsServer silent;
    ASSERT_TRUE(silent.start(idle()));

    const long long limitMs = 8000;
    const struct {
        const char* step;
        u_short port;    // network order
        bool connected;  // the wait is a receive on a connected session
    } cases[] = {
        {"TCP connect", full.port(), false},
        {"TLS handshake", sa.sin_port, false},
        {"receive", htons(silent.port()), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        Cancel cancel(zeqCancelNew());
        EXPECT_OR_NEXT_ROW(cancel);
        int before = tlstest::openDescriptors();
        Session s;
        if (c.connected) {
            s.reset(newZeqSessionConnectHostWith("127.0.0.1", c.port, vz::monotonicMs() + limitMs,
                                                 "tester", nullptr, cancel.get()));
            EXPECT_OR_NEXT_ROW(s);
        }
        std::thread firer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            zeqCancelFire(cancel.get());
        });
        testing::internal::CaptureStderr();
        auto t0 = std::chrono::steady_clock::now();
        if (c.connected) {
            EXPECT_EQ(zeqRecvMessage(s.get()), -1);
        } else {
            zeqSession_t* made = newZeqSessionConnectHostWith(
                "127.0.0.1", c.port, vz::monotonicMs() + limitMs, "tester", nullptr, cancel.get());
            EXPECT_EQ(made, nullptr);
            destroyZeqSession(made);
        }
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        firer.join();
        testing::internal::GetCapturedStderr();
        const char* why = nullptr;
        EXPECT_EQ(zeqSessionFailure(&why), ZEQ_FAILURE_CANCELLED);
        EXPECT_STREQ(why, "broken off");
        EXPECT_GT(took, 0.2) << "ended before the switch was fired";
        EXPECT_LT(took, 2.0) << "the switch did not end the wait";
        EXPECT_EQ(zeqCancelFired(cancel.get()), 1);
        s.reset();
        // The in-process server closes its end of a connection on its own
        // thread, once it has seen ours go: give it a moment to.
        for (int i = 0; i < 100 && tlstest::openDescriptors() != before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(tlstest::openDescriptors(), before);
    }
    full.shutDown();
    close(quiet);
}

// A switch fired before a step: the connect tries no address, and on a
// session tied to it nothing is sent or received; the session itself is
// untouched, and works again once untied.
TEST_F(SessionTest, FiredCancelStopsStepsBeforeTheyStart) {
    Cancel fired(zeqCancelNew());
    ASSERT_TRUE(fired);
    ASSERT_EQ(zeqCancelFire(fired.get()), 1);
    ASSERT_EQ(zeqCancelFire(fired.get()), 1);  // twice is fine
    // A refused port would say "Connection refused" had the connect been tried.
    RefusedPort refused;
    EXPECT_EQ(newZeqSessionConnectHostWith("127.0.0.1", refused.port(), vz::monotonicMs() + 3000,
                                           "tester", nullptr, fired.get()),
              nullptr);
    EXPECT_EQ(zeqSessionFailure(nullptr), ZEQ_FAILURE_CANCELLED);

    auto requests = std::make_shared<std::vector<std::string>>();
    TlsServer server;
    ASSERT_TRUE(server.start(answer({""}, requests)));
    Session s = connect(server);
    ASSERT_TRUE(s);
    u_char body[] = "<zeq/>";
    ASSERT_EQ(zeqSessionSetCancel(s.get(), fired.get()), 1);
    EXPECT_EQ(zeqSendMessage(s.get(), body, 6), -1);
    EXPECT_EQ(zeqSessionFailure(nullptr), ZEQ_FAILURE_CANCELLED);
    EXPECT_EQ(zeqRecvMessage(s.get()), -1);
    EXPECT_EQ(zeqSessionFailure(nullptr), ZEQ_FAILURE_CANCELLED);
    ASSERT_EQ(zeqSessionSetCancel(s.get(), nullptr), 1);
    EXPECT_EQ(zeqSendMessage(s.get(), body, 6), 1);
    s.reset();
    server.join();
    ASSERT_EQ(requests->size(), 1u);
    EXPECT_EQ((*requests)[0], "<zeq/>");
    EXPECT_EQ(zeqSessionSetCancel(nullptr, fired.get()), -1);
    EXPECT_EQ(zeqCancelFire(nullptr), -1);
    EXPECT_EQ(zeqCancelFired(nullptr), 0);
}

// One thread running several sessions in turn: each keeps the cause of its
// own last failure, whatever the thread did since, and a call that works
// clears it; the thread's cause is the last call's.
TEST_F(SessionTest, EachSessionKeepsItsOwnLastFailure) {
    TlsServer big, silent, other;
    ASSERT_TRUE(other.start(idle()));
    ASSERT_TRUE(big.start([](SSL* ssl) {
        tlstest::writeAll(ssl, header("1", "5000", "agent"));
        tlstest::waitClose(ssl);
    }));
    ASSERT_TRUE(silent.start(idle()));
    Session tooLarge = connect(big);
    Session quiet = connect(silent);
    ASSERT_TRUE(tooLarge);
    ASSERT_TRUE(quiet);
    const char* why = nullptr;
    EXPECT_EQ(zeqSessionLastFailure(quiet.get(), &why), ZEQ_FAILURE_NONE);
    EXPECT_STREQ(why, "");

    zeqSessionSetMaxMessage(tooLarge.get(), 1000);
    testing::internal::CaptureStderr();
    EXPECT_EQ(zeqRecvMessage(tooLarge.get()), -1);
    zeqSessionSetDeadline(quiet.get(), vz::monotonicMs() + 200);
    EXPECT_EQ(zeqRecvMessage(quiet.get()), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(zeqSessionFailure(nullptr), ZEQ_FAILURE_TIMEOUT);
    EXPECT_EQ(zeqSessionLastFailure(tooLarge.get(), &why), ZEQ_FAILURE_TOO_LARGE);
    EXPECT_STREQ(why, "a message of 5000 bytes, larger than the limit of 1000 bytes");
    EXPECT_EQ(zeqSessionLastFailure(quiet.get(), &why), ZEQ_FAILURE_TIMEOUT);
    EXPECT_STREQ(why, "no complete message before the deadline");

    // A reconnect that fails is the session's failure too; one that works
    // clears it.
    RefusedPort refused;
    Session again(newZeqSession(loopback(), refused.port(), -1, 0, "tester"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(zeqConnectSession(again.get()), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(zeqSessionLastFailure(again.get(), &why), ZEQ_FAILURE_CONNECT);
    EXPECT_STREQ(why, "Connection refused");
    EXPECT_EQ(zeqSessionLastFailure(quiet.get(), nullptr), ZEQ_FAILURE_TIMEOUT);
    again->remPort = htons(other.port());
    EXPECT_EQ(zeqConnectSession(again.get()), 1);
    EXPECT_EQ(zeqSessionLastFailure(again.get(), nullptr), ZEQ_FAILURE_NONE);
    // A send that fails, then one that works.
    u_char body[] = "<zeq/>";
    zeqSessionSetDeadline(again.get(), vz::monotonicMs() - 1);
    EXPECT_EQ(zeqSendMessage(again.get(), body, 6), -1);
    EXPECT_EQ(zeqSessionLastFailure(again.get(), &why), ZEQ_FAILURE_TIMEOUT);
    EXPECT_STREQ(why, "no room to send before the deadline");
    zeqSessionSetDeadline(again.get(), 0);
    EXPECT_EQ(zeqSendMessage(again.get(), body, 6), 1);
    EXPECT_EQ(zeqSessionLastFailure(again.get(), nullptr), ZEQ_FAILURE_NONE);
    EXPECT_EQ(zeqSessionLastFailure(quiet.get(), nullptr), ZEQ_FAILURE_TIMEOUT);
    EXPECT_EQ(zeqSessionLastFailure(nullptr, &why), ZEQ_FAILURE_NONE);
    EXPECT_STREQ(why, "");
    tooLarge.reset();
    quiet.reset();
    again.reset();
    big.join();
    silent.join();
    other.join();
}

// The context given to the connect is the session's own: a context without
// our certificate fails where the process-wide one works, and one that the
// caller has released (and that is no longer the process-wide one) still
// serves the session's reconnect.
TEST_F(SessionTest, ConnectUsesTheContextGivenAndKeepsIt) {
    TlsServer server;
    ASSERT_TRUE(server.start(idle(), false, 3));
    const long long deadline = vz::monotonicMs() + 5000;
    SSL_CTX* bare = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(bare, nullptr);
    SSL_CTX_set_security_level(bare, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(newZeqSessionConnectHostWith("127.0.0.1", htons(server.port()), deadline, "tester",
                                           bare, nullptr),
              nullptr);
    testing::internal::GetCapturedStderr();

    // A second context of our credentials, held only here: made as the
    // process-wide one, which then goes back to what it was.
    SSL_CTX* global = ctx;
    SSL_CTX_up_ref(global);
    ASSERT_EQ(initialize_ssl_ctx("voduzazed.pem"), 1);
    SSL_CTX* own = ctx;
    ctx = global;
    ASSERT_NE(own, global);
    Session s(newZeqSessionConnectHostWith("127.0.0.1", htons(server.port()), deadline, "tester",
                                           own, nullptr));
    SSL_CTX_free(own);
    ASSERT_TRUE(s);
    EXPECT_EQ(SSL_get_SSL_CTX(s->ssl), own);
    EXPECT_EQ(zeqIsSessionAuthenticated(s.get()), 1);
    // With the process-wide context unable to connect, the reconnect still
    // works: it uses the session's own.
    ctx = bare;
    int rc = zeqConnectSession(s.get());
    ctx = global;
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(zeqIsSessionAuthenticated(s.get()), 1);
    s.reset();
    SSL_CTX_free(bare);
    server.join();
}

// ---- Only a Response answers ------------------------------------------------------------

TEST_F(SessionTest, ResponseTransactionSkipsAndCountsOtherMessages) {
    const std::string trap =
        tlstest::document("Trap", "noError", {{"counter", "7777"}, {"counter", "9999"}});
    const std::string info = tlstest::document("Information", "noError", {});
    const std::string response =
        tlstest::document("Response", "noError", {{"counter", "11"}, {"counter", "12"}});
    struct Case {
        const char* name;
        std::vector<std::string> messages;  // sent in answer to the request
        int result;
        int skipped;
        zeqMessageType_t last;
        std::string err;
    };
    const Case cases[] = {
        {"the Response at once", {response}, 1, 0, invalidMsgType, ""},
        {"a Trap first", {trap, response}, 1, 1, Trap, ""},
        {"a Trap and an Information first", {trap, info, response}, 1, 2, Information, ""},
        {"a Trap, then the peer closes",
         {trap},
         -1,
         1,
         Trap,
         "zeqSendQueryReceiveResponse: zeqRecvMessage from 127.0.0.1:"},
    };
    // Both forms of the answer: the whole record, and one variable at a
    // time (which never hands over a skipped message's variables).
    for (bool each : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (each ? " (one at a time)" : ""));
            std::string stream;
            for (const auto& m : c.messages) stream += frame(m);
            TlsServer server;
            EXPECT_OR_NEXT_ROW(server.start([stream](SSL* ssl) {
                std::string h, b;
                if (tlstest::readMessage(ssl, &h, &b)) tlstest::writeAll(ssl, stream);
            }));
            Session s = connect(server);
            EXPECT_OR_NEXT_ROW(s);
            Request q;
            zeqPdu_t r;
            memset(&r, 0, sizeof r);
            int skipped = -1;
            zeqMessageType_t last = invalidMsgType;
            zeqStats_t before = zeqStats;
            std::vector<std::string> values;
            auto keep = [](void* out, const zeqVariable_t* v) {
                static_cast<std::vector<std::string>*>(out)->push_back(v->valueStr);
                return 1;
            };
            testing::internal::CaptureStderr();
            EXPECT_EQ(each ? zeqSendQueryReceiveResponseEach(s.get(), &q.pdu, &r, keep, &values,
                                                             &skipped, &last)
                           : zeqSendQueryReceiveResponse(s.get(), &q.pdu, &r, &skipped, &last),
                      c.result);
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(skipped, c.skipped);
            EXPECT_EQ(last, c.last);
            if (c.err.empty()) {
                EXPECT_EQ(err, "");
            } else {
                EXPECT_THAT(err, HasSubstr(c.err));
            }
            if (c.result == 1 && each) {
                EXPECT_EQ(r.msgType, Response);
                EXPECT_EQ(r.numberVariables, 2u);
                EXPECT_EQ(r.varList, nullptr);
                EXPECT_EQ(values, (std::vector<std::string>{"11", "12"}));
            } else if (c.result == 1) {
                EXPECT_EQ(r.msgType, Response);
                EXPECT_EQ(r.numberVariables, 2u);
                if (r.numberVariables == 2) {
                    EXPECT_STREQ(r.varList->valueStr, "11");
                    EXPECT_STREQ(r.varList->next->valueStr, "12");
                }
            }
            // Every message that arrived is counted by its type.
            zeqStats_t want{};
            want.outMessages = 1;
            want.outBytes = q.encodedLength();
            want.outTotalReqVars = 2;
            want.outGets = 1;
            for (const auto& m : c.messages) {
                ++want.inMessages;
                want.inBytes += m.size();
                if (m == trap) ++want.inTraps;
                if (m == info) ++want.inInformation;
                if (m == response) ++want.inResponses;
            }
            if (c.result < 0) want.inErrors = 1;
            EXPECT_EQ(tlstest::statsChange(before, want), "");
            zeqPduCleanup(&r);
            s.reset();
            server.join();
        }
    // Either out-pointer may be null.
    TlsServer server;
    ASSERT_TRUE(server.start(answer({frame(trap) + frame(response)})));
    Session s = connect(server);
    ASSERT_TRUE(s);
    Request q;
    zeqPdu_t r;
    memset(&r, 0, sizeof r);
    EXPECT_EQ(zeqSendQueryReceiveResponse(s.get(), &q.pdu, &r, nullptr, nullptr), 1);
    EXPECT_EQ(r.msgType, Response);
    zeqPduCleanup(&r);
    EXPECT_EQ(zeqSendQueryReceiveResponse(s.get(), nullptr, &r, nullptr, nullptr), -1);
    EXPECT_EQ(zeqSendQueryReceiveResponse(nullptr, &q.pdu, &r, nullptr, nullptr), -1);
}

TEST_F(SessionTest, SelectAllRowsAsksForEveryRowOfTheColumns) {
    const std::string rows = tlstest::document(
        "Response", "noError", {{"counter", "1"}, {"counter", "2"}, {"counter", "3"}});
    auto requests = std::make_shared<std::vector<std::string>>();
    TlsServer server;
    ASSERT_TRUE(server.start(answer({frame(rows)}, requests)));
    Session s = connect(server);
    ASSERT_TRUE(s);
    const char* const columns[] = {"ifInOctets", "ifOutOctets"};
    zeqPdu_t r;
    memset(&r, 0, sizeof r);
    int skipped = -1;
    EXPECT_EQ(zeqSelectAllRows(s.get(), "net", "ifTable", columns, 2, &r, &skipped, nullptr), 1);
    EXPECT_EQ(skipped, 0);
    EXPECT_EQ(r.numberVariables, 3u);
    zeqPduCleanup(&r);
    // The same walk one variable at a time; a visitor may stop it, and the
    // session goes on.
    {
        TlsServer again;
        auto seen = std::make_shared<std::vector<std::string>>();
        ASSERT_TRUE(again.start(answer({frame(rows), frame(rows)}, seen)));
        Session e = connect(again);
        ASSERT_TRUE(e);
        std::vector<std::string> got;
        auto keep = [](void* out, const zeqVariable_t* v) {
            auto* seen = static_cast<std::vector<std::string>*>(out);
            seen->push_back(v->valueStr);
            return seen->size() < 2 ? 1 : 0;
        };
        zeqPdu_t head;
        EXPECT_EQ(zeqSelectAllRowsEach(e.get(), "net", "ifTable", columns, 2, &head, keep, &got,
                                       &skipped, nullptr),
                  0);
        EXPECT_EQ(got, (std::vector<std::string>{"1", "2"}));
        EXPECT_EQ(head.varList, nullptr);
        EXPECT_EQ(seen->size(), 1u);
        EXPECT_EQ(seen->front(), requests->front());
        EXPECT_EQ(zeqSelectAllRowsEach(e.get(), "net", "t", columns, 0, &head, keep, &got, 0, 0),
                  -1);
        e.reset();
        again.join();
    }

    // Refusals send nothing; a name that would be cut is named.
    const std::string longName(128, 'n');
    const char* const longColumn[] = {longName.c_str()};
    const char* const nullColumn[] = {nullptr};
    struct Refusal {
        const char* name;
        std::function<int()> call;
        std::string err;
    };
    const Refusal refusals[] = {
        {"no columns", [&] { return zeqSelectAllRows(s.get(), "net", "t", columns, 0, &r, 0, 0); },
         ""},
        {"null column",
         [&] { return zeqSelectAllRows(s.get(), "net", "t", nullColumn, 1, &r, 0, 0); }, ""},
        {"null table", [&] { return zeqSelectAllRows(s.get(), "net", 0, columns, 1, &r, 0, 0); },
         ""},
        {"null reply",
         [&] { return zeqSelectAllRows(s.get(), "net", "t", columns, 1, nullptr, 0, 0); }, ""},
        {"128-character MIB",
         [&] { return zeqSelectAllRows(s.get(), longName.c_str(), "t", columns, 1, &r, 0, 0); },
         "zeqSelectAllRows: MIB name of 128 characters, longer than 127\n"},
        {"128-character table",
         [&] { return zeqSelectAllRows(s.get(), "net", longName.c_str(), columns, 1, &r, 0, 0); },
         "zeqSelectAllRows: table name of 128 characters, longer than 127\n"},
        {"128-character column",
         [&] { return zeqSelectAllRows(s.get(), "net", "t", longColumn, 1, &r, 0, 0); },
         "zeqSelectAllRows: column name of 128 characters, longer than 127\n"},
    };
    for (const auto& k : refusals) {
        SCOPED_TRACE(k.name);
        testing::internal::CaptureStderr();
        EXPECT_EQ(k.call(), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), k.err);
    }
    s.reset();
    server.join();

    ASSERT_EQ(requests->size(), 1u);
    zeqPdu_t sent;
    memset(&sent, 0, sizeof sent);
    ASSERT_EQ(parseZeqMessage(reinterpret_cast<u_char*>((*requests)[0].data()),
                              static_cast<int>((*requests)[0].size()), &sent),
              1);
    EXPECT_EQ(sent.msgType, SelectTableRequest);
    EXPECT_STREQ(sent.tableMib, "net");
    EXPECT_STREQ(sent.tableName, "ifTable");
    EXPECT_STREQ(sent.tableKey, "*");
    EXPECT_EQ(sent.maxRows, 0);
    std::vector<std::string> names;
    for (const zeqVariable_t* v = sent.varList; v != nullptr; v = v->next) {
        names.push_back(std::string(v->varName.mibName) + ":" + v->varName.objName);
        EXPECT_EQ(v->varSyntax, nullSyntax);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"net:ifInOctets", "net:ifOutOctets"}));
    zeqPduCleanup(&sent);
}

// ---- Names with several addresses -------------------------------------------------------

// The first address drops every handshake (its listener's queue is full);
// the second answers. The staggered attempts reach the second within the
// limit, where trying one address after the other would spend the whole
// limit on the first.
TEST_F(SessionTest, NameWhoseFirstAddressHangsConnectsToTheSecond) {
    FullListener hanging(AF_INET);
    if (!hanging.ok()) GTEST_SKIP() << "could not fill the listener's queue";
    TlsServer server;
    ASSERT_TRUE(server.start(idle()));
    FakeName name("first-hangs.test", {hanging.address(), ipv4Loopback(server.port())});
    const long long limitMs = 3000;
    zeqSession_t* s = nullptr;
    double took = timedConnect(hanging, [&] {
        s = newZeqSessionConnectHostDeadline("first-hangs.test", htons(5270),
                                             vz::monotonicMs() + limitMs, "tester");
    });
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(portOf(s->remAddr), server.port());
    EXPECT_EQ(zeqIsSessionAuthenticated(s), 1);
    EXPECT_LT(took, limitMs / 1000.0);
    destroyZeqSession(s);
}

// Every address hangs: all of them together get the one limit, not one
// limit each.
TEST_F(SessionTest, NameWhoseEveryAddressHangsGivesUpWithinOneLimit) {
    FullListener a(AF_INET), b(AF_INET), c(AF_INET);
    if (!a.ok() || !b.ok() || !c.ok()) GTEST_SKIP() << "could not fill the listeners' queues";
    FakeName name("all-hang.test", {a.address(), b.address(), c.address()});
    const int limit = 2;
    int before = tlstest::openDescriptors();
    zeqSession_t* s = nullptr;
    double took = timedConnect(
        a, [&] { s = newZeqSessionConnectHostTimeout("all-hang.test", htons(5270), limit, "t"); });
    EXPECT_EQ(s, nullptr);
    destroyZeqSession(s);
    const char* why = nullptr;
    EXPECT_EQ(zeqSessionFailure(&why), ZEQ_FAILURE_CONNECT);
    EXPECT_STREQ(why, "Connection timed out");
    // One limit, and well short of two.
    EXPECT_LT(took, limit * 1.5);
    EXPECT_EQ(tlstest::openDescriptors(), before);
}

// With no time at all an address is still tried, and what became of it is
// the cause reported; a name is not looked up, so none of its addresses is
// tried.
TEST_F(SessionTest, NoTimeLeftStillTriesTheFirstAddress) {
    FullListener hanging(AF_INET);
    if (!hanging.ok()) GTEST_SKIP() << "could not fill the listener's queue";
    // The second address: a listener whose queue shows any connect made to it.
    int second = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_storage secondAddr = ipv4Loopback(0);
    socklen_t len = sizeof(sockaddr_in);
    ASSERT_EQ(bind(second, reinterpret_cast<sockaddr*>(&secondAddr), len), 0);
    ASSERT_EQ(listen(second, 4), 0);
    ASSERT_EQ(getsockname(second, reinterpret_cast<sockaddr*>(&secondAddr), &len), 0);
    FakeName name("no-time.test", {hanging.address(), secondAddr});
    const std::string noTime = "name lookup of no-time.test: no time left for the name lookup";
    const struct {
        const char* name;
        const char* host;
        u_short port;
        bool byDeadline;  // else a limit of 0 s
        int kind;
        std::string why;
    } cases[] = {
        {"a name, limit 0", "no-time.test", htons(5270), false, ZEQ_FAILURE_LOOKUP, noTime},
        {"a name, deadline now", "no-time.test", htons(5270), true, ZEQ_FAILURE_LOOKUP, noTime},
        // Timed out rather than "nothing to try": the attempt was made.
        {"an address, limit 0", "127.0.0.1", hanging.port(), false, ZEQ_FAILURE_CONNECT,
         "Connection timed out"},
        {"an address, deadline now", "127.0.0.1", hanging.port(), true, ZEQ_FAILURE_CONNECT,
         "Connection timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zeqSession_t* s =
            c.byDeadline ? newZeqSessionConnectHostDeadline(c.host, c.port, vz::monotonicMs(), "t")
                         : newZeqSessionConnectHostTimeout(c.host, c.port, 0, "t");
        EXPECT_EQ(s, nullptr);
        destroyZeqSession(s);
        const char* why = nullptr;
        EXPECT_EQ(zeqSessionFailure(&why), c.kind);
        EXPECT_EQ(std::string(why), c.why);
    }
    pollfd p{second, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the second address was tried";
    close(second);
}

// On a host whose only IPv6 address is ::1 (a network namespace holding the
// loopback interface alone, with an IPv4 address besides 127.0.0.1, as a
// host on an IPv4-only network has), ::1 is still reached: a lookup that
// asked only for the address families with a configured address other than
// the loopback ones would find nothing here.
TEST_F(SessionTest, Ipv6LoopbackReachedWhereItIsTheOnlyIpv6Address) {
    if (getenv("VZ_LOOPBACK_ONLY_NAMESPACE") != nullptr) {
        ifaddrs* ifs = nullptr;
        ASSERT_EQ(getifaddrs(&ifs), 0);
        int v6 = 0;
        for (ifaddrs* i = ifs; i != nullptr; i = i->ifa_next) {
            if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET6) continue;
            ++v6;
            EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(
                &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr));
        }
        freeifaddrs(ifs);
        ASSERT_EQ(v6, 1) << "the namespace should hold ::1 alone";
        TlsServer server;
        ASSERT_TRUE(server.start(idle(), false, 1, true));
        Session s(newZeqSessionConnectHostDeadline("::1", htons(server.port()),
                                                   vz::monotonicMs() + 3000, "tester"));
        ASSERT_TRUE(s);
        EXPECT_EQ(s->remAddr.ss_family, AF_INET6);
        EXPECT_EQ(zeqIsSessionAuthenticated(s.get()), 1);
        return;
    }
    // Outside: run this very test again inside a new network namespace,
    // whose loopback interface is brought up (127.0.0.1 and ::1) and given
    // the IPv4 address 192.0.2.1 besides.
    const char* const tools[] = {"/usr/bin/unshare", "/usr/sbin/ip"};
    for (const char* tool : tools)
        if (access(tool, X_OK) != 0)
            GTEST_SKIP() << tool << " is missing: cannot make the namespace";
    const std::string unshare = geteuid() == 0 ? "/usr/bin/unshare -n" : "/usr/bin/unshare -rn";
    const std::string setUp =
        "/usr/sbin/ip link set lo up && /usr/sbin/ip addr add 192.0.2.1/32 dev lo";
    testutil::RunResult probe =
        testutil::run({"/bin/sh", "-c", unshare + " /bin/sh -c '" + setUp + "'"});
    if (probe.status != 0)
        GTEST_SKIP() << "this machine cannot make a network namespace here: " << probe.err;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    const std::string inner =
        unshare + " /bin/sh -c '" + setUp +
        " && VZ_LOOPBACK_ONLY_NAMESPACE=1 exec \"$0\" "
        "--gtest_filter=SessionTest.Ipv6LoopbackReachedWhereItIsTheOnlyIpv6Address' "
        "\"$0\"";
    testutil::RunResult r = testutil::run({"/bin/sh", "-c", inner, self}, "", 60);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("[  PASSED  ] 1 test"));
}

}  // namespace

namespace {

// A byte stream in memory for zeqRecvMessageFrom.
struct MemoryStream {
    const std::string* bytes;
    size_t pos;
};

int readMemory(void* source, u_char* buf, int len) {
    auto* in = static_cast<MemoryStream*>(source);
    size_t n = std::min(static_cast<size_t>(len), in->bytes->size() - in->pos);
    memcpy(buf, in->bytes->data() + in->pos, n);
    in->pos += n;
    return static_cast<int>(n);
}

// The exporter runs one session per thread; the process-wide counters must
// see every message of every thread, not lose the additions that collide.
TEST(SessionCounters, SessionsOnSeveralThreadsCountEveryMessage) {
    constexpr int kThreads = 4;
    constexpr int kMessages = 20000;
    const std::string body = "<ZEQ/>";
    std::string stream;
    for (int i = 0; i < kMessages; ++i) stream += frame(body);

    const zeqStats_t before = zeqStats;
    std::vector<std::thread> threads;
    std::atomic<int> received{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            zeqSession_t* s = newZeqSession(0, 0, -1, ZEQ_SESSION_CONNECTED, "test");
            if (s == nullptr) return;
            MemoryStream in{&stream, 0};
            for (int i = 0; i < kMessages; ++i)
                if (zeqRecvMessageFrom(s, readMemory, &in) == static_cast<int>(body.size()))
                    ++received;
            destroyZeqSession(s);
        });
    }
    for (auto& th : threads) th.join();

    ASSERT_EQ(received.load(), kThreads * kMessages);
    EXPECT_EQ(zeqStats.inMessages - before.inMessages, static_cast<uint64_t>(kThreads) * kMessages);
    EXPECT_EQ(zeqStats.inBytes - before.inBytes,
              static_cast<uint64_t>(kThreads) * kMessages * body.size());
}

}  // namespace
