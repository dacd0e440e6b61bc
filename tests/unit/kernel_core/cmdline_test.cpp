/*
 * Checks how kcmdline_get and kcmdline_has_word pick words out of a kernel command line, with a
 * literal string for each call.
 */
#include <gtest/gtest.h>

#include "init/cmdline.h"

namespace {
TEST(kcmdline, ValueOfTheLastOccurrence)
{
    char buf[32];
    EXPECT_EQ(1, kcmdline_get("a=1 kavon.script=/x b kavon.script=/yy", "a", buf, sizeof(buf)));
    EXPECT_STREQ("1", buf);
    EXPECT_EQ(3, kcmdline_get("a=1 kavon.script=/x b kavon.script=/yy", "kavon.script", buf, sizeof(buf)));
    EXPECT_STREQ("/yy", buf);
}

TEST(kcmdline, AbsentPrefixAndTruncation)
{
    char buf[4];
    EXPECT_EQ(-1, kcmdline_get("kavon.scripts=1 xkavon.script=2", "kavon.script", buf, sizeof(buf)));
    // The result is the full length of the value, 6, though the 4-byte buffer has room for just
    // three characters and the NUL.
    EXPECT_EQ(6, kcmdline_get("p=abcdef", "p", buf, sizeof(buf)));
    EXPECT_STREQ("abc", buf);
    // An empty value gives 0, which keeps it apart from the -1 of an absent name.
    EXPECT_EQ(0, kcmdline_get("p= q", "p", buf, sizeof(buf)));
    EXPECT_STREQ("", buf);
}

TEST(kcmdline, WordsStandAlone)
{
    EXPECT_TRUE(kcmdline_has_word("quiet kavon.debug_exit", "kavon.debug_exit"));
    EXPECT_TRUE(kcmdline_has_word("\tquiet\n", "quiet"));
    EXPECT_FALSE(kcmdline_has_word("kavon.debug_exit=0", "kavon.debug_exit"));
    EXPECT_FALSE(kcmdline_has_word("kavon.debug_exits", "kavon.debug_exit"));
    EXPECT_FALSE(kcmdline_has_word("", "quiet"));
}
} // namespace
