// Console output, the leveled log printer and the one keyboard read of the EFI stub.
#pragma once
#include "efi_call.h"

#include <stdarg.h>

// Message level markers: the byte 0x01 and a level digit stand in front of a message.
#define EFI_LOG_SOH "\001"
#define EFI_ERROR EFI_LOG_SOH "3"
#define EFI_WARNING EFI_LOG_SOH "4"
#define EFI_INFO EFI_LOG_SOH "6"
#define EFI_DEBUG EFI_LOG_SOH "7"
#define EFI_CONT EFI_LOG_SOH "c"

extern "C" {
// A leveled message prints only when its level is below this (7 at start).
extern int efi_print_threshold;

// One OutputString call on ConOut with a NUL-terminated UTF-16 text; the status is ignored.
void efi_out_utf16(const u16 *text);
// Converts NUL-terminated UTF-8 (malformed bytes taken as Latin-1) and prints it in batches.
void efi_out_utf8(const char *text);
// Prints "EFI stub: " and the formatted message when its level passes the threshold. Returns the
// characters formatted, 0 when filtered out, -1 when cut at 255 characters.
int efi_log_printf(const char *format, ...);
// Waits up to timeout microseconds for a key on ConIn.
efi_status_t efi_wait_key_timeout(u64 timeout_us, efi_input_key *key);
}
