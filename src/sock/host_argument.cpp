// The host argument every program takes its targets in: HOST, HOST:PORT,
// [ADDRESS] or [ADDRESS]:PORT, taken apart without any lookup.
#include <string.h>

#include "sock/socklib.h"

namespace {

// A port is 1 to 65535 written in decimal digits only: no sign, no blank,
// no trailing text. Anything else names no service, or another one.
bool readPort(const char* text, unsigned short* port) {
    if (*text == '\0') return false;
    unsigned long value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<unsigned long>(*p - '0');
        if (value > 65535) return false;
    }
    if (value == 0) return false;
    *port = static_cast<unsigned short>(value);
    return true;
}

bool copyHost(char* dst, const char* src, size_t len) {
    if (len >= VZ_HOST_LEN) return false;
    memcpy(dst, src, len);
    dst[len] = '\0';
    return true;
}

}  // namespace

int parseHostArgument(const char* arg, vzHostArg_t* out) {
    if (arg == nullptr || out == nullptr) return vzHostEmpty;
    out->port = VZ_HOST_DEFAULT_PORT;
    const char* portText = nullptr;
    if (arg[0] == '[') {
        const char* close = strchr(arg, ']');
        if (close == nullptr) return vzHostNoBracket;
        size_t len = static_cast<size_t>(close - (arg + 1));
        if (len == 0) return vzHostEmpty;
        if (!copyHost(out->host, arg + 1, len)) return vzHostTooLong;
        if (close[1] == ':') {
            portText = close + 2;
        } else if (close[1] != '\0') {
            return vzHostAfterBracket;
        }
        memcpy(out->shown, arg, len + 2);
        out->shown[len + 2] = '\0';
    } else {
        const char* colon = strchr(arg, ':');
        // Two colons outside brackets are an IPv6 address whose port, if
        // any, cannot be told from its last group.
        if (colon != nullptr && strchr(colon + 1, ':') != nullptr) return vzHostBareIpv6;
        size_t len = colon != nullptr ? static_cast<size_t>(colon - arg) : strlen(arg);
        if (len == 0) return vzHostEmpty;
        if (!copyHost(out->host, arg, len)) return vzHostTooLong;
        memcpy(out->shown, out->host, len + 1);
        if (colon != nullptr) portText = colon + 1;
    }
    if (portText != nullptr && !readPort(portText, &out->port)) return vzHostBadPort;
    return vzHostOk;
}

const char* hostArgumentProblem(int problem) {
    switch (problem) {
        case vzHostOk:
            return "no problem in";
        case vzHostBadPort:
            return "bad port in";
        case vzHostNoBracket:
            return "missing ']' in";
        case vzHostEmpty:
            return "empty address in";
        case vzHostAfterBracket:
            return "expected ':PORT' after ']' in";
        case vzHostBareIpv6:
            return "IPv6 address without brackets (write [ADDRESS]:PORT) in";
        case vzHostTooLong:
            return "host name too long in";
        default:
            return "bad host in";
    }
}
