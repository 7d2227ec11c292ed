/*
 * Supports tests that drive external programs: temporary directories deleted on destruction, child
 * processes whose stdout and stderr are collected through pipes until they exit or a deadline
 * passes, and a pipe gate that releases several children at the same moment. Around these sit file
 * helpers, socket fixtures for a refused port and a listener with a full accept queue, an agent
 * process that is awaited through the port file it writes, a raw HTTP exchange over loopback, a
 * gzip decoder and a lookup of the port a process listens on. Child::start must come before
 * Child::wait. Wait reaps the process and resets pid_, so a second wait returns an empty result.
 */
#include "testutil.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace testutil {

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vz-test-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable, null-terminated buffer rather
    // than the string's own data.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // Without a directory no test can continue, so failure aborts the run.
    if (mkdtemp(buf.data()) == nullptr) abort();
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing, even when the tree is already
    // gone.
    std::filesystem::remove_all(path_, ec);
}

namespace {

double monotonic() {
    // Seconds from an arbitrary steady epoch; only differences between two readings mean anything.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Child::~Child() {
    // A child that was started but never waited is killed and reaped here. Wait sets pid_ to -1,
    // so waited children are skipped.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
}

// A uid of 0 or more drops the child to that uid and also to the same number as gid. A gateFd of 0
// or more holds the child before exec until it reads a byte or EOF. Returns false when a pipe or
// the fork fails.
bool Child::start(const std::vector<std::string>& argv, const std::string& cwd, int uid,
                  int gateFd) {
    int outp[2], errp[2];
    if (pipe(outp) != 0) return false;
    if (pipe(errp) != 0) {
        close(outp[0]);
        close(outp[1]);
        return false;
    }
    // Everything the child needs is made before fork: it only calls
    // async-signal-safe functions.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const char* dir = cwd.empty() ? nullptr : cwd.c_str();
    started_ = monotonic();
    pid_ = fork();
    if (pid_ == 0) {
        // stdin is /dev/null, so the program never blocks waiting for input.
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(outp[1], 1);
        dup2(errp[1], 2);
        close(outp[0]);
        close(errp[0]);
        // Exit codes 126 and 127 let a test tell a failed setup or exec apart from the program's
        // own status.
        if (dir != nullptr && chdir(dir) != 0) _exit(127);
        // The group is dropped before the uid, because after setuid the process may no longer
        // change its groups.
        if (uid >= 0 && (setgid(static_cast<gid_t>(uid)) != 0 || setgroups(0, nullptr) != 0 ||
                         setuid(static_cast<uid_t>(uid)) != 0))
            _exit(126);
        if (gateFd >= 0) {
            char byte;
            // The read is retried on EINTR. A return of 0, when every writer has closed, also
            // releases the child.
            while (read(gateFd, &byte, 1) < 0 && errno == EINTR) {
            }
        }
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent closes the write ends so that its reads see EOF once the child exits. This runs
    // before the fork check, so a failed fork also closes all four ends.
    close(outp[1]);
    close(errp[1]);
    if (pid_ < 0) {
        close(outp[0]);
        close(errp[0]);
        return false;
    }
    out_ = outp[0];
    err_ = errp[0];
    return true;
}

// The deadline counts from start, not from this call. For example, with timeoutSec 5, a start at
// 100.0 and a wait at 103.0, 2.0 s are left and poll gets 2001 ms. Both pipes are read until EOF.
// On timeout the child is killed but still reaped.
RunResult Child::wait(int timeoutSec) {
    RunResult r;
    if (pid_ <= 0) return r;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int open_fds = 2;
    double deadline = started_ + timeoutSec;
    while (open_fds > 0) {
        double left = deadline - monotonic();
        if (left <= 0) {
            kill(pid_, SIGKILL);
            r.timedOut = true;
            break;
        }
        // The +1 stops a remainder under 1 ms from truncating to a zero timeout and spinning.
        int n = poll(fds, 2, static_cast<int>(left * 1000) + 1);
        if (n < 0 && errno == EINTR) continue;
        for (auto& p : fds) {
            // POLLHUP is included so that a closed writer is noticed; the read then returns 0 and
            // that slot is retired.
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t got = read(p.fd, buf, sizeof buf);
            if (got <= 0) {
                p.fd = -1;
                --open_fds;
            } else {
                (&p == &fds[0] ? r.out : r.err).append(buf, got);
            }
        }
    }
    close(out_);
    close(err_);
    out_ = err_ = -1;
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    r.seconds = monotonic() - started_;
    // Only one of status and signal is filled in from the wait status.
    if (WIFEXITED(st)) {
        r.status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        r.signal = WTERMSIG(st);
    }
    return r;
}

RunResult run(const std::vector<std::string>& argv, const std::string& cwd, int timeoutSec,
              int uid) {
    Child c;
    // If the start fails, a default RunResult is returned.
    if (!c.start(argv, cwd, uid)) return RunResult();
    return c.wait(timeoutSec);
}

// Every child starts blocked on the gate's read end. Writing one byte per child then releases them
// together. Results come back in argv order. They are waited one after another, but each deadline
// runs from that child's own start.
std::vector<RunResult> runTogether(const std::vector<std::vector<std::string>>& argvs,
                                   const std::string& cwd, int timeoutSec) {
    int gate[2];
    std::vector<RunResult> results(argvs.size());
    if (pipe(gate) != 0) return results;
    std::vector<std::unique_ptr<Child>> children;
    // Close-on-exec keeps the gate out of the programs once they exec.
    fcntl(gate[0], F_SETFD, FD_CLOEXEC);
    fcntl(gate[1], F_SETFD, FD_CLOEXEC);
    for (const auto& argv : argvs) {
        children.push_back(std::make_unique<Child>());
        children.back()->start(argv, cwd, -1, gate[0]);
    }
    // One byte for each: all of them go.
    std::string go(children.size(), 'g');
    ssize_t ignored = write(gate[1], go.data(), go.size());
    (void)ignored;
    // Both ends close after the write. A child still waiting would then read EOF and go on as
    // well.
    close(gate[0]);
    close(gate[1]);
    for (size_t i = 0; i < children.size(); ++i) results[i] = children[i]->wait(timeoutSec);
    return results;
}

// A missing file gives an empty string, the same as an empty file; Agent::startWith relies on this
// while polling.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& text) {
    // The file is truncated; write errors are not reported.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool copyFile(const std::string& from, const std::string& to) {
    std::error_code ec;
    // Any existing target is overwritten. Failure shows up only as false, through ec.
    return std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing,
                                      ec);
}

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Returns labels in the order they appear, keeping duplicates; "-----BEGIN CERTIFICATE-----" gives
// "CERTIFICATE". The regex is built once.
std::vector<std::string> pemLabels(const std::string& text) {
    std::vector<std::string> labels;
    static const std::regex begin("-----BEGIN ([A-Z ]+)-----");
    for (std::sregex_iterator it(text.begin(), text.end(), begin), end; it != end; ++it)
        labels.push_back((*it)[1]);
    return labels;
}

bool ipv6LoopbackAvailable() {
    int s = socket(AF_INET6, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    // The zeroed port lets the system choose one; this only checks that ::1 can be bound.
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(s);
    return ok;
}

// The socket is bound but never listens, so connections to its port are refused while the port
// stays reserved. port_ is copied in network byte order; if any step fails, it keeps its default.
RefusedPort::RefusedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    auto* sa = reinterpret_cast<sockaddr_in*>(&addr_);
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = inet_addr("127.0.0.1");
    len_ = sizeof *sa;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(sa), len_) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(sa), &len_) != 0)
        return;
    port_ = sa->sin_port;
}

RefusedPort::~RefusedPort() {
    if (fd_ >= 0) close(fd_);
}

// Listens with backlog 0, then connects nonblocking sockets until the kernel reports the queue
// full. That is at most 4 connections, each checked for up to 100 × 10 ms. fillers_ stay open to
// keep the queue full, and full_ records whether that happened.
FullListener::FullListener(int family) {
    lfd_ = socket(family, SOCK_STREAM, 0);
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr_);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len_ = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr_);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = inet_addr("127.0.0.1");
        len_ = sizeof *a;
    }
    if (lfd_ < 0 || bind(lfd_, reinterpret_cast<sockaddr*>(&addr_), len_) != 0 ||
        listen(lfd_, 0) != 0 || getsockname(lfd_, reinterpret_cast<sockaddr*>(&addr_), &len_) != 0)
        return;
    // port_ stays in network byte order.
    port_ = family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr_)->sin6_port
                               : reinterpret_cast<sockaddr_in*>(&addr_)->sin_port;
    // For a listening socket the kernel reports the accept queue's length
    // and limit in these two fields; a connection makes the queue full.
    auto queueFull = [this] {
        tcp_info ti{};
        socklen_t len = sizeof ti;
        return getsockopt(lfd_, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 &&
               ti.tcpi_unacked > ti.tcpi_sacked;
    };
    for (int i = 0; i < 4 && !full_; ++i) {
        int c = socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0);
        fillers_.push_back(c);
        ::connect(c, reinterpret_cast<sockaddr*>(&addr_), len_);
        for (int wait = 0; wait < 100 && !(full_ = queueFull()); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

FullListener::~FullListener() {
    for (int c : fillers_) close(c);
    if (lfd_ >= 0) close(lfd_);
}

void FullListener::shutDown() {
    // The descriptor stays open; the destructor closes it.
    shutdown(lfd_, SHUT_RDWR);
}

bool makeCa(const std::string& dir, bool untrusted) {
    // The script runs under /bin/sh in the current directory with a 60 s limit, and its stderr is
    // printed when it fails.
    std::vector<std::string> argv = {"/bin/sh", MAKE_CA, dir};
    if (untrusted) argv.push_back("--untrusted");
    RunResult r = run(argv, "", 60);
    if (r.status != 0) fprintf(stderr, "make-ca failed: %s\n", r.err.c_str());
    return r.status == 0;
}

bool Agent::start(const std::string& caDir, const std::string& valuesText,
                  const std::vector<std::string>& extra, const std::string& logFile) {
    // The standard certificate, key and CA paths come first, so the extra arguments follow them on
    // the command line.
    std::vector<std::string> args = {"--cert", caDir + "/agent-cert.pem",
                                     "--key",  caDir + "/agent-key.pem",
                                     "--ca",   caDir + "/lanternfield.pem"};
    args.insert(args.end(), extra.begin(), extra.end());
    return startWith(caDir, valuesText, args, logFile);
}

bool Agent::startWith(const std::string& dir, const std::string& valuesText,
                      const std::vector<std::string>& args, const std::string& logFile) {
    // Any earlier agent is stopped first.
    stop();
    std::string values = dir + "/agent-values.txt";
    std::string portFile = dir + "/agent-port";
    writeFile(values, valuesText);
    // The old port file is removed so a port left over from an earlier run is never read.
    unlink(portFile.c_str());
    std::vector<std::string> argv = {ZEQ_AGENT_BIN, "--listen",    "127.0.0.1:0", "--values",
                                     values,        "--port-file", portFile};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        // stderr goes to logFile when one is given; otherwise it is inherited from the test.
        if (!logFile.empty()) {
            int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (log >= 0) dup2(log, 2);
        }
        std::vector<char*> cargs;
        for (const auto& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
        cargs.push_back(nullptr);
        execv(cargs[0], cargs.data());
        _exit(127);
    }
    // The agent writes its port once it listens; wait for it, at most 10 s.
    for (int i = 0; i < 1000; ++i) {
        std::string text = readFile(portFile);
        // A trailing newline is required so that a half-written file is not parsed; "43521\n"
        // gives 43521.
        if (!text.empty() && text.back() == '\n') {
            port_ = atoi(text.c_str());
            return port_ > 0;
        }
        int st;
        // An agent that exits early is reaped and reported as a failure instead of waiting out the
        // full 10 s.
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    return false;
}

void Agent::stop() {
    // Sends SIGTERM, polls for up to 300 × 10 ms, then sends SIGKILL and reaps with a blocking
    // wait.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 300; ++i) {
        int st;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// The request goes out in a single send. The reply is read until the peer closes or the timeout
// ends. Any malformed reply returns a default HttpReply.
HttpReply httpExchange(int port, const std::string& request, int timeoutSec) {
    HttpReply r;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return r;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return r;
    }
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string all;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    char buf[65536];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p = {fd, POLLIN, 0};
        // Polling in 200 ms slices lets the loop check the deadline again.
        if (poll(&p, 1, 200) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        all.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    size_t sp = all.find(' ');
    size_t blank = all.find("\r\n\r\n");
    if (all.rfind("HTTP/1.", 0) != 0 || sp == std::string::npos || blank == std::string::npos)
        return r;
    // The status is the number after the first space: "HTTP/1.1 200 OK" gives 200. head leaves out
    // the blank line, and body is returned raw, with any chunking left in place.
    r.status = atoi(all.c_str() + sp + 1);
    r.head = all.substr(0, blank);
    r.body = all.substr(blank + 4);
    return r;
}

std::string gunzip(const std::string& in) {
    z_stream z{};
    // Adding 16 to windowBits makes zlib expect a gzip wrapper.
    if (inflateInit2(&z, 15 + 16) != Z_OK) return "(inflateInit2 failed)";
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    std::string out;
    char buf[65536];
    int rc = Z_OK;
    // Each round takes at least one byte in or gives one out, so the input
    // bounds the rounds; the count bounds them too.
    for (int rounds = 0; rc == Z_OK && rounds < 1000000; ++rounds) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        // Output is appended even on an error round, but only a complete stream is returned.
        out.append(buf, sizeof buf - z.avail_out);
    }
    // Trailing bytes after the stream end also count as incomplete.
    const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return whole ? out : "(no complete gzip stream)";
}

// The port pid listens on (IPv4), from its descriptors and /proc/net/tcp; 0
// when none (yet). The exporter is started on port 0 and this reads which
// port the system gave it.
int listeningPort(pid_t pid) {
    // Not before the program runs: between fork and exec the child holds
    // the test's own descriptors.
    std::string comm = readFile("/proc/" + std::to_string(pid) + "/comm");
    // The kernel cuts comm to 15 characters, which is why the name is matched only as a prefix.
    if (comm.rfind("voduzazed-expor", 0) != 0) return 0;
    std::set<std::string> inodes;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(fdDir.c_str());
    if (d == nullptr) return 0;
    while (dirent* ent = readdir(d)) {
        char target[256];
        ssize_t n = readlink((fdDir + "/" + ent->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        // Strips "socket:[" and the closing "]" to leave only the inode number.
        if (strncmp(target, "socket:[", 8) == 0)  // "socket:[12345]"
            inodes.insert(std::string(target + 8, strlen(target + 8) - 1));
    }
    closedir(d);
    // This table lists every IPv4 socket in the process's network namespace, not only the
    // process's own, so rows are matched by inode.
    std::istringstream tcp(readFile("/proc/" + std::to_string(pid) + "/net/tcp"));
    std::string line;
    std::getline(tcp, line);  // the heading
    while (std::getline(tcp, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
        f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
        // State 0A is LISTEN. The local port is hex after the colon, so "0100007F:1F90" gives
        // 8080, returned in host byte order.
        if (state == "0A" && inodes.count(inode))
            return static_cast<int>(strtol(local.substr(local.find(':') + 1).c_str(), nullptr, 16));
    }
    return 0;
}

}  // namespace testutil
