// The command-line words the EFI stub acts on itself, and the flags they set.
#pragma once
#include "efi_call.h"

extern "C" {
// Written only while the options are parsed; all start at 0 (false).
extern bool efi_opt_nokaslr;
extern bool efi_opt_noinitrd;
extern bool efi_opt_no5lvl;
extern int efi_opt_mem_encrypt; // 0 not given, 1 "on", -1 "off"
extern bool efi_opt_nochunk;
extern bool efi_opt_nosoftreserve;
extern bool efi_opt_pci_dma_off;

// Parses a private copy of the first 2047 bytes of the NUL-terminated command line at cmdline
// (0: none). Fails only with the status of the copy's pool allocation.
efi_status_t efi_parse_cmdline_options(u64 cmdline);
// Whether memory with the specific-purpose attribute is kept apart ("efi=nosoftreserve" not given).
bool efi_soft_reserve_honoured(void);

// The graphics-mode request of a "video=efifb:..." word, given the text after "efifb:"; belongs
// to the graphics output code.
void efi_parse_efifb_options(const char *options);
}
