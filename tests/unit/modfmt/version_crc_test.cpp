/*
 * Checks how the version CRC of an exported symbol comes about. A signature is first brought to
 * one canonical spelling, its CRC-32 is taken, and parse_export_list does this for each "name
 * signature" line of an export list. The tests cover the CRC routine, the spelling rules, the
 * special entry for the module record layout, and the lines the parser must refuse.
 */
#include "version_crc.h"

#include <gtest/gtest.h>

using namespace kavon::modtools;

TEST(VersionCrc, Crc32IsTheReflectedStandardOne)
{
    EXPECT_EQ(crc32("123456789"), 0xcbf43926u); // the published check value of CRC-32
    EXPECT_EQ(crc32(""), 0u);
}

TEST(VersionCrc, SpellingsOfOneSignatureAgree)
{
    struct Case {
        const char *a, *b;
    } cases[] = {
        {"int(const char *, ...)", "int(const char*,...)"},
        {"void ( struct net_device * )", "void(struct net_device*)"},
        {"  unsigned   long\t", "unsigned long"},
        {"int (*)(int)", "int(*)(int)"},
        {"ktl::span<const u8>", "ktl :: span < const u8 >"},
    };
    // The text is compared as well as the CRC, so a failure shows whether the spelling or the
    // checksum step went wrong.
    for (const auto &c : cases) {
        EXPECT_EQ(canonical_signature(c.a), canonical_signature(c.b)) << c.a;
        EXPECT_EQ(version_crc(c.a), version_crc(c.b)) << c.a;
    }
}

TEST(VersionCrc, DifferentSignaturesDiffer)
{
    // "unsigned long" beside "unsignedlong" makes sure that canonical spelling keeps the blank
    // between two words, although it drops blanks around punctuation.
    const char *sigs[] = {"int(int)", "int(long)", "void(int)", "unsigned long", "unsignedlong",
                          "int(const char*,...)", "int(char*,...)"};
    // Compares each pair once; the seven signatures give 21 pairs.
    for (size_t i = 0; i < std::size(sigs); i++)
        for (size_t j = i + 1; j < std::size(sigs); j++)
            EXPECT_NE(version_crc(sigs[i]), version_crc(sigs[j])) << sigs[i] << " / " << sigs[j];
}

TEST(VersionCrc, ModuleLayoutStandsForTheRecordLayout)
{
    std::string sig = module_layout_signature();
    // The record size and the three placed offsets (decimal) are part of the text.
    for (const char *part : {"module[1280]", "name@24", "init@312", "exit@1200", "modversion_info[64]",
                             "kernel_param[40]", "kernel_symbol[12]"})
        EXPECT_NE(sig.find(part), std::string::npos) << part;
    // In place of a signature, @module_layout makes the parser use the generated layout text, so
    // the CRC changes whenever that text does.
    auto list = parse_export_list("module_layout @module_layout\n", nullptr);
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)[0].crc, version_crc(sig));
}

TEST(VersionCrc, ExportListLines)
{
    std::string error;
    // Comments and empty lines give no entry, blanks before a name are skipped, and the signature
    // runs to the end of the line, inner blanks included.
    auto list = parse_export_list("# comment\n\nkfree  void(const void *)\n  jiffies volatile unsigned long\n", &error);
    ASSERT_TRUE(list) << error;
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].name, "kfree");
    EXPECT_EQ((*list)[0].signature, "void(const void*)");
    EXPECT_EQ((*list)[1].crc, version_crc("volatile unsigned long"));

    // The long name has 60 characters; a 56-byte field with its NUL holds 55. A repeated name is
    // refused even when its signature differs and another line stands between.
    struct Bad {
        const char *text, *why;
    } bad[] = {
        {"kfree\n", "no signature"},
        {"a int\nb int\na long\n", "listed twice"},
        {"a_name_that_is_far_too_long_for_a_version_record_of_56_bytes int\n", "longer than 55"},
    };
    for (const auto &b : bad) {
        // Emptied for each case, so that the message of an earlier case can't satisfy the search
        // below.
        error.clear();
        EXPECT_FALSE(parse_export_list(b.text, &error)) << b.text;
        EXPECT_NE(error.find(b.why), std::string::npos) << error;
    }
}
