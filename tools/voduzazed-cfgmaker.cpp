// voduzazed-cfgmaker: writes an MRTG configuration from what ZEQ agents serve.
//
// For every agent named on the command line it opens a session the way
// voduzazed does (same credentials folder, same key files), asks for the
// agent's description and, with --table, selects the table with the key "*"
// to learn its rows. Each row (or, without --table, each agent) becomes one
// MRTG target whose command runs voduzazed for that row.
//
// Everything written inside a Target's backquotes is shell text that MRTG
// hands to sh -c, and MRTG reads the Target line itself first: it turns tabs
// into blanks, ends the line at a line break, ends the command at the first
// backquote that is not escaped as \` (whatever follows is evaluated as Perl)
// and removes the backslash of every \`. So every word of the command is
// quoted for the shell, every backquote in the command is written as \`, and
// a text holding a tab or a line break is never put into a Target.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util.h"
#include "sock/socklib.h"
#include "ssl/ssl_utils.h"
#include "voduzazed_cli.h"
#include "zeq/zeq.h"
#include "zeq/zeq_session.h"

// Process-wide records that the libraries expect the application to define.
zeqSession_t* sptr = nullptr;
int verbose = 0;
const char* versionStr = "BiltVersion 1.01";
int zeq_session_verbose = 0;
zeqStats_t zeqStats;

#ifndef VODUZAZED_VERSION
#define VODUZAZED_VERSION "unknown"
#endif

namespace {

const char kProg[] = "voduzazed-cfgmaker";
const char kUsageLine[] = "usage: voduzazed-cfgmaker [options] USER@HOST[:PORT] ...\n";
const char kHelp[] =
    "usage: voduzazed-cfgmaker [options] USER@HOST[:PORT] ...\n"
    "\n"
    "Writes an MRTG configuration with one target per table row (--table) or one\n"
    "target per agent (two scalars), each polling the agent with voduzazed.\n"
    "HOST is taken as voduzazed takes it: a host name, a dotted IPv4 address or\n"
    "an IPv6 address in brackets (mrtg@[2001:db8::7]:5270); PORT defaults to 5270.\n"
    "\n"
    "  --table MIB-TABLE   one target per row of this table, found with the key \"*\"\n"
    "  --in VAR            the first value: a column of the table, or MIB:VAR\n"
    "  --out VAR           the second value: a column of the table, or MIB:VAR\n"
    "  --descr VAR         the column that describes a row (titles and pages)\n"
    "  --maxbytes N        MaxBytes of every target (default 125000000)\n"
    "  --credentials DIR   the folder with lanternfield.pem and voduzazed's key;\n"
    "                      the targets change into it (default: this folder)\n"
    "  --global LINE       a global line written first (repeatable), for example\n"
    "                      'WorkDir: /var/www/html/mrtg' or 'Options[_]: growright'\n"
    "  --output FILE       write the configuration to FILE (default: standard output)\n"
    "  --program PATH      the voduzazed the targets run (default: the one installed\n"
    "                      beside this program)\n"
    "  --timeout SECONDS   time allowed for each agent (default 10)\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 when every agent was written, 1 when one or more were not\n"
    "(each gets a comment in the configuration and a line on standard error),\n"
    "2 on a usage error.\n";

constexpr unsigned long long kDefaultMaxBytes = 125000000ULL;
constexpr int kDefaultTimeout = 10;
constexpr int kConnectSeconds = 3;
// MRTG names its files after the target (NAME-month.png is the longest):
// keep names well inside the 255 bytes a file name may have.
constexpr size_t kMaxNameLength = 200;
// Descriptions shown in titles and pages are cut to this many bytes.
constexpr size_t kMaxShownText = 200;

struct Agent {
    std::string arg;   // as given
    std::string user;  // before the last '@'
    vzHostArg_t host;  // after it, taken apart as voduzazed takes its host argument
    // The host argument the targets give voduzazed: always with the port.
    std::string hostPort() const {
        return std::string(host.shown) + ":" + std::to_string(host.port);
    }
    std::string label() const { return user + "@" + hostPort(); }
};

struct Options {
    std::string tableArg, tableMib, tableName;
    std::string in, out, descr;
    std::string inMib, inVar, outMib, outVar;  // scalars mode
    unsigned long long maxBytes = kDefaultMaxBytes;
    std::string credentials;           // absolute
    bool credentialsAbsolute = false;  // given as an absolute path
    std::vector<std::string> globals;
    std::string output;   // absolute, or empty for standard output
    std::string program;  // as written into the targets
    int timeout = kDefaultTimeout;
    std::vector<Agent> agents;
    bool tableMode() const { return !tableArg.empty(); }
};

[[noreturn]] void usageError(const std::string& msg) {
    fprintf(stderr, "%s: %s\n", kProg, msg.c_str());
    fputs(kUsageLine, stderr);
    exit(2);
}

// ---- Texts --------------------------------------------------------------------

// One shell word that sh reads back as exactly `s`, for any bytes.
std::string shellQuote(std::string_view s) {
    static const char kPlain[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+:,./-";
    if (!s.empty() && s.find_first_not_of(kPlain) == std::string_view::npos) return std::string(s);
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    q += "'";
    return q;
}

// Why MRTG cannot carry `s` inside a Target line, or null when it can.
const char* mrtgCannotCarry(std::string_view s) {
    if (s.find_first_of("\n\r") != std::string_view::npos) return "a line break";
    if (s.find('\t') != std::string_view::npos) return "a tab, which MRTG reads as a blank";
    return nullptr;
}

// The command as it stands between a Target's backquotes: MRTG removes the
// backslash of every \` before it runs the command.
std::string mrtgBackquoted(std::string_view command) {
    std::string t = "`";
    for (char c : command) {
        if (c == '`') t += '\\';
        t += c;
    }
    t += "`";
    return t;
}

// Any text as it may stand in a comment or a message: one line, control
// bytes written as \n, \t, \xHH.
std::string visible(std::string_view s) {
    std::string v;
    for (unsigned char c : s) {
        if (c == '\n') {
            v += "\\n";
        } else if (c == '\t') {
            v += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            v += buf;
        } else {
            v += static_cast<char>(c);
        }
    }
    return v;
}

// Agent-supplied text for Title and PageTop: one line, HTML-escaped, cut.
// A backslash is escaped too, because MRTG turns "\n" in PageTop into a
// line break.
std::string html(std::string_view s) {
    if (s.size() > kMaxShownText) s = s.substr(0, kMaxShownText);
    std::string h;
    for (unsigned char c : s) {
        switch (c) {
            case '&':
                h += "&amp;";
                break;
            case '<':
                h += "&lt;";
                break;
            case '>':
                h += "&gt;";
                break;
            case '"':
                h += "&quot;";
                break;
            case '\'':
                h += "&#39;";
                break;
            case '\\':
                h += "&#92;";
                break;
            default:
                h += (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
        }
    }
    return h;
}

// Letters, digits, '_', '-' and '.' stay; every other byte becomes '_'.
std::string mrtgNamePart(std::string_view s) {
    std::string n;
    for (unsigned char c : s) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
        n += keep ? static_cast<char>(c) : '_';
    }
    return n;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Target names already given, as MRTG compares them (it lowercases them).
// A name taken already gets the first free suffix _2, _3, ...
std::string uniqueName(std::string base, std::set<std::string>& used) {
    if (base.size() > kMaxNameLength) base.resize(kMaxNameLength);
    std::string name = base;
    // "_" names MRTG's defaults, never a target.
    for (int n = 2; name == "_" || used.count(lower(name)); ++n)
        name = base + "_" + std::to_string(n);
    used.insert(lower(name));
    return name;
}

// ---- Arguments ----------------------------------------------------------------

Agent parseAgent(const std::string& arg) {
    Agent a;
    a.arg = arg;
    size_t at = arg.rfind('@');
    if (at == std::string::npos || at == 0)
        usageError("'" + visible(arg) + "': an agent is given as USER@HOST[:PORT]");
    a.user = arg.substr(0, at);
    // The host forms and refusals of voduzazed itself, named with the whole
    // argument: "bad port in mrtg@agent7:70000".
    int problem = parseHostArgument(arg.c_str() + at + 1, &a.host);
    if (problem != vzHostOk)
        usageError(std::string(hostArgumentProblem(problem)) + " " + visible(arg));
    if (const char* bad = mrtgCannotCarry(arg))
        usageError("'" + visible(arg) + "' holds " + bad + ", which no MRTG target can carry");
    return a;
}

// What voduzazed makes of a variable specification; false when it refuses it.
bool voduzazedReads(const std::string& spec, std::string& mib, std::string& table, std::string& var,
                    std::string& instance) {
    std::vector<char> copy(spec.begin(), spec.end());
    copy.push_back('\0');
    char m[VZ_NAME_LEN], t[VZ_NAME_LEN], v[VZ_NAME_LEN], i[VZ_INSTANCE_LEN];
    if (splitVarSpec(copy.data(), m, t, v, i) < 0) return false;
    mib = m;
    table = t;
    var = v;
    instance = i;
    return true;
}

// The specification voduzazed is given for one column of a row, when it
// reads it back as exactly that column and row.
bool rowSpec(const Options& o, const std::string& column, const std::string& key,
             std::string& spec) {
    spec = o.tableMib + "-" + o.tableName + ":" + column + "," + key;
    std::string m, t, v, i;
    return voduzazedReads(spec, m, t, v, i) && m == o.tableMib && t == o.tableName && v == column &&
           i == key;
}

void checkScalar(const char* option, const std::string& text, std::string& mib, std::string& var) {
    std::string table, instance;
    if (!voduzazedReads(text, mib, table, var, instance) || mib.empty() || var.empty() ||
        !table.empty() || !instance.empty() || mib + ":" + var != text)
        usageError(std::string(option) + " '" + visible(text) +
                   "': without --table, give a scalar as MIB:VAR (no '-' in MIB, no ',')");
}

bool absolutePath(const std::string& start, const std::string& path, std::string& out) {
    if (path.empty()) return false;
    out = path[0] == '/' ? path : start + "/" + path;
    return true;
}

// The voduzazed installed beside this program, or plain "voduzazed" to be
// found along MRTG's PATH.
std::string defaultProgram() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        std::string dir(self);
        dir.resize(dir.rfind('/') + 1);
        std::string beside = dir + "voduzazed";
        if (access(beside.c_str(), X_OK) == 0) return beside;
    }
    return "voduzazed";
}

unsigned long long positiveNumber(const char* option, const char* text, unsigned long long max) {
    std::string s = text;
    errno = 0;
    unsigned long long n = strtoull(text, nullptr, 10);
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || errno != 0 ||
        n == 0 || n > max)
        usageError(std::string(option) + " needs a whole number from 1 to " + std::to_string(max) +
                   ", not '" + visible(s) + "'");
    return n;
}

Options parseOptions(int argc, char** argv, const std::string& startDir) {
    enum {
        optTable = 1,
        optIn,
        optOut,
        optDescr,
        optMaxBytes,
        optCredentials,
        optGlobal,
        optOutput,
        optProgram,
        optTimeout,
        optHelp,
        optVersion
    };
    static const struct option longOptions[] = {
        {"table", required_argument, nullptr, optTable},
        {"in", required_argument, nullptr, optIn},
        {"out", required_argument, nullptr, optOut},
        {"descr", required_argument, nullptr, optDescr},
        {"maxbytes", required_argument, nullptr, optMaxBytes},
        {"credentials", required_argument, nullptr, optCredentials},
        {"global", required_argument, nullptr, optGlobal},
        {"output", required_argument, nullptr, optOutput},
        {"program", required_argument, nullptr, optProgram},
        {"timeout", required_argument, nullptr, optTimeout},
        {"help", no_argument, nullptr, optHelp},
        {"version", no_argument, nullptr, optVersion},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    std::string credentials = ".", program;
    opterr = 0;
    for (;;) {
        int longIndex = -1;
        // Options may stand anywhere, before or between the agents, as in
        // cfgmaker; "--" ends them.
        int c = getopt_long(argc, argv, ":", longOptions, &longIndex);
        if (c == -1) break;
        switch (c) {
            case optTable:
                o.tableArg = optarg;
                break;
            case optIn:
                o.in = optarg;
                break;
            case optOut:
                o.out = optarg;
                break;
            case optDescr:
                o.descr = optarg;
                break;
            case optMaxBytes:
                o.maxBytes = positiveNumber("--maxbytes", optarg, 9223372036854775807ULL);
                break;
            case optCredentials:
                credentials = optarg;
                break;
            case optGlobal:
                if (strchr(optarg, '\n') || strchr(optarg, '\r'))
                    usageError("--global takes one line without line breaks");
                o.globals.push_back(optarg);
                break;
            case optOutput:
                o.output = optarg;
                break;
            case optProgram:
                program = optarg;
                break;
            case optTimeout:
                o.timeout = static_cast<int>(positiveNumber("--timeout", optarg, 3600));
                break;
            case optHelp:
                fputs(kHelp, stdout);
                exit(0);
            case optVersion:
                printf("%s %s\n", kProg, VODUZAZED_VERSION);
                exit(0);
            case ':':
                usageError(std::string(argv[optind - 1]) + " needs a value");
            default: {
                // getopt_long takes unambiguous abbreviations, as cfgmaker does.
                std::string bad = argv[optind - 1];
                if (bad.rfind("--", 0) == 0) {
                    std::string name = bad.substr(2, bad.find('=') - 2);
                    int matches = 0;
                    for (const struct option* lo = longOptions; lo->name; ++lo)
                        if (std::string_view(lo->name).substr(0, name.size()) == name) ++matches;
                    if (matches > 1) usageError("ambiguous option '" + visible(bad) + "'");
                } else if (optopt > 0 && optopt < optTable) {
                    bad = std::string("-") + static_cast<char>(optopt);
                }
                usageError("unknown option '" + visible(bad) + "'");
            }
        }
    }
    for (int i = optind; i < argc; ++i) o.agents.push_back(parseAgent(argv[i]));
    if (o.agents.empty()) usageError("no agent given");

    if (o.in.empty() || o.out.empty()) usageError("--in and --out are required");
    if (o.tableMode()) {
        size_t dash = o.tableArg.rfind('-');
        if (dash == std::string::npos || dash == 0 || dash + 1 == o.tableArg.size())
            usageError("--table '" + visible(o.tableArg) + "': give the table as MIB-TABLE");
        o.tableMib = o.tableArg.substr(0, dash);
        o.tableName = o.tableArg.substr(dash + 1);
        std::string spec;
        for (const std::string* col : {&o.in, &o.out})
            if (!rowSpec(o, *col, "1", spec))
                usageError("--table '" + visible(o.tableArg) + "' with the column '" +
                           visible(*col) +
                           "': voduzazed would read this differently (no ':' or ',' in the "
                           "names, names of at most 127 characters)");
        if (o.descr.empty()) o.descr = o.in;
        if (o.descr.size() >= sizeof(zeqName_t{}.objName))
            usageError("--descr '" + visible(o.descr) + "': a name of at most 127 characters");
    } else {
        if (!o.descr.empty()) usageError("--descr describes table rows: it needs --table");
        checkScalar("--in", o.in, o.inMib, o.inVar);
        checkScalar("--out", o.out, o.outMib, o.outVar);
    }
    for (const std::string* t : {&o.tableArg, &o.in, &o.out})
        if (const char* bad = mrtgCannotCarry(*t))
            usageError("'" + visible(*t) + "' holds " + bad + ", which no MRTG target can carry");

    absolutePath(startDir, credentials, o.credentials);
    o.credentialsAbsolute = !credentials.empty() && credentials[0] == '/';
    if (!o.output.empty()) absolutePath(startDir, o.output, o.output);
    if (program.empty()) {
        o.program = defaultProgram();
    } else if (program.find('/') != std::string::npos) {
        // The targets change folder first: a relative path would miss.
        absolutePath(startDir, program, o.program);
    } else {
        o.program = program;
    }
    if (const char* bad = mrtgCannotCarry(o.program))
        usageError("'" + visible(o.program) + "' holds " + bad +
                   ", which no MRTG target can carry");
    return o;
}

// ---- Asking one agent ---------------------------------------------------------
//
// Each agent is asked in a child process that the parent ends when the time
// allowed runs out: neither the TLS handshake nor a transaction has a limit
// of its own, and one silent agent must not stop the whole run.

struct Row {
    std::string key, descr;
};

struct AgentAnswer {
    bool ok = false;
    std::string reason;  // when not ok
    std::string sysDescr, version;
    std::vector<Row> rows;
};

void putField(std::string& out, std::string_view s) {
    uint32_t n = static_cast<uint32_t>(s.size());
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
    out.append(s);
}

bool getField(std::string_view& in, std::string& s) {
    uint32_t n;
    if (in.size() < sizeof n) return false;
    memcpy(&n, in.data(), sizeof n);
    in.remove_prefix(sizeof n);
    if (in.size() < n) return false;
    s.assign(in.substr(0, n));
    in.remove_prefix(n);
    return true;
}

std::string encodeAnswer(const AgentAnswer& a) {
    std::string out;
    putField(out, a.ok ? "1" : "0");
    putField(out, a.reason);
    putField(out, a.sysDescr);
    putField(out, a.version);
    for (const Row& r : a.rows) {
        putField(out, r.key);
        putField(out, r.descr);
    }
    return out;
}

bool decodeAnswer(std::string_view in, AgentAnswer& a) {
    std::string ok;
    if (!getField(in, ok) || !getField(in, a.reason) || !getField(in, a.sysDescr) ||
        !getField(in, a.version))
        return false;
    a.ok = ok == "1";
    while (!in.empty()) {
        Row r;
        if (!getField(in, r.key) || !getField(in, r.descr)) return false;
        a.rows.push_back(std::move(r));
    }
    return true;
}

std::string valueText(const zeqVariable_t* v) {
    if (v->valueBuf) return std::string(reinterpret_cast<const char*>(v->valueBuf), v->valueStrLen);
    return std::string(v->valueStr, strnlen(v->valueStr, sizeof v->valueStr));
}

void initVariable(zeqVariable_t& v, const std::string& mib, const std::string& obj) {
    memset(&v, 0, sizeof v);
    vz::copyCut(v.varName.mibName, mib.c_str());
    vz::copyCut(v.varName.objName, obj.c_str());
    v.varSyntax = nullSyntax;
}

std::string statusName(zeqErrorStatus_t e) {
    char name[64];
    if (errorStatusToString(e, name, sizeof name) < 0) return "status " + std::to_string(e);
    return name;
}

// Runs in the child: the whole exchange with one agent.
AgentAnswer askAgent(const Options& o, const Agent& agent) {
    AgentAnswer a;
    // Looked up here first only to tell an unknown name from an agent that
    // is not there; the connect looks it up again and tries every address.
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    if (getaddrinfo(agent.host.host, nullptr, &hints, &found) != 0 || found == nullptr) {
        a.reason = "cannot resolve the host '" + visible(agent.host.host) + "'";
        return a;
    }
    freeaddrinfo(found);
    zeqSession_t* s = newZeqSessionConnectHostTimeout(agent.host.host, htons(agent.host.port),
                                                      kConnectSeconds, agent.user.c_str());
    if (s == nullptr) {
        a.reason =
            "failed to connect (no agent there, or the TLS handshake or certificate "
            "check failed)";
        return a;
    }
    char vers[512], descr[4096];
    if (zeqGetPeerVersion(s, vers, descr, sizeof descr) < 0) {
        a.reason = "no answer to the peer information query";
        destroyZeqSession(s);
        return a;
    }
    // An agent without these objects still gets its targets.
    a.sysDescr = descr;
    a.version = vers;

    zeqPdu_t q;
    memset(&q, 0, sizeof q);
    q.messageID = static_cast<int64_t>(time(nullptr));
    q.errorStatus = noError;
    zeqVariable_t vars[2];
    std::string what;
    if (o.tableMode()) {
        q.msgType = SelectTableRequest;
        vz::copyCut(q.tableMib, o.tableMib.c_str());
        vz::copyCut(q.tableName, o.tableName.c_str());
        snprintf(q.tableKey, sizeof q.tableKey, "*");
        q.maxRows = 0;
        initVariable(vars[0], o.tableMib, o.descr);
        q.numberVariables = 1;
        q.varList = q.varListTail = &vars[0];
        what = "the table request for " + o.tableArg;
    } else {
        q.msgType = GetRequest;
        initVariable(vars[0], o.inMib, o.inVar);
        initVariable(vars[1], o.outMib, o.outVar);
        vars[0].next = &vars[1];
        q.numberVariables = 2;
        q.varList = &vars[0];
        q.varListTail = &vars[1];
        what = "the request for " + o.in + " and " + o.out;
    }
    zeqPdu_t r;
    memset(&r, 0, sizeof r);
    int rc = zeqSendQueryReceiveReply(s, &q, &r);
    if (rc < 0) {
        a.reason = "no answer to " + what;
    } else if (r.errorStatus != noError) {
        a.reason = "the agent answered " + what + " with the error " + statusName(r.errorStatus);
    } else if (o.tableMode()) {
        for (const zeqVariable_t* v = r.varList; v != nullptr; v = v->next) {
            Row row;
            row.key.assign(v->varName.key, strnlen(v->varName.key, sizeof v->varName.key));
            if (row.key.empty()) continue;
            row.descr = valueText(v);
            a.rows.push_back(std::move(row));
        }
        if (a.rows.empty())
            a.reason = "the agent's answer to " + what + " carries no row keys";
        else
            a.ok = true;
    } else {
        a.ok = true;
    }
    zeqPduCleanup(&r);
    destroyZeqSession(s);
    return a;
}

bool writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

double nowSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

AgentAnswer askAgentWithLimit(const Options& o, const Agent& agent) {
    AgentAnswer a;
    int fds[2];
    if (pipe(fds) != 0) {
        a.reason = std::string("cannot make a pipe: ") + strerror(errno);
        return a;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        a.reason = std::string("cannot start a process: ") + strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return a;
    }
    if (pid == 0) {
        close(fds[0]);
        bool ok = writeAll(fds[1], encodeAnswer(askAgent(o, agent)));
        fflush(stderr);
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    std::string data;
    double deadline = nowSeconds() + o.timeout;
    bool timedOut = false;
    for (;;) {
        double left = deadline - nowSeconds();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        struct pollfd p = {fds[0], POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left * 1000) + 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) continue;
        char buf[65536];
        ssize_t got = read(fds[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        data.append(buf, static_cast<size_t>(got));
    }
    close(fds[0]);
    if (timedOut) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) {
        a.reason = "no answer within " + std::to_string(o.timeout) +
                   (o.timeout == 1 ? " second" : " seconds");
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !decodeAnswer(data, a)) {
        a = AgentAnswer();
        a.reason = "the query ended unexpectedly";
    }
    return a;
}

// ---- The configuration ----------------------------------------------------------

// Why voduzazed or MRTG cannot poll this row, or empty when they can.
std::string rowProblem(const Options& o, const std::string& key, std::string& inSpec,
                       std::string& outSpec) {
    if (const char* bad = mrtgCannotCarry(key)) return std::string("its key holds ") + bad;
    if (key.find(',') != std::string::npos)
        return "its key holds a comma, which voduzazed takes as the start of the instance";
    if (key.size() >= VZ_INSTANCE_LEN)
        return "its key is longer than the " + std::to_string(VZ_INSTANCE_LEN - 1) +
               " characters voduzazed takes";
    if (!rowSpec(o, o.in, key, inSpec) || !rowSpec(o, o.out, key, outSpec))
        return "voduzazed would read its key differently";
    return "";
}

std::string commandFor(const Options& o, const Agent& agent, const std::string& inSpec,
                       const std::string& outSpec) {
    return "cd " + shellQuote(o.credentials) + " && " + shellQuote(o.program) + " " +
           shellQuote(agent.hostPort()) + " " + shellQuote(agent.user) + " " + shellQuote(inSpec) +
           " " + shellQuote(outSpec);
}

struct Writer {
    const Options& o;
    std::string text;
    std::set<std::string> used;

    void line(const std::string& s) { text += s + "\n"; }

    void pageTop(const std::string& name, const std::string& heading,
                 const std::vector<std::pair<std::string, std::string>>& details) {
        line("PageTop[" + name + "]: <h1>" + heading + "</h1>");
        line("\t<div id=\"sysdetails\">");
        line("\t\t<table>");
        for (const auto& [label, value] : details) {
            line("\t\t\t<tr>");
            line("\t\t\t\t<td>" + label + ":</td>");
            line("\t\t\t\t<td>" + value + "</td>");
            line("\t\t\t</tr>");
        }
        line("\t\t</table>");
        line("\t</div>");
    }

    void target(const Agent& agent, const AgentAnswer& a, const std::string& base,
                const std::string& command, const std::string& title,
                std::vector<std::pair<std::string, std::string>> details) {
        std::string name = uniqueName(base, used);
        line("Target[" + name + "]: " + mrtgBackquoted(command));
        line("MaxBytes[" + name + "]: " + std::to_string(o.maxBytes));
        line("Title[" + name + "]: " + title);
        details.insert(details.begin(), {"Agent", html(agent.hostPort())});
        details.insert(details.begin() + 1, {"Description", html(a.sysDescr)});
        if (!a.version.empty()) details.insert(details.begin() + 2, {"Version", html(a.version)});
        pageTop(name, title, details);
        line("");
    }

    void agentHeader(const Agent& agent, const AgentAnswer& a) {
        line("");
        line("######################################################################");
        line("# Agent: " + visible(agent.label()));
        line("# Description: " + visible(a.sysDescr));
        if (!a.version.empty()) line("# Version: " + visible(a.version));
        line("######################################################################");
        line("");
    }

    // One agent's targets; false when it could not be written.
    bool agent(const Agent& agent, const AgentAnswer& a) {
        if (!a.ok) {
            line("");
            line("# " + visible(agent.label()) +
                 " is not in this configuration: " + visible(a.reason));
            fprintf(stderr, "%s: %s: %s\n", kProg, visible(agent.label()).c_str(),
                    visible(a.reason).c_str());
            return false;
        }
        agentHeader(agent, a);
        // Titles show the host as voduzazed's report does ("[::1]" for an
        // IPv6 address); names take the address without its brackets.
        std::string host = html(agent.host.shown);
        if (!o.tableMode()) {
            std::string title = html(o.in) + " and " + html(o.out) + " -- " + host;
            target(agent, a, mrtgNamePart(agent.host.host), commandFor(o, agent, o.in, o.out),
                   title, {{"In", html(o.in)}, {"Out", html(o.out)}});
            return true;
        }
        std::set<std::string> seen;
        for (const Row& row : a.rows) {
            std::string inSpec, outSpec;
            std::string why = rowProblem(o, row.key, inSpec, outSpec);
            if (why.empty() && !seen.insert(row.key).second) why = "its key came twice";
            line("### Row '" + visible(row.key) + "' >> Descr: '" + visible(row.descr) + "' ###");
            if (!why.empty()) {
                line("### not polled: " + why);
                line("");
                fprintf(stderr, "%s: %s: row '%s' skipped: %s\n", kProg,
                        visible(agent.label()).c_str(), visible(row.key).c_str(), why.c_str());
                continue;
            }
            bool described = o.descr != o.in && !row.descr.empty();
            std::string title = html(o.tableName) + " " + html(row.key) +
                                (described ? " (" + html(row.descr) + ")" : "") + " -- " + host;
            std::vector<std::pair<std::string, std::string>> details = {{"Table", html(o.tableArg)},
                                                                        {"Row", html(row.key)}};
            if (described) details.push_back({"Row description", html(row.descr)});
            details.push_back({"In", html(o.in)});
            details.push_back({"Out", html(o.out)});
            target(agent, a, mrtgNamePart(agent.host.host) + "_" + mrtgNamePart(row.key),
                   commandFor(o, agent, inSpec, outSpec), title, details);
        }
        return true;
    }
};

bool writeOutput(const std::string& path, const std::string& text) {
    if (path.empty()) {
        return fwrite(text.data(), 1, text.size(), stdout) == text.size() && fflush(stdout) == 0;
    }
    // Written beside and renamed, so that an MRTG run never reads half a file.
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    FILE* f = fopen(tmp.c_str(), "w");
    bool ok = f != nullptr && fwrite(text.data(), 1, text.size(), f) == text.size();
    if (f != nullptr) ok = fclose(f) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
    fprintf(stderr, "%s: cannot write %s: %s\n", kProg, path.c_str(), strerror(errno));
    unlink(tmp.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        fprintf(stderr, "%s: cannot tell the current folder: %s\n", kProg, strerror(errno));
        return 1;
    }
    // The command line as given, for the head of the configuration (option
    // parsing reorders argv).
    std::string created = "# " + std::string(kProg);
    for (int i = 1; i < argc; ++i) created += " " + shellQuote(argv[i]);
    Options o = parseOptions(argc, argv, cwd);
    // An agent that goes away while we write is a failed agent, not our end.
    signal(SIGPIPE, SIG_IGN);

    // The credentials are voduzazed's own: the same files in the same
    // folder, made on first use the same way.
    if (chdir(o.credentials.c_str()) != 0) {
        fprintf(stderr, "%s: cannot use the credentials folder %s: %s\n", kProg,
                o.credentials.c_str(), strerror(errno));
        return 1;
    }
    // A folder given relative to this one (the default is this one) goes
    // into the targets as the absolute path it stands for.
    if (!o.credentialsAbsolute) {
        char here[PATH_MAX];
        if (getcwd(here, sizeof here) != nullptr) o.credentials = here;
    }
    if (const char* bad = mrtgCannotCarry(o.credentials)) {
        fprintf(stderr,
                "%s: the credentials folder '%s' holds %s, which no MRTG target can carry\n", kProg,
                visible(o.credentials).c_str(), bad);
        return 2;
    }
    char fqdn[512];
    get_fqdn(fqdn, 511);
    if (init_ssl_stuff(fqdn, "voduzazed.pem", "voduzazed.csr") < 0) {
        fprintf(stderr, "%s: no usable credentials in %s\n", kProg, o.credentials.c_str());
        return 1;
    }

    Writer w{o, "", {}};
    w.line("# Created by");
    w.line(visible(created));
    w.line("");
    w.line("### Global Config Options");
    w.line("");
    if (o.globals.empty()) {
        w.line("# MRTG needs a WorkDir; give it with --global, for example:");
        w.line("# WorkDir: /var/www/html/mrtg");
        w.line("# Options[_]: growright");
    }
    for (const auto& g : o.globals) w.line(g);

    bool all = true;
    for (const Agent& agent : o.agents) all = w.agent(agent, askAgentWithLimit(o, agent)) && all;
    if (!writeOutput(o.output, w.text)) return 1;
    return all ? 0 : 1;
}
