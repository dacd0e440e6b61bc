// Byte-string routines: compare results (equality-only memcmp, unsigned strcmp), lengths, searches.
#include <gtest/gtest.h>

#include <kavon/bootlib/string.h>

namespace {

TEST(BootlibMemcmp, TellsEqualityOnly)
{
    const char a[] = "abcdef";
    const char b[] = "abcdeg";
    const char c[] = "abcdea";
    EXPECT_EQ(memcmp(a, b, 6), 1);
    EXPECT_EQ(memcmp(a, c, 6), 1); // never an order: s1 above s2 gives 1 as well
    EXPECT_EQ(memcmp(a, b, 5), 0);
    EXPECT_EQ(memcmp(a, b, 0), 0);
    EXPECT_EQ(bcmp(a, b, 6), 1);
    EXPECT_EQ(bcmp(a, b, 5), 0);
}

struct StrcmpCase {
    const char *s1, *s2;
    int strcmp_result;
    size_t n;
    int strncmp_result;
};

TEST(BootlibStrcmp, Table)
{
    const StrcmpCase cases[] = {
        {"a", "b", -1, 1, -1},
        {"b", "a", 1, 1, 1},
        {"\xff", "", 255, 1, 1},
        {"", "\xff", -255, 1, -1},
        {"\x80", "\x7f", 1, 1, 1}, // unsigned: 0x80 is above 0x7f
        {"abc", "abd", -1, 2, 0},
        {"abc", "abd", -1, 3, -1},
        {"abz", "abd", 'z' - 'd', 3, 1},
        {"abc", "abc", 0, 10, 0}, // both end together within n
        {"ab", "abc", -'c', 3, -1},
        {"x", "y", -1, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(strcmp(c.s1, c.s2), c.strcmp_result) << c.s1 << " / " << c.s2;
        EXPECT_EQ(strncmp(c.s1, c.s2, c.n), c.strncmp_result) << c.s1 << " / " << c.s2 << " n=" << c.n;
    }
}

TEST(BootlibStrlen, CountsToTheNulOrTheLimit)
{
    EXPECT_EQ(strlen(""), 0u);
    EXPECT_EQ(strlen("hello"), 5u);
    EXPECT_EQ(strnlen("hello", 0), 0u);
    EXPECT_EQ(strnlen("hello", 3), 3u);
    EXPECT_EQ(strnlen("hello", 99), 5u);
    EXPECT_EQ(strnlen("", 4), 0u);
    // strnlen reads no byte beyond maxlen: the buffer has no NUL at all.
    const char unterminated[3] = {'a', 'b', 'c'};
    EXPECT_EQ(strnlen(unterminated, 3), 3u);
}

TEST(BootlibStrstr, FindsTheFirstFullMatch)
{
    const char *hay = "aab";
    EXPECT_EQ(strstr(hay, ""), hay);
    EXPECT_EQ(strstr(hay, "ab"), hay + 1);
    EXPECT_EQ(strstr(hay, "aab"), hay);
    EXPECT_EQ(strstr(hay, "aabb"), nullptr); // longer than the haystack
    EXPECT_EQ(strstr(hay, "ba"), nullptr);
    EXPECT_EQ(strstr("", "a"), nullptr);
    const char *rep = "xyxyz";
    EXPECT_EQ(strstr(rep, "xyz"), rep + 2);
}

TEST(BootlibStrchr, FindsBytesAndTheTerminator)
{
    const char *s = "a\xe9" "b";
    EXPECT_EQ(strchr(s, 'b'), s + 2);
    EXPECT_EQ(strchr(s, 0xe9), s + 1);      // c taken as a byte
    EXPECT_EQ(strchr(s, 0x100 + 'a'), s);   // only the low byte counts
    EXPECT_EQ(strchr(s, 0), s + 3);          // the NUL itself
    EXPECT_EQ(strchr(s, 'z'), nullptr);
}

} // namespace
