// Peer information queries, error responses and the raw document exchange,
// against a TLS server inside the test process that answers with prepared
// replies and keeps what the client sent.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tls_server.h"
#include "zeq/zeq.h"
#include "zeq/zeq_session.h"

using tlstest::document;
using tlstest::frame;
using tlstest::loopback;
using tlstest::TlsServer;
using tlstest::Value;

namespace {

struct SessionFree {
    void operator()(zeqSession_t* s) const { destroyZeqSession(s); }
};
using Session = std::unique_ptr<zeqSession_t, SessionFree>;

struct PduFree {
    void operator()(zeqPdu_t* p) const {
        zeqPduCleanup(p);
        delete p;
    }
};
using Pdu = std::unique_ptr<zeqPdu_t, PduFree>;

using Requests = std::shared_ptr<std::vector<std::string>>;

// Reads one message per entry of replies, keeps its body and answers with
// the entry (nothing for an empty one); then waits for the client to close.
TlsServer::Handler answer(std::vector<std::string> replies, Requests requests) {
    return [replies, requests](SSL* ssl) {
        for (const auto& reply : replies) {
            std::string hdr, body;
            if (!tlstest::readMessage(ssl, &hdr, &body)) return;
            requests->push_back(body);
            if (!reply.empty() && !tlstest::writeAll(ssl, reply)) return;
        }
        tlstest::waitClose(ssl);
    };
}

// A document the client sent, decoded (empty record when it does not decode).
Pdu decode(const std::string& body) {
    Pdu p(new zeqPdu_t{});
    std::string copy = body;
    if (parseZeqMessage(reinterpret_cast<u_char*>(copy.data()), static_cast<int>(copy.size()),
                        p.get()) < 0)
        memset(p.get(), 0, sizeof *p);
    return p;
}

std::vector<std::string> objectNames(const zeqPdu_t& p) {
    std::vector<std::string> names;
    for (const zeqVariable_t* v = p.varList; v != nullptr; v = v->next) {
        EXPECT_STREQ(v->varName.mibName, "core");
        EXPECT_STREQ(v->varName.key, "");
        EXPECT_EQ(v->varSyntax, nullSyntax);
        names.push_back(v->varName.objName);
    }
    return names;
}

std::string letters(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

std::vector<Value> texts(const std::vector<std::string>& values) {
    std::vector<Value> out;
    for (const auto& v : values) out.push_back({"displayString", v});
    return out;
}

class PeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tlstest::ClientTls::ready) << "client TLS set-up failed";
        zeq_session_verbose = 0;
    }

    // Starts server with handler and connects a session to it.
    static Session open(TlsServer& server, TlsServer::Handler handler) {
        if (!server.start(std::move(handler))) return nullptr;
        Session s(newZeqSessionConnect(loopback(), htons(server.port()), "tester"));
        tlstest::boundIo(s.get());
        return s;
    }

    // A session that never connected.
    static Session idle() { return Session(newZeqSession(loopback(), htons(5270), -1, 0, "t")); }
};

// ---- Peer information queries ------------------------------------------------------

TEST_F(PeerTest, PluginList) {
    struct Case {
        const char* name;
        std::vector<std::string> rows;
        const char* status;
        int max;
        std::string want;
    };
    const Case cases[] = {
        {"two rows", {"alpha,1.0", "beta,2.1"}, "noError", 64, "alpha 1.0,beta 2.1"},
        // 9 characters; a comma would need 9 + 2 > 10 bytes.
        {"cut to max 10", {"alpha,1.0", "beta,2.1"}, "noError", 10, "alpha 1.0"},
        {"no rows", {}, "noError", 64, ""},
        {"error status", {"alpha,1.0"}, "noSuchName", 64, ""},
        {"only the first comma", {"gamma,3,x"}, "noError", 64, "gamma 3,x"},
    };
    std::vector<std::string> replies;
    for (const auto& c : cases)
        replies.push_back(frame(document("Response", c.status, texts(c.rows))));
    auto requests = std::make_shared<std::vector<std::string>>();
    TlsServer server;
    Session s = open(server, answer(replies, requests));
    ASSERT_TRUE(s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char list[64];
        memset(list, 'X', sizeof list);
        EXPECT_EQ(zeqGetPeerPluginList(s.get(), list, c.max), 1);
        EXPECT_EQ(std::string(list), c.want);
    }
    s.reset();
    server.join();
    ASSERT_EQ(requests->size(), std::size(cases));
    for (const auto& body : *requests) {
        Pdu p = decode(body);
        EXPECT_EQ(p->msgType, SelectTableRequest);
        EXPECT_STREQ(p->tableMib, "core");
        EXPECT_STREQ(p->tableName, "pluginTable");
        EXPECT_STREQ(p->tableKey, "*");
        EXPECT_EQ(p->maxRows, 0);
        EXPECT_EQ(objectNames(*p), std::vector<std::string>{"pluginDescr"});
    }
}

TEST_F(PeerTest, VersionCopiesByPosition) {
    const std::string descr300 = letters(300);
    const std::string descr5000 = letters(5000);  // decoded into a buffer of its own
    struct Case {
        const char* name;
        std::vector<Value> values;
        const char* status;
        int max;
        std::string descr, vers;
    };
    const Case cases[] = {
        {"300-character description", texts({descr300, "1.0"}), "noError", 64,
         descr300.substr(0, 63), "1.0"},
        {"exactly max - 1", texts({"abcd", "1.0"}), "noError", 5, "abcd", "1.0"},
        {"three variables", texts({"a", "b", "c"}), "noError", 64, "", ""},
        {"error status", texts({"a", "b"}), "genError", 64, "", ""},
        {"long value, cut", texts({descr5000, "2.0"}), "noError", 64, descr5000.substr(0, 63),
         "2.0"},
        {"long value, whole", texts({descr5000, "2.0"}), "noError", 6000, descr5000, "2.0"},
    };
    std::vector<std::string> replies;
    for (const auto& c : cases) replies.push_back(frame(document("Response", c.status, c.values)));
    auto requests = std::make_shared<std::vector<std::string>>();
    TlsServer server;
    Session s = open(server, answer(replies, requests));
    ASSERT_TRUE(s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> vers(c.max, 'X'), descr(c.max, 'X');
        EXPECT_EQ(zeqGetPeerVersion(s.get(), vers.data(), descr.data(), c.max), 1);
        EXPECT_EQ(std::string(descr.data()), c.descr);
        EXPECT_EQ(std::string(vers.data()), c.vers);
    }
    s.reset();
    server.join();
    ASSERT_EQ(requests->size(), std::size(cases));
    Pdu p = decode((*requests)[0]);
    EXPECT_EQ(p->msgType, GetRequest);
    EXPECT_EQ(p->errorStatus, noError);
    EXPECT_EQ(objectNames(*p), (std::vector<std::string>{"sysDescr", "zivuVersion"}));
}

TEST_F(PeerTest, InfoFillsItsFiveOutputsByPosition) {
    const std::vector<std::string> five = {"Lab agent", "1.0", "3 days", "/opt/zivu", "5270"};
    struct Case {
        const char* name;
        std::vector<std::string> values;
        const char* status;
        int max;
        std::vector<std::string> want;  // descr, vers, sysUptime, homedir, port
    };
    const Case cases[] = {
        {"five values", five, "noError", 64, five},
        {"cut to max 5", five, "noError", 5, {"Lab ", "1.0", "3 da", "/opt", "5270"}},
        {"four values", {"a", "b", "c", "d"}, "noError", 64, {"", "", "", "", ""}},
        {"error status", five, "noSuchName", 64, {"", "", "", "", ""}},
    };
    std::vector<std::string> replies;
    for (const auto& c : cases)
        replies.push_back(frame(document("Response", c.status, texts(c.values))));
    auto requests = std::make_shared<std::vector<std::string>>();
    TlsServer server;
    Session s = open(server, answer(replies, requests));
    ASSERT_TRUE(s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char vers[64] = "junk", descr[64] = "junk", uptime[64] = "junk", port[64] = "junk",
             home[64] = "junk";
        EXPECT_EQ(zeqGetPeerInfo(s.get(), vers, descr, uptime, port, home, c.max), 1);
        EXPECT_EQ((std::vector<std::string>{descr, vers, uptime, home, port}), c.want);
    }
    s.reset();
    server.join();
    ASSERT_EQ(requests->size(), std::size(cases));
    Pdu p = decode((*requests)[0]);
    EXPECT_EQ(p->msgType, GetRequest);
    EXPECT_EQ(objectNames(*p), (std::vector<std::string>{"sysDescr", "zivuVersion", "sysUpTimeStr",
                                                         "zivuHomeDir", "zivuPort"}));
}

// The sized questions: every value, however long the agent makes it, is cut
// to its own buffer and nothing is written past it. Each buffer is followed
// by guard bytes that must stay as they were (and the sanitizer build sees
// any write past the vector).
TEST_F(PeerTest, SizedQueriesCutEachValueToItsOwnBuffer) {
    const std::string v4000(4000, 'V');
    const std::string d4000(4000, 'D');
    const std::vector<std::string> info = {"Lab agent", "1.0", "3 days", "/opt/zivu", "5270"};
    struct Case {
        const char* name;
        std::vector<std::string> values;  // as the agent sends them, in request order
        std::vector<int> sizes;           // one per output, in request order
        std::vector<std::string> want;
    };
    const Case cases[] = {
        // The version question: sysDescr, zivuVersion.
        {"4000-character version, small version buffer",
         {"Lab agent", v4000},
         {4096, 16},
         {"Lab agent", v4000.substr(0, 15)}},
        {"4000-character description, small description buffer",
         {d4000, "1.0"},
         {64, 512},
         {d4000.substr(0, 63), "1.0"}},
        {"both at their buffer's width", {"abcd", "wxyz"}, {5, 5}, {"abcd", "wxyz"}},
        {"both overlong, larger buffers than the values need",
         {d4000, v4000},
         {6000, 4001},
         {d4000, v4000}},
        // The information question: sysDescr, zivuVersion, sysUpTimeStr,
        // zivuHomeDir, zivuPort.
        {"five values whole", info, {64, 64, 64, 64, 64}, info},
        {"five values, each to its own width",
         {d4000, v4000, "3 days, 4 hours", std::string(3000, 'h'), "52700000"},
         {40, 8, 7, 100, 5},
         {d4000.substr(0, 39), v4000.substr(0, 7), "3 days", std::string(99, 'h'), "5270"}},
    };
    std::vector<std::string> replies;
    for (const auto& c : cases)
        replies.push_back(frame(document("Response", "noError", texts(c.values))));
    auto requests = std::make_shared<std::vector<std::string>>();
    TlsServer server;
    Session s = open(server, answer(replies, requests));
    ASSERT_TRUE(s);
    constexpr size_t kGuard = 64;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<char>> bufs;
        for (int size : c.sizes) bufs.emplace_back(static_cast<size_t>(size) + kGuard, 'X');
        int ret;
        if (c.sizes.size() == 2) {
            ret = zeqGetPeerVersionSized(s.get(), bufs[1].data(), c.sizes[1], bufs[0].data(),
                                         c.sizes[0]);
        } else {
            ret = zeqGetPeerInfoSized(s.get(), bufs[1].data(), c.sizes[1], bufs[0].data(),
                                      c.sizes[0], bufs[2].data(), c.sizes[2], bufs[4].data(),
                                      c.sizes[4], bufs[3].data(), c.sizes[3]);
        }
        EXPECT_EQ(ret, 1);
        for (size_t i = 0; i < bufs.size(); ++i) {
            SCOPED_TRACE("output " + std::to_string(i));
            EXPECT_EQ(std::string(bufs[i].data()), c.want[i]);
            EXPECT_EQ(std::string(bufs[i].begin() + c.sizes[i], bufs[i].end()),
                      std::string(kGuard, 'X'));
        }
    }
    s.reset();
    server.join();
    ASSERT_EQ(requests->size(), std::size(cases));
    EXPECT_EQ(objectNames(*decode((*requests)[0])),
              (std::vector<std::string>{"sysDescr", "zivuVersion"}));
    EXPECT_EQ(objectNames(*decode((*requests)[4])),
              (std::vector<std::string>{"sysDescr", "zivuVersion", "sysUpTimeStr", "zivuHomeDir",
                                        "zivuPort"}));
}

// An unasked message before the answer is not the answer: the sized
// questions read on to the Response, and copy nothing from anything else.
TEST_F(PeerTest, SizedQueriesTakeValuesOnlyFromAResponse) {
    const std::string trap = frame(document("Trap", "noError", texts({"7777", "9999"})));
    const std::string response = frame(document("Response", "noError", texts({"Lab", "1.0"})));
    const std::string wrongCount = frame(document("Response", "noError", texts({"Lab"})));
    const std::string failed = frame(document("Response", "genError", texts({"Lab", "1.0"})));
    struct Case {
        const char* name;
        std::string reply;
        std::string descr, vers;
    };
    const Case cases[] = {
        {"a Trap, then the Response", trap + response, "Lab", "1.0"},
        {"two Traps, then the Response", trap + trap + response, "Lab", "1.0"},
        {"one value instead of two", wrongCount, "", ""},
        {"an error status", failed, "", ""},
    };
    std::vector<std::string> replies;
    for (const auto& c : cases) replies.push_back(c.reply);
    auto requests = std::make_shared<std::vector<std::string>>();
    TlsServer server;
    Session s = open(server, answer(replies, requests));
    ASSERT_TRUE(s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char vers[32] = "junk", descr[32] = "junk";
        EXPECT_EQ(zeqGetPeerVersionSized(s.get(), vers, sizeof vers, descr, sizeof descr), 1);
        EXPECT_STREQ(descr, c.descr.c_str());
        EXPECT_STREQ(vers, c.vers.c_str());
    }
}

TEST_F(PeerTest, SizedQueryRefusalsTouchNothing) {
    auto requests = std::make_shared<std::vector<std::string>>();
    TlsServer server;
    Session s =
        open(server, answer({frame(document("Response", "noError", texts({"d", "v"})))}, requests));
    ASSERT_TRUE(s);
    char a[16] = "untouched", b[16] = "untouched", c[16] = "untouched", d[16] = "untouched",
         e[16] = "untouched";
    zeqSession_t* live = s.get();
    Session off = idle();
    struct Case {
        const char* name;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"version: version size 4", [&] { return zeqGetPeerVersionSized(live, a, 4, b, 16); }},
        {"version: description size 4", [&] { return zeqGetPeerVersionSized(live, a, 16, b, 4); }},
        {"version: null version", [&] { return zeqGetPeerVersionSized(live, nullptr, 16, b, 16); }},
        {"version: null session", [&] { return zeqGetPeerVersionSized(nullptr, a, 16, b, 16); }},
        {"version: not connected", [&] { return zeqGetPeerVersionSized(off.get(), a, 16, b, 16); }},
        {"info: uptime size 4",
         [&] { return zeqGetPeerInfoSized(live, a, 16, b, 16, c, 4, d, 16, e, 16); }},
        {"info: home size 0",
         [&] { return zeqGetPeerInfoSized(live, a, 16, b, 16, c, 16, d, 16, e, 0); }},
        {"info: null port",
         [&] { return zeqGetPeerInfoSized(live, a, 16, b, 16, c, 16, nullptr, 16, e, 16); }},
        {"info: not connected",
         [&] { return zeqGetPeerInfoSized(off.get(), a, 16, b, 16, c, 16, d, 16, e, 16); }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(k.call(), -1);
        for (const char* out : {a, b, c, d, e}) EXPECT_STREQ(out, "untouched");
    }
    // Only this one reaches the peer.
    EXPECT_EQ(zeqGetPeerVersionSized(live, a, 16, b, 16), 1);
    EXPECT_STREQ(a, "v");
    EXPECT_STREQ(b, "d");
    s.reset();
    server.join();
    EXPECT_EQ(requests->size(), 1u);
}

TEST_F(PeerTest, QueryRefusalsTouchNothingAndSendNothing) {
    auto requests = std::make_shared<std::vector<std::string>>();
    TlsServer server;
    Session s =
        open(server, answer({frame(document("Response", "noError", texts({"d", "v"})))}, requests));
    ASSERT_TRUE(s);
    char a[16] = "untouched", b[16] = "untouched", c[16] = "untouched", d[16] = "untouched",
         e[16] = "untouched";
    auto untouched = [&] {
        for (const char* out : {a, b, c, d, e}) EXPECT_STREQ(out, "untouched");
    };
    zeqSession_t* live = s.get();
    EXPECT_EQ(zeqGetPeerPluginList(live, a, 4), -1);
    EXPECT_EQ(zeqGetPeerPluginList(nullptr, a, 16), -1);
    EXPECT_EQ(zeqGetPeerPluginList(live, nullptr, 16), -1);
    EXPECT_EQ(zeqGetPeerVersion(live, a, b, 4), -1);
    EXPECT_EQ(zeqGetPeerVersion(nullptr, a, b, 16), -1);
    EXPECT_EQ(zeqGetPeerVersion(live, nullptr, b, 16), -1);
    EXPECT_EQ(zeqGetPeerVersion(live, a, nullptr, 16), -1);
    EXPECT_EQ(zeqGetPeerInfo(live, a, b, c, d, e, 4), -1);
    EXPECT_EQ(zeqGetPeerInfo(nullptr, a, b, c, d, e, 16), -1);
    EXPECT_EQ(zeqGetPeerInfo(live, a, b, c, nullptr, e, 16), -1);
    EXPECT_EQ(zeqGetPeerInfo(live, a, b, c, d, nullptr, 16), -1);
    untouched();

    Session off = idle();
    EXPECT_EQ(zeqGetPeerVersion(off.get(), a, b, 16), -1);
    EXPECT_EQ(zeqGetPeerInfo(off.get(), a, b, c, d, e, 16), -1);
    untouched();
    // The plug-in list is emptied before the session is looked at.
    EXPECT_EQ(zeqGetPeerPluginList(off.get(), a, 16), -1);
    EXPECT_STREQ(a, "");

    // Only this one reaches the peer.
    EXPECT_EQ(zeqGetPeerVersion(live, a, b, 16), 1);
    EXPECT_STREQ(a, "v");
    EXPECT_STREQ(b, "d");
    s.reset();
    server.join();
    EXPECT_EQ(requests->size(), 1u);
}

// ---- Error responses ------------------------------------------------------------------

// A received GetRequest with three variables, in caller storage.
struct Received {
    zeqVariable_t vars[3];
    zeqPdu_t pdu;
    Received() {
        memset(vars, 0, sizeof vars);
        memset(&pdu, 0, sizeof pdu);
        const char* names[3] = {"ifInOctets", "ifOutOctets", "ifSpeed"};
        for (int i = 0; i < 3; ++i) {
            snprintf(vars[i].varName.mibName, sizeof vars[i].varName.mibName, "net");
            snprintf(vars[i].varName.objName, sizeof vars[i].varName.objName, "%s", names[i]);
            snprintf(vars[i].varName.key, sizeof vars[i].varName.key, "eth0");
            vars[i].varSyntax = nullSyntax;
            if (i > 0) vars[i - 1].next = &vars[i];
        }
        pdu.msgType = GetRequest;
        pdu.messageID = 4242;
        pdu.varList = &vars[0];
        pdu.varListTail = &vars[2];
        pdu.numberVariables = 3;
    }
};

TEST_F(PeerTest, ErrorResponses) {
    auto requests = std::make_shared<std::vector<std::string>>();
    TlsServer server;
    Session s = open(server, answer({"", "", ""}, requests));
    ASSERT_TRUE(s);
    Received in;

    // Refusals come before anything is written or sent.
    u_char* buf = s->sendBuf;
    Session off = idle();
    EXPECT_EQ(zeqSendErrorResponseFatal(s.get(), 0, noError, 0), -1);
    EXPECT_EQ(zeqSendErrorResponse(s.get(), &in.pdu, noError, 1), -1);
    EXPECT_EQ(zeqSendErrorResponse(s.get(), nullptr, tooBig, 1), -1);
    EXPECT_EQ(zeqSendErrorResponseFatal(nullptr, 0, tooBig, 0), -1);
    EXPECT_EQ(zeqSendErrorResponse(nullptr, &in.pdu, tooBig, 1), -1);
    EXPECT_EQ(zeqSendErrorResponseFatal(off.get(), 0, tooBig, 0), -1);
    EXPECT_EQ(zeqSendErrorResponse(off.get(), &in.pdu, tooBig, 1), -1);
    EXPECT_EQ(in.pdu.errorStatus, noError);
    EXPECT_EQ(in.pdu.errorIndex, 0u);
    EXPECT_EQ(s->sendBuf, buf);
    EXPECT_EQ(s->sendBufSize, ZEQ_SESSION_BUFSIZE);

    zeqStats_t before = zeqStats;
    ASSERT_EQ(zeqSendErrorResponseFatal(s.get(), 0, tooBig, 7), 1);
    ASSERT_EQ(zeqSendErrorResponse(s.get(), &in.pdu, noSuchName, 2), 1);
    EXPECT_EQ(in.pdu.errorStatus, noSuchName);
    EXPECT_EQ(in.pdu.errorIndex, 2u);

    // A record larger than the send buffer: one growth, to exactly the
    // encoder's size.
    std::string big(200000, 'v');
    Received large;
    large.vars[0].varSyntax = displayString;
    large.vars[0].valueBuf = reinterpret_cast<u_char*>(big.data());
    large.vars[0].valueStrLen = static_cast<int>(big.size());
    int needed = 0;
    u_char tiny[1];
    ASSERT_EQ(buildZeqMessage(&large.pdu, tiny, 1, &needed), -1);
    ASSERT_GT(needed, ZEQ_SESSION_BUFSIZE);
    ASSERT_EQ(zeqSendErrorResponse(s.get(), &large.pdu, tooBig, 1), 1);
    EXPECT_EQ(s->sendBufSize, needed);
    std::vector<u_char> expect(needed);
    const int bigLen = buildZeqMessage(&large.pdu, expect.data(), needed, nullptr);
    ASSERT_GT(bigLen, 0);

    s.reset();
    server.join();
    ASSERT_EQ(requests->size(), 3u);
    zeqStats_t want{};
    want.outMessages = 3;
    want.outBytes = (*requests)[0].size() + (*requests)[1].size() + (*requests)[2].size();
    want.outTotalReqVars = 0 + 3 + 3;
    EXPECT_EQ(tlstest::statsChange(before, want), "");

    Pdu fatal = decode((*requests)[0]);
    EXPECT_EQ(fatal->msgType, Response);
    EXPECT_EQ(fatal->messageID, 0);
    EXPECT_EQ(fatal->errorStatus, tooBig);
    EXPECT_EQ(fatal->errorIndex, 7u);
    EXPECT_EQ(fatal->numberVariables, 0u);

    Pdu echoed = decode((*requests)[1]);
    EXPECT_EQ(echoed->msgType, GetRequest);
    EXPECT_EQ(echoed->messageID, 4242);
    EXPECT_EQ(echoed->errorStatus, noSuchName);
    EXPECT_EQ(echoed->errorIndex, 2u);
    std::vector<std::string> names;
    for (const zeqVariable_t* v = echoed->varList; v != nullptr; v = v->next)
        names.push_back(std::string(v->varName.mibName) + ":" + v->varName.objName + "," +
                        v->varName.key);
    EXPECT_EQ(names, (std::vector<std::string>{"net:ifInOctets,eth0", "net:ifOutOctets,eth0",
                                               "net:ifSpeed,eth0"}));

    EXPECT_EQ((*requests)[2], std::string(reinterpret_cast<char*>(expect.data()), bigLen));
}

// ---- The raw document exchange -----------------------------------------------------------

TEST_F(PeerTest, RawExchangeDeliversTheReplyWhole) {
    const std::string reply1 = letters(1000);
    const std::string reply2 = "0123456789";
    auto requests = std::make_shared<std::vector<std::string>>();
    TlsServer server;
    Session s = open(server, answer({frame(reply1), frame(reply2)}, requests));
    ASSERT_TRUE(s);
    std::string doc = document("GetRequest", "noError", {});

    u_char* rbuf = static_cast<u_char*>(malloc(16));
    int maxrlen = 16;
    zeqStats_t before = zeqStats;
    ASSERT_EQ(zeqSendQueryReceiveReplyXml(s.get(), reinterpret_cast<u_char*>(doc.data()),
                                          static_cast<int>(doc.size()), &rbuf, &maxrlen),
              1);
    EXPECT_GE(maxrlen, 1001);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rbuf)), reply1);
    // A reply that fits leaves the buffer as it is.
    u_char* kept = rbuf;
    const int keptLen = maxrlen;
    ASSERT_EQ(zeqSendQueryReceiveReplyXml(s.get(), reinterpret_cast<u_char*>(doc.data()),
                                          static_cast<int>(doc.size()), &rbuf, &maxrlen),
              1);
    EXPECT_EQ(rbuf, kept);
    EXPECT_EQ(maxrlen, keptLen);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rbuf)), reply2);
    free(rbuf);

    zeqStats_t want{};
    want.outMessages = 2;
    want.outBytes = 2 * doc.size();
    want.inMessages = 2;
    want.inBytes = reply1.size() + reply2.size();
    EXPECT_EQ(tlstest::statsChange(before, want), "");
    s.reset();
    server.join();
    EXPECT_EQ(*requests, (std::vector<std::string>{doc, doc}));
}

TEST_F(PeerTest, RawExchangeChecks) {
    u_char doc[] = "<zeq/> padding";
    u_char* rbuf = nullptr;
    int maxrlen = 0;
    EXPECT_EQ(zeqSendQueryReceiveReplyXml(nullptr, doc, 10, &rbuf, &maxrlen), -1);
    Session off = idle();
    EXPECT_EQ(zeqSendQueryReceiveReplyXml(off.get(), nullptr, 10, &rbuf, &maxrlen), -1);
    EXPECT_EQ(zeqSendQueryReceiveReplyXml(off.get(), doc, 10, nullptr, &maxrlen), -1);
    EXPECT_EQ(zeqSendQueryReceiveReplyXml(off.get(), doc, 10, &rbuf, nullptr), -1);

    struct Case {
        const char* name;
        int flags;
        std::string err;
    };
    const Case cases[] = {
        {"not connected", 0, "zeqSendQueryReceiveReply: not connected\n"},
        {"no socket", ZEQ_SESSION_CONNECTED, "zeqSendQueryReceiveReply: no socket\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s(newZeqSession(loopback(), htons(5270), -1, c.flags, "t"));
        testing::internal::CaptureStderr();
        EXPECT_EQ(zeqSendQueryReceiveReplyXml(s.get(), doc, 10, &rbuf, &maxrlen), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    }
    EXPECT_EQ(rbuf, nullptr);
    EXPECT_EQ(maxrlen, 0);
}

}  // namespace
