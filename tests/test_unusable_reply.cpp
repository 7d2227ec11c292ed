// What a reply that cannot be decoded leaves in the log (for the command,
// MRTG's): its size and at most its first 1,024 bytes, escaped, whatever
// the agent put in it and however long it is, through both transactions.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>

#include "tls_server.h"
#include "zeq/zeq.h"
#include "zeq/zeq_session.h"

namespace {

struct SessionFree {
    void operator()(zeqSession_t* s) const { destroyZeqSession(s); }
};
using Session = std::unique_ptr<zeqSession_t, SessionFree>;

// Bytes of text that a log should not get raw: all but printable ASCII and
// the line breaks that end its lines.
size_t rawBytes(const std::string& text) {
    size_t n = 0;
    for (char c : text)
        if (c != '\n' && !(c >= 0x20 && c < 0x7f)) ++n;
    return n;
}

TEST(UnusableReply, LoggedCutAndEscaped) {
    ASSERT_TRUE(tlstest::ClientTls::ready);
    zeq_session_verbose = 0;  // what follows is logged whatever the switch
    // 5000 bytes: control bytes, a terminal escape sequence, a NUL, Latin-1,
    // and a marker past the first 1,024 bytes.
    const std::string start = "<zeq message-id=\"1\"><Response>";
    const std::string junk = std::string("\x01\x1b[2J\x00\xe9", 7);
    const std::string junkShown = "\\x01\\x1b[2J\\x00\\xe9";
    const size_t fill = 1024 - start.size() - junk.size();
    const std::string reply =
        start + junk + std::string(fill, 'C') + "AFTER" + std::string(5000 - 1029, 'D');
    const std::string logged = "failed to parse:\n'" + start + junkShown + std::string(fill, 'C') +
                               "'\n(5000 bytes, the first 1024 shown)\n";

    struct Case {
        const char* name;
        std::function<int(zeqSession_t*, zeqPdu_t*, zeqPdu_t*)> transaction;
    };
    const Case cases[] = {
        {"zeqSendQueryReceiveReply", [](zeqSession_t* s, zeqPdu_t* q,
                                        zeqPdu_t* r) { return zeqSendQueryReceiveReply(s, q, r); }},
        {"zeqSendQueryReceiveResponse",
         [](zeqSession_t* s, zeqPdu_t* q, zeqPdu_t* r) {
             return zeqSendQueryReceiveResponse(s, q, r, nullptr, nullptr);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tlstest::TlsServer server;
        EXPECT_TRUE(server.start([&reply](SSL* ssl) {
            std::string hdr, body;
            if (!tlstest::readMessage(ssl, &hdr, &body)) return;
            if (tlstest::writeAll(ssl, tlstest::frame(reply))) tlstest::waitClose(ssl);
        }));
        Session s(newZeqSessionConnect(tlstest::loopback(), htons(server.port()), "tester"));
        EXPECT_NE(s, nullptr);
        if (!s) continue;
        tlstest::boundIo(s.get());

        zeqVariable_t v;
        zeqInitVariable(&v, "core", "sysDescr");
        zeqPdu_t q;
        memset(&q, 0, sizeof q);
        q.msgType = GetRequest;
        q.messageID = 1;
        q.numberVariables = 1;
        q.varList = q.varListTail = &v;
        zeqPdu_t r;
        memset(&r, 0, sizeof r);
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.transaction(s.get(), &q, &r), -1);
        const std::string err = testing::internal::GetCapturedStderr();
        zeqPduCleanup(&r);
        s.reset();
        server.join();

        EXPECT_EQ(err.rfind("parseZeqMessage: xml parse error\n", 0), 0u) << err;
        EXPECT_NE(err.find(logged), std::string::npos) << err;
        EXPECT_EQ(err.find("AFTER"), std::string::npos);
        EXPECT_EQ(rawBytes(err), 0u) << err;
    }
}

}  // namespace
