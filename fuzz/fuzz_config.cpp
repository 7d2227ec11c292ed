// The exporter's two configuration readers on the same input: the
// configuration file (modules, credentials, allowed targets) and the web
// configuration file (TLS files, basic authentication users). Neither may
// crash, hang or leak; an error is one line naming the file; what they
// accept holds what they promise.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "exporter/allowed_targets.h"
#include "exporter/config.h"
#include "exporter/exposition.h"
#include "exporter/web_config.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

// A name as a one-line message shows it.
static std::string shown(const std::string& name) {
    std::string out = vzexp::validUtf8(name);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

static void checkError(const std::string& error, const char* file) {
    FUZZ_CHECK(error.rfind(std::string(file) + ":", 0) == 0);
    FUZZ_CHECK(error.find('\n') == std::string::npos);
    FUZZ_CHECK(error.find('\0') == std::string::npos);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    vzexp::Config config;
    std::string error;
    if (vzexp::parseConfig(text, "fuzz.yml", config, error)) {
        FUZZ_CHECK(!config.modules.empty());
        for (const auto& [name, m] : config.modules) {
            FUZZ_CHECK(!name.empty());
            FUZZ_CHECK(!m.user.empty() && m.user.size() <= 15);
            FUZZ_CHECK(m.timeoutMs >= 0);
            // A module agrees with itself; with another, a refusal is one
            // line naming both.
            std::string why;
            FUZZ_CHECK(!vzexp::modulesClash({&m, &m}, why));
            for (const auto& [other, o] : config.modules)
                if (vzexp::modulesClash({&m, &o}, why))
                    FUZZ_CHECK(
                        why.rfind("modules '" + shown(name) + "' and '" + shown(other) + "' ", 0) ==
                            0 &&
                        why.find('\n') == std::string::npos);
        }
        for (const vzexp::AllowedTarget& t : config.targets) {
            // An entry reads the same again from its own text.
            vzexp::AllowedTarget again;
            std::string why;
            FUZZ_CHECK(vzexp::parseAllowedTarget(t.text, again, why));
            FUZZ_CHECK(again.isName == t.isName && again.name == t.name && again.port == t.port &&
                       again.prefix == t.prefix && again.family == t.family);
            FUZZ_CHECK(t.port >= 0 && t.port <= 65535);
            FUZZ_CHECK(t.isName ? vzexp::targetHostProblem(t.name) == nullptr
                                : t.prefix >= 0 && t.prefix <= (t.family == AF_INET ? 32 : 128));
        }
        // The list decides without a resolver that answers: a name it does
        // not hold is refused, never allowed by accident.
        vzexp::Resolver none = [](const std::string&, std::vector<sockaddr_storage>&,
                                  std::string& why) {
            why = "no resolver here";
            return false;
        };
        for (const char* host : {"10.1.2.3", "::1", "agent1", "::ffff:10.1.2.3"}) {
            vzexp::TargetDecision d = vzexp::allowTarget(config.targets, host, 5270, none);
            FUZZ_CHECK(d.allowed ? d.connectHost == host : !d.why.empty());
        }
    } else {
        checkError(error, "fuzz.yml");
    }

    vzexp::WebConfig web;
    error.clear();
    if (vzexp::parseWebConfig(text, "web.yml", "/etc/x", web, error)) {
        FUZZ_CHECK(web.tls == !web.certFile.empty());
        FUZZ_CHECK(web.tls == !web.keyFile.empty());
        FUZZ_CHECK(!web.requireClientCert || (web.tls && !web.clientCaFile.empty()));
        FUZZ_CHECK(web.requireClientCert == !web.clientCaFile.empty());
        for (const auto& [user, hash] : web.users) {
            FUZZ_CHECK(user.find(':') == std::string::npos);
            FUZZ_CHECK(vzexp::bcryptHashProblem(hash) == nullptr);
        }
    } else {
        checkError(error, "web.yml");
    }
    return 0;
}
