// Message model and XML codec of the ZEQ management protocol.
//
// A message (PDU) is a plain record with a singly linked list of variables.
// Records are plain data: a caller may clear them with memset and fill the
// fields it needs. Functions return 1 (or a length or count) on success and
// -1 on failure; diagnostics are single lines on standard error unless a
// function says otherwise.
#ifndef ZEQ_ZEQ_H
#define ZEQ_ZEQ_H

#include <stdint.h>
#include <sys/types.h>

// libxml2's node type, declared here so that callers need not include libxml2.
typedef struct _xmlNode xmlNode;
typedef xmlNode* xmlNodePtr;

// Diagnostics switch of the message and session layers. Defined by the
// application (every program that links these libraries defines it, 0).
extern int zeq_session_verbose;

// Message type. Single bits; a PDU holds exactly one of them. The table
// requests are the types with msgType > 4 && msgType < 128.
typedef enum : int32_t {
    invalidMsgType = 0,
    Response = 1,
    GetRequest = 2,
    SetRequest = 4,
    SelectTableRequest = 8,
    InsertTableRequest = 16,
    DeleteTableRequest = 32,
    UpdateTableRequest = 64,
    Trap = 128,
    Information = 256,
} zeqMessageType_t;

// Syntax label of a variable's value. The enumerator for "bool" is spelled
// bool_ because bool is a C++ keyword; its text name stays "bool".
typedef enum : int32_t {
    invalidSyntax = 0,
    counter = 1,
    ipV4Address = 2,
    ipV6Address = 3,
    dateTime = 4,
    gauge = 5,
    integer = 6,
    unsignedInteger = 7,
    bool_ = 8,
    macAddress = 9,
    physAddress = 10,
    displayString = 11,
    binaryString = 12,
    nullSyntax = 13,
    table = 14,
    floatingPoint = 15,
    unsupportedVariable = 16,
    extendedBoolean = 17,
} zeqSyntax_t;

// Error status of a message; the text name of 0..21 is the enumerator's name.
typedef enum : int32_t {
    invalidErrorType = -1,
    noError = 0,
    noErrorMoreData = 1,
    tooBig = 2,
    noSuchName = 3,
    badValue = 4,
    readOnly = 5,
    genError = 6,
    noAccess = 7,
    notTabular = 8,
    wrongType = 9,
    wrongLength = 10,
    wrongEncoding = 11,
    wrongValue = 12,
    noCreation = 13,
    inconsistentValue = 14,
    resourceUnavailable = 15,
    commitFailed = 16,
    undoFailed = 17,
    authorizationError = 18,
    notWritable = 19,
    inconsistentName = 20,
    parseError = 21,
} zeqErrorStatus_t;

// Name of one managed object. All fields NUL-terminated within their width.
typedef struct zeqName {
    char mibName[128];
    char objName[128];
    char key[2048];  // instance key; empty for a scalar object
} zeqName_t;

// One variable and one node of a PDU's variable list. The value is the text
// in valueBuf when valueBuf is non-null (texts of 4096 characters or more),
// otherwise valueStr; valueStrLen is always the length of that text.
typedef struct zeqVariable {
    zeqName_t varName;
    zeqSyntax_t varSyntax;
    char valueStr[4096];
    int valueStrLen;
    u_char* valueBuf;          // heap block owned by the variable, or null
    struct zeqVariable* next;  // next variable; null at the end
    void* entryPtr;            // opaque application pointer, never touched
} zeqVariable_t;

// One message. numberVariables counts the list from varList; varListTail is
// its last node. A PDU filled by the decoder or by copyZeqPdu owns its
// variables (heap blocks), released with zeqPduCleanup.
typedef struct zeqPdu {
    zeqMessageType_t msgType;
    int64_t messageID;
    zeqErrorStatus_t errorStatus;
    u_int errorIndex;
    char tableMib[128];   // table requests only
    char tableName[128];  // table requests only
    char tableKey[2048];  // table requests only
    int maxRows;          // table requests only
    u_int numberVariables;
    zeqVariable_t* varList;
    zeqVariable_t* varListTail;
} zeqPdu_t;

// ---- Names of the enumerations -------------------------------------------

// messageTypeToString: writes the type's name into str (cut to maxlen-1
// characters, terminated) and returns its length; -1 for a null str or a
// value without a name (str untouched).
int messageTypeToString(zeqMessageType_t mt, char* str, int maxlen);
// stringToMessageType: exact, case-sensitive match; invalidMsgType otherwise.
zeqMessageType_t stringToMessageType(const char* str);
// syntaxToString: writes the syntax name and returns 1; for a value without
// a name writes "syntax(%d)" (needs up to 20 bytes) and returns -1; -1 for a
// null str.
int syntaxToString(zeqSyntax_t syn, char* str, int maxlen);
// stringToSyntax: exact match; "boolean" and "bool" both give bool_;
// invalidSyntax otherwise.
zeqSyntax_t stringToSyntax(const char* str);
// errorStatusToString: like messageTypeToString, for 0..21.
int errorStatusToString(zeqErrorStatus_t e, char* str, int maxlen);
// stringToErrorStatus: exact match; invalidErrorType otherwise.
zeqErrorStatus_t stringToErrorStatus(const char* str);

// ---- Encoder ----------------------------------------------------------------

// buildZeqMessage: writes pdu as an XML document into buffer, followed by a
// NUL byte that is not counted, and returns the document's length. When the
// estimate exceeds buflen, stores it in *needed (when needed is non-null) and
// returns -1 without writing. Never writes past buflen bytes.
int buildZeqMessage(zeqPdu_t* pdu, u_char* buffer, int buflen, int* needed);

// ---- Decoder ----------------------------------------------------------------

// parseZeqMessage: decodes bufsize bytes of document text into pdu, which the
// caller has cleared. 1 on success; -1 on failure, pdu then holding what was
// decoded before the failing step.
int parseZeqMessage(u_char* membuf, int bufsize, zeqPdu_t* pdu);
// zeqVariableVisitor: what parseZeqMessageEach hands each variable to, in
// the message's order. v is valid only during the call (the decoder reuses
// it): copy what is kept. Returns 1 to go on, 0 to stop the decoding.
typedef int (*zeqVariableVisitor)(void* arg, const zeqVariable_t* v);
// parseZeqMessageEach: decodes like parseZeqMessage (the same checks, the
// same messages, zeqLastParseReadLatin1 set alike), but hands each variable
// to visit (with arg) as it is read instead of building pdu's list, so that
// memory stays that of one variable whatever the message holds. pdu, cleared
// by the caller, gets the message's other fields and numberVariables (the
// variables read); its list stays empty. visit may be null. 1 when the whole
// message was decoded; 0 when visit stopped it; -1 on failure, which may
// come after visit has seen variables: what it made of them is to be
// dropped. A document that is not well-formed is refused before any
// variable is handed over: the parser reads it once for that, without
// keeping its elements, then once more for the variables.
int parseZeqMessageEach(const u_char* membuf, int bufsize, zeqPdu_t* pdu, zeqVariableVisitor visit,
                        void* arg);
// parseZeqTableInfo: one tableInfo element into the table fields of pdu.
int parseZeqTableInfo(xmlNodePtr node, zeqPdu_t* pdu);
// parseZeqVariable: one variable element, appended to pdu's list on success.
int parseZeqVariable(xmlNodePtr varNode, zeqPdu_t* pdu);
// parseZeqMessageByFilename: reads a whole regular file and decodes it.
int parseZeqMessageByFilename(const char* filename, zeqPdu_t* pdu);
// zeqLastParseReadLatin1: 1 when the last parseZeqMessage (or
// parseZeqMessageByFilename) on the calling thread read some byte of its
// document as a character other than the one those bytes are in UTF-8, so
// that a text of the decoded message (a key, say) differs from the bytes the
// peer sent and would not match them when sent back: a byte that is not part
// of valid UTF-8 read as the ISO-8859-1 character of that number, or a
// document holding bytes of 0x80 and above read in the encoding it declares
// (or its byte-order mark gives) when that is neither UTF-8 nor US-ASCII
// (ISO-8859-1, windows-1252, UTF-16, ...). 0 otherwise: a document of ASCII
// bytes, or one whose other bytes were read as UTF-8. Every call of the
// decoder sets it, a failed one included (then it says whether the reading
// had gone so before the failure); it is 0 before the first.
int zeqLastParseReadLatin1(void);

// ---- Copy, release, diagnostics -------------------------------------------

// copyZeqPdu: deep copy of src into dst (dst then owns its own variables).
// 1; -1 for a null argument or when a variable copy cannot be allocated
// (dst then holds the variables copied so far).
int copyZeqPdu(zeqPdu_t* src, zeqPdu_t* dst);
// copyZeqVariable: a new heap copy of v with its own valueBuf; null on failure.
zeqVariable_t* copyZeqVariable(zeqVariable_t* v);
// zeqPduCleanup: releases pdu's variables; returns their number, 0 when
// nothing was released, -1 for a null pdu. numberVariables is left as it was.
int zeqPduCleanup(zeqPdu_t* pdu);
// dumpInternalZeqMessage: human-readable dump on standard output.
int dumpInternalZeqMessage(zeqPdu_t* pdu);
// printZeqMessage: indented rendering of an XML message on standard output.
int printZeqMessage(char* buffer, int bufsize);

// ---- Variable specifications ----------------------------------------------

// Widths of the pieces of a variable specification.
#define VZ_NAME_LEN 128
#define VZ_INSTANCE_LEN 256

// splitVarSpec: takes mib[-table]:var[,instance] apart in place into the
// four buffers (VZ_NAME_LEN, VZ_NAME_LEN, VZ_NAME_LEN, VZ_INSTANCE_LEN bytes).
// 1; -1 when a piece does not fit its buffer (nothing is cut).
int splitVarSpec(char* arg, char* mib, char* table, char* var, char* instance);

// ---- Request variables and value texts ------------------------------------

// zeqInitVariable: clears v and names it mib:obj (each cut to its field),
// with no value (nullSyntax): the form every request variable takes.
void zeqInitVariable(zeqVariable_t* v, const char* mib, const char* obj);
// zeqValueText: the text of v's value, the one the encoder writes: valueBuf
// when set, otherwise valueStr, never read past its width even when a caller
// left it unterminated. *len (when len is non-null) gets its length.
const char* zeqValueText(const zeqVariable_t* v, size_t* len);

#endif
