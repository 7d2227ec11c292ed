// Any bytes as the stream from a peer: the framing reads message after
// message from it, and every body it delivers goes through the decoder, as
// a reply does in a transaction. Each message must come whole or fail
// cleanly, and the receive buffer must stay in proportion to the bytes that
// arrived, whatever lengths the headers announce.
//
// With a largest-message limit set, no message past it is delivered, and
// one announced past it is refused on its header alone: not one byte of its
// body is read.
//
// Input: one byte choosing how many bytes a read may return (short reads
// are what TLS records give), one byte choosing the receive buffer the
// session starts with (its value modulo 5) and the largest-message limit
// (its value divided by 5; below 5, no limit), then the stream.
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>

#include "fuzz_common.h"
#include "internal/util.h"
#include "zeq/zeq_session.h"

namespace {

struct Stream {
    const uint8_t* data;
    size_t size;
    size_t pos;
    int chunk;  // most bytes one read returns; 0 for no limit
};

int readStream(void* source, u_char* buf, int len) {
    auto* s = static_cast<Stream*>(source);
    FUZZ_CHECK(buf != nullptr && len > 0);
    size_t n = std::min(static_cast<size_t>(len), s->size - s->pos);
    if (s->chunk > 0) n = std::min(n, static_cast<size_t>(s->chunk));
    memcpy(buf, s->data + s->pos, n);  // ASan sees a write past the buffer
    s->pos += n;
    return static_cast<int>(n);  // 0 at the end of the stream
}

// Buffer sizes the session may start with: none (after a failed
// allocation), tiny, small, and the usual one.
const int kStartSizes[] = {0, 1, 64, 4096, ZEQ_SESSION_BUFSIZE};

// Largest-message limits: none first, so that a second byte below 5 means
// no limit.
const long long kLimits[] = {0, 1, 100, 4096, ZEQ_SESSION_BUFSIZE, 200000};

// A numeric field of the header at data, read as the receiver reads it.
long long headerField(const uint8_t* data, size_t offset, size_t width) {
    char text[16] = {};
    memcpy(text, data + offset, width);
    return vz::readLeadingInt(text);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietXml();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const int kChunks[] = {0, 1, 2, 3, 7, 16, 31, 32, 33, 100, 1000, 16384};
    Stream in{data + 2, size - 2, 0, kChunks[data[0] % (sizeof kChunks / sizeof kChunks[0])]};
    const int startSize = kStartSizes[data[1] % (sizeof kStartSizes / sizeof kStartSizes[0])];
    const long long limit = kLimits[(data[1] / 5) % (sizeof kLimits / sizeof kLimits[0])];

    zeqSession_t* s = newZeqSession(0, 0, -1, ZEQ_SESSION_CONNECTED, "fuzz");
    FUZZ_CHECK(s != nullptr);
    free(s->recvBuf);
    s->recvBuf =
        startSize > 0 ? static_cast<u_char*>(malloc(static_cast<size_t>(startSize))) : nullptr;
    s->recvBufSize = s->recvBuf != nullptr ? startSize : 0;
    FUZZ_CHECK(zeqSessionSetMaxMessage(s, limit) == 1);

    for (int messages = 0; messages < 64; ++messages) {
        const size_t before = in.pos;
        const int sizeBefore = s->recvBufSize;
        int len = zeqRecvMessageFrom(s, readStream, &in);
        const size_t read = in.pos - before;
        // Memory follows the bytes: the buffer grows at most to twice the
        // body bytes read (or the first step of growth), never to what the
        // header claims.
        const long long body = read > 32 ? static_cast<long long>(read - 32) : 0;
        const long long bound = std::max<long long>(
            {static_cast<long long>(sizeBefore), ZEQ_SESSION_BUFSIZE, 2 * body + 2});
        FUZZ_CHECK(s->recvBufSize <= bound);
        // A whole header of version 1 announcing more than the limit: refused
        // with nothing of the body read.
        if (limit > 0 && read >= 32 && headerField(in.data + before, 0, 4) == 1 &&
            headerField(in.data + before, 4, 12) > limit)
            FUZZ_CHECK(len == -1 && read == 32);
        if (limit > 0) FUZZ_CHECK(len <= limit);
        if (len < 0) {
            FUZZ_CHECK(len == -1);
            break;
        }
        // A message comes whole: its header and exactly its body were read.
        FUZZ_CHECK(len >= 1);
        FUZZ_CHECK(read == static_cast<size_t>(len) + 32);
        FUZZ_CHECK(s->recvBuf != nullptr && len < s->recvBufSize);
        FUZZ_CHECK(s->recvBuf[len] == '\0');
        FUZZ_CHECK(s->zeqVersion == 1);
        FUZZ_CHECK(memchr(s->authenUser, '\0', sizeof s->authenUser) != nullptr);

        zeqPdu_t pdu;
        memset(&pdu, 0, sizeof pdu);
        int r = parseZeqMessage(s->recvBuf, len, &pdu);
        FUZZ_CHECK(r == 1 || r == -1);
        fuzz::checkDecoded(pdu, r == 1);
        zeqPduCleanup(&pdu);
    }
    destroyZeqSession(s);
    return 0;
}
