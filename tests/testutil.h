// Small helpers shared by the tests: temporary folders, running a program
// with a time limit, the throw-away CA, and the agent stand-in.
#ifndef TESTS_TESTUTIL_H
#define TESTS_TESTUTIL_H

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace testutil {

// A fresh folder under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct RunResult {
    int status = -1;        // exit status 0..255, or -1 when killed/timed out
    int signal = 0;         // terminating signal, 0 when it exited
    bool timedOut = false;  // killed after the time limit
    double seconds = 0;     // wall time
    std::string out;        // standard output
    std::string err;        // standard error
};

// Runs argv[0] (a path) with its arguments in `cwd` (when not empty), stdin
// from /dev/null, capturing both outputs; kills it after timeoutSec. With
// uid >= 0 (the tests running as root) it runs under that user and group id.
RunResult run(const std::vector<std::string>& argv, const std::string& cwd = "",
              int timeoutSec = 30, int uid = -1);

// A program started in the background, as run() starts it.
class Child {
public:
    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // gateFd >= 0: the child reads one byte from that descriptor before it
    // executes the program, so it starts when the caller writes it.
    bool start(const std::vector<std::string>& argv, const std::string& cwd = "", int uid = -1,
               int gateFd = -1);
    pid_t pid() const { return pid_; }
    // Collects the outputs until the program ends; kills it after timeoutSec.
    RunResult wait(int timeoutSec = 30);

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    double started_ = 0;
};

// Starts every command at the same instant (each waits at a common gate
// until all are forked) in `cwd`, and collects their results in order.
std::vector<RunResult> runTogether(const std::vector<std::vector<std::string>>& argvs,
                                   const std::string& cwd, int timeoutSec = 60);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
bool copyFile(const std::string& from, const std::string& to);
bool exists(const std::string& path);
// gunzip: the data of a gzip stream (all of it, whatever its size); a text
// that says it is none when in is no complete gzip stream.
std::string gunzip(const std::string& in);
// The labels of the PEM blocks in text, in order ("RSA PRIVATE KEY", ...).
std::vector<std::string> pemLabels(const std::string& text);

// True when this machine can listen on the IPv6 loopback address ::1;
// tests of IPv6 skip themselves (with the reason) when it cannot.
bool ipv6LoopbackAvailable();

// ---- Ports and listeners on the loopback interface --------------------------

// A port on 127.0.0.1 where nothing listens: a socket bound to it and not
// listening keeps it so (connects are refused) for as long as the object
// lives, so that no other program can take the port meanwhile.
class RefusedPort {
public:
    RefusedPort();
    ~RefusedPort();
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;
    u_short port() const { return port_; }  // network byte order, 0 on failure
    const sockaddr_storage& address() const { return addr_; }
    socklen_t addressLen() const { return len_; }

private:
    int fd_ = -1;
    u_short port_ = 0;
    sockaddr_storage addr_{};
    socklen_t len_ = 0;
};

// A listener on the loopback address of `family` whose accept queue is
// full: it drops further SYNs, so a connect to it neither completes nor
// fails until the client gives up. ok() is false when the queue could not
// be filled (the test then skips itself).
class FullListener {
public:
    explicit FullListener(int family);
    ~FullListener();
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;
    bool ok() const { return full_; }
    u_short port() const { return port_; }  // network byte order
    const sockaddr_storage& address() const { return addr_; }
    socklen_t addressLen() const { return len_; }
    // Should the queue not be full after all, a handshake would wait for a
    // server that never answers: this resets the queued connections.
    void shutDown();

private:
    int lfd_ = -1;
    u_short port_ = 0;
    bool full_ = false;
    sockaddr_storage addr_{};
    socklen_t len_ = 0;
    std::vector<int> fillers_;
};

// ---- HTTP on the loopback interface -----------------------------------------

struct HttpReply {
    int status = 0;    // 0: no answer, or none that reads as HTTP
    std::string head;  // the status line and the headers
    std::string body;
};

// Sends request (raw bytes, sent as far as the server takes them: a server
// may answer and close before all of a long request is in) to
// 127.0.0.1:port, and reads until the server closes, timeoutSec at most.
HttpReply httpExchange(int port, const std::string& request, int timeoutSec = 20);

// Waits until pred holds, checking every 20 ms, `seconds` at most by the
// clock (however long each check takes); the last check ends at or after
// that time.
template <class P>
bool eventually(P pred, int seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Makes the throw-away CA in dir with tools/make-ca: lanternfield.pem,
// agent-cert.pem, agent-key.pem (and with untrusted: untrusted-ca.pem,
// untrusted-agent-cert.pem, untrusted-agent-key.pem). True on success.
bool makeCa(const std::string& dir, bool untrusted = false);

// The agent stand-in, started on 127.0.0.1 with an ephemeral port.
class Agent {
public:
    Agent() = default;
    ~Agent() { stop(); }
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;
    // caDir holds the files of makeCa; valuesText becomes the values file;
    // extra are further arguments (for example {"--fault", "silence"}).
    // With logFile, the agent's standard error goes there (truncated first).
    bool start(const std::string& caDir, const std::string& valuesText,
               const std::vector<std::string>& extra = {}, const std::string& logFile = "");
    // The same with the agent's TLS arguments (--cert, --key, --ca, and any
    // more) given in full; dir takes the values and port files.
    bool startWith(const std::string& dir, const std::string& valuesText,
                   const std::vector<std::string>& args, const std::string& logFile = "");
    void stop();
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// listeningPort: the IPv4 port the voduzazed-exporter process pid listens
// on, from its descriptors and /proc/net/tcp; 0 when none (yet). Exporters
// in the tests start on port 0 and this reads which port the system gave.
int listeningPort(pid_t pid);

}  // namespace testutil

#endif
