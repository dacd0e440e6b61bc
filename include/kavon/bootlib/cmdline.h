/* Kernel command-line lookups, and the word splitter and small parsers of option values.
 *
 * A command line is a NUL-terminated byte string at a physical address (0: there is none). Words
 * are separated by any byte from 0x01 to 0x20. Both lookups read at most up to the address rounded
 * down to 16 plus 64 KiB (the limit of a real-mode segment:offset view of the line); the byte at
 * that limit is never read. */
#pragma once
#include <kavon/bootlib/linkage.h>
#include <kavon/ktl/types.h>

BOOTLIB_EXTERN_C_BEGIN

/* The value of the last word "option=value": copies at most bufsize - 1 bytes of it into buffer,
 * NUL-terminated when bufsize is not 0, and returns the value's full length; -1 when no such word
 * exists or there is no command line (the buffer then holds an empty string, or is untouched when
 * cmdline is 0). */
int cmdline_find_option(u64 cmdline, const char *option, char *buffer, int bufsize);
/* The 1-based position of the first word equal to option; 0 when absent; -1 when there is no
 * command line. Callers test for non-zero, so a boot without a command line acts as if the word
 * were present. */
int cmdline_find_option_bool(u64 cmdline, const char *option);

/* The same on the boot command line named by current_boot_params (read at every call; see
 * <kavon/bootlib/boot_cmdline.h>). */
u64 get_cmdline_address(void);
int boot_cmdline_find_option(const char *option, char *buffer, int bufsize);
int boot_cmdline_find_option_bool(const char *option);

/* The first byte at or after s that is not white space (by _ctype). */
char *skip_spaces(const char *s);
/* Splits the first argument off args (modified in place: NULs end the name and the value, quotes
 * are removed) and returns the start of the next one, or the terminating NUL. *val is NULL when
 * the argument has no '='. */
char *next_arg(char *args, char **param, char **val);

enum get_option_result {
    get_option_none = 0,      // no number
    get_option_last = 1,      // a number, and nothing list-like after it
    get_option_comma = 2,     // a number followed by ',' (consumed)
    get_option_range = 3,     // a number followed by '-' (left in place): a range follows
};
/* Parses one signed number (base by prefix) at *str and advances *str past it. */
int get_option(char **str, int *pint);
/* Parses a list of numbers and ranges a-b into ints[1..nints-1], ints[0] the count stored (with
 * nints 0: the count the list denotes, ints[0] used as scratch). Returns the first byte not
 * parsed. A range whose upper bound is below its lower bound ends the list. */
char *get_options(const char *str, int nints, int *ints);
/* A size with an optional suffix K, M, G, T, P or E (either case, powers of 1024); no overflow
 * check. *retptr, when given, receives the first byte not used. */
u64 memparse(const char *ptr, char **retptr);
/* Whether option is one of the items of the comma-separated list. */
bool parse_option_str(const char *str, const char *option);

BOOTLIB_EXTERN_C_END
