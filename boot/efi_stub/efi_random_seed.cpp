// The seed table: 32 bytes of the random-number protocol, then the "RandomSeed" variable, then
// the bits of a table a boot loader installed before. Every buffer that held seed bytes is zeroed
// before it is freed, and nothing half-filled is installed.
#include "efi_console.h"
#include "efi_random.h"
#include "efi_variables.h"

#include <kavon/bootlib/string.h>
#include <kavon/efi/kavon_tables.h>

namespace {

constexpr char16_t kRandomSeed[] = u"RandomSeed";

void *at(u64 address) { return reinterpret_cast<void *>(uintptr_t(address)); }

// a + b, or the largest size the firmware's UINTN can name when the sum does not fit: that
// allocation then fails instead of a short one being filled past its end.
u64 add_size(u64 a, u64 b)
{
    u64 max = efi::fw64() ? ~u64(0) : u64(0xffffffff);
    if (a > max || b > max - a)
        return max;
    return a + b;
}

efi_status_t get_rng(u64 rng, const efi_guid *algorithm, u64 size, void *buffer)
{
    return efi_proto_call(efi_rng_protocol, rng, get_rng, rng, algorithm, size, buffer);
}

void retain_previous(u64 previous)
{
    if (previous)
        efi_log_printf(EFI_WARNING "WARNING: Retaining bootloader-supplied seed only");
}

// The table is given up: its bytes zeroed before the pool goes back.
void discard(u64 table, u64 bytes, u64 previous)
{
    memset(at(table), 0, bytes);
    efi_bs_call(free_pool, table);
    efi_log_printf(EFI_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    retain_previous(previous);
}

} // namespace

extern "C" efi_status_t efi_rng_get_bytes(u64 size, void *buffer)
{
    u64 rng = 0;
    efi_status_t status = efi_locate_protocol(&EFI_RNG_PROTOCOL_GUID, &rng);
    if (status != EFI_SUCCESS)
        return status;
    return get_rng(rng, nullptr, size, buffer);
}

extern "C" void efi_seed_table_install(void)
{
    u64 rng = 0;
    bool have_rng = efi_locate_protocol(&EFI_RNG_PROTOCOL_GUID, &rng) == EFI_SUCCESS && rng;

    // Only the size is wanted here; the status says nothing more.
    u64 variable_size = 0;
    efi_variable_read(kRandomSeed, &KAVON_SEED_TABLE_GUID, nullptr, &variable_size, nullptr);
    if (!have_rng && variable_size == 0)
        return;

    u64 previous = efi_config_table_by_guid(KAVON_SEED_TABLE_GUID);
    u32 previous_size = previous ? u32(efi::load(previous, 4)) : 0;
    bool merge_previous = previous && previous_size <= KAVON_SEED_PREVIOUS_MAX;

    u64 rng_bytes = have_rng ? KAVON_SEED_RNG_BYTES : 0;
    u64 bytes = add_size(sizeof(kavon_efi_random_seed), rng_bytes);
    bytes = add_size(bytes, variable_size);
    bytes = add_size(bytes, merge_previous ? previous_size : 0);
    u64 table = 0;
    if (efi_bs_call(allocate_pool, EfiACPIReclaimMemory, bytes, efi::out(&table)) != EFI_SUCCESS || !table) {
        efi_log_printf(EFI_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
        retain_previous(previous);
        return;
    }
    auto *seed = static_cast<kavon_efi_random_seed *>(at(table));

    u64 filled = 0;
    if (have_rng) {
        efi_status_t status = get_rng(rng, &EFI_RNG_ALGORITHM_RAW, rng_bytes, seed->bits);
        if (status == EFI_UNSUPPORTED)
            status = get_rng(rng, nullptr, rng_bytes, seed->bits);
        if (status == EFI_SUCCESS)
            filled = rng_bytes;
    }

    if (variable_size > 0) {
        u64 size = variable_size;
        efi_status_t status = efi_variable_read(kRandomSeed, &KAVON_SEED_TABLE_GUID, nullptr, &size,
                                                seed->bits + filled);
        // A seed that stays behind would be handed to the next boot as well: it counts only
        // when deleting it worked.
        if (status == EFI_SUCCESS)
            status = efi_variable_write(kRandomSeed, &KAVON_SEED_TABLE_GUID, 0, 0, nullptr);
        if (status == EFI_SUCCESS)
            filled += size < variable_size ? size : variable_size;
        else
            memset(seed->bits + filled, 0, variable_size);
    }

    if (filled == 0) {
        discard(table, bytes, previous);
        return;
    }

    if (merge_previous) {
        memcpy(seed->bits + filled, at(previous + sizeof(kavon_efi_random_seed)), previous_size);
        filled += previous_size;
    }
    seed->size = u32(filled);

    if (efi_bs_call(install_configuration_table, &KAVON_SEED_TABLE_GUID, table) != EFI_SUCCESS) {
        discard(table, bytes, previous);
        return;
    }
    if (merge_previous) {
        memset(at(previous + sizeof(kavon_efi_random_seed)), 0, previous_size);
        efi_bs_call(free_pool, previous);
    }
}
