/*
 * Turns a /probe request into Prometheus series. probeWith runs each asked module through a
 * ModuleRun on one AgentExchange, collecting Series and problem notes, and then writes the
 * exporter's own families first, the agent's series after them, and errors and notes as comments.
 * A ModuleRun leases the session and connects when none is kept. It asks the agent's description
 * once, then each table (after that table's lookup columns, which may come from a LookupCache
 * checked against the agent's uptime), then the scalars. A broken kept session is dropped and made
 * again once. Visit feeds each decoded variable to TableRows, ScalarCells, LookupRows or InfoCells
 * unless the answer carries an error status, and variableSeries maps each cell to a counter,
 * gauge, info or enum series.
 */
#include "exporter/scrape.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <regex>
#include <unordered_map>

#include "exporter/answer_budget.h"
#include "exporter/cert_expiry.h"
#include "exporter/exchange.h"
#include "exporter/http_server.h"
#include "exporter/log.h"
#include "exporter/metrics.h"
#include "exporter/sessions.h"
#include "internal/diag.h"
#include "internal/util.h"
#include "zeq/zeq_session.h"

namespace vzexp {

namespace {

std::string syntaxName(zeqSyntax_t syntax) {
    char buf[32];
    syntaxToString(syntax, buf, sizeof buf);
    return buf;
}

// The length from zeqValueText is passed along, so the string does not end at the first NUL the
// value may hold.
std::string valueOf(const zeqVariable_t* v) {
    size_t len = 0;
    const char* text = zeqValueText(v, &len);
    return std::string(text, len);
}

// Example: mib net, object ifSpeed and key 3 give "net:ifSpeed,3"; an empty key adds nothing.
std::string nameOf(const zeqVariable_t& v) {
    std::string name = std::string(v.varName.mibName) + ":" + v.varName.objName;
    if (v.varName.key[0]) name += std::string(",") + v.varName.key;
    return name;
}

// dateText: seconds since the epoch as 2027-01-31T12:00:00Z; "unknown" for 0.
std::string dateText(long long t) {
    // Zero stands for an end not learnt, which is why certNotAfter starts at 0.
    if (t <= 0) return "unknown";
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    char buf[32];
    if (gmtime_r(&tt, &tm) == nullptr || strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
        return "unknown";
    return buf;
}

// listed: the names of a get as the story tells them (core:sysDescr, ...).
std::string listed(const VariableNames& names) {
    std::string out;
    // Example: {{core, sysDescr}, {core, zivuVersion}} gives "core:sysDescr, core:zivuVersion".
    for (const auto& [mib, object] : names) out += (out.empty() ? "" : ", ") + mib + ":" + object;
    return out;
}

std::string listed(const std::vector<std::string>& columns) {
    std::string out;
    for (const std::string& c : columns) out += (out.empty() ? "" : ", ") + c;
    return out;
}

std::string messageTypeName(zeqMessageType_t t) {
    char buf[32];
    // When the library cannot name the type, its number is shown instead, as "type 7".
    if (messageTypeToString(t, buf, sizeof buf) < 0) snprintf(buf, sizeof buf, "type %d", t);
    return buf;
}

// The number a value reads as for a gauge, whatever its syntax: a text
// may hold one too when its override says it is a gauge.
bool gaugeNumber(const Cell& cell, std::string& value) {
    // The parsers are tried in order and the first that accepts the text fills value. A signed
    // parse comes before an unsigned one so a negative number keeps its sign, and the float parse
    // comes last so "3" stays an integer's text.
    switch (cell.syntax) {
        case counter:
        case unsignedInteger:
            return parseUnsigned(cell.text, value);
        case bool_:
        case extendedBoolean:
            return parseBool(cell.text, value);
        case floatingPoint:
            return parseFloat(cell.text, value);
        case gauge:
        case integer:
            // A gauge the agent writes as an unsigned number past 2^63 reads
            // as one too.
            return parseSigned(cell.text, value) || parseUnsigned(cell.text, value);
        default:
            return parseSigned(cell.text, value) || parseUnsigned(cell.text, value) ||
                   parseFloat(cell.text, value);
    }
}

// These syntaxes become _info series that carry the text as a label, when no override gives
// another type.
bool textSyntax(zeqSyntax_t syntax) {
    switch (syntax) {
        case displayString:
        case ipV4Address:
        case ipV6Address:
        case dateTime:
        case macAddress:
        case physAddress:
        case binaryString:
            return true;
        default:
            return false;
    }
}

// value times factor, written back as the format's number.
std::string scaled(const std::string& value, double factor) {
    // value is text a parser accepted, so strtod reads all of it. Example: "1500" with factor
    // 0.001 gives 1.5 as formatDouble writes it.
    return formatDouble(strtod(value.c_str(), nullptr) * factor);
}

// The override's value with $1..$9 replaced by the match's groups.
std::string expand(const std::string& form, const std::smatch& m) {
    // $0 is the whole match, and a group number past the match's groups adds nothing. A $ not
    // followed by a digit is kept as it is. Example: "$1.$2" with groups "12" and "5" gives
    // "12.5".
    std::string out;
    for (size_t i = 0; i < form.size(); ++i) {
        if (form[i] == '$' && i + 1 < form.size() && form[i + 1] >= '0' && form[i + 1] <= '9') {
            size_t g = static_cast<size_t>(form[++i] - '0');
            if (g < m.size()) out += m[g].str();
            continue;
        }
        out.push_back(form[i]);
    }
    return out;
}

// The series of one variable: its family by syntax (or by its override),
// labels as given.
void variableSeries(const std::string& mib, const std::string& obj, const Override* ov,
                    const Cell& cell, const Labels& labels, const std::string& where,
                    std::vector<Series>& out, std::vector<std::string>& problems) {
    // An ignored object gives neither series nor problem.
    if (ov != nullptr && ov->ignore) return;
    const std::string base =
        ov != nullptr && !ov->name.empty() ? ov->name : "zeq_" + mib + "_" + obj;
    const std::string help =
        ov != nullptr && !ov->help.empty()
            ? ov->help
            : "ZEQ object " + mib + ":" + obj + " (" + syntaxName(cell.syntax) + ")";
    // "_total" is appended unless base already ends with it, so zeq_net_inOctets becomes
    // zeq_net_inOctets_total. The size check makes a base of exactly "_total" still get the
    // suffix.
    const std::string counterName =
        base.size() > 6 && base.compare(base.size() - 6, 6, "_total") == 0 ? base : base + "_total";
    const std::string& text = cell.text;
    // The extracts come besides the object's own series. For each extract name, the first regex
    // that matches and whose expanded value reads as a number gives the one gauge, and the rest
    // for that name are skipped.
    if (ov != nullptr)
        for (const auto& [name, list] : ov->extracts)
            for (const Override::Extract& x : list) {
                std::smatch m;
                std::string number;
                if (std::regex_search(text, m, *x.regex) &&
                    parseFloat(expand(x.value, m), number)) {
                    out.push_back({base + "_" + name, help + ", " + name + " read from its text",
                                   "gauge", labels, number});
                    break;
                }
            }
    // Without an override type, the syntax decides: counter syntax gives a counter, text syntaxes
    // give info, numbers and booleans give a gauge; any other syntax stays bySyntax and is
    // reported further down.
    Override::Type type = ov != nullptr ? ov->type : Override::Type::bySyntax;
    if (type == Override::Type::bySyntax) {
        if (cell.syntax == counter)
            type = Override::Type::counter;
        else if (textSyntax(cell.syntax))
            type = Override::Type::info;
        else if (cell.syntax == unsignedInteger || cell.syntax == gauge || cell.syntax == integer ||
                 cell.syntax == floatingPoint || cell.syntax == bool_ ||
                 cell.syntax == extendedBoolean)
            type = Override::Type::gauge;
    }
    const bool scale = ov != nullptr && ov->scaled;
    std::string value;
    bool ok = false;
    switch (type) {
        case Override::Type::counter:
            // A counter the agent sends as a float (or that is scaled) stays
            // a counter; a negative one is no counter.
            ok = parseUnsigned(text, value) ||
                 (cell.syntax != counter && parseFloat(text, value) && value[0] != '-');
            if (ok)
                out.push_back({counterName, help, "counter", labels,
                               scale ? scaled(value, ov->scale) : value});
            break;
        case Override::Type::gauge:
            // The assignment sets ok for the problem check at the end.
            if ((ok = gaugeNumber(cell, value)))
                out.push_back(
                    {base, help, "gauge", labels, scale ? scaled(value, ov->scale) : value});
            break;
        case Override::Type::info: {
            Labels withValue = labels;
            // Info can always be written, so it returns before the parse check: the text is the
            // "value" label and the sample is 1.
            withValue.emplace_back("value", text);
            out.push_back({base + "_info", help, "gauge", std::move(withValue), "1"});
            return;
        }
        case Override::Type::enumeration: {
            // One series per state, 1 for the agent's; a text that is none
            // of them leaves every state at 0 and says so.
            const std::string label = legalLabelName(obj);
            bool known = false;
            // Example: states {"1": up, "2": down} and text "2" give one series with state up at 0
            // and one with state down at 1.
            for (const auto& [agentText, state] : ov->states) {
                Labels withState = labels;
                withState.emplace_back(label, state);
                bool now = agentText == text;
                known = known || now;
                out.push_back({base, help, "gauge", std::move(withState), now ? "1" : "0"});
            }
            if (!known)
                problems.push_back(where + ": '" + validUtf8(text.substr(0, 64)) +
                                   "' is none of its enum's values");
            return;
        }
        case Override::Type::bySyntax:
            problems.push_back(where + " has no value to export (syntax " +
                               syntaxName(cell.syntax) + ")");
            return;
    }
    // The text shown is cut to 64 bytes and made valid UTF-8. A non-counter syntax forced to
    // counter is called "no counter" rather than named by its syntax.
    if (!ok)
        problems.push_back(where + ": '" + validUtf8(text.substr(0, 64)) + "' is no " +
                           (type == Override::Type::counter && cell.syntax != counter
                                ? std::string("counter")
                                : syntaxName(cell.syntax)) +
                           " value; left out");
}

}  // namespace

std::string errorStatusText(const zeqPdu_t& head, const std::string& variable) {
    // An empty result means no error, and every caller tests for that.
    if (head.errorStatus == noError) return "";
    char status[64];
    if (errorStatusToString(head.errorStatus, status, sizeof status) < 0)
        snprintf(status, sizeof status, "error status %d", static_cast<int>(head.errorStatus));
    std::string text = std::string("the agent answered ") + status;
    // The variable is named only when the caller could find it; errorIndex counts from 1, as the
    // loop below does.
    if (!variable.empty())
        text += " for " + variable + " (variable " + std::to_string(head.errorIndex) + ")";
    return text;
}

std::string errorStatusText(const zeqPdu_t& reply) {
    std::string variable;
    // Walks the answer's variables counting from 1. An errorIndex of 0, or one past the list,
    // leaves the name empty.
    u_int i = 1;
    for (const zeqVariable_t* v = reply.varList; v; v = v->next, ++i)
        if (i == reply.errorIndex) {
            variable = nameOf(*v);
            break;
        }
    return errorStatusText(reply, variable);
}

TableRows::TableRows(const TableSpec& table, std::vector<std::string>& problems,
                     const Overrides* overrides)
    : table_(table), problems_(problems), overrides_(overrides), names_(table.columns) {
    auto add = [&](const std::string& n) {
        if (std::find(names_.begin(), names_.end(), n) == names_.end()) names_.push_back(n);
    };
    for (const std::string& l : table.labels) add(l);
    for (const RowFilter& f : table.filters) add(f.column);
}

// Every filter must pass: the row's cell for that column must equal one of the filter's values.
bool TableRows::kept(const Row& row) const {
    for (const RowFilter& f : table_.filters) {
        // A row without the filter's column is not known to pass it.
        const Cell* c = find(row, f.column);
        if (c == nullptr || std::find(f.values.begin(), f.values.end(), c->text) == f.values.end())
            return false;
    }
    return true;
}

void TableRows::add(const zeqVariable_t& v) {
    // A variable of another MIB is reported and dropped; within the table's MIB, only the object
    // name is checked below.
    if (table_.mib != v.varName.mibName) {
        problems_.push_back(table_.mib + "-" + table_.table + ": unasked variable " +
                            v.varName.mibName + ":" + v.varName.objName + " left out");
        return;
    }
    // Only the cells asked for are kept; a row holds each name once, the
    // first the agent gave.
    size_t at = 0;
    while (at < names_.size() && names_[at] != v.varName.objName) ++at;
    // The row is made before the check for an asked object, so a key seen only with unasked
    // objects still gets a row, whose columns then show as missing.
    auto [it, added] = rows_.try_emplace(v.varName.key);
    if (added) {
        // order_ records keys in the order the agent first gave them, and series() walks it, so
        // output follows the answer's order.
        order_.push_back(&it->first);
        it->second.resize(names_.size());
    }
    if (at == names_.size()) return;
    Cell& c = it->second[at];
    // The first value the agent gave for a cell wins; later ones are dropped.
    if (c.have) return;
    c.have = true;
    c.syntax = v.varSyntax;
    c.text = valueOf(&v);
}

int TableRows::visit(void* self, const zeqVariable_t* v) {
    static_cast<TableRows*>(self)->add(*v);
    return 1;
}

// Returns null both for a name not in names_ and for a cell the agent did not give.
const Cell* TableRows::find(const Row& row, const std::string& name) const {
    for (size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == name) return row[i].have ? &row[i] : nullptr;
    return nullptr;
}

void TableRows::series(std::vector<Series>& out) const {
    for (const std::string* key : order_) {
        // Every key in order_ came from rows_, so at() always finds it.
        const Row& row = rows_.at(*key);
        if (!kept(row)) continue;
        // Labels go in a fixed order: the row key, then the table's labels, then lookup labels.
        Labels labels = {{"key", *key}};
        for (const std::string& label : table_.labels)
            if (const Cell* c = find(row, label))
                labels.emplace_back(legalLabelName(label), c->text);
        // A row the other table has no match for gets no such label, rather
        // than an empty one.
        for (size_t i = 0; i < lookups_.size() && i < table_.lookups.size(); ++i) {
            if (lookups_[i] == nullptr) continue;
            auto found = lookups_[i]->find(*key);
            if (found != lookups_[i]->end())
                labels.emplace_back(table_.lookups[i].label, found->second);
        }
        for (const std::string& column : table_.columns) {
            // Example: "net-ifTable:ifSpeed,3" names the cell in problems.
            std::string where = table_.mib + "-" + table_.table + ":" + column + "," + *key;
            const Cell* c = find(row, column);
            if (c == nullptr) {
                problems_.push_back(where + " is missing from the answer");
                continue;
            }
            const Override* ov =
                overrides_ != nullptr ? findOverride(*overrides_, table_.mib, column) : nullptr;
            variableSeries(table_.mib, column, ov, *c, labels, where, out, problems_);
        }
    }
}

// cells_ runs parallel to scalars_, one cell per spec, each not yet had.
ScalarCells::ScalarCells(const std::vector<ScalarSpec>& scalars, const Overrides* overrides)
    : scalars_(scalars), overrides_(overrides), cells_(scalars.size()) {}

void ScalarCells::add(const zeqVariable_t& v) {
    // Scalars carry an empty key, so any keyed variable is passed over.
    if (v.varName.key[0] != '\0') return;
    for (size_t i = 0; i < scalars_.size(); ++i)
        if (!cells_[i].have && scalars_[i].mib == v.varName.mibName &&
            scalars_[i].object == v.varName.objName) {
            // The first spec still empty with this MIB and object takes the value, so a pair
            // listed twice is filled by successive answers in order.
            cells_[i] = {valueOf(&v), v.varSyntax, true};
            return;
        }
}

int ScalarCells::visit(void* self, const zeqVariable_t* v) {
    static_cast<ScalarCells*>(self)->add(*v);
    return 1;
}

void ScalarCells::series(std::vector<Series>& out, std::vector<std::string>& problems) const {
    for (size_t i = 0; i < scalars_.size(); ++i) {
        const ScalarSpec& s = scalars_[i];
        std::string where = s.mib + ":" + s.object;
        if (!cells_[i].have) {
            problems.push_back(where + " is missing from the answer");
            continue;
        }
        const Override* ov =
            overrides_ != nullptr ? findOverride(*overrides_, s.mib, s.object) : nullptr;
        // Scalars get no labels of their own.
        variableSeries(s.mib, s.object, ov, cells_[i], {}, where, out, problems);
    }
}

void tableSeries(const TableSpec& table, const zeqPdu_t& reply, std::vector<Series>& out,
                 std::vector<std::string>& problems, const Overrides* overrides) {
    TableRows rows(table, problems, overrides);
    // The whole reply is already decoded here, while ModuleRun feeds the same gatherers through
    // Visit as variables arrive.
    for (const zeqVariable_t* v = reply.varList; v; v = v->next) rows.add(*v);
    rows.series(out);
}

void scalarSeries(const std::vector<ScalarSpec>& scalars, const zeqPdu_t& reply,
                  std::vector<Series>& out, std::vector<std::string>& problems,
                  const Overrides* overrides) {
    ScalarCells cells(scalars, overrides);
    for (const zeqVariable_t* v = reply.varList; v; v = v->next) cells.add(*v);
    cells.series(out, problems);
}

namespace {

using PduGuard = vz::Owned<zeqPdu_t, zeqPduCleanup>;

// Hands an answer's variables to a gatherer as they are decoded, unless the
// answer has an error status (read before its variables): then only the name
// of the variable it points at is kept, for the message.
struct Visit {
    const zeqPdu_t& head;
    zeqVariableVisitor gather;
    void* gatherer;
    u_int index = 0;
    std::string errorVariable;
    static int each(void* self, const zeqVariable_t* v) {
        auto* g = static_cast<Visit*>(self);
        ++g->index;
        // With an error status, no variable reaches the gatherer, so a refused answer leaves no
        // partial rows behind.
        if (g->head.errorStatus == noError) return g->gather(g->gatherer, v);
        if (g->index == g->head.errorIndex) g->errorVariable = nameOf(*v);
        return 1;
    }
};

// The values of a lookup's column, by row key, as they are decoded.
struct LookupRows {
    const LookupSpec& spec;
    LookupCache::Values values;
    static int visit(void* self, const zeqVariable_t* v) {
        auto* l = static_cast<LookupRows*>(self);
        // Only keyed variables of the spec's MIB and column are kept, and the first value for a
        // key wins.
        if (v->varName.key[0] != '\0' && l->spec.mib == v->varName.mibName &&
            l->spec.column == v->varName.objName)
            l->values.try_emplace(v->varName.key, valueOf(v));
        return 1;
    }
};

// What one module's exchanges came to.
enum class Outcome {
    answered,   // every request answered
    refused,    // some request answered with an error status; the session is fine
    broken,     // the session failed: its state is unknown
    cancelled,  // the client went away between two requests; the session is fine
};

// The agent's description and version, from the answer to their get.
struct InfoCells {
    std::string descr, version;
    static int visit(void* self, const zeqVariable_t* v) {
        auto* c = static_cast<InfoCells*>(self);
        // Only core's two objects are taken; any other variable is passed over.
        if (strcmp(v->varName.mibName, "core") != 0) return 1;
        if (strcmp(v->varName.objName, "sysDescr") == 0) c->descr = valueOf(v);
        if (strcmp(v->varName.objName, "zivuVersion") == 0) c->version = valueOf(v);
        return 1;
    }
};

struct ModuleRun {
    AgentExchange& ex;
    ExporterMetrics& metrics;
    const ProbeTarget& target;
    const Module& module;
    long long deadlineMs;
    ClientWatch& watch;
    std::vector<std::string>& problems;
    std::string failure;          // the reason, for refused and broken
    long long certNotAfter = 0;   // of the agent's certificate, once its session answered
    ProbeTrace* trace = nullptr;  // the probe's story; null: none told

    void note(const std::string& what) {
        if (trace != nullptr) trace->note(what);
    }

    // One timed transaction; r as zeqSendQueryReceiveResponse gives it.
    // describe() names the request in the story (only called for one).
    template <class D, class F>
    int timed(D&& describe, F&& exchange) {
        // Bytes read are sampled only when a story is told.
        unsigned long long before = 0;
        if (trace != nullptr) {
            note("request: " + describe());
            before = ex.view().bytesRead;
        }
        long long start = vz::monotonicMs();
        int skipped = 0;
        zeqMessageType_t lastSkipped = invalidMsgType;
        ExchangeFailure why;
        int r = exchange(skipped, lastSkipped, why);
        const long long tookMs = vz::monotonicMs() - start;
        // Every transaction's time goes to the metrics, whether or not it was answered.
        metrics.transaction(tookMs / 1000.0);
        if (skipped > 0)
            problems.push_back("skipped " + std::to_string(skipped) +
                               " unasked message(s) before the answer, the last a " +
                               messageTypeName(lastSkipped));
        // The reason is built in order of precedence: a wait for room with its own text, then a
        // passed deadline, then the exchange's text, else just "no answer from" the target.
        if (r < 0) {
            failure = "no answer from " + target.shown;
            // Waiting for room ends at the deadline too, but says so itself.
            if (why.kind == ZEQ_FAILURE_NO_ROOM && !why.text.empty())
                failure += ": " + why.text;
            else if (vz::monotonicMs() >= deadlineMs)
                failure += " within the scrape's time limit";
            else if (!why.text.empty())
                failure += ": " + why.text;
            note("no answer after " + std::to_string(tookMs) + " ms: " + failure);
        } else if (trace != nullptr) {
            const unsigned long long after = ex.view().bytesRead;
            // The answer's size is the rise in bytesRead; a reading lower than before gives 0
            // rather than wrapping round.
            note("answer: " + std::to_string(after >= before ? after - before : 0) + " bytes in " +
                 std::to_string(tookMs) + " ms" +
                 (skipped > 0 ? ", " + std::to_string(skipped) + " unasked message(s) passed by"
                              : ""));
        }
        return r;
    }

    // A get of mib:object pairs, answered by one Response: head gets its
    // fields, visit each of its variables.
    int get(const VariableNames& names, zeqPdu_t& head, Visit& visit) {
        // describe is called only inside timed, and only when tracing.
        return timed([&] { return "get " + listed(names); },
                     [&](int& skipped, zeqMessageType_t& last, ExchangeFailure& why) {
                         return ex.get(names, head, &Visit::each, &visit, skipped, last, why);
                     });
    }

    Outcome refuse(const std::string& why) {
        // The first reason stays; later refusals in the same run do not overwrite it.
        if (failure.empty()) failure = why;
        return Outcome::refused;
    }

    // The agent's uptime, once per module run, so that labels cached from
    // before its restart are not used; false when the session failed.
    bool checkUptime() {
        zeqPdu_t head;
        memset(&head, 0, sizeof head);
        // head starts zeroed, and PduGuard hands it to zeqPduCleanup on every way out of this
        // scope.
        PduGuard guard(&head);
        struct Uptime {
            bool have = false;
            std::string text;
            static int visit(void* self, const zeqVariable_t* v) {
                auto* u = static_cast<Uptime*>(self);
                // Only the first variable's value is kept.
                if (!u->have) u->text = valueOf(v);
                u->have = true;
                return 1;
            }
        } uptime;
        Visit visit{head, &Uptime::visit, &uptime, 0, {}};
        if (get({{"core", "sysUpTime"}}, head, visit) < 0) return false;
        long long up = -1;
        // up stays -1 when the answer was refused or held no value; the cache hears of the uptime
        // either way.
        if (head.errorStatus == noError && uptime.have) up = uptimeSeconds(uptime.text);
        if (LookupCache* cache = ex.lookupCache()) cache->sawUptime(up);
        return true;
    }

    // The labels of t's lookups, from the cache or asked now; values keeps
    // those not cached. An error status refuses the table.
    Outcome lookUp(const TableSpec& t, bool& uptimeChecked,
                   std::vector<LookupCache::Values>& values,
                   std::vector<const LookupCache::Values*>& found) {
        // values is sized once and never resized afterwards, so the pointers to its entries pushed
        // onto found stay valid.
        values.resize(t.lookups.size());
        for (size_t i = 0; i < t.lookups.size(); ++i) {
            const LookupSpec& l = t.lookups[i];
            const std::string name = l.mib + "-" + l.table + ":" + l.column;
            // The cache is used only when the table asks for caching and the exchange has a cache.
            LookupCache* cache = t.lookupCacheMs > 0 ? ex.lookupCache() : nullptr;
            if (cache != nullptr) {
                // The uptime is asked at most once per module run, before the first cache read,
                // and uptimeChecked carries that across tables.
                if (!uptimeChecked) {
                    if (!checkUptime()) return Outcome::broken;
                    uptimeChecked = true;
                }
                // A cache hit costs no request; found gets one pointer per lookup, in the lookups'
                // order.
                if (const LookupCache::Values* v =
                        cache->fresh(name, vz::monotonicMs(), t.lookupCacheMs)) {
                    note("lookup " + name + ": " + std::to_string(v->size()) +
                         " label(s) from the cache");
                    found.push_back(v);
                    continue;
                }
            }
            zeqPdu_t head;
            memset(&head, 0, sizeof head);
            PduGuard guard(&head);
            LookupRows rows{l, {}};
            Visit visit{head, &LookupRows::visit, &rows, 0, {}};
            int r = timed(
                [&] {
                    return "all rows of " + l.mib + "-" + l.table + " (" + l.column +
                           "), a lookup of " + t.mib + "-" + t.table;
                },
                [&](int& skipped, zeqMessageType_t& last, ExchangeFailure& why) {
                    return ex.selectAllRows(l.mib, l.table, {l.column}, head, &Visit::each, &visit,
                                            skipped, last, why);
                });
            if (r < 0) return Outcome::broken;
            // A refused lookup refuses its whole table, which then gets no series.
            if (std::string why = errorStatusText(head, visit.errorVariable); !why.empty()) {
                note("refused: " + why + "; no series of " + t.mib + "-" + t.table);
                return refuse(t.mib + "-" + t.table + ": lookup " + name + ": " + why);
            }
            if (cache != nullptr) {
                cache->put(name, vz::monotonicMs(), std::move(rows.values));
                // The values were moved into the cache, so found points at the cache's copy,
                // fetched back with fresh.
                found.push_back(cache->fresh(name, vz::monotonicMs(), t.lookupCacheMs));
            } else {
                values[i] = std::move(rows.values);
                // Values not cached live in the caller's vector until the table's rows are built.
                found.push_back(&values[i]);
            }
        }
        return Outcome::answered;
    }

    Outcome exchange(std::vector<Series>& out) {
        bool refused = false, uptimeChecked = false;
        // The description is asked only while the exchange has not learnt it. A refused answer
        // learns nothing, yet does not refuse the module.
        if (!ex.facts().haveInfo) {
            zeqPdu_t head;
            memset(&head, 0, sizeof head);
            PduGuard guard(&head);
            InfoCells info;
            Visit visit{head, &InfoCells::visit, &info, 0, {}};
            if (get({{"core", "sysDescr"}, {"core", "zivuVersion"}}, head, visit) < 0)
                return Outcome::broken;
            if (head.errorStatus == noError) ex.learnt(info.descr, info.version);
        }
        for (const TableSpec& t : module.tables) {
            // Cancellation is checked only between requests, never inside one.
            if (watch.goneNow()) return Outcome::cancelled;
            std::vector<std::string> columns;
            // The request asks for the columns, then labels, then filter columns, each once: the
            // same names TableRows keeps.
            auto addColumn = [&](const std::string& c) {
                if (std::find(columns.begin(), columns.end(), c) == columns.end())
                    columns.push_back(c);
            };
            for (const std::string& c : t.columns) addColumn(c);
            for (const std::string& c : t.labels) addColumn(c);
            for (const RowFilter& f : t.filters) addColumn(f.column);
            std::vector<LookupCache::Values> looked;
            std::vector<const LookupCache::Values*> lookups;
            if (!t.lookups.empty()) {
                Outcome o = lookUp(t, uptimeChecked, looked, lookups);
                if (o == Outcome::broken) return o;
                // A refused lookup skips this table; the others are still asked.
                if (o == Outcome::refused) {
                    refused = true;
                    continue;
                }
            }
            // The answer is turned into compact rows as it is decoded, so
            // that a large table costs its rows' text, not its records.
            zeqPdu_t head;
            memset(&head, 0, sizeof head);
            PduGuard guard(&head);
            TableRows rows(t, problems, &module.overrides);
            rows.setLookups(lookups);
            Visit visit{head, &TableRows::visit, &rows, 0, {}};
            int r = timed(
                [&] {
                    return "all rows of " + t.mib + "-" + t.table + " (" + listed(columns) + ")";
                },
                [&](int& skipped, zeqMessageType_t& last, ExchangeFailure& why) {
                    return ex.selectAllRows(t.mib, t.table, columns, head, &Visit::each, &visit,
                                            skipped, last, why);
                });
            // A broken session ends the module at once, while a refusal moves on to the next
            // table.
            if (r < 0) return Outcome::broken;
            if (std::string why = errorStatusText(head, visit.errorVariable); !why.empty()) {
                refused = true;
                // Only the failure text is wanted here; the outcome comes from refused.
                refuse(t.mib + "-" + t.table + ": " + why);
                note("refused: " + why + "; no series of " + t.mib + "-" + t.table);
                continue;
            }
            note(std::to_string(rows.rows()) + " row(s) of " + t.mib + "-" + t.table);
            rows.series(out);
        }
        if (!module.scalars.empty()) {
            if (watch.goneNow()) return Outcome::cancelled;
            VariableNames names;
            // All scalars go in one get, so one error status refuses them all.
            for (const ScalarSpec& sc : module.scalars) names.emplace_back(sc.mib, sc.object);
            zeqPdu_t head;
            memset(&head, 0, sizeof head);
            PduGuard guard(&head);
            ScalarCells cells(module.scalars, &module.overrides);
            Visit visit{head, &ScalarCells::visit, &cells, 0, {}};
            if (get(names, head, visit) < 0) return Outcome::broken;
            if (std::string why = errorStatusText(head, visit.errorVariable); !why.empty()) {
                refused = true;
                refuse(why);
                note("refused: " + why + "; no series of the module's scalars");
            } else {
                cells.series(out, problems);
            }
        }
        // Tables or scalars refused with the session intact make the module refused, not broken.
        return refused ? Outcome::refused : Outcome::answered;
    }

    // Runs the module on its kept session: a kept session that fails is
    // closed and made again once; a session made in this scrape that fails
    // ends the module.
    bool run(std::vector<Series>& out, std::string& descr, std::string& version, bool& haveInfo) {
        note("module " + module.name + " (user " + module.user + ")");
        // Another scrape may hold the session; the lease waits no later than the deadline.
        if (!ex.lease(module.user, deadlineMs)) {
            failure = "the session with " + target.shown +
                      " stayed busy with another scrape past the time limit";
            note(failure);
            return false;
        }
        // From here, Release gives the session back on every return.
        struct Release {
            AgentExchange& ex;
            ~Release() { ex.release(); }
        } release{ex};
        if (ex.closedWhileIdle()) {
            // Agents close sessions they find idle: no failure of the
            // agent's, and no request was spent finding it out.
            note("the agent had closed the kept session while it was idle");
            logLine(LogLevel::debug,
                    "the agent closed the kept session while idle; connecting again",
                    {{"target", target.shown}, {"module", module.name}});
        }
        // At most two attempts: a broken kept session is made again once.
        for (int attempt = 0;; ++attempt) {
            bool fresh = false;
            // Checked before the kept session is touched, which a switch
            // fired already would break.
            if (watch.goneNow()) {
                failure = watch.whyGone();
                note("stopped: " + failure);
                return false;
            }
            // A kept session is told about only when tracing; a fresh one is noted after
            // connecting.
            if (ex.open() && trace != nullptr) {
                const SessionView v = ex.view();
                note("kept session to " + (v.peer.empty() ? target.shown : v.peer) +
                     (v.idleMs >= 0 ? ", idle " + std::to_string(v.idleMs) + " ms" : ""));
            }
            if (!ex.open()) {
                note("connecting to " + target.shown);
                ExchangeFailure why;
                if (!ex.connect(module.user, deadlineMs, why)) {
                    // A connect broken off by the watch reports the watch's reason and skips the
                    // connect-failure metric.
                    if (why.kind == ZEQ_FAILURE_CANCELLED || watch.goneNow()) {
                        failure = watch.whyGone();
                        note("stopped: " + failure);
                        return false;
                    }
                    metrics.connectFailed();
                    failure = "cannot connect to " + target.shown;
                    const bool late = vz::monotonicMs() >= deadlineMs;
                    if (late) failure += " within the scrape's time limit";
                    // A failed name lookup says so even past the deadline:
                    // no address was ever tried.
                    if (!why.text.empty() && (!late || why.kind == ZEQ_FAILURE_LOOKUP))
                        failure += ": " + why.text;
                    else if (!late)
                        failure += ": no address";
                    note(failure);
                    return false;
                }
                metrics.handshake();
                fresh = true;
                if (trace != nullptr) {
                    const SessionView v = ex.view();
                    note("connected to " + (v.peer.empty() ? target.shown : v.peer) +
                         "; TLS handshake done" + (v.tls.empty() ? "" : " (" + v.tls + ")") +
                         ", the agent's certificate ends " + dateText(ex.facts().certNotAfter));
                }
            }
            // Limits are set on each attempt, as the session may be new.
            ex.limits(deadlineMs, module.maxAnswerBytes);
            std::vector<Series> got;
            std::vector<std::string> gotProblems;
            // The attempt's problems gather apart, so a broken attempt drops its problems along
            // with its series.
            std::swap(problems, gotProblems);
            Outcome o = exchange(got);
            std::swap(problems, gotProblems);
            if (o != Outcome::broken) {
                problems.insert(problems.end(), gotProblems.begin(), gotProblems.end());
                out.insert(out.end(), got.begin(), got.end());
                const AgentFacts facts = ex.facts();
                certNotAfter = facts.certNotAfter;
                if (facts.haveInfo) {
                    descr = facts.descr;
                    version = facts.version;
                    haveInfo = true;
                }
                if (o == Outcome::cancelled) failure = watch.whyGone();
                // A cancelled run keeps what it gathered but still counts as failed.
                return o == Outcome::answered;
            }
            if (watch.goneNow()) {
                // The exchange was broken off on purpose: the session's state
                // is unknown, and nobody waits for a second try.
                ex.drop();
                failure = watch.whyGone();
                note("stopped: " + failure);
                return false;
            }
            ex.drop();
            // A retry happens only for a kept session, on the first attempt, with time left.
            if (fresh || attempt > 0 || vz::monotonicMs() >= deadlineMs) return false;
            note("the kept session failed; connecting again");
            logLine(LogLevel::debug, "kept session failed; connecting again",
                    {{"target", target.shown}, {"module", module.name}, {"reason", failure}});
            // Cleared so that the second attempt's own reason is the one reported.
            failure.clear();
        }
    }
};

}  // namespace

void ProbeTrace::note(const std::string& what) {
    char when[32];
    // Seconds since the probe started, padded to eight places, as "   1.250 s  ".
    snprintf(when, sizeof when, "%8.3f s  ", (vz::monotonicMs() - startMs_) / 1000.0);
    lines_.push_back(when + what);
}

bool ClientWatch::goneNow() {
    // Once a reason is set it stays, and every later call returns true.
    if (why_ != Why::none) return true;
    // The stop is asked first: a client that goes away because the
    // exporter stops was not the cause.
    Why now = stopping != nullptr && *stopping ? Why::stopping
              : clientGone(clientFd)           ? Why::clientGone
                                               : Why::none;
    if (now == Why::none) return false;
    Why expected = Why::none;
    // If another caller already set a reason, that first reason is kept.
    why_.compare_exchange_strong(expected, now);
    return true;
}

std::string ClientWatch::whyGone() const {
    return why_ == Why::stopping ? "the exporter is stopping" : "the client went away";
}

void ClientWatch::breakOff() {
    // The cancel switch fires only once a reason is known.
    if (goneNow()) zeqCancelFire(cancel);
}

bool probe(ScrapeEnv& env, const ProbeTarget& target, const std::vector<const Module*>& modules,
           long long deadlineMs, ClientWatch& watch, Exposition& out,
           std::vector<std::string>& errors) {
    // An exchange is built per probe over the shared pool and answer budget.
    BlockingExchange ex(env.pool, target, watch, env.answers);
    return probeWith(ex, env.metrics, target, modules, deadlineMs, watch, out, errors, env.trace,
                     env.limitMs);
}

bool probeWith(AgentExchange& ex, ExporterMetrics& metrics, const ProbeTarget& target,
               const std::vector<const Module*>& modules, long long deadlineMs, ClientWatch& watch,
               Exposition& out, std::vector<std::string>& errors, ProbeTrace* trace,
               long long limitMs) {
    const long long start = vz::monotonicMs();
    if (trace != nullptr)
        trace->note("probe of " + target.shown + ", time limit " +
                    formatDouble((deadlineMs - start) / 1000.0) + " s");
    // The exporter's own families first, so that no agent object takes
    // their names.
    out.family("zeq_up", "1 when the agent answered every request of the scrape, else 0.", "gauge");
    out.family("zeq_scrape_duration_seconds", "How long the scrape of the agent took.", "gauge");
    out.family("zeq_scrape_timeout_seconds",
               "The time limit of the scrape (the module's timeout or Prometheus's, less the "
               "offset).",
               "gauge");
    out.family("zeq_agent_info", "The agent's description and version; the value is always 1.",
               "gauge");
    out.family("zeq_tls_agent_cert_expiry_timestamp_seconds",
               "When the agent's TLS certificate ends, in seconds since the epoch.", "gauge");
    bool up = true, haveInfo = false;
    std::string descr, version;
    long long certEnd = 0;
    std::vector<Series> series;
    std::vector<std::string> problems;
    for (const Module* m : modules) {
        // What the libraries say during the module is logged with it.
        const LogContext context{target.shown, m->name};
        vz::DiagContext tag(&context);
        ModuleRun run{ex, metrics, target, *m, deadlineMs, watch, problems, {}};
        run.trace = trace;
        bool ok = run.run(series, descr, version, haveInfo);
        // The certificate end comes from the first module that learnt one.
        if (certEnd == 0) certEnd = run.certNotAfter;
        metrics.scrape(m->name, ok);
        if (!ok) {
            up = false;
            errors.push_back("module " + m->name + ": " + run.failure);
        }
    }
    out.sample("zeq_up", {}, up ? "1" : "0");
    if (haveInfo) out.sample("zeq_agent_info", {{"descr", descr}, {"version", version}}, "1");
    if (certEnd > 0)
        out.sample("zeq_tls_agent_cert_expiry_timestamp_seconds", {}, std::to_string(certEnd));
    for (const Series& s : series)
        if (out.family(s.family, s.help, s.type)) out.sample(s.family, s.labels, s.value);
    out.sample("zeq_scrape_duration_seconds", {},
               formatDouble((vz::monotonicMs() - start) / 1000.0));
    // To the hundredth of a second. Without the limit given, from the
    // deadline: it was set a moment before start.
    const long long limit = limitMs >= 0 ? limitMs : deadlineMs - start;
    out.sample("zeq_scrape_timeout_seconds", {},
               formatDouble(static_cast<double>((limit + 5) / 10) / 100.0));
    // Errors come before notes, as comments after every sample.
    for (const std::string& e : errors) out.comment("error: " + e);
    for (const std::string& p : problems) out.comment("note: " + p);
    if (trace != nullptr) {
        // In the story, every problem is marked as left out or passed by, followed by the closing
        // verdict.
        for (const std::string& p : problems) trace->note("left out or passed by: " + p);
        trace->note(std::string(up ? "up" : "down") + ", " + std::to_string(series.size()) +
                    " series from the agent");
    }
    return up;
}

}  // namespace vzexp
