// Codec speed: encoding the client's two-variable request, decoding its
// two-variable response and a 1000-variable response. Beside each decode
// runs its floor, libxml2 alone parsing and freeing the same bytes; the
// decode benchmarks also report their time as a multiple of that floor
// ("x_floor", CPU time over CPU time), measured in the same run.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <string.h>
#include <time.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "zeq/zeq.h"

// Every heap allocation of the process is counted, so that the encoder's
// promise to allocate nothing is measured rather than assumed.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}
static unsigned long long g_allocs = 0;
extern "C" void* malloc(size_t n) {
    ++g_allocs;
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
    ++g_allocs;
    return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, size_t n) {
    ++g_allocs;
    return __libc_realloc(p, n);
}
extern "C" void free(void* p) {
    __libc_free(p);
}

namespace {

// Process CPU time, so that the ratio to the floor holds on a busy machine.
double cpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A message with its variables in storage of its own.
struct Msg {
    zeqPdu_t pdu;
    std::deque<zeqVariable_t> vars;
    explicit Msg(zeqMessageType_t type) {
        memset(&pdu, 0, sizeof(pdu));
        pdu.msgType = type;
        pdu.messageID = 1200000000;
    }
    void add(const char* mib, const char* obj, const char* key, zeqSyntax_t syn,
             const char* value) {
        vars.emplace_back();
        zeqVariable_t& v = vars.back();
        memset(&v, 0, sizeof(v));
        snprintf(v.varName.mibName, sizeof(v.varName.mibName), "%s", mib);
        snprintf(v.varName.objName, sizeof(v.varName.objName), "%s", obj);
        snprintf(v.varName.key, sizeof(v.varName.key), "%s", key);
        v.varSyntax = syn;
        snprintf(v.valueStr, sizeof(v.valueStr), "%s", value);
        v.valueStrLen = static_cast<int>(strlen(v.valueStr));
        pdu.numberVariables++;
        if (pdu.varListTail != nullptr) pdu.varListTail->next = &v;
        pdu.varListTail = &v;
        if (pdu.varList == nullptr) pdu.varList = &v;
    }
};

std::string encodeToString(Msg& m) {
    std::vector<u_char> buf(1 << 20);
    int n = buildZeqMessage(&m.pdu, buf.data(), static_cast<int>(buf.size()), nullptr);
    if (n < 0) {
        fprintf(stderr, "bench_codec: encoding failed\n");
        abort();
    }
    return std::string(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
}

const std::string& response2() {
    static const std::string doc = [] {
        Msg m(Response);
        m.add("core", "sysDescr", "", displayString, "zivu management agent 2.4 on lab-host-17");
        m.add("core", "zivuVersion", "", displayString, "1.0");
        return encodeToString(m);
    }();
    return doc;
}

const std::string& response1000() {
    static const std::string doc = [] {
        Msg m(Response);
        char key[32], value[32];
        for (int i = 0; i < 1000; ++i) {
            snprintf(key, sizeof(key), "eth%d", i);
            snprintf(value, sizeof(value), "%llu", 1234567890123ULL + 7919ULL * i);
            m.add("if-mib", i % 2 ? "ifOutOctets" : "ifInOctets", key, counter, value);
        }
        return encodeToString(m);
    }();
    return doc;
}

double floorSecondsPerParse(const std::string& doc, int64_t iterations) {
    const double t0 = cpuSeconds();
    for (int64_t i = 0; i < iterations; ++i) {
        xmlDoc* d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, nullptr,
                                  XML_PARSE_NONET);
        xmlFreeDoc(d);
    }
    return (cpuSeconds() - t0) / static_cast<double>(iterations);
}

void Floor(benchmark::State& state, const std::string& doc) {
    for (auto _ : state) {
        xmlDoc* d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, nullptr,
                                  XML_PARSE_NONET);
        benchmark::DoNotOptimize(d);
        xmlFreeDoc(d);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}

void Decode(benchmark::State& state, const std::string& doc) {
    std::string buf = doc;
    zeqPdu_t pdu;
    const double t0 = cpuSeconds();
    for (auto _ : state) {
        memset(&pdu, 0, sizeof(pdu));
        if (parseZeqMessage(reinterpret_cast<u_char*>(buf.data()), static_cast<int>(buf.size()),
                            &pdu) != 1) {
            state.SkipWithError("decode failed");
            break;
        }
        zeqPduCleanup(&pdu);
    }
    const double perDecode = (cpuSeconds() - t0) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
    state.counters["x_floor"] = perDecode / floorSecondsPerParse(doc, state.iterations());
}

void BM_EncodeRequest2(benchmark::State& state) {
    Msg m(GetRequest);
    m.add("core", "sysDescr", "", nullSyntax, "");
    m.add("core", "zivuVersion", "", nullSyntax, "");
    std::vector<u_char> buf(128000);
    int needed = 0;
    unsigned long long allocs = 0;
    for (auto _ : state) {
        unsigned long long before = g_allocs;
        int n = buildZeqMessage(&m.pdu, buf.data(), static_cast<int>(buf.size()), &needed);
        allocs += g_allocs - before;
        benchmark::DoNotOptimize(n);
    }
    state.counters["allocs_per_op"] =
        benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}

void BM_DecodeResponse2(benchmark::State& state) {
    Decode(state, response2());
}
void BM_FloorResponse2(benchmark::State& state) {
    Floor(state, response2());
}
void BM_DecodeResponse1000(benchmark::State& state) {
    Decode(state, response1000());
}
void BM_FloorResponse1000(benchmark::State& state) {
    Floor(state, response1000());
}

BENCHMARK(BM_EncodeRequest2);
BENCHMARK(BM_DecodeResponse2);
BENCHMARK(BM_FloorResponse2);
BENCHMARK(BM_DecodeResponse1000);
BENCHMARK(BM_FloorResponse1000);

}  // namespace
