// The key file in the field, through the real binary against the real agent
// stand-in: first runs started together in one fresh folder, first runs
// stopped and killed at each step of making the key, the order of its file
// calls, files planted in its way, a damaged key file, local set-up failures
// that must not reach the network, and arguments refused before any file is
// touched. A preloaded shim (tests/fs_trace_shim.c) records the program's
// file calls and stops it at a named one.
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
using testutil::exists;
using testutil::pemLabels;
using testutil::RunResult;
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

// The lines of a text.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// argv run under the file-call shim (tests/fs_trace_shim.c), which records
// the program's file calls in `log`; settings are further FSTRACE_ variables.
std::vector<std::string> shimmed(const std::vector<std::string>& argv, const std::string& log,
                                 const std::vector<std::string>& settings = {}) {
    const char* asan = getenv("ASAN_OPTIONS");
    std::vector<std::string> v = {
        "/usr/bin/env", std::string("LD_PRELOAD=") + FS_TRACE_SHIM, "FSTRACE_LOG=" + log,
        // In the sanitizer build the shim comes before the sanitizer's runtime.
        std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
            "verify_asan_link_order=0"};
    v.insert(v.end(), settings.begin(), settings.end());
    v.insert(v.end(), argv.begin(), argv.end());
    return v;
}

// Waits, at most limitMs, until process pid is stopped (a shim's SIGSTOP);
// false when it ends or never stops.
bool awaitStopped(pid_t pid, int limitMs) {
    const std::string statFile = "/proc/" + std::to_string(pid) + "/stat";
    for (int waited = 0; waited < limitMs; waited += 5) {
        const std::string stat = testutil::readFile(statFile);
        const size_t paren = stat.rfind(')');
        if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
        const char state = stat[paren + 2];
        if (state == 'T' || state == 't') return true;
        if (state == 'Z' || state == 'X') return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The program where the user uid may run it. The build tree may lie in a
// folder that only its owner can enter: a copy in a folder of its own, open
// to all, is reached by any user.
std::string programFor(int uid) {
    if (uid < 0) return VODUZAZED_BIN;
    static TempDir dir;
    static const std::string copy = dir.file("voduzazed");
    static bool made = false;
    if (!made) {
        made = testutil::copyFile(VODUZAZED_BIN, copy) && chmod(copy.c_str(), 0755) == 0 &&
               chmod(dir.path().c_str(), 0755) == 0;
        if (!made) ADD_FAILURE() << "cannot copy the program for user " << uid;
    }
    return copy;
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
        std::vector<std::string> argv = pollArgs();
        argv[0] = programFor(uid);
        return testutil::run(argv, dir, 30, uid);
    }

    static TempDir* ca_;
    Agent agent_;
};
TempDir* Credentials::ca_ = nullptr;

// Runs started together in a fresh folder (MRTG with Forks, targets sharing
// one credentials folder): one of them makes the key, the others wait for it
// and use it; every run prints its whole report. Each run's file calls are
// recorded: a key file is put in place once in all, so every run that
// succeeded used that one key.
TEST_F(Credentials, FirstRunsStartedTogetherMakeOneKey) {
    constexpr int kRounds = 10, kRuns = 16;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto d = freshFolder();
        TempDir logs;
        std::vector<std::vector<std::string>> argvs;
        for (int i = 0; i < kRuns; ++i)
            argvs.push_back(shimmed(pollArgs(), logs.file("trace." + std::to_string(i))));
        std::vector<RunResult> results = testutil::runTogether(argvs, d->path(), 60);
        int keysPlaced = 0;
        for (int i = 0; i < kRuns; ++i) {
            for (const std::string& l :
                 lines(testutil::readFile(logs.file("trace." + std::to_string(i)))))
                if (l == "rename voduzazed.pem.tmp voduzazed.pem") ++keysPlaced;
        }
        EXPECT_EQ(keysPlaced, 1);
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

// A first run killed at any step of making the key leaves a complete key
// file or none, and the request of that key whenever the key is in place;
// the next run succeeds without any repair. The run is stopped at each
// named step by the shim (SIGSTOP after that call), then killed, and the
// files are checked against what that step must leave.
TEST_F(Credentials, FirstRunKilledAtEachStepLeavesNothingHalfMade) {
    enum class Key { none, damaged, made };
    const struct Step {
        const char* name;
        const char* stop;    // the shim's FSTRACE_STOP: the call after which it stops
        bool damagedBefore;  // a damaged key file was there before the run
        Key key;             // what voduzazed.pem holds once the run is killed
        bool request;        // voduzazed.csr is in place
        bool aside;          // the damaged file is in voduzazed.pem.bad
    } steps[] = {
        {"lock taken", "flock voduzazed.pem.lock", false, Key::none, false, false},
        {"request file created", "open voduzazed.csr.tmp", false, Key::none, false, false},
        {"request written, on disk", "fsync voduzazed.csr.tmp", false, Key::none, false, false},
        {"key file created", "open voduzazed.pem.tmp", false, Key::none, false, false},
        {"key written, on disk", "fsync voduzazed.pem.tmp", false, Key::none, false, false},
        {"request in place", "rename voduzazed.csr.tmp", false, Key::none, true, false},
        {"key in place", "rename voduzazed.pem.tmp", false, Key::made, true, false},
        {"folder on disk", "fsync .", false, Key::made, true, false},
        {"damaged file: new key written", "fsync voduzazed.pem.tmp", true, Key::damaged, false,
         false},
        {"damaged file: moved aside", "rename voduzazed.pem", true, Key::none, false, true},
        {"damaged file: request in place", "rename voduzazed.csr.tmp", true, Key::none, true, true},
        {"damaged file: key in place", "rename voduzazed.pem.tmp", true, Key::made, true, true},
    };
    const std::string damaged = testutil::readFile(ca_->file("agent-key.pem"));
    const std::string movedLine =
        "voduzazed: voduzazed.pem holds no usable key and certificate (no certificate); moved it "
        "to voduzazed.pem.bad\n";
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        auto d = freshFolder();
        TempDir logs;
        if (s.damagedBefore) testutil::writeFile(d->file("voduzazed.pem"), damaged);
        Child c;
        if (!c.start(
                shimmed(pollArgs(), logs.file("trace"), {std::string("FSTRACE_STOP=") + s.stop}),
                d->path())) {
            ADD_FAILURE() << "cannot start the run";
            continue;
        }
        EXPECT_TRUE(awaitStopped(c.pid(), 10000)) << "the run never got there; it did:\n"
                                                  << testutil::readFile(logs.file("trace"));
        kill(c.pid(), SIGKILL);
        RunResult killed = c.wait(30);
        EXPECT_EQ(killed.signal, SIGKILL);

        const std::string key = testutil::readFile(d->file("voduzazed.pem"));
        switch (s.key) {
            case Key::none:
                EXPECT_FALSE(exists(d->file("voduzazed.pem")));
                break;
            case Key::damaged:
                EXPECT_EQ(key, damaged);
                break;
            case Key::made:
                EXPECT_EQ(pemLabels(key),
                          (std::vector<std::string>{"RSA PRIVATE KEY", "CERTIFICATE"}));
                break;
        }
        EXPECT_EQ(exists(d->file("voduzazed.csr")), s.request);
        EXPECT_EQ(exists(d->file("voduzazed.pem.bad")), s.aside);

        // The next run finishes the work: a damaged file still in place is
        // moved aside now, and nothing else needs saying.
        RunResult next = poll(d->path());
        EXPECT_EQ(next.status, 0);
        EXPECT_EQ(next.out, kReport);
        EXPECT_EQ(next.err, s.damagedBefore && !s.aside ? movedLine : "");
        if (s.damagedBefore) {
            EXPECT_EQ(testutil::readFile(d->file("voduzazed.pem.bad")), damaged);
            std::filesystem::remove(d->file("voduzazed.pem.bad"));
        }
        if (s.key == Key::made) {  // what was in place is what is used
            EXPECT_EQ(testutil::readFile(d->file("voduzazed.pem")), key);
        }
        expectOneSoundKey(d->path());
    }
}

// The order of the first run's file calls: the lock taken (no link
// followed), leftovers removed, each temporary created anew (never through
// a name that is there) and put on disk before it is renamed into place, the
// request before the key, then the folder.
TEST_F(Credentials, FirstRunPutsEachFileOnDiskBeforeItsName) {
    auto d = freshFolder();
    TempDir logs;
    RunResult r = testutil::run(shimmed(pollArgs(), logs.file("trace")), d->path(), 30);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kReport);
    const std::vector<std::string> want = {
        "open voduzazed.pem.lock creat nofollow cloexec -> ok",
        "flock voduzazed.pem.lock -> ok",
        "unlink voduzazed.pem.tmp",
        "unlink voduzazed.csr.tmp",
        "open voduzazed.csr.tmp creat excl nofollow cloexec -> ok",
        "fsync voduzazed.csr.tmp",
        "open voduzazed.pem.tmp creat excl nofollow cloexec -> ok",
        "fsync voduzazed.pem.tmp",
        "rename voduzazed.csr.tmp voduzazed.csr",
        "rename voduzazed.pem.tmp voduzazed.pem",
        "open . cloexec directory -> ok",
        "fsync .",
    };
    EXPECT_EQ(lines(testutil::readFile(logs.file("trace"))), want);
}

// Something put where a temporary file is about to be created -- by another
// account sharing the folder, between the clean-up of leftovers and the
// creation -- is neither written through nor replaced: the run fails with
// one line naming it, and the key file there before stays as it was.
TEST_F(Credentials, SomethingPlantedWhereATemporaryIsMadeIsRefused) {
    const struct {
        const char* name;
        const char* file;
        bool link;
        std::string err;
    } cases[] = {
        {"a file where the request is made", "voduzazed.csr.tmp", false,
         "voduzazed: cannot create voduzazed.csr.tmp: File exists\n"},
        {"a link where the request is made", "voduzazed.csr.tmp", true,
         "voduzazed: cannot create voduzazed.csr.tmp: it is a symbolic link, which is not "
         "followed\n"},
        {"a file where the key is made", "voduzazed.pem.tmp", false,
         "voduzazed: cannot create voduzazed.pem.tmp: File exists\n"},
        {"a link where the key is made", "voduzazed.pem.tmp", true,
         "voduzazed: cannot create voduzazed.pem.tmp: it is a symbolic link, which is not "
         "followed\n"},
    };
    const std::string damaged = testutil::readFile(ca_->file("agent-key.pem"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = freshFolder();
        TempDir logs, elsewhere;
        testutil::writeFile(d->file("voduzazed.pem"), damaged);
        std::vector<std::string> settings = {std::string("FSTRACE_PLANT=") + c.file};
        if (c.link) settings.push_back("FSTRACE_PLANT_LINK=" + elsewhere.file("target"));
        RunResult r =
            testutil::run(shimmed(pollArgs(), logs.file("trace"), settings), d->path(), 30);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err + kSetUpFailed);
        EXPECT_EQ(testutil::readFile(d->file("voduzazed.pem")), damaged);
        EXPECT_FALSE(exists(d->file("voduzazed.pem.bad")));
        EXPECT_FALSE(exists(d->file("voduzazed.csr")));
        EXPECT_FALSE(exists(elsewhere.file("target")));
        // What was planted is left as it was; our other temporary is gone.
        struct stat st {};
        EXPECT_EQ(lstat(d->file(c.file).c_str(), &st), 0);
        if (c.link) {
            EXPECT_TRUE(S_ISLNK(st.st_mode));
        } else {
            EXPECT_EQ(testutil::readFile(d->file(c.file)), "planted\n");
        }
        const std::string other =
            std::string(c.file) == "voduzazed.csr.tmp" ? "voduzazed.pem.tmp" : "voduzazed.csr.tmp";
        EXPECT_FALSE(exists(d->file(other)));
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

// A host whose full name does not fit a certificate's name: the run that
// makes the key says once that the host name stands alone and polls as
// usual; later runs say nothing. The names are set in a UTS namespace of the
// run's own, which needs root.
TEST_F(Credentials, LongFullHostNameGivesWayToTheHostName) {
    if (geteuid() != 0 || testutil::run({"/usr/bin/unshare", "--uts", "true"}).status != 0)
        GTEST_SKIP() << "host names can be set here only as root, in a UTS namespace";
    const std::string domain = std::string(52, 'd') + ".example";  // 60: the longest is 64
    std::vector<std::string> argv = {"/usr/bin/unshare",
                                     "--uts",
                                     "/bin/sh",
                                     "-c",
                                     "hostname node7 && domainname \"$0\" && exec \"$@\"",
                                     domain};
    for (const std::string& a : pollArgs()) argv.push_back(a);
    auto d = freshFolder();
    RunResult first = testutil::run(argv, d->path(), 30);
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, kReport);
    EXPECT_EQ(first.err, "voduzazed: node7." + domain +
                             " is longer than the 64 characters of a certificate's name; the "
                             "certificate names the host node7 alone\n");
    RunResult later = testutil::run(argv, d->path(), 30);
    EXPECT_EQ(later.status, 0);
    EXPECT_EQ(later.out, kReport);
    EXPECT_EQ(later.err, "");
    FILE* f = fopen(d->file("voduzazed.pem").c_str(), "r");
    X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    char cn[256] = "";
    if (cert) X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    X509_free(cert);
    EXPECT_STREQ(cn, "node7");
}

}  // namespace
