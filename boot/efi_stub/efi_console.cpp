#include "efi_console.h"

#include <kavon/bootlib/printf.h>

extern "C" {
int efi_print_threshold = 7;
}

namespace {

constexpr unsigned kBatchUnits = 132;
// A batch goes out once it holds more than this; one character adds at most two units (a
// surrogate pair, or CR before LF), so a batch never needs more than 128 with its NUL.
constexpr unsigned kBatchSendAbove = 125;
constexpr int kFormatBuffer = 256;

unsigned leading_ones(u8 b)
{
    unsigned n = 0;
    while (n < 8 && (b & (0x80u >> n)))
        n++;
    return n;
}

// Decodes one character at s (not NUL): a valid multi-byte sequence whole, anything else as the
// single byte's Latin-1 value. Returns the bytes consumed.
unsigned decode_utf8(const u8 *s, u32 *value)
{
    unsigned len = leading_ones(s[0]);
    if (len >= 2 && len <= 4) {
        u32 v = s[0] & (0x7fu >> len);
        unsigned i = 1;
        // A NUL is not a continuation byte, so the scan never passes the end of the text.
        for (; i < len && s[i] >= 0x80 && s[i] <= 0xbf; i++)
            v = (v << 6) | (s[i] & 0x3f);
        static constexpr u32 kShortestAbove[5] = {0, 0, 0x7f, 0x7ff, 0xffff};
        if (i == len && v <= 0x10ffff && !(v >= 0xd800 && v <= 0xdfff) && v > kShortestAbove[len]) {
            *value = v;
            return len;
        }
    }
    *value = s[0];
    return 1;
}

} // namespace

extern "C" void efi_out_utf16(const u16 *text)
{
    u64 con_out = EFI_SYSTAB(con_out);
    efi_proto_call(efi_simple_text_output, con_out, output_string, con_out, text);
}

extern "C" void efi_out_utf8(const char *text)
{
    u16 batch[kBatchUnits];
    unsigned n = 0;
    const u8 *s = reinterpret_cast<const u8 *>(text);
    while (*s) {
        u32 c;
        s += decode_utf8(s, &c);
        if (c == '\n')
            batch[n++] = '\r';
        if (c > 0xffff) {
            batch[n++] = u16(0xd800 + ((c - 0x10000) >> 10));
            batch[n++] = u16(0xdc00 + (c & 0x3ff));
        } else {
            batch[n++] = u16(c);
        }
        if (*s == 0 || n > kBatchSendAbove) {
            batch[n] = 0;
            efi_out_utf16(batch);
            n = 0;
        }
    }
}

extern "C" int efi_log_printf(const char *format, ...)
{
    int level = -1;
    bool marker = format[0] == '\001';
    if (marker && format[1] >= '0' && format[1] <= '7')
        level = format[1] - '0';
    if (efi_print_threshold <= level)
        return 0;
    if (level != -1)
        efi_out_utf8("EFI stub: ");
    if (marker && ((format[1] >= '0' && format[1] <= '7') || format[1] == 'c'))
        format += 2;

    char buffer[kFormatBuffer];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    efi_out_utf8(buffer);
    if (unsigned(n) > unsigned(kFormatBuffer - 1)) {
        efi_out_utf8("[Message truncated]\n");
        return -1;
    }
    return n;
}

extern "C" efi_status_t efi_wait_key_timeout(u64 timeout_us, efi_input_key *key)
{
    u64 con_in = EFI_SYSTAB(con_in);
    if (con_in == 0)
        return EFI_UNSUPPORTED;

    u64 timer = 0;
    efi_status_t status =
        efi_bs_call(create_event, EFI_EVT_TIMER, u64(0), u64(0), u64(0), efi::out(&timer));
    if (status != EFI_SUCCESS)
        return status;

    status = efi_bs_call(set_timer, timer, EFI_TIMER_RELATIVE, efi::u64_arg{timeout_us * 10});
    if (status == EFI_SUCCESS) {
        // The event list is an array of EFI_EVENT, which has the firmware's word size.
        u64 wait_key = efi::read_field(con_in, EFI_TFIELD(efi_simple_text_input, wait_for_key));
        u64 events64[2] = {wait_key, timer};
        u32 events32[2] = {u32(wait_key), u32(timer)};
        void *events = efi::fw64() ? static_cast<void *>(events64) : static_cast<void *>(events32);
        u64 index = 0;
        status = efi_bs_call(wait_for_event, u64(2), events, efi::out(&index));
        if (status == EFI_SUCCESS) {
            if (index == 0)
                status = efi_proto_call(efi_simple_text_input, con_in, read_key_stroke, con_in, key);
            else
                status = EFI_TIMEOUT;
        }
    }
    efi_bs_call(close_event, timer);
    return status;
}
