#include "efi_load_options.h"
#include "efi_byte_view.h"
#include "efi_console.h"
#include "efi_measure.h"

#include <kavon/bootlib/ctype.h>
#include <kavon/bootlib/printf.h>

namespace {

// Longest command line the kernel core takes, without its NUL.
constexpr u64 kCmdlineMax = 2047;
// Attribute bits an EFI_LOAD_OPTION may carry: ACTIVE, FORCE_RECONNECT, HIDDEN, CATEGORY.
constexpr u32 kLoadOptionForbiddenAttributes = 0xffffe0f6;

// The device-path list after the description, walked node by node; returns its end offset, or 0
// when the bytes are not a well-formed descriptor.
u64 descriptor_optional_data(const efi::byte_view &v)
{
    if (v.u32_at(0) & kLoadOptionForbiddenAttributes)
        return 0;
    u16 list_length = v.u16_at(4);

    u64 pos = 6;
    bool terminated = false;
    while (v.has(pos, 2)) {
        u16 unit = v.u16_at(pos);
        pos += 2;
        if (unit == 0) {
            terminated = true;
            break;
        }
    }
    if (!terminated)
        return 0;

    u64 list_start = pos;
    for (;;) {
        if (!v.has(pos, 4))
            return 0;
        u8 type = v.u8_at(pos);
        u8 subtype = v.u8_at(pos + 1);
        u16 length = v.u16_at(pos + 2);
        // A node shorter than its own header would never advance the walk.
        if (length < 4 || !v.has(pos, length))
            return 0;
        pos += length;
        if ((type & 0x7f) == 0x7f && subtype == 0xff)
            break;
    }
    if (pos - list_start != list_length)
        return 0;
    return pos;
}

u16 unit_at(const efi::byte_view &v, u64 i) { return v.u16_at(i * 2); }

} // namespace

extern "C" {
bool efi_warned_load_option_descriptor;
bool efi_warned_load_option_optional_data;
}

extern "C" void efi_load_option_workaround(u64 *options, u32 *size)
{
    if (*options == 0 || *size < 6)
        return;
    efi::byte_view v(*options, *size);
    u64 optional = descriptor_optional_data(v);
    if (optional == 0)
        return;

    if (!efi_warned_load_option_descriptor) {
        efi_warned_load_option_descriptor = true;
        efi_log_printf(EFI_WARNING
                       "WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
    }
    if (!efi_warned_load_option_optional_data) {
        efi_warned_load_option_optional_data = true;
        efi_log_printf(EFI_WARNING "WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
    }
    u64 rest = v.size() - optional;
    *options = rest ? v.address_of(optional) : 0;
    *size = u32(rest);
}

extern "C" char *efi_load_options_to_cmdline(u64 image)
{
    u64 options = efi::read_field(image, EFI_FIELD(efi_loaded_image64, efi_loaded_image32, load_options));
    u32 size = u32(efi::read_field(image, EFI_FIELD(efi_loaded_image64, efi_loaded_image32, load_options_size)));

    // The raw buffer is measured as the firmware gave it; a failure does not stop the boot.
    if (size != 0)
        efi_measure_into_pcr(options, size, EFI_MEASURE_LOAD_OPTIONS);

    efi_load_option_workaround(&options, &size);

    // The UTF-8 length of the text: as the "%ls" conversion encodes it, up to a NUL, a line feed
    // or the end of the buffer, cut back to the last unquoted blank when it is too long.
    u64 units = options ? size / 2 : 0;
    efi::byte_view text(options, units * 2);
    u64 length = 0, cut = 0, i = 0;
    bool quoted = false, too_long = false;
    while (i < units) {
        u16 c = unit_at(text, i);
        if (c == 0 || c == '\n')
            break;
        if (c < 0x80) {
            if (c == '"')
                quoted = !quoted;
            else if (!quoted && ctype_is_space(u8(c)))
                cut = length;
            length += 1;
            i++;
        } else if (c < 0x800) {
            length += 2;
            i++;
        } else if (c >= 0xd800 && c <= 0xdbff) {
            if (i + 1 >= units)
                break; // a high surrogate at the very end is not counted
            u16 next = unit_at(text, i + 1);
            if (next >= 0xdc00 && next <= 0xdfff) {
                length += 4;
                i += 2;
            } else {
                length += 3;
                i++;
            }
        } else {
            length += 3;
            i++;
        }
        if (length > kCmdlineMax) {
            length = cut;
            too_long = true;
            break;
        }
    }
    if (too_long)
        efi_log_printf(EFI_ERROR "ERROR: Command line is too long: truncated to %d bytes\n", int(length));

    u64 buffer = 0;
    if (efi_bs_call(allocate_pool, EfiLoaderData, length + 1, efi::out(&buffer)) != EFI_SUCCESS)
        return nullptr;

    // The conversion looks at the unit behind the last one it writes, and the load options
    // need not end in a NUL: it reads a NUL-terminated copy of the units counted. Every unit
    // counted adds at least a byte until the length passes 2047, and the last step takes at
    // most two units (a pair), so at most 2049 units were counted.
    u16 counted[kCmdlineMax + 3];
    for (u64 k = 0; k < i; k++)
        counted[k] = unit_at(text, k);
    counted[i] = 0;

    char *cmdline = reinterpret_cast<char *>(uintptr_t(buffer));
    snprintf(cmdline, length + 1, "%.*ls", int(length), counted);
    return cmdline;
}
