/*
 * Tests the script interpreter from the tokenizer up to whole scripts. The tokenizer tests go
 * through words(), which turns the result into strings that are easy to compare. The run_fixture
 * tests give script_run a small command table whose handlers record their calls, fail, or ask for
 * an exit, and then look at the recorded calls, the collected output and the counters in the
 * context. Number parsing, the exit command and command lookup are called directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script/script.h"

namespace {
// Gives an empty vector for every result but ok, so a caller that needs to know why a line was
// refused must pass status.
std::vector<std::string> words(const std::string &line, script_parse *status = nullptr)
{
    char buf[SCRIPT_MAX_LINE];
    char *argv[SCRIPT_MAX_WORDS];
    int argc = 0;
    script_parse p = script_tokenize(line.data(), line.size(), buf, sizeof(buf), argv, argc);
    if (status)
        *status = p;
    // The words are copied into strings here because buf and argv end with this function.
    return std::vector<std::string>(argv, argv + (p == script_parse::ok ? argc : 0));
}

using W = std::vector<std::string>;

// Quoted and bare pieces that touch form one word, so pre"mid dle"post is a single word with a
// blank in it, and "" is a word of length 0. A # opens a comment only where a word could start:
// a#b stays whole.
TEST(script_tokenize, WordsQuotesEscapesAndComments)
{
    struct {
        const char *line;
        W expect;
    } cases[] = {
        {"echo hello  world", {"echo", "hello", "world"}},
        {"\techo\t\"two words\" x\r", {"echo", "two words", "x"}},
        {"echo \"a \\\"q\\\" \\\\ b\\n\"", {"echo", "a \"q\" \\ b\n"}},
        {"echo pre\"mid dle\"post", {"echo", "premid dlepost"}},
        {"echo \"\"", {"echo", ""}},
        {"echo a # the rest", {"echo", "a"}},
        {"echo a#b", {"echo", "a#b"}},
        {"echo \"# not a comment\"", {"echo", "# not a comment"}},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.expect, words(c.line)) << c.line;
}

TEST(script_tokenize, Refusals)
{
    script_parse p;
    words("   # only a comment", &p);
    EXPECT_EQ(script_parse::empty, p);
    words("", &p);
    EXPECT_EQ(script_parse::empty, p);
    words("echo \"open", &p);
    EXPECT_EQ(script_parse::unterminated_quote, p);
    std::string many = "c";
    // With the leading "c" this makes SCRIPT_MAX_WORDS + 1 words, one more than argv has room for.
    for (int i = 0; i < SCRIPT_MAX_WORDS; i++)
        many += " w";
    words(many, &p);
    EXPECT_EQ(script_parse::too_many_words, p);
    words("echo " + std::string(SCRIPT_MAX_LINE, 'x'), &p);
    EXPECT_EQ(script_parse::too_long, p);
    // A backslash ending the line inside quotes escapes nothing past the line.
    words("echo \"a\\", &p);
    EXPECT_EQ(script_parse::unterminated_quote, p);
}

struct recorder {
    std::string out;
    std::vector<W> calls;
};
// The handlers get just the context and the words, so record() finds its recorder through this
// pointer. SetUp must set it before a script runs.
recorder *rec;

int record(script_context &, int argc, char **argv)
{
    rec->calls.push_back(W(argv, argv + argc));
    return 0;
}
// A non-zero return marks the line as failed, and the value appears in the message, here as
// "(-22)".
int fails(script_context &, int, char **) { return -22; }
// The exit is asked for through the context. The return value stays 0, so the line doesn't count
// as a failure.
int stop(script_context &ctx, int, char **)
{
    ctx.exit_requested = true;
    ctx.exit_status = 7;
    return 0;
}

// The tests pass this table with a literal count of 3, which must follow any change to the rows.
const script_command table[] = {
    {"do", "", record},
    {"bad", "", fails},
    {"stop", "", stop},
};

struct run_fixture : ::testing::Test {
    recorder r;
    script_context ctx{};
    void SetUp() override
    {
        rec = &r;
        // Text arrives as pointer and length and is appended, so the tests see the same output
        // however many pieces it comes in.
        ctx.write = [](void *sink, const char *text, size_t len) {
            static_cast<recorder *>(sink)->out.append(text, len);
        };
        ctx.sink = &r;
        ctx.commands = {table, 3};
    }
    uint32_t run(const std::string &text) { return script_run(text.data(), text.size(), ctx); }
};

TEST_F(run_fixture, RunsEachLineAndCountsFailures)
{
    EXPECT_EQ(2u, run("do 1\n\n# note\nbad\nnope x\ndo \"2 3\"\r\ndo last"));
    EXPECT_EQ((std::vector<W>{{"do", "1"}, {"do", "2 3"}, {"do", "last"}}), r.calls);
    EXPECT_EQ(4u, ctx.commands_run);
    EXPECT_NE(std::string::npos, r.out.find("script: line 4: bad failed (-22)"));
    EXPECT_NE(std::string::npos, r.out.find("script: line 5: unknown command 'nope'"));
}

TEST_F(run_fixture, ExitStopsTheScript)
{
    EXPECT_EQ(0u, run("do a\nstop\ndo b\n"));
    EXPECT_TRUE(ctx.exit_requested);
    EXPECT_EQ(7, ctx.exit_status);
    EXPECT_EQ(1u, r.calls.size());
}

TEST_F(run_fixture, ParseErrorsAreReportedWithTheirLine)
{
    // The open quote ends with its line, so "do y" still runs and two calls are recorded.
    EXPECT_EQ(1u, run("do x\ndo \"unclosed\ndo y"));
    EXPECT_NE(std::string::npos, r.out.find("script: line 2: unterminated quote"));
    EXPECT_EQ(2u, r.calls.size());
}

// Arbitrary bytes must not crash the interpreter (a crude fuzz over a fixed seed).
TEST_F(run_fixture, RandomBytesAreSurvived)
{
    uint64_t x = 0x9e3779b97f4a7c15;
    std::string text;
    for (int i = 0; i < 20000; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const char alphabet[] = "do bad \"\\#\n\t x";
        // Every fifth byte is arbitrary. The others come from characters that matter to the
        // tokenizer, so that the input gets past the first word often enough; the - 1 keeps the
        // terminator of alphabet out.
        text.push_back(i % 5 ? alphabet[x % (sizeof(alphabet) - 1)] : static_cast<char>(x));
    }
    run(text);
    SUCCEED();
}

// The bound itself is allowed. 2559 checks that a further digit after 255 is refused, and
// 18446744073709551616 is 2^64, one more than 64 bits can hold.
TEST(script_parse_number, BoundIncludesTheLastDigit)
{
    struct Case {
        const char *word;
        uint64_t max;
        bool ok;
        uint64_t value;
    };
    const Case cases[] = {
        {"0", 255, true, 0},         {"255", 255, true, 255},      {"256", 255, false, 0},
        {"2559", 255, false, 0},     {"3600000", SCRIPT_SLEEP_MAX_MS, true, 3600000},
        {"3600001", SCRIPT_SLEEP_MAX_MS, false, 0}, {"36000009", SCRIPT_SLEEP_MAX_MS, false, 0},
        {"18446744073709551615", ~uint64_t{0}, true, ~uint64_t{0}},
        {"18446744073709551616", ~uint64_t{0}, false, 0},
        {"", 255, false, 0},         {"-1", 255, false, 0},        {"1x", 255, false, 0},
    };
    for (const Case &c : cases) {
        // A refused word must leave the output as it was, so v starts with a value that can be
        // recognised afterwards.
        uint64_t v = 12345;
        EXPECT_EQ(c.ok, script_parse_number(c.word, c.max, v)) << c.word;
        EXPECT_EQ(c.ok ? c.value : 12345, v) << c.word;
    }
}

// Without an argument the status is 1 if lines failed before and 0 if none did; a given status
// from 0 to 255 takes precedence over that. A bad argument returns -22 and must not end the
// script.
TEST(script_exit, ArgumentErrorsAreErrors)
{
    struct Case {
        std::vector<std::string> words;
        uint32_t failures_before;
        int rc;
        int status; // when the script ends
    };
    const Case cases[] = {
        {{"exit"}, 0, 0, 0},        {{"exit"}, 2, 0, 1},       {{"exit", "3"}, 2, 0, 3},
        {{"exit", "255"}, 0, 0, 255}, {{"exit", "256"}, 0, -22, 0}, {{"exit", "1", "2"}, 0, -22, 0},
        {{"exit", "x"}, 0, -22, 0},
    };
    for (const Case &c : cases) {
        script_context ctx{};
        ctx.failures = c.failures_before;
        std::vector<char *> argv;
        for (const auto &w : c.words)
            argv.push_back(const_cast<char *>(w.c_str()));
        EXPECT_EQ(c.rc, script_cmd_exit_run(ctx, int(argv.size()), argv.data())) << c.words.size();
        EXPECT_EQ(c.rc == 0, ctx.exit_requested);
        if (c.rc == 0)
            EXPECT_EQ(c.status, ctx.exit_status);
    }
}

TEST_F(run_fixture, LongOutputLinesAreWrittenWhole)
{
    // The output is 3003 bytes long and must arrive without being cut to the size of a formatting
    // buffer.
    const std::string word(3000, 'q');
    ctx.printf("<%s>\n", word.c_str());
    EXPECT_EQ("<" + word + ">\n", r.out);
}

TEST(script_find, LooksUpByExactName)
{
    EXPECT_EQ(&table[1], script_find({table, 3}, "bad"));
    EXPECT_EQ(nullptr, script_find({table, 3}, "ba"));
}
} // namespace
