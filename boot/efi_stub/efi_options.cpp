/*
 * Splits a private copy of the command line into words and turns those it knows into global flags
 * and the console's print threshold. Words are handled from left to right, so where two of them
 * set the same value the later one stands. Until efi_parse_cmdline_options has run the flags hold
 * their zero defaults, so code that depends on them must come after it.
 */
#include "efi_options.h"
#include "efi_console.h"

#include <kavon/bootlib/cmdline.h>
#include <kavon/bootlib/string.h>

extern "C" {
bool efi_opt_nokaslr;
bool efi_opt_noinitrd;
bool efi_opt_no5lvl;
int efi_opt_mem_encrypt;
bool efi_opt_nochunk;
bool efi_opt_nosoftreserve;
bool efi_opt_pci_dma_off;
}

namespace {

// Longest command line the stub looks at; a word cut at this point is parsed as cut.
constexpr size_t kParsedBytes = 2047;

// The first four words match whatever value follows, so "nokaslr=off" still sets efi_opt_nokaslr.
void handle_word(const char *name, const char *value)
{
    if (strcmp(name, "nokaslr") == 0) {
        efi_opt_nokaslr = true;
    } else if (strcmp(name, "quiet") == 0) {
        efi_print_threshold = 4;
    } else if (strcmp(name, "noinitrd") == 0) {
        efi_opt_noinitrd = true;
    } else if (strcmp(name, "no5lvl") == 0) {
        efi_opt_no5lvl = true;
    } else if (!value) {
        // The remaining words act only with a value.
    } else if (strcmp(name, "mem_encrypt") == 0) {
        if (parse_option_str(value, "on"))
            efi_opt_mem_encrypt = 1;
        else if (parse_option_str(value, "off"))
            efi_opt_mem_encrypt = -1;
    } else if (strcmp(name, "efi") == 0) {
        // These two are assigned on each "efi=" word, so the last such word decides them.
        efi_opt_nochunk = parse_option_str(value, "nochunk");
        efi_opt_nosoftreserve = parse_option_str(value, "nosoftreserve");
        if (parse_option_str(value, "disable_early_pci_dma"))
            efi_opt_pci_dma_off = true;
        // Tested second, so it wins when one value holds both words.
        if (parse_option_str(value, "no_disable_early_pci_dma"))
            efi_opt_pci_dma_off = false;
        if (parse_option_str(value, "debug"))
            efi_print_threshold = 10;
    } else if (strcmp(name, "video") == 0 && strncmp(value, "efifb:", 6) == 0) {
        efi_parse_efifb_options(value + 6);
    }
}

} // namespace

extern "C" efi_status_t efi_parse_cmdline_options(u64 cmdline)
{
    if (cmdline == 0)
        return EFI_SUCCESS;
    const char *line = reinterpret_cast<const char *>(uintptr_t(cmdline));
    size_t n = strnlen(line, kParsedBytes);

    u64 copy_addr = 0;
    efi_status_t status = efi_bs_call(allocate_pool, EfiLoaderData, u64(n + 1), efi::out(&copy_addr));
    if (status != EFI_SUCCESS)
        return status;
    char *copy = reinterpret_cast<char *>(uintptr_t(copy_addr));
    memcpy(copy, line, n);
    copy[n] = 0;

    char *args = skip_spaces(copy);
    while (*args) {
        char *name;
        char *value;
        args = next_arg(args, &name, &value);
        // A bare "--" ends the stub's words: in "quiet -- nokaslr" only "quiet" takes effect.
        if (!value && strcmp(name, "--") == 0)
            break;
        handle_word(name, value);
    }

    efi_bs_call(free_pool, copy_addr);
    return EFI_SUCCESS;
}

extern "C" bool efi_soft_reserve_honoured(void) { return !efi_opt_nosoftreserve; }
