/*
 * Keeps the exporter's own counters and renders them, after the process figures, in the Prometheus
 * text form. Counters bumped from many threads are atomics. Scrape counts and the transaction
 * histogram share one mutex, taken both when they are updated and in render, so one rendering
 * shows buckets, sum and count from the same moment. render writes the process_* families read
 * from /proc and getrusage first, then build info, certificate ends, the locked scrape and
 * histogram samples, and then the atomic gauges and counters.
 */
#include "exporter/metrics.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#ifndef VODUZAZED_VERSION
// Gives build_info a version label when the build defines none.
#define VODUZAZED_VERSION "unknown"
#endif

namespace vzexp {

namespace {

std::string num(unsigned long long v) {
    return std::to_string(v);
}

// The process's start in seconds since the epoch: its start in clock ticks
// after boot (/proc/self/stat, field 22) plus the boot time (/proc/stat).
double processStartTime() {
    // Stays 0 when /proc/stat cannot be read or has no btime line; the result is then seconds
    // since boot.
    double bootTime = 0;
    if (FILE* f = fopen("/proc/stat", "r")) {
        char line[256];
        while (fgets(line, sizeof line, f))
            if (strncmp(line, "btime ", 6) == 0) bootTime = strtod(line + 6, nullptr);
        fclose(f);
    }
    char buf[1024];
    FILE* f = fopen("/proc/self/stat", "r");
    if (f == nullptr) return 0;
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    // Fields after the command name, which is in brackets and may hold blanks.
    const char* p = strrchr(buf, ')');
    if (p == nullptr) return 0;
    unsigned long long startTicks = 0;
    // The closing bracket ends field 2; each blank passed moves to the next field, so in ") S 1
    // ..." the first blank leads to field 3, and the number after the blank that starts field 22
    // is the start in ticks.
    int field = 2;
    for (const char* q = p + 1; *q; ++q)
        if (*q == ' ' && ++field == 22) {
            startTicks = strtoull(q + 1, nullptr, 10);
            break;
        }
    // Ticks become seconds through the clock-tick rate: 250000 ticks at 100 per second is 2500
    // seconds after boot.
    return bootTime + static_cast<double>(startTicks) / sysconf(_SC_CLK_TCK);
}

}  // namespace

// The start time is read once, when the object is built.
ExporterMetrics::ExporterMetrics() : startTime_(processStartTime()) {}

void ExporterMetrics::scrape(const std::string& module, bool success) {
    std::lock_guard<std::mutex> g(lock_);
    // Keyed by module and result text; a module's first scrape makes its entry, starting from
    // zero.
    ++scrapes_[{module, success ? "success" : "failure"}];
}

void ExporterMetrics::transaction(double seconds) {
    std::lock_guard<std::mutex> g(lock_);
    // Buckets are cumulative: every bucket whose bound is at least the duration is bumped, so
    // 0.003 s counts in 0.005 and all above; a duration over 5 s counts only in transactions_,
    // which renders as the +Inf bucket.
    for (size_t i = 0; i < kBuckets.size(); ++i)
        if (seconds <= kBuckets[i]) ++bucketCounts_[i];
    ++transactions_;
    transactionSeconds_ += seconds;
}

void ExporterMetrics::reload(bool success) {
    // Not under lock_: both are atomics, each written on its own.
    ++reloads_;
    lastReloadOk_ = success ? 1 : 0;
}

void processFigures(Exposition& out, double startTime) {
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) == 0) {
        // User and system time, each made of seconds plus microseconds, added together.
        double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
                     ru.ru_stime.tv_usec / 1e6;
        out.family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                   "counter");
        out.sample("process_cpu_seconds_total", {}, formatDouble(cpu));
    }
    long pageSize = sysconf(_SC_PAGESIZE);
    if (FILE* f = fopen("/proc/self/statm", "r")) {
        unsigned long long size = 0, resident = 0;
        // The first two statm fields are total and resident size in pages; 2000 resident pages of
        // 4096 bytes give 8192000 bytes.
        if (fscanf(f, "%llu %llu", &size, &resident) == 2) {
            out.family("process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge");
            out.sample("process_virtual_memory_bytes", {}, num(size * pageSize));
            out.family("process_resident_memory_bytes", "Resident memory size in bytes.", "gauge");
            out.sample("process_resident_memory_bytes", {}, num(resident * pageSize));
        }
        fclose(f);
    }
    if (DIR* d = opendir("/proc/self/fd")) {
        unsigned long long fds = 0;
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++fds;
        closedir(d);
        out.family("process_open_fds", "Number of open file descriptors.", "gauge");
        // Checking for zero first keeps the unsigned count from wrapping.
        out.sample("process_open_fds", {}, num(fds > 0 ? fds - 1 : 0));  // less the one reading
    }
    struct rlimit rl;
    // With no limit set, no process_max_fds family is written.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        out.family("process_max_fds", "Maximum number of open file descriptors.", "gauge");
        out.sample("process_max_fds", {}, num(rl.rlim_cur));
    }
    out.family("process_start_time_seconds",
               "Start time of the process since unix epoch in seconds.", "gauge");
    out.sample("process_start_time_seconds", {}, formatDouble(startTime));
}

void ExporterMetrics::render(Exposition& out, long long sessionsOpen) const {
    processFigures(out, startTime_);
    out.family("voduzazed_exporter_build_info", "The exporter's version; the value is always 1.",
               "gauge");
    out.sample("voduzazed_exporter_build_info", {{"version", VODUZAZED_VERSION}}, "1");

    // The family is always declared; a sample appears only for an end that is known, above 0.
    out.family("voduzazed_exporter_cert_expiry_timestamp_seconds",
               "When the exporter's client certificate and its CA's certificate end, in seconds "
               "since the epoch.",
               "gauge");
    if (clientNotAfter_ > 0)
        out.sample("voduzazed_exporter_cert_expiry_timestamp_seconds", {{"cert", "client"}},
                   std::to_string(clientNotAfter_.load()));
    if (caNotAfter_ > 0)
        out.sample("voduzazed_exporter_cert_expiry_timestamp_seconds", {{"cert", "ca"}},
                   std::to_string(caNotAfter_.load()));

    out.family("voduzazed_exporter_scrapes_total",
               "Scrapes of agents by module and result (success: the agent answered every "
               "request).",
               "counter");
    out.family("voduzazed_exporter_transaction_duration_seconds",
               "Duration of request and answer exchanges with agents.", "histogram");
    {
        // One lock covers scrapes and the histogram, so the buckets, _sum and _count agree with
        // one another.
        std::lock_guard<std::mutex> g(lock_);
        for (const auto& [k, n] : scrapes_)
            out.sample("voduzazed_exporter_scrapes_total",
                       {{"module", k.first}, {"result", k.second}}, num(n));
        const std::string h = "voduzazed_exporter_transaction_duration_seconds";
        // Bucket samples are grouped under the family name h but written as h_bucket with an le
        // label holding the bound.
        for (size_t i = 0; i < kBuckets.size(); ++i)
            out.sample(h, h + "_bucket", {{"le", formatDouble(kBuckets[i])}},
                       num(bucketCounts_[i]));
        // The +Inf bucket equals the count, since every transaction falls within it.
        out.sample(h, h + "_bucket", {{"le", "+Inf"}}, num(transactions_));
        out.sample(h, h + "_sum", {}, formatDouble(transactionSeconds_));
        out.sample(h, h + "_count", {}, num(transactions_));
    }
    out.family("voduzazed_exporter_sessions_open", "TLS sessions with agents kept open now.",
               "gauge");
    // The open-session count comes from the caller, not from this object.
    out.sample("voduzazed_exporter_sessions_open", {}, std::to_string(sessionsOpen));
    out.family("voduzazed_exporter_sessions_evicted_total",
               "Idle sessions closed to keep within --session.max.", "counter");
    // The atomic counters are read without lock_, each on its own.
    out.sample("voduzazed_exporter_sessions_evicted_total", {}, num(evicted_.load()));
    out.family("voduzazed_exporter_scrapes_in_flight", "Probes being answered now.", "gauge");
    out.sample("voduzazed_exporter_scrapes_in_flight", {}, std::to_string(inFlight_.load()));
    out.family("voduzazed_exporter_requests_refused_total",
               "Probes answered 503 because --web.max-requests were in flight.", "counter");
    out.sample("voduzazed_exporter_requests_refused_total", {}, num(refused_.load()));
    out.family("voduzazed_exporter_tls_handshakes_total",
               "TLS sessions opened with agents (each one full handshake).", "counter");
    out.sample("voduzazed_exporter_tls_handshakes_total", {}, num(handshakes_.load()));
    out.family("voduzazed_exporter_connect_failures_total",
               "Attempts to open a session with an agent that failed.", "counter");
    out.sample("voduzazed_exporter_connect_failures_total", {}, num(connectFailures_.load()));
    out.family("voduzazed_exporter_config_reloads_total",
               "Reloads of the configuration asked for (SIGHUP or /-/reload).", "counter");
    out.sample("voduzazed_exporter_config_reloads_total", {}, num(reloads_.load()));
    out.family("voduzazed_exporter_config_last_reload_successful",
               "1 when the last reload took effect (or none was asked for), else 0.", "gauge");
    out.sample("voduzazed_exporter_config_last_reload_successful", {},
               std::to_string(lastReloadOk_.load()));
}

}  // namespace vzexp
