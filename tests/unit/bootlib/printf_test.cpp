// vsnprintf/snprintf: conversions, flags, widths and precisions, UTF-16 arguments, the stop on
// unsupported conversions, truncation, and the division-free decimal conversion against a
// reference over many values.
#include <gtest/gtest.h>

#include <kavon/bootlib/printf.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// The complete output and the result, formatted into a buffer large enough for it.
struct formatted {
    std::string text;
    int result;
};

formatted format(const char *fmt, ...)
{
    char buf[256];
    memset(buf, '#', sizeof(buf));
    va_list args;
    va_start(args, fmt);
    const int n = vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    return {std::string(buf, strnlen(buf, sizeof(buf))), n};
}

std::string F(const char *fmt, auto... args) { return format(fmt, args...).text; }

TEST(Vsnprintf, Integers)
{
    EXPECT_EQ(F("%5d", -42), "  -42");
    EXPECT_EQ(F("%05d", -42), "-0042");
    EXPECT_EQ(F("%-5d|", -42), "-42  |");
    EXPECT_EQ(F("%-05d|", -42), "-42  |"); // left-justify drops zero-pad
    EXPECT_EQ(F("%+d", 7), "+7");
    EXPECT_EQ(F("% d", 7), " 7");
    EXPECT_EQ(F("%+ d", 7), "+7");
    EXPECT_EQ(F("%+d", -7), "-7");
    EXPECT_EQ(F("%+u", 7u), "7");          // unsigned conversions never get a sign
    EXPECT_EQ(F("%.0d", 0), "");
    EXPECT_EQ(F("%5.0d|", 0), "     |");
    EXPECT_EQ(F("%d", 0), "0");
    EXPECT_EQ(F("%i", -13), "-13");
    EXPECT_EQ(F("%.4d", 7), "0007");
    EXPECT_EQ(F("%05.1d", 42), "   42");   // a precision drops zero-pad
    EXPECT_EQ(F("%d", INT32_MIN), "-2147483648");
    EXPECT_EQ(F("%hhd", 0x1ff), "-1");
    EXPECT_EQ(F("%hd", 0x18000), "-32768");
    EXPECT_EQ(F("%hu", 0x12345), "9029");
    EXPECT_EQ(F("%hhu", 0x1ff), "255");
    EXPECT_EQ(F("%lld", -1LL), "-1");
    EXPECT_EQ(F("%ld", INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(F("%lu", UINT64_MAX), "18446744073709551615");
    EXPECT_EQ(F("%u", 4294967295u), "4294967295");
    EXPECT_EQ(F("%*d", -4, 1), "1   ");
    EXPECT_EQ(F("%*d", 4, 1), "   1");
    EXPECT_EQ(F("%.*d", -1, 7), "7");      // a negative precision counts as absent
    EXPECT_EQ(F("%.*d", 3, 7), "007");
}

TEST(Vsnprintf, OctalHexAndPointers)
{
    EXPECT_EQ(F("%#o", 8), "010");
    EXPECT_EQ(F("%#o", 0), "0");
    EXPECT_EQ(F("%o", 8), "10");
    EXPECT_EQ(F("%llo", UINT64_MAX), "1777777777777777777777");
    EXPECT_EQ(F("%#llo", UINT64_MAX), "01777777777777777777777");
    EXPECT_EQ(F("%#x", 255), "0xff");
    EXPECT_EQ(F("%#X", 255), "0XFF");
    EXPECT_EQ(F("%x", 0xabcdef), "abcdef");
    EXPECT_EQ(F("%X", 0xabcdef), "ABCDEF");
    EXPECT_EQ(F("%#x", 0), "0x0");
    EXPECT_EQ(F("%#.0x", 0), "");
    EXPECT_EQ(F("%#5x", 255), " 0xff");
    EXPECT_EQ(F("%#05x", 255), "0x0ff");
    EXPECT_EQ(F("%x", -1), "ffffffff");
    EXPECT_EQ(F("%llx", UINT64_MAX), "ffffffffffffffff");
    EXPECT_EQ(F("%hhx", 0x1ab), "ab");
    EXPECT_EQ(F("%#u", 5u), "5");          // '#' means nothing to u
    EXPECT_EQ(F("%p", reinterpret_cast<void *>(0x1000)), "0000000000001000");
    EXPECT_EQ(F("%#p", reinterpret_cast<void *>(0x1000)), "0x0000000000001000");
    EXPECT_EQ(F("%.4p", reinterpret_cast<void *>(0x1000)), "1000");
    EXPECT_EQ(F("%p", reinterpret_cast<void *>(0xffffffffffffabcdull)), "ffffffffffffabcd");
}

TEST(Vsnprintf, CharactersAndStrings)
{
    EXPECT_EQ(F("%c", 'x'), "x");
    EXPECT_EQ(F("%3c|", 'x'), "  x|");
    EXPECT_EQ(F("%-3c|", 'x'), "x  |");
    EXPECT_EQ(F("%03c", 'x'), "  x");      // zero-pad is dropped
    EXPECT_EQ(F("%.0c", 'x'), "x");        // a precision is ignored
    EXPECT_EQ(F("%5s", "ab"), "   ab");
    EXPECT_EQ(F("%-5s|", "ab"), "ab   |");
    EXPECT_EQ(F("%05s", "ab"), "   ab");
    EXPECT_EQ(F("%.1s", "ab"), "a");
    EXPECT_EQ(F("%.*s", 2, "hello"), "he");
    EXPECT_EQ(F("%s", static_cast<const char *>(nullptr)), "(null)");
    EXPECT_EQ(F("%.3s", static_cast<const char *>(nullptr)), "");
    EXPECT_EQ(F("%.6s", static_cast<const char *>(nullptr)), "(null)");
    EXPECT_EQ(F("%8s", static_cast<const char *>(nullptr)), "  (null)");
    EXPECT_EQ(F("%ls", static_cast<const char16_t *>(nullptr)), "(null)");
    // The precision bounds the read: no byte past it is looked at.
    const char unterminated[3] = {'a', 'b', 'c'};
    EXPECT_EQ(F("%.3s", unterminated), "abc");
    EXPECT_EQ(F("100%%"), "100%");
}

TEST(Vsnprintf, Utf16Arguments)
{
    const char16_t e_acute_euro[] = {0x00e9, 0x20ac, 0};
    EXPECT_EQ(F("%ls", e_acute_euro), "\xc3\xa9\xe2\x82\xac");
    EXPECT_EQ(F("%.4ls", e_acute_euro), "\xc3\xa9");  // the three-byte character does not fit
    EXPECT_EQ(F("%.5ls", e_acute_euro), "\xc3\xa9\xe2\x82\xac");
    EXPECT_EQ(F("%7ls|", e_acute_euro), "  \xc3\xa9\xe2\x82\xac|"); // width counts bytes
    const char16_t lone_low[] = {0xdc00, 0};
    EXPECT_EQ(F("%ls", lone_low), "\xef\xbf\xbd");
    const char16_t lone_high[] = {0xd83d, 'a', 0};
    EXPECT_EQ(F("%ls", lone_high), "\xef\xbf\xbd" "a");
    const char16_t pair[] = {'<', 0xd83d, 0xde00, '>', 0};
    EXPECT_EQ(F("%ls", pair), "<\xf0\x9f\x98\x80>");
    const char16_t two_byte[] = {0x07ff, 0x0080, 0x007f, 0};
    EXPECT_EQ(F("%ls", two_byte), "\xdf\xbf\xc2\x80\x7f");
    EXPECT_EQ(F("%lc", 0xe9), "\xc3\xa9");
    EXPECT_EQ(F("%lc", 0xd800), "\xef\xbf\xbd");
    EXPECT_EQ(F("%lc", 'A'), "A");
    // A unit of 0 writes one NUL and counts it, as %c does.
    for (const char *fmt : {"a%lcb", "a%cb"}) {
        char buf[8];
        memset(buf, '#', sizeof(buf));
        EXPECT_EQ(snprintf(buf, sizeof(buf), fmt, 0), 3) << fmt;
        EXPECT_EQ(std::string(buf, 4), std::string("a\0b\0", 4)) << fmt;
    }
}

TEST(Vsnprintf, Utf16PrecisionBoundsTheRead)
{
    // A text without NUL, exactly as long as the precision: nothing past it may be read (the
    // sanitizer reports a read one unit beyond the allocation).
    const auto units = std::make_unique<char16_t[]>(3);
    units[0] = 'a';
    units[1] = 'b';
    units[2] = 'c';
    EXPECT_EQ(F("%.*ls", 3, units.get()), "abc");
    EXPECT_EQ(F("%.*ls", 2, units.get()), "ab");
}

TEST(Vsnprintf, UnsupportedConversionStopsEverything)
{
    const formatted f = format("a%fb", 1.0);
    EXPECT_EQ(f.text, "a");
    EXPECT_EQ(f.result, 1);
    EXPECT_EQ(F("x%zuy", size_t{3}), "x");
    EXPECT_EQ(F("x%jdy", 3), "x");
    EXPECT_EQ(F("x%ny", nullptr), "x");
    EXPECT_EQ(F("x%5%y"), "x");
    const formatted trailing = format("abc%");
    EXPECT_EQ(trailing.text, "abc");
    EXPECT_EQ(trailing.result, 3);
    EXPECT_EQ(F("abc%-08"), "abc");
}

TEST(Vsnprintf, Truncation)
{
    char buf[8];
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(snprintf(buf, 4, "hello"), 5);
    EXPECT_EQ(std::string(buf, 4), std::string("hel\0", 4));
    EXPECT_EQ(buf[4], '#');

    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(snprintf(buf, 0, "hello"), 5);
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(snprintf(nullptr, 0, "%d-%s", 123, "abc"), 7);

    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(snprintf(buf, 1, "hello"), 5);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], '#');

    EXPECT_EQ(snprintf(buf, 6, "%5d", 42), 5); // exactly fits with its NUL
    EXPECT_STREQ(buf, "   42");
    EXPECT_EQ(snprintf(buf, 5, "%5d", 42), 5);
    EXPECT_STREQ(buf, "   4");
}

TEST(Vsnprintf, MultiByteCharactersAreNeverCut)
{
    const char16_t text[] = {0x00e9, 0x20ac, 0};
    struct Case {
        size_t size;
        std::string stored;
    };
    const Case cases[] = {
        {1, ""}, {2, ""}, {3, "\xc3\xa9"}, {4, "\xc3\xa9"}, {5, "\xc3\xa9"},
        {6, "\xc3\xa9\xe2\x82\xac"},
    };
    for (const auto &c : cases) {
        char buf[8];
        memset(buf, '#', sizeof(buf));
        EXPECT_EQ(snprintf(buf, c.size, "%ls", text), 5) << "size " << c.size;
        EXPECT_EQ(std::string(buf), c.stored) << "size " << c.size;
        for (size_t i = c.size; i < sizeof(buf); i++)
            EXPECT_EQ(buf[i], '#') << "size " << c.size << ": byte " << i << " written";
    }
}

int sink_format(char *window, size_t size, std::vector<std::string> &pieces, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int n = vsinkprintf(
        [](void *ctx, const char *text, size_t len) {
            static_cast<std::vector<std::string> *>(ctx)->emplace_back(text, len);
        },
        &pieces, window, size, fmt, args);
    va_end(args);
    return n;
}

bool whole_utf8(const std::string &s)
{
    for (size_t i = 0; i < s.size();) {
        const u8 lead = u8(s[i]);
        const size_t n = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        i += n;
    }
    return true;
}

// Through a window of any size the whole text goes out, in pieces no larger than the window that
// never split a UTF-8 character.
TEST(Vsinkprintf, LongTextGoesOutWholeInPieces)
{
    const char16_t text[] = {'a', 0x00e9, 0x20ac, 'b', 0xd83d, 0xde00, 0};
    const std::string long_word(3000, 'w');
    char expected[4096];
    const int full = snprintf(expected, sizeof(expected), "<%s|%ls|%-6d|%lc>\n", long_word.c_str(), text, 42, 0);
    for (size_t size : {4, 5, 7, 512, 4096}) {
        std::vector<char> window(size);
        std::vector<std::string> pieces;
        EXPECT_EQ(sink_format(window.data(), size, pieces, "<%s|%ls|%-6d|%lc>\n", long_word.c_str(), text, 42, 0),
                  full) << size;
        std::string joined;
        for (const auto &p : pieces) {
            EXPECT_LE(p.size(), size);
            EXPECT_TRUE(whole_utf8(p)) << "size " << size << ": a piece splits a character";
            joined += p;
        }
        EXPECT_EQ(joined, std::string(expected, size_t(full))) << size;
    }
    std::vector<std::string> none;
    char tiny[3];
    EXPECT_EQ(sink_format(tiny, sizeof(tiny), none, "text"), 0); // no room for a character
    EXPECT_TRUE(none.empty());
}

std::string line_format(size_t size, const char *fmt, ...)
{
    std::vector<char> buf(size, '#');
    va_list args;
    va_start(args, fmt);
    const int n = vsnprintf_line(buf.data(), size, fmt, args);
    va_end(args);
    EXPECT_EQ(size_t(n), strlen(buf.data()));
    return std::string(buf.data(), size_t(n));
}

// A message too long for its buffer is cut visibly and keeps its closing newline.
TEST(VsnprintfLine, LongLinesAreCutVisiblyWithTheirNewline)
{
    const std::string word(100, 'w');
    EXPECT_EQ(line_format(32, "short %d\n", 1), "short 1\n");
    EXPECT_EQ(line_format(32, "%s\n", word.c_str()), std::string(24, 'w') + " [...]\n");
    EXPECT_EQ(line_format(32, "%s", word.c_str()), std::string(25, 'w') + " [...]");
    // The newline comes from an argument: still kept.
    EXPECT_EQ(line_format(32, "%s%s", word.c_str(), "\n"), std::string(24, 'w') + " [...]\n");
    // A cut never leaves half a UTF-8 character ("\xc3\xa9" is two bytes).
    std::string accents;
    for (int i = 0; i < 40; i++)
        accents += "\xc3\xa9";
    std::string cut = line_format(32, "a%s\n", accents.c_str());
    EXPECT_EQ(cut, "a" + accents.substr(0, 22) + " [...]\n");
    EXPECT_TRUE(whole_utf8(cut));
}

std::string reference_digits(u64 v, unsigned base)
{
    if (v == 0)
        return "0";
    std::string s;
    for (; v != 0; v /= base)
        s.insert(s.begin(), "0123456789abcdef"[v % base]);
    return s;
}

// The decimal groups are exact for every 64-bit value: compare many against plain division,
// among them values whose 16-bit parts are all at their maximum (the largest group sums).
TEST(Vsnprintf, DecimalMatchesDivisionEverywhere)
{
    std::mt19937_64 rng(20261218);
    std::vector<u64> values = {0, 1, 9, 10, 9999, 10000, 65535, 65536, 99999999, 100000000,
                               0xffffffffull, 0x100000000ull, 0xffffffffffffull, 0x1000000000000ull,
                               9999999999999999999ull, 10000000000000000000ull, UINT64_MAX,
                               0xffff0000ffff0000ull, 0x0000ffff0000ffffull, 0xffffffff0000ffffull};
    for (int i = 0; i < 200000; i++) {
        const u64 r = rng();
        values.push_back(r);
        values.push_back(r >> (i % 64));
    }
    size_t mismatches = 0;
    for (const u64 v : values) {
        char buf[32];
        snprintf(buf, sizeof(buf), "%llu", static_cast<unsigned long long>(v));
        if (buf != reference_digits(v, 10) && ++mismatches <= 5)
            ADD_FAILURE() << v << " printed as " << buf;
        snprintf(buf, sizeof(buf), "%llx", static_cast<unsigned long long>(v));
        if (buf != reference_digits(v, 16) && ++mismatches <= 5)
            ADD_FAILURE() << v << " printed in hex as " << buf;
        snprintf(buf, sizeof(buf), "%llo", static_cast<unsigned long long>(v));
        if (buf != reference_digits(v, 8) && ++mismatches <= 5)
            ADD_FAILURE() << v << " printed in octal as " << buf;
    }
    EXPECT_EQ(mismatches, 0u);
}

} // namespace
