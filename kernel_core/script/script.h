// The boot-script interpreter: one command per line, words separated by blanks, double quotes
// group words (with \" \\ and \n inside), "#" at a word start begins a comment.
//
// Commands are records in the section "kavon_script_commands", placed with SCRIPT_COMMAND from
// any file of the kernel core; the interpreter walks whatever table it is given, so a new
// command is one SCRIPT_COMMAND next to its code and nothing else changes.
#pragma once
#include <kavon/ktl/span.h>
#include <kavon/ktl/types.h>
#include <stdarg.h>

struct script_context;

struct script_command {
    const char *name;
    const char *usage;
    // Returns 0 or a negative error number; argv[0] is the command's name.
    int (*run)(script_context &ctx, int argc, char **argv);
};

#define SCRIPT_COMMAND(ident, name, usage, fn)                                                     \
    __attribute__((section("kavon_script_commands"), used, aligned(8)))                            \
    const script_command ident = {name, usage, fn}

struct script_context {
    void (*write)(void *sink, const char *text, size_t len); // where command output goes
    void *sink;
    ktl::span<const script_command> commands;
    u32 line;              // current line, from 1
    u32 commands_run;
    u32 failures;          // commands that returned an error (checks count here too)
    bool exit_requested;
    int exit_status;
    void *kernel;          // the kernel's own state for its commands; null in tests

    void printf(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
};

inline constexpr int SCRIPT_MAX_WORDS = 32;
inline constexpr size_t SCRIPT_MAX_LINE = 1024;

enum class script_parse : u8 { ok, empty, too_long, too_many_words, unterminated_quote };
const char *script_parse_text(script_parse p);

// Splits one line (without its newline) into words, written NUL-separated into `buf`.
script_parse script_tokenize(const char *line, size_t len, char *buf, size_t bufsize, char **argv,
                             int &argc);

const script_command *script_find(ktl::span<const script_command> table, const char *name);

// Runs every line of `text` until its end or an exit command; returns ctx.failures.
u32 script_run(const char *text, size_t len, script_context &ctx);

// A decimal number of at most `max`: digits only, at least one. False for anything else, and
// nothing is stored then.
bool script_parse_number(const char *word, u64 max, u64 &out);
inline constexpr u64 SCRIPT_SLEEP_MAX_MS = 3600000; // an hour: a longer sleep is a mistyped one

// exit [STATUS]: ends the script; without a status 0 when every command so far succeeded, else 1.
// A status above 255 or a second argument is refused and the script goes on.
int script_cmd_exit_run(script_context &ctx, int argc, char **argv);

// The commands the kernel image carries.
ktl::span<const script_command> script_builtin_commands();
