// The voduzazed run: argument handling, the two queries and the MRTG report.
//
// MRTG reads four lines by position and graphs any number it finds in lines 1
// and 2, even inside text. So once the run gets as far as the queries, the
// report always has four lines, and a value that cannot be given is written
// as MRTG's own word for it, "UNKNOWN" -- never left out, which would shift
// the uptime text and the host name into the value lines.
#include "voduzazed_cli.h"

#include <arpa/inet.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "internal/util.h"
#include "sock/socklib.h"
#include "ssl/ssl_utils.h"

namespace {

const char kUnknown[] = "UNKNOWN";

// A value or uptime text goes out as one line: a line break inside it would
// move every later line of the report. Each line is flushed as it is
// written: under MRTG standard output is a pipe, and the deadline's _exit
// must not throw away lines already printed.
void printLine(const char* prefix, const char* text) {
    fputs(prefix, stdout);
    for (const char* p = text; *p; ++p) putchar(*p == '\n' || *p == '\r' ? ' ' : *p);
    putchar('\n');
    fflush(stdout);
}

// The line after a failed connection or exchange that says why, in the
// words of the TLS library or the system; nothing when no cause is known.
void reportCause() {
    const char* text = "";
    switch (zeqSessionFailure(&text)) {
        case ZEQ_FAILURE_CONNECT:
            fprintf(stderr, "voduzazed: connect: %s\n", text);
            break;
        case ZEQ_FAILURE_PEER_CERT:
            fprintf(stderr, "voduzazed: agent certificate: %s\n", text);
            break;
        case ZEQ_FAILURE_REFUSED_CERT:
            fprintf(stderr, "voduzazed: the agent refused our certificate (%s)\n", text);
            break;
        case ZEQ_FAILURE_ALERT:
            fprintf(stderr, "voduzazed: the agent ended the connection (%s)\n", text);
            break;
        case ZEQ_FAILURE_TLS:
            fprintf(stderr, "voduzazed: TLS handshake failed: %s\n", text);
            break;
        default:
            break;
    }
}

// Ends the run after a failed exchange; the lines already printed stay.
[[noreturn]] void queryFailed(zeqPdu_t* reply) {
    zeqPduCleanup(reply);
    fputs("voduzazed: var query failed\n", stderr);
    reportCause();
    exit(-1);
}

// Writes the line of an error reply, when there is one.
void reportErrorReply(const zeqPdu_t* reply, const std::string* names, u_int count) {
    const char* list[2] = {count > 0 ? names[0].c_str() : "", count > 1 ? names[1].c_str() : ""};
    char line[VZ_NAME_LEN * 3 + VZ_INSTANCE_LEN + 128];  // the longest name fits whole
    if (errorReplyText(reply, list, count > 2 ? 2 : count, line, sizeof line) > 0)
        fprintf(stderr, "%s\n", line);
}

// A variable as the command line gave it: mib[-table]:var[,instance], the
// instance only where it is sent (a table row).
std::string specText(const char* mib, const char* table, const char* var, const char* instance) {
    std::string text = mib;
    if (*table != '\0') text.append("-").append(table);
    text.append(":").append(var);
    if (*table != '\0') text.append(",").append(instance);
    return text;
}

void usage(FILE* out, const char* prog) {
    fprintf(out,
            "usage: %s host[:port] authenUser mib1[-table1]:var1[,instance1] "
            "mib2[-table2]:var2[,instance2]\n",
            prog);
}

const char kHelp[] =
    "\n"
    "Polls a ZEQ management agent once over TLS and prints the four lines that\n"
    "MRTG reads from an external data program: the two values, the agent's\n"
    "uptime and the host.\n"
    "\n"
    "  host[:port]      the agent: a host name, an IPv4 address or an IPv6 address\n"
    "                   in brackets ([2001:db8::7]:5270); port 5270 by default\n"
    "  authenUser       the user name sent with every message (15 characters at most)\n"
    "  mib:var          a scalar object, for example core:sysUpTime\n"
    "  mib-table:var,instance\n"
    "                   a column of one table row; both variables then name the\n"
    "                   same table and instance\n"
    "\n"
    "The working directory holds lanternfield.pem (the certificate authority) and\n"
    "the program's own voduzazed.pem and voduzazed.csr, made on the first run.\n"
    "Exit status 0 after a full report, 255 on any failure. See voduzazed(1).\n"
    "\n"
    "  -h, --help       show this help and exit\n"
    "  -V, --version    show the version and exit\n";

// Options come before the host. MRTG never passes any, so its calls are
// unchanged; a word that starts with '-' there is an option or a mistake,
// never a host. "--" ends the options. True when the run ends here, with
// *status; otherwise argc and argv lose the words taken.
bool takeOptions(int& argc, char**& argv, int* status) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const char* arg = argv[i];
        if (strcmp(arg, "--") == 0) {
            ++i;
            break;
        }
        if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            usage(stdout, argv[0]);
            fputs(kHelp, stdout);
            *status = fflush(stdout) == 0 ? 0 : -1;
            return true;
        }
        if (strcmp(arg, "-V") == 0 || strcmp(arg, "--version") == 0) {
            printf("voduzazed %s\n", VODUZAZED_VERSION);
            *status = fflush(stdout) == 0 ? 0 : -1;
            return true;
        }
        fprintf(stderr, "voduzazed: unknown option '%s'\n", arg);
        usage(stderr, argv[0]);
        *status = -1;
        return true;
    }
    // The program's name stays in front of what is left.
    if (i > 1) {
        argv[i - 1] = argv[0];
        argv += i - 1;
        argc -= i - 1;
    }
    return false;
}

// The deadline messages are made before the alarm is armed: the handler may
// only write them. Until the TLS set-up is done (it may wait for another run
// that is making the key file) nothing has been sent, and the message says so.
char deadlineMsg[2][512];
size_t deadlineLen[2];
volatile sig_atomic_t deadlinePhase = 0;  // 0 set-up, 1 talking to the agent

// The query waiting for its answer, and what arrived for it that was not
// its answer (the library writes both counts as each message arrives), so
// that a run whose agent sends only other messages still reads UNKNOWN.
enum Pending { pendingNone = 0, pendingValues, pendingUptime };
volatile sig_atomic_t pending = pendingNone;
int skippedSoFar = 0;
zeqMessageType_t lastSkippedSoFar = invalidMsgType;
char noResponsePrefix[512];
size_t noResponsePrefixLen;
// Names of the message types, by bit (Response = bit 0 ... Information =
// bit 8), made before the alarm is armed.
char typeNames[9][32];

void writeAll(int fd, const char* text, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n <= 0) return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}

const char* typeName(zeqMessageType_t type) {
    for (int bit = 0; bit < 9; ++bit)
        if (static_cast<int>(type) == (1 << bit)) return typeNames[bit];
    return "message of no known type";
}

// "voduzazed: no Response from HOST: 2 other messages arrived instead (the
// last a Trap)\n" into out; only async-signal-safe steps, for the handler.
size_t noResponseLine(char* out, size_t outlen, int count, zeqMessageType_t last) {
    char digits[16];
    int n = 0;
    unsigned v = static_cast<unsigned>(count);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0 && n < 15);
    size_t len = 0;
    auto put = [&](const char* text, size_t textLen) {
        for (size_t i = 0; i < textLen && len + 1 < outlen; ++i) out[len++] = text[i];
    };
    put(noResponsePrefix, noResponsePrefixLen);
    while (n > 0) put(&digits[--n], 1);
    const char* middle = count == 1 ? " other message arrived instead (the last a "
                                    : " other messages arrived instead (the last a ";
    put(middle, strlen(middle));
    const char* name = typeName(last);
    put(name, strlen(name));
    put(")\n", 2);
    return len;
}

// The report lines a query that got no answer leaves: its values unknown.
void writeUnknownLines(int which) {
    if (which == pendingValues) writeAll(STDOUT_FILENO, "UNKNOWN\nUNKNOWN\n", 16);
    if (which == pendingUptime) writeAll(STDOUT_FILENO, "ZEQ Daemon uptime unknown\n", 26);
}

void onDeadline(int) {
    int phase = deadlinePhase;
    int which = pending;
    if (phase == 1 && which != pendingNone && skippedSoFar > 0) {
        writeUnknownLines(which);
        char line[1024];
        writeAll(STDERR_FILENO, line,
                 noResponseLine(line, sizeof line, skippedSoFar, lastSkippedSoFar));
    }
    writeAll(STDERR_FILENO, deadlineMsg[phase], deadlineLen[phase]);
    _exit(255);
}

void armDeadline(const char* host) {
    size_t hostLen = strlen(host);
    int n = snprintf(deadlineMsg[0], sizeof deadlineMsg[0],
                     "voduzazed: TLS set-up not done within %d seconds; no connection made\n",
                     VZ_DEADLINE_SECONDS);
    deadlineLen[0] = n > 0 ? static_cast<size_t>(n) : 0;
    n = snprintf(deadlineMsg[1], sizeof deadlineMsg[1],
                 "voduzazed: no answer from %.*s within %d seconds\n",
                 static_cast<int>(hostLen > 400 ? 400 : hostLen), host, VZ_DEADLINE_SECONDS);
    deadlineLen[1] = n > 0 ? static_cast<size_t>(n) : 0;
    n = snprintf(noResponsePrefix, sizeof noResponsePrefix, "voduzazed: no Response from %.*s: ",
                 static_cast<int>(hostLen > 400 ? 400 : hostLen), host);
    noResponsePrefixLen = n > 0 ? static_cast<size_t>(n) : 0;
    for (int bit = 0; bit < 9; ++bit)
        if (messageTypeToString(static_cast<zeqMessageType_t>(1 << bit), typeNames[bit],
                                sizeof typeNames[bit]) < 0)
            snprintf(typeNames[bit], sizeof typeNames[bit], "message of type %d", 1 << bit);
    deadlinePhase = 0;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onDeadline;
    sigaction(SIGALRM, &sa, nullptr);
    alarm(VZ_DEADLINE_SECONDS);
}

// One query and its answer: only a Response is taken for the answer; any
// other message that arrives first (an unasked Trap) is counted and passed
// by. When no Response comes, the query's report lines read unknown, a line
// says what arrived instead, and the run ends as for any failed exchange.
void askForResponse(Pending which, zeqPdu_t* query, zeqPdu_t* reply) {
    skippedSoFar = 0;
    lastSkippedSoFar = invalidMsgType;
    pending = which;
    int rc = zeqSendQueryReceiveResponse(sptr, query, reply, &skippedSoFar, &lastSkippedSoFar);
    pending = pendingNone;
    if (rc >= 0) return;
    if (skippedSoFar > 0) {
        fflush(stdout);
        writeUnknownLines(which);
        char line[1024];
        fwrite(line, 1, noResponseLine(line, sizeof line, skippedSoFar, lastSkippedSoFar), stderr);
    }
    queryFailed(reply);
}

}  // namespace

unsigned short splitHostPort(char* arg) {
    char* colon = strchr(arg, ':');
    if (colon == nullptr) return ZEQ_DEFAULT_PORT;
    *colon = '\0';
    // Read as atoi reads, but without its undefined overflow; keep 16 bits.
    long port = strtol(colon + 1, nullptr, 10);
    return static_cast<unsigned short>(static_cast<unsigned long>(port) & 0xffffu);
}

int errorReplyText(const zeqPdu_t* reply, const char* const* names, unsigned count, char* out,
                   size_t outlen) {
    if (outlen == 0) return 0;
    out[0] = '\0';
    if (reply->errorStatus == noError) return 0;
    char status[64];
    if (errorStatusToString(reply->errorStatus, status, sizeof status) < 0)
        snprintf(status, sizeof status, "error status %d", static_cast<int>(reply->errorStatus));
    // The index counts the request's variables from 1; 0, or one past the
    // request, names none.
    u_int index = reply->errorIndex;
    if (index >= 1 && index <= count) {
        snprintf(out, outlen, "voduzazed: the agent answered %s for %s (variable %u)", status,
                 names[index - 1], index);
    } else {
        snprintf(out, outlen, "voduzazed: the agent answered %s", status);
    }
    return 1;
}

void formatValue(const zeqVariable_t* v, char* out, size_t outlen) {
    if (outlen == 0) return;
    if (v->varSyntax != floatingPoint) {
        snprintf(out, outlen, "%s", v->valueStr);
        return;
    }
    // Floating-point values are scaled by 100 through single precision, so
    // they carry about seven significant digits (12.345 -> 1234.50).
    const char* text = v->valueStr;
    char* end = nullptr;
    double d = strtod(text, &end);
    float f = static_cast<float>(d);
    float scaled = static_cast<float>(static_cast<double>(f) * 100.0);
    if (end == text || !isfinite(scaled)) {
        // No number (or none a graph can hold): unknown, not a made-up 0.00.
        snprintf(out, outlen, "%s", kUnknown);
        return;
    }
    snprintf(out, outlen, "%3.2f", static_cast<double>(scaled));
}

const char* varsDisagree(const char* table1, const char* instance1, const char* table2,
                         const char* instance2) {
    bool tabular = table1[0] != '\0';
    if (tabular != (table2[0] != '\0') || (tabular && strcmp(table1, table2) != 0))
        return "Tables do not match\n";
    if (tabular && (instance1[0] == '\0' || instance2[0] == '\0'))
        return "Must have instances if tabular data\n";
    if (tabular && strcmp(instance1, instance2) != 0) return "Instances do not match\n";
    return nullptr;
}

int getvars(char* mib1, char* table1, char* var1, char* instance1, char* mib2, char* table2,
            char* var2, char* instance2) {
    bool tabular = table1[0] != '\0';
    const char* problem = varsDisagree(table1, instance1, table2, instance2);
    if (problem != nullptr) {
        fputs(problem, stderr);
        printLine("", kUnknown);
        printLine("", kUnknown);
        return -1;
    }

    zeqPdu_t query;
    zeqVariable_t vars[2];
    memset(&query, 0, sizeof query);
    query.msgType = tabular ? SelectTableRequest : GetRequest;
    query.messageID = static_cast<int64_t>(time(nullptr));
    query.errorStatus = noError;
    if (tabular) {
        vz::copyCut(query.tableMib, mib1);
        vz::copyCut(query.tableName, table1);
        vz::copyCut(query.tableKey, instance1);
    }
    zeqInitVariable(&vars[0], mib1, var1);
    zeqInitVariable(&vars[1], mib2, var2);
    vars[0].next = &vars[1];
    query.numberVariables = 2;
    query.varList = &vars[0];
    query.varListTail = &vars[1];

    zeqPdu_t reply;
    memset(&reply, 0, sizeof reply);
    askForResponse(pendingValues, &query, &reply);
    const std::string names[2] = {specText(mib1, table1, var1, instance1),
                                  specText(mib2, table2, var2, instance2)};
    reportErrorReply(&reply, names, 2);

    if (reply.errorStatus != noError || reply.numberVariables < 2 || reply.varList == nullptr ||
        reply.varList->next == nullptr) {
        printLine("", kUnknown);
        printLine("", kUnknown);
    } else {
        char aStr[4096];
        int printed = 0;
        for (zeqVariable_t* v = reply.varList; v != nullptr && (printed < 2 || verbose);
             v = v->next, ++printed) {
            formatValue(v, aStr, sizeof aStr);
            printLine("", aStr);
        }
    }
    zeqPduCleanup(&reply);
    return 1;
}

int get_target_uptime(void) {
    zeqPdu_t query;
    zeqVariable_t var;
    memset(&query, 0, sizeof query);
    query.msgType = GetRequest;
    query.messageID = static_cast<int64_t>(time(nullptr));
    query.errorStatus = noError;
    zeqInitVariable(&var, "core", "sysUpTime");
    query.numberVariables = 1;
    query.varList = &var;
    query.varListTail = &var;

    zeqPdu_t reply;
    memset(&reply, 0, sizeof reply);
    askForResponse(pendingUptime, &query, &reply);
    const std::string name = "core:sysUpTime";
    reportErrorReply(&reply, &name, 1);

    if (reply.errorStatus == noError && reply.numberVariables == 1 && reply.varList != nullptr) {
        printLine("ZEQ Daemon uptime ", reply.varList->valueStr);
    } else {
        printLine("ZEQ Daemon uptime ", "unknown");
    }
    zeqPduCleanup(&reply);
    return 1;
}

int voduzazed_main(int argc, char** argv) {
    int optionStatus = 0;
    if (takeOptions(argc, argv, &optionStatus)) return optionStatus;
    if (argc < 5) {
        usage(stderr, argv[0]);
        return -1;
    }
    // The target is checked before anything is made or sent: a wrong port
    // would poll another service under this target's name.
    vzHostArg_t target;
    int problem = parseHostArgument(argv[1], &target);
    if (problem != vzHostOk) {
        fprintf(stderr, "voduzazed: %s %s\n", hostArgumentProblem(problem), argv[1]);
        return -1;
    }
    const char* host = target.shown;  // the host as given, without the port
    // MRTG waits for us without any limit, and a hung poll stalls every later
    // one: the whole run has a deadline. A peer that goes away is a failed
    // exchange, not a death by signal.
    armDeadline(host);
    signal(SIGPIPE, SIG_IGN);

    const char* authenUser = argv[2];

    // Take the specifications apart before anything else, so that a bad one
    // costs no connection and makes or reads no file. A piece too long for
    // its field is refused: cut, it would name another object.
    char mib[2][VZ_NAME_LEN], table[2][VZ_NAME_LEN], var[2][VZ_NAME_LEN];
    char instance[2][VZ_INSTANCE_LEN];
    for (int i = 0; i < 2; ++i) {
        char* spec = argv[3 + i];
        char* original = strdup(spec);
        int ok = splitVarSpec(spec, mib[i], table[i], var[i], instance[i]);
        if (ok < 0) {
            fprintf(stderr, "voduzazed: variable specification too long: %s\n",
                    original ? original : spec);
            free(original);
            return -1;
        }
        free(original);
    }
    // Two variables of different rows can never be answered: said before
    // anything is made or sent. The report keeps its four lines, so MRTG
    // reads the values as unknown, and the status tells the run failed.
    const char* disagree = varsDisagree(table[0], instance[0], table[1], instance[1]);
    // The key "*" selects every row: the first row's values would be taken
    // for this one's.
    if (disagree == nullptr && table[0][0] != '\0' && strcmp(instance[0], "*") == 0)
        disagree = "voduzazed: the instance * selects every row of the table, not one\n";
    if (disagree != nullptr) {
        fputs(disagree, stderr);
        printLine("", kUnknown);
        printLine("", kUnknown);
        printLine("ZEQ Daemon uptime ", "unknown");
        printLine("", host);
        return -1;
    }

    // Nothing goes on the wire without our key, certificate and trust
    // anchors: a local fault is told as one, not as a network failure.
    if (setup_credentials() < 0) {
        fputs("voduzazed: TLS set-up failed; no connection made\n", stderr);
        return -1;
    }
    deadlinePhase = 1;

    // Every address of the name, IPv6 and IPv4, within the one connect
    // limit. An unknown name fails here rather than reaching this very host.
    sptr = newZeqSessionConnectHostTimeout(target.host, htons(target.port), 3, authenUser);
    if (sptr == nullptr) {
        fprintf(stderr, "voduzazed: failed to connect to %s\n", host);
        reportCause();
        return -1;
    }
    // Three values are asked for: an answer past this is no answer to them,
    // and is refused before it costs memory.
    zeqSessionSetMaxMessage(sptr, VZ_MAX_REPLY_BYTES);
    if (verbose) fprintf(stderr, "voduzazed: connected to %s\n", host);
    if (verbose) {
        for (int i = 0; i < 2; ++i)
            fprintf(stderr, "Var%d mib:'%s' table:'%s' var:'%s' instance:'%s'\n", i + 1, mib[i],
                    table[i], var[i], instance[i]);
    }

    getvars(mib[0], table[0], var[0], instance[0], mib[1], table[1], var[1], instance[1]);
    get_target_uptime();
    printf("%s\n", host);
    fflush(stdout);

    destroyZeqSession(sptr);
    sptr = nullptr;
    return 0;
}
