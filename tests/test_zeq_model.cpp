// Names of the enumerations, copy, release and dump of messages.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>
#include <string>

#include "zeq/zeq.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// A heap variable as the decoder makes them; values of 4096 characters or
// more go to valueBuf.
zeqVariable_t* heapVar(const char* mib, const char* obj, const char* key, zeqSyntax_t syn,
                       const std::string& value) {
    auto* v = static_cast<zeqVariable_t*>(calloc(1, sizeof(zeqVariable_t)));
    strcpy(v->varName.mibName, mib);
    strcpy(v->varName.objName, obj);
    strcpy(v->varName.key, key);
    v->varSyntax = syn;
    v->valueStrLen = static_cast<int>(value.size());
    if (value.size() >= 4096) {
        v->valueBuf = static_cast<u_char*>(malloc(value.size() + 1));
        memcpy(v->valueBuf, value.c_str(), value.size() + 1);
    } else {
        strcpy(v->valueStr, value.c_str());
    }
    return v;
}

void append(zeqPdu_t* pdu, zeqVariable_t* v) {
    pdu->numberVariables++;
    if (pdu->varListTail != nullptr) pdu->varListTail->next = v;
    v->next = nullptr;
    pdu->varListTail = v;
    if (pdu->varList == nullptr) pdu->varList = v;
}

// A cleared PDU that releases whatever list it still holds at the end.
struct OwnedPdu {
    zeqPdu_t pdu;
    OwnedPdu() { memset(&pdu, 0, sizeof(pdu)); }
    ~OwnedPdu() {
        while (pdu.varList != nullptr) {
            zeqVariable_t* v = pdu.varList;
            pdu.varList = v->next;
            free(v->valueBuf);
            free(v);
        }
    }
    zeqPdu_t* operator->() { return &pdu; }
    zeqPdu_t* get() { return &pdu; }
};

int listLength(const zeqPdu_t* pdu) {
    int n = 0;
    for (const zeqVariable_t* v = pdu->varList; v != nullptr; v = v->next) ++n;
    return n;
}

// ---- Names ---------------------------------------------------------------------

struct ToStringCase {
    const char* name;
    int (*fn)(int value, char* str, int maxlen);
    int value;
    int maxlen;
    int result;
    const char* written;  // nullptr: the buffer is left untouched
};

int msgTypeFn(int v, char* s, int m) {
    return messageTypeToString(static_cast<zeqMessageType_t>(v), s, m);
}
int syntaxFn(int v, char* s, int m) {
    return syntaxToString(static_cast<zeqSyntax_t>(v), s, m);
}
int statusFn(int v, char* s, int m) {
    return errorStatusToString(static_cast<zeqErrorStatus_t>(v), s, m);
}

TEST(Names, ToString) {
    const ToStringCase cases[] = {
        {"GetRequest", msgTypeFn, GetRequest, 256, 10, "GetRequest"},
        {"GetRequest cut to 4", msgTypeFn, GetRequest, 5, 4, "GetR"},
        {"Information", msgTypeFn, Information, 256, 11, "Information"},
        {"SelectTableRequest", msgTypeFn, SelectTableRequest, 256, 18, "SelectTableRequest"},
        {"invalidMsgType", msgTypeFn, invalidMsgType, 256, -1, nullptr},
        {"type bits 3", msgTypeFn, 3, 256, -1, nullptr},
        {"type 512", msgTypeFn, 512, 256, -1, nullptr},
        {"type maxlen 0", msgTypeFn, GetRequest, 0, -1, nullptr},
        {"type maxlen 1", msgTypeFn, GetRequest, 1, 0, ""},
        {"bool", syntaxFn, bool_, 256, 1, "bool"},
        {"counter", syntaxFn, counter, 256, 1, "counter"},
        {"extendedBoolean", syntaxFn, extendedBoolean, 256, 1, "extendedBoolean"},
        {"syntax cut returns 1", syntaxFn, displayString, 5, 1, "disp"},
        {"invalidSyntax", syntaxFn, invalidSyntax, 256, -1, "syntax(0)"},
        {"syntax -5", syntaxFn, -5, 256, -1, "syntax(-5)"},
        {"syntax 18", syntaxFn, 18, 256, -1, "syntax(18)"},
        {"syntax INT_MIN fits 20", syntaxFn, INT32_MIN, 20, -1, "syntax(-2147483648)"},
        {"syntax(n) bounded by maxlen", syntaxFn, 18, 4, -1, "syn"},
        {"parseError", statusFn, parseError, 256, 10, "parseError"},
        {"noError", statusFn, noError, 256, 7, "noError"},
        {"resourceUnavailable cut", statusFn, resourceUnavailable, 9, 8, "resource"},
        {"invalidErrorType", statusFn, invalidErrorType, 256, -1, nullptr},
        {"status 22", statusFn, 22, 256, -1, nullptr},
    };
    for (const ToStringCase& c : cases) {
        SCOPED_TRACE(c.name);
        char buf[256];
        memset(buf, '#', sizeof(buf));
        buf[sizeof(buf) - 1] = '\0';
        EXPECT_EQ(c.fn(c.value, buf, c.maxlen), c.result);
        if (c.written == nullptr) {
            EXPECT_EQ(std::string(buf), std::string(255, '#'));
        } else {
            EXPECT_STREQ(buf, c.written);
            // Nothing is written past the terminator.
            EXPECT_EQ(buf[strlen(c.written) + 1], '#');
        }
    }
    EXPECT_EQ(messageTypeToString(GetRequest, nullptr, 256), -1);
    EXPECT_EQ(syntaxToString(counter, nullptr, 256), -1);
    EXPECT_EQ(syntaxToString(invalidSyntax, nullptr, 256), -1);
    EXPECT_EQ(errorStatusToString(noError, nullptr, 256), -1);
}

TEST(Names, FromString) {
    struct Case {
        const char* text;
        int type, syntax, status;
    };
    const Case cases[] = {
        {"GetRequest", GetRequest, 0, -1},
        {"getrequest", 0, 0, -1},
        {" GetRequest", 0, 0, -1},
        {"Response", Response, 0, -1},
        {"UpdateTableRequest", UpdateTableRequest, 0, -1},
        {"Information", Information, 0, -1},
        {"bool", 0, bool_, -1},
        {"boolean", 0, bool_, -1},
        {"Bool", 0, 0, -1},
        {"nullSyntax", 0, nullSyntax, -1},
        {"extendedBoolean", 0, extendedBoolean, -1},
        {"syntax(0)", 0, 0, -1},
        {"noError", 0, 0, noError},
        {"noError\n", 0, 0, -1},
        {"parseError", 0, 0, parseError},
        {"noErrorMoreData", 0, 0, noErrorMoreData},
        {"", 0, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        EXPECT_EQ(stringToMessageType(c.text), c.type);
        EXPECT_EQ(stringToSyntax(c.text), c.syntax);
        EXPECT_EQ(stringToErrorStatus(c.text), c.status);
    }
    EXPECT_EQ(stringToMessageType(nullptr), invalidMsgType);
    EXPECT_EQ(stringToSyntax(nullptr), invalidSyntax);
    EXPECT_EQ(stringToErrorStatus(nullptr), invalidErrorType);
}

// Every name the wire carries, spelled out here rather than taken from the
// code, with its numeric code: a misspelling made the same way in both
// directions still reads back, so each name is checked against this text,
// written and read.
struct WireName {
    int value;
    const char* name;
};

const WireName kMessageTypeNames[] = {
    {1, "Response"},
    {2, "GetRequest"},
    {4, "SetRequest"},
    {8, "SelectTableRequest"},
    {16, "InsertTableRequest"},
    {32, "DeleteTableRequest"},
    {64, "UpdateTableRequest"},
    {128, "Trap"},
    {256, "Information"},
};

const WireName kSyntaxNames[] = {
    {1, "counter"},
    {2, "ipV4Address"},
    {3, "ipV6Address"},
    {4, "dateTime"},
    {5, "gauge"},
    {6, "integer"},
    {7, "unsignedInteger"},
    {8, "bool"},
    {9, "macAddress"},
    {10, "physAddress"},
    {11, "displayString"},
    {12, "binaryString"},
    {13, "nullSyntax"},
    {14, "table"},
    {15, "floatingPoint"},
    {16, "unsupportedVariable"},
    {17, "extendedBoolean"},
};

const WireName kErrorStatusNames[] = {
    {0, "noError"},
    {1, "noErrorMoreData"},
    {2, "tooBig"},
    {3, "noSuchName"},
    {4, "badValue"},
    {5, "readOnly"},
    {6, "genError"},
    {7, "noAccess"},
    {8, "notTabular"},
    {9, "wrongType"},
    {10, "wrongLength"},
    {11, "wrongEncoding"},
    {12, "wrongValue"},
    {13, "noCreation"},
    {14, "inconsistentValue"},
    {15, "resourceUnavailable"},
    {16, "commitFailed"},
    {17, "undoFailed"},
    {18, "authorizationError"},
    {19, "notWritable"},
    {20, "inconsistentName"},
    {21, "parseError"},
};

TEST(Names, WireSpellingsBothWays) {
    char buf[256];
    for (const WireName& n : kMessageTypeNames) {
        SCOPED_TRACE(n.name);
        int len = static_cast<int>(strlen(n.name));
        EXPECT_EQ(messageTypeToString(static_cast<zeqMessageType_t>(n.value), buf, 256), len);
        EXPECT_STREQ(buf, n.name);
        EXPECT_EQ(stringToMessageType(n.name), n.value);
    }
    for (const WireName& n : kSyntaxNames) {
        SCOPED_TRACE(n.name);
        EXPECT_EQ(syntaxToString(static_cast<zeqSyntax_t>(n.value), buf, 256), 1);
        EXPECT_STREQ(buf, n.name);
        EXPECT_EQ(stringToSyntax(n.name), n.value);
    }
    for (const WireName& n : kErrorStatusNames) {
        SCOPED_TRACE(n.name);
        int len = static_cast<int>(strlen(n.name));
        EXPECT_EQ(errorStatusToString(static_cast<zeqErrorStatus_t>(n.value), buf, 256), len);
        EXPECT_STREQ(buf, n.name);
        EXPECT_EQ(stringToErrorStatus(n.name), n.value);
    }
    // The tables are the whole of each kind: the codes on either side of them
    // have no name.
    EXPECT_EQ(messageTypeToString(static_cast<zeqMessageType_t>(512), buf, 256), -1);
    EXPECT_EQ(syntaxToString(static_cast<zeqSyntax_t>(18), buf, 256), -1);
    EXPECT_EQ(errorStatusToString(static_cast<zeqErrorStatus_t>(22), buf, 256), -1);
}

// The same names in documents: what the encoder writes and what the decoder
// takes back, one message per name.
TEST(Names, WireSpellingsInDocuments) {
    struct Kind {
        const char* what;
        const WireName* names;
        size_t count;
        const char* before;  // the text around the name in the document
        const char* after;
    };
    const Kind kinds[] = {
        {"message type", kMessageTypeNames, std::size(kMessageTypeNames), "\n<", ">\n"},
        {"syntax", kSyntaxNames, std::size(kSyntaxNames), "vartype=\"", "\""},
        {"error status", kErrorStatusNames, std::size(kErrorStatusNames), "<error-status>",
         "</error-status>"},
    };
    for (const Kind& k : kinds) {
        for (size_t i = 0; i < k.count; ++i) {
            const WireName& n = k.names[i];
            SCOPED_TRACE(std::string(k.what) + " " + n.name);
            zeqVariable_t var;
            memset(&var, 0, sizeof var);
            strcpy(var.varName.mibName, "core");
            strcpy(var.varName.objName, "sysDescr");
            var.varSyntax = k.names == kSyntaxNames ? static_cast<zeqSyntax_t>(n.value) : counter;
            strcpy(var.valueStr, "1");
            var.valueStrLen = 1;
            zeqPdu_t pdu;
            memset(&pdu, 0, sizeof pdu);
            pdu.msgType =
                k.names == kMessageTypeNames ? static_cast<zeqMessageType_t>(n.value) : Response;
            pdu.messageID = 7;
            pdu.errorStatus =
                k.names == kErrorStatusNames ? static_cast<zeqErrorStatus_t>(n.value) : noError;
            if (pdu.msgType > 4 && pdu.msgType < 128) {
                strcpy(pdu.tableMib, "if-mib");
                strcpy(pdu.tableName, "ifTable");
                strcpy(pdu.tableKey, "1");
                pdu.maxRows = 1;
            }
            pdu.numberVariables = 1;
            pdu.varList = pdu.varListTail = &var;

            u_char doc[8192];
            int needed = 0;
            int len = buildZeqMessage(&pdu, doc, sizeof doc, &needed);
            EXPECT_GT(len, 0);
            if (len <= 0) continue;
            std::string text(reinterpret_cast<char*>(doc), static_cast<size_t>(len));
            EXPECT_NE(text.find(std::string(k.before) + n.name + k.after), std::string::npos)
                << text;

            zeqPdu_t back;
            memset(&back, 0, sizeof back);
            EXPECT_EQ(parseZeqMessage(doc, len, &back), 1);
            EXPECT_EQ(back.msgType, pdu.msgType);
            EXPECT_EQ(back.errorStatus, pdu.errorStatus);
            EXPECT_EQ(back.numberVariables, 1u);
            EXPECT_NE(back.varList, nullptr);
            if (back.varList != nullptr) {
                EXPECT_EQ(back.varList->varSyntax, var.varSyntax);
            }
            zeqPduCleanup(&back);
        }
    }
}

// ---- Copy ------------------------------------------------------------------------

TEST(Copy, DeepAndIndependent) {
    const std::string longValue(5000, 'v');
    int appData = 0;
    OwnedPdu src;
    src->msgType = UpdateTableRequest;
    src->messageID = -42;
    src->errorStatus = tooBig;
    src->errorIndex = 7;
    strcpy(src->tableMib, "m");
    strcpy(src->tableName, "t");
    strcpy(src->tableKey, "k");
    src->maxRows = 9;
    append(src.get(), heapVar("core", "a", "", displayString, "short"));
    append(src.get(), heapVar("core", "b", "row1", binaryString, longValue));
    src->varList->entryPtr = &appData;

    OwnedPdu dst;
    ASSERT_EQ(copyZeqPdu(src.get(), dst.get()), 1);
    EXPECT_EQ(dst->msgType, UpdateTableRequest);
    EXPECT_EQ(dst->messageID, -42);
    EXPECT_EQ(dst->errorStatus, tooBig);
    EXPECT_EQ(dst->errorIndex, 7u);
    EXPECT_STREQ(dst->tableKey, "k");
    EXPECT_EQ(dst->maxRows, 9);
    EXPECT_EQ(dst->numberVariables, 2u);
    ASSERT_EQ(listLength(dst.get()), 2);
    EXPECT_EQ(dst->varListTail, dst->varList->next);
    EXPECT_EQ(dst->varListTail->next, nullptr);

    zeqVariable_t* a = dst->varList;
    zeqVariable_t* b = a->next;
    EXPECT_NE(a, src->varList);
    EXPECT_STREQ(a->valueStr, "short");
    EXPECT_EQ(a->entryPtr, &appData);  // shared, not copied
    EXPECT_NE(b->valueBuf, src->varList->next->valueBuf);
    EXPECT_EQ(b->valueStrLen, 5000);

    // Releasing the source leaves the copy readable (ASan would see a use
    // after free otherwise).
    EXPECT_EQ(zeqPduCleanup(src.get()), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b->valueBuf)), longValue);
    EXPECT_STREQ(b->varName.key, "row1");
}

TEST(Copy, CarriesAWrongCountAndRefusesBadArguments) {
    OwnedPdu src;
    src->msgType = Response;
    append(src.get(), heapVar("m", "a", "", integer, "1"));
    append(src.get(), heapVar("m", "b", "", integer, "2"));
    append(src.get(), heapVar("m", "c", "", integer, "3"));
    src->numberVariables = 2;
    OwnedPdu dst;
    ASSERT_EQ(copyZeqPdu(src.get(), dst.get()), 1);
    EXPECT_EQ(dst->numberVariables, 2u);
    EXPECT_EQ(listLength(dst.get()), 3);
    EXPECT_STREQ(dst->varListTail->varName.objName, "c");

    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        CaptureStderr();
        int r = i == 0   ? copyZeqPdu(nullptr, dst.get())
                : i == 1 ? copyZeqPdu(src.get(), nullptr)
                         : copyZeqPdu(src.get(), src.get());  // would orphan its list
        EXPECT_EQ(r, -1);
        EXPECT_EQ(GetCapturedStderr(), "copyZeqPdu: invalid args\n");
    }
    EXPECT_EQ(listLength(src.get()), 3);
    EXPECT_EQ(copyZeqVariable(nullptr), nullptr);
}

TEST(Copy, VariableCopyHasItsOwnExactBlock) {
    zeqVariable_t* v = heapVar("m", "o", "", displayString, std::string(5000, 'x'));
    v->next = v;  // the copy must not keep the list link
    zeqVariable_t* c = copyZeqVariable(v);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->next, nullptr);
    ASSERT_NE(c->valueBuf, v->valueBuf);
    EXPECT_EQ(strlen(reinterpret_cast<char*>(c->valueBuf)), 5000u);
    // The block holds exactly the text and its terminator: ASan reports any
    // copy that reads or writes a byte more.
    EXPECT_EQ(c->valueBuf[5000], '\0');
    free(v->valueBuf);
    free(v);
    EXPECT_EQ(c->valueBuf[4999], 'x');
    free(c->valueBuf);
    free(c);
}

// ---- Release ---------------------------------------------------------------------

TEST(Cleanup, ReleasesAndReportsOnlyWhatItShould) {
    zeq_session_verbose = 1;
    {
        OwnedPdu pdu;
        append(pdu.get(), heapVar("m", "a", "", integer, "1"));
        append(pdu.get(), heapVar("m", "b", "", binaryString, std::string(4096, 'b')));
        CaptureStderr();
        EXPECT_EQ(zeqPduCleanup(pdu.get()), 2);
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_EQ(pdu->varList, nullptr);
        EXPECT_EQ(pdu->varListTail, nullptr);
        EXPECT_EQ(pdu->numberVariables, 2u);

        CaptureStderr();
        EXPECT_EQ(zeqPduCleanup(pdu.get()), 0);
        EXPECT_EQ(GetCapturedStderr(), "zeqPduCleanup: no varlist, no cleanup\n");
    }
    {
        OwnedPdu pdu;
        append(pdu.get(), heapVar("m", "a", "", integer, "1"));
        append(pdu.get(), heapVar("m", "b", "", integer, "2"));
        append(pdu.get(), heapVar("m", "c", "", integer, "3"));
        pdu->numberVariables = 2;
        zeq_session_verbose = 0;
        CaptureStderr();
        EXPECT_EQ(zeqPduCleanup(pdu.get()), 3);
        EXPECT_EQ(GetCapturedStderr(), "zeqPduCleanup: i=3, numberVariables=2\n");
        EXPECT_EQ(pdu->numberVariables, 2u);
        EXPECT_EQ(pdu->varList, nullptr);
        zeq_session_verbose = 1;
    }
    {
        // A count of 0 means the list is not looked at; OwnedPdu frees it.
        OwnedPdu pdu;
        append(pdu.get(), heapVar("m", "a", "", integer, "1"));
        pdu->numberVariables = 0;
        CaptureStderr();
        EXPECT_EQ(zeqPduCleanup(pdu.get()), 0);
        EXPECT_EQ(GetCapturedStderr(), "zeqPduCleanup: numvars is 0, no cleanup\n");
        EXPECT_NE(pdu->varList, nullptr);
    }
    CaptureStderr();
    EXPECT_EQ(zeqPduCleanup(nullptr), -1);
    EXPECT_EQ(GetCapturedStderr(), "zeqPduCleanup: null ptr, no cleanup\n");
    zeq_session_verbose = 0;
    CaptureStderr();
    EXPECT_EQ(zeqPduCleanup(nullptr), -1);
    EXPECT_EQ(GetCapturedStderr(), "");
}

// ---- Dump ------------------------------------------------------------------------

TEST(Dump, LinesOfATableRequest) {
    OwnedPdu pdu;
    pdu->msgType = UpdateTableRequest;
    pdu->messageID = 1200000000123LL;
    pdu->errorStatus = noSuchName;
    pdu->errorIndex = 2;
    strcpy(pdu->tableMib, "if-mib");
    strcpy(pdu->tableName, "ifTable");
    strcpy(pdu->tableKey, "eth0");
    pdu->maxRows = 10;
    append(pdu.get(), heapVar("if-mib", "ifInOctets", "eth0", counter, "123"));
    append(pdu.get(), heapVar("core", "sysDescr", "", nullSyntax, ""));
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(dumpInternalZeqMessage(pdu.get()), 1);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(GetCapturedStdout(),
              "Message: type:40, id=1200000000123\n"
              "errorStatus:3 errorIndex:2\n"
              "TableInfo: mib:if-mib table:ifTable key:'eth0' maxRows:10\n"
              "Variables: 2\n"
              "\tVar Name:'if-mib,ifInOctets,eth0' Syntax:1 Value:'123'\n"
              "\tVar Name:'core,sysDescr,' Syntax:13 Value:''\n");
}

TEST(Dump, LongValueWrongCountAndNoTableLine) {
    const std::string longValue(5000, 'L');
    OwnedPdu pdu;
    pdu->msgType = GetRequest;
    append(pdu.get(), heapVar("m", "o", "", displayString, longValue));
    pdu->numberVariables = 3;
    char addr[64];
    snprintf(addr, sizeof(addr), "0x%lx", reinterpret_cast<unsigned long>(pdu->varList->valueBuf));
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(dumpInternalZeqMessage(pdu.get()), 1);
    EXPECT_EQ(GetCapturedStderr(),
              std::string("dumpInternalZeqMessage: valueBuf is ") + addr + "\n");
    EXPECT_EQ(GetCapturedStdout(),
              "Message: type:2, id=0\n"
              "errorStatus:0 errorIndex:0\n"
              "Variables: 3\n"
              "\tVar Name:'m,o,' Syntax:11 Len:5000 Value:'" +
                  longValue +
                  "'\n"
                  "dumpInternalZeqMessage: numVars dont match 1 3\n");

    CaptureStderr();
    EXPECT_EQ(dumpInternalZeqMessage(nullptr), -1);
    EXPECT_EQ(GetCapturedStderr(), "dumpInternalZeqMessage: invalid arg(s)\n");
}

TEST(Dump, LengthWithoutBlockPrintsEmptyValue) {
    // A record that claims a long value but has no block must not be read
    // through a null pointer.
    OwnedPdu pdu;
    pdu->msgType = Response;
    append(pdu.get(), heapVar("m", "o", "", displayString, ""));
    pdu->varList->valueStrLen = 5000;
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(dumpInternalZeqMessage(pdu.get()), 1);
    GetCapturedStderr();
    EXPECT_NE(GetCapturedStdout().find("Len:5000 Value:''\n"), std::string::npos);
}

// ---- Pretty-printer ------------------------------------------------------------

TEST(Print, IndentsWellFormedAndIgnoresTheRest) {
    const std::string doc =
        "<?xml version=\"1.0\" encoding='US-ASCII' ?>\n<!DOCTYPE zeq>\n"
        "<zeq message-id=\"1\">\n<GetRequest>\n<error-status>noError</error-status>\n"
        "<error-index>0</error-index>\n<variableList>\n</variableList>\n</GetRequest>\n</zeq>\n";
    std::string buf = doc;
    CaptureStdout();
    EXPECT_EQ(printZeqMessage(buf.data(), static_cast<int>(buf.size())), 1);
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("<zeq message-id=\"1\">\n  <GetRequest>\n    <error-status>noError"),
              std::string::npos)
        << out;

    std::string junk(40, 'j');
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(printZeqMessage(junk.data(), 40), 1);
    GetCapturedStderr();  // the parser's own complaint
    EXPECT_EQ(GetCapturedStdout(), "");

    for (int size : {31, 0, -1}) {
        SCOPED_TRACE(size);
        CaptureStderr();
        EXPECT_EQ(printZeqMessage(buf.data(), size), -1);
        EXPECT_EQ(GetCapturedStderr(), "printZeqMessage: invalid args\n");
    }
    CaptureStderr();
    EXPECT_EQ(printZeqMessage(nullptr, 100), -1);
    EXPECT_EQ(GetCapturedStderr(), "printZeqMessage: invalid args\n");
}

}  // namespace
