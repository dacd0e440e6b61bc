/*
 * Runs a boot script held in memory: script_run cuts it into lines, script_tokenize splits each
 * line into words in one reused buffer, and script_find picks the command that gets them. What
 * lasts beyond a line sits in script_context: the output sink, the counters and the exit request.
 * A line that does not parse, names no known command or returns non-zero is reported and counted,
 * and the script goes on. The exit command only sets a flag, which script_run tests before it
 * takes the next line.
 */
#include "script/script.h"
#include "lib/klib.h"

void script_context::printf(const char *fmt, ...)
{
    // Through a window, so that a line of any length is written whole.
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsinkprintf(
        [](void *self, const char *text, size_t len) {
            auto *ctx = static_cast<script_context *>(self);
            ctx->write(ctx->sink, text, len);
        },
        this, buf, sizeof(buf), fmt, ap);
    va_end(ap);
}

const char *script_parse_text(script_parse p)
{
    switch (p) {
    case script_parse::ok: return "ok";
    case script_parse::empty: return "empty";
    case script_parse::too_long: return "line too long";
    case script_parse::too_many_words: return "too many words";
    case script_parse::unterminated_quote: return "unterminated quote";
    }
    return "?";
}

script_parse script_tokenize(const char *line, size_t len, char *buf, size_t bufsize, char **argv,
                             int &argc)
{
    argc = 0;
    size_t out = 0;
    size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    for (;;) {
        while (i < len && blank(line[i]))
            i++;
        if (i == len || line[i] == '#')
            break;
        // Tested after the comment check, so 32 words followed by a comment still pass.
        if (argc == SCRIPT_MAX_WORDS)
            return script_parse::too_many_words;
        if (out >= bufsize)
            return script_parse::too_long;
        argv[argc++] = buf + out;
        bool quoted = false;
        // Quotes only switch the mode and are dropped: a"b c"d is the single word "ab cd", and ""
        // is an empty word.
        while (i < len && (quoted || !blank(line[i]))) {
            char c = line[i++];
            if (c == '"') {
                quoted = !quoted;
                continue;
            }
            if (quoted && c == '\\' && i < len) {
                char e = line[i++];
                c = e == 'n' ? '\n' : e;
            }
            // Keeps one byte free for the NUL stored after the loop.
            if (out + 1 >= bufsize)
                return script_parse::too_long;
            buf[out++] = c;
        }
        if (quoted)
            return script_parse::unterminated_quote;
        buf[out++] = 0;
    }
    return argc ? script_parse::ok : script_parse::empty;
}

const script_command *script_find(ktl::span<const script_command> table, const char *name)
{
    for (const script_command &c : table)
        if (c.name && strcmp(c.name, name) == 0)
            return &c;
    return nullptr;
}

u32 script_run(const char *text, size_t len, script_context &ctx)
{
    char buf[SCRIPT_MAX_LINE];
    char *argv[SCRIPT_MAX_WORDS + 1];
    size_t pos = 0;
    // Only the line number starts afresh; failures already in ctx still count in the result and
    // for a bare exit.
    ctx.line = 0;
    while (pos < len && !ctx.exit_requested) {
        size_t end = pos;
        while (end < len && text[end] != '\n')
            end++;
        ctx.line++;
        int argc = 0;
        script_parse p = script_tokenize(text + pos, end - pos, buf, sizeof(buf), argv, argc);
        // Moved on before any continue, or a bad line would be read for ever.
        pos = end < len ? end + 1 : end;
        if (p == script_parse::empty)
            continue;
        if (p != script_parse::ok) {
            ctx.printf("script: line %u: %s\n", ctx.line, script_parse_text(p));
            ctx.failures++;
            continue;
        }
        argv[argc] = nullptr;
        const script_command *cmd = script_find(ctx.commands, argv[0]);
        if (!cmd) {
            ctx.printf("script: line %u: unknown command '%s'\n", ctx.line, argv[0]);
            ctx.failures++;
            continue;
        }
        ctx.commands_run++;
        // buf and argv are reused for the next line, so a command must copy the words it wants to
        // keep.
        int r = cmd->run(ctx, argc, argv);
        if (r != 0) {
            ctx.printf("script: line %u: %s failed (%d)\n", ctx.line, argv[0], r);
            ctx.failures++;
        }
    }
    return ctx.failures;
}

bool script_parse_number(const char *word, u64 max, u64 &out)
{
    if (!*word)
        return false;
    u64 v = 0;
    for (const char *p = word; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        // With max 255, "256" is refused at its last digit, as 25 > (255 - 6) / 10 = 24, while
        // "255" passes, as 25 > 25 is false.
        u64 digit = static_cast<u64>(*p - '0');
        // Checked with this digit in, so that no value past max slips through.
        if (digit > max || v > (max - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    out = v;
    return true;
}

int script_cmd_exit_run(script_context &ctx, int argc, char **argv)
{
    u64 status = ctx.failures ? 1 : 0;
    // A refused exit is itself counted as a failure by script_run, so a later bare exit gives 1.
    if (argc > 2 || (argc == 2 && !script_parse_number(argv[1], 255, status)))
        return -22;
    ctx.exit_requested = true;
    ctx.exit_status = static_cast<int>(status);
    return 0;
}
