// Small helpers every layer shares: owning pointers for the C libraries'
// objects, a cut copy into a fixed field, the protocol's way of reading a
// number, the one UTF-8 sequence check and the one monotonic clock.
// Header-only, on the C and C++ standard libraries alone (no project
// header, no OpenSSL or libxml2), so any layer may use it.
#pragma once

#include <string.h>
#include <time.h>

#include <climits>
#include <cstddef>
#include <memory>
#include <string_view>

namespace vz {

// Deleter that releases with Free, e.g. Owned<X509, X509_free>. A free
// function that is a macro or a variable (xmlFree) needs a small wrapper.
template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};
template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

// Copies text into dst of width bytes (width >= 1), cut to width - 1 bytes
// and always terminated; returns the bytes copied. The array form takes the
// width from the array.
inline size_t copyCut(char* dst, size_t width, std::string_view text) {
    size_t n = text.size() < width - 1 ? text.size() : width - 1;
    memcpy(dst, text.data(), n);
    dst[n] = '\0';
    return n;
}
template <size_t N>
size_t copyCut(char (&dst)[N], std::string_view text) {
    return copyCut(dst, N, text);
}

// A number read the way atoi reads it: leading blanks (space, \t \n \v \f
// \r), one optional sign, then digits up to the first non-digit; no digit
// reads as 0 and what follows the digits is ignored. Unlike atoi it has no
// undefined behaviour: a value beyond the 64-bit range stops at LLONG_MAX or
// LLONG_MIN, as strtoll does.
inline long long readLeadingInt(const char* s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = (*s++ == '-');
    const unsigned long long limit =
        static_cast<unsigned long long>(LLONG_MAX) + (negative ? 1 : 0);
    unsigned long long v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        unsigned d = static_cast<unsigned>(*s - '0');
        v = v > (limit - d) / 10 ? limit : v * 10 + d;
    }
    return negative ? static_cast<long long>(0ULL - v) : static_cast<long long>(v);
}

// The UTF-8 sequence at p (n >= 1 bytes left): its length when it is a
// valid one (no overlong form, no surrogate, nothing above U+10FFFF; RFC
// 3629), otherwise 0, with *prefix (when non-null) set to the bytes that
// began it validly before it broke off (at least 1): the piece a reader
// replaces as one fault.
inline size_t utf8Sequence(const unsigned char* p, size_t n, size_t* prefix = nullptr) {
    if (prefix != nullptr) *prefix = 1;
    unsigned char c = p[0];
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (n < 2 || p[1] < lo || p[1] > hi) return 0;
    size_t good = 2;
    while (good < len && good < n && (p[good] & 0xC0) == 0x80) ++good;
    if (good == len) return len;
    if (prefix != nullptr) *prefix = good;
    return 0;
}

// The one clock for limits and deadlines: milliseconds of CLOCK_MONOTONIC,
// which no change of the wall clock moves.
inline long long monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace vz
