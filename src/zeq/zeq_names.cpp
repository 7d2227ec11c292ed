// The names of the three enumerations: the words a message carries on the
// wire (element names, vartype values, error-status texts).
#include <stdio.h>
#include <string.h>

#include "internal/util.h"
#include "zeq/codec_internal.h"
#include "zeq/zeq.h"

namespace {

struct MsgTypeName {
    zeqMessageType_t type;
    const char* name;
};

constexpr MsgTypeName kMsgTypeNames[] = {
    {Response, "Response"},
    {GetRequest, "GetRequest"},
    {SetRequest, "SetRequest"},
    {SelectTableRequest, "SelectTableRequest"},
    {InsertTableRequest, "InsertTableRequest"},
    {DeleteTableRequest, "DeleteTableRequest"},
    {UpdateTableRequest, "UpdateTableRequest"},
    {Trap, "Trap"},
    {Information, "Information"},
};

// Indexed by the syntax value; 0 has no name.
constexpr const char* kSyntaxNames[] = {
    nullptr,
    "counter",
    "ipV4Address",
    "ipV6Address",
    "dateTime",
    "gauge",
    "integer",
    "unsignedInteger",
    "bool",
    "macAddress",
    "physAddress",
    "displayString",
    "binaryString",
    "nullSyntax",
    "table",
    "floatingPoint",
    "unsupportedVariable",
    "extendedBoolean",
};
constexpr int kSyntaxCount = sizeof(kSyntaxNames) / sizeof(kSyntaxNames[0]);

// Indexed by the status value; -1 has no name.
constexpr const char* kErrorStatusNames[] = {
    "noError",
    "noErrorMoreData",
    "tooBig",
    "noSuchName",
    "badValue",
    "readOnly",
    "genError",
    "noAccess",
    "notTabular",
    "wrongType",
    "wrongLength",
    "wrongEncoding",
    "wrongValue",
    "noCreation",
    "inconsistentValue",
    "resourceUnavailable",
    "commitFailed",
    "undoFailed",
    "authorizationError",
    "notWritable",
    "inconsistentName",
    "parseError",
};
constexpr int kErrorStatusCount = sizeof(kErrorStatusNames) / sizeof(kErrorStatusNames[0]);

// Copies name cut to maxlen-1 characters; returns the length written.
int copyName(const char* name, char* str, int maxlen) {
    return static_cast<int>(vz::copyCut(str, static_cast<size_t>(maxlen), name));
}

}  // namespace

const char* vz::messageTypeName(zeqMessageType_t mt) {
    for (const MsgTypeName& n : kMsgTypeNames) {
        if (n.type == mt) return n.name;
    }
    return nullptr;
}

const char* vz::errorStatusName(zeqErrorStatus_t e) {
    return (e >= 0 && e < kErrorStatusCount) ? kErrorStatusNames[e] : nullptr;
}

int messageTypeToString(zeqMessageType_t mt, char* str, int maxlen) {
    const char* name = vz::messageTypeName(mt);
    if (str == nullptr || name == nullptr || maxlen < 1) return -1;
    return copyName(name, str, maxlen);
}

zeqMessageType_t stringToMessageType(const char* str) {
    if (str == nullptr) return invalidMsgType;
    for (const MsgTypeName& n : kMsgTypeNames) {
        if (strcmp(str, n.name) == 0) return n.type;
    }
    return invalidMsgType;
}

int syntaxToString(zeqSyntax_t syn, char* str, int maxlen) {
    if (str == nullptr || maxlen < 1) return -1;
    if (syn > invalidSyntax && syn < kSyntaxCount) {
        copyName(kSyntaxNames[syn], str, maxlen);
        return 1;
    }
    // Bounded by maxlen like the names: every caller passes at least 20 bytes,
    // which holds any value, and a smaller buffer is cut rather than overrun.
    snprintf(str, static_cast<size_t>(maxlen), "syntax(%d)", static_cast<int>(syn));
    return -1;
}

zeqSyntax_t stringToSyntax(const char* str) {
    if (str == nullptr) return invalidSyntax;
    for (int i = 1; i < kSyntaxCount; ++i) {
        if (strcmp(str, kSyntaxNames[i]) == 0) return static_cast<zeqSyntax_t>(i);
    }
    if (strcmp(str, "boolean") == 0) return bool_;
    return invalidSyntax;
}

int errorStatusToString(zeqErrorStatus_t e, char* str, int maxlen) {
    const char* name = vz::errorStatusName(e);
    if (str == nullptr || name == nullptr || maxlen < 1) return -1;
    return copyName(name, str, maxlen);
}

zeqErrorStatus_t stringToErrorStatus(const char* str) {
    if (str == nullptr) return invalidErrorType;
    for (int i = 0; i < kErrorStatusCount; ++i) {
        if (strcmp(str, kErrorStatusNames[i]) == 0) return static_cast<zeqErrorStatus_t>(i);
    }
    return invalidErrorType;
}
