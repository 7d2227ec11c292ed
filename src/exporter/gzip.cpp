/*
 * Decides from an Accept-Encoding value whether gzip may be sent, and compresses a page body in
 * one zlib deflate pass. acceptsGzip splits the value at commas, then each item at semicolons,
 * keeping the highest weight seen for gzip or x-gzip and for "*". gzipIfAccepted uses the
 * request's gzip flag, which the HTTP server sets from acceptsGzip, and keeps the plain body when
 * compression fails.
 */
#include "exporter/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace vzexp {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool sameWord(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The weight of "q=..." as RFC 9110 writes it: 0 to 1, at most three
// decimals. Anything else reads as -1.
double weight(std::string_view q) {
    if (q.empty() || (q[0] != '0' && q[0] != '1')) return -1;
    // Past the first digit only "." and up to three decimals may follow: "0.1234" is 6 long and is
    // refused.
    if (q.size() > 1 && (q[1] != '.' || q.size() > 5)) return -1;
    // After a leading 1 every decimal must be 0, so "1.000" reads as 1 but "1.5" reads as -1.
    for (size_t i = 2; i < q.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(q[i])) || (q[0] == '1' && q[i] != '0'))
            return -1;
    return std::strtod(std::string(q).c_str(), nullptr);
}

}  // namespace

bool acceptsGzip(std::string_view value) {
    double gzip = -1, star = -1;  // -1: not named
    while (!value.empty()) {
        size_t comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        size_t semi = item.find(';');
        std::string_view name = trim(item.substr(0, semi));
        double q = 1;
        while (semi != std::string_view::npos) {
            std::string_view rest = item.substr(semi + 1);
            semi = rest.find(';');
            std::string_view param = trim(rest.substr(0, semi));
            if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
                q = weight(trim(param.substr(2)));
                // A malformed weight refuses that coding rather than being skipped.
                if (q < 0) q = 0;
            }
        }
        if (sameWord(name, "gzip") || sameWord(name, "x-gzip"))
            gzip = std::max(gzip, q);
        else if (name == "*")
            star = std::max(star, q);
    }
    // A named gzip decides alone: "gzip;q=0, *" is false. "*" counts only when gzip is not named.
    return gzip >= 0 ? gzip > 0 : star > 0;
}

bool gzipText(std::string_view text, std::string& out) {
    // Keeps the size and its bound within zlib's 32-bit avail counts.
    if (text.size() > (1u << 30)) return false;  // zlib counts in 32 bits
    z_stream z{};
    // 15 + 16: the gzip wrapper rather than zlib's own. Level 1: a page is
    // text, and most of the gain comes at the fastest level.
    if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    // deflateBound is large enough that one Z_FINISH call can end the stream.
    out.resize(deflateBound(&z, static_cast<uLong>(text.size())));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return rc == Z_STREAM_END;
}

void gzipIfAccepted(const HttpRequest& req, HttpResponse& res) {
    // Added even when the body stays plain, since the answer depends on this header either way.
    res.headers.emplace_back("Vary", "Accept-Encoding");
    if (!req.gzip) return;
    std::string packed;
    if (!gzipText(res.body, packed)) return;
    res.body = std::move(packed);
    res.headers.emplace_back("Content-Encoding", "gzip");
}

}  // namespace vzexp
