// The two command-line lookups: their word rules, the "no command line" answers, and the 64 KiB
// window, with lines placed at chosen address nibbles in front of an unreadable page.
#include <gtest/gtest.h>

#include <kavon/bootlib/boot_cmdline.h>
#include <kavon/bootlib/cmdline.h>

#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

u64 address_of(const char *s) { return reinterpret_cast<uintptr_t>(s); }

struct ValueCase {
    const char *line;
    const char *option;
    int bufsize;
    int result;
    const char *buffer;
};

TEST(CmdlineFindOption, Table)
{
    const ValueCase cases[] = {
        {"acpi_rsdp=1 acpi_rsdp=2", "acpi_rsdp", 32, 1, "2"}, // the last occurrence wins
        {"console=ttyS0", "console", 4, 5, "tty"},            // full length, buffer cut
        {"console=ttyS0", "console", 1, 5, ""},
        {"nokaslr", "nokaslr", 16, -1, ""},                   // a bare word is no value
        {"foo= bar", "foo", 8, 0, ""},
        {"foo=", "foo", 8, 0, ""},
        {"xfoo=1 foo=2", "foo", 8, 1, "2"},
        {"foox=1", "foo", 8, -1, ""},
        {"a=b=c", "a", 8, 3, "b=c"},
        {"a=b=c", "a=b", 8, 1, "c"},                          // '=' in the name compares as a byte
        {"foo=abc foo", "foo", 8, 3, "abc"},                  // a later bare word keeps the value
        {"foo=abc foo=", "foo", 8, 0, ""},                    // a later empty value replaces it
        {"\tfoo=bar\x01" "baz", "foo", 8, 3, "bar"},          // control bytes separate words
        {"foo=\xe9t\xe9 x", "foo", 8, 3, "\xe9t\xe9"},        // bytes above 0x7f are word bytes
        {"", "foo", 8, -1, ""},
        {"   ", "foo", 8, -1, ""},
    };
    for (const auto &c : cases) {
        char buf[32];
        memset(buf, '#', sizeof(buf));
        EXPECT_EQ(cmdline_find_option(address_of(c.line), c.option, buf, c.bufsize), c.result)
            << '"' << c.line << "\" " << c.option;
        EXPECT_EQ(std::string(buf), c.buffer) << '"' << c.line << "\" " << c.option;
    }
}

TEST(CmdlineFindOption, SizeZeroWritesNothing)
{
    char buf[4] = {'#', '#', '#', 0};
    EXPECT_EQ(cmdline_find_option(address_of("foo=bar"), "foo", buf, 0), 3);
    EXPECT_EQ(std::string(buf), "###");
}

TEST(CmdlineLookups, NoCommandLine)
{
    char buf[4] = {'#', '#', '#', 0};
    EXPECT_EQ(cmdline_find_option(0, "foo", buf, sizeof(buf)), -1);
    EXPECT_EQ(std::string(buf), "###"); // untouched
    EXPECT_EQ(cmdline_find_option_bool(0, "foo"), -1);
}

struct BoolCase {
    const char *line;
    const char *option;
    int result;
};

TEST(CmdlineFindOptionBool, Table)
{
    const BoolCase cases[] = {
        {"nokaslr", "nokaslr", 1},
        {"quiet nokaslr", "nokaslr", 7},
        {"nokaslrx", "nokaslr", 0},
        {"xnokaslr", "nokaslr", 0},
        {"nokaslr=1", "nokaslr", 0},
        {"mem_encrypt=on", "mem_encrypt=on", 1},
        {"mem_encrypt=off mem_encrypt=on", "mem_encrypt=on", 17},
        {"a a", "a", 1},                 // the first match wins
        {"ab  a", "a", 5},
        {"  a", "a", 3},
        {"\x01" "a\x02", "a", 2},
        {"", "a", 0},
        {"a", "", 0},                    // an empty option never matches
        {" ", "", 0},
        {"noka", "nokaslr", 0},          // the line ends inside the comparison
    };
    for (const auto &c : cases)
        EXPECT_EQ(cmdline_find_option_bool(address_of(c.line), c.option), c.result)
            << '"' << c.line << "\" " << c.option;
}

// A 64 KiB + 16 byte window of readable memory, 16-aligned at its start, whose end is followed by
// an unreadable page: any read at or past a line's window limit faults the test.
class WindowArena {
public:
    static constexpr size_t window = 0x10000;

    WindowArena()
    {
        page_ = size_t(sysconf(_SC_PAGESIZE));
        length_ = window + page_;
        void *p = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(p, MAP_FAILED);
        base_ = static_cast<char *>(p);
        memset(base_, ' ', window);
        EXPECT_EQ(mprotect(base_ + window, page_, PROT_NONE), 0);
    }
    ~WindowArena() { munmap(base_, length_); }

    // A line starting at the given nibble: its window ends exactly where the readable memory ends.
    // The line's bytes from `offset` (relative to the line's start) take the given text.
    char *line(unsigned nibble) const { return base_ + nibble; }
    size_t room(unsigned nibble) const { return window - nibble; }
    void put(unsigned nibble, size_t offset, const std::string &text) const
    {
        memcpy(base_ + nibble + offset, text.data(), text.size());
    }

private:
    size_t page_ = 0;
    size_t length_ = 0;
    char *base_ = nullptr;
};

class CmdlineWindow : public ::testing::TestWithParam<unsigned> {};

TEST_P(CmdlineWindow, LineWithoutNulEndsAtTheWindow)
{
    WindowArena arena;
    const unsigned nibble = GetParam();
    const u64 line = address_of(arena.line(nibble));
    char buf[8];
    EXPECT_EQ(cmdline_find_option(line, "opt", buf, sizeof(buf)), -1);
    EXPECT_EQ(cmdline_find_option_bool(line, "opt"), 0);
}

TEST_P(CmdlineWindow, ValueIsCutAtTheWindow)
{
    WindowArena arena;
    const unsigned nibble = GetParam();
    const size_t room = arena.room(nibble);
    arena.put(nibble, 0, "opt=first");
    // "opt=vv" ends on the last readable byte; the rest of the value lies past the window.
    arena.put(nibble, room - 6, "opt=vv");
    char buf[8];
    EXPECT_EQ(cmdline_find_option(address_of(arena.line(nibble)), "opt", buf, sizeof(buf)), 2);
    EXPECT_STREQ(buf, "vv");
}

TEST_P(CmdlineWindow, WordEndingOnTheLastByteDoesNotCount)
{
    WindowArena arena;
    const unsigned nibble = GetParam();
    const size_t room = arena.room(nibble);
    const u64 line = address_of(arena.line(nibble));
    arena.put(nibble, room - 3, "opt"); // its terminator would be the byte at the limit
    EXPECT_EQ(cmdline_find_option_bool(line, "opt"), 0);
    arena.put(nibble, room - 4, "opt "); // one byte earlier, with a blank: found
    EXPECT_EQ(cmdline_find_option_bool(line, "opt"), int(room - 4 + 1));
}

TEST_P(CmdlineWindow, NulInsideTheWindowEndsTheLine)
{
    WindowArena arena;
    const unsigned nibble = GetParam();
    const size_t room = arena.room(nibble);
    arena.put(nibble, 0, std::string("a opt=1", 8)); // with its NUL
    arena.put(nibble, room - 6, "opt=22");            // never reached
    char buf[8];
    EXPECT_EQ(cmdline_find_option(address_of(arena.line(nibble)), "opt", buf, sizeof(buf)), 1);
    EXPECT_EQ(cmdline_find_option_bool(address_of(arena.line(nibble)), "a"), 1);
}

// Nibble 8: a line at an address ending in 8 sees only 65,528 of its bytes.
INSTANTIATE_TEST_SUITE_P(Nibbles, CmdlineWindow, ::testing::Values(0x0u, 0x1u, 0x8u, 0xfu));

TEST(CmdlineWindow, AddressEndingInEightSees65528Bytes)
{
    WindowArena arena;
    EXPECT_EQ(arena.room(8), 65528u);
}

// The wrappers read the line's address from current_boot_params at every call.
class BootCmdline : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(&params_, 0, sizeof(params_));
        saved_ = current_boot_params;
        current_boot_params = &params_;
    }
    void TearDown() override { current_boot_params = saved_; }
    void point_at(const char *line)
    {
        const u64 a = address_of(line);
        params_.hdr.cmd_line_ptr = u32(a);
        params_.ext_cmd_line_ptr = u32(a >> 32);
    }

    boot_params params_;
    boot_params *saved_ = nullptr;
};

TEST_F(BootCmdline, FollowsTheBlockAtEveryCall)
{
    static const char first[] = "quiet nokaslr console=ttyS1";
    static const char second[] = "nokaslr";
    point_at(first);
    EXPECT_EQ(get_cmdline_address(), address_of(first));
    EXPECT_EQ(boot_cmdline_find_option_bool("nokaslr"), 7);
    char buf[16];
    EXPECT_EQ(boot_cmdline_find_option("console", buf, sizeof(buf)), 5);
    EXPECT_STREQ(buf, "ttyS1");
    point_at(second);
    EXPECT_EQ(boot_cmdline_find_option_bool("nokaslr"), 1);
    EXPECT_EQ(boot_cmdline_find_option("console", buf, sizeof(buf)), -1);
}

// Kept deliberately: with no command line the word lookup answers -1, which callers testing for
// non-zero take as "present". A boot without a command line behaves as if the word were given.
TEST_F(BootCmdline, NoCommandLineReadsAsPresent)
{
    EXPECT_EQ(get_cmdline_address(), 0u);
    EXPECT_EQ(boot_cmdline_find_option_bool("nokaslr"), -1);
    EXPECT_NE(boot_cmdline_find_option_bool("nokaslr"), 0);
    char buf[4] = {'#', 0};
    EXPECT_EQ(boot_cmdline_find_option("console", buf, sizeof(buf)), -1);
}

TEST_F(BootCmdline, HighHalfComesFromTheExtendedWord)
{
    params_.hdr.cmd_line_ptr = 0x1000;
    params_.ext_cmd_line_ptr = 0x2;
    EXPECT_EQ(get_cmdline_address(), 0x200001000ull);
}

} // namespace
