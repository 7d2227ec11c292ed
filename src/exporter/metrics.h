// The exporter's own metrics, served at /metrics: process figures, scrapes
// by module and result, kept sessions, TLS handshakes and the durations of
// transactions with agents.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "exporter/exposition.h"

namespace vzexp {

class SessionPool;

class ExporterMetrics {
public:
    ExporterMetrics();
    void scrape(const std::string& module, bool success);
    void handshake() { ++handshakes_; }
    void connectFailed() { ++connectFailures_; }
    void transaction(double seconds);
    void reload(bool success);
    void refused() { ++refused_; }
    void evicted() { ++evicted_; }
    void inFlight(int delta) { inFlight_ += delta; }
    // certificates: the ends (seconds since the epoch, 0 unknown) of the
    // exporter's own certificate and of its CA's, as loaded.
    void certificates(long long clientNotAfter, long long caNotAfter) {
        clientNotAfter_ = clientNotAfter;
        caNotAfter_ = caNotAfter;
    }
    // render: every family into out; sessionsOpen from the pool.
    void render(Exposition& out, long long sessionsOpen) const;

    // Upper bounds of the transaction histogram's buckets, in seconds.
    static constexpr std::array<double, 11> kBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                        0.05,   0.1,   0.25,   1,     5};

private:
    mutable std::mutex lock_;
    std::map<std::pair<std::string, std::string>, unsigned long long> scrapes_;
    std::array<unsigned long long, kBuckets.size()> bucketCounts_{};
    unsigned long long transactions_ = 0;
    double transactionSeconds_ = 0;
    std::atomic<unsigned long long> handshakes_{0}, connectFailures_{0};
    std::atomic<unsigned long long> reloads_{0};
    std::atomic<unsigned long long> refused_{0}, evicted_{0};
    std::atomic<long long> inFlight_{0};
    std::atomic<int> lastReloadOk_{1};
    std::atomic<long long> clientNotAfter_{0}, caNotAfter_{0};
    double startTime_ = 0;
};

// processFigures: the process_* families of the Prometheus client libraries,
// read from /proc.
void processFigures(Exposition& out, double startTime);

}  // namespace vzexp
