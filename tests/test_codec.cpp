// The XML document of a message: writing, reading and the two together.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"
#include "zeq/zeq.h"
#include "zeq/zeq_internal.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// A request or reply built by hand, its variables in storage of its own as
// the front end builds them.
class Msg {
public:
    explicit Msg(zeqMessageType_t type, int64_t id = 1) {
        memset(&pdu, 0, sizeof(pdu));
        pdu.msgType = type;
        pdu.messageID = id;
    }
    Msg(const Msg&) = delete;
    Msg& operator=(const Msg&) = delete;

    zeqVariable_t& add(const std::string& mib, const std::string& obj, const std::string& key = "",
                       zeqSyntax_t syn = nullSyntax, const std::string& value = "") {
        vars_.emplace_back();
        zeqVariable_t& v = vars_.back();
        memset(&v, 0, sizeof(v));
        snprintf(v.varName.mibName, sizeof(v.varName.mibName), "%s", mib.c_str());
        snprintf(v.varName.objName, sizeof(v.varName.objName), "%s", obj.c_str());
        snprintf(v.varName.key, sizeof(v.varName.key), "%s", key.c_str());
        v.varSyntax = syn;
        v.valueStrLen = static_cast<int>(value.size());
        if (value.size() >= 4096) {
            longValues_.push_back(value);
            v.valueBuf = reinterpret_cast<u_char*>(longValues_.back().data());
        } else {
            strcpy(v.valueStr, value.c_str());
        }
        pdu.numberVariables++;
        if (pdu.varListTail != nullptr) pdu.varListTail->next = &v;
        pdu.varListTail = &v;
        if (pdu.varList == nullptr) pdu.varList = &v;
        return v;
    }
    void table(const std::string& mib, const std::string& name, const std::string& key, int rows) {
        snprintf(pdu.tableMib, sizeof(pdu.tableMib), "%s", mib.c_str());
        snprintf(pdu.tableName, sizeof(pdu.tableName), "%s", name.c_str());
        snprintf(pdu.tableKey, sizeof(pdu.tableKey), "%s", key.c_str());
        pdu.maxRows = rows;
    }

    zeqPdu_t pdu;

private:
    std::deque<zeqVariable_t> vars_;  // stable addresses
    std::deque<std::string> longValues_;
};

// A decoded PDU, released at the end of the test.
struct Decoded {
    zeqPdu_t pdu;
    Decoded() { memset(&pdu, 0, sizeof(pdu)); }
    ~Decoded() {
        while (pdu.varList != nullptr) {
            zeqVariable_t* v = pdu.varList;
            pdu.varList = v->next;
            free(v->valueBuf);
            free(v);
        }
    }
    zeqPdu_t* operator->() { return &pdu; }
};

int decode(const std::string& doc, zeqPdu_t* pdu) {
    std::string copy = doc;  // the decoder takes a mutable buffer
    return parseZeqMessage(reinterpret_cast<u_char*>(copy.data()), static_cast<int>(copy.size()),
                           pdu);
}

// The one-variable-at-a-time decoder, counting the variables it hands over.
int decodeEach(const std::string& doc, zeqPdu_t* pdu, int* visited) {
    *visited = 0;
    return parseZeqMessageEach(
        reinterpret_cast<const u_char*>(doc.data()), static_cast<int>(doc.size()), pdu,
        [](void* n, const zeqVariable_t*) {
            ++*static_cast<int*>(n);
            return 1;
        },
        visited);
}

// Encodes into a buffer of exactly buflen bytes; the text on success, else
// an empty string with *result and *needed as the encoder left them.
std::string encode(zeqPdu_t* pdu, int buflen, int* result = nullptr, int* needed = nullptr) {
    std::vector<u_char> buf(static_cast<size_t>(buflen));
    int n = 0;
    int r = buildZeqMessage(pdu, buf.data(), buflen, needed != nullptr ? needed : &n);
    if (result != nullptr) *result = r;
    if (r < 0) return "";
    EXPECT_LT(r, buflen);
    EXPECT_EQ(buf[static_cast<size_t>(r)], '\0');
    return std::string(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(r));
}

const char kExample[] =
    "<?xml version=\"1.0\" encoding='US-ASCII' ?>\n"
    "<!DOCTYPE zeq>\n"
    "<zeq message-id=\"1200000000\">\n"
    "<GetRequest>\n"
    "<error-status>noError</error-status>\n"
    "<error-index>0</error-index>\n"
    "<variableList>\n"
    "<variable>\n"
    "<varname><mib>core</mib><object>sysDescr</object><key/></varname>\n"
    "<varvalue vartype=\"nullSyntax\"/>\n"
    "</variable>\n"
    "<variable>\n"
    "<varname><mib>core</mib><object>zivuVersion</object><key/></varname>\n"
    "<varvalue vartype=\"nullSyntax\"/>\n"
    "</variable>\n"
    "</variableList>\n"
    "</GetRequest>\n"
    "</zeq>\n";

const char kHead[] =
    "<?xml version=\"1.0\" encoding='US-ASCII' ?>\n<!DOCTYPE zeq>\n<zeq message-id=\"1\">\n";

// ---- Encoder -------------------------------------------------------------------

TEST(Encode, ExampleByteForByteAndTheEstimate) {
    Msg m(GetRequest, 1200000000);
    m.add("core", "sysDescr");
    m.add("core", "zivuVersion");
    int r = 0, needed = 0;
    std::string doc = encode(&m.pdu, 716, &r, &needed);
    EXPECT_EQ(r, 466);
    EXPECT_EQ(doc, kExample);
    EXPECT_EQ(needed, 0);

    // One byte short: refused, nothing written, the estimate handed back.
    std::vector<u_char> buf(716, 0xAA);
    CaptureStderr();
    EXPECT_EQ(buildZeqMessage(&m.pdu, buf.data(), 715, &needed), -1);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(needed, 716);
    EXPECT_EQ(buf, std::vector<u_char>(716, 0xAA));
    EXPECT_EQ(buildZeqMessage(&m.pdu, buf.data(), 715, nullptr), -1);

    zeq_session_verbose = 1;
    CaptureStderr();
    EXPECT_EQ(buildZeqMessage(&m.pdu, buf.data(), 715, &needed), -1);
    EXPECT_EQ(buildZeqMessage(&m.pdu, buf.data(), 716, &needed), 466);
    zeq_session_verbose = 0;
    EXPECT_EQ(GetCapturedStderr(),
              "buildZeqMessage: insufficient buffer size, 716 715\n"
              "buildZeqMessage: len:466, buflen:716, estimate:716\n");
}

TEST(Encode, EdgeCases) {
    {
        SCOPED_TRACE("empty list, estimate 355");
        Msg m(Response, 7);
        int needed = 0, r = 0;
        EXPECT_EQ(encode(&m.pdu, 354, &r, &needed), "");
        EXPECT_EQ(needed, 355);
        EXPECT_EQ(encode(&m.pdu, 355),
                  "<?xml version=\"1.0\" encoding='US-ASCII' ?>\n"
                  "<!DOCTYPE zeq>\n<zeq message-id=\"7\">\n"
                  "<Response>\n<error-status>noError</error-status>\n"
                  "<error-index>0</error-index>\n"
                  "<variableList>\n</variableList>\n</Response>\n</zeq>\n");
    }
    {
        SCOPED_TRACE("table request: block, <key></key>, <key/>");
        Msg m(SelectTableRequest, -5);
        m.pdu.errorIndex = 0xFFFFFFFFu;
        m.table("if-mib", "ifTable", "", 25);
        m.add("if-mib", "ifDescr");
        m.add("if-mib", "ifInOctets", "eth0");
        std::string doc = encode(&m.pdu, 4096);
        EXPECT_NE(doc.find("<zeq message-id=\"-5\">\n<SelectTableRequest>\n"
                           "<error-status>noError</error-status>\n"
                           "<error-index>-1</error-index>\n"
                           "<tableInfo>\n<mib>if-mib</mib>\n<object>ifTable</object>\n"
                           "<key></key>\n<max-rows>25</max-rows>\n</tableInfo>\n<variableList>\n"),
                  std::string::npos)
            << doc;
        EXPECT_NE(doc.find("<object>ifDescr</object><key/></varname>"), std::string::npos);
        EXPECT_NE(doc.find("<object>ifInOctets</object><key>eth0</key></varname>"),
                  std::string::npos);
        EXPECT_NE(doc.find("</SelectTableRequest>\n</zeq>\n"), std::string::npos);
    }
    for (zeqMessageType_t t : {GetRequest, SetRequest, Response, Trap, Information}) {
        SCOPED_TRACE(t);
        Msg m(t);
        m.table("a", "b", "c", 1);
        EXPECT_EQ(encode(&m.pdu, 4096).find("tableInfo"), std::string::npos);
    }
    for (zeqMessageType_t t : {InsertTableRequest, DeleteTableRequest, UpdateTableRequest}) {
        SCOPED_TRACE(t);
        Msg m(t);
        m.table("a", "b", "c", 1);
        EXPECT_NE(encode(&m.pdu, 4096).find("<tableInfo>"), std::string::npos);
    }
    {
        SCOPED_TRACE("values");
        Msg m(Response);
        m.pdu.errorStatus = parseError;
        m.add("m", "null", "", nullSyntax, "ignored");
        m.add("m", "zero", "", invalidSyntax, "5");
        m.add("m", "big", "", static_cast<zeqSyntax_t>(99), "x");
        m.add("m", "bool", "", bool_, "true");
        zeqVariable_t& longVar = m.add("m", "long", "", binaryString, std::string(5000, 'z'));
        std::string doc = encode(&m.pdu, 20000);
        EXPECT_NE(doc.find("<error-status>parseError</error-status>"), std::string::npos);
        EXPECT_NE(doc.find("<object>null</object><key/></varname>\n"
                           "<varvalue vartype=\"nullSyntax\"/>\n</variable>\n"),
                  std::string::npos);
        EXPECT_EQ(doc.find("ignored"), std::string::npos);
        EXPECT_NE(doc.find("<varvalue vartype=\"syntax(0)\">5</varvalue>\n"), std::string::npos);
        EXPECT_NE(doc.find("<varvalue vartype=\"syntax(99)\">x</varvalue>\n"), std::string::npos);
        EXPECT_NE(doc.find("<varvalue vartype=\"bool\">true</varvalue>\n"), std::string::npos);
        EXPECT_NE(doc.find("<varvalue vartype=\"binaryString\">" + std::string(5000, 'z') +
                           "</varvalue>\n"),
                  std::string::npos);
        EXPECT_EQ(longVar.valueStr[0], '\0');
    }
}

TEST(Encode, ArgumentsAndRecordsItCannotWrite) {
    Msg m(GetRequest);
    m.add("core", "sysDescr");
    u_char buf[1024];
    struct Case {
        const char* name;
        zeqPdu_t* pdu;
        u_char* buffer;
        const char* message;
    };
    const Case cases[] = {
        {"null pdu", nullptr, buf, "buildZeqMessage: invalid args\n"},
        {"null buffer", &m.pdu, nullptr, "buildZeqMessage: invalid args\n"},
        // Writing over the record being read would corrupt its list pointers.
        {"pdu is the buffer", &m.pdu, reinterpret_cast<u_char*>(&m.pdu),
         "buildZeqMessage: pdu = buffer!\n"},
        {"buffer inside the record", &m.pdu, reinterpret_cast<u_char*>(&m.pdu) + 16,
         "buildZeqMessage: pdu = buffer!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int needed = 0;
        CaptureStderr();
        EXPECT_EQ(buildZeqMessage(c.pdu, c.buffer, 1024, &needed), -1);
        EXPECT_EQ(GetCapturedStderr(), c.message);
        EXPECT_EQ(needed, 0);
    }
    // Values that have no name would give an element the other side cannot
    // read; they are refused with *needed left alone.
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        Msg bad(GetRequest);
        const char* message = "";
        switch (i) {
            case 0:
                bad.pdu.msgType = invalidMsgType;
                message = "buildZeqMessage: invalid message type 0\n";
                break;
            case 1:
                bad.pdu.msgType = static_cast<zeqMessageType_t>(3);
                message = "buildZeqMessage: invalid message type 3\n";
                break;
            case 2:
                bad.pdu.errorStatus = invalidErrorType;
                message = "buildZeqMessage: invalid error status -1\n";
                break;
            case 3:
                bad.pdu.errorStatus = static_cast<zeqErrorStatus_t>(22);
                message = "buildZeqMessage: invalid error status 22\n";
                break;
        }
        int needed = 0;
        CaptureStderr();
        EXPECT_EQ(buildZeqMessage(&bad.pdu, buf, 1024, &needed), -1);
        EXPECT_EQ(GetCapturedStderr(), message);
        EXPECT_EQ(needed, 0);
    }
}

TEST(Encode, WrongCountIsReportedDumpedAndNeverOverrunsTheBuffer) {
    Msg m(Response);
    m.add("m", "a", "", integer, "1");
    m.add("m", "b", "", integer, "2");
    m.add("m", "c", "", integer, "3");
    m.pdu.numberVariables = 2;
    CaptureStderr();
    CaptureStdout();
    std::string doc = encode(&m.pdu, 4096);
    EXPECT_EQ(GetCapturedStderr(), "buildZeqMessage: msg:1 numVariables does not match 3 2\n");
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("Message: type:1, id=1\n"), std::string::npos);
    EXPECT_NE(out.find("numVars dont match 3 2"), std::string::npos);
    EXPECT_NE(doc.find("<object>c</object>"), std::string::npos);

    // A count of 0 leaves each variable's fixed text out of the estimate, so
    // the document outgrows a buffer that passed: nothing is written past it,
    // and the exact size comes back for the retry that the callers make.
    m.pdu.numberVariables = 0;
    int est = 0;
    u_char one[1];
    CaptureStderr();
    CaptureStdout();
    EXPECT_EQ(buildZeqMessage(&m.pdu, one, 1, &est), -1);
    GetCapturedStdout();
    GetCapturedStderr();
    EXPECT_GT(est, 0);
    EXPECT_LT(static_cast<size_t>(est), doc.size());  // the case this is about
    if (est <= 0) return;
    std::vector<u_char> buf(static_cast<size_t>(est) + 256, 0xAA);
    int needed = 0;
    CaptureStderr();
    CaptureStdout();
    EXPECT_EQ(buildZeqMessage(&m.pdu, buf.data(), est, &needed), -1);
    GetCapturedStdout();
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("buildZeqMessage: overwritten mem buf, " + std::to_string(doc.size()) + ">" +
                       std::to_string(est) + ", est:" + std::to_string(est) + ", vars:0\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(std::count(buf.begin() + est, buf.end(), 0xAA), 256);
    EXPECT_EQ(needed, static_cast<int>(doc.size()) + 1);
    if (needed <= 0) return;
    buf.assign(static_cast<size_t>(needed), 0);
    CaptureStderr();
    CaptureStdout();
    EXPECT_EQ(buildZeqMessage(&m.pdu, buf.data(), needed, nullptr), needed - 1);
    GetCapturedStdout();
    GetCapturedStderr();
    m.pdu.numberVariables = 3;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data())), doc);
}

TEST(Encode, MarkupIsEscapedAndCountedInTheEstimate) {
    Msg m(UpdateTableRequest, 3);
    m.table("a&b", "<t>", "k>&<", 1);
    m.add("m<1>", "o&", "</key><mib>x", displayString, "a<b&c>d");
    m.add("m", "o", "", displayString, "&&&&");
    std::string doc = encode(&m.pdu, 4096);
    EXPECT_NE(doc.find("<mib>a&amp;b</mib>\n<object>&lt;t&gt;</object>\n"
                       "<key>k&gt;&amp;&lt;</key>\n"),
              std::string::npos)
        << doc;
    EXPECT_NE(doc.find("<varname><mib>m&lt;1&gt;</mib><object>o&amp;</object>"
                       "<key>&lt;/key&gt;&lt;mib&gt;x</key></varname>\n"
                       "<varvalue vartype=\"displayString\">a&lt;b&amp;c&gt;d</varvalue>\n"),
              std::string::npos)
        << doc;
    EXPECT_NE(doc.find(">&amp;&amp;&amp;&amp;</varvalue>"), std::string::npos);

    // Escaping lengthens the document; the size the encoder asks for holds it.
    int needed = 0, r = 0;
    encode(&m.pdu, 1, &r, &needed);
    EXPECT_EQ(r, -1);
    EXPECT_GT(needed, static_cast<int>(doc.size()));
    if (needed > 0) {
        EXPECT_EQ(encode(&m.pdu, needed), doc);
    }
}

// What the callers rely on: a buffer of the size the encoder asks for
// always holds the document (they grow theirs to it and build once more).
// The texts that lengthen a document most, each at its full width, the
// longest syntax text, and a table block.
TEST(Encode, TheSizeAskedForAlwaysSuffices) {
    std::vector<std::unique_ptr<Msg>> msgs;
    auto make = [&](zeqMessageType_t t) -> Msg& {
        msgs.push_back(std::make_unique<Msg>(t, INT64_MIN));
        return *msgs.back();
    };
    const std::string amp127(127, '&'), amp2047(2047, '&');
    make(Response).add(amp127, amp127, amp2047, displayString, std::string(4095, '&'));
    make(Response).add(amp127, amp127, amp2047, binaryString, std::string(70000, '&'));
    {
        Msg& m = make(SelectTableRequest);
        m.pdu.errorStatus = resourceUnavailable;
        m.pdu.errorIndex = 0x80000000u;
        m.table(amp127, std::string(127, '<'), std::string(2047, '>'), INT32_MIN);
        for (int i = 0; i < 50; ++i)
            m.add(amp127, amp127, amp2047, static_cast<zeqSyntax_t>(INT32_MIN), "<&>");
        m.add("m", "o", "", nullSyntax, std::string(4095, '&'));  // not written at all
    }
    for (auto& m : msgs) {
        SCOPED_TRACE(testing::Message() << "type " << m->pdu.msgType << ", "
                                        << m->pdu.numberVariables << " variables");
        int needed = 0, r = 0;
        encode(&m->pdu, 1, &r, &needed);
        EXPECT_EQ(r, -1);
        EXPECT_GT(needed, 1);
        if (needed <= 1) continue;
        CaptureStderr();
        const std::string doc = encode(&m->pdu, needed, &r);
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_GT(r, 0);
        EXPECT_LE(doc.size() + 1, static_cast<size_t>(needed));  // with its NUL
    }
}

// Non-ASCII text goes out byte for byte: nothing new is escaped.
TEST(Encode, NonAsciiGoesOutAsItIs) {
    Msg m(Response, 3);
    m.add("core", "location", "", displayString, "Z\xc3\xbcrich & caf\xe9");
    int needed = 0;
    const std::string doc = encode(&m.pdu, 4096, nullptr, &needed);
    EXPECT_NE(doc.find(">Z\xc3\xbcrich &amp; caf\xe9</varvalue>"), std::string::npos) << doc;
}

TEST(Encode, TableTextsAtFullWidthFitTheEstimate) {
    // No variables to lend their slack: the table texts must be counted.
    Msg m(SelectTableRequest, INT64_MIN);
    m.pdu.errorStatus = resourceUnavailable;
    m.pdu.errorIndex = 0x80000000u;
    m.table(std::string(127, '&'), std::string(127, '<'), std::string(2047, '>'), INT32_MIN);
    int needed = 0, r = 0;
    encode(&m.pdu, 100, &r, &needed);
    ASSERT_EQ(r, -1);
    CaptureStderr();
    std::string doc = encode(&m.pdu, needed, &r);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_GT(r, 0);
    EXPECT_LT(r, needed);
    EXPECT_NE(doc.find("<max-rows>-2147483648</max-rows>"), std::string::npos);
    EXPECT_NE(doc.find("message-id=\"-9223372036854775808\""), std::string::npos);
}

// ---- Decoder: malformed documents ------------------------------------------------

std::string withBody(const std::string& body) {
    return std::string(kHead) + body + "</zeq>\n";
}

std::string response(const std::string& list) {
    return withBody(
        "<Response>\n<error-status>tooBig</error-status>\n<error-index>4</error-index>\n"
        "<variableList>\n" +
        list + "</variableList>\n</Response>\n");
}

std::string variable(const std::string& inner) {
    return "<variable>\n" + inner + "</variable>\n";
}

const std::string kGoodVar = variable(
    "<varname><mib>core</mib><object>sysDescr</object><key/></varname>\n"
    "<varvalue vartype=\"displayString\">1.0</varvalue>\n");

std::string withVarname(const std::string& varname) {
    return response(variable(varname + "\n<varvalue vartype=\"integer\">1</varvalue>\n"));
}

std::string withVarvalue(const std::string& varvalue) {
    return response(
        variable("<varname><mib>m</mib><object>o</object><key/></varname>\n" + varvalue + "\n"));
}

std::string tableRequest(const std::string& tableInfo) {
    return withBody(
        "<SelectTableRequest>\n<error-status>noError</error-status>\n"
        "<error-index>0</error-index>\n" +
        tableInfo + "\n<variableList>\n" + kGoodVar + "</variableList>\n</SelectTableRequest>\n");
}

// The same document with an internal entity declared.
std::string withEntity(const std::string& doc, const std::string& decl) {
    std::string d = doc;
    size_t at = d.find("<!DOCTYPE zeq>");
    EXPECT_NE(at, std::string::npos);
    return d.replace(at, 14, "<!DOCTYPE zeq [" + decl + "]>");
}

// The report of a document that is not well-formed: the fixed first line,
// the parser's first complaint (its wording is libxml2's), then the size
// and the start of the buffer, escaped.
const char kParseErrorLine[] = "parseZeqMessage: xml parse error\n";

std::string parseErrorReport(const std::string& sizeText, const std::string& shown) {
    return std::string(kParseErrorLine) + "parseZeqMessage: erroneous buffer " + sizeText + "\n" +
           shown + "\n";
}

// Bytes of text that a log should not get raw: all but printable ASCII and
// the line breaks that end its lines.
size_t rawBytes(const std::string& text) {
    size_t n = 0;
    for (char c : text)
        if (c != '\n' && !(c >= 0x20 && c < 0x7f)) ++n;
    return n;
}

// text with its line breaks written as the report writes them, \\n.
std::string lineBreaksEscaped(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

// err against a report made by parseErrorReport, with the parser's line
// (which parseErrorReport leaves out) checked for its form only.
void expectParseErrorReport(const std::string& err, const std::string& want) {
    const std::string head = kParseErrorLine;
    const std::string rest = want.substr(head.size());
    EXPECT_EQ(err.substr(0, head.size()), head) << err;
    const size_t reasonEnd = err.find('\n', head.size());
    ASSERT_NE(reasonEnd, std::string::npos) << err;
    EXPECT_EQ(err.compare(head.size(), 22, "parseZeqMessage: line "), 0) << err;
    EXPECT_EQ(err.substr(reasonEnd + 1), rest);
}

struct Malformed {
    const char* name;
    std::string doc;
    std::string err;  // standard error exactly (for parse errors, parseErrorReport's form)
    std::string out;  // standard output exactly
    // The PDU after the failure.
    int msgType;
    int64_t messageID;
    int errorStatus;
    u_int numberVariables;
    bool listKept;  // variables decoded so far stay on the PDU
};

TEST(Decode, MalformedDocuments) {
    const std::string varFail = "parseZeqMessage: parse variable failed\n";
    const std::string tblFail = "Failed to parse tableInfo\n";
    const Malformed cases[] = {
        {"24 bytes", std::string(kExample).substr(0, 24), "parseZeqMessage: invalid bufsize, 24\n",
         "", 0, 0, 0, 0, false},
        {"not xml", std::string("not\tan xml\x01\x7f\x80\xff document at all, not at all"),
         parseErrorReport("(42 bytes) is: ",
                          "not\\tan xml\\x01\\x7f\\x80\\xff document at all, not at all"),
         "", 0, 0, 0, 0, false},
        {"cut short", std::string(kExample).substr(0, 200),
         parseErrorReport("(200 bytes) is: ",
                          lineBreaksEscaped(std::string(kExample).substr(0, 200))),
         "", 0, 0, 0, 0, false},
        {"other root", "<zoo message-id=\"1\"><Response/></zoo>",
         "parseZeqMessage: document is not an ZEQ message, zoo\n", "", 0, 0, 0, 0, false},
        {"no attribute", "<zeq><Response/></zeq>               ",
         "parseZeqMessage: ZEQ message has no id\n", "", 0, 0, 0, 0, false},
        {"message-id second", "<zeq id=\"2\" message-id=\"1\"><Response/></zeq>",
         "parseZeqMessage: ZEQ message has no id\n", "", 0, 0, 0, 0, false},
        {"message-id from an entity",
         "<!DOCTYPE zeq [<!ENTITY e \"5\">]><zeq message-id=\"&e;\"><Response/></zeq>",
         "parseZeqMessage: ZEQ message has no id\n", "", 0, 0, 0, 0, false},
        {"no type", "<zeq message-id=\"9\">\n  \n</zeq>",
         "parseZeqMessage: ZEQ message has no type\n", "", 0, 9, 0, 0, false},
        {"unknown type", withBody("<GetResponse>\n</GetResponse>\n"),
         "parseZeqMessage: invalid ZEQ message type 'GetResponse'\n", "", 0, 1, 0, 0, false},
        {"text for type", withBody("stray\n<Response/>\n"),
         "parseZeqMessage: invalid ZEQ message type 'text'\n", "", 0, 1, 0, 0, false},
        {"no error-status", withBody("<Response>\n</Response>\n"), "No error-status\n", "",
         Response, 1, 0, 0, false},
        {"comment for error-status",
         withBody("<Response><!-- x --><error-status>noError</error-status></Response>"),
         "parseZeqMessage: no error-status tag 'comment'\n", "", Response, 1, 0, 0, false},
        {"empty error-status", withBody("<Response>\n<error-status/>\n</Response>\n"), "",
         "No error-status content/value\n", Response, 1, 0, 0, false},
        {"no error-index", withBody("<Response>\n<error-status>tooBig</error-status>\n</Response>"),
         "No error-index\n", "", Response, 1, tooBig, 0, false},
        {"misnamed error-index",
         withBody("<Response><error-status>tooBig</error-status><index>1</index></Response>"),
         "parseZeqMessage: no error-index tag 'index'\n", "", Response, 1, tooBig, 0, false},
        {"empty error-index",
         withBody("<Response><error-status>tooBig</error-status><error-index></error-index>"
                  "</Response>"),
         "No error-index content/value\n", "", Response, 1, tooBig, 0, false},
        {"element inside error-index",
         withBody("<Response><error-status>tooBig</error-status><error-index><i>1</i>"
                  "</error-index></Response>"),
         "No error-index content/value\n", "", Response, 1, tooBig, 0, false},
        {"no variableList",
         withBody("<Response><error-status>tooBig</error-status><error-index>1</error-index>"
                  "</Response>"),
         "No variableList\n", "", Response, 1, tooBig, 0, false},
        {"misnamed variableList",
         withBody("<Response><error-status>tooBig</error-status><error-index>1</error-index>"
                  "<variables>\n</variables></Response>"),
         "parseZeqMessage: no variableList tag 'variables'\n", "", Response, 1, tooBig, 0, false},
        {"empty variableList",
         withBody("<Response><error-status>tooBig</error-status><error-index>1</error-index>"
                  "<variableList/></Response>"),
         "parseZeqMessage: no variables\n", "", Response, 1, tooBig, 0, false},
        {"misnamed first variable", response("<var/>\n" + kGoodVar),
         "parseZeqMessage: did not find variable 'var'\n", "", Response, 1, tooBig, 0, false},
        {"text after a variable", response(kGoodVar + "junk\n"),
         "parseZeqMessage: did not find variable 'text'\n", "", Response, 1, tooBig, 1, true},
        {"empty variable", response("<variable/>\n"),
         "variable does not have name,value\n" + varFail, "", Response, 1, tooBig, 0, false},
        {"blank variable", response("<variable> </variable>\n"), "No varname\n" + varFail, "",
         Response, 1, tooBig, 0, false},
        {"misnamed varname", withVarname("<name><mib>m</mib></name>"),
         "name should be varname\n" + varFail, "", Response, 1, tooBig, 0, false},
        {"empty varname", withVarname("<varname>\n</varname>"), "No mib/object tags\n" + varFail,
         "", Response, 1, tooBig, 0, false},
        {"misnamed mib", withVarname("<varname><mob>m</mob></varname>"),
         "mob should be mib\n" + varFail, "", Response, 1, tooBig, 0, false},
        {"empty mib", withVarname("<varname><mib/><object>o</object><key/></varname>"),
         "No mib value\n" + varFail, "", Response, 1, tooBig, 0, false},
        {"element in mib",
         withVarname("<varname><mib><b>m</b></mib><object>o</object><key/></varname>"),
         "No mib value\n" + varFail, "", Response, 1, tooBig, 0, false},
        {"missing object", withVarname("<varname><mib>m</mib></varname>"),
         "missing object tag\n" + varFail, "", Response, 1, tooBig, 0, false},
        {"misnamed object", withVarname("<varname><mib>m</mib><obj>o</obj></varname>"),
         "obj should be object\n" + varFail, "", Response, 1, tooBig, 0, false},
        {"empty object", withVarname("<varname><mib>m</mib><object></object><key/></varname>"),
         "No object value\n" + varFail, "", Response, 1, tooBig, 0, false},
        {"missing key", withVarname("<varname><mib>m</mib><object>o</object></varname>"),
         "missing key tag\n" + varFail, "", Response, 1, tooBig, 0, false},
        {"misnamed key", withVarname("<varname><mib>m</mib><object>o</object><kee/></varname>"),
         "kee should be key\n" + varFail, "", Response, 1, tooBig, 0, false},
        {"missing varvalue",
         response(variable("<varname><mib>m</mib><object>o</object><key/></varname>\n")),
         "missing varvalue tag\n" + varFail, "", Response, 1, tooBig, 0, false},
        {"misnamed varvalue", withVarvalue("<value vartype=\"integer\">1</value>"),
         "value should be varvalue\n" + varFail, "", Response, 1, tooBig, 0, false},
        {"no vartype", withVarvalue("<varvalue>1</varvalue>"), "No vartype present\n" + varFail, "",
         Response, 1, tooBig, 0, false},
        {"vartype second", withVarvalue("<varvalue type=\"a\" vartype=\"integer\">1</varvalue>"),
         "type should be vartype\n" + varFail, "", Response, 1, tooBig, 0, false},
        {"vartype from an entity",
         withEntity(withVarvalue("<varvalue vartype=\"&t;\">1</varvalue>"),
                    "<!ENTITY t \"integer\">"),
         "vartype has no value\n" + varFail, "", Response, 1, tooBig, 0, false},
        {"no tableInfo",
         withBody("<SelectTableRequest><error-status>noError</error-status>"
                  "<error-index>0</error-index></SelectTableRequest>"),
         "No tableInfo\n", "", SelectTableRequest, 1, 0, 0, false},
        {"misnamed tableInfo", tableRequest("<table><mib>m</mib></table>"),
         "table is not tableInfo\n" + tblFail, "", SelectTableRequest, 1, 0, 0, false},
        {"empty tableInfo", tableRequest("<tableInfo/>"),
         "tableInfo does not have mib, object, key, etc.\n" + tblFail, "", SelectTableRequest, 1, 0,
         0, false},
        {"blank tableInfo", tableRequest("<tableInfo>\n</tableInfo>"),
         "tableInfo does not contain mib . . .\n" + tblFail, "", SelectTableRequest, 1, 0, 0,
         false},
        {"misnamed table mib", tableRequest("<tableInfo><mob>m</mob></tableInfo>"),
         "'mob' is not mib\n" + tblFail, "", SelectTableRequest, 1, 0, 0, false},
        {"empty table mib", tableRequest("<tableInfo><mib/></tableInfo>"),
         "No mib value\n" + tblFail, "", SelectTableRequest, 1, 0, 0, false},
        {"missing table object", tableRequest("<tableInfo><mib>m</mib></tableInfo>"),
         "tableInfo does not contain object . . .\n" + tblFail, "", SelectTableRequest, 1, 0, 0,
         false},
        {"misnamed table object", tableRequest("<tableInfo><mib>m</mib><o>t</o></tableInfo>"),
         "'o' is not table object\n" + tblFail, "", SelectTableRequest, 1, 0, 0, false},
        {"empty table object",
         tableRequest("<tableInfo><mib>m</mib><object/><key>k</key></tableInfo>"),
         "No table object value\n" + tblFail, "", SelectTableRequest, 1, 0, 0, false},
        {"missing table key", tableRequest("<tableInfo><mib>m</mib><object>t</object></tableInfo>"),
         "tableInfo does not contain table key . . .\n" + tblFail, "", SelectTableRequest, 1, 0, 0,
         false},
        {"misnamed table key",
         tableRequest("<tableInfo><mib>m</mib><object>t</object><k>1</k></tableInfo>"),
         "'k' is not table key\n" + tblFail, "", SelectTableRequest, 1, 0, 0, false},
        {"empty table key",
         tableRequest("<tableInfo>\n<mib>m</mib>\n<object>t</object>\n<key></key>\n"
                      "<max-rows>5</max-rows>\n</tableInfo>"),
         "No table key value\n" + tblFail, "", SelectTableRequest, 1, 0, 0, false},
        {"missing max-rows",
         tableRequest("<tableInfo><mib>m</mib><object>t</object><key>k</key></tableInfo>"),
         "tableInfo does not contain max-rows . . .\n" + tblFail, "", SelectTableRequest, 1, 0, 0,
         false},
        {"misnamed max-rows",
         tableRequest("<tableInfo><mib>m</mib><object>t</object><key>k</key><rows>1</rows>"
                      "</tableInfo>"),
         "'rows' is not table max-rows\n" + tblFail, "", SelectTableRequest, 1, 0, 0, false},
        {"empty max-rows",
         tableRequest("<tableInfo><mib>m</mib><object>t</object><key>k</key><max-rows/>"
                      "</tableInfo>"),
         "No table max-rows value\n" + tblFail, "", SelectTableRequest, 1, 0, 0, false},
        {"entity as the table key",
         withEntity(tableRequest("<tableInfo><mib>m</mib><object>t</object><key>&k;</key>"
                                 "<max-rows>1</max-rows></tableInfo>"),
                    "<!ENTITY k \"row\">"),
         "No table key value\n" + tblFail, "", SelectTableRequest, 1, 0, 0, false},
        {"tableInfo after the list",
         withBody("<DeleteTableRequest><error-status>noError</error-status>"
                  "<error-index>0</error-index><variableList>\n</variableList>"
                  "</DeleteTableRequest>"),
         "variableList is not tableInfo\n" + tblFail, "", DeleteTableRequest, 1, 0, 0, false},
    };
    // Both decoders: the same failure, the same words, the same record.
    for (bool each : {false, true})
        for (const Malformed& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (each ? " (one at a time)" : ""));
            Decoded d;
            int visited = 0;
            CaptureStderr();
            CaptureStdout();
            EXPECT_EQ(each ? decodeEach(c.doc, &d.pdu, &visited) : decode(c.doc, &d.pdu), -1);
            std::string out = GetCapturedStdout();
            std::string err = GetCapturedStderr();
            if (c.err.rfind(kParseErrorLine, 0) == 0) {
                expectParseErrorReport(err, c.err);
            } else {
                EXPECT_EQ(err, c.err);
            }
            EXPECT_EQ(out, c.out);
            EXPECT_EQ(d->msgType, c.msgType);
            EXPECT_EQ(d->messageID, c.messageID);
            EXPECT_EQ(d->errorStatus, c.errorStatus);
            EXPECT_EQ(d->numberVariables, c.numberVariables);
            if (each) {
                EXPECT_EQ(d->varList, nullptr);
                EXPECT_EQ(visited, static_cast<int>(c.numberVariables));
                continue;
            }
            EXPECT_EQ(d->varList != nullptr, c.listKept);
            if (c.listKept) {
                EXPECT_EQ(d->varListTail->next, nullptr);
            }
        }
}

TEST(Decode, ArgumentsAndPartialTableFields) {
    Decoded d;
    u_char buf[64] = "x";
    CaptureStderr();
    EXPECT_EQ(parseZeqMessage(nullptr, 100, &d.pdu), -1);
    EXPECT_EQ(parseZeqMessage(buf, 64, nullptr), -1);
    EXPECT_EQ(parseZeqMessage(buf, -3, &d.pdu), -1);
    EXPECT_EQ(parseZeqTableInfo(nullptr, &d.pdu), -1);
    EXPECT_EQ(parseZeqVariable(nullptr, &d.pdu), -1);
    EXPECT_EQ(GetCapturedStderr(),
              "parseZeqMessage: invalid arg(s) membuf/pdu\n"
              "parseZeqMessage: invalid arg(s) membuf/pdu\n"
              "parseZeqMessage: invalid bufsize, -3\n"
              "parseZeqTableInfo: invalid arg(s)\n"
              "parseZeqVariable: invalid arg(s)\n");

    // The two steps called on a node of another name append nothing.
    const char kNodes[] = "<varname><mib>m</mib></varname>";
    xmlDoc* doc = xmlReadMemory(kNodes, sizeof(kNodes) - 1, nullptr, nullptr, XML_PARSE_NONET);
    ASSERT_NE(doc, nullptr);
    CaptureStderr();
    EXPECT_EQ(parseZeqVariable(xmlDocGetRootElement(doc), &d.pdu), -1);
    EXPECT_EQ(parseZeqTableInfo(xmlDocGetRootElement(doc), &d.pdu), -1);
    EXPECT_EQ(GetCapturedStderr(), "varname is not a variable\nvarname is not tableInfo\n");
    xmlFreeDoc(doc);
    EXPECT_EQ(d->numberVariables, 0u);
    EXPECT_EQ(d->varList, nullptr);

    // Fields read before the failing step keep their new values.
    CaptureStderr();
    EXPECT_EQ(decode(tableRequest("<tableInfo><mib>ifmib</mib><object>ifTable</object><key/>"
                                  "</tableInfo>"),
                     &d.pdu),
              -1);
    EXPECT_EQ(GetCapturedStderr(), "No table key value\nFailed to parse tableInfo\n");
    EXPECT_STREQ(d->tableMib, "ifmib");
    EXPECT_STREQ(d->tableName, "ifTable");
    EXPECT_STREQ(d->tableKey, "");
}

// ---- Decoder: what it accepts ------------------------------------------------------

TEST(Decode, SmallestBufferIsParsed) {
    std::string doc = "<zeq message-id=\"3\"/>    ";
    ASSERT_EQ(doc.size(), 25u);
    Decoded d;
    CaptureStderr();
    EXPECT_EQ(decode(doc, &d.pdu), -1);
    EXPECT_EQ(GetCapturedStderr(), "parseZeqMessage: ZEQ message has no type\n");
    EXPECT_EQ(d->messageID, 3);
}

TEST(Decode, HeaderFields) {
    struct Case {
        const char* name;
        std::string id;
        std::string status;  // the whole error-status element
        std::string index;
        int64_t messageID;
        int errorStatus;
        u_int errorIndex;
    };
    const Case cases[] = {
        {"plain", "1200000000", "<error-status>noSuchName</error-status>", "3", 1200000000,
         noSuchName, 3},
        {"digits then letters", "12abc", "<error-status>noError</error-status>", "7x", 12, 0, 7},
        {"no digit", "abc", "<error-status>noError</error-status>", "x", 0, 0, 0},
        {"blank and sign", " -42", "<error-status>noError</error-status>", " -1", -42, 0,
         0xFFFFFFFFu},
        {"empty id", "", "<error-status>noError</error-status>", "0", 0, 0, 0},
        {"id past 64 bits", "99999999999999999999", "<error-status>noError</error-status>", "0",
         INT64_MAX, 0, 0},
        {"status with a blank", "1", "<error-status> noError</error-status>", "0", 1, -1, 0},
        {"unknown status", "1", "<error-status>allGood</error-status>", "0", 1, -1, 0},
        {"status in CDATA", "1", "<error-status><![CDATA[genError]]></error-status>", "0", 1,
         genError, 0},
        {"element in status", "1", "<error-status><s>tooBig</s></error-status>", "0", 1, -1, 0},
        {"comment in status", "1", "<error-status><!--c-->tooBig</error-status>", "0", 1, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d;
        std::string doc = "<zeq message-id=\"" + c.id + "\" extra=\"1\">\n<Trap>\n" + c.status +
                          "\n<error-index>" + c.index +
                          "</error-index>\n<variableList>\n</variableList>\n</Trap>\n</zeq>\n";
        CaptureStderr();
        EXPECT_EQ(decode(doc, &d.pdu), 1);
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_EQ(d->msgType, Trap);
        EXPECT_EQ(d->messageID, c.messageID);
        EXPECT_EQ(d->errorStatus, c.errorStatus);
        EXPECT_EQ(d->errorIndex, c.errorIndex);
        EXPECT_EQ(d->numberVariables, 0u);
        EXPECT_EQ(d->varList, nullptr);
    }
}

TEST(Decode, LenientLayoutAndTrailingElements) {
    // Indented, no declaration, trailing elements at every level, extra
    // attributes, comments after the expected elements.
    const std::string doc =
        "<zeq message-id=\"77\" version=\"2\">\n"
        "  <UpdateTableRequest>\n"
        "    <error-status>noError</error-status>\n"
        "    <error-index>0</error-index>\n"
        "    <tableInfo>\n"
        "      <mib>if-mib</mib>\n      <object>ifTable</object>\n      <key>eth0</key>\n"
        "      <max-rows>12rows</max-rows>\n      <extra/>\n"
        "    </tableInfo>\n"
        "    <variableList>\n"
        "      <variable>\n"
        "        <varname>\n          <mib>if-mib</mib>\n          <object>ifDescr</object>\n"
        "          <key></key>\n          <more/>\n        </varname>\n"
        "        <varvalue vartype=\"boolean\" unit=\"x\">\n  true \n</varvalue>\n"
        "        <trailing>ignored</trailing>\n"
        "      </variable>\n"
        "      <variable><varname><mib>m</mib><object>o</object><key>k&amp;&lt;1&gt;</key>"
        "</varname><varvalue vartype=\"noSuchSyntax\">   </varvalue></variable>\n"
        "      <variable><varname><mib>m</mib><object>o</object><key/></varname>"
        "<varvalue vartype=\"counter\"><![CDATA[<5>]]></varvalue></variable>\n"
        "      <variable><varname><mib>m</mib><object>o</object><key/></varname>"
        "<varvalue vartype=\"gauge\"><!-- no text -->9</varvalue></variable>\n"
        "    </variableList>\n"
        "    <afterList/>\n"
        "  </UpdateTableRequest>\n"
        "  <SecondType/>\n"
        "</zeq>\n";
    Decoded d;
    CaptureStderr();
    ASSERT_EQ(decode(doc, &d.pdu), 1);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(d->msgType, UpdateTableRequest);
    EXPECT_EQ(d->messageID, 77);
    EXPECT_STREQ(d->tableMib, "if-mib");
    EXPECT_STREQ(d->tableName, "ifTable");
    EXPECT_STREQ(d->tableKey, "eth0");
    EXPECT_EQ(d->maxRows, 12);
    ASSERT_EQ(d->numberVariables, 4u);
    zeqVariable_t* v = d->varList;
    EXPECT_STREQ(v->varName.objName, "ifDescr");
    EXPECT_STREQ(v->varName.key, "");
    EXPECT_EQ(v->varSyntax, bool_);
    EXPECT_STREQ(v->valueStr, "\n  true \n");
    EXPECT_EQ(v->valueStrLen, 9);
    EXPECT_EQ(v->entryPtr, nullptr);
    v = v->next;
    EXPECT_STREQ(v->varName.key, "k&<1>");
    EXPECT_EQ(v->varSyntax, invalidSyntax);
    EXPECT_STREQ(v->valueStr, "");
    EXPECT_EQ(v->valueStrLen, 0);
    v = v->next;
    EXPECT_STREQ(v->valueStr, "<5>");
    v = v->next;
    // Only a text node is text: a comment first means no value.
    EXPECT_STREQ(v->valueStr, "");
    EXPECT_EQ(v->valueStrLen, 0);
    EXPECT_EQ(v, d->varListTail);
    EXPECT_EQ(v->next, nullptr);
}

// Agents declare US-ASCII and send whatever text their host holds. Every
// value arrives, as UTF-8: valid UTF-8 as it is, any other byte of 0x80 and
// above as the ISO-8859-1 character of that number.
std::string nonAsciiVar(const std::string& key, const std::string& value,
                        const std::string& trailing = "") {
    return variable("<varname><mib>core</mib><object>location</object><key>" + key +
                    "</key></varname>\n<varvalue vartype=\"displayString\">" + value +
                    "</varvalue>\n" + trailing);
}

std::string repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

// text (ASCII and Latin-1 bytes) as UTF-16LE behind its byte-order mark.
std::string utf16le(const std::string& text) {
    std::string out = "\xff\xfe";
    for (char c : text) {
        out += c;
        out += '\0';
    }
    return out;
}

const std::string kCountVar = variable(
    "<varname><mib>core</mib><object>ifCount</object><key/></varname>\n"
    "<varvalue vartype=\"counter\">12</varvalue>\n");

// zeqLastParseReadLatin1 says whether a text came back as other bytes than
// those sent, so that a key taken from it would not match when sent back.
TEST(Decode, NonAsciiTextArrivesAsUtf8) {
    struct Case {
        const char* name;
        std::string doc;
        std::string key, value;  // of the first variable, UTF-8
        int latin1;              // zeqLastParseReadLatin1 after it
    };
    const std::string head = "<?xml version=\"1.0\" encoding='UTF-8' ?>\n<zeq message-id=\"1\">\n";
    const std::string body =
        "<Response><error-status>tooBig</error-status><error-index>4</error-index><variableList>";
    const std::string tail = "</variableList></Response></zeq>\n";
    const Case cases[] = {
        {"UTF-8 value", response(nonAsciiVar("", "Z\xc3\xbcrich") + kCountVar), "", "Z\xc3\xbcrich",
         0},
        {"Latin-1 value", response(nonAsciiVar("", "caf\xe9") + kCountVar), "", "caf\xc3\xa9", 1},
        {"a lone 0x80 (a cp1252 euro sign) is U+0080",
         response(nonAsciiVar("", "\x80") + kCountVar), "", "\xc2\x80", 1},
        {"four-byte UTF-8 and a Latin-1 byte in one text",
         response(nonAsciiVar("", "\xf0\x9f\x93\xa1 Gen\xe8ve") + kCountVar), "",
         "\xf0\x9f\x93\xa1 Gen\xc3\xa8ve", 1},
        {"UTF-8 key",
         response(nonAsciiVar("Stra\xc3\x9f"
                              "e 1",
                              "x") +
                  kCountVar),
         "Stra\xc3\x9f"
         "e 1",
         "x", 0},
        {"Latin-1 key",
         response(nonAsciiVar("Stra\xdf"
                              "e",
                              "x") +
                  kCountVar),
         "Stra\xc3\x9f"
         "e",
         "x", 1},
        {"UTF-8 element name in a skipped part",
         response(
             nonAsciiVar("", "a", "<Ortsbeschreibung_\xc3\xa4>x</Ortsbeschreibung_\xc3\xa4>\n") +
             kCountVar),
         "", "a", 0},
        // The texts are the agent's bytes, but the document was not read as
        // sent: said all the same.
        {"Latin-1 element name in a skipped part",
         response(nonAsciiVar("", "a",
                              "<Ann\xe9"
                              "e>1999</Ann\xe9"
                              "e>\n") +
                  kCountVar),
         "", "a", 1},
        {"lone continuation byte and a cut sequence",
         response(nonAsciiVar("", "\x80-\xc3") + kCountVar), "", "\xc2\x80-\xc3\x83", 1},
        {"overlong form and a surrogate are not UTF-8",
         response(nonAsciiVar("", "\xc0\xaf\xed\xa0\x80") + kCountVar), "",
         "\xc3\x80\xc2\xaf\xc3\xad\xc2\xa0\xc2\x80", 1},
        {"a key cut at its width never splits a character",
         response(nonAsciiVar(repeat("\xc3\xa9", 1100), "x") + kCountVar), repeat("\xc3\xa9", 1023),
         "x", 0},
        {"declared UTF-8 and so sent",
         head + body + nonAsciiVar("", "\xc3\x89vry") + kCountVar + tail, "", "\xc3\x89vry", 0},
        {"declared UTF-8, sent Latin-1",
         head + body + nonAsciiVar("", "\xc9vry") + kCountVar + tail, "", "\xc3\x89vry", 1},
        {"declared ISO-8859-1 and so sent",
         "<?xml version=\"1.0\" encoding='ISO-8859-1' ?>\n<zeq message-id=\"1\">" + body +
             nonAsciiVar("", "\xe9t\xe9") + kCountVar + tail,
         "", "\xc3\xa9t\xc3\xa9", 1},
        {"declared windows-1252: 0x80 is the euro sign",
         "<?xml version=\"1.0\" encoding='windows-1252' ?>\n<zeq message-id=\"1\">" + body +
             nonAsciiVar("", "5 \x80") + kCountVar + tail,
         "", "5 \xe2\x82\xac", 1},
        {"declared ISO-8859-1, all ASCII",
         "<?xml version=\"1.0\" encoding='ISO-8859-1' ?>\n<zeq message-id=\"1\">" + body +
             nonAsciiVar("", "abc") + kCountVar + tail,
         "", "abc", 0},
        {"declared UTF-16 and so sent",
         utf16le("<?xml version=\"1.0\" encoding='UTF-16' ?>\n<zeq message-id=\"1\">" + body +
                 nonAsciiVar("", "caf\xe9") + kCountVar + tail),
         "", "caf\xc3\xa9", 1},
        {"all ASCII", response(nonAsciiVar("k", "v") + kCountVar), "k", "v", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d;
        CaptureStderr();
        const int r = decode(c.doc, &d.pdu);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(r, 1) << err;
        EXPECT_EQ(err, "");
        EXPECT_EQ(zeqLastParseReadLatin1(), c.latin1);
        EXPECT_EQ(d->numberVariables, 2u);
        if (d->varList == nullptr || d->varList->next == nullptr) continue;
        EXPECT_EQ(std::string(d->varList->varName.key), c.key);
        EXPECT_EQ(std::string(d->varList->valueStr), c.value);
        EXPECT_EQ(d->varList->valueStrLen, static_cast<int>(c.value.size()));
        EXPECT_STREQ(d->varList->next->valueStr, "12");
    }
}

// The flag belongs to the calling thread and to its last decode.
TEST(Decode, Latin1FlagFollowsTheLastDecodeOnThisThread) {
    const std::string latin1 = response(nonAsciiVar("caf\xe9", "x"));
    const std::string ascii = response(nonAsciiVar("cafe", "x"));
    {
        Decoded d;
        EXPECT_EQ(decode(latin1, &d.pdu), 1);
    }
    EXPECT_EQ(zeqLastParseReadLatin1(), 1);
    int other = -1;
    std::thread([&] { other = zeqLastParseReadLatin1(); }).join();
    EXPECT_EQ(other, 0);
    std::thread([&] {
        Decoded d;
        decode(ascii, &d.pdu);
        other = zeqLastParseReadLatin1();
    }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(zeqLastParseReadLatin1(), 1);
    {
        Decoded d;
        EXPECT_EQ(decode(ascii, &d.pdu), 1);
    }
    EXPECT_EQ(zeqLastParseReadLatin1(), 0);
    {
        Decoded d;
        EXPECT_EQ(decode(latin1, &d.pdu), 1);
    }
    // A call refused for its arguments reads nothing, so it says 0.
    CaptureStderr();
    EXPECT_EQ(parseZeqMessage(nullptr, 100, nullptr), -1);
    GetCapturedStderr();
    EXPECT_EQ(zeqLastParseReadLatin1(), 0);
}

// Text that is not well-formed stays refused, whatever bytes it holds, and
// its bytes reach the log escaped.
TEST(Decode, NonAsciiDoesNotMakeMalformedDocumentsPass) {
    struct Case {
        const char* name;
        std::string doc;
        std::string shown;  // a part of the buffer as the report shows it
    };
    const Case cases[] = {
        {"mismatched end tag", response(nonAsciiVar("", "Z\xc3\xbcrich</oops>")),
         ">Z\\xc3\\xbcrich</oops></varvalue>\\n"},
        {"a character that cannot start a name",
         "<\xc3\x97zeq message-id=\"1\"><Response/></\xc3\x97zeq>\n",
         "<\\xc3\\x97zeq message-id=\"1\"><Response/></\\xc3\\x97zeq>\\n"},
        {"a control byte beside Latin-1", response(nonAsciiVar("", "caf\xe9\x01")),
         ">caf\\xe9\\x01</varvalue>"},
        {"cut short after a non-ASCII byte", response(nonAsciiVar("", "\xe9")).substr(0, 300),
         ">\\xe9</varvalue>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d;
        CaptureStderr();
        EXPECT_EQ(decode(c.doc, &d.pdu), -1);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(err.rfind(kParseErrorLine, 0), 0u) << err;
        const std::string sizeLine =
            "parseZeqMessage: erroneous buffer (" + std::to_string(c.doc.size()) + " bytes) is: \n";
        EXPECT_NE(err.find(sizeLine), std::string::npos) << err;
        EXPECT_NE(err.find(c.shown), std::string::npos) << err;
        EXPECT_EQ(rawBytes(err), 0u) << err;
        EXPECT_EQ(d->varList, nullptr);
    }
}

TEST(Decode, CutsAtFieldWidths) {
    struct Case {
        const char* name;
        size_t valueLen, keyLen, mibLen, tableKeyLen;
    };
    const Case cases[] = {
        {"4095 value, 2000 key", 4095, 2000, 127, 2000},
        {"4096 value, 2047 key", 4096, 2047, 128, 2047},
        {"5000 value, 3000 key", 5000, 3000, 200, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string value(c.valueLen, 'v');
        const std::string key(c.keyLen, 'k');
        const std::string mib(c.mibLen, 'm');
        const std::string tableKey(c.tableKeyLen, 't');
        const std::string doc = withBody(
            "<SelectTableRequest><error-status>noError</error-status><error-index>0</error-index>"
            "<tableInfo><mib>" +
            mib + "</mib><object>" + mib + "</object><key>" + tableKey +
            "</key><max-rows>1</max-rows></tableInfo><variableList><variable><varname><mib>" + mib +
            "</mib><object>" + mib + "</object><key>" + key +
            "</key></varname><varvalue vartype=\"displayString\">" + value +
            "</varvalue></variable></variableList></SelectTableRequest>");
        Decoded d;
        EXPECT_EQ(decode(doc, &d.pdu), 1);
        EXPECT_EQ(std::string(d->tableMib), mib.substr(0, 127));
        EXPECT_EQ(std::string(d->tableName), mib.substr(0, 127));
        EXPECT_EQ(std::string(d->tableKey), tableKey.substr(0, 2047));
        const zeqVariable_t* v = d->varList;
        EXPECT_NE(v, nullptr);
        if (v == nullptr) continue;
        EXPECT_EQ(std::string(v->varName.mibName), mib.substr(0, 127));
        EXPECT_EQ(std::string(v->varName.objName), mib.substr(0, 127));
        EXPECT_EQ(std::string(v->varName.key), key.substr(0, 2047));
        EXPECT_EQ(v->valueStrLen, static_cast<int>(c.valueLen));
        if (c.valueLen <= 4095) {
            EXPECT_EQ(v->valueBuf, nullptr);
            EXPECT_EQ(std::string(v->valueStr), value);
        } else {
            EXPECT_STREQ(v->valueStr, "");
            EXPECT_NE(v->valueBuf, nullptr);
            if (v->valueBuf != nullptr) {
                EXPECT_EQ(std::string(reinterpret_cast<char*>(v->valueBuf)), value);
            }
        }
    }
}

// A text longer than its field is cut to the width less one; when that cut
// falls inside a character of three or four bytes, at any of its bytes, the
// character goes whole, so the field stays valid UTF-8.
TEST(Decode, CutInsideAMultiByteCharacterKeepsWholeCharacters) {
    struct Char {
        const char* name;
        std::string bytes;
    };
    const Char chars[] = {
        {"three bytes (euro sign)", "\xe2\x82\xac"},
        {"four bytes (satellite antenna)", "\xf0\x9f\x93\xa1"},
    };
    // The longest text of n characters c, behind the ASCII pad, that fits in
    // width - 1 bytes.
    auto fitted = [](const std::string& pad, const std::string& c, size_t width) {
        return pad + repeat(c, static_cast<int>((width - 1 - pad.size()) / c.size()));
    };
    for (const Char& ch : chars) {
        // Each pad moves the cut to another byte of the character (and once
        // onto its first byte, where nothing need go).
        for (size_t padLen = 0; padLen < ch.bytes.size(); ++padLen) {
            SCOPED_TRACE(std::string(ch.name) + ", pad " + std::to_string(padLen));
            const std::string pad(padLen, 'a');
            const std::string shortText = pad + repeat(ch.bytes, 50);  // past 127 bytes
            const std::string longText = pad + repeat(ch.bytes, 700);  // past 2047 bytes
            const std::string doc = withBody(
                "<SelectTableRequest><error-status>noError</error-status><error-index>0"
                "</error-index><tableInfo><mib>" +
                shortText + "</mib><object>t</object><key>" + longText +
                "</key><max-rows>1</max-rows></tableInfo><variableList><variable><varname><mib>" +
                shortText + "</mib><object>" + shortText + "</object><key>" + longText +
                "</key></varname><varvalue vartype=\"displayString\">v</varvalue></variable>"
                "</variableList></SelectTableRequest>");
            Decoded d;
            EXPECT_EQ(decode(doc, &d.pdu), 1);
            EXPECT_EQ(std::string(d->tableMib), fitted(pad, ch.bytes, 128));
            EXPECT_EQ(std::string(d->tableKey), fitted(pad, ch.bytes, 2048));
            const zeqVariable_t* v = d->varList;
            if (v == nullptr) continue;
            EXPECT_EQ(std::string(v->varName.mibName), fitted(pad, ch.bytes, 128));
            EXPECT_EQ(std::string(v->varName.objName), fitted(pad, ch.bytes, 128));
            EXPECT_EQ(std::string(v->varName.key), fitted(pad, ch.bytes, 2048));
        }
    }
}

// A reply that is not well-formed reaches the log (for the command, MRTG's)
// as its size and at most its first 1,024 bytes, escaped: never a raw
// control byte, never the whole of a long reply, whatever the parser makes
// of it.
TEST(Decode, UnparseableReplyIsLoggedCutAndEscaped) {
    struct Case {
        const char* name;
        std::string doc;
        std::string size;   // in the line before the buffer
        std::string shown;  // the buffer's line
    };
    const std::string start = "<zeq message-id=\"1\"><Response>";
    const std::string junk = "\x01\x1b[2J\x7f\xe9\\\n";
    const std::string junkShown = "\\x01\\x1b[2J\\x7f\\xe9\\\\\\n";
    const std::string kilo = start + junk + std::string(1024 - start.size() - junk.size(), 'C');
    const std::string kiloShown =
        start + junkShown + std::string(1024 - start.size() - junk.size(), 'C');
    const std::string attr = "<zeq message-id=\"1\"><Response a=\"";
    const Case cases[] = {
        {"5000 bytes with control bytes", kilo + "AFTER" + std::string(5000 - 1029, 'D'),
         "(5000 bytes, the first 1024 shown)", kiloShown},
        {"exactly 1024 bytes", kilo, "(1024 bytes)", kiloShown},
        {"1025 bytes", kilo + "E", "(1025 bytes, the first 1024 shown)", kiloShown},
        {"an error for every one of 3000 escape characters",
         attr + std::string(3000, '\x1b') + "\"></Response></zeq>",
         "(3052 bytes, the first 1024 shown)", attr + repeat("\\x1b", 1024 - 33)},
        {"the parser quoting a name of 5000 letters",
         "<zeq message-id=\"1\"><" + std::string(5000, 'n') + "></x></zeq>",
         "(5032 bytes, the first 1024 shown)",
         "<zeq message-id=\"1\"><" + std::string(1024 - 21, 'n')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d;
        CaptureStderr();
        EXPECT_EQ(decode(c.doc, &d.pdu), -1);
        const std::string err = GetCapturedStderr();
        std::vector<std::string> lines;
        for (size_t at = 0; at < err.size();) {
            size_t end = err.find('\n', at);
            if (end == std::string::npos) end = err.size();
            lines.push_back(err.substr(at, end - at));
            at = end + 1;
        }
        EXPECT_EQ(lines.size(), 4u) << err;
        if (lines.size() != 4) continue;
        EXPECT_EQ(lines[0], "parseZeqMessage: xml parse error");
        // libxml2's wording, cut: a line number and at most 200 bytes escaped.
        EXPECT_EQ(lines[1].rfind("parseZeqMessage: line 1: ", 0), 0u) << lines[1];
        EXPECT_LE(lines[1].size(), 25u + 4 * 200 + 3) << lines[1];
        EXPECT_EQ(lines[2], "parseZeqMessage: erroneous buffer " + c.size + " is: ");
        EXPECT_EQ(lines[3], c.shown);
        EXPECT_EQ(rawBytes(err), 0u) << err;
    }
}

// The same rendering for the session layer, which names a reply it could
// not use: quoted, escaped, cut at 1,024 bytes, then the size.
TEST(Decode, ReceivedTextForTheLog) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string line;
    };
    const std::string kilo = "\x01\x1b[2J\x7f\xe9\\\n\r\t'" + std::string(1024 - 12, 'C');
    const std::string kiloShown =
        "'\\x01\\x1b[2J\\x7f\\xe9\\\\\\n\\r\\t'" + std::string(1024 - 12, 'C') + "'";
    const Case cases[] = {
        {"empty", "", "''\n(0 bytes)"},
        {"a NUL does not end it", std::string("a\0b", 3), "'a\\x00b'\n(3 bytes)"},
        {"exactly 1024 bytes", kilo, kiloShown + "\n(1024 bytes)"},
        {"5000 bytes", kilo + "AFTER" + std::string(5000 - 1029, 'D'),
         kiloShown + "\n(5000 bytes, the first 1024 shown)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string copy = c.bytes;
        EXPECT_EQ(vz::receivedForLog(reinterpret_cast<const u_char*>(copy.data()),
                                     static_cast<int>(copy.size())),
                  c.line);
    }
    EXPECT_EQ(vz::receivedForLog(nullptr, 10), "''\n(0 bytes)");
}

TEST(Decode, FailedSecondVariableReleasesTheFirst) {
    const std::string doc =
        response(kGoodVar + variable("<varname><mib>m</mib><object>o</object><key/></varname>\n") +
                 kGoodVar);
    Decoded d;
    CaptureStderr();
    EXPECT_EQ(decode(doc, &d.pdu), -1);
    EXPECT_EQ(GetCapturedStderr(),
              "missing varvalue tag\nparseZeqMessage: parse variable failed\n");
    EXPECT_EQ(d->varList, nullptr);
    EXPECT_EQ(d->varListTail, nullptr);
    EXPECT_EQ(d->numberVariables, 1u);
}

TEST(Decode, VerboseLineAndEmptyList) {
    Decoded d;
    zeq_session_verbose = 1;
    CaptureStdout();
    EXPECT_EQ(decode(response(kGoodVar + kGoodVar), &d.pdu), 1);
    zeq_session_verbose = 0;
    EXPECT_EQ(GetCapturedStdout(), "Done parsing ZEQ message, 2 variables\n");
    EXPECT_EQ(d->errorStatus, tooBig);
    EXPECT_EQ(d->errorIndex, 4u);
    EXPECT_STREQ(d->varListTail->valueStr, "1.0");
    EXPECT_EQ(d->varListTail->varSyntax, displayString);
}

TEST(Decode, NeverReadsLocalFilesOrTheNetwork) {
    testutil::TempDir dir;
    const std::string secret = dir.file("secret.txt");
    testutil::writeFile(secret, "TOPSECRET");
    const std::string prolog =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE zeq [\n<!ENTITY x SYSTEM \"file://" + secret +
        "\">\n<!ENTITY n SYSTEM \"http://127.0.0.1:9/x\">\n]>\n";
    const std::string body =
        "<zeq message-id=\"1\"><Response><error-status>noError</error-status>"
        "<error-index>0</error-index><variableList><variable><varname><mib>m</mib>"
        "<object>o</object><key>&x;</key></varname><varvalue vartype=\"displayString\">&x;&n;"
        "</varvalue></variable></variableList></Response></zeq>";
    Decoded d;
    CaptureStderr();
    int r = decode(prolog + body, &d.pdu);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(err.find("TOPSECRET"), std::string::npos);
    ASSERT_EQ(r, 1) << err;
    EXPECT_STREQ(d->varList->varName.key, "");
    EXPECT_STREQ(d->varList->valueStr, "");
}

TEST(Decode, ByFilename) {
    testutil::TempDir dir;
    const std::string path = dir.file("msg.xml");
    testutil::writeFile(path, kExample);
    Decoded d;
    EXPECT_EQ(parseZeqMessageByFilename(path.c_str(), &d.pdu), 1);
    EXPECT_EQ(d->msgType, GetRequest);
    EXPECT_EQ(d->numberVariables, 2u);

    struct Case {
        const char* name;
        std::string file;
        std::string err;
    };
    const std::string missing = dir.file("missing.xml");
    const std::string empty = dir.file("empty.xml");
    testutil::writeFile(empty, "");
    const Case cases[] = {
        {"missing", missing, "stat failed: No such file or directory\n"},
        {"directory", dir.path(), dir.path() + " is not regular\n"},
        {"empty", empty, "parseZeqMessage: invalid bufsize, 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded e;
        CaptureStderr();
        EXPECT_EQ(parseZeqMessageByFilename(c.file.c_str(), &e.pdu), -1);
        EXPECT_EQ(GetCapturedStderr(), c.err);
    }
    CaptureStderr();
    EXPECT_EQ(parseZeqMessageByFilename(nullptr, &d.pdu), -1);
    EXPECT_EQ(parseZeqMessageByFilename(path.c_str(), nullptr), -1);
    EXPECT_EQ(GetCapturedStderr(),
              "parseZeqMessageByFilename: invalid args\nparseZeqMessageByFilename: invalid args\n");
}

// ---- Round trip ------------------------------------------------------------------

void expectSame(const zeqPdu_t& a, const zeqPdu_t& b) {
    EXPECT_EQ(a.msgType, b.msgType);
    EXPECT_EQ(a.messageID, b.messageID);
    EXPECT_EQ(a.errorStatus, b.errorStatus);
    EXPECT_EQ(a.errorIndex, b.errorIndex);
    if (a.msgType > 4 && a.msgType < 128) {
        EXPECT_STREQ(a.tableMib, b.tableMib);
        EXPECT_STREQ(a.tableName, b.tableName);
        EXPECT_STREQ(a.tableKey, b.tableKey);
        EXPECT_EQ(a.maxRows, b.maxRows);
    }
    EXPECT_EQ(a.numberVariables, b.numberVariables);
    const zeqVariable_t* x = a.varList;
    const zeqVariable_t* y = b.varList;
    for (int i = 0; x != nullptr && y != nullptr; ++i, x = x->next, y = y->next) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(x->varName.mibName, y->varName.mibName);
        EXPECT_STREQ(x->varName.objName, y->varName.objName);
        EXPECT_STREQ(x->varName.key, y->varName.key);
        EXPECT_EQ(x->varSyntax, y->varSyntax);
        EXPECT_EQ(x->valueStrLen, y->valueStrLen);
        EXPECT_EQ(x->valueBuf == nullptr, y->valueBuf == nullptr);
        const char* xv = x->valueBuf ? reinterpret_cast<const char*>(x->valueBuf) : x->valueStr;
        const char* yv = y->valueBuf ? reinterpret_cast<const char*>(y->valueBuf) : y->valueStr;
        EXPECT_STREQ(xv, yv);
    }
    EXPECT_EQ(x, nullptr);
    EXPECT_EQ(y, nullptr);
}

TEST(RoundTrip, DecodeOfEncodeIsTheSameMessage) {
    std::vector<std::unique_ptr<Msg>> msgs;
    auto make = [&](zeqMessageType_t t, int64_t id) -> Msg& {
        msgs.push_back(std::make_unique<Msg>(t, id));
        return *msgs.back();
    };
    {
        Msg& m = make(GetRequest, 1200000000);
        m.add("core", "sysDescr");
        m.add("core", "zivuVersion");
    }
    {
        Msg& m = make(SelectTableRequest, 2);
        m.table("if-mib", "ifTable", "eth0", 100);
        m.add("if-mib", "ifInOctets", "eth0");
        m.add("if-mib", "ifOutOctets", "eth0");
    }
    {
        Msg& m = make(Response, -1);
        m.pdu.errorStatus = noErrorMoreData;
        m.pdu.errorIndex = 0xFFFFFFFFu;
        m.add("core", "sysUpTime", "", dateTime, "12 days, 3:04:05");
        m.add("core", "load", "", floatingPoint, "0.25");
        m.add("m", "syntax0", "", invalidSyntax, "5");
        m.add("m", "quiet", "  ", nullSyntax, "");
    }
    {
        Msg& m = make(Response, INT64_MAX);
        m.add("m", "v4095", "", displayString, std::string(4095, 'a'));
        m.add("m", "v4096", "", displayString, std::string(4096, 'b'));
        m.add("m", "v70000", "", binaryString, std::string(70000, 'c'));
        m.add(std::string(127, 'M'), std::string(127, 'O'), std::string(2047, 'K'), counter, "1");
    }
    {
        Msg& m = make(Response, 10);
        m.add("core", "location",
              "Stra\xc3\x9f"
              "e",
              displayString, "Z\xc3\xbcrich, \xe2\x82\xac 5");
        m.add("core", "ifCount", "", counter, "12");
    }
    {
        Msg& m = make(UpdateTableRequest, 9);
        m.table("a&b<c>", "<&>", "k&amp;<![CDATA[x]]>", -3);
        m.add("m&<>", "o\"'", "<key/>", displayString, "if a < b && c > d then \"x\"");
        m.add("m", "o", "", displayString, std::string(4094, '&'));  // five times longer escaped
        m.add("m", "tab", "line\nbreak", displayString, "\ttab ]]> end");
    }
    for (auto& m : msgs) {
        SCOPED_TRACE(m->pdu.msgType);
        int needed = 0, r = 0;
        std::vector<u_char> buf(128000);
        r = buildZeqMessage(&m->pdu, buf.data(), static_cast<int>(buf.size()), &needed);
        EXPECT_GT(r, 0);
        if (r <= 0) continue;
        Decoded d;
        CaptureStderr();
        const int parsed = parseZeqMessage(buf.data(), r, &d.pdu);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(parsed, 1) << err;
        EXPECT_EQ(err, "");
        expectSame(m->pdu, d.pdu);
        // And the decoded message writes the very same bytes.
        std::vector<u_char> again(128000);
        EXPECT_EQ(buildZeqMessage(&d.pdu, again.data(), static_cast<int>(again.size()), &needed),
                  r);
        EXPECT_EQ(memcmp(buf.data(), again.data(), static_cast<size_t>(r)), 0);
    }
}

}  // namespace
