// check_zeq, the monitoring-plugin program: its ranges and command line
// alone, then the real program against the agent stand-in (thresholds,
// failures, --rate across runs) and against a TLS server of the test's own
// for an error status.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "check_zeq/check_zeq.h"
#include "internal/util.h"
#include "testutil.h"
#include "tls_server.h"

using namespace checkzeq;
using testutil::Agent;
using testutil::TempDir;

namespace {

// ---- Ranges and the command line, in the library -----------------------------

TEST(CheckZeqRange, FormsAlertWhereTheGuidelinesSay) {
    // Each case pairs a range with a value and whether rangeAlerts reports it. For example, "10"
    // means 0 to 10 with both ends inside, so -0.001 and 10.001 alert while 0 and 10 do not.
    // "@10:20" turns this around, so 10 and 20 alert and 9.9 does not. Values are long double so
    // that 1e30 and the small fractional steps at the edges can be written directly.
    struct Case {
        const char* range;
        long double value;
        bool alerts;
    } cases[] = {
        {"10", 0, false},         {"10", 10, false},       {"10", -0.001L, true},
        {"10", 10.001L, true},    {"10:", 10, false},      {"10:", 9.99L, true},
        {"10:", 1e30L, false},    {"~:10", -1e30L, false}, {"~:10", 10, false},
        {"~:10", 10.5L, true},    {"10:20", 10, false},    {"10:20", 20, false},
        {"10:20", 9, true},       {"10:20", 21, true},     {"@10:20", 10, true},
        {"@10:20", 20, true},     {"@10:20", 9.9L, false}, {"@10:20", 20.1L, false},
        {"-5:-1", -5, false},     {"-5:-1", -0.5L, true},  {":5", 0, false},
        {":5", -1, true},         {"@~:0", -3, true},      {"@~:0", 0.1L, false},
        {"0.5:1.5", 1.5L, false}, {".5", 0.5L, false},     {"+3", 3.5L, true},
        {"", 1e30L, false},
    };
    for (const Case& c : cases) {
        // The trace names the range and the value, so a failing case in the loop can be told apart
        // from the others.
        SCOPED_TRACE(std::string(c.range) + " value " +
                     std::to_string(static_cast<double>(c.value)));
        Range r;
        std::string why;
        // ASSERT stops the whole test at the first range that fails to parse, so rangeAlerts is
        // never called on a Range that was not filled. The stream prints the parser's reason.
        ASSERT_TRUE(parseRange(c.range, &r, &why)) << why;
        EXPECT_EQ(rangeAlerts(r, c.value), c.alerts);
    }
}

// Each bad range must fail with exactly this reason text. The reason names the part that failed:
// everything after the first colon counts as the end, so "10:20:30" reports end '20:30'.
// Exponents, a leading space, and a lone "~", "-" or "." are all rejected.
TEST(CheckZeqRange, ThoseThatDoNotReadSayWhy) {
    struct Case {
        const char* range;
        const char* why;
    } cases[] = {
        {"20:10", "start 20 above end 10"},
        {"@", "no end"},
        {"abc", "end 'abc' is no number"},
        {"x:10", "start 'x' is no number"},
        {"10:x", "end 'x' is no number"},
        {"1e3", "end '1e3' is no number"},
        {"10:20:30", "end '20:30' is no number"},
        {"~", "end '~' is no number"},
        {"10:~", "end '~' is no number"},
        {"1.2.3", "end '1.2.3' is no number"},
        {" 5", "end ' 5' is no number"},
        {"-", "end '-' is no number"},
        {".", "end '.' is no number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        Range r;
        std::string why;
        EXPECT_FALSE(parseRange(c.range, &r, &why));
        // The reason is compared as whole text, so changing the parser's wording breaks these
        // cases.
        EXPECT_EQ(why, c.why);
    }
}

// Builds an argv like the one main receives: the program name first, then the words, then a null
// pointer. The argv entries point into the strings in words, so an Args must stay where it is and
// its words must not change once it is built.
struct Args {
    std::vector<std::string> words;
    std::vector<char*> argv;
    explicit Args(std::vector<std::string> w) : words(std::move(w)) {
        words.insert(words.begin(), "check_zeq");
        // data() gives non-const char* here, which matches the argv type that parseArgs takes.
        for (auto& s : words) argv.push_back(s.data());
        argv.push_back(nullptr);
    }
};

// Every malformed command line must make parseArgs return kUnknown with a single-line problem. In
// the last case the newline inside "-x\ny" shows up as a space in the problem, which keeps the
// message on one line.
TEST(CheckZeqArgs, BadCommandLinesAreUnknownWithOneLine) {
    // "core:" followed by 128 'v's is 133 characters, longer than the parser accepts as a variable
    // specification.
    const std::string longVar = "core:" + std::string(128, 'v');
    struct Case {
        std::vector<std::string> args;
        std::string problem;
    } cases[] = {
        {{"-u", "u", "-o", "core:a"}, "no agent given (-H HOST[:PORT])"},
        {{"-H", "agent7:70000", "-u", "u", "-o", "core:a"}, "bad port in agent7:70000"},
        {{"-H", "[::1", "-u", "u", "-o", "core:a"}, "missing ']' in [::1"},
        {{"-H", "fe80::1", "-u", "u", "-o", "core:a"},
         "IPv6 address without brackets (write [ADDRESS]:PORT) in fe80::1"},
        {{"-H", "h", "-o", "core:a"}, "no user given (-u USER)"},
        {{"-H", "h", "-u", "u"}, "no variable given (-o VARIABLE)"},
        {{"-H", "h", "-u", "u", "-o", longVar}, "variable specification too long: " + longVar},
        {{"-H", "h", "-u", "u", "-o", "justaword"},
         "variable 'justaword' is not mib:var or mib-table:var,instance"},
        {{"-H", "h", "-u", "u", "-o", "if-ifTable:ifInOctets"},
         "Must have instances if tabular data: if-ifTable:ifInOctets"},
        {{"-H", "h", "-u", "u", "-o", "if-ifTable:ifInOctets,*"},
         "the instance * selects every row of the table, not one: if-ifTable:ifInOctets,*"},
        {{"-H", "h", "-u", "u", "-o", "core:a", "-w", "20:10"},
         "-w range '20:10' for core:a does not read: start 20 above end 10"},
        {{"-H", "h", "-u", "u", "-o", "core:a", "-o", "core:b", "-c", "1,x"},
         "-c range 'x' for core:b does not read: end 'x' is no number"},
        {{"-H", "h", "-u", "u", "-o", "core:a", "-o", "core:b", "-w", "1,2,3"},
         "-w gives 3 items for 2 variables"},
        {{"-H", "h", "-u", "u", "-o", "core:a", "-o", "core:b", "-l", "one"},
         "-l gives 1 label for 2 variables"},
        {{"-H", "h", "-u", "u", "-o", "core:a", "-t", "0"},
         "-t needs a whole number of seconds from 1 to 86400, not '0'"},
        {{"-H", "h", "-u", "u", "-o", "core:a", "-t", "2s"},
         "-t needs a whole number of seconds from 1 to 86400, not '2s'"},
        {{"-H", "h", "-u", "u", "-o", "core:a", "--bogus"},
         "unknown option '--bogus' (see check_zeq --help)"},
        {{"-H", "h", "-u", "u", "-o", "core:a", "-x"},
         "unknown option '-x' (see check_zeq --help)"},
        {{"-H", "h", "-u", "u", "-o", "core:a", "-hx"},
         "unknown option '-hx' (see check_zeq --help)"},
        {{"-H", "h", "-u", "u", "core:a"}, "unexpected argument 'core:a' (see check_zeq --help)"},
        {{"-H", "h", "-u", "u", "-o", "core:a", "-w"}, "-w needs a value"},
        {{"-H", "h", "-u", "u", "-o", "core:a", "--rate=yes"}, "--rate takes no value"},
        {{"-H", "h", "-u", "u", "-o", "core:a", "--rate"}, "--rate needs --state-dir DIR"},
        {{"-H", "h", "-u", "u", "-o", "core:a", "--state-dir", "/tmp"},
         "--state-dir is for --rate"},
        {{"-H", "h", "-u", "u", "-o", "core:a", "-s", "up", "-r", "up"}, "give -s or -r, not both"},
        {{"-H", "h", "-u", "u", "-o", "core:a", "-r", "(up"},
         "-r '(up' does not read: Unmatched ( or \\("},
        {{"-H", "h\nx", "-u", "u", "-o", "core:a", "-x\ny"},
         "unknown option '-x y' (see check_zeq --help)"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& w : c.args) joined += w + " ";
        SCOPED_TRACE(joined);
        // A fresh Args and a fresh Options for each case, so no case sees what an earlier one
        // parsed.
        Args a(c.args);
        Options o;
        std::string problem;
        // stdout is passed as parseArgs' output stream. Only the return code and the problem text
        // are checked.
        EXPECT_EQ(parseArgs(static_cast<int>(a.words.size()), a.argv.data(), &o, stdout, &problem),
                  kUnknown);
        EXPECT_EQ(problem, c.problem);
    }
}

// A single -w item applies to every variable, while comma lists are matched to the -o variables in
// order. Here "--critical=@1:2," has two items: the first sets an inside range for vars[0], and
// the empty second item leaves vars[1] without a critical range. "-t5" shows that a short option
// can carry its value attached.
TEST(CheckZeqArgs, OneItemServesEveryVariableAndListsGoInOrder) {
    Args a({"-H", "[::1]:6000", "-u", "mrtg", "-o", "if-ifTable:ifInOctets,eth0:1-2", "--object",
            "core:a,ignored", "-w", "5", "--critical=@1:2,", "-l", "in,a b", "-t5"});
    Options o;
    std::string problem;
    // -1 is the return that lets the run go on, as opposed to kUnknown. On failure the problem
    // text is printed.
    ASSERT_EQ(parseArgs(static_cast<int>(a.words.size()), a.argv.data(), &o, stdout, &problem), -1)
        << problem;
    // The brackets around the IPv6 address are removed from the host, and the port comes after
    // them.
    EXPECT_STREQ(o.target.host, "::1");
    EXPECT_EQ(o.target.port, 6000);
    EXPECT_EQ(o.timeoutSec, 5);
    ASSERT_EQ(o.vars.size(), 2u);
    // The instance is what follows the last comma, ':' and '-' included;
    // a scalar's instance is not part of its name.
    EXPECT_EQ(o.vars[0].name, "if:ifInOctets,eth0:1-2");
    EXPECT_EQ(o.vars[1].name, "core:a");
    EXPECT_EQ(o.vars[0].label, "in");
    EXPECT_EQ(o.vars[1].label, "a b");
    EXPECT_EQ(o.vars[0].warn.text, "5");
    EXPECT_EQ(o.vars[1].warn.text, "5");
    EXPECT_TRUE(o.vars[0].crit.set);
    EXPECT_TRUE(o.vars[0].crit.inside);
    EXPECT_FALSE(o.vars[1].crit.set);
}

TEST(CheckZeqState, FileNamesAreSafeShortAndDistinct) {
    EXPECT_EQ(stateFileName("127.0.0.1:5270 core:a"), "127.0.0.1%3A5270%20core%3Aa");
    EXPECT_EQ(stateFileName("../x/y"), "%2E.%2Fx%2Fy");
    std::string longKey = "h:1 if:ifDescr," + std::string(300, 'k');
    std::string a = stateFileName(longKey + "a"), b = stateFileName(longKey + "b");
    EXPECT_LE(a.size(), 200u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find('/'), std::string::npos);
}

TEST(CheckZeqReport, LabelsAndTextsKeepTheLineReadable) {
    // A label goes in single quotes, and a quote inside it is doubled.
    EXPECT_EQ(perfLabel("it's"), "'it''s'");
    EXPECT_EQ(perfLabel("a=b"), "'a=b'");
    // oneLine turns '|' into '/' and newline or tab into a space. In the plugin output '|' starts
    // the performance data, and only the first line counts as the status line.
    EXPECT_EQ(oneLine("a|b\nc\td"), "a/b c d");
}

// ---- The program against the agent stand-in ----------------------------------

struct Outcome {
    // Stays -1 unless check fills it with the program's exit status.
    int status = -1;
    std::string line;  // the first line of standard output
    // Counts the newline characters in standard output. Each run is expected to print exactly one
    // line.
    int lines = 0;
    std::string err;
    // Wall-clock length of the run, which the timeout test checks.
    double seconds = 0;
};

// The lab folder of tls_server.h (the working directory of this program)
// holds the CA, the agent's certificate and this site's key.
std::string labDir() {
    // labFile("") yields the folder itself. Callers append file names directly to it, as in
    // labDir() + "untrusted-agent-cert.pem".
    return tlstest::labFile("");
}

// Runs the built program with the given arguments, then adds --credentials pointing at the lab
// folder, with empty standard input. timeoutSec limits how long testutil::run waits for it.
Outcome check(std::vector<std::string> args, int timeoutSec = 30) {
    args.insert(args.begin(), CHECK_ZEQ_BIN);
    args.push_back("--credentials");
    args.push_back(labDir());
    testutil::RunResult r = testutil::run(args, "", timeoutSec);
    Outcome o;
    o.status = r.status;
    o.err = r.err;
    o.seconds = r.seconds;
    // If there is no newline, nl is npos and substr takes the whole output as the line.
    size_t nl = r.out.find('\n');
    o.line = r.out.substr(0, nl);
    for (char c : r.out) o.lines += c == '\n';
    return o;
}

// The agent's data, one variable per line in the form name, type, value. It covers a negative
// integer, the largest 64-bit counter, a float written with an exponent, texts, one of them
// holding '|', a gauge whose value is no number, and a table row.
const char kValues[] =
    "core:a counter 15\n"
    "core:neg integer -5\n"
    "core:big counter 18446744073709551615\n"
    "env:temp floatingPoint 41.5\n"
    "env:tiny floatingPoint 2.5e-3\n"
    "env:state displayString up\n"
    "env:pipe displayString a|b\n"
    "env:junk gauge n/a\n"
    "if:ifInOctets,3 counter 1845123\n";

// Each test gets its own agent serving kValues, started over TLS from the lab folder.
class CheckZeqAgent : public ::testing::Test {
protected:
    void SetUp() override {
        // The client TLS setup must be ready before any run. An ASSERT in SetUp skips the test
        // body.
        ASSERT_TRUE(tlstest::ClientTls::ready);
        ASSERT_TRUE(agent.start(labDir(), kValues));
    }
    Agent agent;
};

// Each case runs the program against the agent as user mrtg and checks the exit status (0 OK, 1
// WARNING, 2 CRITICAL, 3 UNKNOWN) and the single output line. Performance data reads
// label=value[unit];warn;crit;; and counters carry the unit c. For example, core:a=15 with -w
// 14.99 is outside 0..14.99 and gives 1. For core:big, 18446744073709551615 and ...614 round to
// the same double, so only an exact integer comparison yields CRITICAL there. With -c ",,~:-6" the
// first two variables get no critical range, and -5 above -6 makes the third CRITICAL.
TEST_F(CheckZeqAgent, ThresholdTable) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string line;
    } cases[] = {
        // The issue's own example: a table row's counter.
        {{"-o", "if-ifTable:ifInOctets,3", "-w", "10", "-c", "20"},
         2,
         "ZEQ CRITICAL - if:ifInOctets,3=1845123 | 'if:ifInOctets,3'=1845123c;10;20;;"},
        {{"-o", "if-ifTable:ifInOctets,3", "-w", "2000000"},
         0,
         "ZEQ OK - if:ifInOctets,3=1845123 | 'if:ifInOctets,3'=1845123c;2000000;;;"},
        // No threshold: OK with the value.
        {{"-o", "core:a"}, 0, "ZEQ OK - core:a=15 | 'core:a'=15c;;;;"},
        // 10 means 0..10, ends included.
        {{"-o", "core:a", "-w", "15"}, 0, "ZEQ OK - core:a=15 | 'core:a'=15c;15;;;"},
        {{"-o", "core:a", "-w", "14.99"}, 1, "ZEQ WARNING - core:a=15 | 'core:a'=15c;14.99;;;"},
        {{"-o", "core:neg", "-w", "10"}, 1, "ZEQ WARNING - core:neg=-5 | 'core:neg'=-5;10;;;"},
        // start: means below start.
        {{"-o", "core:a", "-w", "15:"}, 0, "ZEQ OK - core:a=15 | 'core:a'=15c;15:;;;"},
        {{"-o", "core:a", "-w", "15.01:"}, 1, "ZEQ WARNING - core:a=15 | 'core:a'=15c;15.01:;;;"},
        // ~:end means above end.
        {{"-o", "core:a", "-c", "~:15"}, 0, "ZEQ OK - core:a=15 | 'core:a'=15c;;~:15;;"},
        {{"-o", "core:a", "-c", "~:14"}, 2, "ZEQ CRITICAL - core:a=15 | 'core:a'=15c;;~:14;;"},
        // start:end means outside.
        {{"-o", "core:a", "-w", "10:15"}, 0, "ZEQ OK - core:a=15 | 'core:a'=15c;10:15;;;"},
        {{"-o", "core:a", "-w", "16:20"}, 1, "ZEQ WARNING - core:a=15 | 'core:a'=15c;16:20;;;"},
        {{"-o", "core:neg", "-w", "-10:-5"}, 0, "ZEQ OK - core:neg=-5 | 'core:neg'=-5;-10:-5;;;"},
        // @start:end means inside, ends included.
        {{"-o", "core:a", "-c", "@15:20"}, 2, "ZEQ CRITICAL - core:a=15 | 'core:a'=15c;;@15:20;;"},
        {{"-o", "core:a", "-c", "@10:15"}, 2, "ZEQ CRITICAL - core:a=15 | 'core:a'=15c;;@10:15;;"},
        {{"-o", "core:a", "-c", "@15.5:20"}, 0, "ZEQ OK - core:a=15 | 'core:a'=15c;;@15.5:20;;"},
        // Decimals, printed as they came (no x100).
        {{"-o", "env:temp", "-c", "41.5"}, 0, "ZEQ OK - env:temp=41.5 | 'env:temp'=41.5;;41.5;;"},
        {{"-o", "env:temp", "-c", "41.49"},
         2,
         "ZEQ CRITICAL - env:temp=41.5 | 'env:temp'=41.5;;41.49;;"},
        {{"-o", "env:tiny", "-w", "0.002"},
         1,
         "ZEQ WARNING - env:tiny=2.5e-3 | 'env:tiny'=0.0025;0.002;;;"},
        // The largest counter is compared exactly, not as a double.
        {{"-o", "core:big", "-c", "18446744073709551615"},
         0,
         "ZEQ OK - core:big=18446744073709551615 | "
         "'core:big'=18446744073709551615c;;18446744073709551615;;"},
        {{"-o", "core:big", "-c", "18446744073709551614"},
         2,
         "ZEQ CRITICAL - core:big=18446744073709551615 | "
         "'core:big'=18446744073709551615c;;18446744073709551614;;"},
        // The critical range wins over the warning one.
        {{"-o", "core:a", "-w", "10", "-c", "12"},
         2,
         "ZEQ CRITICAL - core:a=15 | 'core:a'=15c;10;12;;"},
        // Several variables: one range each, the worst status.
        {{"-o", "core:a", "-o", "env:temp", "-w", "20,40", "-c", "30,50"},
         1,
         "ZEQ WARNING - core:a=15, env:temp=41.5 | 'core:a'=15c;20;30;; 'env:temp'=41.5;40;50;;"},
        {{"-o", "core:a", "-o", "env:temp", "-o", "core:neg", "-w", "100", "-c", ",,~:-6"},
         2,
         "ZEQ CRITICAL - core:a=15, env:temp=41.5, core:neg=-5 | 'core:a'=15c;100;;; "
         "'env:temp'=41.5;100;;; 'core:neg'=-5;100;~:-6;;"},
        // One range for all.
        {{"-o", "core:a", "-o", "env:temp", "-w", "20"},
         1,
         "ZEQ WARNING - core:a=15, env:temp=41.5 | 'core:a'=15c;20;;; 'env:temp'=41.5;20;;;"},
        // Labels, quoted in the performance data.
        {{"-o", "core:a", "-o", "env:temp", "-l", "in,it's hot"},
         0,
         "ZEQ OK - in=15, it's hot=41.5 | 'in'=15c;;;; 'it''s hot'=41.5;;;;"},
        // Texts: shown, never performance data; -s and -r judge them.
        {{"-o", "env:state", "-o", "core:a"},
         0,
         "ZEQ OK - env:state=\"up\", core:a=15 | 'core:a'=15c;;;;"},
        {{"-o", "env:state", "-s", "up"}, 0, "ZEQ OK - env:state=\"up\""},
        {{"-o", "env:state", "-s", "down"}, 2, "ZEQ CRITICAL - env:state=\"up\" (not \"down\")"},
        {{"-o", "env:state", "-r", "^u+p$"}, 0, "ZEQ OK - env:state=\"up\""},
        {{"-o", "env:state", "-r", "^d"}, 2, "ZEQ CRITICAL - env:state=\"up\" (does not match ^d)"},
        {{"-o", "core:a", "-s", "up"},
         3,
         "ZEQ UNKNOWN - core:a=15, no text value to compare with -s | 'core:a'=15c;;;;"},
        {{"-o", "env:pipe"}, 0, "ZEQ OK - env:pipe=\"a/b\""},
        // A value that is no number where a range needs one.
        {{"-o", "env:state", "-w", "10"},
         3,
         "ZEQ UNKNOWN - env:state=\"up\" (text, no number for the range)"},
        {{"-o", "env:junk", "-o", "core:a", "-c", "10,20"},
         3,
         "ZEQ UNKNOWN - env:junk=\"n/a\" (no number for the range), core:a=15 | "
         "'core:a'=15c;;20;;"},
        {{"-o", "env:junk"}, 0, "ZEQ OK - env:junk=\"n/a\""},
    };
    for (const Case& c : cases) {
        // The agent's address and the user come first, and each case's own options follow them.
        std::vector<std::string> args = {"-H", agent.target(), "-u", "mrtg"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string joined;
        for (const auto& w : c.args) joined += w + " ";
        SCOPED_TRACE(joined);
        Outcome o = check(args);
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_EQ(o.line, c.line);
        // Even a failing check must stay on a single line.
        EXPECT_EQ(o.lines, 1);
    }
}

// A missing variable is named, together with its position among the -o options: core:nosuch is the
// second.
TEST_F(CheckZeqAgent, UnknownObjectIsUnknownAndNamesIt) {
    Outcome o = check({"-H", agent.target(), "-u", "mrtg", "-o", "core:a", "-o", "core:nosuch"});
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.line, "ZEQ UNKNOWN - the agent answered noSuchName for core:nosuch (variable 2)");
}

// Bad arguments must be reported before any connection is made. A second agent writes the file at
// log once it is connected to, so the file's absence proves that no connection happened.
TEST_F(CheckZeqAgent, BadArgumentsAreUnknownBeforeAnyConnection) {
    // The process id in the name keeps test processes running at the same time from sharing one
    // file. The unlink clears any file left by an earlier run.
    std::string log = tlstest::labFile("conns-" + std::to_string(getpid()));
    unlink(log.c_str());
    Agent counting;
    ASSERT_TRUE(counting.start(labDir(), kValues, {"--conn-file", log}));
    struct Case {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"-o", "core:a", "-w", "20:10"},
         "ZEQ UNKNOWN - -w range '20:10' for core:a does not read: start 20 above end 10"},
        {{"-o", "core:a", "--warn", "5"},
         "ZEQ UNKNOWN - unknown option '--warn' (see check_zeq --help)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> args = {"-H", counting.target(), "-u", "mrtg"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome o = check(args);
        EXPECT_EQ(o.status, 3);
        EXPECT_EQ(o.line, c.line);
    }
    // Then a good one, which the agent does see: the file exists only now.
    EXPECT_FALSE(testutil::exists(log));
    EXPECT_EQ(check({"-H", counting.target(), "-u", "mrtg", "-o", "core:a"}).status, 0);
    // Polls with a bound of 5, since the agent may record the connection after the program has
    // already exited.
    EXPECT_TRUE(testutil::eventually([&] { return testutil::exists(log); }, 5));
    unlink(log.c_str());
}

// RefusedPort supplies a port where connections are refused; 0 means none could be had. port() is
// in network byte order, hence ntohs. A stopped agent gives CRITICAL with the connect error text.
TEST(CheckZeqFailure, StoppedAgentIsCriticalWithTheCause) {
    ASSERT_TRUE(tlstest::ClientTls::ready);
    testutil::RefusedPort refused;
    ASSERT_NE(refused.port(), 0);
    std::string target = "127.0.0.1:" + std::to_string(ntohs(refused.port()));
    Outcome o = check({"-H", target, "-u", "mrtg", "-o", "core:a"});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.line, "ZEQ CRITICAL - cannot connect to 127.0.0.1: connect: Connection refused");
}

// With the silence fault the agent does not answer. The program gets -t 2, and the harness allows
// 20 seconds, so the program's own timeout must be what ends the run.
TEST(CheckZeqFailure, SilentAgentEndsWithinTheTimeout) {
    ASSERT_TRUE(tlstest::ClientTls::ready);
    Agent agent;
    ASSERT_TRUE(agent.start(labDir(), kValues, {"--fault", "silence"}));
    Outcome o = check({"-H", agent.target(), "-u", "mrtg", "-o", "core:a", "-t", "2"}, 20);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.line, "ZEQ CRITICAL - no answer from 127.0.0.1 within 2 seconds");
    // The run must take at least 1.4 seconds, showing it waited, yet end under the 2 seconds given
    // with -t.
    EXPECT_GE(o.seconds, 1.4);
    EXPECT_LT(o.seconds, 2.0);
}

TEST(CheckZeqFailure, UntrustedAgentIsCritical) {
    ASSERT_TRUE(tlstest::ClientTls::ready);
    Agent agent;
    // This agent presents a certificate and CA from other files in the lab folder than the ones
    // the program uses.
    ASSERT_TRUE(agent.startWith(
        labDir(), kValues,
        {"--cert", labDir() + "untrusted-agent-cert.pem", "--key",
         labDir() + "untrusted-agent-key.pem", "--ca", labDir() + "lanternfield.pem"}));
    Outcome o = check({"-H", agent.target(), "-u", "mrtg", "-o", "core:a"});
    EXPECT_EQ(o.status, 2);
    // rfind(..., 0) == 0 tests for a prefix. Only the start is compared, because the text after
    // "agent certificate: " comes from the TLS library's verification.
    EXPECT_EQ(o.line.rfind("ZEQ CRITICAL - cannot connect to 127.0.0.1: agent certificate: ", 0),
              0u)
        << o.line;
}

// Each case starts a one-connection TLS server that answers with a fixed document. Error statuses
// must give CRITICAL, and an answer lacking the asked-for value must give UNKNOWN.
TEST(CheckZeqFailure, ErrorStatusIsCriticalAndMissingValuesUnknown) {
    ASSERT_TRUE(tlstest::ClientTls::ready);
    struct Case {
        std::string reply;  // the document the server answers with
        int status;
        std::string line;
    } cases[] = {
        {tlstest::document("Response", "genError", {}), 2,
         "ZEQ CRITICAL - the agent answered genError"},
        {tlstest::document("Response", "authorizationError", {}), 2,
         "ZEQ CRITICAL - the agent answered authorizationError"},
        // An answer without the value asked for.
        {tlstest::document("Response", "noError", {}), 3,
         "ZEQ UNKNOWN - core:x: no value in the answer"},
        // One with the value: the server names every variable core:x.
        {tlstest::document("Response", "noError", {{"gauge", "7"}}), 0,
         "ZEQ OK - core:x=7 | 'core:x'=7;;;;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        tlstest::TlsServer server;
        // The handler reads one framed request and replies with the case's document, whose
        // message-id is set to the request's. It then waits for the client to close.
        ASSERT_TRUE(server.start([&](SSL* ssl) {
            std::string hdr, body;
            if (!tlstest::readMessage(ssl, &hdr, &body)) return;
            // The answer carries the request's identifier.
            size_t id = body.find("message-id=\"");
            // 12 is the length of `message-id="`, so atoll reads the digits and stops at the
            // closing quote. If the request has no id, 1 is used.
            long long mid = id == std::string::npos ? 1 : atoll(body.c_str() + id + 12);
            std::string doc = c.reply;
            // The 14 characters of `message-id="1"` are replaced, so a request with id 42 gets
            // `message-id="42"` back. This relies on the document containing that exact text.
            size_t at = doc.find("message-id=\"1\"");
            doc.replace(at, 14, "message-id=\"" + std::to_string(mid) + "\"");
            tlstest::writeAll(ssl, tlstest::frame(doc));
            tlstest::waitClose(ssl);
        }));
        Outcome o = check(
            {"-H", "127.0.0.1:" + std::to_string(server.port()), "-u", "mrtg", "-o", "core:x"});
        // Joining after the run means the handler, which refers to c, has finished before the
        // checks and before c changes.
        server.join();
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_EQ(o.line, c.line);
    }
}

// ---- --rate across runs -------------------------------------------------------

std::vector<std::string> filesIn(const std::string& dir) {
    // Returns the entry names except "." and "..", in readdir's order, or an empty list if the
    // folder cannot be opened.
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    return names;
}

// Runs the program with --rate several times against a restarted agent. The state kept in the
// temporary folder links each run to the one before.
class CheckZeqRate : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tlstest::ClientTls::ready); }
    // The agent serves core:a with this value, always on the same port, so
    // that every run reads and writes one state file.
    void serve(unsigned long long value, const std::vector<std::string>& extra = {}) {
        // The first serve has port 0, so the agent picks its own port. Later serves pass --listen
        // with the saved port, which keeps the target, and with it the state file's name,
        // unchanged.
        std::vector<std::string> args = extra;
        if (port != 0) args.insert(args.end(), {"--listen", "127.0.0.1:" + std::to_string(port)});
        ASSERT_TRUE(agent.start(
            labDir(), "core:a counter " + std::to_string(value) + "\nenv:temp floatingPoint 20.5\n",
            args));
        port = agent.port();
    }
    // Reads core:a and env:temp with --rate and the state folder, and any extra options come last.
    Outcome rate(const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = {"-H",     agent.target(), "-u",        "mrtg",
                                         "-o",     "core:a",       "-o",        "env:temp",
                                         "--rate", "--state-dir",  state.path()};
        args.insert(args.end(), more.begin(), more.end());
        return check(args);
    }
    // Returns the path of the only file in the state folder. It returns "" when there is none or
    // more than one, and the tests treat "" as a failure.
    std::string stateFile() {
        std::vector<std::string> names = filesIn(state.path());
        return names.size() == 1 ? state.file(names[0]) : "";
    }
    Agent agent;
    int port = 0;
    TempDir state;
};

TEST_F(CheckZeqRate, ChangePerSecondAcrossRunsAndAReset) {
    serve(1000);
    // The first run stores its reading somewhere between t0 and t1, and the second reads between
    // t2 and t3. So the interval lies between t2 - t1 and t3 - t0, and the rate lies between 5000
    // divided by each. For example, with 1.1 and 1.5 seconds the rate falls between 3332 and 4546,
    // after the one-unit slack.
    double t0 = vz::monotonicMs() / 1000.0;
    Outcome first = rate();
    EXPECT_EQ(first.status, 0) << first.err;
    // The first run has no rate; a counter's rate replaces its value, a
    // gauge stays as it is.
    EXPECT_EQ(first.line,
              "ZEQ OK - core:a: first run, the rate comes with the next, env:temp=20.5 | "
              "'env:temp'=20.5;;;;");
    ASSERT_NE(stateFile(), "");
    // A single file means the write left no other file behind in the folder.
    EXPECT_EQ(filesIn(state.path()).size(), 1u);  // no temporary file left
    double t1 = vz::monotonicMs() / 1000.0;
    // Sleeping one second keeps the rate at 5000/s or less, well below the -w "10000:" floor, so
    // the second run is sure to WARN.
    usleep(1000 * 1000);
    serve(6000);
    double t2 = vz::monotonicMs() / 1000.0;
    Outcome second = rate({"-w", "10000:,"});
    double t3 = vz::monotonicMs() / 1000.0;
    EXPECT_EQ(second.status, 1) << second.err;
    // 5000 more in between t1 - t2 and t0 - t3 seconds.
    const std::string head = "ZEQ WARNING - core:a=";
    ASSERT_EQ(second.line.rfind(head, 0), 0u) << second.line;
    double r = atof(second.line.c_str() + head.size());
    EXPECT_GE(r, 5000 / (t3 - t0) - 1);
    EXPECT_LE(r, 5000 / (t2 - t1) + 1);
    // The rate is shown with "/s". Its warning range appears only on core:a, because the second -w
    // item is empty.
    EXPECT_NE(second.line.find("/s, env:temp=20.5 | 'core:a'="), std::string::npos) << second.line;
    EXPECT_NE(second.line.find(";10000:;;; 'env:temp'=20.5;;;;"), std::string::npos) << second.line;

    // The counter went back (the agent restarted): said, OK, and the next
    // run has a rate again.
    serve(10);
    // core:a falls from 6000 to 10. It is reported without a rate and not judged, so the CRITICAL
    // comes only from env:temp.
    Outcome reset = rate({"-c", "1"});
    EXPECT_EQ(reset.status, 2);  // env:temp 20.5 is outside 0..1; core:a is not judged
    EXPECT_EQ(reset.line,
              "ZEQ CRITICAL - core:a: counter went back from 6000 to 10, the rate comes with the "
              "next run, env:temp=20.5 | 'env:temp'=20.5;;1;;");
    // The agent still serves 10, so the next run sees no change: 0/s. A rate also loses the
    // counter's c unit.
    Outcome after = rate();
    EXPECT_EQ(after.line.rfind("ZEQ OK - core:a=0/s, env:temp=20.5 | 'core:a'=0;;;; ", 0), 0u)
        << after.line;
}

TEST_F(CheckZeqRate, DamagedFileOrLinkReadsAsFirstRun) {
    serve(1000);
    ASSERT_EQ(rate().status, 0);
    std::string file = stateFile();
    ASSERT_NE(file, "");
    // The good file's text is the base for each damaged version and, later, the link's target.
    const std::string good = testutil::readFile(file);
    // A file cut short, one of another key, one that is no state at all,
    // one grown past any state: each is a first run, then a good file.
    const std::string damaged[] = {good.substr(0, good.size() - 3), good.substr(0, good.find('\n')),
                                   "", std::string(20000, '1'),
                                   good.substr(0, good.rfind('\n', good.size() - 2)) + "\nx 1\n"};
    for (const std::string& bad : damaged) {
        SCOPED_TRACE(bad.substr(0, 60));
        // The state file is overwritten with each damaged text before a run.
        testutil::writeFile(file, bad);
        Outcome o = rate();
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.line.rfind("ZEQ OK - core:a: first run (the state file was damaged), ", 0), 0u)
            << o.line;
        // The damaged run must have written a good file again: with core:a still 1000, the next
        // run gives 0/s.
        EXPECT_EQ(rate().line.rfind("ZEQ OK - core:a=0/s", 0), 0u);
    }
    // A symbolic link in the file's place is not followed: what it points
    // to is neither read nor written, and a file of our own takes its place.
    TempDir elsewhere;
    std::string target = elsewhere.file("precious");
    testutil::writeFile(target, good);
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
    Outcome o = rate();
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(
        o.line.rfind(
            "ZEQ OK - core:a: first run (the state file was a symbolic link, not followed), ", 0),
        0u)
        << o.line;
    // The target's text must be exactly as it was.
    EXPECT_EQ(testutil::readFile(target), good);
    struct stat st;
    // lstat examines the path itself without following a link. It must now be a regular file that
    // only its owner can read and write.
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A state folder that does not exist gives UNKNOWN with the path and the system's error text. The
// agent is running, so the failure can only come from the folder.
TEST_F(CheckZeqRate, StateFolderThatCannotBeUsedIsUnknown) {
    serve(1000);
    std::vector<std::string> args = {"-H",     agent.target(), "-u",
                                     "mrtg",   "-o",           "core:a",
                                     "--rate", "--state-dir",  state.file("missing")};
    Outcome o = check(args);
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.line, "ZEQ UNKNOWN - cannot use the state folder " + state.file("missing") +
                          ": No such file or directory");
}

}  // namespace
