// Firmware-call layer: record access, the configuration-table lookup, the fatal exit and the
// protocol and handle lookups every caller makes the same way.
#include "efi_call.h"

#include <kavon/bootlib/string.h>

namespace efi {

// Copies through memcpy, so the address needs no alignment. Narrow values come back zero-extended,
// and a size other than 1, 2 or 4 reads eight bytes.
u64 load(u64 address, unsigned size)
{
    const void *p = reinterpret_cast<const void *>(uintptr_t(address));
    switch (size) {
    case 1: {
        u8 v;
        __builtin_memcpy(&v, p, 1);
        return v;
    }
    case 2: {
        u16 v;
        __builtin_memcpy(&v, p, 2);
        return v;
    }
    case 4: {
        u32 v;
        __builtin_memcpy(&v, p, 4);
        return v;
    }
    default: {
        u64 v;
        __builtin_memcpy(&v, p, 8);
        return v;
    }
    }
}

} // namespace efi

extern "C" u64 efi_config_table_by_guid(efi_guid guid)
{
    u64 count = u32(EFI_SYSTAB(number_of_table_entries));
    u64 tables = EFI_SYSTAB(configuration_table);
    // An entry is a 16-byte GUID followed by a pointer, so the step is 24 bytes on 64-bit firmware
    // and 20 on 32-bit.
    u64 stride = efi::fw64() ? sizeof(efi_config_table64) : sizeof(efi_config_table32);
    for (u64 i = 0; i < count; i++) {
        u64 entry = tables + i * stride;
        if (memcmp(reinterpret_cast<const void *>(uintptr_t(entry)), &guid, sizeof(guid)) == 0)
            return efi::read_field(entry, EFI_FIELD(efi_config_table64, efi_config_table32, vendor_table));
    }
    return 0;
}

extern "C" void efi_exit_image(u64 handle, efi_status_t status)
{
    u64 exit = efi::read_field(efi::boot_services(), EFI_TFIELD(efi_boot_services, exit));
    // The error flag is bit 63 here but bit 31 on 32-bit firmware. Passing the status unchanged
    // there would keep only its low word, so 0x8000000000000005 would arrive as 5; narrow_status
    // makes it 0x80000005.
    if (efi::fw64())
        efi::call(exit, handle, status, u64(0), u64(0));
    else
        efi::call(exit, handle, efi::narrow_status(status), u64(0), u64(0));
    efi_halt();
}

extern "C" efi_status_t efi_locate_protocol(const efi_guid *guid, u64 *interface)
{
    return efi_bs_call(locate_protocol, guid, u64(0), efi::out(interface));
}

extern "C" efi_status_t efi_handle_protocol(u64 handle, const efi_guid *guid, u64 *interface)
{
    return efi_bs_call(handle_protocol, handle, guid, efi::out(interface));
}

extern "C" efi_status_t efi_locate_handle_size(const efi_guid *guid, u64 *bytes)
{
    *bytes = 0;
    // With a size of 0 and no buffer, EFI_BUFFER_TOO_SMALL is the answer that means handles exist.
    return efi_bs_call(locate_handle, EFI_LOCATE_BY_PROTOCOL, guid, u64(0), efi::inout(bytes), u64(0));
}

extern "C" efi_status_t efi_fetch_handles(const efi_guid *guid, u64 bytes, u64 *buffer,
                                          efi_handle_fetch_failure *failed)
{
    u64 handles = 0;
    efi_status_t status = efi_bs_call(allocate_pool, EfiLoaderData, bytes, efi::out(&handles));
    if (status != EFI_SUCCESS) {
        *failed = efi_handles_no_pool;
        return status;
    }
    status = efi_bs_call(locate_handle, EFI_LOCATE_BY_PROTOCOL, guid, u64(0), efi::inout(&bytes),
                         handles);
    if (status != EFI_SUCCESS) {
        // The result of the free is ignored, so the caller still gets the status of LocateHandle.
        efi_bs_call(free_pool, handles);
        *failed = efi_handles_not_located;
        return status;
    }
    *failed = efi_handles_fetched;
    *buffer = handles;
    return EFI_SUCCESS;
}

// Buffer and count are written only on success. The count is the queried size divided by the
// handle width: 24 bytes are 3 handles on 64-bit firmware and 6 on 32-bit.
extern "C" efi_status_t efi_locate_handles(const efi_guid *guid, u64 *buffer, u64 *count)
{
    u64 size = 0;
    efi_status_t status = efi_locate_handle_size(guid, &size);
    // Success here would mean that nothing needed room, so it becomes EFI_NOT_FOUND; otherwise a
    // caller would take an unset buffer for a valid one.
    if (status != EFI_BUFFER_TOO_SMALL)
        return status == EFI_SUCCESS ? EFI_NOT_FOUND : status;
    efi_handle_fetch_failure failed;
    status = efi_fetch_handles(guid, size, buffer, &failed);
    if (status != EFI_SUCCESS)
        return status;
    *count = size / (efi::fw64() ? 8 : 4);
    return EFI_SUCCESS;
}

extern "C" u64 efi_handle_at(u64 buffer, u64 index)
{
    // The index is not checked, so it must stay below the count that came with the buffer.
    return efi::fw64() ? efi::load(buffer + index * 8, 8) : efi::load(buffer + index * 4, 4);
}

extern "C" bool efi_firmware_vendor_is(const char16_t *name)
{
    u64 vendor = EFI_SYSTAB(firmware_vendor);
    if (!vendor)
        return false;
    // The match is exact, not by prefix: "Apple" against "Apple Inc." fails at index 5, where NUL
    // meets a space. That also keeps the loop from reading past the end of name.
    for (unsigned i = 0;; i++) {
        u16 c = u16(efi::load(vendor + 2 * i, 2));
        if (c != u16(name[i]))
            return false;
        if (c == 0)
            return true;
    }
}
