// gzip for the pages: whether a request's Accept-Encoding takes it, and the
// compression itself (zlib).
#pragma once

#include <string>
#include <string_view>

#include "exporter/http_server.h"

namespace vzexp {

// acceptsGzip: true when an Accept-Encoding value accepts gzip: "gzip" (or
// "x-gzip"), or "*" when gzip is not named, with a weight above 0. Names
// are compared without regard to case; a weight that does not read as a
// number from 0 to 1 counts as 0.
bool acceptsGzip(std::string_view acceptEncoding);

// gzipText: text in the gzip format; false when zlib fails (out is then
// unspecified).
bool gzipText(std::string_view text, std::string& out);

// gzipIfAccepted: for a page that may be compressed. Adds "Vary:
// Accept-Encoding"; when the request accepts gzip and the body compresses,
// replaces the body with its gzip form and adds "Content-Encoding: gzip".
void gzipIfAccepted(const HttpRequest& req, HttpResponse& res);

}  // namespace vzexp
