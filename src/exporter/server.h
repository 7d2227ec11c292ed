// The exporter as a whole: configuration and credentials (loaded at start
// and on every reload), the kept sessions, its own metrics, and the answer
// to each HTTP request.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "exporter/answer_budget.h"
#include "exporter/config.h"
#include "exporter/flags.h"
#include "exporter/http_server.h"
#include "exporter/metrics.h"
#include "exporter/recent_probes.h"
#include "exporter/scrape.h"
#include "exporter/scrape_loops.h"
#include "exporter/sessions.h"
#include "exporter/web_config.h"

namespace vzexp {

class Exporter {
public:
    // configPaths absolute (files or globs); startDir the folder the program
    // started in (relative --credentials are taken from there).
    Exporter(const Flags& flags, std::vector<std::string> configPaths, std::string startDir);
    ~Exporter();
    // load: reads the configuration and sets up the credentials; on failure
    // the configuration and credentials in use stay as they were. True, or
    // false with error holding one line.
    bool load(std::string& error);
    // reload: load, counted in the metrics and logged.
    bool reload(std::string& error);
    void handle(const HttpRequest& req, HttpResponse& res);
    void closeIdleSessions();
    // watchClients: breaks off the exchanges of scrapes whose HTTP client has
    // gone away (called a few times a second).
    void watchClients();
    void closeAllSessions();
    // Scrapes in flight now.
    int inFlight() const { return inFlight_.load(); }
    // breakOffScrapes: every scrape in flight and every later one is broken
    // off as if its client had gone (the exporter stops).
    void breakOffScrapes();
    // webConfig: the web configuration in use; null without --web.config.file.
    std::shared_ptr<const WebConfig> webConfig() const;

    // scrapeThreads: the threads that run the scrapes of deferred probes.
    int scrapeThreads() const { return loops_->threads(); }

private:
    // What a probe asks for, read from its request before it runs.
    struct ProbePlan {
        std::shared_ptr<const Config> config;   // holds the modules
        std::shared_ptr<SessionPool> authPool;  // null: the default pool
        std::vector<Module> asAuthUser;
        std::vector<const Module*> modules;
        long long deadline = 0;
        long long budgetMs = 0;  // the scrape's time, counted again where it starts
        ProbeTarget target;
        int clientFd = -1;
        bool debug = false;  // the probe's story asked for (debug=true)
        std::string auth;    // as asked, for the recent probes' links
    };
    // planProbe: plan filled from req; false with res holding the answer
    // when the request is refused.
    bool planProbe(const HttpRequest& req, HttpResponse& res, ProbePlan& plan);
    // runProbe: the scrape of plan into res, on the calling thread or, with
    // onLoop, on the calling fiber of a scrape loop.
    void runProbe(const ProbePlan& plan, bool onLoop, HttpResponse& res);
    void landing(HttpResponse& res);
    // recentProbesTable: the landing page's table of the recent probes.
    std::string recentProbesTable() const;
    // setUpCredentials: the key files in dir made sound and a TLS context
    // of them in made; false with error holding one line.
    bool setUpCredentials(const std::string& dir, std::shared_ptr<SSL_CTX>& made,
                          std::string& error);
    bool admitted(const HttpRequest& req, HttpResponse& res);
    // needsCheck: the request's credentials need a bcrypt check (or a wait
    // for one), which must not hold an HTTP thread.
    bool needsCheck(const HttpRequest& req);
    // serve: the answer of an admitted request other than /probe.
    void serve(const HttpRequest& req, HttpResponse& res);
    // probeLater: an admitted /probe of a request whose answer is deferred
    // to later; its scrape runs on a loop. done takes the page.
    void probeLater(const HttpRequest& req, std::function<void(HttpResponse)> done);
    // authPools: the pools of the named auths now.
    std::vector<std::shared_ptr<SessionPool>> authPools() const;

    Flags flags_;
    std::vector<std::string> configPaths_;
    std::string configPath_, startDir_;  // configPath_: the files, for messages
    std::mutex reloadLock_;              // one load at a time
    mutable std::mutex configLock_;      // guards config_ (the pointer, not what it points to)
    std::shared_ptr<const Config> config_;
    std::string webConfigPath_;             // absolute; empty without the flag
    std::shared_ptr<const WebConfig> web_;  // guarded by configLock_ too
    BasicAuth auth_;
    std::string credentialsDir_;  // absolute; the working directory
    std::mutex watchLock_;        // guards watched_
    std::set<ClientWatch*> watched_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> inFlight_{0};
    SessionPool pool_;  // the default credentials'
    // The sessions of each named auth, by name, with the folder its context
    // was read from; guarded by configLock_. A probe holds the pool it uses,
    // so that a reload that drops an auth closes its sessions once no
    // scrape uses them.
    struct AuthPool {
        std::string dir;
        std::shared_ptr<SessionPool> pool;
    };
    std::map<std::string, AuthPool> auths_;
    ExporterMetrics metrics_;
    AnswerBudget answers_{flags_.maxAnswerBytesHeld};  // after flags_, which it reads
    // The most recent probes, for the landing page.
    RecentProbes recent_{20};
    // Last, so that they stop first: their work uses everything above.
    std::unique_ptr<ScrapeLoops> loops_;
    std::unique_ptr<WorkerPool> door_;  // password checks
};

// scrapeDeadlineMs: how long a scrape may take: the smallest module timeout
// and the X-Prometheus-Scrape-Timeout-Seconds header less offsetMs
// (--timeout-offset, half a second by default), 10 s when neither is given;
// never below 100 ms.
long long scrapeBudgetMs(const std::string& timeoutHeader, long long smallestModuleTimeoutMs,
                         long long offsetMs = kDefaultTimeoutOffsetMs);

}  // namespace vzexp
