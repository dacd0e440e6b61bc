/*
 * Finds firmware configuration tables by GUID and uses up the random seed left in one of them. The
 * lookup joins the system table's address from its two halves, picks the 32-bit or 64-bit layout
 * by loader signature and scans the array through phys_access. The address it returns is the kind
 * efi_seed_consume takes, and 0, meaning not found, passes through there as status none.
 */
#include "boot/efi_tables.h"
#include "lib/klib.h"

namespace {

// A system table claiming more entries than this is not believed.
constexpr u64 kMaxConfigTables = 1024;

template <class T> bool read_record(const phys_access &mem, u64 phys, T &out)
{
    const void *p = mem.get(phys, sizeof(T));
    if (!p)
        return false;
    memcpy(&out, p, sizeof(T));
    return true;
}

// One body serves both layouts, since the template types supply the field widths and the array
// stride.
template <class SystemTable, class ConfigTable>
u64 lookup(u64 systab, const efi_guid &guid, const phys_access &mem)
{
    SystemTable st;
    if (!read_record(mem, systab, st) || st.hdr.signature != EFI_SYSTEM_TABLE_SIGNATURE)
        return 0;
    if (st.number_of_table_entries > kMaxConfigTables)
        return 0;
    for (u64 i = 0; i < st.number_of_table_entries; i++) {
        ConfigTable entry;
        // An unreadable entry ends the search, even if a match might follow it.
        if (!read_record(mem, u64(st.configuration_table) + i * sizeof(ConfigTable), entry))
            return 0;
        if (memcmp(&entry.vendor_guid, &guid, sizeof(guid)) == 0)
            return entry.vendor_table;
    }
    return 0;
}

} // namespace

const char *secure_boot_state_name(u8 state)
{
    switch (state) {
    case efi_secureboot_mode_unset: return "unset";
    case efi_secureboot_mode_unknown: return "unknown";
    case efi_secureboot_mode_disabled: return "disabled";
    case efi_secureboot_mode_enabled: return "enabled";
    default: return "invalid";
    }
}

u64 efi_config_table_lookup(const efi_info &ei, const efi_guid &guid, const phys_access &mem)
{
    // The shift binds tighter than the OR: a high half of 1 and a low half of 0x7000 give
    // 0x100007000.
    u64 systab = ei.efi_systab | u64{ei.efi_systab_hi} << 32;
    if (!systab)
        return 0;
    if (ei.efi_loader_signature == EFI_LOADER_SIGNATURE_64)
        return lookup<efi_system_table64, efi_config_table64>(systab, guid, mem);
    if (ei.efi_loader_signature == EFI_LOADER_SIGNATURE_32)
        return lookup<efi_system_table32, efi_config_table32>(systab, guid, mem);
    return 0;
}

seed_result efi_seed_consume(u64 table, const phys_access &mem,
                             void (*sink)(void *ctx, const u8 *bits, u32 size), void *ctx)
{
    if (!table)
        return {seed_status::none, 0};
    kavon_efi_random_seed head;
    // The size is checked before it is used as a mapping length.
    if (!read_record(mem, table, head) || head.size > KAVON_SEED_CONSUME_MAX)
        return {seed_status::unreadable, 0};
    const void *bits = mem.get(table + sizeof(head), head.size);
    // A null mapping matters only when there are bytes to read; an empty seed counts as consumed
    // with size 0, and sink is not called.
    if (!bits && head.size)
        return {seed_status::unreadable, 0};
    if (head.size) {
        // The sink must take what it needs during the call, because the bytes are wiped right
        // after it; volatile keeps the compiler from dropping those stores.
        sink(ctx, static_cast<const u8 *>(bits), head.size);
        // The table lies in memory handed over to the kernel core, which may write it.
        volatile u8 *p = const_cast<volatile u8 *>(static_cast<const volatile u8 *>(bits));
        for (u32 i = 0; i < head.size; i++)
            p[i] = 0;
    }
    return {seed_status::consumed, head.size};
}
