// One probe: the modules asked for, run against one agent over its kept
// sessions, and the answers turned into series.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "exporter/config.h"
#include "exporter/exposition.h"
#include "zeq/zeq.h"
#include "zeq/zeq_session.h"

namespace vzexp {

class SessionPool;
class ExporterMetrics;

// Largest answer accepted from an agent. Decoded, each value takes a fixed
// record of about 6.4 KB, so this bounds the memory of one scrape to some
// hundreds of megabytes at worst.
constexpr long long kMaxMessageBytes = 4LL << 20;

// One series of a module's answer, before it goes into the exposition.
struct Series {
    std::string family, help, type;  // type "counter" or "gauge"
    Labels labels;
    std::string value;
};

// tableSeries: the series of a table's answer (one variable per row and
// column, its key the row's): each numeric column as
// zeq_MIB_OBJECT{key=ROW, LABEL=TEXT...}, each text column as
// zeq_MIB_OBJECT_info{key=ROW, ..., value=TEXT} 1. A value that does not read
// as its syntax says is left out, with a line in problems.
void tableSeries(const TableSpec& table, const zeqPdu_t& reply, std::vector<Series>& out,
                 std::vector<std::string>& problems);
// scalarSeries: the series of a get of the module's scalars, matched to the
// request by name.
void scalarSeries(const std::vector<ScalarSpec>& scalars, const zeqPdu_t& reply,
                  std::vector<Series>& out, std::vector<std::string>& problems);
// errorStatusText: "" for a reply without an error status; otherwise what it
// says ("the agent answered noSuchName for core:nosuch (variable 2)").
std::string errorStatusText(const zeqPdu_t& reply);

struct ProbeTarget {
    std::string host;  // for the resolver
    int port = 0;
    std::string shown;  // as given, for messages
};

// The HTTP client of one probe, watched while its scrape runs (see
// Exporter::watchClients): once it has gone away, or the exporter stops, the
// scrape's connect or exchange in progress is broken off through its cancel
// switch, and nothing more is asked.
struct ClientWatch {
    enum class Why { none, clientGone, stopping };

    ClientWatch() : cancel(zeqCancelNew()) {}
    ~ClientWatch() { zeqCancelFree(cancel); }
    ClientWatch(const ClientWatch&) = delete;
    ClientWatch& operator=(const ClientWatch&) = delete;

    int clientFd = -1;  // the HTTP connection; -1: nobody to watch
    // Set by the exporter when it stops: the scrape is broken off as if its
    // client had gone.
    const std::atomic<bool>* stopping = nullptr;
    // Tied to every session the scrape uses while it uses it; null when the
    // system gave no descriptor for it (the scrape then runs to its deadline).
    zeqCancel_t* const cancel;

    // goneNow: gone, or found gone now.
    bool goneNow();
    // whyGone: why the scrape was broken off, as its error says it.
    std::string whyGone() const;
    // breakOff: when the client is gone or the exporter stops, fires the
    // cancel switch.
    void breakOff();

private:
    std::atomic<Why> why_{Why::none};
};

struct ScrapeEnv {
    SessionPool& pool;
    ExporterMetrics& metrics;
};

// probe: queries the target with each module (sessions of the module's
// user), until deadlineMs (vz::monotonicMs() time base) at most; stops early
// when the client of watch goes away. Writes every series, zeq_up,
// zeq_scrape_duration_seconds and zeq_agent_info into out, and the reason of
// a failure as a comment there and into errors. True when every request of
// every module was answered.
bool probe(ScrapeEnv& env, const ProbeTarget& target, const std::vector<const Module*>& modules,
           long long deadlineMs, ClientWatch& watch, Exposition& out,
           std::vector<std::string>& errors);

}  // namespace vzexp
