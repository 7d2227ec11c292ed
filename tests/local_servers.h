// Loopback peers that are not agents, for the tests of what a run says when
// the other end is not what it expects: a TCP server that answers the first
// connection with given bytes (ports that refuse and listeners whose queue
// is full are in testutil.h). Header-only; it stops by itself.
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
