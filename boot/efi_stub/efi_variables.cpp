/*
 * Forwards variable reads and writes to the firmware's runtime services and hands back the status,
 * with a read's size passed both in and out.
 */
#include "efi_variables.h"

extern "C" efi_status_t efi_variable_read(const char16_t *name, const efi_guid *vendor, u32 *attributes,
                                          u64 *size, void *data)
{
    return efi_rt_call(get_variable, name, vendor, attributes, efi::inout(size), data);
}

extern "C" efi_status_t efi_variable_write(const char16_t *name, const efi_guid *vendor, u32 attributes,
                                           u64 size, const void *data)
{
    return efi_rt_call(set_variable, name, vendor, attributes, size, data);
}
