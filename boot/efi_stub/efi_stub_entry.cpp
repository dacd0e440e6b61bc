// The EFI boot in its fixed order: firmware checks, options, the kernel core placed and unpacked,
// what the kernel core needs gathered from the firmware, boot services left, and the jump.
#include "efi_console.h"
#include "efi_entry.h"
#include "efi_initrd.h"
#include "efi_later.h"
#include "efi_memory.h"
#include "efi_options.h"
#include "efi_random.h"
#include "efi_stub.h"
#include "efi_tpm.h"
#include "efi_variables.h"

#include "placement/placement.h"
#include "unpack/kernel_payload.h"
#include "unpack/unpack.h"

#include <kavon/bootlib/boot_cmdline.h>
#include <kavon/bootlib/ctype.h>
#include <kavon/bootlib/string.h>

extern "C" {
// Points into the command line itself, at the word efi_memmap_override_scan found, so that string
// must stay in place until efi_place_kernel has read it. Null means no such word.
const char *memmap_override_option;
}

namespace {

constexpr u64 kAllOnes = ~u64(0);
constexpr u64 kTwoMiB = 0x200000;
// The kernel window is 1 GiB from the link address's base; placements start at the link address.
constexpr u64 kKernelWindow = 0x40000000;
// The kernel core's text, which is made executable: its first 16 MiB.
constexpr u64 kKernelTextSize = 0x1000000;
// A table revision has the major version in its upper 16 bits and the minor in the lower, so
// 0x20000 is 2.0.
constexpr u32 kOldestRandomisingAmiRevision = 0x20000;
constexpr u64 kDxeServicesSignature = 0x565245535f455844ull; // "DXE_SERV"

// Each word padded to a fixed slot, in the order they are looked for.
constexpr char kOverrideWords[3][14] = {"mem=", "memmap=", "hugepages="};

constexpr char16_t kAmiVendor[] = u"American Megatrends";

constexpr efi_guid kMemoryAcceptanceProtocolGuid = {
    0xc5a010fe, 0x38a7, 0x4531, {0x8a, 0x4a, 0x05, 0x00, 0xd2, 0xfd, 0x16, 0x49}};

// Usable only while boot services stand, since both the message and the exit go through the
// firmware; after ExitBootServices the main flow halts instead.
[[noreturn]] void fail(u64 handle, efi_status_t status)
{
    efi_log_printf(EFI_ERROR "ERROR: efi_stub_entry() failed!\n");
    efi_exit_image(handle, status);
}

// Reads through efi_systable_ptr, so efi_stub_entry must have stored that first.
u32 system_table_revision()
{
    return u32(efi::load(efi_systable_ptr + offsetof(efi_table_header, revision), 4));
}

void find_dxe_services()
{
    dxe_services = efi_config_table_by_guid(EFI_DXE_SERVICES_TABLE_GUID);
    // The address is tested before the load, so an absent table is not read. A table with a wrong
    // signature is treated as absent: the boot goes on with dxe_services at 0.
    if (dxe_services && efi::load(dxe_services, 8) != kDxeServicesSignature) {
        efi_log_printf(EFI_WARNING "WARNING: Ignoring DXE services table: invalid signature\n");
        dxe_services = 0;
    }
}

void run_memory_acceptance_protocol()
{
    u64 iface = 0;
    if (efi_locate_protocol(&kMemoryAcceptanceProtocolGuid, &iface) != EFI_SUCCESS || !iface)
        return;
    // The first function slot, in either layout.
    u64 function = efi::load(iface, efi::fw64() ? 8 : 4);
    // A failure is reported but does not stop the boot.
    if (efi::call(function, iface) != EFI_SUCCESS)
        efi_log_printf(EFI_ERROR "ERROR: Memory acceptance protocol failed\n");
}

} // namespace

// Words are tried in table order, so the result is not always the leftmost one: "hugepages=4
// mem=1G" yields the pointer to "mem=1G". A match counts only at the start of the line or after a
// space, and the start is tested first so that at[-1] is not read in front of the string.
extern "C" void efi_memmap_override_scan(const char *cmdline)
{
    memmap_override_option = nullptr;
    if (!cmdline)
        return;
    // Every occurrence counts, not only the first: "xmem=1 mem=1G" still limits memory.
    for (const char *word : kOverrideWords) {
        for (const char *at = strstr(cmdline, word); at; at = strstr(at + 1, word)) {
            if (at == cmdline || ctype_is_space(u8(at[-1]))) {
                memmap_override_option = at;
                return;
            }
        }
    }
}

extern "C" void efi_decompress_warn(const char *message)
{
    efi_log_printf(EFI_WARNING "WARNING: Decompression failed: %s\n", message);
}

// The seed is used in two halves: the upper 32 bits choose the virtual address, the lower 32 the
// physical slot. Both outputs are written only on success. With efi_opt_nokaslr the seed stays 0
// and the virtual address stays at the link address.
extern "C" efi_status_t efi_place_kernel(boot_params *bp, u64 *kernel_addr, u64 *entry_offset)
{
    kernel_payload payload = kernel_payload_info();
    u64 size = kernel_output_size(payload);
    u64 seed = 0;
    u64 virt = kernel_link_address;

    if (!efi_opt_nokaslr) {
        efi_rng_get_bytes(sizeof(seed), &seed);
        seed ^= kaslr_get_random_long("EFI");
        u64 span = kKernelWindow - kernel_link_address - payload.footprint;
        // Scales the upper half into [0, span) without a division: an upper half of 0x80000000
        // gives span / 2. While the footprint fits the window, span is at most 2^30, so the
        // product stays within 64 bits.
        virt = kernel_link_address + ((span * (seed >> 32)) >> 32);
        // Rounding down cannot fall below the link address as long as that is itself a multiple of
        // 2 MiB.
        virt &= ~(kTwoMiB - 1);

        if (system_table_revision() <= kOldestRandomisingAmiRevision && efi_firmware_vendor_is(kAmiVendor)) {
            efi_log_printf(EFI_DEBUG "DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n");
            // Only the physical half is cleared; virt was already derived from the upper half and
            // stays random.
            seed &= ~u64(0xffffffff);
        } else if (memmap_override_option) {
            // The word itself, up to its "=", as the command line has it.
            char word[sizeof(kOverrideWords[0])] = {};
            // The bound leaves the last byte of the zeroed buffer alone, so word is terminated
            // even when no "=" is met.
            for (unsigned i = 0; i + 1 < sizeof(word) && memmap_override_option[i]; i++) {
                word[i] = memmap_override_option[i];
                if (word[i] == '=')
                    break;
            }
            efi_log_printf(EFI_INFO "%s detected on the kernel command line - disabling physical KASLR\n",
                           word);
            seed &= ~u64(0xffffffff);
        }
        // Set even where the physical half was cleared above, because the virtual address is still
        // randomised.
        bp->hdr.loadflags |= LOADFLAG_KASLR;
    }

    // 32-bit firmware gets a limit below 4 GiB, the most its addresses can express.
    u64 limit = efi::fw64() ? kAllOnes : u64(0xffffffff);
    u64 addr = 0;
    efi_status_t status = efi_alloc_pages_at_random_slot(size, kTwoMiB, &addr, u32(seed), EfiLoaderCode,
                                                         kernel_link_address, limit);
    if (status != EFI_SUCCESS)
        return status;

    // The kernel is unpacked at the physical address but for running at virt. A result of -1 means
    // failure, and the pages go back to the firmware; any other value is the entry's offset from
    // addr.
    s64 entry = unpack_kernel(addr, virt, efi_decompress_warn);
    if (entry == -1) {
        efi_pages_free(size, addr);
        return EFI_LOAD_ERROR;
    }
    status = efi_range_make_executable(addr, kKernelTextSize);
    if (status != EFI_SUCCESS)
        return status;
    *kernel_addr = addr;
    *entry_offset = u64(entry);
    return EFI_SUCCESS;
}

// The order matters: globals are stored before the helpers that read them, options are known
// before the kernel is placed, and whatever needs boot services runs before exit_boot. Each
// failure up to that point leaves through the firmware's Exit.
extern "C" void efi_stub_entry(u64 handle, u64 system_table, boot_params *bp)
{
    current_boot_params = bp;
    efi_systable_ptr = system_table;

    if (efi::load(system_table, 8) != EFI_SYSTEM_TABLE_SIGNATURE)
        efi_exit_image(handle, EFI_INVALID_PARAMETER);

    if (u64 bits = snp_unhandled_feature_bits(read_sev_status())) {
        efi_log_printf(EFI_ERROR "ERROR: Unsupported SEV-SNP features detected: 0x%llx\n",
                       (unsigned long long)bits);
        efi_exit_image(handle, EFI_UNSUPPORTED);
    }

    find_dxe_services();
    // The status is dropped because the protocol is optional; firmware without it still boots.
    efi_locate_protocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &memattr_protocol);

    efi_status_t status = efi_setup_5level_paging();
    if (status != EFI_SUCCESS) {
        efi_log_printf(EFI_ERROR "ERROR: efi_setup_5level_paging() failed!\n");
        fail(handle, status);
    }

    u64 cmdline = boot_params_cmd_line_ptr(*bp);
    // Must run before efi_place_kernel, which reads the result. Without a command line
    // memmap_override_option keeps its initial null.
    if (cmdline)
        efi_memmap_override_scan(reinterpret_cast<const char *>(uintptr_t(cmdline)));

    // Runs even when there is no command line, and ahead of efi_place_kernel, which depends on
    // efi_opt_nokaslr.
    status = efi_parse_cmdline_options(cmdline);
    if (status != EFI_SUCCESS) {
        efi_log_printf(EFI_ERROR "ERROR: Failed to parse options\n");
        fail(handle, status);
    }
    if (efi_opt_mem_encrypt > 0)
        bp->hdr.xloadflags |= XLOADFLAG_MEM_ENCRYPTION;

    u64 kernel_addr = 0, entry_offset = 0;
    status = efi_place_kernel(bp, &kernel_addr, &entry_offset);
    if (status != EFI_SUCCESS) {
        efi_log_printf(EFI_ERROR "ERROR: Failed to decompress kernel\n");
        fail(handle, status);
    }

    kavon_efi_initrd *initrd = nullptr;
    status = efi_fetch_initrd(loaded_image, bp->hdr.initrd_addr_max, kAllOnes, &initrd);
    if (status != EFI_SUCCESS)
        fail(handle, status);
    // With no initrd, or an empty one, the ramdisk fields keep what boot_params already held.
    // Otherwise each 64-bit value is split in two: a base of 0x123456000 becomes 0x23456000 in
    // hdr.ramdisk_image and 1 in ext_ramdisk_image.
    if (initrd && initrd->size) {
        bp->hdr.ramdisk_image = u32(initrd->base);
        bp->ext_ramdisk_image = u32(initrd->base >> 32);
        bp->hdr.ramdisk_size = u32(initrd->size);
        bp->ext_ramdisk_size = u32(initrd->size >> 32);
    }

    // A nonzero state already in boot_params is kept; 0 means nobody has determined it yet.
    if (bp->secure_boot == 0)
        bp->secure_boot = efi_secure_boot_state();

    efi_request_memory_overwrite();
    efi_seed_table_install();
    efi_tpm_log_install();

    efi_setup_graphics(bp);
    efi_save_pci_option_roms(bp);
    efi_apple_quirks(bp);
    run_memory_acceptance_protocol();

    // exit_boot updates the stage through the pointer, which is how a failure before
    // ExitBootServices is told from one after it.
    exit_boot_stage stage = exit_boot_stage::firmware_available;
    status = exit_boot(handle, bp, &stage);
    if (status != EFI_SUCCESS) {
        // Once ExitBootServices has been called the firmware's services may be gone: no message,
        // no Exit, only the halt.
        if (stage != exit_boot_stage::firmware_available)
            efi_halt();
        efi_log_printf(EFI_ERROR "ERROR: exit_boot() failed!\n");
        fail(handle, status);
    }

    // Boot services are gone from here on, so neither fail() nor a firmware console message may be
    // used.
    detect_and_enable_sev(bp);
    efi_paging_mode_switch();
    // The jump uses the physical placement; the virtual address chosen in efi_place_kernel went
    // only to unpack_kernel.
    efi_enter_kernel(kernel_addr + entry_offset, bp);
}
