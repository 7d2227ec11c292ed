// voduzazed-cfgmaker's command line: options, agents, and the checks that
// every name given reads back the same through voduzazed's own parser.
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "cfgmaker/cfgmaker.h"
#include "zeq/zeq.h"

#ifndef VODUZAZED_VERSION
#define VODUZAZED_VERSION "unknown"
#endif

namespace cfgmaker {

namespace {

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
    "  --max-reply MIB     the largest answer taken from an agent, in MiB (default\n"
    "                      64); a larger one leaves the agent out\n"
    "  -h, --help          this text\n"
    "  -V, --version       the version\n"
    "\n"
    "Exit status: 0 when every agent was written, 1 when one or more were not\n"
    "(each gets a comment in the configuration and a line on standard error),\n"
    "2 on a usage error.\n";

[[noreturn]] void usageError(const std::string& msg) {
    fprintf(stderr, "%s: %s\n", kProg, msg.c_str());
    fputs(kUsageLine, stderr);
    exit(2);
}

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

}  // namespace

// The specification voduzazed is given for one column of a row, when it
// reads it back as exactly that column and row.
bool rowSpec(const Options& o, const std::string& column, const std::string& key,
             std::string& spec) {
    spec = o.tableMib + "-" + o.tableName + ":" + column + "," + key;
    std::string m, t, v, i;
    return voduzazedReads(spec, m, t, v, i) && m == o.tableMib && t == o.tableName && v == column &&
           i == key;
}

namespace {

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

}  // namespace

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
        optMaxReply,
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
        {"max-reply", required_argument, nullptr, optMaxReply},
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
        int c = getopt_long(argc, argv, ":hV", longOptions, &longIndex);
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
            case optMaxReply:
                o.maxReplyBytes = static_cast<long long>(
                                      positiveNumber("--max-reply", optarg, kMaxMaxReplyMiB)) *
                                  1024 * 1024;
                break;
            case 'h':
            case optHelp:
                fputs(kHelp, stdout);
                exit(0);
            case 'V':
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

}  // namespace cfgmaker
