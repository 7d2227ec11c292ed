// The exporter's parts without a network: names, escapes and values of the
// exposition format, the configuration file and its errors, the command
// line, the scrape's time budget, the series made from answers, and the
// order in which kept sessions give way.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exporter/answer_budget.h"
#include "exporter/config.h"
#include "exporter/exposition.h"
#include "exporter/flags.h"
#include "exporter/gzip.h"
#include "exporter/log.h"
#include "exporter/recent_probes.h"
#include "exporter/scrape.h"
#include "exporter/server.h"
#include "exporter/sessions.h"
#include "internal/diag.h"
#include "internal/util.h"
#include "testutil.h"
#include "zeq/zeq_session.h"

using namespace vzexp;

TEST(ExporterExposition, NamesAreMadeLegal) {
    const struct {
        const char* raw;
        const char* metric;
        const char* label;
    } cases[] = {
        {"ifInOctets", "ifInOctets", "ifInOctets"},
        {"zeq_if-mib_ifInOctets", "zeq_if_mib_ifInOctets", "zeq_if_mib_ifInOctets"},
        {"a:b", "a:b", "a_b"},
        {"9lives", "_9lives", "_9lives"},
        {"0day", "_0day", "_0day"},  // both ends of the digits
        {"", "_", "_"},
        {"a b.c/d", "a_b_c_d", "a_b_c_d"},
        {"caf\xC3\xA9", "caf__", "caf__"},  // each byte of a non-ASCII character
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(legalMetricName(c.raw), c.metric);
        EXPECT_EQ(legalLabelName(c.raw), c.label);
    }
}

TEST(ExporterExposition, LabelValuesAreValidUtf8AndEscaped) {
    const std::string R = "\xEF\xBF\xBD";  // U+FFFD
    const struct {
        const char* name;
        std::string raw, escaped;
    } cases[] = {
        {"plain", "eth0 uplink", "eth0 uplink"},
        {"escapes", "a\\b\"c\nd", "a\\\\b\\\"c\\nd"},
        {"two-byte", "Z\xC3\xBCrich", "Z\xC3\xBCrich"},
        {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"latin-1 byte", "caf\xE9", "caf" + R},
        {"lone continuation", "\x80", R},
        {"overlong slash", "\xC0\xAF", R + R},
        {"overlong three-byte", "\xE0\x80\xAF", R + R + R},
        {"overlong four-byte", "\xF0\x80\x80\xAF", R + R + R + R},
        {"surrogate", "\xED\xA0\x80", R + R + R},
        {"past U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"cut at the end", "ab\xE2\x82", "ab" + R},
        {"cut before ASCII", "\xE2\x82z", R + "z"},
        {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escapeLabelValue(c.raw), c.escaped);
    }
    EXPECT_EQ(escapeHelp("a\\b\"\nc"), "a\\\\b\"\\nc");
}

TEST(ExporterExposition, AgentValuesReadStrictly) {
    using Parse = bool (*)(std::string_view, std::string&);
    const struct {
        const char* name;
        Parse parse;
        const char* text;
        const char* out;  // null: refused
    } cases[] = {
        {"unsigned", parseUnsigned, "0", "0"},
        {"unsigned", parseUnsigned, " 1845123 ", "1845123"},
        {"unsigned", parseUnsigned, "18446744073709551615", "18446744073709551615"},
        {"unsigned", parseUnsigned, "18446744073709551616", nullptr},
        {"unsigned", parseUnsigned, "-1", nullptr},
        {"unsigned", parseUnsigned, "+5", nullptr},
        {"unsigned", parseUnsigned, "12abc", nullptr},
        {"unsigned", parseUnsigned, "1e3", nullptr},
        {"unsigned", parseUnsigned, "", nullptr},
        {"signed", parseSigned, "-9223372036854775808", "-9223372036854775808"},
        {"signed", parseSigned, "9223372036854775808", nullptr},
        {"signed", parseSigned, "--1", nullptr},
        {"signed", parseSigned, "-", nullptr},
        {"signed", parseSigned, "3200", "3200"},
        {"float", parseFloat, "0.37", "0.37"},
        {"float", parseFloat, "1e3", "1000"},
        {"float", parseFloat, "-2.5E-3", "-0.0025"},
        {"float", parseFloat, "+1.5", "1.5"},
        {"float", parseFloat, "+-5", nullptr},
        {"float", parseFloat, "12", "12"},
        {"float", parseFloat, "0x1p3", nullptr},
        {"float", parseFloat, "inf", nullptr},
        {"float", parseFloat, "nan", nullptr},
        {"float", parseFloat, "1e400", nullptr},
        {"float", parseFloat, "1.2.3", nullptr},
        {"float", parseFloat, ".", nullptr},
        {"float", parseFloat, "12,5", nullptr},
        {"float", parseFloat, "infinity", nullptr},
        {"float", parseFloat, "1e", nullptr},
        {"bool", parseBool, "true", "1"},
        {"bool", parseBool, "FALSE", "0"},
        {"bool", parseBool, "1", "1"},
        {"bool", parseBool, "0", "0"},
        {"bool", parseBool, "yes", nullptr},
        {"bool", parseBool, "2", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " '" + c.text + "'");
        std::string out = "untouched";
        EXPECT_EQ(c.parse(c.text, out), c.out != nullptr);
        if (c.out) {
            EXPECT_EQ(out, c.out);
        }
    }
}

TEST(ExporterExposition, OneFamilyPerNameNoSeriesTwice) {
    Exposition e;
    EXPECT_TRUE(e.family("zeq_up", "Up.", "gauge"));
    EXPECT_TRUE(e.family("zeq_a-b", "Help with \\ and\nnewline", "counter"));
    EXPECT_TRUE(e.family("zeq_a-b", "another help, ignored", "counter"));
    EXPECT_FALSE(e.family("zeq_a-b", "x", "gauge"));  // another type: refused
    EXPECT_TRUE(e.family("zeq_empty", "No samples: not written.", "gauge"));
    EXPECT_TRUE(e.sample("zeq_a-b", {{"key", "1"}}, "5"));
    EXPECT_FALSE(e.sample("zeq_a-b", {{"key", "1"}}, "6"));  // same series again
    EXPECT_TRUE(e.sample("zeq_a-b", {{"key", "2"}, {"if-descr", "x\"y"}}, "7"));
    EXPECT_FALSE(e.sample("zeq_undeclared", {}, "1"));
    EXPECT_TRUE(e.sample("zeq_up", {}, "1"));
    EXPECT_EQ(e.leftOut(), 3u);
    EXPECT_EQ(e.text(),
              "# HELP zeq_up Up.\n"
              "# TYPE zeq_up gauge\n"
              "zeq_up 1\n"
              "# HELP zeq_a_b Help with \\\\ and\\nnewline\n"
              "# TYPE zeq_a_b counter\n"
              "zeq_a_b{key=\"1\"} 5\n"
              "zeq_a_b{key=\"2\",if_descr=\"x\\\"y\"} 7\n"
              "# left out: zeq_a_b declared as gauge and as counter\n"
              "# left out: zeq_a_b{key=\"1\"} (given twice)\n"
              "# left out: zeq_undeclared (no family zeq_undeclared)\n");
}

// A comment carries text from the agent (a garbled value, a row's key): it
// stays one line of valid UTF-8 whatever that text holds, so that nothing
// after a line break can pass for a series.
TEST(ExporterExposition, CommentsStayOneValidLine) {
    const struct {
        const char* name;
        std::string text, line;
    } cases[] = {
        {"plain", "note: fine", "# note: fine\n"},
        {"line feed", "a\nzeq_up 1", "# a zeq_up 1\n"},
        {"carriage return", "a\rzeq_up 1", "# a zeq_up 1\n"},
        {"CR LF", "a\r\nb", "# a  b\n"},
        {"latin-1 byte", "caf\xE9", "# caf\xEF\xBF\xBD\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Exposition e;
        e.comment(c.text);
        EXPECT_EQ(e.text(), c.line);
    }
}

TEST(ExporterConfig, TheDocumentedShape) {
    const char* text =
        "credentials: /var/lib/voduzazed\n"
        "modules:\n"
        "  if:\n"
        "    user: mrtg\n"
        "    timeout: 5s\n"
        "    tables:\n"
        "      - table: if-ifTable\n"
        "        columns: [ifInOctets, ifOutOctets]\n"
        "        labels: [ifDescr]\n"
        "    scalars: [core:zivuPort]\n"
        "  env:\n"
        "    user: mrtg\n"
        "    scalars: [env:cpuLoad]\n";
    Config c;
    std::string error;
    ASSERT_TRUE(parseConfig(text, "x.yml", c, error)) << error;
    EXPECT_EQ(c.credentials, "/var/lib/voduzazed");
    ASSERT_EQ(c.modules.size(), 2u);
    const Module& m = c.modules.at("if");
    EXPECT_EQ(m.user, "mrtg");
    EXPECT_EQ(m.timeoutMs, 5000);
    ASSERT_EQ(m.tables.size(), 1u);
    EXPECT_EQ(m.tables[0].mib, "if");
    EXPECT_EQ(m.tables[0].table, "ifTable");
    EXPECT_EQ(m.tables[0].columns, (std::vector<std::string>{"ifInOctets", "ifOutOctets"}));
    EXPECT_EQ(m.tables[0].labels, (std::vector<std::string>{"ifDescr"}));
    ASSERT_EQ(m.scalars.size(), 1u);
    EXPECT_EQ(m.scalars[0].mib, "core");
    EXPECT_EQ(m.scalars[0].object, "zivuPort");
    EXPECT_EQ(c.modules.at("env").timeoutMs, 0);
}

TEST(ExporterConfig, ErrorsNameFileLineAndKey) {
    const std::string head = "modules:\n  if:\n    user: mrtg\n";
    const struct {
        const char* name;
        std::string text, error;
    } cases[] = {
        {"unknown top key", "modulez: {}\n", "f.yml:1: modulez: unknown key"},
        {"no modules", "credentials: /x\n", "f.yml:1: modules: missing"},
        {"empty file", "", "f.yml:1: (top): expected credentials and modules"},
        {"modules not a map", "modules: [a]\n",
         "f.yml:1: modules: expected at least one module by name"},
        {"misspelt module key", head + "    timout: 5s\n",
         "f.yml:4: modules.if.timout: unknown key"},
        {"no user", "modules:\n  if:\n    timeout: 5s\n", "f.yml:3: modules.if.user: missing"},
        {"user too long", "modules:\n  if:\n    user: abcdefghijklmnop\n",
         "f.yml:3: modules.if.user: a user name of 1 to 15 characters"},
        {"bad duration", head + "    timeout: 5x\n",
         "f.yml:4: modules.if.timeout: expected a duration such as 5s or 1500ms: 5x"},
        {"zero duration", head + "    timeout: 0s\n",
         "f.yml:4: modules.if.timeout: expected a duration such as 5s or 1500ms: 0s"},
        {"size in MB", head + "    max_answer: 64MB\n",
         "f.yml:4: modules.if.max_answer: expected a size below 2GiB, as 64MiB, 512KiB or "
         "1048576: 64MB"},
        {"zero size", head + "    max_answer: 0\n",
         "f.yml:4: modules.if.max_answer: expected a size below 2GiB, as 64MiB, 512KiB or "
         "1048576: 0"},
        {"size of 2 GiB", head + "    max_answer: 2GiB\n",
         "f.yml:4: modules.if.max_answer: expected a size below 2GiB, as 64MiB, 512KiB or "
         "1048576: 2GiB"},
        {"table without MIB", head + "    tables:\n      - table: ifTable\n        columns: [a]\n",
         "f.yml:5: modules.if.tables[0].table: expected MIB-TABLE, as if-ifTable: ifTable"},
        {"table without columns", head + "    tables:\n      - table: if-ifTable\n",
         "f.yml:5: modules.if.tables[0].columns: missing"},
        {"empty columns", head + "    tables:\n      - table: if-ifTable\n        columns: []\n",
         "f.yml:6: modules.if.tables[0].columns: at least one column"},
        {"label named key",
         head +
             "    tables:\n      - table: if-t\n        columns: [a]\n        labels: [b, key]\n",
         "f.yml:7: modules.if.tables[0].labels[1]: label 'key' is taken (by key, value or "
         "another column)"},
        {"labels alike once legal",
         head +
             "    tables:\n      - table: if-t\n        columns: [a]\n        labels: [x-y, x.y]\n",
         "f.yml:7: modules.if.tables[0].labels[1]: label 'x_y' is taken (by key, value or "
         "another column)"},
        {"reserved label",
         head +
             "    tables:\n      - table: if-t\n        columns: [a]\n        labels: [__name]\n",
         "f.yml:7: modules.if.tables[0].labels[0]: label names starting with __ are "
         "Prometheus's own"},
        {"column with colon", head + "    tables:\n      - table: if-t\n        columns: [a:b]\n",
         "f.yml:6: modules.if.tables[0].columns[0]: a name holds no blank, ':' or ','"},
        {"scalar without MIB", head + "    scalars: [zivuPort]\n",
         "f.yml:4: modules.if.scalars[0]: expected MIB:OBJECT, as core:zivuPort: zivuPort"},
        {"scalars not a list", head + "    scalars: core:zivuPort\n",
         "f.yml:4: modules.if.scalars: expected a list"},
        {"module twice", head + "  if:\n    user: x\n", "f.yml:4: modules.if: given twice"},
        {"YAML syntax", "modules:\n  if: [1,\n", "f.yml:3: end of sequence flow not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config config;
        config.credentials = "untouched";
        std::string error;
        EXPECT_FALSE(parseConfig(c.text, "f.yml", config, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(config.credentials, "untouched");
    }
}

TEST(ExporterConfig, MissingFileOrFolderSaySo) {
    Config c;
    std::string error;
    EXPECT_FALSE(loadConfig("/nonexistent/x.yml", c, error));
    EXPECT_EQ(error, "/nonexistent/x.yml: cannot read: No such file or directory");
    EXPECT_FALSE(loadConfig("/", c, error));
    EXPECT_EQ(error, "/: cannot read: is a folder");
}

// max_answer: bytes alone or with a binary unit, up to a frame's length
// (below 2 GiB); anything else, zero included, refused.
TEST(ExporterConfig, Sizes) {
    const struct {
        const char* text;
        long long bytes;
    } cases[] = {
        {"1", 1},
        {"1048577", 1048577},
        {"512KiB", 512LL << 10},
        {"64MiB", 64LL << 20},
        {"1GiB", 1LL << 30},
        {"2047MiB", 2047LL << 20},
        {"2147483647", 2147483647},
        {"0", 0},  // read, then refused as no size by the configuration
        {"2147483648", -1},
        {"2GiB", -1},
        {"2097152KiB", -1},
        {"99999999999", -1},
        {"64MB", -1},
        {"64M", -1},
        {"64mib", -1},
        {"64 MiB", -1},
        {"MiB", -1},
        {"", -1},
        {"-1", -1},
        {"1.5MiB", -1},
        {"64MiBx", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseSize(c.text), c.bytes);
    }
    Config config;
    std::string error;
    ASSERT_TRUE(
        parseConfig("modules:\n  a:\n    user: u\n  b:\n    user: u\n    max_answer: 4MiB\n",
                    "f.yml", config, error))
        << error;
    EXPECT_EQ(config.modules.at("a").maxAnswerBytes, 64LL << 20);
    EXPECT_EQ(config.modules.at("b").maxAnswerBytes, 4LL << 20);
}

TEST(ExporterConfig, Durations) {
    const struct {
        const char* text;
        long long ms;
    } cases[] = {{"5s", 5000},  {"1500ms", 1500},    {"1m30s", 90000}, {"2h", 7200000},
                 {"1m", 60000}, {"0s", 0},           {"5", -1},        {"s", -1},
                 {"", -1},      {"5 s", -1},         {"-5s", -1},      {"5d", -1},
                 {"1.5s", -1},  {"99999999999h", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseDuration(c.text), c.ms);
    }
}

TEST(ExporterFlags, CommandLine) {
    const struct {
        std::vector<std::string> args;
        FlagsOutcome outcome;
        std::string listenHost;
        int listenPort;
        long long idleMs;
    } cases[] = {
        {{}, FlagsOutcome::run, "", kDefaultPort, kDefaultIdleMs},
        {{"--web.listen-address", "127.0.0.1:9000"},
         FlagsOutcome::run,
         "127.0.0.1",
         9000,
         kDefaultIdleMs},
        {{"--web.listen-address=[::1]:9001"}, FlagsOutcome::run, "::1", 9001, kDefaultIdleMs},
        {{"--web.listen-address", ":0"}, FlagsOutcome::run, "", 0, kDefaultIdleMs},
        {{"--session.idle-timeout=90s"}, FlagsOutcome::run, "", kDefaultPort, 90000},
        {{"--web.listen-address", "::1:9001"}, FlagsOutcome::usage, "", 0, 0},
        {{"--web.listen-address", "host:70000"}, FlagsOutcome::usage, "", 0, 0},
        {{"--web.listen-address", "host"}, FlagsOutcome::usage, "", 0, 0},
        {{"--log.level", "verbose"}, FlagsOutcome::usage, "", 0, 0},
        {{"--session.idle-timeout", "5"}, FlagsOutcome::usage, "", 0, 0},
        {{"--session.max", "0"}, FlagsOutcome::usage, "", 0, 0},
        {{"--session.max", "12x"}, FlagsOutcome::usage, "", 0, 0},
        {{"--session.max="}, FlagsOutcome::usage, "", 0, 0},
        {{"--web.max-requests", "-1"}, FlagsOutcome::usage, "", 0, 0},
        {{"--web.max-requests", "99999999999999999999"}, FlagsOutcome::usage, "", 0, 0},
        {{"--web.max-connections-per-address", "0"}, FlagsOutcome::usage, "", 0, 0},
        {{"--web.max-connections-per-address", "65537"}, FlagsOutcome::usage, "", 0, 0},
        {{"--web.max-connections-per-address", "-1"}, FlagsOutcome::usage, "", 0, 0},
        {{"--web.max-connections-per-address=2"},
         FlagsOutcome::run,
         "",
         kDefaultPort,
         kDefaultIdleMs},
        {{"--config.file"}, FlagsOutcome::usage, "", 0, 0},
        {{"--config.file="}, FlagsOutcome::usage, "", 0, 0},
        {{"--no-such-flag"}, FlagsOutcome::usage, "", 0, 0},
        {{"extra"}, FlagsOutcome::usage, "", 0, 0},
        {{"--version"}, FlagsOutcome::exit0, "", 0, 0},
        {{"-V"}, FlagsOutcome::exit0, "", 0, 0},
        {{"--log.format", "xml"}, FlagsOutcome::usage, "", 0, 0},
        {{"--log.format", "JSON"}, FlagsOutcome::usage, "", 0, 0},
        {{"--web.telemetry-path", "/"}, FlagsOutcome::usage, "", 0, 0},
        {{"--web.telemetry-path", "/probe"}, FlagsOutcome::usage, "", 0, 0},
        {{"--web.telemetry-path", "/-/healthy"}, FlagsOutcome::usage, "", 0, 0},
        {{"--web.telemetry-path", "metrics"}, FlagsOutcome::usage, "", 0, 0},
        {{"--web.telemetry-path", "/m?x=1"}, FlagsOutcome::usage, "", 0, 0},
        {{"--web.telemetry-path="}, FlagsOutcome::usage, "", 0, 0},
        {{"--timeout-offset", "61"}, FlagsOutcome::usage, "", 0, 0},
        {{"--timeout-offset", "-0.5"}, FlagsOutcome::usage, "", 0, 0},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        std::vector<std::string> storage = {"voduzazed-exporter"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (auto& s : storage) argv.push_back(s.data());
        argv.push_back(nullptr);
        Flags f;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        FlagsOutcome o = parseFlags(static_cast<int>(storage.size()), argv.data(), f);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(o, c.outcome);
        if (o == FlagsOutcome::usage) {
            // One line, naming the program.
            EXPECT_EQ(err.rfind("voduzazed-exporter: ", 0), 0u) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        }
        if (o != FlagsOutcome::run) continue;
        EXPECT_EQ(f.listenHost, c.listenHost);
        EXPECT_EQ(f.listenPort, c.listenPort);
        EXPECT_EQ(f.sessionIdleMs, c.idleMs);
    }
}

// --scrape.max-answer-bytes: sizes as max_answer writes them, 512 MiB when
// not given; no size, 0, a bad unit or more than 2 GiB less a byte is a
// usage error.
TEST(ExporterFlags, MaxAnswerBytesHeld) {
    const struct {
        const char* value;  // null: not given
        FlagsOutcome outcome;
        long long bytes;
    } cases[] = {
        {nullptr, FlagsOutcome::run, 512LL << 20},
        {"1536KiB", FlagsOutcome::run, 1572864},
        {"65536", FlagsOutcome::run, 65536},
        {"1GiB", FlagsOutcome::run, 1LL << 30},
        {"0", FlagsOutcome::usage, 0},
        {"", FlagsOutcome::usage, 0},
        {"12x", FlagsOutcome::usage, 0},
        {"2GiB", FlagsOutcome::usage, 0},
        {"-1", FlagsOutcome::usage, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(not given)");
        std::vector<std::string> storage = {"voduzazed-exporter"};
        if (c.value) storage.push_back(std::string("--scrape.max-answer-bytes=") + c.value);
        std::vector<char*> argv;
        for (auto& s : storage) argv.push_back(s.data());
        argv.push_back(nullptr);
        Flags f;
        testing::internal::CaptureStderr();
        FlagsOutcome o = parseFlags(static_cast<int>(storage.size()), argv.data(), f);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(o, c.outcome) << err;
        if (o == FlagsOutcome::run) {
            EXPECT_EQ(f.maxAnswerBytesHeld, c.bytes);
        } else {
            EXPECT_NE(err.find("--scrape.max-answer-bytes"), std::string::npos) << err;
        }
    }
}

TEST(ExporterFlags, Limits) {
    std::vector<std::string> storage = {"voduzazed-exporter", "--session.max", "3",
                                        "--web.max-requests=7"};
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    Flags f;
    ASSERT_EQ(parseFlags(static_cast<int>(storage.size()), argv.data(), f), FlagsOutcome::run);
    EXPECT_EQ(f.sessionMax, 3);
    EXPECT_EQ(f.webMaxRequests, 7);
    Flags d;
    EXPECT_EQ(d.sessionMax, kDefaultSessionMax);
    EXPECT_EQ(d.webMaxRequests, kDefaultMaxRequests);
}

// The flags added for operators, read into their fields; -V and --version
// print the program's name and version on standard output.
TEST(ExporterFlags, TelemetryPathOffsetFormatAndVersion) {
    std::vector<std::string> storage = {"voduzazed-exporter", "--web.telemetry-path",
                                        "/exporter/metrics",  "--timeout-offset=0.25",
                                        "--log.format",       "json"};
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    Flags f;
    ASSERT_EQ(parseFlags(static_cast<int>(storage.size()), argv.data(), f), FlagsOutcome::run);
    EXPECT_EQ(f.telemetryPath, "/exporter/metrics");
    EXPECT_EQ(f.timeoutOffsetMs, 250);
    EXPECT_EQ(f.logFormat, LogFormat::json);
    Flags d;
    EXPECT_EQ(d.telemetryPath, "/metrics");
    EXPECT_EQ(d.timeoutOffsetMs, 500);
    EXPECT_EQ(d.logFormat, LogFormat::logfmt);
    for (const char* v : {"-V", "--version"}) {
        SCOPED_TRACE(v);
        std::vector<std::string> args = {"voduzazed-exporter", v};
        std::vector<char*> av;
        for (auto& s : args) av.push_back(s.data());
        av.push_back(nullptr);
        testing::internal::CaptureStdout();
        EXPECT_EQ(parseFlags(2, av.data(), f), FlagsOutcome::exit0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.rfind("voduzazed-exporter ", 0), 0u) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
}

// Seconds as blackbox_exporter takes them, or a duration; 0 to 60 s.
TEST(ExporterFlags, TimeoutOffset) {
    const struct {
        const char* text;
        long long ms;
    } cases[] = {{"0.5", 500},      {"0", 0},       {"2", 2000},  {"1.25", 1250}, {".5", 500},
                 {"60", 60000},     {"500ms", 500}, {"1s", 1000}, {"1m", 60000},  {"0.001", 1},
                 {"60.001", -1},    {"61", -1},     {"2m", -1},   {"5.", -1},     {"1.2.3", -1},
                 {"0.0001", -1},    {"", -1},       {".", -1},    {"-1", -1},     {"1e3", -1},
                 {"9999999999", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseTimeoutOffset(c.text), c.ms);
    }
}

TEST(ExporterDeadline, SmallestOfModuleAndPrometheus) {
    const struct {
        const char* header;
        long long moduleMs, budgetMs;
    } cases[] = {
        {"", 0, 10000},      // neither: 10 s
        {"", 5000, 5000},    // the module's
        {"10", 0, 9500},     // Prometheus's less half a second
        {"10", 5000, 5000},  // the smaller
        {"3", 5000, 2500},  {"14.5", 0, 14000},  {"0.3", 0, 100},  // never below 100 ms
        {"0.5", 0, 100},    {"0.5", 5000, 100},  // half a second less leaves nothing
        {"abc", 0, 10000},                       // a header that is no number counts as none
        {"-1", 4000, 4000}, {"5s", 0, 10000},    {"0", 0, 10000},
        {"0", 4000, 4000},  {"0.000", 0, 10000},  // 0: no header
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.header + "' " + std::to_string(c.moduleMs));
        EXPECT_EQ(scrapeBudgetMs(c.header, c.moduleMs), c.budgetMs);
    }
}

// --timeout-offset replaces the half second taken from Prometheus's header;
// it never touches a module's timeout or the default.
TEST(ExporterDeadline, TimeoutOffset) {
    const struct {
        const char* header;
        long long moduleMs, offsetMs, budgetMs;
    } cases[] = {
        {"10", 0, 0, 10000},    {"10", 0, 2000, 8000}, {"10", 0, 500, 9500},  {"1", 0, 1000, 100},
        {"1", 0, 60000, 100},   {"10", 5000, 0, 5000}, {"10", 9800, 0, 9800}, {"", 0, 3000, 10000},
        {"", 4000, 3000, 4000}, {"2.5", 0, 250, 2250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.header + "' module " + std::to_string(c.moduleMs) +
                     " offset " + std::to_string(c.offsetMs));
        EXPECT_EQ(scrapeBudgetMs(c.header, c.moduleMs, c.offsetMs), c.budgetMs);
    }
}

// Both log forms of one line: the JSON one is one object with ts, level,
// msg and the fields in order, every string escaped (quotes, backslashes,
// control bytes, bytes that are no UTF-8); the logfmt one quotes what is
// no plain word.
TEST(ExporterLog, LogfmtAndJsonLines) {
    const std::string ts = "2026-01-02T03:04:05.678Z";
    const struct {
        const char* name;
        LogLevel level;
        std::string msg;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string logfmt, json;
    } cases[] = {
        {"plain",
         LogLevel::info,
         "listening",
         {{"address", ":9752"}, {"tls", "false"}},
         "ts=" + ts + " level=info msg=listening address=:9752 tls=false\n",
         "{\"ts\":\"" + ts +
             "\",\"level\":\"info\",\"msg\":\"listening\",\"address\":\":9752\",\"tls\":"
             "\"false\"}\n"},
        {"quotes and blanks",
         LogLevel::warn,
         "scrape failed",
         {{"err", "agent said \"no\" \\ here"}},
         "ts=" + ts + " level=warn msg=\"scrape failed\" err=\"agent said \\\"no\\\" \\\\ here\"\n",
         "{\"ts\":\"" + ts +
             "\",\"level\":\"warn\",\"msg\":\"scrape failed\",\"err\":\"agent said \\\"no\\\" "
             "\\\\ here\"}\n"},
        {"control bytes",
         LogLevel::error,
         "a\nb",
         {{"k", std::string("\t\x01\x7f", 3)}},
         "ts=" + ts + " level=error msg=\"a\\nb\" k=\"\\x09\\x01\\x7f\"\n",
         "{\"ts\":\"" + ts +
             "\",\"level\":\"error\",\"msg\":\"a\\nb\",\"k\":\"\\t\\u0001\\u007f\"}\n"},
        {"no UTF-8, empty value",
         LogLevel::debug,
         "Z\xfcrich",
         {{"empty", ""}},
         "ts=" + ts + " level=debug msg=Z\xef\xbf\xbdrich empty=\"\"\n",
         "{\"ts\":\"" + ts +
             "\",\"level\":\"debug\",\"msg\":\"Z\xef\xbf\xbdrich\",\"empty\":\"\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(formatLogLine(LogFormat::logfmt, ts, c.level, c.msg, c.fields), c.logfmt);
        EXPECT_EQ(formatLogLine(LogFormat::json, ts, c.level, c.msg, c.fields), c.json);
    }
}

// The libraries' diagnostics reach the sink the program sets, each with the
// context of the thread that caused it (two threads at once keep theirs),
// and standard error again once the sink is taken away.
TEST(ExporterLog, LibraryDiagnosticsCarryTheirThreadsContext) {
    struct Seen {
        std::mutex lock;
        std::vector<std::pair<std::string, const void*>> lines;
    } seen;
    vzSetDiagnosticSink(
        [](void* arg, const void* context, const char* text, size_t len) {
            auto* s = static_cast<Seen*>(arg);
            std::lock_guard<std::mutex> g(s->lock);
            s->lines.emplace_back(std::string(text, len), context);
        },
        &seen);
    const int contexts[2] = {1, 2};
    auto complain = [](const int* context) {
        vz::DiagContext tag(context);
        for (int i = 0; i < 50; ++i) EXPECT_LT(buildZeqMessage(nullptr, nullptr, 0, nullptr), 0);
    };
    std::thread a(complain, &contexts[0]), b(complain, &contexts[1]);
    a.join();
    b.join();
    EXPECT_LT(buildZeqMessage(nullptr, nullptr, 0, nullptr), 0);  // no context here
    vzSetDiagnosticSink(nullptr, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_LT(buildZeqMessage(nullptr, nullptr, 0, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "buildZeqMessage: invalid args\n");

    ASSERT_EQ(seen.lines.size(), 101u);
    int perContext[2] = {0, 0};
    for (const auto& [text, context] : seen.lines) {
        EXPECT_EQ(text, "buildZeqMessage: invalid args\n");
        if (context == &contexts[0]) ++perContext[0];
        if (context == &contexts[1]) ++perContext[1];
    }
    EXPECT_EQ(perContext[0], 50);
    EXPECT_EQ(perContext[1], 50);
    EXPECT_EQ(seen.lines.back().second, nullptr);
}

// Accept-Encoding as clients write it: gzip is taken when it or "*" is
// accepted with a weight above 0; a weight of 0, a coding not named, or a
// weight that is no number leaves the page plain.
TEST(ExporterGzip, AcceptEncoding) {
    const struct {
        const char* value;
        bool gzip;
    } cases[] = {
        {"gzip", true},
        {"gzip, deflate, br", true},
        {"br;q=1.0, GZIP;q=0.5", true},
        {"x-gzip", true},
        {"*", true},
        {"identity, *;q=0.1", true},
        {"gzip ; q=1", true},
        {"", false},
        {"identity", false},
        {"deflate, br", false},
        {"gzip;q=0", false},
        {"gzip;q=0.000", false},
        {"*;q=0", false},
        {"gzip;q=0, *", false},  // named, so the "*" does not bring it back
        {"*, gzip;q=0", false},
        {"gzip;q=2", false},
        {"gzip;q=abc", false},
        {"gzipx", false},
        {"gzip;q=0.001", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(acceptsGzip(c.value), c.gzip);
    }
}

// A page that is compressed inflates to the very bytes of the plain one;
// either way the answer says that it varies with Accept-Encoding.
TEST(ExporterGzip, CompressedPageInflatesToThePlainOne) {
    std::string page;
    for (int i = 0; i < 20000; ++i)
        page += "zeq_if_ifInOctets_total{key=\"" + std::to_string(i) + "\"} " +
                std::to_string(i * 7919LL % 1000003) + "\n";
    for (bool accepted : {true, false}) {
        SCOPED_TRACE(accepted ? "accepted" : "not accepted");
        HttpRequest req;
        req.gzip = accepted;
        HttpResponse res;
        res.body = page;
        gzipIfAccepted(req, res);
        const bool vary =
            std::count(res.headers.begin(), res.headers.end(),
                       std::pair<std::string, std::string>("Vary", "Accept-Encoding"));
        EXPECT_TRUE(vary);
        const bool encoded =
            std::count(res.headers.begin(), res.headers.end(),
                       std::pair<std::string, std::string>("Content-Encoding", "gzip"));
        EXPECT_EQ(encoded, accepted);
        if (!accepted) {
            EXPECT_EQ(res.body, page);
            continue;
        }
        EXPECT_LT(res.body.size(), page.size() / 3);
        EXPECT_EQ(testutil::gunzip(res.body), page);
    }
}

// The bound on answer bytes held at once: what fits is taken at once; what
// would pass it waits, and is taken when enough is given back before the
// deadline, refused at the deadline or when the scrape is broken off; what
// is more than the whole bound is refused without waiting. Each refusal
// names the sizes and the flag.
TEST(ExporterAnswerBudget, WaitsWithinTheDeadlineThenSaysWhy) {
    AnswerBudget budget(1000);
    std::string why;
    ASSERT_TRUE(budget.reserve(600, 0, nullptr, why));
    EXPECT_EQ(budget.held(), 600);

    const long long t0 = vz::monotonicMs();
    EXPECT_FALSE(budget.reserve(1001, t0 + 5000, nullptr, why));
    EXPECT_LT(vz::monotonicMs() - t0, 1000) << "waited for what can never fit";
    EXPECT_EQ(why,
              "an answer of 1001 bytes is more than the 1000 bytes all scrapes may hold at once "
              "(--scrape.max-answer-bytes)");

    EXPECT_FALSE(budget.reserve(500, vz::monotonicMs() + 300, nullptr, why));
    EXPECT_GE(vz::monotonicMs() - t0, 300) << "gave up before the deadline";
    EXPECT_EQ(why,
              "no room for an answer of 500 bytes within the scrape's time limit: 600 bytes of "
              "1000 bytes held by other scrapes (--scrape.max-answer-bytes)");
    EXPECT_EQ(budget.held(), 600) << "a refused reservation kept bytes";

    // Given back from another thread while it waits: taken then.
    std::thread giver([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        budget.release(600);
    });
    const long long t1 = vz::monotonicMs();
    EXPECT_TRUE(budget.reserve(500, t1 + 5000, nullptr, why)) << why;
    EXPECT_LT(vz::monotonicMs() - t1, 2000);
    giver.join();
    EXPECT_EQ(budget.held(), 500);

    // Broken off: ends well before its deadline.
    zeqCancel_t* cancel = zeqCancelNew();
    ASSERT_NE(cancel, nullptr);
    std::thread breaker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        zeqCancelFire(cancel);
    });
    const long long t2 = vz::monotonicMs();
    EXPECT_FALSE(budget.reserve(600, t2 + 10000, cancel, why));
    EXPECT_LT(vz::monotonicMs() - t2, 3000);
    EXPECT_EQ(why, "broken off while waiting for room for an answer of 600 bytes");
    breaker.join();
    zeqCancelFree(cancel);
    budget.release(500);
    EXPECT_EQ(budget.held(), 0);
}

namespace {

// An answer as the decoder would hand it over, built in place.
struct Reply {
    std::vector<zeqVariable_t> vars;
    zeqPdu_t pdu{};
    void add(const char* mib, const char* obj, const char* key, zeqSyntax_t syntax,
             const std::string& value) {
        zeqVariable_t v;
        zeqInitVariable(&v, mib, obj);
        strncpy(v.varName.key, key, sizeof v.varName.key - 1);
        v.varSyntax = syntax;
        strncpy(v.valueStr, value.c_str(), sizeof v.valueStr - 1);
        v.valueStrLen = static_cast<int>(strlen(v.valueStr));
        vars.push_back(v);
    }
    const zeqPdu_t& done() {
        pdu.msgType = Response;
        for (size_t i = 0; i < vars.size(); ++i)
            vars[i].next = i + 1 < vars.size() ? &vars[i + 1] : nullptr;
        pdu.varList = vars.empty() ? nullptr : &vars[0];
        pdu.numberVariables = static_cast<u_int>(vars.size());
        return pdu;
    }
};

std::string render(const std::vector<Series>& series) {
    Exposition e;
    for (const Series& s : series)
        if (e.family(s.family, s.help, s.type)) e.sample(s.family, s.labels, s.value);
    return e.text();
}

}  // namespace

TEST(ExporterSeries, EverySyntaxOfAScalar) {
    const struct {
        zeqSyntax_t syntax;
        const char* value;
        const char* line;  // null: left out with a note
    } cases[] = {
        {counter, "1845123", "zeq_m_o_total 1845123"},
        {gauge, "3200", "zeq_m_o 3200"},
        {gauge, "-5", "zeq_m_o -5"},
        {integer, "-42", "zeq_m_o -42"},
        {unsignedInteger, "4294967295", "zeq_m_o 4294967295"},
        {floatingPoint, "12.345", "zeq_m_o 12.345"},  // its plain value, not x100
        {bool_, "true", "zeq_m_o 1"},
        {bool_, "false", "zeq_m_o 0"},
        {extendedBoolean, "1", "zeq_m_o 1"},
        {displayString, "eth0 \"up\"", "zeq_m_o_info{value=\"eth0 \\\"up\\\"\"} 1"},
        {ipV4Address, "192.0.2.1", "zeq_m_o_info{value=\"192.0.2.1\"} 1"},
        {ipV6Address, "2001:db8::1", "zeq_m_o_info{value=\"2001:db8::1\"} 1"},
        {dateTime, "2026-01-02 03:04:05", "zeq_m_o_info{value=\"2026-01-02 03:04:05\"} 1"},
        {macAddress, "00:11:22:33:44:55", "zeq_m_o_info{value=\"00:11:22:33:44:55\"} 1"},
        {physAddress, "00:11", "zeq_m_o_info{value=\"00:11\"} 1"},
        {binaryString, "AQID", "zeq_m_o_info{value=\"AQID\"} 1"},
        {counter, "-1", nullptr},
        {counter, "12.5", nullptr},
        {gauge, "abc", nullptr},
        {floatingPoint, "0x10", nullptr},
        {bool_, "maybe", nullptr},
        {nullSyntax, "", nullptr},
        {table, "", nullptr},
        {unsupportedVariable, "x", nullptr},
    };
    for (const auto& c : cases) {
        char name[32];
        syntaxToString(c.syntax, name, sizeof name);
        SCOPED_TRACE(std::string(name) + " '" + c.value + "'");
        Reply r;
        r.add("m", "o", "", c.syntax, c.value);
        std::vector<Series> out;
        std::vector<std::string> problems;
        scalarSeries({{"m", "o"}}, r.done(), out, problems);
        std::string text = render(out);
        if (c.line) {
            EXPECT_NE(text.find(std::string("\n") + c.line + "\n"), std::string::npos) << text;
            EXPECT_TRUE(problems.empty());
        } else {
            EXPECT_TRUE(out.empty()) << text;
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_EQ(problems[0].rfind("m:o", 0), 0u) << problems[0];
        }
    }
}

TEST(ExporterSeries, TableRowsWithLabelsAndTextColumns) {
    TableSpec t{"if", "ifTable", {"ifInOctets", "ifDescr", "ifSpeed"}, {"ifDescr", "ifAlias"}, {},
                {},   0};
    Reply r;
    // Row 1 complete; row 2 without its alias and with a garbled speed;
    // an unasked MIB's variable among them.
    r.add("if", "ifInOctets", "1", counter, "100");
    r.add("if", "ifDescr", "1", displayString, "eth0");
    r.add("if", "ifSpeed", "1", gauge, "1000");
    r.add("if", "ifAlias", "1", displayString, "up\"link");
    r.add("if", "ifInOctets", "2", counter, "200");
    r.add("if", "ifDescr", "2", displayString, "eth1");
    r.add("if", "ifSpeed", "2", gauge, "fast");
    r.add("other", "x", "2", counter, "9");
    std::vector<Series> out;
    std::vector<std::string> problems;
    tableSeries(t, r.done(), out, problems);
    EXPECT_EQ(
        render(out),
        "# HELP zeq_if_ifInOctets_total ZEQ object if:ifInOctets (counter)\n"
        "# TYPE zeq_if_ifInOctets_total counter\n"
        "zeq_if_ifInOctets_total{key=\"1\",ifDescr=\"eth0\",ifAlias=\"up\\\"link\"} 100\n"
        "zeq_if_ifInOctets_total{key=\"2\",ifDescr=\"eth1\"} 200\n"
        "# HELP zeq_if_ifDescr_info ZEQ object if:ifDescr (displayString)\n"
        "# TYPE zeq_if_ifDescr_info gauge\n"
        "zeq_if_ifDescr_info{key=\"1\",ifDescr=\"eth0\",ifAlias=\"up\\\"link\",value=\"eth0\"} 1\n"
        "zeq_if_ifDescr_info{key=\"2\",ifDescr=\"eth1\",value=\"eth1\"} 1\n"
        "# HELP zeq_if_ifSpeed ZEQ object if:ifSpeed (gauge)\n"
        "# TYPE zeq_if_ifSpeed gauge\n"
        "zeq_if_ifSpeed{key=\"1\",ifDescr=\"eth0\",ifAlias=\"up\\\"link\"} 1000\n");
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0], "if-ifTable: unasked variable other:x left out");
    EXPECT_EQ(problems[1], "if-ifTable:ifSpeed,2: 'fast' is no gauge value; left out");
}

// Rows are gathered as the variables arrive, in whatever order the agent
// sends them: row by row, column by column (a label after the values), or
// with a row's variable repeated (the first one counts). Every order gives
// the same page; columns not asked for take no place in a row.
TEST(ExporterSeries, TableRowsGatheredInAnyOrder) {
    TableSpec t{"if", "ifTable", {"ifInOctets", "ifOutOctets"}, {"ifDescr"}, {}, {}, 0};
    struct Var {
        const char *obj, *key;
        zeqSyntax_t syntax;
        const char* value;
    };
    const Var in1{"ifInOctets", "1", counter, "10"}, out1{"ifOutOctets", "1", counter, "11"},
        d1{"ifDescr", "1", displayString, "eth0"}, in2{"ifInOctets", "2", counter, "20"},
        out2{"ifOutOctets", "2", counter, "21"}, d2{"ifDescr", "2", displayString, "eth1"},
        extra{"ifMtu", "2", gauge, "1500"};
    const struct {
        const char* name;
        std::vector<Var> vars;
    } cases[] = {
        {"row by row", {in1, out1, d1, in2, out2, d2}},
        {"column by column", {in1, in2, out1, out2, d1, d2}},
        {"labels first, rows mixed", {d1, d2, in1, out2, out1, in2}},
        {"repeated and unasked",
         {in1,
          out1,
          d1,
          extra,
          in2,
          out2,
          d2,
          {"ifInOctets", "1", counter, "99"},
          {"ifDescr", "2", displayString, "other"}}},
    };
    const std::string expected =
        "# HELP zeq_if_ifInOctets_total ZEQ object if:ifInOctets (counter)\n"
        "# TYPE zeq_if_ifInOctets_total counter\n"
        "zeq_if_ifInOctets_total{key=\"1\",ifDescr=\"eth0\"} 10\n"
        "zeq_if_ifInOctets_total{key=\"2\",ifDescr=\"eth1\"} 20\n"
        "# HELP zeq_if_ifOutOctets_total ZEQ object if:ifOutOctets (counter)\n"
        "# TYPE zeq_if_ifOutOctets_total counter\n"
        "zeq_if_ifOutOctets_total{key=\"1\",ifDescr=\"eth0\"} 11\n"
        "zeq_if_ifOutOctets_total{key=\"2\",ifDescr=\"eth1\"} 21\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> problems;
        TableRows rows(t, problems);
        for (const Var& v : c.vars) {
            zeqVariable_t var;
            zeqInitVariable(&var, "if", v.obj);
            strncpy(var.varName.key, v.key, sizeof var.varName.key - 1);
            var.varSyntax = v.syntax;
            strncpy(var.valueStr, v.value, sizeof var.valueStr - 1);
            var.valueStrLen = static_cast<int>(strlen(var.valueStr));
            EXPECT_EQ(TableRows::visit(&rows, &var), 1);
        }
        EXPECT_EQ(rows.rows(), 2u);
        std::vector<Series> out;
        rows.series(out);
        EXPECT_EQ(render(out), expected);
        EXPECT_TRUE(problems.empty()) << problems[0];
    }
}

TEST(ExporterSeries, ScalarsMatchedByNameNotPosition) {
    Reply r;
    r.add("env", "b", "", gauge, "2");
    r.add("env", "a", "", gauge, "1");
    r.add("env", "c", "k", gauge, "3");  // a row, not the scalar env:c
    std::vector<Series> out;
    std::vector<std::string> problems;
    scalarSeries({{"env", "a"}, {"env", "b"}, {"env", "c"}}, r.done(), out, problems);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].family, "zeq_env_a");
    EXPECT_EQ(out[0].value, "1");
    EXPECT_EQ(out[1].family, "zeq_env_b");
    EXPECT_EQ(out[1].value, "2");
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], "env:c is missing from the answer");
}

TEST(ExporterSeries, ErrorStatusNamesTheVariable) {
    Reply r;
    r.add("core", "sysDescr", "", nullSyntax, "");
    r.add("core", "nosuch", "", nullSyntax, "");
    zeqPdu_t pdu = r.done();
    EXPECT_EQ(errorStatusText(pdu), "");
    pdu.errorStatus = noSuchName;
    pdu.errorIndex = 2;
    EXPECT_EQ(errorStatusText(pdu), "the agent answered noSuchName for core:nosuch (variable 2)");
    pdu.errorIndex = 9;
    pdu.errorStatus = genError;
    EXPECT_EQ(errorStatusText(pdu), "the agent answered genError");
}

// With room for two sessions, the one used longest ago gives way to a third,
// also when every lease ended within the same millisecond (sessions that
// were never connected stand in for kept ones).
TEST(ExporterSessions, LeastRecentlyUsedGivesWay) {
    SessionPool pool;
    int evicted = 0;
    pool.setMax(2, [&] { ++evicted; });
    auto use = [&](const char* host, bool open) {
        Lease l = pool.lease(host, 5270, "mrtg", vz::monotonicMs() + 1000);
        ASSERT_TRUE(l);
        if (open) l.adopt(newZeqSession(0, 5270, -1, 0, "mrtg"), 0);
    };
    use("a", true);
    use("b", true);
    use("a", false);  // a is used again; b is now the oldest
    use("c", true);
    EXPECT_EQ(evicted, 1);
    EXPECT_EQ(pool.open(), 2);
    const struct {
        const char* host;
        bool open;
    } kept[] = {{"a", true}, {"b", false}, {"c", true}};
    for (const auto& k : kept) {
        SCOPED_TRACE(k.host);
        Lease l = pool.lease(k.host, 5270, "mrtg", 0);
        if (!l) {
            ADD_FAILURE() << "no lease";
            continue;
        }
        EXPECT_EQ(l->session != nullptr, k.open);
    }
}

// Credentials replaced while sessions are kept: an idle session of the old
// ones is closed at once; one leased at that moment stays usable until its
// lease ends, is closed then and never leased again; a session connected
// with the new context is kept (sessions that were never connected stand in
// for connected ones).
TEST(ExporterSessions, ReplacedCredentialsCloseSessionsWhenTheirLeaseEnds) {
    SessionPool pool;
    auto connectWith = [&](Lease& l) {
        l.adopt(newZeqSession(0, 5270, -1, 0, "mrtg"), pool.tls().generation);
    };
    {
        Lease idle = pool.lease("idle", 5270, "mrtg", vz::monotonicMs() + 1000);
        ASSERT_TRUE(idle);
        connectWith(idle);
    }
    Lease busy = pool.lease("busy", 5270, "mrtg", vz::monotonicMs() + 1000);
    ASSERT_TRUE(busy);
    connectWith(busy);
    ASSERT_EQ(pool.open(), 2);
    // The same credentials again: nothing is closed.
    EXPECT_EQ(pool.setTls(nullptr, false), 0);
    EXPECT_EQ(pool.open(), 2);

    EXPECT_EQ(pool.setTls(nullptr, true), 1);
    EXPECT_EQ(pool.open(), 1);
    EXPECT_TRUE(busy->session != nullptr) << "a session in use was closed under its scrape";
    {
        Lease fresh = pool.lease("fresh", 5270, "mrtg", vz::monotonicMs() + 1000);
        ASSERT_TRUE(fresh);
        connectWith(fresh);  // with the new credentials
    }
    { Lease ended = std::move(busy); }
    EXPECT_EQ(pool.open(), 1);
    EXPECT_TRUE(pool.lease("busy", 5270, "mrtg", 0)->session == nullptr);
    EXPECT_TRUE(pool.lease("idle", 5270, "mrtg", 0)->session == nullptr);
    EXPECT_TRUE(pool.lease("fresh", 5270, "mrtg", 0)->session != nullptr);
}

// Filters and overrides as an operator writes them, every key read.
TEST(ExporterConfig, FiltersAndOverrides) {
    const char* text =
        "modules:\n"
        "  if:\n"
        "    user: mrtg\n"
        "    tables:\n"
        "      - table: if-ifTable\n"
        "        columns: [ifInOctets, ifOutOctets, ifOperStatus]\n"
        "        labels: [ifDescr]\n"
        "        filters:\n"
        "          - column: ifAdminStatus\n"
        "            values: [\"1\"]\n"
        "          - column: ifType\n"
        "            values: [\"6\", \"7\"]\n"
        "    scalars: [env:status, env:load]\n"
        "    overrides:\n"
        "      ifOutOctets: {ignore: true}\n"
        "      if:ifInOctets: {name: zeq_if_in_octets, help: Bytes in}\n"
        "      ifOperStatus:\n"
        "        type: enum\n"
        "        values: {1: up, 2: down, 3: testing}\n"
        "      env:load: {type: gauge, scale: 0.01}\n"
        "      env:status:\n"
        "        regex_extracts:\n"
        "          temperature:\n"
        "            - regex: 'temp=([0-9.]+)C'\n"
        "              value: '$1'\n"
        "            - regex: 'T([0-9]+)'\n";
    Config c;
    std::string error;
    ASSERT_TRUE(parseConfig(text, "x.yml", c, error)) << error;
    const Module& m = c.modules.at("if");
    ASSERT_EQ(m.tables[0].filters.size(), 2u);
    EXPECT_EQ(m.tables[0].filters[0].column, "ifAdminStatus");
    EXPECT_EQ(m.tables[0].filters[0].values, std::vector<std::string>{"1"});
    EXPECT_EQ(m.tables[0].filters[1].values, (std::vector<std::string>{"6", "7"}));
    ASSERT_EQ(m.overrides.size(), 5u);
    EXPECT_TRUE(m.overrides.at("ifOutOctets").ignore);
    // The MIB's form is found before the object's alone.
    const Override* in = findOverride(m.overrides, "if", "ifInOctets");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->name, "zeq_if_in_octets");
    EXPECT_EQ(in->help, "Bytes in");
    EXPECT_EQ(findOverride(m.overrides, "other", "ifInOctets"), nullptr);
    const Override* oper = findOverride(m.overrides, "if", "ifOperStatus");
    ASSERT_NE(oper, nullptr);
    EXPECT_EQ(oper->type, Override::Type::enumeration);
    EXPECT_EQ(oper->states, (std::vector<std::pair<std::string, std::string>>{
                                {"1", "up"}, {"2", "down"}, {"3", "testing"}}));
    const Override& load = m.overrides.at("env:load");
    EXPECT_EQ(load.type, Override::Type::gauge);
    EXPECT_TRUE(load.scaled);
    EXPECT_DOUBLE_EQ(load.scale, 0.01);
    const Override& status = m.overrides.at("env:status");
    ASSERT_EQ(status.extracts.size(), 1u);
    EXPECT_EQ(status.extracts[0].first, "temperature");
    ASSERT_EQ(status.extracts[0].second.size(), 2u);
    EXPECT_EQ(status.extracts[0].second[1].value, "$1");  // the first group unless said
}

TEST(ExporterConfig, FiltersOverridesAndClashesRefusedWhereWritten) {
    const std::string head =
        "modules:\n  m:\n    user: mrtg\n"
        "    tables:\n      - table: if-t\n        columns: [a, b]\n        labels: [d]\n";
    // head is 7 lines; the module's own keys follow at its level.
    const struct {
        const char* name;
        std::string text, error;
    } cases[] = {
        {"filters not a list", head + "        filters: {column: x}\n",
         "f.yml:8: modules.m.tables[0].filters: expected a list of column and values"},
        {"filter without values", head + "        filters:\n          - column: x\n",
         "f.yml:9: modules.m.tables[0].filters[0].values: missing"},
        {"filter with no value", head + "        filters:\n          - {column: x, values: []}\n",
         "f.yml:9: modules.m.tables[0].filters[0].values: expected a list of one or more texts"},
        {"filter's column with a colon",
         head + "        filters:\n          - {column: 'x:y', values: [1]}\n",
         "f.yml:9: modules.m.tables[0].filters[0].column: a name holds no blank, ':' or ','"},
        {"filter key misspelt", head + "        filters:\n          - {column: x, value: [1]}\n",
         "f.yml:9: modules.m.tables[0].filters[0].value: unknown key"},
        {"override of no object", head + "    overrides:\n      c: {ignore: true}\n",
         "f.yml:9: modules.m.overrides.c: no table column or scalar of this module is named so"},
        {"override of another MIB's object", head + "    overrides:\n      x:a: {ignore: true}\n",
         "f.yml:9: modules.m.overrides.x:a: no table column or scalar of this module is named so"},
        {"override name with a blank", head + "    overrides:\n      'a b': {ignore: true}\n",
         "f.yml:9: modules.m.overrides.a b: expected OBJECT or MIB:OBJECT"},
        {"ignore not a boolean", head + "    overrides:\n      a: {ignore: yes}\n",
         "f.yml:9: modules.m.overrides.a.ignore: expected true or false: yes"},
        {"unknown override key", head + "    overrides:\n      a: {rename: x}\n",
         "f.yml:9: modules.m.overrides.a.rename: unknown key"},
        {"name not a metric name", head + "    overrides:\n      a: {name: 9lives}\n",
         "f.yml:9: modules.m.overrides.a.name: not a metric name (letters, digits, '_' and ':', "
         "not a digit first, not __ first): 9lives"},
        {"name with a dash", head + "    overrides:\n      a: {name: in-octets}\n",
         "f.yml:9: modules.m.overrides.a.name: not a metric name (letters, digits, '_' and ':', "
         "not a digit first, not __ first): in-octets"},
        {"unknown type", head + "    overrides:\n      a: {type: histogram}\n",
         "f.yml:9: modules.m.overrides.a.type: expected counter, gauge, enum or info: histogram"},
        {"enum without states", head + "    overrides:\n      a: {type: enum}\n",
         "f.yml:9: modules.m.overrides.a.values: missing (type enum needs its states)"},
        {"states without enum", head + "    overrides:\n      a: {values: {1: up}}\n",
         "f.yml:9: modules.m.overrides.a.values: only for type: enum"},
        {"a state twice", head + "    overrides:\n      a: {type: enum, values: {1: up, 2: up}}\n",
         "f.yml:9: modules.m.overrides.a.values.2: state 'up' given twice"},
        {"scale of 0", head + "    overrides:\n      a: {scale: 0}\n",
         "f.yml:9: modules.m.overrides.a.scale: expected a number other than 0, as 0.001 or 8: 0"},
        {"scale not a number", head + "    overrides:\n      a: {scale: 8x}\n",
         "f.yml:9: modules.m.overrides.a.scale: expected a number other than 0, as 0.001 or 8: "
         "8x"},
        {"scale of a text", head + "    overrides:\n      a: {type: info, scale: 2}\n",
         "f.yml:9: modules.m.overrides.a.scale: a text has no value to scale"},
        {"regex that does not compile",
         head + "    overrides:\n      a:\n        regex_extracts:\n          t:\n"
                "            - regex: 'temp=(['\n",
         "f.yml:12: modules.m.overrides.a.regex_extracts.t[0].regex: not a regular expression: "
         "temp=(["},
        {"extract without regex",
         head + "    overrides:\n      a:\n        regex_extracts:\n          t:\n"
                "            - value: '$1'\n",
         "f.yml:12: modules.m.overrides.a.regex_extracts.t[0].regex: missing"},
        {"extract name with a dash",
         head + "    overrides:\n      a:\n        regex_extracts:\n          t-1:\n"
                "            - regex: 'x'\n",
         "f.yml:11: modules.m.overrides.a.regex_extracts.t-1: not a part of a metric name "
         "(letters, digits and '_')"},
        // Names that cannot clash: the exporter's own, and another object's.
        {"renamed to one of the exporter's own", head + "    overrides:\n      b: {name: zeq_up}\n",
         "f.yml:9: modules.m.overrides.b.name: series zeq_up is one of the exporter's own"},
        {"an object named as the exporter's own", head + "    scalars: [agent:info]\n",
         "f.yml:8: modules.m.scalars[0]: series zeq_agent_info is one of the exporter's own"},
        {"two counters, one named with _total",
         head + "    overrides:\n      a: {name: zeq_x_total, type: counter}\n"
                "      b: {name: zeq_x, type: counter}\n",
         "f.yml:10: modules.m.overrides.b.name: series zeq_x_total would also be that of if:a "
         "(modules.m.overrides.a.name)"},
        {"two objects renamed alike",
         head + "    overrides:\n      a: {name: zeq_x}\n      b: {name: zeq_x}\n",
         "f.yml:10: modules.m.overrides.b.name: series zeq_x would also be that of if:a "
         "(modules.m.overrides.a.name)"},
        {"renamed onto another object's own name",
         head + "    overrides:\n      a: {name: zeq_if_b}\n",
         "f.yml:6: modules.m.tables[0].columns[1]: series zeq_if_b would also be that of if:a "
         "(modules.m.overrides.a.name)"},
        {"an info beside a gauge named so", head + "    scalars: [if:a_info]\n",
         "f.yml:8: modules.m.scalars[0]: series zeq_if_a_info would also be that of if:a "
         "(modules.m.tables[0].columns[0])"},
        {"an extract onto another object",
         head + "    scalars: [if:a_t]\n    overrides:\n      a:\n        regex_extracts:\n"
                "          t:\n            - regex: 'x'\n",
         "f.yml:8: modules.m.scalars[0]: series zeq_if_a_t would also be that of if:a "
         "(modules.m.tables[0].columns[0])"},
        {"an enum's label taken by the row",
         "modules:\n  m:\n    user: mrtg\n    tables:\n      - table: if-t\n"
         "        columns: [a, d]\n        labels: [d]\n"
         "    overrides:\n      d: {type: enum, values: {1: x}}\n",
         "f.yml:9: modules.m.overrides.d.type: the state's label 'd' is taken by the row's "
         "labels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config config;
        std::string error;
        EXPECT_FALSE(parseConfig(c.text, "f.yml", config, error));
        EXPECT_EQ(error, c.error);
    }
}

// Two modules named in one probe: a series name both give must come from
// the same object shaped the same way; each way an override can shape it
// otherwise is a clash, and so is another object behind the name.
TEST(ExporterConfig, ModulesProbedTogetherMustAgreeOnEverySeries) {
    const struct {
        const char* name;
        const char* a;  // module a's scalars and overrides
        const char* b;
        bool clash;
    } cases[] = {
        {"one object, no override", "[env:x]", "[env:x]", false},
        {"one object, one override", "[env:x]\n    overrides:\n      x: {scale: 2}",
         "[env:x]\n    overrides:\n      env:x: {scale: 2}", false},
        {"different objects, different names", "[env:x]", "[env:y]", false},
        {"another scale", "[env:x]\n    overrides:\n      x: {scale: 2}",
         "[env:x]\n    overrides:\n      x: {scale: 3}", true},
        {"scaled in one only", "[env:x]\n    overrides:\n      x: {scale: 2}", "[env:x]", true},
        {"another help", "[env:x]\n    overrides:\n      x: {help: A}",
         "[env:x]\n    overrides:\n      x: {help: B}", true},
        {"typed in one only", "[env:x]\n    overrides:\n      x: {type: gauge}", "[env:x]", true},
        {"typed apart under names apart", "[env:x]\n    overrides:\n      x: {type: gauge}",
         "[env:x]\n    overrides:\n      x: {type: counter}", false},
        {"another state", "[env:x]\n    overrides:\n      x: {type: enum, values: {1: up}}",
         "[env:x]\n    overrides:\n      x: {type: enum, values: {1: on}}", true},
        {"another extract",
         "[env:x]\n    overrides:\n      x: {regex_extracts: {t: [{regex: 'a(1)'}]}}",
         "[env:x]\n    overrides:\n      x: {regex_extracts: {t: [{regex: 'b(1)'}]}}", true},
        {"an extract onto another object's name",
         "[env:x]\n    overrides:\n      x: {regex_extracts: {t: [{regex: 'a(1)'}]}}", "[env:x_t]",
         true},
        {"renamed onto another object", "[env:x]",
         "[env:y]\n    overrides:\n      y: {name: zeq_env_x}", true},
        {"ignored in one, renamed in the other onto it",
         "[env:x]\n    overrides:\n      x: {ignore: true}",
         "[env:y]\n    overrides:\n      y: {name: zeq_env_x}", false},
        {"a gauge and a counter of one name",
         "[env:x]\n    overrides:\n      x: {name: zeq_n_total, type: gauge}",
         "[env:y]\n    overrides:\n      y: {name: zeq_n, type: counter}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config config;
        std::string error;
        ASSERT_TRUE(parseConfig(std::string("modules:\n  a:\n    user: u\n    scalars: ") + c.a +
                                    "\n  b:\n    user: u\n    scalars: " + c.b + "\n",
                                "f.yml", config, error))
            << error;
        const Module* a = &config.modules.at("a");
        const Module* b = &config.modules.at("b");
        std::string why;
        EXPECT_EQ(modulesClash({a, b}, why), c.clash) << why;
        EXPECT_EQ(modulesClash({b, a}, why), c.clash) << why;
        if (c.clash) {
            EXPECT_EQ(why.rfind("modules 'b' and 'a' cannot be probed together", 0), 0u);
        }
        // A module alone, or named twice, never clashes with itself.
        EXPECT_FALSE(modulesClash({a}, why));
        EXPECT_FALSE(modulesClash({a, a}, why));
    }
}

namespace {

// The module of text (a modules: map with one module, m), read or failed.
Module moduleOf(const std::string& text) {
    Config c;
    std::string error;
    EXPECT_TRUE(parseConfig("modules:\n  m:\n    user: u\n" + text, "m.yml", c, error)) << error;
    return c.modules.count("m") ? c.modules.at("m") : Module{};
}

}  // namespace

// Rows are kept only when every filter holds; a row without a filter's
// column is left out, never let through.
TEST(ExporterSeries, FiltersKeepRowsWhereEveryOneHolds) {
    Module m = moduleOf(
        "    tables:\n      - table: if-ifTable\n        columns: [in]\n"
        "        filters:\n          - {column: admin, values: ['1']}\n"
        "          - {column: type, values: ['6', '7']}\n");
    ASSERT_EQ(m.tables.size(), 1u);
    Reply r;
    const struct {
        const char *key, *admin, *type;  // null: the row lacks that column
    } rows[] = {{"1", "1", "6"},     {"2", "2", "6"}, {"3", "1", "9"}, {"4", nullptr, "6"},
                {"5", "1", nullptr}, {"6", "1", "7"}, {"7", " 1", "7"}};
    for (const auto& row : rows) {
        r.add("if", "in", row.key, counter, "10");
        if (row.admin) r.add("if", "admin", row.key, integer, row.admin);
        if (row.type) r.add("if", "type", row.key, integer, row.type);
    }
    std::vector<Series> out;
    std::vector<std::string> problems;
    tableSeries(m.tables[0], r.done(), out, problems);
    EXPECT_EQ(render(out),
              "# HELP zeq_if_in_total ZEQ object if:in (counter)\n"
              "# TYPE zeq_if_in_total counter\n"
              "zeq_if_in_total{key=\"1\"} 10\n"
              "zeq_if_in_total{key=\"6\"} 10\n");
    EXPECT_TRUE(problems.empty());
}

// Every override on a variable, against what the agent's syntax alone gives.
TEST(ExporterSeries, OverridesShapeTheSeries) {
    const struct {
        const char* name;
        const char* override;  // the override of e:o, in flow form
        zeqSyntax_t syntax;
        const char* value;
        std::vector<std::string> lines;  // the sample lines
        const char* problem;             // "" when none
    } cases[] = {
        {"none", "{help: h}", counter, "5", {"zeq_e_o_total 5"}, ""},
        {"ignored", "{ignore: true}", counter, "5", {}, ""},
        {"ignored no", "{ignore: false}", gauge, "5", {"zeq_e_o 5"}, ""},
        {"renamed counter", "{name: e_bytes}", counter, "5", {"e_bytes_total 5"}, ""},
        {"renamed with _total", "{name: e_bytes_total}", counter, "5", {"e_bytes_total 5"}, ""},
        {"counter as gauge", "{type: gauge}", counter, "5", {"zeq_e_o 5"}, ""},
        {"gauge as counter", "{type: counter}", gauge, "7", {"zeq_e_o_total 7"}, ""},
        {"negative gauge as counter",
         "{type: counter}",
         gauge,
         "-7",
         {},
         "e:o: '-7' is no counter value; left out"},
        {"text as gauge", "{type: gauge}", displayString, "21.5", {"zeq_e_o 21.5"}, ""},
        {"text as gauge, no number",
         "{type: gauge}",
         displayString,
         "warm",
         {},
         "e:o: 'warm' is no displayString value; left out"},
        {"number as info", "{type: info}", gauge, "3", {"zeq_e_o_info{value=\"3\"} 1"}, ""},
        {"scaled gauge", "{scale: 0.01}", gauge, "250", {"zeq_e_o 2.5"}, ""},
        {"scaled counter", "{scale: 8}", counter, "3", {"zeq_e_o_total 24"}, ""},
        {"scaled negative", "{scale: -2}", integer, "3", {"zeq_e_o -6"}, ""},
        {"enum",
         "{type: enum, values: {1: up, 2: down, 3: testing}}",
         integer,
         "2",
         {"zeq_e_o{o=\"up\"} 0", "zeq_e_o{o=\"down\"} 1", "zeq_e_o{o=\"testing\"} 0"},
         ""},
        {"enum of texts",
         "{type: enum, values: {on: 1, off: 0}}",
         displayString,
         "off",
         {"zeq_e_o{o=\"1\"} 0", "zeq_e_o{o=\"0\"} 1"},
         ""},
        {"enum, unknown state",
         "{type: enum, values: {1: up, 2: down}}",
         integer,
         "9",
         {"zeq_e_o{o=\"up\"} 0", "zeq_e_o{o=\"down\"} 0"},
         "e:o: '9' is none of its enum's values"},
        {"help", "{help: 'Fan \"A\"'}", gauge, "1", {"zeq_e_o 1"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Module mod = moduleOf(std::string("    scalars: [e:o]\n    overrides:\n      o: ") +
                              c.override + "\n");
        if (mod.scalars.size() != 1u) {
            ADD_FAILURE() << "not read";
            continue;
        }
        Reply r;
        r.add("e", "o", "", c.syntax, c.value);
        std::vector<Series> out;
        std::vector<std::string> problems;
        scalarSeries(mod.scalars, r.done(), out, problems, &mod.overrides);
        std::vector<std::string> got;
        for (const Series& s : out) {
            std::string line = s.family;
            if (!s.labels.empty()) {
                line += "{";
                for (size_t i = 0; i < s.labels.size(); ++i)
                    line += (i ? "," : "") + s.labels[i].first + "=\"" + s.labels[i].second + "\"";
                line += "}";
            }
            got.push_back(line + " " + s.value);
        }
        EXPECT_EQ(got, c.lines);
        EXPECT_EQ(problems.empty() ? "" : problems[0], c.problem);
        if (std::string(c.name) == "help") {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].help, "Fan \"A\"");
        }
    }
}

// regex_extracts: the first regex whose value reads as a number gives the
// series; a text no regex matches gives none and no note. The object's own
// series stays.
TEST(ExporterSeries, RegexExtractsTakeTheFirstNumber) {
    Module m = moduleOf(
        "    scalars: [env:status]\n    overrides:\n      env:status:\n"
        "        regex_extracts:\n          temperature:\n"
        "            - regex: 'temp=([0-9.]+)C'\n              value: '$1'\n"
        "            - regex: 'T(x|[0-9]+)'\n"
        "            - regex: 'hot'\n              value: '99'\n"
        "          fan:\n            - regex: 'fan ([0-9]+)/([0-9]+)'\n              value: "
        "'$2'\n");
    const struct {
        const char *text, *temperature, *fan;  // null: no such series
    } cases[] = {
        {"ok temp=21.5C fan 3/4", "21.5", "4"},
        {"temp=..C Tx T40", nullptr, nullptr},  // '..' and 'x' are no numbers; T40 is not first
        {"T40 hot", "40", nullptr},
        {"temp=..C T40", "40", nullptr},  // the first regex matches, but with no number
        {"hot", "99", nullptr},
        {"nothing here", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Reply r;
        r.add("env", "status", "", displayString, c.text);
        std::vector<Series> out;
        std::vector<std::string> problems;
        scalarSeries(m.scalars, r.done(), out, problems, &m.overrides);
        std::map<std::string, std::string> got;
        for (const Series& s : out) got[s.family] = s.value;
        std::map<std::string, std::string> want = {{"zeq_env_status_info", "1"}};
        if (c.temperature) want["zeq_env_status_temperature"] = c.temperature;
        if (c.fan) want["zeq_env_status_fan"] = c.fan;
        EXPECT_EQ(got, want);
        EXPECT_TRUE(problems.empty());
    }
}

TEST(ExporterConfig, LookupsReadAndRefused) {
    const std::string head =
        "modules:\n  m:\n    user: mrtg\n"
        "    tables:\n      - table: if-t\n        columns: [a]\n        labels: [d]\n";
    Config ok;
    std::string error;
    ASSERT_TRUE(parseConfig(head +
                                "        lookups:\n"
                                "          - {table: if-ifXTable, column: ifAlias, label: alias}\n"
                                "          - {table: if-ifXTable, column: ifName}\n"
                                "        lookup_cache: 10m\n",
                            "f.yml", ok, error))
        << error;
    const TableSpec& t = ok.modules.at("m").tables[0];
    ASSERT_EQ(t.lookups.size(), 2u);
    EXPECT_EQ(t.lookups[0].mib, "if");
    EXPECT_EQ(t.lookups[0].table, "ifXTable");
    EXPECT_EQ(t.lookups[0].column, "ifAlias");
    EXPECT_EQ(t.lookups[0].label, "alias");
    EXPECT_EQ(t.lookups[1].label, "ifName");  // the column's name unless given
    EXPECT_EQ(t.lookupCacheMs, 600000);
    const struct {
        const char* name;
        std::string text, error;
    } cases[] = {
        {"not a list", head + "        lookups: {table: if-x}\n",
         "f.yml:8: modules.m.tables[0].lookups: expected a list of table, column and label"},
        {"no column", head + "        lookups:\n          - {table: if-x}\n",
         "f.yml:9: modules.m.tables[0].lookups[0].column: missing"},
        {"table without MIB", head + "        lookups:\n          - {table: x, column: c}\n",
         "f.yml:9: modules.m.tables[0].lookups[0].table: expected MIB-TABLE, as if-ifXTable: x"},
        {"label of the row's own",
         head + "        lookups:\n          - {table: if-x, column: c, label: d}\n",
         "f.yml:9: modules.m.tables[0].lookups[0].label: label 'd' is taken (by key, value or "
         "another column)"},
        {"column named as the key",
         head + "        lookups:\n          - {table: if-x, column: key}\n",
         "f.yml:9: modules.m.tables[0].lookups[0].label: label 'key' is taken (by key, value or "
         "another column)"},
        {"two lookups, one label",
         head + "        lookups:\n          - {table: if-x, column: c, label: l}\n"
                "          - {table: if-y, column: e, label: l}\n",
         "f.yml:10: modules.m.tables[0].lookups[1].label: label 'l' is taken (by key, value or "
         "another column)"},
        {"reserved label",
         head + "        lookups:\n          - {table: if-x, column: c, label: __x}\n",
         "f.yml:9: modules.m.tables[0].lookups[0].label: label names starting with __ are "
         "Prometheus's own"},
        {"cache without lookups", head + "        lookup_cache: 10m\n",
         "f.yml:8: modules.m.tables[0].lookup_cache: only with lookups"},
        {"cache not a duration",
         head +
             "        lookups:\n          - {table: if-x, column: c}\n        lookup_cache: 10\n",
         "f.yml:10: modules.m.tables[0].lookup_cache: expected a duration such as 10m or 30s: 10"},
        {"an enum's label taken by a lookup",
         head + "        lookups:\n          - {table: if-x, column: a}\n"
                "    overrides:\n      a: {type: enum, values: {1: x}}\n",
         "f.yml:11: modules.m.overrides.a.type: the state's label 'a' is taken by the row's "
         "labels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config config;
        EXPECT_FALSE(parseConfig(c.text, "f.yml", config, error));
        EXPECT_EQ(error, c.error);
    }
}

// A row's key found in a lookup gives it the label; one not found gives no
// label at all, not an empty one.
TEST(ExporterSeries, LookupsJoinByRowKey) {
    TableSpec t{"if", "ifTable", {"in"}, {}, {}, {{"if", "ifXTable", "ifAlias", "alias"}}, 0};
    Reply r;
    r.add("if", "in", "1", counter, "10");
    r.add("if", "in", "2", counter, "20");
    r.add("if", "in", "3", counter, "30");
    LookupCache::Values alias = {{"1", "uplink"}, {"3", ""}, {"9", "gone"}};
    std::vector<std::string> problems;
    TableRows rows(t, problems);
    for (const zeqVariable_t* v = r.done().varList; v; v = v->next) rows.add(*v);
    rows.setLookups({&alias});
    std::vector<Series> out;
    rows.series(out);
    EXPECT_EQ(render(out),
              "# HELP zeq_if_in_total ZEQ object if:in (counter)\n"
              "# TYPE zeq_if_in_total counter\n"
              "zeq_if_in_total{key=\"1\",alias=\"uplink\"} 10\n"
              "zeq_if_in_total{key=\"2\"} 20\n"
              "zeq_if_in_total{key=\"3\",alias=\"\"} 30\n");
}

// Looked-up labels are used for their cache time and no longer, and are
// dropped when the agent's uptime goes backwards (it restarted).
TEST(ExporterSessions, LookupCacheTimeAndAgentRestart) {
    LookupCache c;
    c.sawUptime(100);
    c.put("if-x:c", 1000, {{"1", "a"}});
    ASSERT_NE(c.fresh("if-x:c", 1000, 500), nullptr);
    EXPECT_EQ(c.fresh("if-x:c", 1000, 500)->at("1"), "a");
    EXPECT_NE(c.fresh("if-x:c", 1499, 500), nullptr);
    EXPECT_EQ(c.fresh("if-x:c", 1500, 500), nullptr);  // its time is up
    EXPECT_EQ(c.fresh("if-y:c", 1000, 500), nullptr);
    c.sawUptime(100);  // the same second again
    c.sawUptime(-1);   // an uptime that did not read
    EXPECT_NE(c.fresh("if-x:c", 1200, 500), nullptr);
    c.sawUptime(5);
    EXPECT_EQ(c.fresh("if-x:c", 1200, 500), nullptr);
    EXPECT_TRUE(c.empty());
    // From the new start on, the same rule again.
    c.put("if-x:c", 2000, {{"1", "b"}});
    c.sawUptime(6);
    EXPECT_NE(c.fresh("if-x:c", 2000, 500), nullptr);

    const struct {
        const char* text;
        long long seconds;
    } uptimes[] = {
        {"0 days, 00:00:07", 7},   {"1 day, 01:02:03", 90123}, {"12 days, 23:59:59", 1123199},
        {"1 days, 24:00:00", -1},  {"1 day 01:02:03", -1},     {"-1 days, 00:00:01", -1},
        {"1 weeks, 00:00:01", -1}, {"1 day, 01:02:03x", -1},   {"", -1},
    };
    for (const auto& u : uptimes) {
        SCOPED_TRACE(u.text);
        EXPECT_EQ(uptimeSeconds(u.text), u.seconds);
    }
}

TEST(ExporterConfig, AuthsReadAndRefused) {
    const std::string modules = "modules:\n  m:\n    user: mrtg\n";
    Config ok;
    std::string error;
    ASSERT_TRUE(
        parseConfig("auths:\n  site-b:\n    credentials: /var/lib/b\n    user: monitor\n"
                    "  lab.2:\n    credentials: lab\n" +
                        modules,
                    "f.yml", ok, error))
        << error;
    ASSERT_EQ(ok.auths.size(), 2u);
    EXPECT_EQ(ok.auths.at("site-b").credentials, "/var/lib/b");
    EXPECT_EQ(ok.auths.at("site-b").user, "monitor");
    EXPECT_EQ(ok.auths.at("lab.2").user, "");  // each module's own
    const struct {
        const char* name;
        std::string text, error;
    } cases[] = {
        {"not a map", "auths: [a]\n" + modules,
         "f.yml:1: auths: expected credentials by name, as site-b: {credentials: DIR}"},
        {"no folder", "auths:\n  b:\n    user: x\n" + modules,
         "f.yml:3: auths.b.credentials: missing"},
        {"empty folder", "auths:\n  b:\n    credentials: ''\n" + modules,
         "f.yml:3: auths.b.credentials: an empty folder name"},
        {"user too long",
         "auths:\n  b:\n    credentials: b\n    user: abcdefghijklmnop\n" + modules,
         "f.yml:4: auths.b.user: a user name of 1 to 15 characters"},
        {"name with a slash", "auths:\n  a/b:\n    credentials: b\n" + modules,
         "f.yml:2: auths.a/b: a name of 1 to 64 letters, digits, '_', '.' or '-'"},
        {"named default", "auths:\n  default:\n    credentials: b\n" + modules,
         "f.yml:2: auths.default: the name of the credentials without auth="},
        {"misspelt key", "auths:\n  b:\n    credential: b\n" + modules,
         "f.yml:3: auths.b.credential: unknown key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config config;
        EXPECT_FALSE(parseConfig(c.text, "f.yml", config, error));
        EXPECT_EQ(error, c.error);
    }
}

// Several files (or a glob): modules and auths from all, each folder taken
// from its own file; a name defined twice names both places.
TEST(ExporterConfig, SeveralFilesAndGlobs) {
    testutil::TempDir d;
    ASSERT_EQ(mkdir(d.file("conf.d").c_str(), 0700), 0);
    testutil::writeFile(d.file("main.yml"), "credentials: creds\nmodules:\n  a:\n    user: u\n");
    testutil::writeFile(d.file("conf.d/20-b.yml"), "modules:\n  b:\n    user: u\n");
    testutil::writeFile(d.file("conf.d/10-auths.yml"), "auths:\n  site:\n    credentials: site\n");
    Config c;
    std::string error;
    ASSERT_TRUE(loadConfigs({d.file("main.yml"), d.file("conf.d/*.yml")}, false, c, error))
        << error;
    EXPECT_EQ(c.modules.size(), 2u);
    EXPECT_EQ(c.credentialsFolder, d.path());
    ASSERT_EQ(c.auths.count("site"), 1u);
    EXPECT_EQ(c.auths.at("site").credentials, "site");

    testutil::writeFile(d.file("dup.yml"), "# again\nmodules:\n  b:\n    user: v\n");
    testutil::writeFile(d.file("dupauth.yml"), "auths:\n  site:\n    credentials: x\n");
    testutil::writeFile(d.file("creds2.yml"), "credentials: other\n");
    testutil::writeFile(d.file("nomodules.yml"), "auths:\n  x:\n    credentials: x\n");
    const struct {
        const char* name;
        std::vector<std::string> files;
        std::string error;
    } cases[] = {
        {"module twice",
         {d.file("conf.d/*.yml"), d.file("dup.yml")},
         d.file("dup.yml") + ":3: modules.b: defined twice (first at " + d.file("conf.d/20-b.yml") +
             ":2)"},
        {"auth twice",
         {d.file("conf.d/*.yml"), d.file("dupauth.yml")},
         d.file("dupauth.yml") + ":2: auths.site: defined twice (first at " +
             d.file("conf.d/10-auths.yml") + ":2)"},
        {"credentials twice",
         {d.file("main.yml"), d.file("creds2.yml")},
         d.file("creds2.yml") + ": credentials: given again (first in " + d.file("main.yml") + ")"},
        {"glob matching nothing",
         {d.file("main.yml"), d.file("none/*.yml")},
         d.file("none/*.yml") + ": no file matches"},
        {"no modules anywhere",
         {d.file("nomodules.yml"), d.file("creds2.yml")},
         d.file("nomodules.yml") + ":1: modules: missing in every file"},
        {"a file alone still needs modules",
         {d.file("nomodules.yml")},
         d.file("nomodules.yml") + ":1: modules: missing"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Config config;
        EXPECT_FALSE(loadConfigs(k.files, false, config, error));
        EXPECT_EQ(error, k.error);
    }
}

TEST(ExporterConfig, EnvironmentVariablesExpanded) {
    setenv("VZ_TEST_USER", "monitor", 1);
    setenv("VZ_TEST_EMPTY", "", 1);
    unsetenv("VZ_TEST_UNSET");
    const struct {
        const char *text, *out, *error;  // out null: fails with error
    } cases[] = {
        {"user: ${VZ_TEST_USER}\n", "user: monitor\n", nullptr},
        {"a: x${VZ_TEST_EMPTY}y ${VZ_TEST_USER}${VZ_TEST_USER}\n", "a: xy monitormonitor\n",
         nullptr},
        // Not a variable's form: left as written.
        {"a: $VZ_TEST_USER ${} ${1A} ${A-B} $ ${VZ_TEST_USER\n",
         "a: $VZ_TEST_USER ${} ${1A} ${A-B} $ ${VZ_TEST_USER\n", nullptr},
        {"a: 1\nb: ${VZ_TEST_UNSET}\n", nullptr, "f.yml:2: ${VZ_TEST_UNSET}: not set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out, error;
        bool ok = expandEnvironment(c.text, "f.yml", out, error);
        EXPECT_EQ(ok, c.out != nullptr);
        EXPECT_EQ(out, c.out ? c.out : "");
        EXPECT_EQ(error, c.error ? c.error : "");
    }
    // Only with the flag.
    testutil::TempDir d;
    testutil::writeFile(d.file("x.yml"), "modules:\n  m:\n    user: ${VZ_TEST_USER}\n");
    Config c;
    std::string error;
    ASSERT_TRUE(loadConfigs({d.file("x.yml")}, true, c, error)) << error;
    EXPECT_EQ(c.modules.at("m").user, "monitor");
    ASSERT_TRUE(loadConfigs({d.file("x.yml")}, false, c, error)) << error;
    EXPECT_EQ(c.modules.at("m").user, "${VZ_TEST_USER}");
}

// A recent probe's link asks the same probe again, with its story: every
// value percent-encoded (a target or module holding '&' or '#' must not end
// the argument), the auth kept so that the same credentials are used.
TEST(ExporterRecentProbes, DebugLinkAsksTheSameProbe) {
    const struct {
        const char* name;
        RecentProbe probe;
        const char* path;
    } cases[] = {
        {"plain",
         {"", "agent7:5270", "if", "", true, 0.1, ""},
         "/probe?target=agent7%3A5270&module=if&debug=true"},
        {"IPv6 and two modules",
         {"", "[2001:db8::1]:5270", "if,env", "", true, 0.1, ""},
         "/probe?target=%5B2001%3Adb8%3A%3A1%5D%3A5270&module=if%2Cenv&debug=true"},
        {"an auth",
         {"", "agent7", "if", "site b", false, 0.1, "x"},
         "/probe?target=agent7&module=if&auth=site%20b&debug=true"},
        {"characters that end an argument",
         {"", "a&b#c", "m=1", "", false, 0, ""},
         "/probe?target=a%26b%23c&module=m%3D1&debug=true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(debugPath(c.probe), c.path);
    }
    // Newest first, and no more than it keeps.
    RecentProbes recent(2);
    for (const char* t : {"a:1", "b:1", "c:1"}) recent.add({"", t, "if", "", true, 0, ""});
    std::vector<RecentProbe> kept = recent.newestFirst();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].target, "c:1");
    EXPECT_EQ(kept[1].target, "b:1");
    EXPECT_EQ(kept[0].when.size(), strlen("2026-12-13 11:20:26"));
}
