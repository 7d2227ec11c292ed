// The command line of check_zeq. The host, the user and each variable are
// read as voduzazed reads them, and refused with its words.
#include <string.h>

#include <string>

#include "check_zeq/check_zeq.h"

namespace checkzeq {

const char kProg[] = "check_zeq";

namespace {

const char kUsage[] =
    "usage: check_zeq -H HOST[:PORT] -u USER -o VARIABLE [-o VARIABLE ...]\n"
    "                 [-w RANGE[,RANGE...]] [-c RANGE[,RANGE...]] [-l LABEL[,LABEL...]]\n"
    "                 [-s STRING | -r REGEX] [--rate --state-dir DIR]\n"
    "                 [--credentials DIR] [-t SECONDS]\n";

const char kHelp[] =
    "\n"
    "Asks a ZEQ management agent for the variables in one request over TLS and\n"
    "says, on one line with performance data, whether they are OK, WARNING,\n"
    "CRITICAL or UNKNOWN (exit status 0, 1, 2 or 3): a plugin for Nagios,\n"
    "Icinga, Naemon and their kin.\n"
    "\n"
    "  -H, --hostname HOST[:PORT]  the agent: a host name, an IPv4 address or an\n"
    "                       IPv6 address in brackets; port 5270 by default\n"
    "  -u, --user USER      the user name sent with the request (15 characters\n"
    "                       at most go out)\n"
    "  -o, --object VARIABLE  mib:var for a scalar, mib-table:var,instance for a\n"
    "                       table's column in one row; repeat for more\n"
    "  -w, --warning RANGE[,RANGE...]   WARNING outside the range (one per variable\n"
    "  -c, --critical RANGE[,RANGE...]  in order, or one for all); CRITICAL outside\n"
    "                       its range. 10: outside 0..10; 10: below 10; ~:10 above\n"
    "                       10; 10:20 outside 10..20; @10:20 inside 10..20\n"
    "  -l, --label LABEL[,LABEL...]  the names in the output (one per variable)\n"
    "  -s, --string STRING  CRITICAL unless each text value equals STRING\n"
    "  -r, --regex REGEX    CRITICAL unless each text value matches REGEX\n"
    "                       (POSIX extended)\n"
    "      --rate           a counter's change per second since the last run\n"
    "      --state-dir DIR  the folder of --rate's state files\n"
    "      --credentials DIR  the folder holding lanternfield.pem and this\n"
    "                       site's key (default: the working directory)\n"
    "  -t, --timeout SECONDS  the whole run's limit, connecting included\n"
    "                       (default 10)\n"
    "  -h, --help           show this help and exit\n"
    "  -V, --version        show the version and exit\n"
    "\n"
    "An agent that cannot be reached, a failed handshake, a timeout or an error\n"
    "status from the agent is CRITICAL; a bad command line, an unknown object or\n"
    "a value that is no number where a range needs one is UNKNOWN. See\n"
    "check_zeq(1).\n";

struct Opt {
    char shortName;  // 0: long only
    const char* longName;
    bool takesValue;
};
const Opt kOpts[] = {
    {'H', "hostname", true}, {'u', "user", true},     {'o', "object", true},
    {'w', "warning", true},  {'c', "critical", true}, {'l', "label", true},
    {'s', "string", true},   {'r', "regex", true},    {'t', "timeout", true},
    {0, "rate", false},      {0, "state-dir", true},  {0, "credentials", true},
    {'h', "help", false},    {'V', "version", false},
};

// Splits a comma list; "a,,b" keeps its empty middle item.
std::vector<std::string> commaList(const std::string& text) {
    std::vector<std::string> items;
    size_t from = 0;
    for (;;) {
        size_t comma = text.find(',', from);
        items.push_back(text.substr(from, comma - from));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return items;
}

// One per variable, or one for all; false with *problem otherwise.
bool perVariable(const char* option, const std::string& text, size_t count,
                 std::vector<std::string>* out, std::string* problem) {
    std::vector<std::string> items = count > 1 ? commaList(text) : std::vector<std::string>{text};
    if (items.size() == 1) {
        out->assign(count, items[0]);
        return true;
    }
    if (items.size() != count) {
        *problem = std::string(option) + " gives " + std::to_string(items.size()) + " items for " +
                   std::to_string(count) + " variables";
        return false;
    }
    *out = items;
    return true;
}

bool readSeconds(const std::string& text, int* out) {
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    int n = std::stoi(text);
    if (n < 1 || n > 86400) return false;
    *out = n;
    return true;
}

}  // namespace

int parseArgs(int argc, char** argv, Options* o, FILE* out, std::string* problem) {
    std::string host, warn, crit, labels;
    bool haveHost = false, haveUser = false, haveRegex = false, haveWarn = false, haveCrit = false,
         haveLabels = false;
    std::vector<std::string> specs;
    auto fail = [&](const std::string& why) {
        *problem = why;
        return kUnknown;
    };
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        const Opt* opt = nullptr;
        std::string value;
        bool haveValue = false;
        if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            std::string name = arg.substr(2);
            size_t eq = name.find('=');
            if (eq != std::string::npos) {
                value = name.substr(eq + 1);
                haveValue = true;
                name.resize(eq);
            }
            for (const Opt& c : kOpts)
                if (name == c.longName) opt = &c;
            if (opt != nullptr && !opt->takesValue && haveValue)
                return fail("--" + name + " takes no value");
        } else if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-') {
            for (const Opt& c : kOpts)
                if (c.shortName != 0 && arg[1] == c.shortName) opt = &c;
            if (opt != nullptr && arg.size() > 2) {
                if (!opt->takesValue)
                    opt = nullptr;  // "-hx" is no option
                else {
                    value = arg.substr(2);
                    haveValue = true;
                }
            }
        } else {
            return fail("unexpected argument '" + oneLine(arg) + "' (see check_zeq --help)");
        }
        if (opt == nullptr)
            return fail("unknown option '" + oneLine(arg) + "' (see check_zeq --help)");
        if (opt->takesValue && !haveValue) {
            if (i + 1 >= argc) return fail(arg + " needs a value");
            value = argv[++i];
        }
        switch (opt->shortName) {
            case 'H':
                host = value;
                haveHost = true;
                break;
            case 'u':
                o->user = value;
                haveUser = true;
                break;
            case 'o':
                specs.push_back(value);
                break;
            case 'w':
                warn = value;
                haveWarn = true;
                break;
            case 'c':
                crit = value;
                haveCrit = true;
                break;
            case 'l':
                labels = value;
                haveLabels = true;
                break;
            case 's':
                o->string = value;
                o->haveString = true;
                break;
            case 'r':
                o->regexText = value;
                haveRegex = true;
                break;
            case 't':
                if (!readSeconds(value, &o->timeoutSec))
                    return fail("-t needs a whole number of seconds from 1 to 86400, not '" +
                                oneLine(value) + "'");
                break;
            case 'h':
                fputs(kUsage, out);
                fputs(kHelp, out);
                return fflush(out) == 0 ? 0 : kUnknown;
            case 'V':
                fprintf(out, "check_zeq %s\n", VODUZAZED_VERSION);
                return fflush(out) == 0 ? 0 : kUnknown;
            default:
                if (strcmp(opt->longName, "rate") == 0) o->rate = true;
                if (strcmp(opt->longName, "state-dir") == 0) o->stateDir = value;
                if (strcmp(opt->longName, "credentials") == 0) o->credentials = value;
                break;
        }
    }
    if (!haveHost) return fail("no agent given (-H HOST[:PORT])");
    int hostProblem = parseHostArgument(host.c_str(), &o->target);
    if (hostProblem != vzHostOk)
        return fail(std::string(hostArgumentProblem(hostProblem)) + " " + oneLine(host));
    if (!haveUser) return fail("no user given (-u USER)");
    if (specs.empty()) return fail("no variable given (-o VARIABLE)");
    if (o->credentials.empty()) return fail("--credentials needs a folder");
    if (o->rate && o->stateDir.empty()) return fail("--rate needs --state-dir DIR");
    if (!o->rate && !o->stateDir.empty()) return fail("--state-dir is for --rate");
    if (o->haveString && haveRegex) return fail("give -s or -r, not both");

    o->vars.assign(specs.size(), Variable{});
    for (size_t i = 0; i < specs.size(); ++i) {
        Variable& v = o->vars[i];
        v.spec = specs[i];
        std::string work = specs[i];
        if (splitVarSpec(work.data(), v.mib, v.table, v.var, v.instance) < 0)
            return fail("variable specification too long: " + oneLine(v.spec));
        if (v.mib[0] == '\0' || v.var[0] == '\0')
            return fail("variable '" + oneLine(v.spec) +
                        "' is not mib:var or mib-table:var,instance");
        if (v.table[0] != '\0') {
            // A table's variable names one row: the instance is its key.
            if (v.instance[0] == '\0')
                return fail("Must have instances if tabular data: " + oneLine(v.spec));
            if (strcmp(v.instance, "*") == 0)
                return fail("the instance * selects every row of the table, not one: " +
                            oneLine(v.spec));
            v.name = std::string(v.mib) + ":" + v.var + "," + v.instance;
        } else {
            // As for voduzazed, a scalar's instance is not sent.
            v.name = std::string(v.mib) + ":" + v.var;
        }
        v.label = v.name;
    }
    const size_t n = o->vars.size();
    std::vector<std::string> items;
    if (haveLabels) {
        if (!perVariable("-l", labels, n, &items, problem)) return kUnknown;
        if (n > 1 && commaList(labels).size() == 1)
            return fail("-l gives 1 label for " + std::to_string(n) + " variables");
        for (size_t i = 0; i < n; ++i) {
            if (items[i].empty()) return fail("-l gives an empty label");
            o->vars[i].label = items[i];
        }
    }
    struct {
        bool have;
        const std::string& text;
        const char* option;
        Range Variable::*range;
    } thresholds[] = {{haveWarn, warn, "-w", &Variable::warn},
                      {haveCrit, crit, "-c", &Variable::crit}};
    for (const auto& t : thresholds) {
        if (!t.have) continue;
        if (!perVariable(t.option, t.text, n, &items, problem)) return kUnknown;
        for (size_t i = 0; i < n; ++i) {
            std::string why;
            if (!parseRange(items[i], &(o->vars[i].*t.range), &why))
                return fail(std::string(t.option) + " range '" + oneLine(items[i]) + "' for " +
                            o->vars[i].name + " does not read: " + why);
        }
    }
    if (haveRegex) {
        auto re = std::make_shared<Regex>();
        int rc = regcomp(&re->re, o->regexText.c_str(), REG_EXTENDED | REG_NOSUB);
        if (rc != 0) {
            char err[256];
            regerror(rc, &re->re, err, sizeof err);
            return fail("-r '" + oneLine(o->regexText) + "' does not read: " + err);
        }
        re->compiled = true;
        o->regex = re;
    }
    return -1;
}

}  // namespace checkzeq
