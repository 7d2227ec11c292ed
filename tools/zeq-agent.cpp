// zeq-agent: a small ZEQ agent for tests, demos and the laboratory.
//
// It listens on loopback (or any IPv4 or IPv6 address given), acts as the TLS server,
// insists on a client certificate signed by the given CA, and answers
// GetRequest and SelectTableRequest messages from a text file of values. Each
// connection is served by a child process of its own. With --fault it
// misbehaves in one chosen way on the first request of every connection, so
// that clients can be tested against broken peers.
//
// Values file, one object a line ("#" starts a comment line):
//   mib:object[,key] syntax value...
// The value is the rest of the line and may contain blanks. In the name, a
// backslash escapes the next character (\\, "\ " for a blank, \t, \n, \r,
// \xHH), so that keys may hold any byte. Objects with keys are table columns:
// a SelectTableRequest with the key "*" gets every row of the first asked
// column, each row under its own key.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util.h"
#include "sock/socklib.h"
#include "zeq/zeq.h"
#include "zeq/zeq_session.h"

#ifndef VODUZAZED_VERSION
#define VODUZAZED_VERSION "unknown"
#endif

// The process-wide records that the protocol libraries expect.
int zeq_session_verbose = 0;
zeqStats_t zeqStats;

namespace {

// The name the program was started under (its installed name, or the
// build's), for its usage and its messages.
const char* progName = "zeq-agent";

void printUsage(FILE* out) {
    fprintf(out, "usage: %s --cert FILE --key FILE --ca FILE [--listen ADDR:PORT|[ADDR6]:PORT]\n",
            progName);
    fprintf(out, "       %*s [--values FILE] [--fault MODE] [--port-file FILE]\n",
            static_cast<int>(strlen(progName)), "");
    fprintf(out, "       %*s [--max-tls 1.2|1.3] [--client-sigalgs LIST] [--no-defaults]\n",
            static_cast<int>(strlen(progName)), "");
    fprintf(out, "       %*s [--conn-file FILE] [--end-file FILE] [--delay MS] [--answer-size N]\n",
            static_cast<int>(strlen(progName)), "");
    fprintf(out, "       %*s [--advance-counters] [--one-process] [--idle-timeout S]\n",
            static_cast<int>(strlen(progName)), "");
    fprintf(out, "       %s --help | --version\n", progName);
}

const char kUsage[] =
    "\n"
    "A ZEQ agent stand-in for tests and demos: a TLS server that requires a client\n"
    "certificate signed by the CA in --ca and serves the values of --values.\n"
    "\n"
    "  --cert FILE       the agent's certificate (PEM)\n"
    "  --key FILE        the agent's private key (PEM)\n"
    "  --ca FILE         certificates trusted for client certificates (PEM)\n"
    "  --listen A:P      address and port to listen on (default 127.0.0.1:5270;\n"
    "                    port 0 picks a free one); an IPv6 address goes in\n"
    "                    brackets: [::1]:5270\n"
    "  --values FILE     values, one a line: mib:object[,key] syntax value\n"
    "  --port-file FILE  once listening, write the port number and a newline here\n"
    "  --fault MODE      misbehave on the first request of every connection:\n"
    "                    close-in-header, close-in-body, not-xml, version2, length0,\n"
    "                    length-huge, length-2g-short, silence, trap-first,\n"
    "                    control-bytes (a body that is no document, with\n"
    "                    control bytes in it), trap-numbers-first (a Trap\n"
    "                    with two numbers named as the request's first two\n"
    "                    variables, then the answer), trap-then-close (that\n"
    "                    Trap in place of the answer, then the end),\n"
    "                    trap-then-silence (that Trap, then nothing); or\n"
    "                    silence-after-first: answer the first request, then\n"
    "                    stay quiet; or drop-last-value: every answer lacks\n"
    "                    the last of the values asked for; or every-row: every\n"
    "                    select of one row is answered with every row; or\n"
    "                    stall-in-body: announce 1 MiB, send 100 bytes of it,\n"
    "                    then stay quiet\n"
    "  --max-tls V       the highest TLS version to speak: 1.2 or 1.3 (default:\n"
    "                    the library's highest)\n"
    "  --client-sigalgs LIST\n"
    "                    accept client certificates signed only with these\n"
    "                    algorithms (OpenSSL's form, for example ECDSA+SHA256)\n"
    "  --answer-size N   pad every answer's document with blanks after its end to\n"
    "                    N bytes (one already longer goes out as it is), to try a\n"
    "                    client's limit on the size of a message (not with --fault)\n"
    "  --no-defaults     serve only the values file: no core objects of its own\n"
    "                    (sysUpTime, sysDescr, ...)\n"
    "  --conn-file FILE  after every completed TLS handshake, append the pid of\n"
    "                    the process serving that connection and a newline\n"
    "  --end-file FILE   when a connection served ends, append the pid of its\n"
    "                    process and how the client ended it: close-notify\n"
    "                    (it closed its TLS session) or cut (the connection\n"
    "                    ended without that)\n"
    "  --delay MS        wait MS milliseconds before sending each answer\n"
    "  --idle-timeout S  close a connection that sends nothing for S seconds\n"
    "                    (1 to 3600; default 30)\n"
    "  --advance-counters\n"
    "                    let every counter of the values file grow with time:\n"
    "                    each second by a thousandth of its value in the file\n"
    "                    (at least 1), so that graphs and rates move\n"
    "  --one-process     serve every connection from one process (an event loop),\n"
    "                    so that thousands of sessions may be kept open at once;\n"
    "                    with --fault silence it answers no request at all;\n"
    "                    not with another --fault, --delay or --answer-size\n"
    "  -h, --help        this text\n"
    "  -V, --version     the version\n";

// A connection that goes quiet for this long is dropped, so that no child
// outlives its client by more than this (--idle-timeout).
int idleSeconds = 30;
constexpr size_t kMaxChildren = 256;

enum class Fault {
    none,
    closeInHeader,
    closeInBody,
    notXml,
    version2,
    length0,
    lengthHuge,
    length2gShort,
    silence,
    trapFirst,
    silenceAfterFirst,
    controlBytes,
    trapNumbersFirst,
    trapThenClose,
    trapThenSilence,
    dropLastValue,
    everyRow,
    stallInBody,
};

const struct {
    const char* name;
    Fault fault;
} kFaults[] = {
    {"close-in-header", Fault::closeInHeader},
    {"close-in-body", Fault::closeInBody},
    {"not-xml", Fault::notXml},
    {"version2", Fault::version2},
    {"length0", Fault::length0},
    {"length-huge", Fault::lengthHuge},
    {"length-2g-short", Fault::length2gShort},
    {"silence", Fault::silence},
    {"trap-first", Fault::trapFirst},
    {"silence-after-first", Fault::silenceAfterFirst},
    {"control-bytes", Fault::controlBytes},
    {"trap-numbers-first", Fault::trapNumbersFirst},
    {"trap-then-close", Fault::trapThenClose},
    {"trap-then-silence", Fault::trapThenSilence},
    {"drop-last-value", Fault::dropLastValue},
    {"every-row", Fault::everyRow},
    {"stall-in-body", Fault::stallInBody},
};

struct Options {
    std::string cert, key, ca, values, portFile, clientSigalgs, connFile, endFile;
    int delayMs = 0;  // before each answer
    std::string listenHost = "127.0.0.1";
    u_int listenIp = 0;     // network byte order
    bool listenV6 = false;  // listen on listenIp6 instead
    struct in6_addr listenIp6 = {};
    unsigned listenPort = 5270;  // host byte order
    Fault fault = Fault::none;
    int maxTls = 0;        // 0: the library's highest
    long answerSize = 0;   // 0: answers as long as their documents
    bool defaults = true;  // add the core objects the file lacks
    bool advanceCounters = false;
    bool oneProcess = false;  // every connection in one event loop
};

using SslCtxPtr = vz::Owned<SSL_CTX, SSL_CTX_free>;
using FilePtr = vz::Owned<FILE, fclose>;

// ---- Values -----------------------------------------------------------------

// One served object. `uptime` entries are computed when asked for.
struct Entry {
    std::string mib, obj, key;
    zeqSyntax_t syntax = displayString;
    std::string value;
    bool uptime = false;
};

struct Store {
    std::vector<Entry> entries;
    std::map<std::string, size_t> byName;                // mib, object, key
    std::map<std::string, std::vector<size_t>> columns;  // mib, object: rows in file order
};

std::string nameKey(std::string_view mib, std::string_view obj, std::string_view key) {
    std::string k;
    k.reserve(mib.size() + obj.size() + key.size() + 2);
    k.append(mib).push_back('\0');
    k.append(obj).push_back('\0');
    k.append(key);
    return k;
}

std::string columnKey(std::string_view mib, std::string_view obj) {
    std::string k(mib);
    k.push_back('\0');
    k.append(obj);
    return k;
}

bool addEntry(Store& store, Entry e) {
    std::string k = nameKey(e.mib, e.obj, e.key);
    if (store.byName.count(k)) return false;
    store.byName[k] = store.entries.size();
    if (!e.key.empty()) store.columns[columnKey(e.mib, e.obj)].push_back(store.entries.size());
    store.entries.push_back(std::move(e));
    return true;
}

const Entry* findEntry(const Store& store, const char* mib, const char* obj, const char* key) {
    auto it = store.byName.find(nameKey(mib, obj, key));
    return it == store.byName.end() ? nullptr : &store.entries[it->second];
}

// Monotonic, so that a clock change does not make the uptime jump.
double startSeconds = 0;

double monotonicSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string uptimeText() {
    long up = static_cast<long>(monotonicSeconds() - startSeconds);
    if (up < 0) up = 0;
    long days = up / 86400;
    char buf[64];
    snprintf(buf, sizeof buf, "%ld %s, %02ld:%02ld:%02ld", days, days == 1 ? "day" : "days",
             up % 86400 / 3600, up % 3600 / 60, up % 60);
    return buf;
}

// With --advance-counters, a counter's value is its value in the file plus
// a thousandth of it (at least 1) for every whole second since the start.
bool advanceCounters = false;

std::string advancedCounter(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    unsigned long long base = strtoull(text.c_str(), &end, 10);
    // A value that is no plain number is served as written.
    if (text.empty() || text[0] == '-' || errno != 0 || *end != '\0') return text;
    unsigned long long step = base / 1000 > 0 ? base / 1000 : 1;
    double elapsed = monotonicSeconds() - startSeconds;
    unsigned long long seconds = elapsed > 0 ? static_cast<unsigned long long>(elapsed) : 0;
    return std::to_string(base + step * seconds);
}

std::string valueOf(const Entry& e) {
    if (e.uptime) return uptimeText();
    if (advanceCounters && e.syntax == counter) return advancedCounter(e.value);
    return e.value;
}

// The name at the start of a line, up to the first blank or tab. A
// backslash escapes what follows, so that keys may hold any byte:
// "\\\\", "\\ " (a blank), "\\t", "\\n", "\\r" and "\\xHH". `end` is where the
// name stopped.
bool readName(std::string_view line, std::string& name, size_t& end) {
    static const char kEscaped[] = "\\ tnr";
    static const char kMeant[] = "\\ \t\n\r";
    auto hex = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    size_t i = 0;
    for (; i < line.size() && line[i] != ' ' && line[i] != '\t'; ++i) {
        if (line[i] != '\\') {
            name.push_back(line[i]);
            continue;
        }
        if (++i == line.size()) return false;
        if (const char* e = strchr(kEscaped, line[i]); e != nullptr && *e != '\0') {
            name.push_back(kMeant[e - kEscaped]);
            continue;
        }
        // \xHH, any byte but NUL.
        int hi = line[i] == 'x' && i + 2 < line.size() ? hex(line[i + 1]) : -1;
        int lo = hi >= 0 ? hex(line[i + 2]) : -1;
        if (lo < 0 || (hi == 0 && lo == 0)) return false;
        name.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    end = i;
    return true;
}

bool loadValues(const std::string& path, Store& store) {
    FilePtr f(fopen(path.c_str(), "r"));
    if (!f) {
        fprintf(stderr, "%s: cannot read values file %s: %s\n", progName, path.c_str(),
                strerror(errno));
        return false;
    }
    std::string line;
    int lineNo = 0;
    auto bad = [&](const char* why) {
        fprintf(stderr, "%s: %s:%d: %s\n", progName, path.c_str(), lineNo, why);
        return false;
    };
    for (;;) {
        line.clear();
        int c;
        while ((c = fgetc(f.get())) != EOF && c != '\n') line.push_back(static_cast<char>(c));
        if (c == EOF && line.empty()) break;
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string_view rest(line);
        size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos || rest[start] == '#') continue;
        rest.remove_prefix(start);

        std::string nameText;
        size_t end = 0;
        if (!readName(rest, nameText, end))
            return bad("bad escape in the name (\\\\, \\ , \\t, \\n, \\r or \\xHH)");
        std::string_view name = nameText;
        rest = end >= rest.size() ? std::string_view() : rest.substr(end);
        start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) return bad("expected: mib:object[,key] syntax value");
        rest.remove_prefix(start);
        end = rest.find_first_of(" \t");
        std::string_view syntax = rest.substr(0, end);
        // One run of blanks separates the syntax from the value; the value
        // keeps everything after it.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        start = rest.find_first_not_of(" \t");
        rest = start == std::string_view::npos ? std::string_view() : rest.substr(start);

        size_t colon = name.find(':');
        if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size())
            return bad("object name must be mib:object[,key]");
        Entry e;
        e.mib = name.substr(0, colon);
        std::string_view objKey = name.substr(colon + 1);
        size_t comma = objKey.find(',');
        e.obj = objKey.substr(0, comma);
        if (comma != std::string_view::npos) {
            e.key = objKey.substr(comma + 1);
            if (e.key.empty()) return bad("empty key after ','");
        }
        if (e.obj.empty()) return bad("object name must be mib:object[,key]");
        if (e.mib.size() > 127 || e.obj.size() > 127 || e.key.size() > 2047)
            return bad("name too long (mib and object at most 127 characters, key 2047)");
        std::string syn(syntax);
        e.syntax = stringToSyntax(syn.c_str());
        if (e.syntax == invalidSyntax) return bad(("unknown syntax '" + syn + "'").c_str());
        e.value = rest;
        if (!addEntry(store, std::move(e))) return bad("object given twice");
    }
    if (ferror(f.get())) {
        fprintf(stderr, "%s: error reading %s\n", progName, path.c_str());
        return false;
    }
    return true;
}

// The core objects that clients ask every agent for, unless the file has
// its own.
void addDefaults(Store& store, unsigned port) {
    struct utsname u;
    std::string descr = "zeq-agent, ZEQ agent stand-in";
    if (uname(&u) == 0) descr += std::string(" on ") + u.sysname + " " + u.machine;
    char cwd[4096];
    std::string home = getcwd(cwd, sizeof cwd) ? cwd : "/";

    auto add = [&](const char* obj, zeqSyntax_t syn, std::string value, bool uptime = false) {
        if (findEntry(store, "core", obj, "")) return;
        Entry e;
        e.mib = "core";
        e.obj = obj;
        e.syntax = syn;
        e.value = std::move(value);
        e.uptime = uptime;
        addEntry(store, std::move(e));
    };
    add("sysUpTime", displayString, "", true);
    add("sysUpTimeStr", displayString, "", true);
    add("sysDescr", displayString, descr);
    add("zivuVersion", displayString, "1.0.1");
    add("zivuHomeDir", displayString, home);
    add("zivuPort", unsignedInteger, std::to_string(port));
}

// ---- Answers ------------------------------------------------------------------

// What goes back for one received message.
struct Answer {
    enum Kind { served, error, fatal, none } kind = none;
    zeqPdu_t pdu{};  // the served Response, or the request to send back
    zeqErrorStatus_t status = noError;
    u_int index = 0;
    zeqVariable_t* vars = nullptr;  // a served Response's variables (answerRecords)
    size_t varCount = 0;
    std::vector<std::string> longValues;
};

// The records of the answer being built, n at least. A table of 20,000 rows
// and 3 columns takes 60,000 of them (6.4 KB each, nearly all of it room for
// the value's text): clearing them for every answer, the first time pages
// that the kernel clears again, made the stand-in the slow side of a large
// scrape. So they are kept from one answer to the next (one answer is built
// at a time in a process) and fillServed writes only what the encoder reads.
zeqVariable_t* answerRecords(size_t n) {
    static std::unique_ptr<zeqVariable_t[]> records;
    static size_t capacity = 0;
    if (n > capacity) {
        records.reset(new zeqVariable_t[n]);  // not cleared
        capacity = n;
    }
    return records.get();
}

// Variables of a served Response: the name as asked (key replaced for a row
// of a "*" select), syntax and value from the store.
struct Served {
    const zeqVariable_t* asked;
    const Entry* entry;
    const std::string* rowKey;  // null: keep the asked key
};

// The text of a fixed-width name field, NUL-terminated within its width.
template <size_t N>
std::string_view fieldText(const char (&field)[N]) {
    return std::string_view(field, strnlen(field, N));
}

void fillServed(Answer& a, const zeqPdu_t& req, const std::vector<Served>& out) {
    memset(&a.pdu, 0, sizeof a.pdu);
    a.pdu.msgType = Response;
    a.pdu.messageID = req.messageID;
    a.pdu.errorStatus = noError;
    a.vars = answerRecords(out.size());
    a.varCount = out.size();
    a.longValues.reserve(out.size());
    for (size_t i = 0; i < out.size(); ++i) {
        // A record used before: every field the encoder reads is set here.
        zeqVariable_t& v = a.vars[i];
        const zeqName_t& asked = out[i].asked->varName;
        vz::copyCut(v.varName.mibName, fieldText(asked.mibName));
        vz::copyCut(v.varName.objName, fieldText(asked.objName));
        vz::copyCut(v.varName.key, out[i].rowKey ? *out[i].rowKey : fieldText(asked.key));
        v.varSyntax = out[i].entry->syntax;
        std::string value = valueOf(*out[i].entry);
        v.valueStrLen = static_cast<int>(value.size());
        v.valueBuf = nullptr;
        if (value.size() < sizeof v.valueStr) {
            memcpy(v.valueStr, value.c_str(), value.size() + 1);
        } else {
            a.longValues.push_back(std::move(value));
            v.valueBuf = reinterpret_cast<u_char*>(a.longValues.back().data());
        }
        v.next = nullptr;
        v.entryPtr = nullptr;
        if (i > 0) a.vars[i - 1].next = &v;
    }
    a.pdu.numberVariables = static_cast<u_int>(out.size());
    a.pdu.varList = out.empty() ? nullptr : &a.vars[0];
    a.pdu.varListTail = out.empty() ? nullptr : &a.vars[out.size() - 1];
    a.kind = Answer::served;
}

void fail(Answer& a, const zeqPdu_t& req, zeqErrorStatus_t status, u_int index) {
    a.status = status;
    a.index = index;
    // The request goes back with its variables; as the answer it is typed
    // Response, which is what clients expect to read.
    a.pdu = req;
    a.pdu.msgType = Response;
    a.kind = Answer::error;
}

void serveGet(const Store& store, const zeqPdu_t& req, Answer& a) {
    std::vector<Served> out;
    u_int i = 1;
    for (const zeqVariable_t* v = req.varList; v; v = v->next, ++i) {
        const Entry* e = findEntry(store, v->varName.mibName, v->varName.objName, v->varName.key);
        if (!e) return fail(a, req, noSuchName, i);
        out.push_back({v, e, nullptr});
    }
    fillServed(a, req, out);
}

// With the table key "*" the answer holds every row: for each row (in file
// order, taken from the first asked column) the asked columns in request
// order, so that the first variables of the answer belong to one row.
void serveSelect(const Store& store, const zeqPdu_t& req, Answer& a, bool everyRow) {
    std::vector<Served> out;
    if (strcmp(req.tableKey, "*") != 0 && !everyRow) {
        u_int i = 1;
        for (const zeqVariable_t* v = req.varList; v; v = v->next, ++i) {
            const char* key = v->varName.key[0] ? v->varName.key : req.tableKey;
            const Entry* e = findEntry(store, v->varName.mibName, v->varName.objName, key);
            if (!e) return fail(a, req, noSuchName, i);
            out.push_back({v, e, nullptr});
        }
        return fillServed(a, req, out);
    }
    if (!req.varList) return fillServed(a, req, out);
    auto col =
        store.columns.find(columnKey(req.varList->varName.mibName, req.varList->varName.objName));
    if (col == store.columns.end()) return fail(a, req, noSuchName, 1);
    int rows = 0;
    for (size_t row : col->second) {
        if (req.maxRows > 0 && rows == req.maxRows) break;
        ++rows;
        const std::string& rowKey = store.entries[row].key;
        u_int i = 1;
        for (const zeqVariable_t* v = req.varList; v; v = v->next, ++i) {
            const Entry* e =
                findEntry(store, v->varName.mibName, v->varName.objName, rowKey.c_str());
            if (!e) return fail(a, req, noSuchName, i);
            out.push_back({v, e, &rowKey});
        }
    }
    fillServed(a, req, out);
}

// Decodes one received body into req (which the caller releases) and decides
// the answer.
void answer(const Store& store, u_char* body, int len, zeqPdu_t& req, Answer& a, Fault fault) {
    memset(&req, 0, sizeof req);
    if (parseZeqMessage(body, len, &req) < 0) {
        zeqPduCleanup(&req);
        memset(&a.pdu, 0, sizeof a.pdu);
        a.pdu.msgType = Response;
        // The identifier when the decoder got that far, otherwise 0.
        a.pdu.messageID = req.messageID;
        a.status = parseError;
        a.kind = Answer::fatal;
        memset(&req, 0, sizeof req);
        return;
    }
    switch (req.msgType) {
        case GetRequest:
            return serveGet(store, req, a);
        case SelectTableRequest:
            return serveSelect(store, req, a, fault == Fault::everyRow);
        case SetRequest:
        case InsertTableRequest:
        case DeleteTableRequest:
        case UpdateTableRequest:
            return fail(a, req, notWritable, req.numberVariables ? 1 : 0);
        case Response:
        case Trap:
            // Not requests: nobody waits for an answer, and sending one would
            // be taken as the answer to the peer's next request.
            a.kind = Answer::none;
            return;
        default:
            return fail(a, req, genError, 0);
    }
}

// ---- Sending ------------------------------------------------------------------

// Encodes pdu into the session's send buffer, growing it once when the
// encoder asks for more room; the document's length, or -1.
int encode(zeqSession_t* s, zeqPdu_t* pdu) {
    int needed = 0;
    int len = buildZeqMessage(pdu, s->sendBuf, s->sendBufSize, &needed);
    if (len < 0 && needed > 0 && needed <= INT_MAX - 2) {
        auto* grown = static_cast<u_char*>(realloc(s->sendBuf, needed + 2));
        if (!grown) {
            fprintf(stderr, "%s: out of memory for a %d-byte answer\n", progName, needed);
            return -1;
        }
        s->sendBuf = grown;
        s->sendBufSize = needed + 2;
        len = buildZeqMessage(pdu, s->sendBuf, s->sendBufSize, &needed);
    }
    if (len < 0) fprintf(stderr, "%s: cannot encode the answer\n", progName);
    return len;
}

// Sends the answer as a well-behaved agent does. 1, or -1 when the
// connection is no longer usable.
int sendAnswer(zeqSession_t* s, Answer& a) {
    switch (a.kind) {
        case Answer::served: {
            int len = encode(s, &a.pdu);
            // Every request gets its one answer, even one too big to build.
            if (len < 0) return zeqSendErrorResponseFatal(s, a.pdu.messageID, tooBig, 0);
            return zeqSendMessage(s, s->sendBuf, len);
        }
        case Answer::error:
            return zeqSendErrorResponse(s, &a.pdu, a.status, static_cast<int>(a.index));
        case Answer::fatal:
            return zeqSendErrorResponseFatal(s, a.pdu.messageID, a.status, a.index);
        case Answer::none:
            break;
    }
    return 1;
}

// The answer's document in the send buffer, for the fault modes that tamper
// with its framing; its length or -1.
int encodeAnswer(zeqSession_t* s, Answer& a) {
    if (a.kind == Answer::error || a.kind == Answer::fatal) {
        a.pdu.errorStatus = a.status;
        a.pdu.errorIndex = a.index;
    }
    return encode(s, &a.pdu);
}

zeqWireHdr_t header(const char* version, const char* length) {
    zeqWireHdr_t h;
    memset(&h, 0, sizeof h);
    vz::copyCut(h.zeqVersion, version);
    vz::copyCut(h.msgLenStr, length);
    vz::copyCut(h.authenUser, "zeqAgent");
    return h;
}

bool writeRaw(zeqSession_t* s, const void* data, int len) {
    ERR_clear_error();
    return SSL_write(s->ssl, data, len) == len;
}

// Waits for the client to go away (or send more, which is ignored) for at
// most idleSeconds.
void stayQuiet(zeqSession_t* s) {
    double deadline = monotonicSeconds() + idleSeconds;
    char sink[4096];
    for (;;) {
        double left = deadline - monotonicSeconds();
        if (left <= 0) return;
        if (SSL_pending(s->ssl) == 0) {
            struct pollfd p = {s->sockfd, POLLIN, 0};
            int n = poll(&p, 1, static_cast<int>(left * 1000) + 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
        }
        ERR_clear_error();
        if (SSL_read(s->ssl, sink, sizeof sink) <= 0) return;
    }
}

// An unasked Trap holding two numbers under the names of the request's first
// two variables: a client that takes it for the answer graphs 7777 and 9999.
bool sendNumbersTrap(zeqSession_t* s, const zeqPdu_t& req) {
    zeqVariable_t v[2]{};
    const zeqVariable_t* asked = req.varList;
    const char* numbers[2] = {"7777", "9999"};
    for (int i = 0; i < 2; ++i) {
        if (asked != nullptr) {
            v[i].varName = asked->varName;
            asked = asked->next;
        } else {
            vz::copyCut(v[i].varName.mibName, "core");
            vz::copyCut(v[i].varName.objName, i == 0 ? "a" : "b");
        }
        v[i].varSyntax = counter;
        vz::copyCut(v[i].valueStr, numbers[i]);
        v[i].valueStrLen = 4;
    }
    v[0].next = &v[1];
    zeqPdu_t trap{};
    trap.msgType = Trap;
    trap.messageID = req.messageID;
    trap.errorStatus = noError;
    trap.numberVariables = 2;
    trap.varList = &v[0];
    trap.varListTail = &v[1];
    int len = encode(s, &trap);
    return len >= 0 && zeqSendMessage(s, s->sendBuf, len) > 0;
}

// Sends the answer with blanks after its document, size bytes in all; XML
// allows white space after the root element, so the answer reads as it
// would unpadded. 1, or -1 when the connection is no longer usable.
int sendPadded(zeqSession_t* s, Answer& a, long size) {
    if (a.kind == Answer::none) return 1;
    int len = encodeAnswer(s, a);
    if (len < 0) return -1;
    std::string body(reinterpret_cast<const char*>(s->sendBuf), static_cast<size_t>(len));
    if (static_cast<long>(body.size()) < size) body.resize(static_cast<size_t>(size), ' ');
    return zeqSendMessage(s, reinterpret_cast<u_char*>(body.data()), static_cast<int>(body.size()));
}

// Misbehaves in the chosen way instead of answering. True when the
// connection goes on to serve further requests normally.
bool sendFaulty(zeqSession_t* s, Fault fault, Answer& a, const zeqPdu_t& req) {
    char lenText[16];
    switch (fault) {
        case Fault::none:
            return sendAnswer(s, a) > 0;
        case Fault::closeInHeader: {
            zeqWireHdr_t h = header("1", "100");
            writeRaw(s, &h, 10);
            return false;
        }
        case Fault::closeInBody: {
            int len = encodeAnswer(s, a);
            if (len < 0) return false;
            snprintf(lenText, sizeof lenText, "%d", len);
            zeqWireHdr_t h = header("1", lenText);
            if (writeRaw(s, &h, sizeof h)) writeRaw(s, s->sendBuf, len / 2);
            return false;
        }
        case Fault::notXml: {
            static const char text[] =
                "this is plain text in place of the answer, and no XML at all\n";
            return zeqSendMessage(s, const_cast<u_char*>(reinterpret_cast<const u_char*>(text)),
                                  sizeof text - 1) > 0;
        }
        case Fault::version2: {
            int len = encodeAnswer(s, a);
            if (len < 0) return false;
            snprintf(lenText, sizeof lenText, "%d", len);
            zeqWireHdr_t h = header("2", lenText);
            return writeRaw(s, &h, sizeof h) && writeRaw(s, s->sendBuf, len);
        }
        case Fault::length0: {
            zeqWireHdr_t h = header("1", "0");
            return writeRaw(s, &h, sizeof h);
        }
        case Fault::lengthHuge: {
            zeqWireHdr_t h = header("1", "99999999999");
            return writeRaw(s, &h, sizeof h);
        }
        case Fault::length2gShort: {
            // Announces nearly 2 GiB, sends 100 bytes of it and closes: what
            // the client spends should follow the 100 bytes.
            zeqWireHdr_t h = header("1", "2147483600");
            std::string some(100, 'x');
            if (writeRaw(s, &h, sizeof h)) writeRaw(s, some.data(), static_cast<int>(some.size()));
            return false;
        }
        case Fault::stallInBody: {
            // A client that makes room for the whole answer holds it while
            // nothing more comes.
            zeqWireHdr_t h = header("1", "1048576");
            std::string some(100, ' ');
            if (writeRaw(s, &h, sizeof h) &&
                writeRaw(s, some.data(), static_cast<int>(some.size())))
                stayQuiet(s);
            return false;
        }
        case Fault::silence:
            stayQuiet(s);
            return false;
        case Fault::silenceAfterFirst:
        case Fault::dropLastValue:
        case Fault::everyRow:
            return sendAnswer(s, a) > 0;
        case Fault::controlBytes: {
            // Escape sequences and a bell where the document should be: what
            // reaches a log must not work a terminal.
            static const char text[] =
                "\x1b[2J\x1b]0;owned\x07<zeq>\x01\x02\x7f not a document\r\n\x1b[31mred\x1b[0m";
            return zeqSendMessage(s, const_cast<u_char*>(reinterpret_cast<const u_char*>(text)),
                                  sizeof text - 1) > 0;
        }
        case Fault::trapNumbersFirst:
            return sendNumbersTrap(s, req) && sendAnswer(s, a) > 0;
        case Fault::trapThenClose:
            sendNumbersTrap(s, req);
            return false;
        case Fault::trapThenSilence:
            if (sendNumbersTrap(s, req)) stayQuiet(s);
            return false;
        case Fault::trapFirst: {
            zeqVariable_t v{};
            vz::copyCut(v.varName.mibName, "core");
            vz::copyCut(v.varName.objName, "sysUpTime");
            v.varSyntax = displayString;
            std::string up = uptimeText();
            vz::copyCut(v.valueStr, up);
            v.valueStrLen = static_cast<int>(strlen(v.valueStr));
            zeqPdu_t trap{};
            trap.msgType = Trap;
            trap.messageID = static_cast<int64_t>(time(nullptr));
            trap.errorStatus = noError;
            trap.numberVariables = 1;
            trap.varList = trap.varListTail = &v;
            int len = encode(s, &trap);
            if (len < 0 || zeqSendMessage(s, s->sendBuf, len) < 0) return false;
            return sendAnswer(s, a) > 0;
        }
    }
    return false;
}

// ---- Connections --------------------------------------------------------------

// The peer as text: 192.0.2.1:40000, or [2001:db8::1]:40000.
std::string addressText(const struct sockaddr_storage& peer) {
    char buf[INET6_ADDRSTRLEN] = "?";
    if (peer.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(&peer);
        inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
        return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(&peer);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
}

void reportTls(const char* what, const std::string& peer) {
    unsigned long e = ERR_get_error();
    char reason[256] = "connection closed";
    if (e) ERR_error_string_n(e, reason, sizeof reason);
    fprintf(stderr, "%s: %s with %s failed: %s\n", progName, what, peer.c_str(), reason);
    ERR_clear_error();
}

// One line (the serving process's pid, and what follows) per completed
// handshake or per ended connection, so that tests can count connections,
// end one of them and tell how the client ended one.
void noteConnection(const std::string& connFile, const std::string& after = "") {
    if (connFile.empty()) return;
    int fd = open(connFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string line = std::to_string(getpid()) + after + "\n";
    ssize_t ignored = write(fd, line.data(), line.size());
    (void)ignored;
    close(fd);
}

// Serves one accepted connection to its end. Runs in the child.
void serveConnection(SSL_CTX* sslCtx, const Store& store, const Options& opt, int fd,
                     const struct sockaddr_storage& peerAddr) {
    const Fault fault = opt.fault;
    const long answerSize = opt.answerSize;
    std::string peer = addressText(peerAddr);
    // The session record holds an IPv4 peer; an IPv6 one is known by text.
    u_int ip = 0;
    u_short port = 0;
    if (peerAddr.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const struct sockaddr_in*>(&peerAddr);
        ip = in->sin_addr.s_addr;
        port = in->sin_port;
    } else if (peerAddr.ss_family == AF_INET6) {
        port = reinterpret_cast<const struct sockaddr_in6*>(&peerAddr)->sin6_port;
    }
    // A client that stops talking must not keep this process forever.
    struct timeval tv = {idleSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Header and body go out as separate records; don't let the second one
    // wait for the client's delayed acknowledgement.
    set_tcp_no_delay(fd);

    SSL* ssl = SSL_new(sslCtx);
    BIO* bio = ssl ? BIO_new_socket(fd, BIO_NOCLOSE) : nullptr;
    zeqSession_t* s =
        bio ? newZeqSession(ip, port, fd, ZEQ_SESSION_CONNECTED, "zeqAgent") : nullptr;
    if (!s) {
        fprintf(stderr, "%s: cannot set up a session for %s\n", progName, peer.c_str());
        if (bio) BIO_free(bio);
        SSL_free(ssl);
        close(fd);
        return;
    }
    SSL_set_bio(ssl, bio, bio);
    // From here the session owns the socket and the TLS object.
    s->ssl = ssl;
    s->sbio = bio;

    ERR_clear_error();
    if (SSL_accept(ssl) <= 0) {
        reportTls("TLS handshake", peer);
        // Without a finished handshake there is nothing to shut down.
        SSL_set_quiet_shutdown(ssl, 1);
        destroyZeqSession(s);
        return;
    }
    // The handshake already refused clients without a good certificate.
    s->flags |= ZEQ_SESSION_AUTHENTICATED;
    noteConnection(opt.connFile);

    bool first = true;
    for (;;) {
        int len = zeqRecvMessage(s);
        if (len < 0) break;
        zeqPdu_t req;
        Answer a;
        answer(store, s->recvBuf, len, req, a, fault);
        if (fault == Fault::dropLastValue && a.kind == Answer::served &&
            a.pdu.numberVariables > 0) {
            --a.varCount;
            --a.pdu.numberVariables;
            if (a.varCount == 0) {
                a.pdu.varList = a.pdu.varListTail = nullptr;
            } else {
                a.vars[a.varCount - 1].next = nullptr;
                a.pdu.varListTail = &a.vars[a.varCount - 1];
            }
        }
        if (opt.delayMs > 0) {
            struct timespec pause = {opt.delayMs / 1000, (opt.delayMs % 1000) * 1000000L};
            nanosleep(&pause, nullptr);
        }
        bool goOn;
        if (answerSize > 0 && fault == Fault::none) {
            goOn = sendPadded(s, a, answerSize) > 0;
        } else if (fault == Fault::dropLastValue || fault == Fault::everyRow) {
            goOn = sendAnswer(s, a) > 0;
        } else if (!first && fault == Fault::silenceAfterFirst) {
            stayQuiet(s);
            goOn = false;
        } else {
            goOn =
                first && fault != Fault::none ? sendFaulty(s, fault, a, req) : sendAnswer(s, a) > 0;
        }
        first = false;
        zeqPduCleanup(&req);
        if (!goOn) break;
    }
    noteConnection(opt.endFile,
                   SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN ? " close-notify" : " cut");
    destroyZeqSession(s);
}

// ---- Server -------------------------------------------------------------------

SslCtxPtr makeServerContext(const Options& opt) {
    SslCtxPtr c(SSL_CTX_new(TLS_server_method()));
    if (!c) {
        reportTls("creating the TLS context", "the library");
        return nullptr;
    }
    // Clients present 1024-bit RSA certificates signed with SHA-1, which any
    // higher security level refuses (both for loading and for verifying).
    SSL_CTX_set_security_level(c.get(), 0);
    // TLS 1.2 refuses a client certificate within the handshake, TLS 1.3 only
    // after it: tests of clients need both.
    if (opt.maxTls != 0) SSL_CTX_set_max_proto_version(c.get(), opt.maxTls);
    auto failed = [&](const char* what, const std::string& file) {
        unsigned long e = ERR_get_error();
        char reason[256] = "unknown error";
        if (e) ERR_error_string_n(e, reason, sizeof reason);
        fprintf(stderr, "%s: cannot load %s %s: %s\n", progName, what, file.c_str(), reason);
        return nullptr;
    };
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(c.get(), opt.cert.c_str()) != 1)
        return failed("certificate", opt.cert);
    if (SSL_CTX_use_PrivateKey_file(c.get(), opt.key.c_str(), SSL_FILETYPE_PEM) != 1)
        return failed("private key", opt.key);
    if (SSL_CTX_check_private_key(c.get()) != 1) return failed("private key (no match)", opt.key);
    if (SSL_CTX_load_verify_locations(c.get(), opt.ca.c_str(), nullptr) != 1)
        return failed("CA file", opt.ca);
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(opt.ca.c_str()))
        SSL_CTX_set_client_CA_list(c.get(), names);
    // A client whose certificate is signed otherwise has none to offer.
    if (!opt.clientSigalgs.empty() &&
        SSL_CTX_set1_client_sigalgs_list(c.get(), opt.clientSigalgs.c_str()) != 1)
        return failed("client signature algorithms", opt.clientSigalgs);
    SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_session_cache_mode(c.get(), SSL_SESS_CACHE_OFF);
    // Session tickets would only be thrown away by clients that never resume.
    SSL_CTX_set_num_tickets(c.get(), 0);
    return c;
}

bool writePortFile(const std::string& path, unsigned port) {
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    FilePtr f(fopen(tmp.c_str(), "w"));
    bool ok = f && fprintf(f.get(), "%u\n", port) > 0;
    if (f) ok = fclose(f.release()) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
    fprintf(stderr, "%s: cannot write port file %s: %s\n", progName, path.c_str(), strerror(errno));
    unlink(tmp.c_str());
    return false;
}

volatile sig_atomic_t stopRequested = 0;
volatile sig_atomic_t stopSignal = 0;

void onStop(int sig) {
    stopRequested = 1;
    stopSignal = sig;
}
void onChild(int) {}

void reap(std::set<pid_t>& children) {
    for (;;) {
        pid_t p = waitpid(-1, nullptr, WNOHANG);
        if (p <= 0) return;
        children.erase(p);
    }
}

// Ends every child: SIGTERM, a short grace, then SIGKILL.
void endChildren(std::set<pid_t>& children) {
    for (pid_t p : children) kill(p, SIGTERM);
    for (int i = 0; i < 300 && !children.empty(); ++i) {
        reap(children);
        if (!children.empty()) usleep(10000);
    }
    for (pid_t p : children) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
    children.clear();
}

[[noreturn]] void usageError(const std::string& msg) {
    fprintf(stderr, "%s: %s (see --help)\n", progName, msg.c_str());
    exit(2);
}

bool parseListen(const std::string& text, Options& opt) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string host = text.substr(0, colon), port = text.substr(colon + 1);
    // [ADDR6]:PORT, the form of the voduzazed command line.
    bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long p = strtoul(port.c_str(), nullptr, 10);
    if (p > 65535) return false;
    struct in_addr in;
    opt.listenV6 = inet_pton(AF_INET6, host.c_str(), &opt.listenIp6) == 1;
    if (bracketed && !opt.listenV6) return false;
    if (opt.listenV6) {
        opt.listenIp = 0;
    } else if (inet_pton(AF_INET, host.c_str(), &in) == 1) {
        opt.listenIp = in.s_addr;
    } else {
        opt.listenIp = hostname_to_ipaddr(host.c_str());
        if (opt.listenIp == 0) return false;
    }
    opt.listenHost = opt.listenV6 ? "[" + host + "]" : host;
    opt.listenPort = static_cast<unsigned>(p);
    return true;
}

Options parseOptions(int argc, char** argv) {
    Options opt;
    opt.listenIp = htonl(INADDR_LOOPBACK);
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            printUsage(stdout);
            fputs(kUsage, stdout);
            exit(0);
        }
        if (arg == "--version" || arg == "-V") {
            printf("%s %s\n", progName, VODUZAZED_VERSION);
            exit(0);
        }
        std::string* target = nullptr;
        if (arg == "--cert") {
            target = &opt.cert;
        } else if (arg == "--key") {
            target = &opt.key;
        } else if (arg == "--ca") {
            target = &opt.ca;
        } else if (arg == "--values") {
            target = &opt.values;
        } else if (arg == "--port-file") {
            target = &opt.portFile;
        } else if (arg == "--client-sigalgs") {
            target = &opt.clientSigalgs;
        } else if (arg == "--no-defaults") {
            opt.defaults = false;
            continue;
        } else if (arg == "--one-process") {
            opt.oneProcess = true;
            continue;
        } else if (arg == "--advance-counters") {
            opt.advanceCounters = true;
            continue;
        } else if (arg == "--conn-file") {
            target = &opt.connFile;
        } else if (arg == "--end-file") {
            target = &opt.endFile;
        } else if (arg != "--listen" && arg != "--fault" && arg != "--max-tls" &&
                   arg != "--delay" && arg != "--answer-size" && arg != "--idle-timeout") {
            usageError("unknown option '" + arg + "'");
        }
        if (i + 1 >= argc) usageError(arg + " needs a value");
        std::string value = argv[++i];
        if (target) {
            if (value.empty()) usageError(arg + " needs a value");
            *target = value;
        } else if (arg == "--listen") {
            if (!parseListen(value, opt)) usageError("bad --listen address '" + value + "'");
        } else if (arg == "--answer-size") {
            // At most what the header's length field and an int can carry.
            char* end = nullptr;
            errno = 0;
            long n = strtol(value.c_str(), &end, 10);
            if (errno != 0 || end == value.c_str() || *end != '\0' || n < 1 || n > INT_MAX - 2)
                usageError("bad --answer-size '" + value + "' (a number of bytes, 1 to " +
                           std::to_string(INT_MAX - 2) + ")");
            opt.answerSize = n;
        } else if (arg == "--delay") {
            char* end = nullptr;
            long ms = strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || ms < 0 || ms > 600000)
                usageError("bad --delay '" + value + "' (milliseconds, 0 to 600000)");
            opt.delayMs = static_cast<int>(ms);
        } else if (arg == "--idle-timeout") {
            char* end = nullptr;
            long sec = strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || sec < 1 || sec > 3600)
                usageError("bad --idle-timeout '" + value + "' (seconds, 1 to 3600)");
            idleSeconds = static_cast<int>(sec);
        } else if (arg == "--max-tls") {
            if (value == "1.2") {
                opt.maxTls = TLS1_2_VERSION;
            } else if (value == "1.3") {
                opt.maxTls = TLS1_3_VERSION;
            } else {
                usageError("unknown --max-tls version '" + value + "' (1.2 or 1.3)");
            }
        } else {
            opt.fault = Fault::none;
            for (const auto& f : kFaults)
                if (value == f.name) opt.fault = f.fault;
            if (opt.fault == Fault::none) usageError("unknown --fault mode '" + value + "'");
        }
    }
    if (opt.cert.empty() || opt.key.empty() || opt.ca.empty())
        usageError("--cert, --key and --ca are required");
    if (opt.answerSize > 0 && opt.fault != Fault::none)
        usageError("--answer-size pads well-formed answers: not with --fault");
    if (opt.oneProcess && ((opt.fault != Fault::none && opt.fault != Fault::silence) ||
                           opt.delayMs > 0 || opt.answerSize > 0))
        usageError(
            "--one-process serves well-behaved answers or silence only: not with --fault "
            "other than silence, --delay or "
            "--answer-size");
    return opt;
}

int listenOn(const Options& opt, unsigned& port) {
    int s = opt.listenV6 ? get_tcp_socket_family(AF_INET6) : get_tcp_socket();
    if (s < 0) {
        fprintf(stderr, "%s: socket: %s\n", progName, strerror(errno));
        return -1;
    }
    const u_short nport = htons(static_cast<u_short>(opt.listenPort));
    int bound;
    if (opt.listenV6) {
        int on = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        struct sockaddr_in6 sa6;
        memset(&sa6, 0, sizeof sa6);
        sa6.sin6_family = AF_INET6;
        sa6.sin6_addr = opt.listenIp6;
        sa6.sin6_port = nport;
        bound = bind(s, reinterpret_cast<struct sockaddr*>(&sa6), sizeof sa6);
    } else {
        bound = bind_tcp_socket(s, opt.listenIp, nport, 1);
    }
    if (bound < 0 || listen_for_tcp_connection(s, 64) < 0) {
        fprintf(stderr, "%s: cannot listen on %s:%u: %s\n", progName, opt.listenHost.c_str(),
                opt.listenPort, strerror(errno));
        close(s);
        return -1;
    }
    struct sockaddr_storage sa;
    socklen_t salen = sizeof sa;
    if (getsockname(s, reinterpret_cast<struct sockaddr*>(&sa), &salen) != 0) {
        fprintf(stderr, "%s: getsockname: %s\n", progName, strerror(errno));
        close(s);
        return -1;
    }
    port = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<struct sockaddr_in6*>(&sa)->sin6_port
                                          : reinterpret_cast<struct sockaddr_in*>(&sa)->sin_port);
    return s;
}

// ---- Every connection in one process ----------------------------------------
//
// With --one-process the agent serves all its connections from one epoll
// loop on non-blocking sockets, so that one process holds thousands of kept
// sessions. Each connection is a small record with its state; the framing
// and the codec are the same as the forking mode's (one shared session
// record reads every message and encodes every answer, one at a time).

struct LoopConn {
    int fd = -1;
    SSL* ssl = nullptr;
    bool handshaken = false;
    std::string peer;
    std::string in;   // received bytes not yet taken as messages
    std::string out;  // answer bytes not yet written
    uint32_t events = 0;
    double lastActive = 0;
};

// The 32-byte header and body of one message at the front of in: reads
// through the session library's framing (zeqRecvMessageFrom) once the whole
// message is there.
struct BufferSource {
    const std::string& bytes;
    size_t at = 0;
    static int read(void* self, u_char* buf, int len) {
        auto* b = static_cast<BufferSource*>(self);
        size_t n = std::min(static_cast<size_t>(len), b->bytes.size() - b->at);
        memcpy(buf, b->bytes.data() + b->at, n);
        b->at += n;
        return static_cast<int>(n);
    }
};

// The largest request the loop takes; a client that announces more is
// dropped (requests are a few variables).
constexpr long kLoopMaxRequest = 1 << 20;

class OneProcess {
public:
    OneProcess(SSL_CTX* ctx, const Store& store, const Options& opt, int lfd)
        : ctx_(ctx), store_(store), opt_(opt), lfd_(lfd) {}

    int run(const sigset_t* waitMask) {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        reader_ = newZeqSession(0, 0, -1, ZEQ_SESSION_CONNECTED, "zeqAgent");
        if (ep_ < 0 || reader_ == nullptr) {
            fprintf(stderr, "%s: cannot set up the event loop: %s\n", progName, strerror(errno));
            return 1;
        }
        fcntl(lfd_, F_SETFL, fcntl(lfd_, F_GETFL) | O_NONBLOCK);
        listen(lfd_, 4096);
        watchListener(true);
        std::vector<struct epoll_event> ready(256);
        double nextSweep = monotonicSeconds() + 1;
        while (!stopRequested) {
            int n = epoll_pwait(ep_, ready.data(), static_cast<int>(ready.size()), 1000, waitMask);
            if (n < 0 && errno != EINTR) {
                fprintf(stderr, "%s: epoll_wait: %s\n", progName, strerror(errno));
                break;
            }
            for (int i = 0; i < n; ++i) {
                if (ready[i].data.ptr == nullptr) {
                    acceptAll();
                    continue;
                }
                auto* c = static_cast<LoopConn*>(ready[i].data.ptr);
                if (!step(*c)) end(c);
            }
            if (monotonicSeconds() >= nextSweep) {
                sweep();
                nextSweep = monotonicSeconds() + 1;
            }
        }
        while (!conns_.empty()) end(*conns_.begin());
        destroyZeqSession(reader_);
        close(ep_);
        return 0;
    }

private:
    SSL_CTX* ctx_;
    const Store& store_;
    const Options& opt_;
    int lfd_, ep_ = -1;
    zeqSession_t* reader_ = nullptr;
    std::set<LoopConn*> conns_;
    bool listening_ = false;
    double acceptAgain_ = 0;

    void watchListener(bool on) {
        if (on == listening_) return;
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr;
        epoll_ctl(ep_, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, lfd_, &ev);
        listening_ = on;
    }

    void acceptAll() {
        for (int i = 0; i < 256; ++i) {
            struct sockaddr_storage peer;
            socklen_t len = sizeof peer;
            int fd = accept4(lfd_, reinterpret_cast<struct sockaddr*>(&peer), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) {
                    // Out of descriptors: leave the others in the backlog a
                    // while rather than spin on them.
                    fprintf(stderr, "%s: accept: %s (%zu connections)\n", progName, strerror(errno),
                            conns_.size());
                    watchListener(false);
                    acceptAgain_ = monotonicSeconds() + 0.5;
                }
                return;
            }
            set_tcp_no_delay(fd);
            auto* c = new LoopConn;
            c->fd = fd;
            c->peer = addressText(peer);
            c->lastActive = monotonicSeconds();
            c->ssl = SSL_new(ctx_);
            if (c->ssl == nullptr || SSL_set_fd(c->ssl, fd) != 1) {
                reportTls("setting up TLS", c->peer);
                if (c->ssl) SSL_free(c->ssl);
                close(fd);
                delete c;
                continue;
            }
            // Answers are appended while an earlier one may still be going
            // out; the write goes on from wherever the bytes are now.
            SSL_set_mode(c->ssl,
                         SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
            SSL_set_accept_state(c->ssl);
            conns_.insert(c);
            c->events = EPOLLIN;
            struct epoll_event ev = {};
            ev.events = c->events;
            ev.data.ptr = c;
            epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
            if (!step(*c)) end(c);
        }
    }

    void want(LoopConn& c, uint32_t events) {
        if (events == c.events) return;
        c.events = events;
        struct epoll_event ev = {};
        ev.events = events;
        ev.data.ptr = &c;
        epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
    }

    // What an SSL call that did not complete waits for: EPOLLIN or
    // EPOLLOUT; 0 when the connection is over.
    static uint32_t waitFor(SSL* ssl, int r) {
        switch (SSL_get_error(ssl, r)) {
            case SSL_ERROR_WANT_READ:
                return EPOLLIN;
            case SSL_ERROR_WANT_WRITE:
                return EPOLLOUT;
            default:
                return 0;
        }
    }

    // Moves the connection on as far as it goes without waiting; false
    // when it is over.
    bool step(LoopConn& c) {
        c.lastActive = monotonicSeconds();
        if (!c.handshaken) {
            ERR_clear_error();
            int r = SSL_accept(c.ssl);
            if (r <= 0) {
                uint32_t w = waitFor(c.ssl, r);
                if (w == 0) {
                    reportTls("TLS handshake", c.peer);
                    SSL_set_quiet_shutdown(c.ssl, 1);
                    return false;
                }
                want(c, w);
                return true;
            }
            c.handshaken = true;
            noteConnection(opt_.connFile);
        }
        // Write what is pending first: a client reads its answer before it
        // sends the next request.
        uint32_t blocked = 0;
        for (int round = 0; round < 64; ++round) {
            if (!c.out.empty()) {
                ERR_clear_error();
                int r = SSL_write(c.ssl, c.out.data(), static_cast<int>(c.out.size()));
                if (r <= 0) {
                    if ((blocked = waitFor(c.ssl, r)) == 0) return false;
                    break;
                }
                c.out.erase(0, static_cast<size_t>(r));
                continue;
            }
            char buf[16384];
            ERR_clear_error();
            int r = SSL_read(c.ssl, buf, sizeof buf);
            if (r <= 0) {
                if ((blocked = waitFor(c.ssl, r)) == 0) return false;
                break;
            }
            c.in.append(buf, static_cast<size_t>(r));
            if (!takeMessages(c)) return false;
        }
        want(c, blocked != 0 ? blocked : EPOLLIN | EPOLLOUT);
        return true;
    }

    // Answers every whole message at the front of c.in; false for a
    // message the framing refuses.
    bool takeMessages(LoopConn& c) {
        const size_t hdr = sizeof(zeqWireHdr_t);
        while (c.in.size() >= hdr) {
            char lenText[sizeof(zeqWireHdr_t::msgLenStr) + 1] = {};
            memcpy(lenText, c.in.data() + offsetof(zeqWireHdr_t, msgLenStr),
                   sizeof(zeqWireHdr_t::msgLenStr));
            char* end = nullptr;
            long len = strtol(lenText, &end, 10);
            if (len < 0 || len > kLoopMaxRequest) {
                fprintf(stderr, "%s: %s announced a request of %s bytes; connection ended\n",
                        progName, c.peer.c_str(), lenText);
                return false;
            }
            if (c.in.size() < hdr + static_cast<size_t>(len)) return true;
            BufferSource src{c.in};
            int got = zeqRecvMessageFrom(reader_, &BufferSource::read, &src);
            if (got < 0) return false;
            c.in.erase(0, src.at);
            // Silence: every request read and none answered, the session
            // kept until the client leaves or it is idle.
            if (opt_.fault == Fault::silence) continue;
            zeqPdu_t req;
            Answer a;
            answer(store_, reader_->recvBuf, got, req, a, Fault::none);
            bool ok = true;
            if (a.kind != Answer::none) {
                int doc = encodeAnswer(reader_, a);
                if (doc < 0) {
                    a.pdu.varList = a.pdu.varListTail = nullptr;
                    a.pdu.numberVariables = 0;
                    a.pdu.errorStatus = tooBig;
                    a.pdu.errorIndex = 0;
                    doc = encode(reader_, &a.pdu);
                }
                if (doc < 0) {
                    ok = false;
                } else {
                    zeqWireHdr_t h = header("1", std::to_string(doc).c_str());
                    c.out.append(reinterpret_cast<const char*>(&h), sizeof h);
                    c.out.append(reinterpret_cast<const char*>(reader_->sendBuf),
                                 static_cast<size_t>(doc));
                }
            }
            zeqPduCleanup(&req);
            if (!ok) return false;
        }
        return true;
    }

    void end(LoopConn* c) {
        if (c->handshaken) {
            noteConnection(opt_.endFile, SSL_get_shutdown(c->ssl) & SSL_RECEIVED_SHUTDOWN
                                             ? " close-notify"
                                             : " cut");
            // One try at a close notify; a client that does not read it
            // loses nothing.
            ERR_clear_error();
            SSL_shutdown(c->ssl);
        }
        ERR_clear_error();
        epoll_ctl(ep_, EPOLL_CTL_DEL, c->fd, nullptr);
        SSL_free(c->ssl);
        close(c->fd);
        conns_.erase(c);
        delete c;
    }

    // Drops connections quiet for idleSeconds, and listens again after a
    // lack of descriptors.
    void sweep() {
        const double now = monotonicSeconds();
        std::vector<LoopConn*> idle;
        for (LoopConn* c : conns_)
            if (now - c->lastActive >= idleSeconds) idle.push_back(c);
        for (LoopConn* c : idle) end(c);
        if (!listening_ && now >= acceptAgain_) watchListener(true);
    }
};

// Lets one process hold as many connections as its hard limit allows.
void raiseOpenFileLimit() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 0 && argv[0] != nullptr && *argv[0] != '\0') {
        const char* slash = strrchr(argv[0], '/');
        progName = slash != nullptr && slash[1] != '\0' ? slash + 1 : argv[0];
    }
    startSeconds = monotonicSeconds();
    Options opt = parseOptions(argc, argv);
    advanceCounters = opt.advanceCounters;
    // A client that goes away while we write is an ended connection, not a
    // reason to die.
    signal(SIGPIPE, SIG_IGN);

    Store store;
    if (!opt.values.empty() && !loadValues(opt.values, store)) return 1;
    SslCtxPtr sslCtx = makeServerContext(opt);
    if (!sslCtx) return 1;

    // Signals are blocked except while waiting in ppoll, so that a stop or a
    // child's end is never missed between the check and the wait.
    sigset_t blocked, waitMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGCHLD);
    sigprocmask(SIG_BLOCK, &blocked, &waitMask);
    sigset_t childMask = waitMask;
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGCHLD);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onStop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = onChild;
    sigaction(SIGCHLD, &sa, nullptr);

    unsigned port = 0;
    int lfd = listenOn(opt, port);
    if (lfd < 0) return 1;
    if (opt.defaults) addDefaults(store, port);
    if (!opt.portFile.empty() && !writePortFile(opt.portFile, port)) {
        close(lfd);
        return 1;
    }
    fprintf(stderr, "%s: listening on %s:%u\n", progName, opt.listenHost.c_str(), port);

    if (opt.oneProcess) {
        raiseOpenFileLimit();
        int rc = OneProcess(sslCtx.get(), store, opt, lfd).run(&waitMask);
        close(lfd);
        if (stopRequested)
            fprintf(stderr, "%s: stopped by signal %d\n", progName, static_cast<int>(stopSignal));
        return rc;
    }

    std::set<pid_t> children;
    while (!stopRequested) {
        reap(children);
        struct pollfd p = {lfd, POLLIN, 0};
        // At the limit of children, wait for one to end before accepting.
        nfds_t n = children.size() < kMaxChildren ? 1 : 0;
        int r = ppoll(&p, n, nullptr, &waitMask);
        if (r < 0) {
            if (errno == EINTR) continue;
            fprintf(stderr, "%s: ppoll: %s\n", progName, strerror(errno));
            break;
        }
        if (r == 0 || !(p.revents & POLLIN)) continue;
        struct sockaddr_storage peer;
        memset(&peer, 0, sizeof peer);
        socklen_t peerLen = sizeof peer;
        int fd = accept(lfd, reinterpret_cast<struct sockaddr*>(&peer), &peerLen);
        if (fd < 0) continue;
        fflush(stderr);
        pid_t pid = fork();
        if (pid < 0) {
            fprintf(stderr, "%s: fork: %s\n", progName, strerror(errno));
            close(fd);
            continue;
        }
        if (pid == 0) {
            close(lfd);
            signal(SIGTERM, SIG_DFL);
            signal(SIGINT, SIG_DFL);
            signal(SIGCHLD, SIG_DFL);
            sigprocmask(SIG_SETMASK, &childMask, nullptr);
            sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
            serveConnection(sslCtx.get(), store, opt, fd, peer);
            return 0;
        }
        close(fd);
        children.insert(pid);
    }
    close(lfd);
    endChildren(children);
    if (stopRequested)
        fprintf(stderr, "%s: stopped by signal %d\n", progName, static_cast<int>(stopSignal));
    return stopRequested ? 0 : 1;
}
