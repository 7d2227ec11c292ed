// Asking the agents: one session per agent, the way voduzazed opens it, in a
// child process of its own that the parent ends when the time allowed runs
// out: one silent agent must not stop the whole run. The child hands its
// answer back over a pipe.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "cfgmaker/cfgmaker.h"
#include "internal/util.h"
#include "zeq/zeq.h"
#include "zeq/zeq_session.h"

namespace cfgmaker {

namespace {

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
        putField(out, r.recoded ? "1" : "0");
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
        std::string recoded;
        if (!getField(in, r.key) || !getField(in, r.descr) || !getField(in, recoded)) return false;
        r.recoded = recoded == "1";
        a.rows.push_back(std::move(r));
    }
    return true;
}

std::string typeName(zeqMessageType_t t) {
    char name[64];
    if (messageTypeToString(t, name, sizeof name) < 0)
        return "message of type " + std::to_string(t);
    return name;
}

bool isAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

std::string statusName(zeqErrorStatus_t e) {
    char name[64];
    if (errorStatusToString(e, name, sizeof name) < 0) return "status " + std::to_string(e);
    return name;
}

// A row of the table's answer, as the decoder hands it over; a variable
// without a key names no row.
int takeRow(void* arg, const zeqVariable_t* v) {
    auto* rows = static_cast<std::vector<Row>*>(arg);
    Row row;
    row.key.assign(v->varName.key, strnlen(v->varName.key, sizeof v->varName.key));
    if (row.key.empty()) return 1;
    size_t len = 0;
    const char* text = zeqValueText(v, &len);
    row.descr.assign(text, len);
    rows->push_back(std::move(row));
    return 1;
}

}  // namespace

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
    // Every answer is bounded: a larger one is refused before it is read.
    zeqSessionSetMaxMessage(s, o.maxReplyBytes);
    char vers[512], descr[4096];
    if (zeqGetPeerVersionSized(s, vers, sizeof vers, descr, sizeof descr) < 0) {
        a.reason = "no answer to the peer information query";
        destroyZeqSession(s);
        return a;
    }
    // An agent without these objects still gets its targets.
    a.sysDescr = descr;
    a.version = vers;

    zeqPdu_t r;
    memset(&r, 0, sizeof r);
    int skipped = 0;
    zeqMessageType_t lastSkipped = invalidMsgType;
    int rc;
    std::string what;
    // A table's rows are taken as they are decoded: its answer may hold
    // tens of thousands, and a decoded variable is a record of kilobytes.
    std::vector<Row> rows;
    if (o.tableMode()) {
        const char* columns[1] = {o.descr.c_str()};
        rc = zeqSelectAllRowsEach(s, o.tableMib.c_str(), o.tableName.c_str(), columns, 1, &r,
                                  &takeRow, &rows, &skipped, &lastSkipped);
        what = "the table request for " + o.tableArg;
    } else {
        zeqPdu_t q;
        memset(&q, 0, sizeof q);
        q.msgType = GetRequest;
        q.messageID = static_cast<int64_t>(time(nullptr));
        q.errorStatus = noError;
        zeqVariable_t vars[2];
        zeqInitVariable(&vars[0], o.inMib.c_str(), o.inVar.c_str());
        zeqInitVariable(&vars[1], o.outMib.c_str(), o.outVar.c_str());
        vars[0].next = &vars[1];
        q.numberVariables = 2;
        q.varList = &vars[0];
        q.varListTail = &vars[1];
        rc = zeqSendQueryReceiveResponse(s, &q, &r, &skipped, &lastSkipped);
        what = "the request for " + o.in + " and " + o.out;
    }
    // Keys are sent back by voduzazed as they were decoded: a key the
    // decoder read as Latin-1 is no longer the bytes the agent knows it by.
    const bool recoded = zeqLastParseReadLatin1() != 0;
    if (rc < 0 && skipped > 0) {
        a.reason = "no Response to " + what + ": " + std::to_string(skipped) +
                   (skipped == 1 ? " other message" : " other messages") +
                   " arrived instead (the last a " + typeName(lastSkipped) + ")";
    } else if (rc < 0) {
        a.reason = "no answer to " + what;
    } else if (r.errorStatus != noError) {
        a.reason = "the agent answered " + what + " with the error " + statusName(r.errorStatus);
    } else if (o.tableMode()) {
        // Known once the whole answer is decoded.
        for (Row& row : rows) row.recoded = recoded && !isAscii(row.key);
        a.rows = std::move(rows);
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

namespace {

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

}  // namespace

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
    const long long deadline = vz::monotonicMs() + o.timeout * 1000LL;
    bool timedOut = false;
    for (;;) {
        long long left = deadline - vz::monotonicMs();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        struct pollfd p = {fds[0], POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left) + 1);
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

}  // namespace cfgmaker
