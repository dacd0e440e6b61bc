/*
 * Checks the kernel's own text helpers: scanning, bounded copying and formatting. Most cases sit
 * in tables, and outputs are filled with a known value first, so a test also sees when a helper
 * leaves its output alone.
 */
#include <gtest/gtest.h>

#include "services/text.h"

namespace {
// A value of -1 means the conversion stored nothing, since the test presets the variable to -1.
struct int_case {
    const char *text;
    const char *fmt;
    int result;
    int value;
};

TEST(KernelSscanf, IntConversions)
{
    // No match gives 0 even for empty input, where the C library's sscanf would return EOF. The
    // text 017 is 1*8+7 = 15 under %i, which detects the base, but 17 under %d.
    const int_case cases[] = {
        {"1", "%d", 1, 1},
        {"0\n", "%d", 1, 0},
        {"  -42", "%d", 1, -42},
        {"+7", "%d", 1, 7},
        {"12abc", "%d", 1, 12},
        {"abc", "%d", 0, -1},
        {"", "%d", 0, -1},
        {"-", "%d", 0, -1},
        {"0x1f", "%i", 1, 31},
        {"017", "%i", 1, 15},
        {"017", "%d", 1, 17},
        {"ff", "%x", 1, 255},
        {"0xff", "%x", 1, 255},
        {"12345", "%3d", 1, 123},
        {"v=5", "v=%d", 1, 5},
        {"w=5", "v=%d", 0, -1},
    };
    for (const auto &c : cases) {
        int v = -1;
        EXPECT_EQ(kernel_sscanf(c.text, c.fmt, &v), c.result) << c.text << " " << c.fmt;
        EXPECT_EQ(v, c.value) << c.text << " " << c.fmt;
    }
}

TEST(KernelSscanf, SeveralConversionsStopAtTheFirstMismatch)
{
    int a = 0, b = 0, n = 0;
    char word[8] = {};
    unsigned long ul = 0;
    // %n stores the 10 characters consumed so far but isn't counted, so the result is 3.
    EXPECT_EQ(kernel_sscanf("3 , 4 rest", "%d , %d %7s%n", &a, &b, word, &n), 3);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 4);
    EXPECT_STREQ(word, "rest");
    EXPECT_EQ(n, 10);
    a = b = 0;
    EXPECT_EQ(kernel_sscanf("3 x 4", "%d , %d", &a, &b), 1);
    EXPECT_EQ(b, 0);
    // The %*d reads the 9 without storing or counting it.
    EXPECT_EQ(kernel_sscanf("9 4294967296", "%*d %lu", &ul), 1);
    EXPECT_EQ(ul, 4294967296ul);
    unsigned char hh = 0;
    // 0x1ff is cut to its low byte when stored through %hhx.
    EXPECT_EQ(kernel_sscanf("1ff", "%hhx", &hh), 1);
    EXPECT_EQ(hh, 0xff);
    char ch[2] = {};
    // %c adds no terminator, and ch is zeroed beforehand.
    EXPECT_EQ(kernel_sscanf("%q", "%%%c", ch), 1);
    EXPECT_EQ(ch[0], 'q');
}

// result is the copied length, or -E2BIG (-7) when the text was cut. With size 32, 31 characters
// fit beside the NUL and a 32nd is cut.
struct copy_case {
    const char *src;
    size_t size;
    long result;
    const char *copied;
};

TEST(KernelStrscpy, TruncatesAndAlwaysTerminates)
{
    const copy_case cases[] = {
        {"", 32, 0, ""},
        {"port", 32, 4, "port"},
        {"0123456789012345678901234567890", 32, 31, "0123456789012345678901234567890"},
        {"01234567890123456789012345678901", 32, -7, "0123456789012345678901234567890"},
        {"0123456789012345678901234567890123456789", 32, -7, "0123456789012345678901234567890"},
        {"ab", 1, -7, ""},
    };
    for (const auto &c : cases) {
        char buf[64];
        // The fill makes buf[size] a guard byte, so each size in the table has to stay below 64.
        memset(buf, 'X', sizeof(buf));
        EXPECT_EQ(kernel_strscpy(buf, c.src, c.size), c.result) << c.src;
        EXPECT_STREQ(buf, c.copied) << c.src;
        EXPECT_EQ(buf[c.size], 'X') << "wrote past the size for " << c.src;
    }
    char untouched = 'X';
    // With size 0 there is no room even for the terminator, so nothing may be written.
    EXPECT_EQ(kernel_strscpy(&untouched, "a", 0), -7);
    EXPECT_EQ(untouched, 'X');
}
} // namespace

namespace {
int test_sprintf(char *buf, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = kernel_vsprintf(buf, fmt, ap);
    va_end(ap);
    return n;
}

// The formats the modules print with.
TEST(KernelSprintf, ModuleFormats)
{
    char buf[64];
    EXPECT_EQ(test_sprintf(buf, "%d\n", 16384), 6);
    EXPECT_STREQ(buf, "16384\n");
    EXPECT_EQ(test_sprintf(buf, "%s\n", "port"), 5);
    EXPECT_STREQ(buf, "port\n");
    // The width counts the 0x prefix, so 0x5 is already three wide and gets no padding.
    test_sprintf(buf, "isr=%#2x imr=%#2x", 0x5, 0x3f);
    EXPECT_STREQ(buf, "isr=0x5 imr=0x3f");
    // The precision pads the digits with zeros after the prefix, giving 0x01, while a plain width
    // pads with spaces.
    test_sprintf(buf, "%#2.2x|%2x", 0x1, 0xa);
    EXPECT_STREQ(buf, "0x01| a");
    EXPECT_EQ(test_sprintf(buf, "%d", -5), 2);
}
} // namespace
