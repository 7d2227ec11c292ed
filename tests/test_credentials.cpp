// The key file in the field, through the real binary against the real agent
// stand-in: first runs started together in one fresh folder, first runs
// killed at any moment, a damaged key file, local set-up failures that must
// not reach the network, and arguments refused before any file is touched.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace {

using testutil::Agent;
using testutil::Child;
using testutil::RunResult;
using testutil::exists;
using testutil::pemLabels;
using testutil::TempDir;

const char kValues[] =
    "core:sysUpTime displayString 3 days, 04:05:06\n"
    "core:a integer 42\n"
    "core:b counter 1000\n";
const char kReport[] = "42\n1000\nZEQ Daemon uptime 3 days, 04:05:06\n127.0.0.1\n";
const char kSetUpFailed[] = "voduzazed: TLS set-up failed; no connection made\n";

// The names in a folder, sorted.
std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// One key followed by its certificate, private to the owner, the certificate
// verifying against the folder's CA; and the request of that same key.
void expectOneSoundKey(const std::string& dir) {
    const std::string keyFile = dir + "/voduzazed.pem";
    EXPECT_EQ(pemLabels(testutil::readFile(keyFile)),
              (std::vector<std::string>{"RSA PRIVATE KEY", "CERTIFICATE"}));
    struct stat st {};
    ASSERT_EQ(stat(keyFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    FILE* f = fopen(keyFile.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    rewind(f);
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    f = fopen((dir + "/lanternfield.pem").c_str(), "r");
    X509* ca = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    f = fopen((dir + "/voduzazed.csr").c_str(), "r");
    X509_REQ* req = f ? PEM_read_X509_REQ(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    EXPECT_TRUE(key && cert && ca && req);
    if (key && cert && ca && req) {
        EXPECT_EQ(X509_check_private_key(cert, key), 1);
        EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(ca)), 1);
        EXPECT_EQ(X509_REQ_verify(req, key), 1);
    }
    EVP_PKEY_free(key);
    X509_free(cert);
    X509_free(ca);
    X509_REQ_free(req);
    ERR_clear_error();
    EXPECT_FALSE(exists(dir + "/voduzazed.pem.tmp"));
    EXPECT_FALSE(exists(dir + "/voduzazed.csr.tmp"));
    EXPECT_FALSE(exists(dir + "/voduzazed.pem.bad"));
}

class Credentials : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ca_ = new TempDir;
        ASSERT_TRUE(testutil::makeCa(ca_->path()));
    }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(agent_.start(ca_->path(), kValues, {}, agentLog())); }

    std::string agentLog() const { return ca_->file("agent.log"); }
    static std::string caFile() { return ca_->file("lanternfield.pem"); }
    // A fresh credentials folder holding only the CA file.
    static std::unique_ptr<TempDir> freshFolder() {
        auto d = std::make_unique<TempDir>();
        EXPECT_TRUE(testutil::copyFile(caFile(), d->file("lanternfield.pem")));
        return d;
    }
    std::vector<std::string> pollArgs() const {
        return {VODUZAZED_BIN, agent_.target(), "mrtg", "core:a", "core:b"};
    }
    RunResult poll(const std::string& dir, int uid = -1) {
        return testutil::run(pollArgs(), dir, 30, uid);
    }

    static TempDir* ca_;
    Agent agent_;
};
TempDir* Credentials::ca_ = nullptr;

// Runs started together in a fresh folder (MRTG with Forks, targets sharing
// one credentials folder): one of them makes the key, the others wait for it
// and use it; every run prints its whole report.
TEST_F(Credentials, FirstRunsStartedTogetherMakeOneKey) {
    constexpr int kRounds = 10, kRuns = 16;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto d = freshFolder();
        std::vector<RunResult> results = testutil::runTogether(
            std::vector<std::vector<std::string>>(kRuns, pollArgs()), d->path(), 60);
        for (int i = 0; i < kRuns; ++i) {
            SCOPED_TRACE("run " + std::to_string(i));
            EXPECT_EQ(results[i].status, 0);
            EXPECT_EQ(results[i].out, kReport);
            EXPECT_EQ(results[i].err, "");
        }
        expectOneSoundKey(d->path());
        const std::string key = testutil::readFile(d->file("voduzazed.pem"));
        RunResult later = poll(d->path());
        EXPECT_EQ(later.status, 0);
        EXPECT_EQ(later.out, kReport);
        EXPECT_EQ(testutil::readFile(d->file("voduzazed.pem")), key);
        if (HasFailure()) break;
    }
}

// Waits for the first inotify event in `dir` that `match` accepts, at most
// `limitMs`; true when one came.
template <class Match>
bool awaitEvent(int in, int limitMs, Match match) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        end - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0) return false;
        struct pollfd p = {in, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0) continue;
        ssize_t n = read(in, buf, sizeof buf);
        for (ssize_t off = 0; off < n;) {
            auto* e = reinterpret_cast<struct inotify_event*>(buf + off);
            if (match(e->mask, e->len ? std::string(e->name) : std::string())) return true;
            off += sizeof(struct inotify_event) + e->len;
        }
    }
}

// A first run killed at any moment leaves a complete key file or none, and
// the next run succeeds without any repair. The moments are taken from what
// the run does in its folder (seen through inotify) and from the clock.
TEST_F(Credentials, FirstRunKilledAtAnyMomentLeavesNothingHalfMade) {
    struct Moment {
        const char* name;
        uint32_t mask;     // 0: kill after `ms` milliseconds instead
        const char* file;  // the event's file
        int count;         // the count-th such event
        int ms;
        int signal;
    };
    const Moment moments[] = {
        {"at once", 0, nullptr, 0, 0, SIGKILL},
        {"after 3 ms", 0, nullptr, 0, 3, SIGTERM},
        {"after 8 ms", 0, nullptr, 0, 8, SIGKILL},
        {"after 15 ms", 0, nullptr, 0, 15, SIGTERM},
        {"after 30 ms", 0, nullptr, 0, 30, SIGKILL},
        {"after 60 ms", 0, nullptr, 0, 60, SIGKILL},
        {"lock taken, key being generated", IN_CREATE, "voduzazed.pem.lock", 1, 0, SIGKILL},
        {"signing: CA file opened again", IN_OPEN, "lanternfield.pem", 2, 0, SIGKILL},
        {"request being written", IN_CREATE, "voduzazed.csr.tmp", 1, 0, SIGKILL},
        {"key file being written", IN_CREATE, "voduzazed.pem.tmp", 1, 0, SIGKILL},
        {"request in place, key not yet", IN_MOVED_TO, "voduzazed.csr", 1, 0, SIGKILL},
        {"key in place", IN_MOVED_TO, "voduzazed.pem", 1, 0, SIGKILL},
    };
    for (const Moment& m : moments) {
        SCOPED_TRACE(m.name);
        auto d = freshFolder();
        int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(in, 0);
        ASSERT_GE(inotify_add_watch(in, d->path().c_str(), IN_CREATE | IN_OPEN | IN_MOVED_TO), 0);
        Child c;
        ASSERT_TRUE(c.start(pollArgs(), d->path()));
        if (m.mask == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(m.ms));
        } else {
            int seen = 0;
            bool hit = awaitEvent(in, 10000, [&](uint32_t mask, const std::string& name) {
                return (mask & m.mask) && name == m.file && ++seen == m.count;
            });
            EXPECT_TRUE(hit) << "the run never got there";
        }
        kill(c.pid(), m.signal);
        RunResult killed = c.wait(30);
        close(in);

        // Either no key file or a complete one, never anything between.
        if (exists(d->file("voduzazed.pem"))) {
            EXPECT_EQ(pemLabels(testutil::readFile(d->file("voduzazed.pem"))),
                      (std::vector<std::string>{"RSA PRIVATE KEY", "CERTIFICATE"}));
        }
        RunResult next = poll(d->path());
        EXPECT_EQ(next.status, 0);
        EXPECT_EQ(next.out, kReport);
        EXPECT_EQ(next.err, "");  // in particular: nothing had to be moved aside
        expectOneSoundKey(d->path());
    }
}

// A damaged key file is moved aside with one line naming both files, a new
// one is made, and the run goes on to print its report.
TEST_F(Credentials, DamagedKeyFileHealsWithinTheRun) {
    auto d = freshFolder();
    const std::string keyOnly = testutil::readFile(ca_->file("agent-key.pem"));
    testutil::writeFile(d->file("voduzazed.pem"), keyOnly);
    RunResult r = poll(d->path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kReport);
    EXPECT_EQ(r.err,
              "voduzazed: voduzazed.pem holds no usable key and certificate (no certificate); "
              "moved it to voduzazed.pem.bad\n");
    EXPECT_EQ(testutil::readFile(d->file("voduzazed.pem.bad")), keyOnly);
    std::filesystem::remove(d->file("voduzazed.pem.bad"));
    expectOneSoundKey(d->path());
}

// Runs started together on one damaged key file: one of them moves it aside
// and makes the new one, the others use that; one copy, one line.
TEST_F(Credentials, RunsStartedTogetherHealADamagedKeyFileOnce) {
    constexpr int kRuns = 16;
    auto d = freshFolder();
    const std::string keyOnly = testutil::readFile(ca_->file("agent-key.pem"));
    testutil::writeFile(d->file("voduzazed.pem"), keyOnly);
    std::vector<RunResult> results = testutil::runTogether(
        std::vector<std::vector<std::string>>(kRuns, pollArgs()), d->path(), 60);
    int lines = 0;
    for (int i = 0; i < kRuns; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        EXPECT_EQ(results[i].status, 0);
        EXPECT_EQ(results[i].out, kReport);
        if (!results[i].err.empty()) {
            ++lines;
            EXPECT_EQ(results[i].err,
                      "voduzazed: voduzazed.pem holds no usable key and certificate (no "
                      "certificate); moved it to voduzazed.pem.bad\n");
        }
    }
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(testutil::readFile(d->file("voduzazed.pem.bad")), keyOnly);
    EXPECT_FALSE(exists(d->file("voduzazed.pem.bad.1")));
    std::filesystem::remove(d->file("voduzazed.pem.bad"));
    expectOneSoundKey(d->path());
}

// The agent's log holds a line for every connection that ended before its
// handshake.
size_t handshakeLines(const std::string& log) {
    size_t n = 0;
    for (size_t at = 0; (at = log.find("TLS handshake with", at)) != std::string::npos; ++at) ++n;
    return n;
}

// Local faults stop before the network: the specific line, then the line
// that says nothing was sent, status 255, and no connection at the agent.
TEST_F(Credentials, SetUpFailuresOpenNoConnection) {
    // Unreadable files need a user the files are not readable to: as root,
    // the runs go as nobody.
    const int uid = geteuid() == 0 ? 65534 : -1;
    const std::string caText = testutil::readFile(caFile());
    const std::string caCertOnly =
        caText.substr(0, caText.find("-----END CERTIFICATE-----\n") + 26);
    auto owned = [&](const TempDir& d) {
        // The run's user may work in the folder.
        chmod(d.path().c_str(), 0755);
        if (uid >= 0) {
            EXPECT_EQ(chown(d.path().c_str(), uid, uid), 0);
        }
    };
    const struct {
        const char* name;
        std::function<void(const TempDir&)> setup;
        std::string err;
        const char* notMade;  // a file the run must not have made
    } cases[] = {
        {"no CA file", [&](const TempDir& d) { owned(d); }, "Cannot find lanternfield.pem\n",
         "voduzazed.pem"},
        {"CA file without its key",
         [&](const TempDir& d) {
             owned(d);
             testutil::writeFile(d.file("lanternfield.pem"), caCertOnly);
             if (uid >= 0) {
                 EXPECT_EQ(chown(d.file("lanternfield.pem").c_str(), uid, uid), 0);
             }
         },
         "Error reading CA private key in file\n", "voduzazed.pem"},
        {"CA file not readable",
         [&](const TempDir& d) {
             owned(d);
             testutil::writeFile(d.file("lanternfield.pem"), caText);
             chmod(d.file("lanternfield.pem").c_str(), uid >= 0 ? 0600 : 0);  // root's
         },
         "voduzazed: cannot read lanternfield.pem: Permission denied\n", "voduzazed.pem"},
        {"key file cannot be made",
         [&](const TempDir& d) {
             testutil::writeFile(d.file("lanternfield.pem"), caText);
             chmod(d.file("lanternfield.pem").c_str(), 0644);
             chmod(d.path().c_str(), uid >= 0 ? 0755 : 0555);  // not writable for the run
         },
         "voduzazed: cannot create voduzazed.pem.lock: Permission denied\n", "voduzazed.pem"},
        {"key file not readable",
         [&](const TempDir& d) {
             owned(d);
             testutil::writeFile(d.file("lanternfield.pem"), caText);
             chmod(d.file("lanternfield.pem").c_str(), 0644);
             testutil::writeFile(d.file("voduzazed.pem"), "a key someone else owns\n");
             chmod(d.file("voduzazed.pem").c_str(), uid >= 0 ? 0600 : 0);
         },
         "voduzazed: cannot read voduzazed.pem: Permission denied\n", "voduzazed.pem.bad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        c.setup(d);
        RunResult r = poll(d.path(), uid);
        chmod(d.path().c_str(), 0755);  // for the clean-up
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err + kSetUpFailed);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.signal, 0);
        EXPECT_FALSE(exists(d.file(c.notMade)));
    }
    // A connection that ends before its handshake shows in the agent's log:
    // make one, to be sure the log would have shown the runs'.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(handshakeLines(testutil::readFile(agentLog())), 0u) << testutil::readFile(agentLog());
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(agent_.port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(s, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa), 0);
    close(s);
    for (int i = 0; i < 200 && handshakeLines(testutil::readFile(agentLog())) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(handshakeLines(testutil::readFile(agentLog())), 1u);
}

// Arguments are refused before any file is made or read: a usage error or an
// over-long specification leaves a fresh folder as it was, and is the only
// complaint even where the CA file is missing.
TEST_F(Credentials, ArgumentsAreCheckedBeforeAnyFile) {
    const std::string longSpec = "core:" + std::string(200, 'x');
    const struct {
        const char* name;
        bool withCa;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"three arguments", true, {agent_.target(), "mrtg", "core:a"}, ""},
        {"specification too long",
         true,
         {agent_.target(), "mrtg", "core:a", longSpec},
         "voduzazed: variable specification too long: " + longSpec + "\n"},
        {"too long, and no CA file",
         false,
         {agent_.target(), "mrtg", longSpec, "core:b"},
         "voduzazed: variable specification too long: " + longSpec + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = c.withCa ? freshFolder() : std::make_unique<TempDir>();
        const std::vector<std::string> before = listing(d->path());
        std::vector<std::string> argv = {VODUZAZED_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = testutil::run(argv, d->path(), 30);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        if (c.err.empty()) {
            EXPECT_EQ(r.err.rfind("usage: ", 0), 0u) << r.err;
        } else {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_EQ(listing(d->path()), before);
    }
}

// A run that finds the key being made by a process that never finishes
// waits no longer than its deadline, and says that nothing was sent.
TEST_F(Credentials, LockHeldPastTheDeadline) {
    auto d = freshFolder();
    int fd = open(d->file("voduzazed.pem.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    RunResult r = poll(d->path());
    close(fd);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "voduzazed: TLS set-up not done within 10 seconds; no connection made\n");
    EXPECT_LT(r.seconds, 15.0);
    EXPECT_FALSE(exists(d->file("voduzazed.pem")));
    // Once the lock is free, the next run makes the key.
    RunResult next = poll(d->path());
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.out, kReport);
    expectOneSoundKey(d->path());
}

}  // namespace
