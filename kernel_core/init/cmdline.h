// Lookups in the kernel's own copy of the command line: words separated by blanks, "name=value".
#pragma once
#include <kavon/ktl/types.h>

// True when `word` stands alone as a word (not as the name of a "word=value").
bool kcmdline_has_word(const char *cmdline, const char *word);
// Copies the value of the last "name=value" word into buf (NUL-terminated, truncated to
// size - 1); returns its length, or -1 when the name is absent.
int kcmdline_get(const char *cmdline, const char *name, char *buf, size_t size);
