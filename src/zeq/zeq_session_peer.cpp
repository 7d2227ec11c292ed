// Peer information queries: ready-made questions about the agent at the
// other end of a session (its plug-ins, version, description, uptime, home
// folder and port), each value copied into the caller's buffers.
#include <string.h>

#include <memory>
#include <new>

#include "internal/util.h"
#include "zeq/session_internal.h"
#include "zeq/zeq_internal.h"
#include "zeq/zeq_session.h"

using namespace vz::session;

namespace {

// Copies a reply value into a caller buffer of max bytes: valueStrLen
// characters, never more than max - 1 and never past the text itself,
// always terminated.
void copyValue(char* dst, int max, const zeqVariable_t* v) {
    size_t n = v->valueStrLen > 0 ? static_cast<size_t>(v->valueStrLen) : 0;
    size_t have;
    const char* text = zeqValueText(v, &have);
    if (n > have) n = have;
    if (n > static_cast<size_t>(max - 1)) n = static_cast<size_t>(max - 1);
    memcpy(dst, text, n);
    dst[n] = '\0';
}

// The reply's variables in list order, when there are exactly n of them.
bool replyVariables(const zeqPdu_t* r, zeqVariable_t** out, int n) {
    int count = 0;
    for (zeqVariable_t* v = r->varList; v != nullptr; v = v->next) {
        if (count == n) return false;
        out[count++] = v;
    }
    return count == n && r->numberVariables == static_cast<u_int>(n);
}

// The sized questions: one get request of core variables, asked with
// zeqSendQueryReceiveResponse, each value copied into its own buffer.
struct Output {
    char* buf;
    int max;
};

int askCore(zeqSession_t* sptr, const char* const* objects, const Output* outs, int n) {
    for (int i = 0; i < n; ++i)
        if (outs[i].buf == nullptr || outs[i].max < 5) return -1;
    if (sptr == nullptr || !zeqIsSessionConnected(sptr)) return -1;

    std::unique_ptr<zeqVariable_t[]> vars(new (std::nothrow) zeqVariable_t[n]);
    if (!vars) return -1;
    for (int i = 0; i < n; ++i) zeqInitVariable(&vars[i], "core", objects[i]);
    zeqPdu_t s;
    getRequest(&s, vars.get(), n);
    for (int i = 0; i < n; ++i) outs[i].buf[0] = '\0';

    zeqPdu_t r;
    memset(&r, 0, sizeof r);
    ReplyGuard release(&r);
    int ret = zeqSendQueryReceiveResponse(sptr, &s, &r, nullptr, nullptr);
    std::unique_ptr<zeqVariable_t*[]> got(new (std::nothrow) zeqVariable_t*[n]);
    if (ret == 1 && got && r.errorStatus == noError && replyVariables(&r, got.get(), n)) {
        for (int i = 0; i < n; ++i) copyValue(outs[i].buf, outs[i].max, got[i]);
    }
    return ret;
}

}  // namespace

int zeqGetPeerPluginList(zeqSession_t* sptr, char* pluginlist, int max) {
    if (sptr == nullptr || pluginlist == nullptr || max < 5) return -1;
    pluginlist[0] = '\0';
    if (!zeqIsSessionConnected(sptr)) return -1;

    zeqVariable_t var;
    zeqInitVariable(&var, "core", "pluginDescr");
    zeqPdu_t s;
    selectAllRequest(&s, &var, 1, "core", "pluginTable");

    zeqPdu_t r;
    memset(&r, 0, sizeof r);
    ReplyGuard release(&r);
    int ret = zeqSendQueryReceiveReply(sptr, &s, &r);
    if (r.errorStatus != noError || r.numberVariables < 1) return ret;

    // One row per variable, "name,version" shown as "name version", rows
    // joined by commas, all cut to the caller's buffer.
    int used = 0;
    for (zeqVariable_t* v = r.varList; v != nullptr; v = v->next) {
        size_t len;
        const char* text = zeqValueText(v, &len);
        size_t room = static_cast<size_t>(max - 1 - used);
        size_t n = len < room ? len : room;
        memcpy(pluginlist + used, text, n);
        if (char* comma = static_cast<char*>(memchr(pluginlist + used, ',', n))) *comma = ' ';
        used += static_cast<int>(n);
        pluginlist[used] = '\0';
        if (v->next != nullptr && used + 2 <= max) {
            pluginlist[used++] = ',';
            pluginlist[used] = '\0';
        }
    }
    return ret;
}

int zeqGetPeerInfo(zeqSession_t* sptr, char* vers, char* descr, char* sysUptime, char* port,
                   char* homedir, int max) {
    if (sptr == nullptr || vers == nullptr || descr == nullptr || sysUptime == nullptr ||
        port == nullptr || homedir == nullptr || max < 5)
        return -1;
    if (!zeqIsSessionConnected(sptr)) return -1;

    constexpr int kCount = 5;
    std::unique_ptr<zeqVariable_t[]> vars(new (std::nothrow) zeqVariable_t[kCount]);
    if (!vars) return -1;
    static const char* const kObjects[kCount] = {"sysDescr", "zivuVersion", "sysUpTimeStr",
                                                 "zivuHomeDir", "zivuPort"};
    for (int i = 0; i < kCount; ++i) zeqInitVariable(&vars[i], "core", kObjects[i]);
    zeqPdu_t s;
    getRequest(&s, vars.get(), kCount);

    zeqPdu_t r;
    memset(&r, 0, sizeof r);
    ReplyGuard release(&r);
    int ret = zeqSendQueryReceiveReply(sptr, &s, &r);
    descr[0] = vers[0] = sysUptime[0] = homedir[0] = port[0] = '\0';
    zeqVariable_t* got[kCount];
    if (r.errorStatus == noError && replyVariables(&r, got, kCount)) {
        // By position, in the order asked for; names are not compared.
        char* outs[kCount] = {descr, vers, sysUptime, homedir, port};
        for (int i = 0; i < kCount; ++i) copyValue(outs[i], max, got[i]);
    }
    return ret;
}

int zeqGetPeerVersion(zeqSession_t* sptr, char* vers, char* sysDescr, int max) {
    if (sptr == nullptr || vers == nullptr || sysDescr == nullptr || max < 5) return -1;
    if (!zeqIsSessionConnected(sptr)) return -1;

    zeqVariable_t vars[2];
    zeqInitVariable(&vars[0], "core", "sysDescr");
    zeqInitVariable(&vars[1], "core", "zivuVersion");
    zeqPdu_t s;
    getRequest(&s, vars, 2);
    vers[0] = '\0';
    sysDescr[0] = '\0';

    zeqPdu_t r;
    memset(&r, 0, sizeof r);
    ReplyGuard release(&r);
    int ret = zeqSendQueryReceiveReply(sptr, &s, &r);
    zeqVariable_t* got[2];
    if (r.errorStatus == noError && replyVariables(&r, got, 2)) {
        copyValue(sysDescr, max, got[0]);
        copyValue(vers, max, got[1]);
    }
    return ret;
}

int zeqGetPeerVersionSized(zeqSession_t* sptr, char* vers, int versMax, char* descr, int descrMax) {
    static const char* const kObjects[] = {"sysDescr", "zivuVersion"};
    const Output outs[] = {{descr, descrMax}, {vers, versMax}};
    return askCore(sptr, kObjects, outs, 2);
}

int zeqGetPeerInfoSized(zeqSession_t* sptr, char* vers, int versMax, char* descr, int descrMax,
                        char* sysUptime, int uptimeMax, char* port, int portMax, char* homedir,
                        int homedirMax) {
    static const char* const kObjects[] = {"sysDescr", "zivuVersion", "sysUpTimeStr", "zivuHomeDir",
                                           "zivuPort"};
    const Output outs[] = {{descr, descrMax},
                           {vers, versMax},
                           {sysUptime, uptimeMax},
                           {homedir, homedirMax},
                           {port, portMax}};
    return askCore(sptr, kObjects, outs, 5);
}
