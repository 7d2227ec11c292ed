#include "exporter/server.h"

#include <errno.h>
#include <limits.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "exporter/cert_expiry.h"
#include "exporter/gzip.h"
#include "exporter/log.h"
#include "exporter/loop_exchange.h"
#include "exporter/probe_query.h"
#include "exporter/scrape.h"
#include "exporter/yaml_file.h"
#include "internal/util.h"
#include "ssl/ssl_utils.h"

namespace vzexp {

namespace {

constexpr long long kDefaultScrapeMs = 10000;
constexpr long long kSmallestScrapeMs = 100;

void plain(HttpResponse& res, int status, const std::string& line) {
    res.status = status;
    res.contentType = "text/plain; charset=utf-8";
    res.body = line + "\n";
}

// tellStory: the answer to /probe?...&debug=true: the probe's steps, then
// the metrics it gives without debug.
void tellStory(const ProbeTrace& trace, const Exposition& out, HttpResponse& res) {
    res.contentType = "text/plain; charset=utf-8";
    res.body.clear();
    for (const std::string& line : trace.lines()) res.body += line + "\n";
    res.body += "\nThe metrics of this probe:\n\n" + out.text();
}

std::string html(std::string_view raw) {
    std::string out;
    for (char c : validUtf8(raw)) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

}  // namespace

long long scrapeBudgetMs(const std::string& timeoutHeader, long long smallestModuleTimeoutMs,
                         long long offsetMs) {
    long long budget = smallestModuleTimeoutMs > 0 ? smallestModuleTimeoutMs : 0;
    if (!timeoutHeader.empty()) {
        char* end = nullptr;
        errno = 0;
        double seconds = strtod(timeoutHeader.c_str(), &end);
        if (errno == 0 && end != timeoutHeader.c_str() && *end == '\0' && seconds > 0 &&
            seconds < 1e6) {
            // Never 0, which would read as "no budget given" below.
            long long fromHeader =
                std::max(static_cast<long long>(seconds * 1000) - offsetMs, kSmallestScrapeMs);
            if (budget == 0 || fromHeader < budget) budget = fromHeader;
        }
    }
    if (budget == 0) budget = kDefaultScrapeMs;
    return std::max(budget, kSmallestScrapeMs);
}

Exporter::Exporter(const Flags& flags, std::vector<std::string> configPaths, std::string startDir)
    : flags_(flags), configPaths_(std::move(configPaths)), startDir_(std::move(startDir)) {
    for (const std::string& p : configPaths_) configPath_ += (configPath_.empty() ? "" : ",") + p;
    pool_.setMax(flags_.sessionMax, [this] { metrics_.evicted(); });
    loops_ = std::make_unique<ScrapeLoops>(ScrapeLoops::defaultThreads());
    // Two checks run at once (BasicAuth); the others wait their turn here.
    door_ = std::make_unique<WorkerPool>(BasicAuth::kChecksAtOnce + 2);
    if (!flags_.webConfigFile.empty())
        webConfigPath_ = yamlfile::pathFrom(startDir_, flags_.webConfigFile);
}

std::shared_ptr<const WebConfig> Exporter::webConfig() const {
    std::lock_guard<std::mutex> c(configLock_);
    return web_;
}

Exporter::~Exporter() {
    // The door's and the scrapes' threads first: nothing then uses the
    // sessions.
    door_.reset();
    loops_.reset();
    pool_.closeAll();
}

// Two contexts hold the same credentials when they present the same
// certificate and trust the same CAs.
static bool sameCredentials(SSL_CTX* a, SSL_CTX* b) {
    if (a == nullptr || b == nullptr) return false;
    X509* certA = SSL_CTX_get0_certificate(a);
    X509* certB = SSL_CTX_get0_certificate(b);
    if (certA == nullptr || certB == nullptr || X509_cmp(certA, certB) != 0) return false;
    STACK_OF(X509_OBJECT)* trustA = X509_STORE_get0_objects(SSL_CTX_get_cert_store(a));
    STACK_OF(X509_OBJECT)* trustB = X509_STORE_get0_objects(SSL_CTX_get_cert_store(b));
    int n = sk_X509_OBJECT_num(trustA);
    if (n != sk_X509_OBJECT_num(trustB)) return false;
    for (int i = 0; i < n; ++i) {
        X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(trustA, i));
        X509* y = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(trustB, i));
        if ((x == nullptr) != (y == nullptr) || (x != nullptr && X509_cmp(x, y) != 0)) return false;
    }
    return true;
}

bool Exporter::setUpCredentials(const std::string& dir, std::shared_ptr<SSL_CTX>& made,
                                std::string& error) {
    // The key files are named relative to the working directory, as
    // voduzazed keeps them: the credentials folder becomes this process's.
    // Scrapes in flight use neither the folder nor the TLS layer's
    // process-wide context, which the set-up replaces: each connect has the
    // context it took from the pool.
    char previous[PATH_MAX];
    if (getcwd(previous, sizeof previous) == nullptr) previous[0] = '\0';
    if (chdir(dir.c_str()) != 0) {
        error = "cannot use the credentials folder " + dir + ": " + strerror(errno);
        return false;
    }
    if (setup_credentials() < 0 || ctx == nullptr) {
        if (previous[0] != '\0' && chdir(previous) != 0) {
            // Stays in the new folder; the context in use needs no file.
        }
        error = "no usable credentials in " + dir + " (the lines before say why)";
        return false;
    }
    SSL_CTX_up_ref(ctx);
    made = std::shared_ptr<SSL_CTX>(ctx, SSL_CTX_free);
    long long caEnd = 0;
    std::string ignored;
    checkCaFile(dir + "/lanternfield.pem", caEnd, ignored);
    metrics_.certificates(ownNotAfter(ctx), caEnd);
    return true;
}

bool Exporter::load(std::string& error) {
    std::lock_guard<std::mutex> g(reloadLock_);
    auto fresh = std::make_shared<Config>();
    if (!loadConfigs(configPaths_, flags_.expandEnv, *fresh, error)) return false;
    std::shared_ptr<WebConfig> web;
    if (!webConfigPath_.empty()) {
        web = std::make_shared<WebConfig>();
        if (!loadWebConfig(webConfigPath_, *web, error)) return false;
        // Users change on reload; the certificate and key files are read
        // again by the HTTP side when they change on disk. The rest of the
        // TLS side (other files named, the client CA, the choices) is set
        // when the exporter starts.
        std::shared_ptr<const WebConfig> old = webConfig();
        if (old && (old->certFile != web->certFile || old->keyFile != web->keyFile ||
                    old->clientCaPem != web->clientCaPem || old->tls != web->tls ||
                    old->priorities != web->priorities))
            logLine(LogLevel::warn,
                    "the web configuration's TLS settings changed; they take effect when the "
                    "exporter starts again (a certificate or key changed in its file takes "
                    "effect by itself)",
                    {{"file", webConfigPath_}});
        if (!web->tls && !web->users.empty() && !old)
            logLine(LogLevel::warn,
                    "basic authentication without TLS: passwords cross the network readable",
                    {{"file", webConfigPath_}});
    }
    // Each named auth's context first: the default's set-up, last, leaves
    // the working directory where it has always been.
    struct AuthMade {
        const Auth* auth;
        std::string dir;
        std::shared_ptr<SSL_CTX> ctx;
    };
    // The flag wins; a folder in the file is taken from the file's folder.
    // An auth's relative folder is taken from this one: the folder the
    // exporter may write in, where each auth's key is made.
    std::string dir = !flags_.credentials.empty()
                          ? yamlfile::pathFrom(startDir_, flags_.credentials)
                      : !fresh->credentials.empty()
                          ? yamlfile::pathFrom(fresh->credentialsFolder, fresh->credentials)
                          : startDir_;
    std::vector<AuthMade> authsMade;
    for (const auto& [name, auth] : fresh->auths) {
        AuthMade a{&auth, yamlfile::pathFrom(dir, auth.credentials), {}};
        if (!setUpCredentials(a.dir, a.ctx, error)) {
            error = "auths." + name + ": " + error;
            if (!credentialsDir_.empty() && chdir(credentialsDir_.c_str()) != 0) {
                // Stays where it is; every context in use needs no file.
            }
            return false;
        }
        authsMade.push_back(std::move(a));
    }
    std::shared_ptr<SSL_CTX> made;
    if (!setUpCredentials(dir, made, error)) return false;
    // Sessions made with other credentials (another folder, or the files
    // in it changed) are not kept, those in use included.
    const bool changed =
        !credentialsDir_.empty() &&
        (dir != credentialsDir_ || !sameCredentials(pool_.tls().ctx.get(), made.get()));
    int closed = pool_.setTls(std::move(made), changed);
    if (changed)
        logLine(LogLevel::info, "credentials changed; sessions made with the old ones are closed",
                {{"folder", dir}, {"closed", std::to_string(closed)}});
    credentialsDir_ = dir;
    // Sessions of a user that no module names any more are closed; every
    // other one is kept across the reload.
    std::set<std::string> users;
    for (const auto& [name, m] : fresh->modules) users.insert(m.user);
    pool_.closeUnusedUsers(users);
    std::map<std::string, AuthPool> authPools;
    {
        std::lock_guard<std::mutex> c(configLock_);
        authPools = auths_;
    }
    std::map<std::string, AuthPool> nowPools;
    for (AuthMade& a : authsMade) {
        auto old = authPools.find(a.auth->name);
        AuthPool p;
        p.dir = a.dir;
        bool changedHere = false;
        if (old != authPools.end()) {
            p.pool = old->second.pool;
            changedHere =
                old->second.dir != a.dir || !sameCredentials(p.pool->tls().ctx.get(), a.ctx.get());
        } else {
            p.pool = std::make_shared<SessionPool>();
            p.pool->setMax(flags_.sessionMax, [this] { metrics_.evicted(); });
        }
        p.pool->setTls(std::move(a.ctx), changedHere);
        p.pool->closeUnusedUsers(a.auth->user.empty() ? users
                                                      : std::set<std::string>{a.auth->user});
        nowPools[a.auth->name] = std::move(p);
    }
    std::lock_guard<std::mutex> c(configLock_);
    // An auth no longer named goes with its last user.
    auths_ = std::move(nowPools);
    config_ = std::move(fresh);
    if (web) web_ = std::move(web);
    return true;
}

bool Exporter::reload(std::string& error) {
    bool ok = load(error);
    metrics_.reload(ok);
    if (ok) {
        logLine(LogLevel::info, "configuration reloaded", {{"file", configPath_}});
    } else {
        logLine(LogLevel::error, "reload refused; the configuration in use stays",
                {{"err", error}});
    }
    return ok;
}

std::vector<std::shared_ptr<SessionPool>> Exporter::authPools() const {
    std::vector<std::shared_ptr<SessionPool>> out;
    std::lock_guard<std::mutex> c(configLock_);
    for (const auto& [name, a] : auths_) out.push_back(a.pool);
    return out;
}

void Exporter::closeAllSessions() {
    pool_.closeAll();
    for (const auto& p : authPools()) p->closeAll();
}

void Exporter::closeIdleSessions() {
    int n = pool_.closeIdle(vz::monotonicMs(), flags_.sessionIdleMs);
    for (const auto& p : authPools()) n += p->closeIdle(vz::monotonicMs(), flags_.sessionIdleMs);
    if (n > 0) logLine(LogLevel::debug, "closed idle sessions", {{"count", std::to_string(n)}});
}

void Exporter::watchClients() {
    std::lock_guard<std::mutex> g(watchLock_);
    for (ClientWatch* w : watched_) w->breakOff();
}

void Exporter::breakOffScrapes() {
    stopping_ = true;
    watchClients();
}

// Every endpoint is behind the same door: with users configured, a request
// without the right Basic credentials gets 401 and nothing else; one whose
// password could not be checked in time (too many new ones at once) gets 503.
bool Exporter::admitted(const HttpRequest& req, HttpResponse& res) {
    std::shared_ptr<const WebConfig> web = webConfig();
    if (!web || web->users.empty()) return true;
    BasicAuth::Verdict v = req.authGiven ? auth_.check(web->users, req.authUser, req.authPassword)
                                         : BasicAuth::Verdict::fail;
    if (v == BasicAuth::Verdict::pass) return true;
    if (v == BasicAuth::Verdict::busy) {
        logLine(LogLevel::warn, "too many password checks at once; request refused",
                {{"user", validUtf8(req.authUser)}, {"path", validUtf8(req.path)}});
        res.headers.emplace_back("Retry-After", "1");
        plain(res, 503, "too many password checks at once");
        return false;
    }
    if (req.authGiven)
        logLine(LogLevel::warn, "authentication failed",
                {{"user", validUtf8(req.authUser)}, {"path", validUtf8(req.path)}});
    res.headers.emplace_back("WWW-Authenticate", "Basic realm=\"voduzazed-exporter\"");
    plain(res, 401, "unauthorized");
    return false;
}

void Exporter::handle(const HttpRequest& req, HttpResponse& res) {
    // http_server_config.headers go with every answer, refusals included.
    if (std::shared_ptr<const WebConfig> web = webConfig())
        res.headers.insert(res.headers.end(), web->headers.begin(), web->headers.end());
    const bool read = req.method == "GET" || req.method == "HEAD";
    if (req.path == "/probe" && read) {
        // Counted before it starts, and before its password is checked: the
        // limit bounds the probes waiting at the door too. Counted at once,
        // so that no two requests both take the last slot.
        if (++inFlight_ > flags_.webMaxRequests) {
            --inFlight_;
            metrics_.refused();
            res.headers.emplace_back("Retry-After", "1");
            return plain(res, 503,
                         "too many scrapes at once: " + std::to_string(flags_.webMaxRequests) +
                             " in flight (--web.max-requests)");
        }
        metrics_.inFlight(1);
    }
    const bool probing = req.path == "/probe" && read;
    auto leave = [this, probing] {
        if (!probing) return;
        metrics_.inFlight(-1);
        --inFlight_;
    };
    if (!req.defer) {
        // Answered on this thread: a caller that cannot wait otherwise.
        if (admitted(req, res)) {
            if (probing) {
                ProbePlan plan;
                if (planProbe(req, res, plan)) runProbe(plan, false, res);
                if (res.status == 200) gzipIfAccepted(req, res);
            } else {
                serve(req, res);
            }
        }
        return leave();
    }
    if (needsCheck(req)) {
        // The password's check may take a while, or wait its turn: on a
        // thread of the door's, the request waiting suspended meanwhile.
        HttpLater later = req.defer();
        HttpRequest asked = req;
        asked.defer = nullptr;
        door_->post([this, asked, later, leave, probing] {
            HttpResponse page;
            if (!admitted(asked, page)) {
                leave();
                return later(std::move(page));
            }
            if (probing) return probeLater(asked, later);
            serve(asked, page);
            later(std::move(page));
        });
        return;
    }
    if (!admitted(req, res)) return leave();
    if (!probing) return serve(req, res);
    // The scrape runs on a loop, the request waits suspended for its page:
    // neither costs a thread while the agent is waited for.
    probeLater(req, req.defer());
}

bool Exporter::needsCheck(const HttpRequest& req) {
    std::shared_ptr<const WebConfig> web = webConfig();
    if (!web || web->users.empty() || !req.authGiven) return false;
    BasicAuth::Verdict v;
    return !auth_.settled(web->users, req.authUser, req.authPassword, v);
}

void Exporter::probeLater(const HttpRequest& req, std::function<void(HttpResponse)> later) {
    HttpRequest asked;
    asked.method = req.method;
    asked.gzip = req.gzip;
    auto done = [this, later, asked](HttpResponse page) {
        if (page.status == 200) gzipIfAccepted(asked, page);
        metrics_.inFlight(-1);
        --inFlight_;
        later(std::move(page));
    };
    auto plan = std::make_shared<ProbePlan>();
    HttpResponse refused;
    if (!planProbe(req, refused, *plan)) return done(std::move(refused));
    if (!loops_->start([this, plan, done] {
            HttpResponse page;
            runProbe(*plan, true, page);
            done(std::move(page));
        })) {
        HttpResponse page;
        plain(page, 503, "no memory for another scrape now");
        done(std::move(page));
    }
}

void Exporter::serve(const HttpRequest& req, HttpResponse& res) {
    const bool read = req.method == "GET" || req.method == "HEAD";
    if (req.path == "/-/reload") {
        if (req.method != "POST" && req.method != "PUT") {
            res.headers.emplace_back("Allow", "POST");
            return plain(res, 405, "reload with POST");
        }
        std::string error;
        if (reload(error)) return plain(res, 200, "Reloaded.");
        return plain(res, 500, "failed to reload config: " + error);
    }
    if (!read) {
        res.headers.emplace_back("Allow", "GET, HEAD");
        return plain(res, 405, "method " + req.method + " not allowed on " + req.path);
    }
    if (req.path == flags_.telemetryPath) {
        Exposition out;
        metrics_.render(out, pool_.open());
        out.family("voduzazed_exporter_answer_bytes_held",
                   "Bytes of agents' answers that scrapes hold now.", "gauge");
        out.sample("voduzazed_exporter_answer_bytes_held", {}, std::to_string(answers_.held()));
        out.family("voduzazed_exporter_answer_bytes_limit",
                   "The most bytes of answers that scrapes may hold at once "
                   "(--scrape.max-answer-bytes).",
                   "gauge");
        out.sample("voduzazed_exporter_answer_bytes_limit", {}, std::to_string(answers_.limit()));
        out.family("voduzazed_exporter_auth_sessions",
                   "Kept sessions with agents open now, by auth (default: without auth=).",
                   "gauge");
        out.family("voduzazed_exporter_auth_handshakes_total",
                   "TLS handshakes with agents, by auth (default: without auth=).", "counter");
        std::vector<std::pair<std::string, std::shared_ptr<SessionPool>>> pools;
        {
            std::lock_guard<std::mutex> c(configLock_);
            for (const auto& [name, a] : auths_) pools.emplace_back(name, a.pool);
        }
        out.sample("voduzazed_exporter_auth_sessions", {{"auth", "default"}},
                   std::to_string(pool_.open()));
        out.sample("voduzazed_exporter_auth_handshakes_total", {{"auth", "default"}},
                   std::to_string(pool_.handshakes()));
        for (const auto& [name, p] : pools) {
            out.sample("voduzazed_exporter_auth_sessions", {{"auth", name}},
                       std::to_string(p->open()));
            out.sample("voduzazed_exporter_auth_handshakes_total", {{"auth", name}},
                       std::to_string(p->handshakes()));
        }
        res.contentType = "text/plain; version=0.0.4; charset=utf-8";
        res.body = out.text();
        return gzipIfAccepted(req, res);
    }
    if (req.path == "/-/healthy") return plain(res, 200, "Healthy.");
    if (req.path == "/-/ready") {
        std::lock_guard<std::mutex> c(configLock_);
        return config_ ? plain(res, 200, "Ready.") : plain(res, 503, "Not ready.");
    }
    if (req.path == "/") return landing(res);
    plain(res, 404, "not found: " + req.path);
}

void Exporter::landing(HttpResponse& res) {
    std::shared_ptr<const Config> config;
    {
        std::lock_guard<std::mutex> c(configLock_);
        config = config_;
    }
    std::string options;
    if (config)
        for (const auto& [name, m] : config->modules)
            options += "<option value=\"" + html(name) + "\">" + html(name) + "</option>";
    res.contentType = "text/html; charset=utf-8";
    res.body =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>voduzazed-exporter</title>"
        "</head>\n<body>\n<h1>voduzazed-exporter</h1>\n"
        "<p>Prometheus exporter for ZEQ management agents.</p>\n"
        "<form action=\"/probe\" method=\"get\">\n"
        "<label>Target: <input type=\"text\" name=\"target\" placeholder=\"host:5270\"></label>\n"
        "<label>Module: <select name=\"module\">" +
        options +
        "</select></label>\n<input type=\"submit\" value=\"Probe\">\n</form>\n"
        "<p><a href=\"" +
        html(flags_.telemetryPath) + "\">Metrics of the exporter</a></p>\n" + recentProbesTable() +
        "</body></html>\n";
}

std::string Exporter::recentProbesTable() const {
    std::string rows;
    for (const RecentProbe& p : recent_.newestFirst()) {
        char took[32];
        snprintf(took, sizeof took, "%.3f s", p.seconds);
        rows += "<tr class=\"probe\"><td>" + html(p.when) + "</td><td class=\"target\">" +
                html(p.target) + "</td><td class=\"module\">" + html(p.modules) +
                "</td><td class=\"result\">" + (p.up ? "up" : "down") + "</td><td>" + took +
                "</td><td class=\"error\">" + html(p.error) +
                "</td><td><a class=\"debug\" href=\"" + html(debugPath(p)) +
                "\">debug</a></td></tr>\n";
    }
    if (rows.empty()) rows = "<tr><td colspan=\"7\">none yet</td></tr>\n";
    return "<h2>Recent probes</h2>\n<table id=\"recent-probes\" border=\"1\">\n"
           "<tr><th>Time (UTC)</th><th>Target</th><th>Module</th><th>Result</th><th>Duration</th>"
           "<th>Error</th><th>Story</th></tr>\n" +
           rows + "</table>\n";
}

bool Exporter::planProbe(const HttpRequest& req, HttpResponse& res, ProbePlan& plan) {
    std::shared_ptr<const Config> config;
    std::map<std::string, AuthPool> auths;
    {
        std::lock_guard<std::mutex> c(configLock_);
        config = config_;
        auths = auths_;
    }
    if (!config) {
        plain(res, 503, "not ready: no configuration loaded");
        return false;
    }
    ProbeQuery query;
    std::string bad;
    if (!readProbeQuery(req.query, req.queryHasNul, query, bad)) {
        plain(res, 400, bad);
        return false;
    }
    // The pool is held for the whole probe: a reload may drop the auth.
    if (!query.auth.empty()) {
        auto it = auths.find(query.auth);
        if (it == auths.end() || !config->auths.count(query.auth)) {
            plain(res, 400, "unknown auth '" + validUtf8(query.auth) + "'");
            return false;
        }
        plan.authPool = it->second.pool;
    }
    std::vector<const Module*>& modules = plan.modules;
    std::set<std::string> seen;
    for (const std::string& n : query.modules) {
        auto it = config->modules.find(n);
        if (it == config->modules.end()) {
            plain(res, 400, "unknown module '" + validUtf8(n) + "'");
            return false;
        }
        if (seen.insert(n).second) modules.push_back(&it->second);
    }
    if (modules.empty()) {
        if (config->modules.size() != 1) {
            plain(res, 400, "no module given (module=NAME)");
            return false;
        }
        modules.push_back(&config->modules.begin()->second);
    }
    // Two families of one name, or one object's series in place of
    // another's, would be no page to take.
    if (modulesClash(modules, bad)) {
        plain(res, 400, bad);
        return false;
    }
    // An auth with a user of its own speaks as that user in every module.
    if (!query.auth.empty() && !config->auths.at(query.auth).user.empty()) {
        plan.asAuthUser.reserve(modules.size());
        for (const Module*& m : modules) {
            plan.asAuthUser.push_back(*m);
            plan.asAuthUser.back().user = config->auths.at(query.auth).user;
            m = &plan.asAuthUser.back();
        }
    }
    long long smallest = 0;
    for (const Module* m : modules)
        if (m->timeoutMs > 0 && (smallest == 0 || m->timeoutMs < smallest)) smallest = m->timeoutMs;
    plan.budgetMs = scrapeBudgetMs(req.scrapeTimeoutHeader, smallest, flags_.timeoutOffsetMs);
    plan.deadline = vz::monotonicMs() + plan.budgetMs;
    // Checked before any connection: a target outside the list is never
    // reached, a name never resolved when a name entry allows it. A name
    // looked up here is looked up within the scrape's time.
    TargetDecision allowed = allowTarget(config->targets, query.host, query.port, plan.deadline);
    if (!allowed.allowed) {
        logLine(LogLevel::warn, "probe refused", {{"err", allowed.why}});
        plain(res, 403, allowed.why);
        return false;
    }
    plan.target = ProbeTarget{allowed.connectHost, query.port, validUtf8(query.target)};
    plan.clientFd = req.clientFd;
    plan.debug = query.debug;
    plan.auth = validUtf8(query.auth);
    plan.config = std::move(config);
    return true;
}

void Exporter::runProbe(const ProbePlan& plan, bool onLoop, HttpResponse& res) {
    const ProbeTarget& target = plan.target;
    const long long startMs = vz::monotonicMs();
    ProbeTrace trace(startMs);
    ScrapeEnv env{plan.authPool != nullptr ? *plan.authPool : pool_, metrics_, &answers_,
                  plan.debug ? &trace : nullptr, plan.budgetMs};
    Exposition out;
    std::vector<std::string> errors;
    ClientWatch watch;
    watch.clientFd = plan.clientFd;
    watch.stopping = &stopping_;
    {
        std::lock_guard<std::mutex> g(watchLock_);
        watched_.insert(&watch);
    }
    bool up;
    if (onLoop) {
        // Counted from here, as where it runs on the HTTP thread: the moment
        // the scrape waited for its loop is not taken from its time.
        const long long deadline = vz::monotonicMs() + plan.budgetMs;
        LoopExchange ex(*fiberwait::loop(), env.pool, target, watch, env.answers);
        up = probeWith(ex, metrics_, target, plan.modules, deadline, watch, out, errors,
                       env.trace, env.limitMs);
    } else {
        up = vzexp::probe(env, target, plan.modules, plan.deadline, watch, out, errors);
    }
    {
        std::lock_guard<std::mutex> g(watchLock_);
        watched_.erase(&watch);
    }
    std::string modulesText;
    for (const Module* m : plan.modules)
        modulesText += (modulesText.empty() ? "" : ",") + m->name;
    recent_.add({"", target.shown, modulesText, plan.auth, up,
                 (vz::monotonicMs() - startMs) / 1000.0,
                 errors.empty() ? std::string() : errors.front()});
    if (!up) {
        for (const std::string& e : errors)
            logLine(LogLevel::warn, "scrape failed",
                    {{"target", target.shown}, {"module", modulesText}, {"err", e}});
    }
    if (plan.debug) return tellStory(trace, out, res);
    res.contentType = "text/plain; version=0.0.4; charset=utf-8";
    res.body = out.text();
}

}  // namespace vzexp
