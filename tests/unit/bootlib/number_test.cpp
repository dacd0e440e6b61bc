// Number parsers: base detection, digit rules, end pointers, and kstrtoull's strict checks.
#include <gtest/gtest.h>

#include <kavon/bootlib/string.h>

namespace {

struct StrtoullCase {
    const char *text;
    unsigned base;
    u64 value;
    size_t end; // offset of the first character not used
};

TEST(BootlibSimpleStrtoull, Table)
{
    // Under base 0 the text picks the base: "0x1f" gives 1 * 16 + 15 = 31, and "017" gives 1 * 8 +
    // 7 = 15. When the first character is no digit, as in "-5", the value is 0 and the end pointer
    // stays at the start.
    const StrtoullCase cases[] = {
        {"0x1f", 0, 31, 4},
        {"0X1F", 0, 31, 4},
        {"017", 0, 15, 3},
        {"0xg", 0, 0, 1},   // no hex digit after 0x: base 8, stops at the x
        {"0", 0, 0, 1},
        {"089", 0, 0, 1},   // octal: 8 is no digit
        {"12abc", 10, 12, 2},
        {"12abc", 0, 12, 2},
        {"0x", 16, 0, 2},   // base 16 skips the prefix without looking further
        {"0xzz", 16, 0, 2},
        {"ff", 16, 255, 2},
        {"FfG", 16, 255, 2},
        {"777", 8, 511, 3},
        {"1010", 2, 10, 4},
        {"", 0, 0, 0},
        {"-5", 10, 0, 0},
        {"18446744073709551617", 10, 1, 20}, // wraps modulo 2^64
    };
    for (const auto &c : cases) {
        // Starts as null, so a parser that never stores the end pointer fails the comparison
        // below.
        char *end = nullptr;
        EXPECT_EQ(simple_strtoull(c.text, &end, c.base), c.value) << c.text << " base " << c.base;
        EXPECT_EQ(end, c.text + c.end) << c.text << " base " << c.base;
    }
    EXPECT_EQ(simple_strtoull("42", nullptr, 0), 42u);
}

TEST(BootlibSimpleStrtoll, NegatesAfterTheMinus)
{
    char *end = nullptr;
    const char *text = "-0x10z";
    EXPECT_EQ(simple_strtoll(text, &end, 0), -16);
    // The minus, the prefix and the two digits make five characters; parsing stops at the z.
    EXPECT_EQ(end, text + 5);
    EXPECT_EQ(simple_strtoll("25", nullptr, 10), 25);
    EXPECT_EQ(simple_strtoll("+25", nullptr, 10), 0); // no '+' handling here
}

TEST(BootlibParseDecimalUint, LeadingDigitsWrapping)
{
    EXPECT_EQ(parse_decimal_uint("1234x5"), 1234u);
    EXPECT_EQ(parse_decimal_uint("x"), 0u);
    EXPECT_EQ(parse_decimal_uint(" 7"), 0u);
    // The text is 2^32 + 1, which wraps to 1 in 32 bits.
    EXPECT_EQ(parse_decimal_uint("4294967297"), 1u);
}

struct KstrtoullCase {
    const char *text;
    unsigned base;
    int result;
    u64 value; // when result is 0
};

TEST(BootlibKstrtoull, Table)
{
    // -34 marks a value that needs more than 64 bits, -22 malformed text. The limit is tested from
    // both sides in three bases: in octal, 1 followed by 21 sevens is 2^64 - 1 and still fits,
    // while 2 followed by 21 zeros is 2^64 and does not. One leading plus and one trailing newline
    // are accepted, a second of either is not, and at least one digit is required.
    const KstrtoullCase cases[] = {
        {"18446744073709551615", 10, 0, ~u64{0}},
        {"18446744073709551616", 10, -34, 0},
        {"99999999999999999999", 10, -34, 0},
        {"184467440737095516150", 10, -34, 0},
        {"0xffffffffffffffff", 0, 0, ~u64{0}},
        {"0x10000000000000000", 0, -34, 0},
        {"01777777777777777777777", 0, 0, ~u64{0}},
        {"02000000000000000000000", 0, -34, 0},
        {"18446744073709551616x", 10, -34, 0}, // overflow is reported before the tail is judged
        {"12\n", 0, 0, 12},
        {"+7", 0, 0, 7},
        {"12 ", 0, -22, 0},
        {"12\n\n", 0, -22, 0},
        {"", 0, -22, 0},
        {"+", 0, -22, 0},
        {"++7", 0, -22, 0},
        {"-7", 0, -22, 0},
        {"0x", 0, -22, 0},
        {"0x", 16, -22, 0},
        {"0x1A", 16, 0, 26},
        {"1A", 16, 0, 26},
        {"017", 0, 0, 15},
        {"0", 0, 0, 0},
        {"\n", 0, -22, 0},
    };
    for (const auto &c : cases) {
        // No successful row expects this value, so it shows both a missing store on success and an
        // unwanted store on failure.
        const u64 untouched = 0x5a5a5a5a5a5a5a5aull;
        u64 res = untouched;
        EXPECT_EQ(kstrtoull(c.text, c.base, &res), c.result) << c.text;
        EXPECT_EQ(res, c.result == 0 ? c.value : untouched) << c.text;
        u64 res2 = untouched;
        // The underscore variant has to return the same code for each row; it gets its own
        // variable so that it cannot disturb the result checked above.
        EXPECT_EQ(_kstrtoull(c.text, c.base, &res2), c.result) << c.text;
    }
}

} // namespace
