#include "exporter/scrape.h"

#include <arpa/inet.h>
#include <errno.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <unordered_map>

#include "exporter/cert_expiry.h"
#include "exporter/http_server.h"
#include "exporter/log.h"
#include "exporter/metrics.h"
#include "exporter/sessions.h"
#include "internal/util.h"
#include "zeq/zeq_session.h"

namespace vzexp {

namespace {

std::string syntaxName(zeqSyntax_t syntax) {
    char buf[32];
    syntaxToString(syntax, buf, sizeof buf);
    return buf;
}

std::string valueOf(const zeqVariable_t* v) {
    size_t len = 0;
    const char* text = zeqValueText(v, &len);
    return std::string(text, len);
}

std::string nameOf(const zeqVariable_t& v) {
    std::string name = std::string(v.varName.mibName) + ":" + v.varName.objName;
    if (v.varName.key[0]) name += std::string(",") + v.varName.key;
    return name;
}

std::string messageTypeName(zeqMessageType_t t) {
    char buf[32];
    if (messageTypeToString(t, buf, sizeof buf) < 0) snprintf(buf, sizeof buf, "type %d", t);
    return buf;
}

// The series of one variable: its family by syntax, labels as given.
void variableSeries(const std::string& mib, const std::string& obj, const Cell& cell,
                    const Labels& labels, const std::string& where, std::vector<Series>& out,
                    std::vector<std::string>& problems) {
    const std::string base = "zeq_" + mib + "_" + obj;
    const std::string help = "ZEQ object " + mib + ":" + obj + " (" + syntaxName(cell.syntax) + ")";
    const std::string& text = cell.text;
    std::string value;
    bool ok = false;
    switch (cell.syntax) {
        case counter:
            if ((ok = parseUnsigned(text, value)))
                out.push_back({base + "_total", help, "counter", labels, value});
            break;
        case unsignedInteger:
            if ((ok = parseUnsigned(text, value)))
                out.push_back({base, help, "gauge", labels, value});
            break;
        case gauge:
        case integer:
            // A gauge the agent writes as an unsigned number past 2^63 reads
            // as one too.
            if ((ok = parseSigned(text, value) || parseUnsigned(text, value)))
                out.push_back({base, help, "gauge", labels, value});
            break;
        case floatingPoint:
            if ((ok = parseFloat(text, value))) out.push_back({base, help, "gauge", labels, value});
            break;
        case bool_:
        case extendedBoolean:
            if ((ok = parseBool(text, value))) out.push_back({base, help, "gauge", labels, value});
            break;
        case displayString:
        case ipV4Address:
        case ipV6Address:
        case dateTime:
        case macAddress:
        case physAddress:
        case binaryString: {
            Labels withValue = labels;
            withValue.emplace_back("value", text);
            out.push_back({base + "_info", help, "gauge", std::move(withValue), "1"});
            return;
        }
        default:
            problems.push_back(where + " has no value to export (syntax " +
                               syntaxName(cell.syntax) + ")");
            return;
    }
    if (!ok)
        problems.push_back(where + ": '" + validUtf8(text.substr(0, 64)) + "' is no " +
                           syntaxName(cell.syntax) + " value; left out");
}

}  // namespace

std::string errorStatusText(const zeqPdu_t& head, const std::string& variable) {
    if (head.errorStatus == noError) return "";
    char status[64];
    if (errorStatusToString(head.errorStatus, status, sizeof status) < 0)
        snprintf(status, sizeof status, "error status %d", static_cast<int>(head.errorStatus));
    std::string text = std::string("the agent answered ") + status;
    if (!variable.empty())
        text += " for " + variable + " (variable " + std::to_string(head.errorIndex) + ")";
    return text;
}

std::string errorStatusText(const zeqPdu_t& reply) {
    std::string variable;
    u_int i = 1;
    for (const zeqVariable_t* v = reply.varList; v; v = v->next, ++i)
        if (i == reply.errorIndex) {
            variable = nameOf(*v);
            break;
        }
    return errorStatusText(reply, variable);
}

TableRows::TableRows(const TableSpec& table, std::vector<std::string>& problems)
    : table_(table), problems_(problems), names_(table.columns) {
    for (const std::string& l : table.labels)
        if (std::find(names_.begin(), names_.end(), l) == names_.end()) names_.push_back(l);
}

void TableRows::add(const zeqVariable_t& v) {
    if (table_.mib != v.varName.mibName) {
        problems_.push_back(table_.mib + "-" + table_.table + ": unasked variable " +
                            v.varName.mibName + ":" + v.varName.objName + " left out");
        return;
    }
    // Only the cells asked for are kept; a row holds each name once, the
    // first the agent gave.
    size_t at = 0;
    while (at < names_.size() && names_[at] != v.varName.objName) ++at;
    auto [it, added] = rows_.try_emplace(v.varName.key);
    if (added) {
        order_.push_back(&it->first);
        it->second.resize(names_.size());
    }
    if (at == names_.size()) return;
    Cell& c = it->second[at];
    if (c.have) return;
    c.have = true;
    c.syntax = v.varSyntax;
    c.text = valueOf(&v);
}

int TableRows::visit(void* self, const zeqVariable_t* v) {
    static_cast<TableRows*>(self)->add(*v);
    return 1;
}

const Cell* TableRows::find(const Row& row, const std::string& name) const {
    for (size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == name) return row[i].have ? &row[i] : nullptr;
    return nullptr;
}

void TableRows::series(std::vector<Series>& out) const {
    for (const std::string* key : order_) {
        const Row& row = rows_.at(*key);
        Labels labels = {{"key", *key}};
        for (const std::string& label : table_.labels)
            if (const Cell* c = find(row, label))
                labels.emplace_back(legalLabelName(label), c->text);
        for (const std::string& column : table_.columns) {
            std::string where = table_.mib + "-" + table_.table + ":" + column + "," + *key;
            const Cell* c = find(row, column);
            if (c == nullptr) {
                problems_.push_back(where + " is missing from the answer");
                continue;
            }
            variableSeries(table_.mib, column, *c, labels, where, out, problems_);
        }
    }
}

ScalarCells::ScalarCells(const std::vector<ScalarSpec>& scalars)
    : scalars_(scalars), cells_(scalars.size()) {}

void ScalarCells::add(const zeqVariable_t& v) {
    if (v.varName.key[0] != '\0') return;
    for (size_t i = 0; i < scalars_.size(); ++i)
        if (!cells_[i].have && scalars_[i].mib == v.varName.mibName &&
            scalars_[i].object == v.varName.objName) {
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
        variableSeries(s.mib, s.object, cells_[i], {}, where, out, problems);
    }
}

void tableSeries(const TableSpec& table, const zeqPdu_t& reply, std::vector<Series>& out,
                 std::vector<std::string>& problems) {
    TableRows rows(table, problems);
    for (const zeqVariable_t* v = reply.varList; v; v = v->next) rows.add(*v);
    rows.series(out);
}

void scalarSeries(const std::vector<ScalarSpec>& scalars, const zeqPdu_t& reply,
                  std::vector<Series>& out, std::vector<std::string>& problems) {
    ScalarCells cells(scalars);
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
        if (g->head.errorStatus == noError) return g->gather(g->gatherer, v);
        if (g->index == g->head.errorIndex) g->errorVariable = nameOf(*v);
        return 1;
    }
};

// closedByAgent: the agent closed the kept session s while it lay idle (its
// end of the connection is shut, or the connection failed). A session left
// readable but open (an unasked message waiting) is not closed: the next
// exchange passes such messages by.
bool closedByAgent(const zeqSession_t* s) {
    struct pollfd p = {s->sockfd, POLLIN | POLLRDHUP, 0};
    for (int i = 0; i < 3; ++i) {
        int n = poll(&p, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
    return false;
}

// peerText: the address s is connected to, as 192.0.2.1:5270 or
// [2001:db8::1]:5270.
std::string peerText(const zeqSession_t* s) {
    struct sockaddr_storage a;
    socklen_t len = sizeof a;
    char buf[INET6_ADDRSTRLEN] = "?";
    if (getpeername(s->sockfd, reinterpret_cast<struct sockaddr*>(&a), &len) != 0)
        return "an unknown address";
    if (a.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
        return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(&a);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
}

// dateText: seconds since the epoch as 2027-01-31T12:00:00Z; "unknown" for 0.
std::string dateText(long long t) {
    if (t <= 0) return "unknown";
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    char buf[32];
    if (gmtime_r(&tt, &tm) == nullptr || strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
        return "unknown";
    return buf;
}

// What one module's exchanges came to.
enum class Outcome {
    answered,   // every request answered
    refused,    // some request answered with an error status; the session is fine
    broken,     // the session failed: its state is unknown
    cancelled,  // the client went away between two requests; the session is fine
};

struct ModuleRun {
    ScrapeEnv& env;
    const ProbeTarget& target;
    const Module& module;
    long long deadlineMs;
    ClientWatch& watch;
    std::vector<std::string>& problems;
    std::string failure;         // the reason, for refused and broken
    long long certNotAfter = 0;  // of the agent's certificate, once its session answered

    void note(const std::string& what) {
        if (env.trace != nullptr) env.trace->note(what);
    }

    // The bytes read from the session's connection so far (TLS records
    // whole): their growth over a transaction is its answer's size.
    static unsigned long long bytesRead(const zeqSession_t* s) {
        BIO* rbio = s->ssl != nullptr ? SSL_get_rbio(s->ssl) : nullptr;
        return rbio != nullptr ? BIO_number_read(rbio) : 0;
    }

    // One timed transaction; r as zeqSendQueryReceiveResponse gives it.
    template <class F>
    int timed(const zeqSession_t* s, const std::string& request, F&& exchange) {
        if (env.trace != nullptr) note("request: " + request);
        const unsigned long long before = bytesRead(s);
        long long start = vz::monotonicMs();
        int skipped = 0;
        zeqMessageType_t lastSkipped = invalidMsgType;
        int r = exchange(&skipped, &lastSkipped);
        const long long tookMs = vz::monotonicMs() - start;
        env.metrics.transaction(tookMs / 1000.0);
        if (skipped > 0)
            problems.push_back("skipped " + std::to_string(skipped) +
                               " unasked message(s) before the answer, the last a " +
                               messageTypeName(lastSkipped));
        if (r < 0) {
            const char* why = "";
            zeqSessionFailure(&why);
            failure = "no answer from " + target.shown;
            if (vz::monotonicMs() >= deadlineMs)
                failure += " within the scrape's time limit";
            else if (why != nullptr && *why)
                failure += std::string(": ") + why;
            note("no answer after " + std::to_string(tookMs) + " ms: " + failure);
        } else if (env.trace != nullptr) {
            note("answer: " + std::to_string(bytesRead(s) - before) + " bytes in " +
                 std::to_string(tookMs) + " ms" +
                 (skipped > 0 ? ", " + std::to_string(skipped) + " unasked message(s) passed by"
                              : ""));
        }
        return r;
    }

    // A get of mib:object pairs, answered by one Response: decoded whole into
    // reply, or, with visit, one variable at a time (reply its head only).
    int get(zeqSession_t* s, const std::vector<std::pair<std::string, std::string>>& names,
            zeqPdu_t* reply, Visit* visit = nullptr) {
        std::vector<zeqVariable_t> vars(names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            zeqInitVariable(&vars[i], names[i].first.c_str(), names[i].second.c_str());
            if (i > 0) vars[i - 1].next = &vars[i];
        }
        zeqPdu_t req;
        memset(&req, 0, sizeof req);
        req.msgType = GetRequest;
        req.messageID = static_cast<int64_t>(time(nullptr));
        req.errorStatus = noError;
        req.numberVariables = static_cast<u_int>(vars.size());
        req.varList = vars.empty() ? nullptr : &vars.front();
        req.varListTail = vars.empty() ? nullptr : &vars.back();
        std::string asked;
        if (env.trace != nullptr)
            for (const auto& [mib, object] : names)
                asked += (asked.empty() ? "" : ", ") + mib + ":" + object;
        return timed(s, "get " + asked, [&](int* skipped, zeqMessageType_t* last) {
            if (visit != nullptr)
                return zeqSendQueryReceiveResponseEach(s, &req, reply, &Visit::each, visit, skipped,
                                                       last);
            return zeqSendQueryReceiveResponse(s, &req, reply, skipped, last);
        });
    }

    Outcome refuse(const std::string& why) {
        if (failure.empty()) failure = why;
        return Outcome::refused;
    }

    Outcome exchange(Lease& lease, std::vector<Series>& out) {
        zeqSession_t* s = lease->session;
        bool refused = false;
        if (!lease->haveInfo) {
            zeqPdu_t reply;
            memset(&reply, 0, sizeof reply);
            PduGuard guard(&reply);
            if (get(s, {{"core", "sysDescr"}, {"core", "zivuVersion"}}, &reply) < 0)
                return Outcome::broken;
            if (reply.errorStatus == noError) {
                for (const zeqVariable_t* v = reply.varList; v; v = v->next) {
                    if (strcmp(v->varName.mibName, "core") != 0) continue;
                    if (strcmp(v->varName.objName, "sysDescr") == 0) lease->descr = valueOf(v);
                    if (strcmp(v->varName.objName, "zivuVersion") == 0) lease->version = valueOf(v);
                }
                lease->haveInfo = true;
            }
        }
        for (const TableSpec& t : module.tables) {
            if (watch.goneNow()) return Outcome::cancelled;
            std::vector<const char*> columns;
            auto addColumn = [&](const std::string& c) {
                for (const char* have : columns)
                    if (c == have) return;
                columns.push_back(c.c_str());
            };
            for (const std::string& c : t.columns) addColumn(c);
            for (const std::string& c : t.labels) addColumn(c);
            // The answer is turned into compact rows as it is decoded, so
            // that a large table costs its rows' text, not its records.
            zeqPdu_t head;
            memset(&head, 0, sizeof head);
            PduGuard guard(&head);
            TableRows rows(t, problems);
            Visit visit{head, &TableRows::visit, &rows, 0, {}};
            std::string asked;
            if (env.trace != nullptr)
                for (const char* c : columns) asked += (asked.empty() ? "" : ", ") + std::string(c);
            int r = timed(s, "all rows of " + t.mib + "-" + t.table + " (" + asked + ")",
                          [&](int* skipped, zeqMessageType_t* last) {
                              return zeqSelectAllRowsEach(s, t.mib.c_str(), t.table.c_str(),
                                                          columns.data(),
                                                          static_cast<int>(columns.size()), &head,
                                                          &Visit::each, &visit, skipped, last);
                          });
            if (r < 0) return Outcome::broken;
            if (std::string why = errorStatusText(head, visit.errorVariable); !why.empty()) {
                refused = true;
                refuse(t.mib + "-" + t.table + ": " + why);
                note("refused: " + why + "; no series of " + t.mib + "-" + t.table);
                continue;
            }
            note(std::to_string(rows.rows()) + " row(s) of " + t.mib + "-" + t.table);
            rows.series(out);
        }
        if (!module.scalars.empty()) {
            if (watch.goneNow()) return Outcome::cancelled;
            std::vector<std::pair<std::string, std::string>> names;
            for (const ScalarSpec& sc : module.scalars) names.emplace_back(sc.mib, sc.object);
            zeqPdu_t head;
            memset(&head, 0, sizeof head);
            PduGuard guard(&head);
            ScalarCells cells(module.scalars);
            Visit visit{head, &ScalarCells::visit, &cells, 0, {}};
            if (get(s, names, &head, &visit) < 0) return Outcome::broken;
            if (std::string why = errorStatusText(head, visit.errorVariable); !why.empty()) {
                refused = true;
                refuse(why);
                note("refused: " + why + "; no series of the module's scalars");
            } else {
                cells.series(out, problems);
            }
        }
        return refused ? Outcome::refused : Outcome::answered;
    }

    // Runs the module on its kept session: a kept session that fails is
    // closed and made again once; a session made in this scrape that fails
    // ends the module.
    bool run(std::vector<Series>& out, std::string& descr, std::string& version, bool& haveInfo) {
        note("module " + module.name + " (user " + module.user + ")");
        Lease lease = env.pool.lease(target.host, target.port, module.user, deadlineMs);
        if (!lease) {
            failure = "the session with " + target.shown +
                      " stayed busy with another scrape past the time limit";
            note(failure);
            return false;
        }
        // The session is tied to this scrape's switch only while it leases
        // it: the next scrape brings its own.
        struct Untie {
            Lease& lease;
            ~Untie() {
                if (lease->session != nullptr) zeqSessionSetCancel(lease->session, nullptr);
            }
        } untie{lease};
        for (int attempt = 0;; ++attempt) {
            bool fresh = false;
            // Checked before the kept session is touched, which a switch
            // fired already would break.
            if (watch.goneNow()) {
                failure = watch.whyGone();
                note("stopped: " + failure);
                return false;
            }
            if (lease->session != nullptr && closedByAgent(lease->session)) {
                note("the agent had closed the kept session while it was idle");
                // Agents close sessions they find idle; that is no failure of
                // the agent's, and no request is spent finding it out.
                lease.drop();
                logLine(LogLevel::debug,
                        "the agent closed the kept session while idle; connecting again",
                        {{"target", target.shown}, {"module", module.name}});
            }
            if (lease->session != nullptr) {
                note("kept session to " + peerText(lease->session) + ", idle " +
                     std::to_string(vz::monotonicMs() - lease->lastUsedMs) + " ms");
            }
            if (lease->session == nullptr) {
                note("connecting to " + target.shown);
                // The context is taken whole: a reload may replace it while
                // this connect goes on, and nothing waits for the other.
                SessionPool::Tls tls = env.pool.tls();
                zeqSession_t* s = newZeqSessionConnectHostWith(
                    target.host.c_str(), htons(static_cast<u_short>(target.port)), deadlineMs,
                    module.user.c_str(), tls.ctx.get(), watch.cancel);
                if (s == nullptr) {
                    const char* why = "";
                    const int kind = zeqSessionFailure(&why);
                    if (kind == ZEQ_FAILURE_CANCELLED || watch.goneNow()) {
                        failure = watch.whyGone();
                        return false;
                    }
                    env.metrics.connectFailed();
                    failure = "cannot connect to " + target.shown;
                    const bool late = vz::monotonicMs() >= deadlineMs;
                    if (late) failure += " within the scrape's time limit";
                    // A failed name lookup says so even past the deadline:
                    // no address was ever tried.
                    if (why != nullptr && *why && (!late || kind == ZEQ_FAILURE_LOOKUP))
                        failure += std::string(": ") + why;
                    else if (!late)
                        failure += ": no address";
                    note(failure);
                    return false;
                }
                env.metrics.handshake();
                lease.adopt(s, tls.generation);
                lease->agentCertNotAfter = peerNotAfter(s->ssl);
                fresh = true;
                note("connected to " + peerText(s) + "; TLS handshake done (" +
                     SSL_get_version(s->ssl) + ", " + SSL_get_cipher_name(s->ssl) +
                     "), the agent's certificate ends " + dateText(lease->agentCertNotAfter));
            }
            zeqSessionSetDeadline(lease->session, deadlineMs);
            // Modules of one user share the session, each with its own limit.
            zeqSessionSetMaxMessage(lease->session, module.maxAnswerBytes);
            zeqSessionSetCancel(lease->session, watch.cancel);
            std::vector<Series> got;
            std::vector<std::string> gotProblems;
            std::swap(problems, gotProblems);
            Outcome o = exchange(lease, got);
            std::swap(problems, gotProblems);
            if (o != Outcome::broken) {
                problems.insert(problems.end(), gotProblems.begin(), gotProblems.end());
                out.insert(out.end(), got.begin(), got.end());
                certNotAfter = lease->agentCertNotAfter;
                if (lease->haveInfo) {
                    descr = lease->descr;
                    version = lease->version;
                    haveInfo = true;
                }
                if (o == Outcome::cancelled) failure = watch.whyGone();
                return o == Outcome::answered;
            }
            if (watch.goneNow()) {
                note("stopped: " + watch.whyGone());
                // The exchange was broken off on purpose: the session's state
                // is unknown, and nobody waits for a second try.
                lease.drop();
                failure = watch.whyGone();
                return false;
            }
            lease.drop();
            if (fresh || attempt > 0 || vz::monotonicMs() >= deadlineMs) return false;
            note("the kept session failed; connecting again");
            logLine(LogLevel::debug, "kept session failed; connecting again",
                    {{"target", target.shown}, {"module", module.name}, {"reason", failure}});
            failure.clear();
        }
    }
};

}  // namespace

void ProbeTrace::note(const std::string& what) {
    char when[32];
    snprintf(when, sizeof when, "%8.3f s  ", (vz::monotonicMs() - startMs_) / 1000.0);
    lines_.push_back(when + what);
}

bool ClientWatch::goneNow() {
    if (why_ != Why::none) return true;
    // The stop is asked first: a client that goes away because the
    // exporter stops was not the cause.
    Why now = stopping != nullptr && *stopping ? Why::stopping
              : clientGone(clientFd)           ? Why::clientGone
                                               : Why::none;
    if (now == Why::none) return false;
    Why expected = Why::none;
    why_.compare_exchange_strong(expected, now);
    return true;
}

std::string ClientWatch::whyGone() const {
    return why_ == Why::stopping ? "the exporter is stopping" : "the client went away";
}

void ClientWatch::breakOff() {
    if (goneNow()) zeqCancelFire(cancel);
}

bool probe(ScrapeEnv& env, const ProbeTarget& target, const std::vector<const Module*>& modules,
           long long deadlineMs, ClientWatch& watch, Exposition& out,
           std::vector<std::string>& errors) {
    const long long start = vz::monotonicMs();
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
    if (env.trace != nullptr)
        env.trace->note("probe of " + target.shown + ", time limit " +
                        formatDouble((deadlineMs - start) / 1000.0) + " s");
    for (const Module* m : modules) {
        ModuleRun run{env, target, *m, deadlineMs, watch, problems, {}};
        bool ok = run.run(series, descr, version, haveInfo);
        if (certEnd == 0) certEnd = run.certNotAfter;
        env.metrics.scrape(m->name, ok);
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
    // To the hundredth of a second: the limit was set a moment before start.
    out.sample("zeq_scrape_timeout_seconds", {},
               formatDouble(static_cast<double>((deadlineMs - start + 5) / 10) / 100.0));
    for (const std::string& e : errors) out.comment("error: " + e);
    for (const std::string& p : problems) out.comment("note: " + p);
    if (env.trace != nullptr) {
        for (const std::string& p : problems) env.trace->note("left out or passed by: " + p);
        env.trace->note(std::string(up ? "up" : "down") + ", " + std::to_string(series.size()) +
                        " series from the agent");
    }
    return up;
}

}  // namespace vzexp
