// The command line: taking the arguments apart, the value formatting of the
// report, the agreement checks, and the usage line of the real binary.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "testutil.h"
#include "voduzazed_cli.h"

namespace {

// A folder holding the CA file, so that a run that got as far as the TLS
// set-up would make its key there: "no key file" then means the arguments
// were refused before any file was touched.
class FolderWithCa {
public:
    FolderWithCa() {
        static testutil::TempDir* ca = [] {
            auto* dir = new testutil::TempDir;
            if (!testutil::makeCa(dir->path())) ADD_FAILURE() << "no lab CA";
            return dir;
        }();
        ok_ = testutil::copyFile(ca->file("lanternfield.pem"), dir_.file("lanternfield.pem"));
    }
    bool ok() const { return ok_; }
    const std::string& path() const { return dir_.path(); }
    bool untouched() const {
        return !testutil::exists(dir_.file("voduzazed.pem")) &&
               !testutil::exists(dir_.file("voduzazed.csr")) &&
               !testutil::exists(dir_.file("voduzazed.pem.lock"));
    }

private:
    testutil::TempDir dir_;
    bool ok_ = false;
};

struct SpecCase {
    const char* name;
    std::string arg;
    int result;
    const char* mib;
    const char* table;
    const char* var;
    const char* instance;
};

TEST(SplitVarSpec, TakesSpecificationsApartFromTheRight) {
    const std::string long127(127, 'm'), long128(128, 'm');
    const std::string inst255(255, 'i'), inst256(256, 'i');
    const SpecCase cases[] = {
        {"scalar", "mymib:myvar", 1, "mymib", "", "myvar", ""},
        {"table and instance", "mymib-mytab:myvar,3", 1, "mymib", "mytab", "myvar", "3"},
        {"last comma wins", "m:v,1,2", 1, "m", "", "v,1", "2"},
        {"dash before colon splits", "if-mib:ifInOctets", 1, "if", "mib", "ifInOctets", ""},
        {"instance may hold : and -", "m-t:v,a:b-c", 1, "m", "t", "v", "a:b-c"},
        {"variable may hold -", "m:if-in", 1, "m", "", "if-in", ""},
        {"no colon: empty variable", "justmib", 1, "justmib", "", "", ""},
        {"127-character mib fits", long127 + ":v", 1, long127.c_str(), "", "v", ""},
        {"255-character instance fits", "m:v," + inst255, 1, "m", "", "v", inst255.c_str()},
        {"128-character mib refused", long128 + ":v", -1, nullptr, nullptr, nullptr, nullptr},
        {"128-character table refused", "m-" + long128 + ":v", -1, nullptr, nullptr, nullptr,
         nullptr},
        {"128-character variable refused", "m:" + long128, -1, nullptr, nullptr, nullptr, nullptr},
        {"256-character instance refused", "m:v," + inst256, -1, nullptr, nullptr, nullptr,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string arg = c.arg;
        char mib[VZ_NAME_LEN], table[VZ_NAME_LEN], var[VZ_NAME_LEN], instance[VZ_INSTANCE_LEN];
        int result = splitVarSpec(arg.data(), mib, table, var, instance);
        EXPECT_EQ(result, c.result);
        if (result < 0 || c.result < 0) continue;
        EXPECT_STREQ(mib, c.mib);
        EXPECT_STREQ(table, c.table);
        EXPECT_STREQ(var, c.var);
        EXPECT_STREQ(instance, c.instance);
    }
}

TEST(SplitHostPort, FirstColonAtoiLow16Bits) {
    const struct {
        const char* arg;
        const char* host;
        unsigned short port;
    } cases[] = {
        {"agent.example", "agent.example", 5270},
        {"10.0.0.1:6000", "10.0.0.1", 6000},
        {"host:", "host", 0},
        {"host:70000", "host", 4464},
        {"host:x", "host", 0},
        {"host: 42z", "host", 42},
        {"host:1:2", "host", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        std::string arg = c.arg;
        EXPECT_EQ(splitHostPort(arg.data()), c.port);
        EXPECT_STREQ(arg.c_str(), c.host);
    }
}

TEST(ParseHostArgument, HostsAddressesAndPorts) {
    const std::string host1024(1024, 'h'), host1025(1025, 'h');
    const struct {
        std::string arg;
        const char* host;
        const char* shown;
        unsigned short port;
    } good[] = {
        {"agent.example", "agent.example", "agent.example", 5270},
        {"10.0.0.1:6000", "10.0.0.1", "10.0.0.1", 6000},
        {"host:1", "host", "host", 1},
        {"host:65535", "host", "host", 65535},
        {"host:05270", "host", "host", 5270},
        {"[::1]", "::1", "[::1]", 5270},
        {"[::1]:6000", "::1", "[::1]", 6000},
        {"[2001:db8::10:5270]:161", "2001:db8::10:5270", "[2001:db8::10:5270]", 161},
        {"[fe80::1%eth0]:5270", "fe80::1%eth0", "[fe80::1%eth0]", 5270},
        {"[::ffff:10.0.0.1]", "::ffff:10.0.0.1", "[::ffff:10.0.0.1]", 5270},
        {"[agent.example]:7", "agent.example", "[agent.example]", 7},
        {host1024 + ":9", host1024.c_str(), host1024.c_str(), 9},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.arg);
        vzHostArg_t h;
        int problem = parseHostArgument(c.arg.c_str(), &h);
        EXPECT_EQ(problem, vzHostOk);
        if (problem != vzHostOk) continue;
        EXPECT_STREQ(h.host, c.host);
        EXPECT_STREQ(h.shown, c.shown);
        EXPECT_EQ(h.port, c.port);
    }
    const struct {
        std::string arg;
        int problem;
    } bad[] = {
        {"host:abc", vzHostBadPort},
        {"host:", vzHostBadPort},
        {"host:0", vzHostBadPort},
        {"host:70000", vzHostBadPort},
        {"host:65536", vzHostBadPort},
        {"host:99999999999999999999", vzHostBadPort},
        {"host:5270x", vzHostBadPort},
        {"host: 5270", vzHostBadPort},
        {"host:+5270", vzHostBadPort},
        {"host:-1", vzHostBadPort},
        {"[::1]:", vzHostBadPort},
        {"[::1]:0", vzHostBadPort},
        {"[::1]:x", vzHostBadPort},
        {"[::1]:65536", vzHostBadPort},
        {"[::1", vzHostNoBracket},
        {"[::1:5270", vzHostNoBracket},
        {"[", vzHostNoBracket},
        {"[]", vzHostEmpty},
        {"[]:5270", vzHostEmpty},
        {"", vzHostEmpty},
        {":5270", vzHostEmpty},
        {"[::1]5270", vzHostAfterBracket},
        {"[::1]]", vzHostAfterBracket},
        {"::1", vzHostBareIpv6},
        {"2001:db8::1:5270", vzHostBareIpv6},
        {"host:1:2", vzHostBareIpv6},
        {host1025, vzHostTooLong},
        {"[" + host1025 + "]", vzHostTooLong},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.arg);
        vzHostArg_t h;
        EXPECT_EQ(parseHostArgument(c.arg.c_str(), &h), c.problem);
    }
    EXPECT_STREQ(hostArgumentProblem(vzHostBadPort), "bad port in");
}

TEST(FormatValue, FloatsScaledThroughSinglePrecisionOthersVerbatim) {
    const struct {
        zeqSyntax_t syntax;
        const char* value;
        const char* shown;
    } cases[] = {
        {floatingPoint, "12.345", "1234.50"},
        {floatingPoint, "123456.789", "12345679.00"},
        {floatingPoint, "0.005", "0.50"},
        {floatingPoint, "0.5", "50.00"},
        {floatingPoint, "-1.25", "-125.00"},
        {floatingPoint, "not a number", "UNKNOWN"},
        {floatingPoint, "", "UNKNOWN"},
        {floatingPoint, "1e39", "UNKNOWN"},
        {floatingPoint, "nan", "UNKNOWN"},
        {integer, "0.5", "0.5"},
        {counter, "18446744073709551615", "18446744073709551615"},
        {displayString, "up 3 days", "up 3 days"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        zeqVariable_t v;
        memset(&v, 0, sizeof v);
        v.varSyntax = c.syntax;
        snprintf(v.valueStr, sizeof v.valueStr, "%s", c.value);
        v.valueStrLen = static_cast<int>(strlen(c.value));
        char out[4096];
        formatValue(&v, out, sizeof out);
        EXPECT_STREQ(out, c.shown);
    }
}

// Pieces that do not agree are refused before anything is sent, and the two
// value lines still read UNKNOWN so MRTG cannot take later lines as values.
TEST(Getvars, DisagreeingPiecesPrintUnknownAndSendNothing) {
    const struct {
        const char* t1;
        const char* i1;
        const char* t2;
        const char* i2;
        const char* message;
    } cases[] = {
        {"", "", "tab", "1", "Tables do not match\n"},
        {"tab", "1", "", "", "Tables do not match\n"},
        {"tab", "1", "other", "1", "Tables do not match\n"},
        {"tab", "", "tab", "1", "Must have instances if tabular data\n"},
        {"tab", "1", "tab", "", "Must have instances if tabular data\n"},
        {"tab", "1", "tab", "2", "Instances do not match\n"},
    };
    sptr = nullptr;  // any attempt to send would fail the run
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        char m1[] = "m", v1[] = "a", m2[] = "m", v2[] = "b";
        std::string t1 = c.t1, i1 = c.i1, t2 = c.t2, i2 = c.i2;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int r = getvars(m1, t1.data(), v1, i1.data(), m2, t2.data(), v2, i2.data());
        std::string err = testing::internal::GetCapturedStderr();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, -1);
        EXPECT_EQ(err, c.message);
        EXPECT_EQ(out, "UNKNOWN\nUNKNOWN\n");
    }
}

TEST(Command, UsageLineWithTooFewArguments) {
    FolderWithCa dir;
    ASSERT_TRUE(dir.ok());
    auto r = testutil::run({VODUZAZED_BIN, "a", "b", "c"}, dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("usage: ") + VODUZAZED_BIN +
                         " host[:port] authenUser mib1[-table1]:var1[,instance1] "
                         "mib2[-table2]:var2[,instance2]\n");
    // Nothing was prepared: no key file appears in the working folder.
    EXPECT_TRUE(dir.untouched());
}

// A target that cannot be right is refused with its reason before anything
// happens: no TLS material is looked for or made, nothing is connected.
TEST(Command, BadHostArgumentsAreRefusedFirst) {
    const struct {
        const char* arg;
        const char* err;
    } cases[] = {
        {"agent:abc", "voduzazed: bad port in agent:abc\n"},
        {"agent:", "voduzazed: bad port in agent:\n"},
        {"agent:0", "voduzazed: bad port in agent:0\n"},
        {"agent:70000", "voduzazed: bad port in agent:70000\n"},
        {"agent:5270x", "voduzazed: bad port in agent:5270x\n"},
        {"[::1]:abc", "voduzazed: bad port in [::1]:abc\n"},
        {"[::1:5270", "voduzazed: missing ']' in [::1:5270\n"},
        {"[]:5270", "voduzazed: empty address in []:5270\n"},
        {"::1", "voduzazed: IPv6 address without brackets (write [ADDRESS]:PORT) in ::1\n"},
    };
    FolderWithCa dir;
    ASSERT_TRUE(dir.ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        auto r = testutil::run({VODUZAZED_BIN, c.arg, "mrtg", "core:a", "core:b"}, dir.path());
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(dir.untouched());
    }
}

}  // namespace
