// Socket library: connects with and without a time limit, listening and
// accepting, fixed-size reads, options, address conversion and name lookups
// by a deadline. Every socket lives on 127.0.0.1; names resolve through the
// machine's own files only, or through the resolver stand-in below.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/util.h"
#include "sock/socklib.h"
#include "testutil.h"

// ---- A resolver stand-in ----------------------------------------------------------
// The test program's own getaddrinfo and freeaddrinfo take the place of the C
// library's for every caller in the process. A name registered with
// StandInName is answered with its one address (the service asked for is
// ignored) or its error, after its gate opens; until then the lookup blocks,
// as with a resolver that does not answer. Other names go to the C library.
namespace standin {

struct Gate {
    bool open = true;
    int rc = 0;  // 0: answer with addr
    sockaddr_storage addr{};
    int asked = 0;  // lookups that reached the gate
};

std::mutex lock;
std::condition_variable opened;
std::map<std::string, std::shared_ptr<Gate>> names;
std::set<const addrinfo*> lists;  // handed out here and not yet released

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

size_t listsOut() {
    std::lock_guard<std::mutex> hold(lock);
    return lists.size();
}

}  // namespace standin

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) noexcept {
    {
        std::unique_lock<std::mutex> hold(standin::lock);
        auto it = node != nullptr ? standin::names.find(node) : standin::names.end();
        if (it != standin::names.end()) {
            // A name is no numeric address.
            if (hints != nullptr && (hints->ai_flags & AI_NUMERICHOST) != 0) return EAI_NONAME;
            std::shared_ptr<standin::Gate> gate = it->second;
            ++gate->asked;
            // Bounded, so that a test that forgets to open the gate still ends.
            standin::opened.wait_for(hold, std::chrono::seconds(30), [&] { return gate->open; });
            if (gate->rc != 0) return gate->rc;
            auto* ai = static_cast<addrinfo*>(calloc(1, sizeof(addrinfo) + sizeof gate->addr));
            ai->ai_family = gate->addr.ss_family;
            ai->ai_socktype = SOCK_STREAM;
            ai->ai_protocol = IPPROTO_TCP;
            ai->ai_addrlen =
                gate->addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
            ai->ai_addr = reinterpret_cast<sockaddr*>(ai + 1);
            memcpy(ai->ai_addr, &gate->addr, ai->ai_addrlen);
            standin::lists.insert(ai);
            *res = ai;
            return 0;
        }
    }
    using Fn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const Fn next = standin::real<Fn>("getaddrinfo");
    return next(node, service, hints, res);
}

extern "C" void freeaddrinfo(struct addrinfo* list) noexcept {
    {
        std::lock_guard<std::mutex> hold(standin::lock);
        if (standin::lists.erase(list) > 0) {
            free(list);
            return;
        }
    }
    using Fn = void (*)(addrinfo*);
    static const Fn next = standin::real<Fn>("freeaddrinfo");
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

// Closes the descriptor it owns; the library never closes one itself.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset(o.fd_);
            o.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

const u_int kLoopback = inet_addr("127.0.0.1");

bool isBlocking(int s) {
    return (fcntl(s, F_GETFL) & O_NONBLOCK) == 0;
}

u_short localPort(int s) {
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    if (getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return 0;
    return sa.sin_port;  // network order
}

// A listening TCP socket on 127.0.0.1 and an ephemeral port.
Fd makeListener(int backlog) {
    Fd l(get_tcp_socket());
    if (l.get() < 0) return l;
    if (bind_tcp_socket(l.get(), kLoopback, 0, 1) < 0 ||
        listen_for_tcp_connection(l.get(), backlog) < 0) {
        l.reset();
    }
    return l;
}

// A descriptor number that refers to nothing, chosen high so that no file
// opened meanwhile (such as a captured standard error) takes it over.
int closedDescriptor() {
    int s = get_tcp_socket();
    int high = fcntl(s, F_DUPFD, 3000);
    close(s);
    close(high);
    return high;
}

int openDescriptors() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string errnoText(int e) {
    return std::strerror(e);
}

// ---- Connecting --------------------------------------------------------------

TEST(SockConnect, NothingListeningFailsAtOnce) {
    // A bound socket that does not listen keeps the port ours and refuses.
    Fd holder(get_tcp_socket());
    ASSERT_EQ(bind_tcp_socket(holder.get(), kLoopback, 0, 0), 0);
    u_short port = localPort(holder.get());
    ASSERT_NE(port, 0);

    Fd a(get_tcp_socket());
    EXPECT_EQ(connect_tcp_socket(a.get(), kLoopback, port), -1);

    Fd b(get_tcp_socket());
    auto t0 = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(connect_tcp_socket_timeout(b.get(), kLoopback, port, 3), -1);
    EXPECT_EQ(errno, ECONNREFUSED);  // errno says why, for the caller's message
    // The refusal is an answer; it must not sit out the time limit.
    EXPECT_LT(secondsSince(t0), 2.0);
}

TEST(SockConnect, CompletedConnectLeavesSocketBlockingAndAcceptSeesPeer) {
    Fd l = makeListener(5);
    ASSERT_GE(l.get(), 0);
    u_short port = localPort(l.get());

    Fd c(get_tcp_socket());
    ASSERT_EQ(bind_tcp_socket(c.get(), 0, 0, 0), 0);
    ASSERT_EQ(connect_tcp_socket_timeout(c.get(), kLoopback, port, 3), 1);
    EXPECT_TRUE(isBlocking(c.get()));

    u_int peerAddr = 0;
    u_short peerPort = 0;
    Fd acc(accept_tcp_connection_request(l.get(), &peerAddr, &peerPort));
    ASSERT_GE(acc.get(), 0);
    // Both as they lie in the socket address: network order.
    EXPECT_EQ(peerAddr, kLoopback);
    EXPECT_EQ(peerPort, localPort(c.get()));

    // The plain connect reports success as 0.
    Fd c2(get_tcp_socket());
    EXPECT_EQ(connect_tcp_socket(c2.get(), kLoopback, port), 0);
    EXPECT_EQ(set_tcp_no_delay(c2.get()), 0);
    int nodelay = 0;
    socklen_t len = sizeof(nodelay);
    ASSERT_EQ(getsockopt(c2.get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);
}

// A listener with backlog 0 whose queue is filled by connections nobody
// accepts: further connection attempts get no answer.
class SockFullQueue : public ::testing::Test {
protected:
    void SetUp() override {
        listener_ = makeListener(0);
        ASSERT_GE(listener_.get(), 0);
        port_ = localPort(listener_.get());
        for (int i = 0; i < 4; ++i) {
            Fd f(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
            ASSERT_GE(f.get(), 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = port_;
            sa.sin_addr.s_addr = kLoopback;
            int r = connect(f.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
            ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << errnoText(errno);
            fillers_.push_back(std::move(f));
        }
    }

    Fd listener_;
    u_short port_ = 0;
    std::vector<Fd> fillers_;
};

TEST_F(SockFullQueue, TimeLimitEndsTheWait) {
    Fd c(get_tcp_socket());
    auto t0 = std::chrono::steady_clock::now();
    errno = 0;
    int rc = connect_tcp_socket_timeout(c.get(), kLoopback, port_, 1);
    int err = errno;
    double waited = secondsSince(t0);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, ETIMEDOUT);
    EXPECT_GE(waited, 0.9);   // it did wait for the limit...
    EXPECT_LT(waited, 10.0);  // ...and no longer than that, give or take a slow machine
    // Failure leaves the socket as the wait had it; the caller closes it.
    EXPECT_FALSE(isBlocking(c.get()));
}

TEST_F(SockFullQueue, ZeroOrNegativeLimitDoesNotWait) {
    for (int timeout : {0, -1}) {
        SCOPED_TRACE("timeout " + std::to_string(timeout));
        Fd c(get_tcp_socket());
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(connect_tcp_socket_timeout(c.get(), kLoopback, port_, timeout), -1);
        EXPECT_LT(secondsSince(t0), 1.0);
    }
}

TEST_F(SockFullQueue, AnyFamilyConnectTellsATimeoutFromItsLimit) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = port_;
    sa.sin_addr.s_addr = kLoopback;
    Fd c(get_tcp_socket_family(AF_INET));
    errno = 0;
    EXPECT_EQ(
        connect_tcp_socket_addr_timeout(c.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa, 300),
        -1);
    EXPECT_EQ(errno, ETIMEDOUT) << errnoText(errno);
    EXPECT_FALSE(isBlocking(c.get()));
}

// The family-neutral operations: look up, connect with a limit, and say why
// a connect failed.
TEST(SockConnect, AnyFamilyLookupAndConnect) {
    const struct {
        const char* host;
        int family;
        const char* skip;  // why this row cannot run here, if it cannot
    } cases[] = {
        {"127.0.0.1", AF_INET, nullptr},
        {"::1", AF_INET6, "no IPv6 loopback address (::1)"},
    };
    const char* skipped = nullptr;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        Fd l(get_tcp_socket_family(c.family));
        addrinfo* list = nullptr;
        EXPECT_OR_NEXT_ROW(lookup_tcp_addresses(c.host, 0, &list) == 0 && list != nullptr);
        EXPECT_EQ(list->ai_family, c.family);
        EXPECT_EQ(list->ai_socktype, SOCK_STREAM);
        sockaddr_storage addr{};
        memcpy(&addr, list->ai_addr, list->ai_addrlen);
        socklen_t len = list->ai_addrlen;
        freeaddrinfo(list);
        if (l.get() < 0 || bind(l.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
            EXPECT_NE(c.skip, nullptr) << errnoText(errno);
            skipped = c.skip;
            continue;
        }
        EXPECT_OR_NEXT_ROW(getsockname(l.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0);
        const u_short port = c.family == AF_INET6
                                 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                 : reinterpret_cast<sockaddr_in*>(&addr)->sin_port;
        // The port given is filled into every address found.
        EXPECT_OR_NEXT_ROW(lookup_tcp_addresses(c.host, port, &list) == 0);
        EXPECT_EQ(memcmp(list->ai_addr, &addr, len), 0);
        freeaddrinfo(list);

        // Bound but not listening: refused, and errno says so.
        Fd a(get_tcp_socket_family(c.family));
        errno = 0;
        EXPECT_EQ(
            connect_tcp_socket_addr_timeout(a.get(), reinterpret_cast<sockaddr*>(&addr), len, 3000),
            -1);
        EXPECT_EQ(errno, ECONNREFUSED) << errnoText(errno);

        EXPECT_OR_NEXT_ROW(listen_for_tcp_connection(l.get(), 4) == 0);
        Fd b(get_tcp_socket_family(c.family));
        EXPECT_EQ(
            connect_tcp_socket_addr_timeout(b.get(), reinterpret_cast<sockaddr*>(&addr), len, 3000),
            1);
        EXPECT_TRUE(isBlocking(b.get()));
        Fd d(get_tcp_socket_family(c.family));
        EXPECT_EQ(connect_tcp_socket_addr(d.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    }
    EXPECT_EQ(connect_tcp_socket_addr_timeout(0, nullptr, 0, 10), -1);
    EXPECT_EQ(connect_tcp_socket_addr(0, nullptr, 0), -1);
    addrinfo* none = nullptr;
    EXPECT_NE(lookup_tcp_addresses("no-such-host.invalid", htons(5270), &none), 0);
    EXPECT_EQ(none, nullptr);
    EXPECT_NE(lookup_tcp_addresses("", htons(5270), &none), 0);
    EXPECT_NE(lookup_tcp_addresses(nullptr, htons(5270), &none), 0);
    if (skipped != nullptr) GTEST_SKIP() << skipped << " here: that row was left out";
}

// ---- Connecting to the first of several addresses ---------------------------------

// An address list as the resolver gives one, made of the sockets' own
// addresses (each with its own port).
class AddressList {
public:
    void add(const sockaddr_storage& ss, socklen_t len) {
        auto node = std::make_unique<Node>();
        memcpy(&node->addr, &ss, len);
        node->ai.ai_family = ss.ss_family;
        node->ai.ai_socktype = SOCK_STREAM;
        node->ai.ai_protocol = IPPROTO_TCP;
        node->ai.ai_addrlen = len;
        node->ai.ai_addr = reinterpret_cast<sockaddr*>(&node->addr);
        if (!nodes_.empty()) nodes_.back()->ai.ai_next = &node->ai;
        nodes_.push_back(std::move(node));
    }
    const addrinfo* get() const { return nodes_.empty() ? nullptr : &nodes_.front()->ai; }

private:
    struct Node {
        addrinfo ai{};
        sockaddr_storage addr{};
    };
    std::vector<std::unique_ptr<Node>> nodes_;
};

// A listening socket on the loopback address of `family`, or none.
struct LiveListener {
    Fd fd;
    sockaddr_storage addr{};
    socklen_t len = 0;
    explicit LiveListener(int family) : fd(socket(family, SOCK_STREAM, 0)) {
        if (family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&addr);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = kLoopback;
            len = sizeof *a;
        }
        if (fd.get() < 0 || bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            listen(fd.get(), 8) != 0 ||
            getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            fd.reset();
    }
    bool sawConnect() const {
        pollfd p{fd.get(), POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
};

sockaddr_storage unspecifiedV4() {
    sockaddr_storage ss{};
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(5270);
    return ss;
}

TEST(SockConnectAddresses, FirstToAnswerWinsWithinTheLimit) {
    testutil::FullListener hang1(AF_INET), hang2(AF_INET);
    if (!hang1.ok() || !hang2.ok()) GTEST_SKIP() << "could not fill the listeners' queues";
    testutil::RefusedPort refused;
    LiveListener live(AF_INET);
    ASSERT_GE(live.fd.get(), 0);
    const sockaddr_storage none = unspecifiedV4();
    struct Entry {
        const sockaddr_storage* addr;
        socklen_t len;
    };
    const Entry H1{&hang1.address(), hang1.addressLen()}, H2{&hang2.address(), hang2.addressLen()},
        R{&refused.address(), refused.addressLen()}, L{&live.addr, live.len},
        U{&none, sizeof(sockaddr_in)};
    struct Case {
        const char* name;
        std::vector<Entry> list;
        long long limitMs;
        int result;      // 1 connected (to the live listener), -1 failed
        int err;         // errno after a failure
        int sockets;     // sockets made
        bool liveTried;  // the live listener saw a connect
    };
    const Case cases[] = {
        {"the first hangs, the second answers", {H1, L}, 3000, 1, 0, 2, true},
        {"the first refuses, the second answers", {R, L}, 3000, 1, 0, 2, true},
        {"the unspecified address is never tried", {U, L}, 3000, 1, 0, 1, true},
        {"only the unspecified address", {U}, 3000, -1, EADDRNOTAVAIL, 0, false},
        {"nothing at all", {}, 3000, -1, EADDRNOTAVAIL, 0, false},
        {"every address hangs", {H1, H2}, 600, -1, ETIMEDOUT, 2, false},
        {"every address refuses", {R, R}, 3000, -1, ECONNREFUSED, 2, false},
        {"no time: the first is still tried, and only it", {H1, L}, 0, -1, ETIMEDOUT, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AddressList list;
        for (const Entry& e : c.list) list.add(*e.addr, e.len);
        int before = openDescriptors();
        sockaddr_storage reached{};
        socklen_t reachedLen = 0;
        int sockets = -1;
        auto t0 = std::chrono::steady_clock::now();
        errno = 0;
        Fd fd(connect_tcp_addresses(list.get(), vz::monotonicMs() + c.limitMs, &reached,
                                    &reachedLen, &sockets));
        const int err = errno;
        const double took = secondsSince(t0);
        EXPECT_EQ(fd.get() >= 0 ? 1 : -1, c.result);
        EXPECT_EQ(sockets, c.sockets);
        EXPECT_LT(took, c.limitMs / 1000.0 + 1.0);  // one limit for all the addresses
        if (c.result == 1) {
            EXPECT_TRUE(isBlocking(fd.get()));
            EXPECT_EQ(reachedLen, live.len);
            EXPECT_EQ(memcmp(&reached, &live.addr, live.len), 0);
            sockaddr_storage peer{};
            socklen_t plen = sizeof peer;
            EXPECT_EQ(getpeername(fd.get(), reinterpret_cast<sockaddr*>(&peer), &plen), 0);
            EXPECT_EQ(memcmp(&peer, &live.addr, live.len), 0);
        } else {
            EXPECT_EQ(err, c.err) << errnoText(err);
        }
        EXPECT_EQ(live.sawConnect(), c.liveTried);
        if (live.sawConnect()) Fd(accept(live.fd.get(), nullptr, nullptr));
        // The attempts that lost are closed.
        fd.reset();
        EXPECT_EQ(openDescriptors(), before);
    }
}

// Families take turns, starting with the first address's (RFC 8305): with
// two IPv4 addresses before an IPv6 one, the IPv6 address is tried second.
TEST(SockConnectAddresses, FamiliesTakeTurns) {
    if (!testutil::ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback address (::1) here";
    testutil::FullListener hang(AF_INET);
    if (!hang.ok()) GTEST_SKIP() << "could not fill the listener's queue";
    LiveListener v4(AF_INET), v6(AF_INET6);
    ASSERT_GE(v4.fd.get(), 0);
    ASSERT_GE(v6.fd.get(), 0);
    AddressList list;
    list.add(hang.address(), hang.addressLen());
    list.add(v4.addr, v4.len);
    list.add(v6.addr, v6.len);
    sockaddr_storage reached{};
    Fd fd(connect_tcp_addresses(list.get(), vz::monotonicMs() + 3000, &reached, nullptr, nullptr));
    ASSERT_GE(fd.get(), 0);
    EXPECT_EQ(reached.ss_family, AF_INET6);
    EXPECT_TRUE(v6.sawConnect());
}

// The stagger itself: an attempt that hangs holds the next one back for
// 250 ms, and an attempt that fails lets the next one start at once rather
// than wait out the rest of those 250 ms. Loopback refusals arrive through
// poll, as a remote one would.
TEST(SockConnectAddresses, StaggerTimesTheNextAttempt) {
    testutil::FullListener hang1(AF_INET), hang2(AF_INET);
    if (!hang1.ok() || !hang2.ok()) GTEST_SKIP() << "could not fill the listeners' queues";
    testutil::RefusedPort refused;
    LiveListener live(AF_INET);
    ASSERT_GE(live.fd.get(), 0);
    struct Entry {
        const sockaddr_storage* addr;
        socklen_t len;
    };
    const Entry H1{&hang1.address(), hang1.addressLen()}, H2{&hang2.address(), hang2.addressLen()},
        R{&refused.address(), refused.addressLen()}, L{&live.addr, live.len};
    const struct {
        const char* name;
        std::vector<Entry> list;
        double atLeast, below;  // seconds until the live listener is reached
    } cases[] = {
        {"a refusal: the next starts at once", {R, L}, 0.0, 0.2},
        {"a hang: the next waits 250 ms", {H1, L}, 0.22, 0.45},
        {"two hangs: 250 ms each", {H1, H2, L}, 0.47, 0.7},
        // R starts at 250 ms and is refused: L goes then, not at 500 ms.
        {"a hang, then a refusal", {H1, R, L}, 0.22, 0.42},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AddressList list;
        for (const Entry& e : c.list) list.add(*e.addr, e.len);
        auto t0 = std::chrono::steady_clock::now();
        Fd fd(
            connect_tcp_addresses(list.get(), vz::monotonicMs() + 3000, nullptr, nullptr, nullptr));
        const double took = secondsSince(t0);
        EXPECT_GE(fd.get(), 0) << errnoText(errno);
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, c.below);
        if (live.sawConnect()) Fd(accept(live.fd.get(), nullptr, nullptr));
    }
}

TEST(SockLookup, UnspecifiedAddressesReachThisHost) {
    const struct {
        const char* text;
        int unspecified;
    } cases[] = {
        {"0.0.0.0", 1},
        {"::", 1},
        {"0", 1},
        // The IPv4 unspecified address as an IPv6 socket reaches it.
        {"::ffff:0.0.0.0", 1},
        {"::ffff:0:0", 1},
        {"127.0.0.1", 0},
        {"::1", 0},
        {"10.0.0.1", 0},
        {"::ffff:127.0.0.1", 0},
        {"::ffff:0.0.0.1", 0},
        {"::ffff:1.0.0.0", 0},
        {"::0.0.0.1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        addrinfo* list = nullptr;
        EXPECT_EQ(lookup_tcp_addresses(c.text, htons(5270), &list), 0);
        if (list == nullptr) continue;
        EXPECT_EQ(is_unspecified_address(list->ai_addr), c.unspecified);
        freeaddrinfo(list);
    }
    EXPECT_EQ(is_unspecified_address(nullptr), 0);
}

TEST(SockConnect, DescriptorsAbove1023Work) {
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_cur < 2100) GTEST_SKIP() << "descriptor limit " << rl.rlim_cur;

    Fd l = makeListener(5);
    ASSERT_GE(l.get(), 0);
    Fd highListener(dup2(l.get(), 2000));
    ASSERT_EQ(highListener.get(), 2000);
    l.reset();
    u_short port = localPort(highListener.get());

    EXPECT_EQ(connection_pending(highListener.get(), 0), 0);

    Fd c(get_tcp_socket());
    Fd high(dup2(c.get(), 2050));
    ASSERT_EQ(high.get(), 2050);
    c.reset();
    EXPECT_EQ(connect_tcp_socket_timeout(high.get(), kLoopback, port, 3), 1);
    EXPECT_EQ(connection_pending(highListener.get(), 3), 1);
}

// ---- Waiting for and accepting connections -----------------------------------

TEST(SockAccept, PendingAndNullPointersLeaveConnectionQueued) {
    Fd l = makeListener(5);
    ASSERT_GE(l.get(), 0);
    u_short port = localPort(l.get());

    EXPECT_EQ(connection_pending(l.get(), 0), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(connection_pending(l.get(), 1), 0);
    EXPECT_GE(secondsSince(t0), 0.9);

    Fd c(get_tcp_socket());
    ASSERT_EQ(connect_tcp_socket(c.get(), kLoopback, port), 0);
    EXPECT_EQ(connection_pending(l.get(), 3), 1);

    u_int addr = 0;
    u_short peerPort = 0;
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which == 0 ? "null address" : "null port");
        testing::internal::CaptureStderr();
        EXPECT_EQ(accept_tcp_connection_request(l.get(), which == 0 ? nullptr : &addr,
                                                which == 0 ? &peerPort : nullptr),
                  -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "accept_tcp_connection: invalid argument\n");
    }
    // Still waiting, and still acceptable.
    EXPECT_EQ(connection_pending(l.get(), 0), 1);
    Fd acc(accept_tcp_connection_request(l.get(), &addr, &peerPort));
    EXPECT_GE(acc.get(), 0);
    EXPECT_EQ(peerPort, localPort(c.get()));
}

TEST(SockAccept, PendingCountsUnusableArgumentsAsSomething) {
    Fd l = makeListener(5);
    ASSERT_GE(l.get(), 0);
    EXPECT_EQ(connection_pending(closedDescriptor(), 0), 1);
    EXPECT_EQ(connection_pending(-1, 0), 1);
    EXPECT_EQ(connection_pending(l.get(), -1), 1);
}

// ---- Reading -----------------------------------------------------------------

class SockRead : public ::testing::Test {
protected:
    void SetUp() override {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        reader_.reset(sv[0]);
        writer_.reset(sv[1]);
    }
    void send(const std::string& s) {
        ASSERT_EQ(write(writer_.get(), s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }

    Fd reader_, writer_;
    u_char buf_[64] = {};
};

TEST_F(SockRead, RefusesWithoutReading) {
    send("abcdef");
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_upto_X_bytes(reader_.get(), buf_, 6, 5), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "read_upto_X_bytes: not enough space, 5 < 6\n");
    EXPECT_EQ(read_upto_X_bytes(reader_.get(), nullptr, 6, 64), -1);
    EXPECT_EQ(read_upto_X_bytes(reader_.get(), buf_, 0, 64), 0);
    // Nothing was consumed.
    EXPECT_EQ(bytes_at_socket(reader_.get()), 6);
    ASSERT_EQ(read_upto_X_bytes(reader_.get(), buf_, 6, 6), 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf_), 6), "abcdef");
}

TEST_F(SockRead, CollectsPiecesUntilCount) {
    std::thread writer([this] {
        send("abc");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        send("defgh");
    });
    int n = read_upto_X_bytes(reader_.get(), buf_, 6, sizeof(buf_));
    writer.join();
    ASSERT_EQ(n, 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf_), 6), "abcdef");
    EXPECT_EQ(bytes_at_socket(reader_.get()), 2);  // the rest stays for the next read
}

TEST_F(SockRead, PeerClosingEarlyGivesThePart) {
    send("abcd");
    writer_.reset();
    EXPECT_EQ(read_upto_X_bytes(reader_.get(), buf_, 10, sizeof(buf_)), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf_), 4), "abcd");
    EXPECT_EQ(read_upto_X_bytes(reader_.get(), buf_, 10, sizeof(buf_)), 0);
}

TEST(SockBytesAtSocket, NoSocketAndClosedDescriptor) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(bytes_at_socket(0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    EXPECT_EQ(bytes_at_socket(closedDescriptor()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ioctl FIONREAD failed: " + errnoText(EBADF) + "\n");
}

// ---- Binding and options -------------------------------------------------------

TEST(SockOptions, BindAnyAndAddressReuse) {
    Fd s(get_tcp_socket());
    ASSERT_EQ(bind_tcp_socket(s.get(), 0, 0, 0), 0);
    EXPECT_NE(localPort(s.get()), 0);
    int reuse = -1;
    socklen_t len = sizeof(reuse);
    ASSERT_EQ(getsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
    EXPECT_EQ(reuse, 0);

    Fd r(get_tcp_socket());
    ASSERT_EQ(bind_tcp_socket(r.get(), kLoopback, 0, 1), 0);
    ASSERT_EQ(getsockopt(r.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
    EXPECT_NE(reuse, 0);

    // The option's failure is reported (without a line end) and the bind is
    // still attempted, failing in turn.
    testing::internal::CaptureStderr();
    EXPECT_EQ(bind_tcp_socket(closedDescriptor(), 0, 0, 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "bind_tcp_socket: setsockop SO_REUSEADDR failed, " + std::to_string(EBADF));
}

TEST(SockOptions, UdpRoundTrip) {
    Fd a(get_udp_socket()), b(get_udp_socket());
    ASSERT_GE(a.get(), 0);
    ASSERT_GE(b.get(), 0);
    ASSERT_EQ(bind_udp_socket(a.get(), kLoopback, 0, 1), 0);
    ASSERT_EQ(bind_udp_socket(b.get(), kLoopback, 0, 0), 0);
    ASSERT_EQ(connect_udp_socket(b.get(), kLoopback, localPort(a.get())), 0);
    ASSERT_EQ(::send(b.get(), "ping", 4, 0), 4);
    ASSERT_EQ(connection_pending(a.get(), 3), 1);
    u_char buf[8] = {};
    EXPECT_EQ(read_upto_X_bytes(a.get(), buf, 4, sizeof(buf)), 4);
    EXPECT_EQ(std::memcmp(buf, "ping", 4), 0);
}

TEST(SockOptions, BufferSizesSetAndReadBack) {
    Fd s(get_tcp_socket());
    int recv0 = 0, send0 = 0;
    ASSERT_EQ(get_socket_buffer_sizes(s.get(), &recv0, &send0), 1);
    ASSERT_GT(recv0, 0);
    ASSERT_GT(send0, 0);

    // A size clearly away from the current one, since the kernel may double
    // or round what it is given.
    auto otherSize = [](int v) { return v >= 16384 ? v / 4 : v * 4; };

    // Only the send buffer is asked for.
    const int want = otherSize(send0);
    EXPECT_EQ(set_socket_buffer_sizes(s.get(), 0, want), 1);
    int recv1 = 0, send1 = 0;
    ASSERT_EQ(get_socket_buffer_sizes(s.get(), &recv1, &send1), 1);
    EXPECT_EQ(recv1, recv0);
    EXPECT_NE(send1, send0);
    EXPECT_GE(send1, want);

    const int wantRecv = otherSize(recv0);
    EXPECT_EQ(set_socket_buffer_sizes(s.get(), wantRecv, -1), 1);
    int recv2 = 0, send2 = 0;
    ASSERT_EQ(get_socket_buffer_sizes(s.get(), &recv2, &send2), 1);
    EXPECT_GE(recv2, wantRecv);
    EXPECT_NE(recv2, recv0);
    EXPECT_EQ(send2, send1);

    EXPECT_EQ(get_socket_buffer_sizes(s.get(), nullptr, nullptr), 1);
}

TEST(SockOptions, ClosedDescriptorReportsEachFailure) {
    const int bad = closedDescriptor();
    const std::string ebadf = ": " + errnoText(EBADF) + "\n";

    int recvsize = 7, sendsize = 7;
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_socket_buffer_sizes(bad, &recvsize, &sendsize), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "getsockopt of SO_RCVBUF failed" + ebadf + "getsockopt of SO_SNDBUF failed" + ebadf);
    EXPECT_EQ(recvsize, -1);
    EXPECT_EQ(sendsize, -1);

    testing::internal::CaptureStderr();
    EXPECT_EQ(set_socket_buffer_sizes(bad, 65536, 65536), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "setsockopt of SO_RCVBUF failed" + ebadf + "setsockopt of SO_SNDBUF failed" + ebadf);

    testing::internal::CaptureStderr();
    EXPECT_EQ(set_tcp_no_delay(bad), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "setsockopt: tcp_nodelay failed" + ebadf);
}

// ---- Address conversion and name lookup ------------------------------------

// The rows that look the loopback address up by name, or up from the name
// localhost, need the hosts file to name it "localhost" first, as Debian
// writes it (127.0.0.1, and ::1 where listed). Empty when it does, else why
// not.
std::string loopbackNotNamedLocalhost() {
    std::ifstream in("/etc/hosts");
    if (!in) return "no /etc/hosts";
    std::string line;
    bool v4 = false, v6 = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line.substr(0, line.find('#')));
        std::string addr, name;
        if (!(fields >> addr >> name)) continue;
        bool& seen = addr == "127.0.0.1" ? v4 : v6;
        if ((addr != "127.0.0.1" && addr != "::1") || seen) continue;
        seen = true;
        if (name != "localhost") return "/etc/hosts names " + addr + " " + name + " first";
    }
    return v4 ? "" : "/etc/hosts does not list 127.0.0.1";
}

TEST(SockLookup, HostnameToIpaddr) {
    struct Case {
        const char* name;
        const char* input;
        u_int want;
        bool needsLocalhost = false;
    };
    const u_char tenOneTwoThree[4] = {10, 1, 2, 3};
    u_int tenAddr;
    std::memcpy(&tenAddr, tenOneTwoThree, 4);
    const Case cases[] = {
        {"dotted quad, octets in memory order", "10.1.2.3", tenAddr},
        {"name from the hosts file", "localhost", kLoopback, true},
        // The limited broadcast address parses to the parser's failure value
        // and names no host: 0, whatever the C library's resolver makes of
        // the text.
        {"255.255.255.255", "255.255.255.255", 0},
        {"unknown name", "nosuchhost.invalid", 0},
        {"empty text", "", 0},
        {"null", nullptr, 0},
    };
    const std::string noLocalhost = loopbackNotNamedLocalhost();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsLocalhost && !noLocalhost.empty()) continue;
        testing::internal::CaptureStderr();
        EXPECT_EQ(hostname_to_ipaddr(c.input), c.want);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    if (!noLocalhost.empty()) GTEST_SKIP() << noLocalhost << ": the localhost row was left out";
}

TEST(SockLookup, ConversionsToText) {
    const u_char v6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const u_char v6Mixed[16] = {0x20, 0x01, 0x0d, 0xb8, 0xab, 0xCD, 0,    0,
                                0,    0,    0,    0,    0xff, 0x00, 0x12, 0x34};
    const u_int v4 = inet_addr("192.168.100.200");
    using Call = std::function<int(char*, int)>;
    auto ip = [](u_int a) { return Call([a](char* b, int m) { return convert_ipaddr(a, b, m); }); };
    auto ip6 = [](const u_char* a) {
        return Call([a](char* b, int m) { return convert_ipv6addr(a, b, m); });
    };
    auto byName = [](const char* s) {
        return Call([s](char* b, int m) { return addressToHostname(s, b, m); });
    };
    auto byInfo = [](const char* s) {
        return Call([s](char* b, int m) { return ipAddrToHostname(s, b, m); });
    };
    // "=" as expected text: the buffer is left as it was.
    struct Case {
        const char* name;
        Call call;
        int maxlen;
        int want;
        std::string text;
        bool needsLocalhost = false;
    };
    const Case cases[] = {
        {"ipaddr full", ip(v4), 16, 1, "192.168.100.200"},
        {"ipaddr cut at 8", ip(v4), 8, 1, "192.168"},
        {"ipaddr maxlen 7", ip(v4), 7, -1, "="},
        {"ipaddr null buffer", Call([v4](char*, int m) { return convert_ipaddr(v4, nullptr, m); }),
         16, -1, "="},
        {"ipv6 loopback", ip6(v6Loopback), 40, 1, "0000:0000:0000:0000:0000:0000:0000:0001"},
        {"ipv6 byte order, lower case", ip6(v6Mixed), 64, 1,
         "2001:0db8:abcd:0000:0000:0000:ff00:1234"},
        {"ipv6 maxlen 39", ip6(v6Loopback), 39, -1, "="},
        {"ipv6 null address", ip6(nullptr), 64, -1, "="},
        {"ipv6 null buffer",
         Call([&v6Loopback](char*, int m) { return convert_ipv6addr(v6Loopback, nullptr, m); }), 64,
         -1, "="},
        {"reverse of dotted quad", byName("127.0.0.1"), 64, 1, "localhost", true},
        {"reverse of name", byName("localhost"), 64, 1, "localhost", true},
        {"reverse name cut", byName("127.0.0.1"), 5, 1, "loca", true},
        {"unknown name stays", byName("nosuchhost.invalid"), 64, 1, "nosuchhost.invalid"},
        {"unknown name stays, cut", byName("nosuchhost.invalid"), 8, 1, "nosuchh"},
        {"reverse maxlen 4", byName("127.0.0.1"), 4, -1, "="},
        {"reverse null address", byName(nullptr), 64, -1, "="},
        {"info of dotted quad", byInfo("127.0.0.1"), 64, 1, "localhost", true},
        {"info of name", byInfo("localhost"), 64, 1, "localhost", true},
        {"info name cut", byInfo("127.0.0.1"), 5, 1, "loca", true},
        {"info unknown name fails, text stays", byInfo("nosuchhost.invalid"), 8, -1, "nosuchh"},
        {"info maxlen 4", byInfo("127.0.0.1"), 4, -1, "="},
        {"info null address", byInfo(nullptr), 64, -1, "="},
    };
    const std::string noLocalhost = loopbackNotNamedLocalhost();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsLocalhost && !noLocalhost.empty()) continue;
        char buf[80];
        std::memset(buf, '#', sizeof(buf));
        buf[sizeof(buf) - 1] = '\0';
        const std::string untouched = buf;
        EXPECT_EQ(c.call(buf, c.maxlen), c.want);
        if (c.text == "=") {
            EXPECT_EQ(std::string(buf), untouched);
        } else {
            EXPECT_EQ(std::string(buf), c.text);
            // Nothing past maxlen bytes.
            EXPECT_EQ(std::string(buf + c.maxlen), untouched.substr(c.maxlen));
        }
    }
    if (!noLocalhost.empty()) GTEST_SKIP() << noLocalhost << ": the localhost rows were left out";
}

// ---- Name lookups by a deadline ------------------------------------------------------

// Registers a name with the resolver stand-in for the object's lifetime;
// held, its lookups block until release() (or the object's end).
class StandInName {
public:
    StandInName(std::string name, bool held, int rc = 0, u_short port = 0)
        : name_(std::move(name)), gate_(std::make_shared<standin::Gate>()) {
        gate_->open = !held;
        gate_->rc = rc;
        auto* sa = reinterpret_cast<sockaddr_in*>(&gate_->addr);
        sa->sin_family = AF_INET;
        sa->sin_addr.s_addr = kLoopback;
        sa->sin_port = port;
        std::lock_guard<std::mutex> hold(standin::lock);
        standin::names[name_] = gate_;
    }
    ~StandInName() {
        release();
        std::lock_guard<std::mutex> hold(standin::lock);
        standin::names.erase(name_);
    }
    StandInName(const StandInName&) = delete;
    StandInName& operator=(const StandInName&) = delete;
    void release() {
        {
            std::lock_guard<std::mutex> hold(standin::lock);
            gate_->open = true;
        }
        standin::opened.notify_all();
    }
    int asked() const {
        std::lock_guard<std::mutex> hold(standin::lock);
        return gate_->asked;
    }

private:
    std::string name_;
    std::shared_ptr<standin::Gate> gate_;
};

int threadsOfThisProcess() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)e;
        ++n;
    }
    return n;
}

// Waits (at most 5 s) until every lookup thread has ended and the process
// is back to `threads` threads; true when it is.
bool lookupsEnded(int threads) {
    for (int i = 0; i < 500; ++i) {
        if (name_lookups_running() == 0 && threadsOfThisProcess() <= threads) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(SockLookupBy, AnswersCausesAndDeadlines) {
    const int threads = threadsOfThisProcess();
    StandInName answered("answered.test", false, 0, htons(5270));
    StandInName unknown("unknown.test", false, EAI_NONAME);
    StandInName again("again.test", false, EAI_AGAIN);
    StandInName silent("silent.test", true);
    const std::string timedOut = "no answer from the resolver before the deadline";
    const struct {
        const char* name;
        const char* host;
        long long limitMs;  // from now; negative: passed already
        int result;
        std::string why;
        double atLeast, below;  // seconds taken
    } cases[] = {
        {"a name answered", "answered.test", 3000, SOCK_LOOKUP_OK, "", 0, 1},
        {"the resolver's own error", "unknown.test", 3000, SOCK_LOOKUP_FAILED,
         gai_strerror(EAI_NONAME), 0, 1},
        {"a temporary failure is the resolver's too", "again.test", 3000, SOCK_LOOKUP_FAILED,
         gai_strerror(EAI_AGAIN), 0, 1},
        {"no answer: back at the deadline", "silent.test", 300, SOCK_LOOKUP_TIMEOUT, timedOut, 0.25,
         2},
        {"a name with the deadline passed", "answered.test", -1, SOCK_LOOKUP_TIMEOUT,
         "no time left for the name lookup", 0, 1},
        {"an IPv4 address needs no time", "127.0.0.1", -1000, SOCK_LOOKUP_OK, "", 0, 1},
        {"an IPv6 address needs no time", "::1", -1000, SOCK_LOOKUP_OK, "", 0, 1},
        {"empty", "", 3000, SOCK_LOOKUP_FAILED, gai_strerror(EAI_NONAME), 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        addrinfo* list = reinterpret_cast<addrinfo*>(&list);  // must be cleared on failure
        char why[128];
        memset(why, 'x', sizeof why);
        auto t0 = std::chrono::steady_clock::now();
        int r = lookup_tcp_addresses_by(c.host, htons(5270), vz::monotonicMs() + c.limitMs, &list,
                                        why, sizeof why);
        const double took = secondsSince(t0);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(why, c.why);
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, c.below);
        if (r != SOCK_LOOKUP_OK) {
            EXPECT_EQ(list, nullptr);
            continue;
        }
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->ai_socktype, SOCK_STREAM);
        const u_short port = list->ai_family == AF_INET6
                                 ? reinterpret_cast<sockaddr_in6*>(list->ai_addr)->sin6_port
                                 : reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_port;
        EXPECT_EQ(port, htons(5270));
        freeaddrinfo(list);
    }
    // The name with the deadline passed never reached the resolver.
    EXPECT_EQ(answered.asked(), 1);
    EXPECT_EQ(silent.asked(), 1);
    // The abandoned lookup ends once the resolver answers, and its late
    // answer is released.
    silent.release();
    EXPECT_TRUE(lookupsEnded(threads));
    EXPECT_EQ(standin::listsOut(), 0u);

    // Short buffers get a cut line, none gets nothing; a missing list is refused.
    char tiny[8];
    addrinfo* list = nullptr;
    EXPECT_EQ(lookup_tcp_addresses_by("unknown.test", 0, vz::monotonicMs() + 3000, &list, tiny,
                                      sizeof tiny),
              SOCK_LOOKUP_FAILED);
    EXPECT_EQ(std::string(tiny), std::string(gai_strerror(EAI_NONAME)).substr(0, 7));
    EXPECT_EQ(
        lookup_tcp_addresses_by("unknown.test", 0, vz::monotonicMs() + 3000, &list, nullptr, 0),
        SOCK_LOOKUP_FAILED);
    EXPECT_EQ(lookup_tcp_addresses_by("127.0.0.1", 0, vz::monotonicMs() + 3000, nullptr, tiny,
                                      sizeof tiny),
              SOCK_LOOKUP_FAILED);
}

// A resolver that never answers leaves a thread behind each lookup until it
// does: they stop at the bound, where a lookup fails at once, and they all
// end, their answers released, once it answers.
TEST(SockLookupBy, AbandonedLookupsStopAtTheBound) {
    const int threads = threadsOfThisProcess();
    ASSERT_EQ(name_lookups_running(), 0);
    StandInName silent("silent.test", true);
    char why[128];
    for (int i = 0; i < SOCK_MAX_RUNNING_LOOKUPS; ++i) {
        addrinfo* list = nullptr;
        ASSERT_EQ(lookup_tcp_addresses_by("silent.test", 0, vz::monotonicMs() + 10, &list, why,
                                          sizeof why),
                  SOCK_LOOKUP_TIMEOUT)
            << "lookup " << i << ": " << why;
    }
    EXPECT_EQ(name_lookups_running(), SOCK_MAX_RUNNING_LOOKUPS);
    EXPECT_LE(threadsOfThisProcess(), threads + SOCK_MAX_RUNNING_LOOKUPS);

    // Past the bound: at once, with a deadline far off, and no thread more.
    auto t0 = std::chrono::steady_clock::now();
    addrinfo* list = nullptr;
    EXPECT_EQ(
        lookup_tcp_addresses_by("silent.test", 0, vz::monotonicMs() + 5000, &list, why, sizeof why),
        SOCK_LOOKUP_BUSY);
    EXPECT_LT(secondsSince(t0), 1.0);
    EXPECT_STREQ(why, "too many name lookups still running");
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(silent.asked(), SOCK_MAX_RUNNING_LOOKUPS);
    EXPECT_LE(threadsOfThisProcess(), threads + SOCK_MAX_RUNNING_LOOKUPS);
    // An address needs no thread, so it still goes.
    EXPECT_EQ(
        lookup_tcp_addresses_by("127.0.0.1", 0, vz::monotonicMs() + 5000, &list, why, sizeof why),
        SOCK_LOOKUP_OK);
    freeaddrinfo(list);

    silent.release();
    EXPECT_TRUE(lookupsEnded(threads));
    EXPECT_EQ(standin::listsOut(), 0u);
    // The places are free again.
    list = nullptr;
    EXPECT_EQ(
        lookup_tcp_addresses_by("silent.test", 0, vz::monotonicMs() + 3000, &list, why, sizeof why),
        SOCK_LOOKUP_OK);
    freeaddrinfo(list);
    EXPECT_TRUE(lookupsEnded(threads));
}

}  // namespace
