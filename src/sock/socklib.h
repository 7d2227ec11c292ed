// Thin wrappers over the IPv4 socket interface, and address conversion.
//
// Addresses are u_int in network byte order and ports u_short in network
// byte order, exactly as inet_addr()/htons() produce them: this library never
// converts byte order. Descriptors belong to the caller; nothing here closes
// one. Messages go to standard error.
#ifndef SOCK_SOCKLIB_H
#define SOCK_SOCKLIB_H

#include <sys/socket.h>
#include <sys/types.h>

struct addrinfo;

// ---- Socket operations -----------------------------------------------------

int get_udp_socket(void);  // descriptor or -1
int get_tcp_socket(void);  // descriptor or -1
// bind_*_socket: 0 or -1 (the bind result); ipaddr 0 / port 0 mean any.
int bind_udp_socket(int s, u_int ipaddr, u_short port, int reuseaddr);
int bind_tcp_socket(int s, u_int ipaddr, u_short port, int reuseaddr);
// connect_tcp_socket: blocking connect; 0 or -1.
int connect_tcp_socket(int s, u_int ipaddr, u_short port);
// connect_tcp_socket_timeout: 1 connected (socket left blocking), -1 failed
// or timed out after `timeout` seconds (socket left non-blocking); errno
// then names the cause (ETIMEDOUT for the time limit).
int connect_tcp_socket_timeout(int s, u_int ipaddr, u_short port, int timeout);
int connect_udp_socket(int s, u_int ipaddr, u_short port);  // 0 or -1
int listen_for_tcp_connection(int s, int backlog);          // 0 or -1
// connection_pending: 0 when nothing became readable within `timeout`
// seconds, 1 otherwise (also when the wait itself failed).
int connection_pending(int s, int timeout);
// accept_tcp_connection_request: new descriptor or negative; stores the
// peer's address and port (network order). Null pointers: -1, no accept.
int accept_tcp_connection_request(int s, u_int* ipaddr, u_short* port);
// read_upto_X_bytes: reads until X bytes arrived or the stream ended;
// returns the count, -1 for a null buf or maxlen < X.
int read_upto_X_bytes(int s, u_char* buf, int X, int maxlen);
int bytes_at_socket(int s);   // bytes waiting, 0 on failure or s == 0
int set_tcp_no_delay(int s);  // 0 or -1
int set_socket_buffer_sizes(int s, int recvsize, int sendsize);    // 1
int get_socket_buffer_sizes(int s, int* recvsize, int* sendsize);  // 1

// ---- Address conversion and name lookup ------------------------------------

// hostname_to_ipaddr: a dotted quad or a host name to an IPv4 address in
// network byte order; 0 on any failure, and for the limited broadcast
// address 255.255.255.255 (which names no host) however it was found.
u_int hostname_to_ipaddr(const char* hostname);
// convert_ipaddr: dotted quad into ipaddrstr (cut to maxlen-1); 1, or -1 for
// a null buffer or maxlen < 8.
int convert_ipaddr(u_int ipaddr, char* ipaddrstr, int maxlen);
// convert_ipv6addr: the fixed 39-character hexadecimal form; -1 for a null
// address or buffer or maxlen < 40.
int convert_ipv6addr(const u_char* ipv6addr, char* ipv6str, int maxlen);
// addressToHostname / ipAddrToHostname: reverse lookup into hostname, the
// input text (cut) standing as the fallback result; -1 for bad arguments
// (maxlen < 5) or no address.
int addressToHostname(const char* addrstr, char* hostname, int maxlen);
int ipAddrToHostname(const char* addrstr, char* hostname, int maxlen);

// ---- Any address family (IPv4 and IPv6) --------------------------------------
// These sit beside the IPv4 operations above, which keep their behaviour.

// get_tcp_socket_family: a TCP socket of `family` (AF_INET or AF_INET6);
// descriptor or -1.
int get_tcp_socket_family(int family);
// connect_tcp_socket_addr: blocking connect of s to addr (any family); 0 or -1.
int connect_tcp_socket_addr(int s, const struct sockaddr* addr, socklen_t addrlen);
// connect_tcp_socket_addr_timeout: connects s to addr (any family) with a
// limit of timeout_ms milliseconds (0: only what completes at once). 1
// connected, the socket left blocking; -1 failed or timed out, the socket
// left non-blocking, with errno saying why (ETIMEDOUT when the limit passed,
// otherwise the connect's own error, such as ECONNREFUSED).
int connect_tcp_socket_addr_timeout(int s, const struct sockaddr* addr, socklen_t addrlen,
                                    int timeout_ms);
// lookup_tcp_addresses: every TCP address of host (a name, a dotted quad or
// an IPv6 address without brackets) with port (network byte order) filled
// in, IPv6 and IPv4 alike, in the resolver's order. 0 with the list in
// *list (release it with freeaddrinfo); otherwise getaddrinfo's non-zero
// error code and *list null. Writes nothing.
int lookup_tcp_addresses(const char* host, u_short port, struct addrinfo** list);

// Outcomes of lookup_tcp_addresses_by.
#define SOCK_LOOKUP_OK 0       // *list holds the addresses
#define SOCK_LOOKUP_FAILED 1   // the resolver's own error, or no way to ask it
#define SOCK_LOOKUP_TIMEOUT 2  // no answer by the deadline
#define SOCK_LOOKUP_BUSY 3     // too many lookups still running
// How many lookups by a deadline may still be running in the process,
// abandoned ones included, before another is refused.
#define SOCK_MAX_RUNNING_LOOKUPS 64

// lookup_tcp_addresses_by: the question lookup_tcp_addresses asks, answered
// by deadlineMs (an absolute time of the monotonic clock in milliseconds, as
// vz::monotonicMs gives it). An address written as one (a dotted quad, an
// IPv6 address) is converted at once, whatever the deadline. A name is
// looked up on a thread of its own while the caller waits until the
// deadline; a lookup still running then is abandoned (the resolver cannot
// be interrupted): its thread ends when the resolver answers, and frees
// what it found. A name with the deadline already passed is not looked up.
// At most SOCK_MAX_RUNNING_LOOKUPS lookups run at once; past that a name
// fails at once. Returns SOCK_LOOKUP_OK with the list in *list (release it
// with freeaddrinfo), or another SOCK_LOOKUP_ value with *list null and,
// when why is not null, one line in why (cut to whyLen-1 characters): the
// resolver's words (gai_strerror), or what the timeout or the refusal was.
// Writes nothing.
int lookup_tcp_addresses_by(const char* host, u_short port, long long deadlineMs,
                            struct addrinfo** list, char* why, int whyLen);
// name_lookups_running: how many lookups by a deadline have not ended yet,
// those their callers abandoned included.
int name_lookups_running(void);
// is_unspecified_address: 1 for the unspecified address in any spelling
// (0.0.0.0, ::, and ::ffff:0.0.0.0, which an IPv6 socket maps to 0.0.0.0),
// which as a destination reaches the local host rather than any named peer;
// 0 otherwise.
int is_unspecified_address(const struct sockaddr* addr);
// connect_tcp_addresses: connects to the first of list's addresses that
// answers, all within deadlineMs (an absolute time of the monotonic clock in
// milliseconds, as vz::monotonicMs gives it). Attempts are staggered as RFC
// 8305 describes: the address families alternate, starting with the first
// address's; the next attempt starts 250 ms after the previous one began
// while none has connected, or at once when one fails; earlier attempts go
// on meanwhile; the first to connect wins and the others are closed.
// Unspecified addresses (is_unspecified_address) are never tried. The first
// address is tried even when the deadline has already passed. Returns the
// connected descriptor in blocking mode, its address in *reached and
// *reachedLen (either may be null); or -1 with errno the cause: ETIMEDOUT
// when the deadline passed with an attempt under way, otherwise the last
// failed attempt's error (EADDRNOTAVAIL when there was nothing to try).
// *sockets (when not null) gets the number of sockets that could be made.
// Writes nothing.
int connect_tcp_addresses(const struct addrinfo* list, long long deadlineMs,
                          struct sockaddr_storage* reached, socklen_t* reachedLen, int* sockets);
// connect_tcp_addresses_cancel: the same, also ending as soon as cancelFd
// (-1: none) becomes readable: -1 then, with errno ECANCELED and every
// attempt closed.
int connect_tcp_addresses_cancel(const struct addrinfo* list, long long deadlineMs, int cancelFd,
                                 struct sockaddr_storage* reached, socklen_t* reachedLen,
                                 int* sockets);

// ---- The host argument ------------------------------------------------------

// The protocol's port, taken when a host argument gives none.
#define VZ_HOST_DEFAULT_PORT 5270

// The host argument: HOST, HOST:PORT, [ADDRESS] or [ADDRESS]:PORT, where
// HOST is a host name or a dotted quad and ADDRESS an IPv6 address (or any
// host text) in brackets. Used by every program that takes targets the way
// voduzazed does.
#define VZ_HOST_LEN 1025  // a host text of at most 1024 characters

typedef struct vzHostArg {
    char host[VZ_HOST_LEN];       // for the resolver: without brackets or port
    char shown[VZ_HOST_LEN + 2];  // as given, without the port: "[::1]", "agent7"
    unsigned short port;          // host byte order, 1..65535; 5270 when none is given
} vzHostArg_t;

// What can be wrong with a host argument.
typedef enum vzHostProblem {
    vzHostOk = 0,
    vzHostBadPort,       // the text after the ':' is not a number in 1..65535
    vzHostNoBracket,     // '[' without its ']'
    vzHostEmpty,         // no host before the ':', or "[]"
    vzHostAfterBracket,  // text after ']' that is not ":PORT"
    vzHostBareIpv6,      // more than one ':' outside brackets
    vzHostTooLong,       // a host text longer than VZ_HOST_LEN - 1
} vzHostProblem_t;

// parseHostArgument: takes arg apart into *out. vzHostOk, or the first
// problem found (*out then holds nothing useful). Prints nothing and looks
// nothing up.
int parseHostArgument(const char* arg, vzHostArg_t* out);
// hostArgumentProblem: the words for a problem, to be followed by the
// argument as given, as in "voduzazed: bad port in agent7:70000".
const char* hostArgumentProblem(int problem);

#endif
