// One probe: the modules asked for, run against one agent over its kept
// sessions, and the answers turned into series.
#pragma once

#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include "exporter/config.h"
#include "exporter/exposition.h"
#include "zeq/zeq.h"
#include "zeq/zeq_session.h"

namespace vzexp {

class SessionPool;
class ExporterMetrics;
class AgentExchange;

// One series of a module's answer, before it goes into the exposition.
struct Series {
    std::string family, help, type;  // type "counter" or "gauge"
    Labels labels;
    std::string value;
};

// A value of one answer, kept as text until its series is written.
struct Cell {
    std::string text;
    zeqSyntax_t syntax = nullSyntax;
    bool have = false;
};

class TableRows {
public:
    // Rows failing one of the table's filters give no series; overrides,
    // when given, shape those of the columns they name.
    TableRows(const TableSpec& table, std::vector<std::string>& problems,
              const Overrides* overrides = nullptr);
    void add(const zeqVariable_t& v);
    static int visit(void* self, const zeqVariable_t* v);
    void series(std::vector<Series>& out) const;
    size_t rows() const { return order_.size(); }
    // setLookups: the values of each of the table's lookups, in its order
    // (null: none); a row's key found there gives it that label.
    void setLookups(std::vector<const std::unordered_map<std::string, std::string>*> lookups) {
        lookups_ = std::move(lookups);
    }

private:
    const TableSpec& table_;
    std::vector<std::string>& problems_;
    const Overrides* overrides_;
    std::vector<const std::unordered_map<std::string, std::string>*> lookups_;
    std::vector<std::string> names_;  // the columns, then the labels and filters not among them
    using Row = std::vector<Cell>;    // per name
    std::vector<const std::string*> order_;  // the keys of rows_
    std::unordered_map<std::string, Row> rows_;
    const Cell* find(const Row& row, const std::string& name) const;
    bool kept(const Row& row) const;
};

// ScalarCells: the answer to a get of the module's scalars, gathered one
// variable at a time, matched to the request by name (a variable with a key
// is a row, not the scalar). series gives each scalar's series.
class ScalarCells {
public:
    explicit ScalarCells(const std::vector<ScalarSpec>& scalars,
                         const Overrides* overrides = nullptr);
    void add(const zeqVariable_t& v);
    static int visit(void* self, const zeqVariable_t* v);
    void series(std::vector<Series>& out, std::vector<std::string>& problems) const;

private:
    const std::vector<ScalarSpec>& scalars_;
    const Overrides* overrides_;
    std::vector<Cell> cells_;
};

// tableSeries / scalarSeries: the same for an answer decoded whole.
void tableSeries(const TableSpec& table, const zeqPdu_t& reply, std::vector<Series>& out,
                 std::vector<std::string>& problems, const Overrides* overrides = nullptr);
void scalarSeries(const std::vector<ScalarSpec>& scalars, const zeqPdu_t& reply,
                  std::vector<Series>& out, std::vector<std::string>& problems,
                  const Overrides* overrides = nullptr);
// errorStatusText: "" for a reply without an error status; otherwise what it
// says ("the agent answered noSuchName for core:nosuch (variable 2)"). The
// second form takes the name of the variable at the error index
// ("core:nosuch"; empty when there was none) for an answer read one variable
// at a time.
std::string errorStatusText(const zeqPdu_t& reply);
std::string errorStatusText(const zeqPdu_t& head, const std::string& variable);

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

class AnswerBudget;

// ProbeTrace: what one probe did, in order, for /probe?...&debug=true: one
// line per step, each with the time since the probe began.
class ProbeTrace {
public:
    explicit ProbeTrace(long long startMs) : startMs_(startMs) {}
    void note(const std::string& what);
    const std::vector<std::string>& lines() const { return lines_; }

private:
    long long startMs_;
    std::vector<std::string> lines_;
};

struct ScrapeEnv {
    SessionPool& pool;
    ExporterMetrics& metrics;
    AnswerBudget* answers = nullptr;  // the bound on answer bytes held at once; null: none
    ProbeTrace* trace = nullptr;      // the probe's story; null: none told
    // The scrape's time limit as the exporter decided it, for
    // zeq_scrape_timeout_seconds; -1: what is left of it when the scrape starts.
    long long limitMs = -1;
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
// probeWith: the same over ex (see exchange.h), counting into metrics; with
// trace, each step is noted there as it happens.
bool probeWith(AgentExchange& ex, ExporterMetrics& metrics, const ProbeTarget& target,
               const std::vector<const Module*>& modules, long long deadlineMs, ClientWatch& watch,
               Exposition& out, std::vector<std::string>& errors, ProbeTrace* trace = nullptr,
               long long limitMs = -1);

}  // namespace vzexp
