// Loopback peers that are not agents, for the tests of what a run says when
// the other end is not what it expects: a port that refuses, a port whose
// queue is full (its connects time out), and a TCP server that answers the
// first connection with given bytes. Header-only; each stops by itself.
#ifndef TESTS_LOCAL_SERVERS_H
#define TESTS_LOCAL_SERVERS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace localserver {

// A loopback socket bound to a free port; -1 when none could be had.
inline int boundLoopback(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(sa.sin_port);
    return fd;
}

// A port on loopback where nothing listens: bound, never listening, so the
// kernel refuses connections to it for as long as the socket stays open.
class RefusedPort {
public:
    RefusedPort() { fd_ = boundLoopback(&port_); }
    ~RefusedPort() {
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return fd_ >= 0 ? port_ : 0; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A port that listens but whose accept queue is full and never served: the
// kernel drops further connection requests, so a connect to it times out,
// as one to a host behind a firewall that drops packets does.
class FullQueuePort {
public:
    FullQueuePort() {
        fd_ = boundLoopback(&port_);
        if (fd_ < 0 || listen(fd_, 0) != 0) return;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(port_));
        // A queue of length 0 holds one connection; a few more make sure.
        for (int i = 0; i < 3; ++i) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (c < 0) break;
            connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            fillers_.push_back(c);
        }
        usleep(100000);
    }
    ~FullQueuePort() {
        for (int c : fillers_) close(c);
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return fd_ >= 0 ? port_ : 0; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

// A TCP server on loopback that serves its first connection once: it reads
// what the client sends first (the TLS ClientHello) when readFirst is set,
// writes `reply` (nothing: it just closes) and closes. Gives up after 20 s.
class RawTcpServer {
public:
    RawTcpServer(std::string reply, bool readFirst) {
        fd_ = boundLoopback(&port_);
        if (fd_ < 0 || listen(fd_, 4) != 0) return;
        thread_ = std::thread([this, reply, readFirst] {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 20000) != 1) return;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            if (readFirst) {
                pollfd q = {c, POLLIN, 0};
                char buf[4096];
                if (poll(&q, 1, 10000) == 1) {
                    ssize_t ignored = read(c, buf, sizeof buf);
                    (void)ignored;
                }
            }
            if (!reply.empty()) {
                ssize_t ignored = write(c, reply.data(), reply.size());
                (void)ignored;
            }
            // Let the bytes go before the end of the connection.
            shutdown(c, SHUT_WR);
            usleep(200000);
            close(c);
        });
    }
    ~RawTcpServer() {
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return fd_ >= 0 ? port_ : 0; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace localserver

#endif
