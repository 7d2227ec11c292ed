// The HTTPS side's certificate and key, taken from their files for each new
// connection: files changed on disk are read again (looked at once a second
// at most), so that a renewed certificate takes effect without a restart.
#pragma once

#include <string>

namespace vzexp {

// tlsFilesLoad: reads certFile (the certificate, then its chain) and keyFile
// (PEM) and makes them the process's HTTPS identity; false with error
// holding one line when they cannot be used (the identity stays as it was).
bool tlsFilesLoad(const std::string& certFile, const std::string& keyFile, std::string& error);

// tlsFilesCallback: a gnutls_certificate_retrieve_function2 for
// libmicrohttpd's MHD_OPTION_HTTPS_CERT_CALLBACK, giving the identity of
// tlsFilesLoad, read again first when either file changed on disk and the
// new pair is sound (logged either way; a bad pair leaves the old one).
void* tlsFilesCallback();

}  // namespace vzexp
