// The run of check_zeq: the command line, the credentials, one connection
// and one GetRequest for every variable, all within -t, then the one line.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "check_zeq/check_zeq.h"
#include "internal/util.h"
#include "ssl/ssl_utils.h"
#include "zeq/zeq_session.h"

namespace checkzeq {

// The largest answer taken: a check asks for a few values, as voduzazed
// does, and needs no more than voduzazed takes.
constexpr long long kMaxReplyBytes = 1024 * 1024;

namespace {

// The session's own deadline comes this long before -t runs out, so that
// a timeout is reported with its cause; the timer is only the backstop for
// what the session's deadline does not cover (the TLS set-up waiting for
// another run's key file, a resolver that hangs).
const long long kReportMarginMs = 300;
const long long kBackstopMarginMs = 50;

// The lines the timer's handler writes, made before it is armed: the
// handler may only write them. Phase 0 is the local set-up (nothing sent
// yet: UNKNOWN), phase 1 talking to the agent (CRITICAL).
char backstopLine[2][512];
size_t backstopLen[2];
volatile sig_atomic_t phase = 0;

void onBackstop(int) {
    int p = phase;
    size_t done = 0;
    while (done < backstopLen[p]) {
        ssize_t n = write(STDOUT_FILENO, backstopLine[p] + done, backstopLen[p] - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    _exit(p == 0 ? kUnknown : kCritical);
}

void armBackstop(const Options& o, long long ms) {
    std::string lines[2] = {
        failureLine(kUnknown, "TLS set-up not done within " + std::to_string(o.timeoutSec) +
                                  " seconds; no connection made") +
            "\n",
        failureLine(kCritical, std::string("no answer from ") + o.target.shown + " within " +
                                   std::to_string(o.timeoutSec) + " seconds") +
            "\n"};
    for (int i = 0; i < 2; ++i) {
        backstopLen[i] = vz::copyCut(backstopLine[i], lines[i]);
    }
    phase = 0;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onBackstop;
    sigaction(SIGALRM, &sa, nullptr);
    itimerval t{};
    t.it_value.tv_sec = ms / 1000;
    t.it_value.tv_usec = (ms % 1000) * 1000;
    setitimer(ITIMER_REAL, &t, nullptr);
}

void disarmBackstop() {
    itimerval t{};
    setitimer(ITIMER_REAL, &t, nullptr);
}

int finish(Status s, const std::string& line) {
    disarmBackstop();
    printf("%s\n", line.c_str());
    return fflush(stdout) == 0 ? s : kUnknown;
}

// Why a connect or an exchange failed, in the words of the TLS library or
// the system.
std::string failureCause() {
    const char* text = "";
    int kind = zeqSessionFailure(&text);
    std::string t = text != nullptr ? text : "";
    switch (kind) {
        case ZEQ_FAILURE_CONNECT:
            return "connect: " + t;
        case ZEQ_FAILURE_PEER_CERT:
            return "agent certificate: " + t;
        case ZEQ_FAILURE_REFUSED_CERT:
            return "the agent refused our certificate (" + t + ")";
        case ZEQ_FAILURE_ALERT:
            return "the agent ended the connection (" + t + ")";
        case ZEQ_FAILURE_TLS:
            return "TLS handshake failed: " + t;
        case ZEQ_FAILURE_TIMEOUT:
            return t;
        default:
            return "";
    }
}

std::string messageTypeName(zeqMessageType_t t) {
    char buf[32];
    if (messageTypeToString(t, buf, sizeof buf) < 0) snprintf(buf, sizeof buf, "type %d", t);
    return buf;
}

std::string valueOf(const zeqVariable_t* v) {
    size_t len = 0;
    const char* text = zeqValueText(v, &len);
    return std::string(text, len);
}

long long wallMs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool readCounter(const std::string& text, unsigned long long* out) {
    if (text.empty() || text.size() > 20 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

using PduGuard = vz::Owned<zeqPdu_t, zeqPduCleanup>;
using Session = vz::Owned<zeqSession_t, destroyZeqSession>;

}  // namespace

int checkZeqMain(int argc, char** argv) {
    const long long start = vz::monotonicMs();
    Options o;
    std::string problem;
    int early = parseArgs(argc, argv, &o, stdout, &problem);
    if (early >= 0) {
        if (early == kUnknown) return finish(kUnknown, failureLine(kUnknown, problem));
        return early;
    }
    const long long limitMs = o.timeoutSec * 1000LL;
    const long long deadline = start + limitMs - kReportMarginMs;
    armBackstop(o, limitMs - kBackstopMarginMs);
    // A peer that goes away is a failed exchange, not a death by signal.
    signal(SIGPIPE, SIG_IGN);
    const std::string host = o.target.shown;

    // The state folder is opened before the move into the credentials
    // folder, so that a relative --state-dir means what it says.
    int stateFd = -1;
    if (o.rate) {
        stateFd = open(o.stateDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (stateFd < 0)
            return finish(kUnknown, failureLine(kUnknown, "cannot use the state folder " +
                                                              o.stateDir + ": " + strerror(errno)));
    }
    // The key files are made and read in the credentials folder, as
    // voduzazed does in its working directory; both may share one folder.
    if (chdir(o.credentials.c_str()) != 0)
        return finish(kUnknown, failureLine(kUnknown, "cannot use the credentials folder " +
                                                          o.credentials + ": " + strerror(errno)));
    if (setup_credentials() < 0)
        return finish(kUnknown,
                      failureLine(kUnknown, "TLS set-up failed in " + o.credentials +
                                                " (standard error says why); no connection made"));
    phase = 1;

    Session session(newZeqSessionConnectHostDeadline(o.target.host, htons(o.target.port), deadline,
                                                     o.user.c_str()));
    if (!session) {
        std::string cause = failureCause();
        std::string why = "cannot connect to " + host;
        if (vz::monotonicMs() >= deadline)
            why = "no answer from " + host + " within " + std::to_string(o.timeoutSec) + " seconds";
        else if (!cause.empty())
            why += ": " + cause;
        else
            why += ": the name did not resolve";
        return finish(kCritical, failureLine(kCritical, why));
    }
    // A few values are asked for: a bigger answer is no answer to them.
    zeqSessionSetMaxMessage(session.get(), kMaxReplyBytes);

    std::vector<zeqVariable_t> vars(o.vars.size());
    for (size_t i = 0; i < vars.size(); ++i) {
        const Variable& v = o.vars[i];
        zeqInitVariable(&vars[i], v.mib, v.var);
        if (v.table[0] != '\0') vz::copyCut(vars[i].varName.key, v.instance);
        if (i > 0) vars[i - 1].next = &vars[i];
    }
    zeqPdu_t query;
    memset(&query, 0, sizeof query);
    query.msgType = GetRequest;
    query.messageID = static_cast<int64_t>(time(nullptr));
    query.errorStatus = noError;
    query.numberVariables = static_cast<u_int>(vars.size());
    query.varList = &vars.front();
    query.varListTail = &vars.back();

    zeqPdu_t reply;
    memset(&reply, 0, sizeof reply);
    PduGuard guard(&reply);
    int skipped = 0;
    zeqMessageType_t lastSkipped = invalidMsgType;
    int rc = zeqSendQueryReceiveResponse(session.get(), &query, &reply, &skipped, &lastSkipped);
    const long long now = wallMs();
    if (rc < 0) {
        std::string why = "no answer from " + host;
        std::string cause = failureCause();
        if (vz::monotonicMs() >= deadline)
            why += " within " + std::to_string(o.timeoutSec) + " seconds";
        else if (!cause.empty())
            why += ": " + cause;
        else
            why += ": the connection ended or what came was no answer";
        if (skipped > 0)
            why += " (" + std::to_string(skipped) + " other message" + (skipped == 1 ? "" : "s") +
                   " came instead, the last a " + messageTypeName(lastSkipped) + ")";
        return finish(kCritical, failureLine(kCritical, why));
    }
    session.reset();

    if (reply.errorStatus != noError) {
        char status[64];
        if (errorStatusToString(reply.errorStatus, status, sizeof status) < 0)
            snprintf(status, sizeof status, "error status %d", static_cast<int>(reply.errorStatus));
        std::string why = std::string("the agent answered ") + status;
        if (reply.errorIndex >= 1 && reply.errorIndex <= o.vars.size())
            why += " for " + o.vars[reply.errorIndex - 1].name + " (variable " +
                   std::to_string(reply.errorIndex) + ")";
        // An object the agent does not know is a mistake in the check, not
        // a fault of the agent.
        Status s = reply.errorStatus == noSuchName ? kUnknown : kCritical;
        return finish(s, failureLine(s, why));
    }

    // The answer's variables by position, each checked against its name.
    std::vector<Reading> readings(o.vars.size());
    const zeqVariable_t* got = reply.varList;
    for (size_t i = 0; i < o.vars.size() && got != nullptr; ++i, got = got->next) {
        if (strcmp(got->varName.mibName, vars[i].varName.mibName) != 0 ||
            strcmp(got->varName.objName, vars[i].varName.objName) != 0 ||
            strcmp(got->varName.key, vars[i].varName.key) != 0)
            break;
        readings[i].present = true;
        readings[i].syntax = got->varSyntax;
        readings[i].text = valueOf(got);
    }

    std::vector<std::string> stateProblems;
    if (o.rate) {
        for (size_t i = 0; i < o.vars.size(); ++i) {
            Reading& r = readings[i];
            Sample current{now, 0};
            if (!r.present || r.syntax != counter || !readCounter(r.text, &current.value)) continue;
            std::string key = host + ":" + std::to_string(o.target.port) + " " + o.vars[i].name;
            std::string name = stateFileName(key), why;
            Sample last;
            StateRead found = readState(stateFd, name, key, &last, &why);
            rateOf(found, last, current, &r);
            if (found == kStateUnreadable)
                r.rateNote = "first run (cannot read the state file " + name + ": " + why + ")";
            if (!writeState(stateFd, name, key, current, &why)) stateProblems.push_back(why);
        }
        close(stateFd);
    }

    Report rep = judge(o, readings);
    if (!stateProblems.empty()) {
        // The next run could give no rate either: that needs a person.
        rep.status = worse(rep.status, kUnknown);
        size_t dash = rep.line.find(" - ");
        std::string rest = rep.line.substr(dash);
        rep.line = std::string("ZEQ ") + statusWord(rep.status) + rest;
        size_t bar = rep.line.find(" | ");
        std::string note = ", state file: " + oneLine(stateProblems.front());
        if (bar == std::string::npos)
            rep.line += note;
        else
            rep.line.insert(bar, note);
    }
    return finish(rep.status, rep.line);
}

}  // namespace checkzeq
