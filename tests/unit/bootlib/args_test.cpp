// The word splitter, the number-list parsers, memparse, parse_option_str and the class table.
#include <gtest/gtest.h>

#include <kavon/bootlib/cmdline.h>
#include <kavon/bootlib/ctype.h>

#include <string>
#include <vector>

namespace {

// Runs the command-line parsers over tables of input and expected result, checking the returned
// value and also where parsing stopped. The stop position matters because callers resume from it,
// as the walk over a whole line shows. Outputs are preset to values that no correct result has, so
// an output left unwritten can be told from one written as zero or null. The class table is
// checked byte by byte at the end.
struct NextArgCase {
    const char *text;
    const char *param;
    const char *val; // nullptr: no value
    const char *rest;
};

TEST(NextArg, Table)
{
    const NextArgCase cases[] = {
        {"a=\"b c\" d", "a", "b c", "d"},
        {"\"x y\" z", "x y", nullptr, "z"},
        {"foo=", "foo", "", ""},
        {"foo bar", "foo", nullptr, "bar"},
        {"foo \t\n bar", "foo", nullptr, "bar"},
        {"a=b=c", "a", "b=c", ""},
        {"=x y", "=x", nullptr, "y"},        // an '=' at index 0 separates nothing
        {"\"a=b c\" d", "a", "b c", "d"},    // quoted whole: the value loses the closing quote
        {"a=\"b\"", "a", "b", ""},
        {"\"\"", "", nullptr, ""},
        {"\"", "", nullptr, ""},
        {"", "", nullptr, ""},
        {"k=v\xa0w", "k", "v", "w"},         // 0xA0 is white space too
    };
    for (const auto &c : cases) {
        // next_arg cuts words by writing NULs into its input, so each case works on its own copy.
        std::string storage(c.text);
        // A result one byte past the text would still read as an empty string here; only the
        // pointer check below catches it.
        storage.push_back(0);
        char *args = storage.data();
        char *param = nullptr;
        // Preset to a non-null pointer, so a null result proves that next_arg stored it.
        char *val = reinterpret_cast<char *>(1);
        char *rest = next_arg(args, &param, &val);
        EXPECT_STREQ(param, c.param) << c.text;
        if (c.val == nullptr) {
            // Null means no '=' was found, while "foo=" must give an empty string.
            EXPECT_EQ(val, nullptr) << c.text;
        } else {
            EXPECT_STREQ(val, c.val) << c.text;
        }
        EXPECT_STREQ(rest, c.rest) << c.text;
        if (*c.rest == 0) {
            EXPECT_EQ(rest, args + strlen(c.text)) << c.text << ": the terminating NUL";
        }
    }
}

TEST(NextArg, WalksALine)
{
    std::string line = "root=/dev/sda1  quiet \"msg=hello world\" init=\"/bin/sh\"";
    std::vector<std::pair<std::string, std::string>> words;
    char *p = line.data();
    while (*p) {
        char *param, *val;
        p = next_arg(p, &param, &val);
        // The strings are copied out of the line, and a null value is replaced because std::string
        // cannot be built from one.
        words.emplace_back(param, val ? val : "<none>");
    }
    const std::vector<std::pair<std::string, std::string>> want = {
        {"root", "/dev/sda1"}, {"quiet", "<none>"}, {"msg", "hello world"}, {"init", "/bin/sh"}};
    EXPECT_EQ(words, want);
}

struct GetOptionCase {
    const char *text;
    // 0: no number; 1: a number; 2: a number and a comma, which is consumed; 3: a number before a
    // hyphen, which is left in place.
    int result;
    int value;
    // Offset at which the text pointer is left; not checked when the result is 0.
    size_t end;
};

TEST(GetOption, Table)
{
    const GetOptionCase cases[] = {
        {"3,5", 2, 3, 2},
        {"7-9", 3, 7, 1},
        {"1x", 1, 1, 1},
        {"-4", 1, -4, 2},
        {"0x10,", 2, 16, 5},
        {"4294967297", 1, 1, 10}, // low 32 bits
        {"x", 0, 0, 0},           // no digit: the value is still written
        {"", 0, 12345, 0},        // empty: nothing written
    };
    for (const auto &c : cases) {
        // get_option may move the pointer but must not write through it, since the text is a
        // string literal.
        char *s = const_cast<char *>(c.text);
        // Tells an untouched value, as for "", from the 0 written for "x".
        int value = 12345;
        EXPECT_EQ(get_option(&s, &value), c.result) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        if (c.result != 0) {
            EXPECT_EQ(s, c.text + c.end) << c.text;
        }
    }
    char *s = const_cast<char *>("5");
    // A null value pointer discards the number but still reports it; a null string counts as no
    // number.
    EXPECT_EQ(get_option(&s, nullptr), 1);
    char *null_string = nullptr;
    EXPECT_EQ(get_option(&null_string, nullptr), 0);
    EXPECT_EQ(get_option(nullptr, nullptr), 0);
}

struct GetOptionsCase {
    const char *text;
    // Size of the whole array, including the count in ints[0].
    int nints;
    std::vector<int> values; // ints[1..]
    int count;               // ints[0]
    size_t end;
};

TEST(GetOptions, Table)
{
    // A range is expanded into its numbers: "1-4,7" stores 1, 2, 3, 4, 7 and a count of 5. With
    // nints 4, "1-10" fills its three slots and stops just behind the hyphen, at offset 2.
    const GetOptionsCase cases[] = {
        {"1,2,3", 10, {1, 2, 3}, 3, 5},
        {"1-4,7", 10, {1, 2, 3, 4, 7}, 5, 5},
        {"1,2,3,4", 3, {1, 2}, 2, 4},      // room for nints - 1 values
        {"1-10", 4, {1, 2, 3}, 3, 2},
        {"2-2", 10, {2}, 1, 3},
        {"-3--1", 10, {-3, -2, -1}, 3, 5},
        {"5-3,1", 10, {}, 0, 1},           // a descending range ends the list
        {"1,x", 10, {1}, 1, 2},
        {"", 10, {}, 0, 0},
        {"1-4,7", 0, {}, 5, 5},            // nints 0: only counts
        {"1,2,3", 0, {}, 3, 5},
    };
    for (const auto &c : cases) {
        // No case expects -99, so a slot that still holds it was not written.
        std::vector<int> ints(16, -99);
        char *end = get_options(c.text, c.nints, ints.data());
        EXPECT_EQ(ints[0], c.count) << c.text << " nints " << c.nints;
        for (size_t i = 0; i < c.values.size(); i++)
            EXPECT_EQ(ints[1 + i], c.values[i]) << c.text << " value " << i;
        // The slot after the stored values may hold the number that ended the list (get_option
        // writes it before the list is judged); nothing beyond it is written.
        if (c.nints > 0) {
            // For "1,x", slot 1 holds 1, slot 2 may hold the rejected number, and slots 3 to 15
            // must still be -99.
            for (size_t i = 2 + c.values.size(); i < ints.size(); i++)
                EXPECT_EQ(ints[i], -99) << c.text << ": slot " << i << " written";
        }
        EXPECT_EQ(end, c.text + c.end) << c.text << " nints " << c.nints;
    }
}

struct MemparseCase {
    const char *text;
    u64 value;
    size_t end;
};

TEST(Memparse, Table)
{
    // The prefix selects the base, so "010K" is octal 8 times 1024. One suffix letter is consumed,
    // so "2Kb" stops at the b; "16E" is 2^64, which leaves 0 in 64 bits.
    const MemparseCase cases[] = {
        {"64M", 64ull << 20, 3}, {"1k", 1024, 2},           {"12", 12, 2},
        {"0x10G", 16ull << 30, 5}, {"2t", 2ull << 40, 2},   {"3P", 3ull << 50, 2},
        {"1E", 1ull << 60, 2},   {"16E", 0, 3},             // no overflow check: wraps
        {"3x", 3, 1},            {"2Kb", 2048, 2},          {"010K", 8 << 10, 4},
        {"M", 0, 1},             // a suffix without digits still counts
    };
    for (const auto &c : cases) {
        char *end = nullptr;
        EXPECT_EQ(memparse(c.text, &end), c.value) << c.text;
        EXPECT_EQ(end, c.text + c.end) << c.text;
    }
    EXPECT_EQ(memparse("4K", nullptr), 4096u);
}

TEST(ParseOptionStr, Table)
{
    EXPECT_TRUE(parse_option_str("nochunk,debug", "debug"));
    // An item must match in full: neither a prefix of it nor a longer word counts.
    EXPECT_FALSE(parse_option_str("nochunk,debug", "deb"));
    EXPECT_TRUE(parse_option_str("nochunk,debug", "nochunk"));
    // A mismatch moves on to the next comma instead of ending the search.
    EXPECT_TRUE(parse_option_str("debugx,debug", "debug"));
    EXPECT_FALSE(parse_option_str("debugx", "debug"));
    EXPECT_TRUE(parse_option_str("a,,b", "b"));
    EXPECT_FALSE(parse_option_str("", "debug"));
}

TEST(SkipSpaces, StopsAtTheFirstNonSpace)
{
    const char *s = " \t\n\v\f\r\xa0x";
    // Seven white-space bytes come before the x, the last being 0xA0.
    EXPECT_EQ(skip_spaces(s), s + 7);
    const char *control = "\x01x"; // a control byte that is not white space
    EXPECT_EQ(skip_spaces(control), control);
    const char *empty = "";
    EXPECT_EQ(skip_spaces(empty), empty);
}

// Every byte's class, against the Latin-1 ranges written out independently of the table.
TEST(Ctype, EveryByteHasItsLatin1Class)
{
    auto in = [](unsigned c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
    for (unsigned c = 0; c < 256; c++) {
        // Stays 0 for bytes 0x80 to 0x9f, which no branch below covers. The ranges do not overlap,
        // so the order of the branches does not matter.
        u8 want = 0;
        if (in(c, 0x00, 0x08) || in(c, 0x0e, 0x1f) || c == 0x7f)
            want = ctype_control;
        else if (in(c, 0x09, 0x0d))
            want = ctype_control | ctype_space;
        else if (c == 0x20 || c == 0xa0)
            want = ctype_space | ctype_hard_space;
        else if (in(c, 0x21, 0x2f) || in(c, 0x3a, 0x40) || in(c, 0x5b, 0x60) || in(c, 0x7b, 0x7e) ||
                 in(c, 0xa1, 0xbf) || c == 0xd7 || c == 0xf7)
            want = ctype_punct;
        else if (in(c, 0x30, 0x39))
            want = ctype_digit;
        else if (in(c, 0x41, 0x46))
            want = ctype_upper | ctype_hex_letter;
        else if (in(c, 0x47, 0x5a) || in(c, 0xc0, 0xd6) || in(c, 0xd8, 0xde))
            want = ctype_upper;
        else if (in(c, 0x61, 0x66))
            want = ctype_lower | ctype_hex_letter;
        else if (in(c, 0x67, 0x7a) || in(c, 0xdf, 0xf6) || in(c, 0xf8, 0xff))
            want = ctype_lower;
        // Compares the whole flag byte, so a surplus flag fails as well as a missing one.
        EXPECT_EQ(_ctype[c], want) << "byte 0x" << std::hex << c;
    }
}

} // namespace
