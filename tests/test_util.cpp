// The number reader every layer shares: the framing's header fields and the
// codec's numbers (message ID, error index, row limit) go through it.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "internal/util.h"

TEST(ReadLeadingInt, ReadsAsAtoiWithoutOverflow) {
    struct Case {
        const char* text;
        long long value;
        int asInt;  // what the codec's int fields get
    } const cases[] = {
        {"", 0, 0},
        {"0", 0, 0},
        {"42", 42, 42},
        {"+42", 42, 42},
        {"-42", -42, -42},
        {"-0", 0, 0},
        {"000000000012", 12, 12},
        {" \t\n\v\f\r7", 7, 7},  // every blank isspace knows
        {"\0375", 0, 0},         // \037 then 5: other control bytes are not blanks
        {"\2403", 0, 0},         // \240 then 3
        {"12abc", 12, 12},       // trailing text is ignored
        {"1 2", 1, 1},
        {"3.9", 3, 3},
        {"1e5", 1, 1},
        {"0x1A", 0, 0},  // decimal only
        {"- 5", 0, 0},   // the sign must touch the digits
        {"+-5", 0, 0},
        {"--5", 0, 0},
        {"-", 0, 0},
        {"+", 0, 0},
        {"2147483647", 2147483647, INT_MAX},
        {"2147483648", 2147483648LL, INT_MIN},  // int fields keep the low 32 bits
        {"-2147483649", -2147483649LL, INT_MAX},
        {"999999999999", 999999999999LL, -727379969},  // the widest length field
        {"9223372036854775807", LLONG_MAX, -1},
        {"9223372036854775808", LLONG_MAX, -1},  // beyond 64 bits it stops at the end
        {"99999999999999999999999", LLONG_MAX, -1},
        {"-9223372036854775808", LLONG_MIN, 0},
        {"-9223372036854775809", LLONG_MIN, 0},
        {"-99999999999999999999999", LLONG_MIN, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        long long v = vz::readLeadingInt(c.text);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(static_cast<int>(v), c.asInt);
    }
}
