// The EFI stub's dealings with PCI devices: option ROMs saved for the kernel core before the
// firmware's copies are gone, and bus mastering stopped on request before boot services end.
#include "efi_console.h"
#include "efi_devices.h"
#include "efi_later.h"

#include <kavon/boot_params.h>
#include <kavon/bootlib/string.h>
#include <kavon/efi/uefi_devices.h>
#include <kavon/setup_data.h>

namespace {

// Largest option ROM kept; the PCI expansion-ROM BAR cannot describe more.
constexpr u64 kMaxRomSize = 0x1000000;
// A setup_data chain longer than this is taken as damaged; the loaders' own records are few.
constexpr u32 kChainWalkLimit = 4096;

#define EFI_PCI_IO(name) EFI_TFIELD(efi_pci_io, name)

// Reads one 16-bit configuration register. The u64(1) counts units of the given width, not bytes,
// so value must have room for two bytes.
efi_status_t pci_read16(u64 pci, u32 offset, void *value)
{
    return efi_proto_call(efi_pci_io, pci, pci_read, pci, EFI_PCI_IO_WIDTH_UINT16, offset, u64(1), value);
}

efi_status_t pci_location(u64 pci, u64 *segment, u64 *bus, u64 *device, u64 *function)
{
    // 32-bit firmware writes UINTN values: efi::out clears each high half first.
    return efi_proto_call(efi_pci_io, pci, get_location, pci, efi::out(segment), efi::out(bus),
                          efi::out(device), efi::out(function));
}

// Copies one device's ROM into a pool block headed by a pci_setup_rom and links it into the
// setup_data chain. A device that fails at some step is passed over, and its block is freed; once
// linked, the block belongs to the chain and must stay allocated.
void save_rom(boot_params *bp, u64 handle)
{
    u64 pci = 0;
    if (efi_handle_protocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &pci) != EFI_SUCCESS || !pci)
        return;
    u64 image = efi::read_field(pci, EFI_PCI_IO(rom_image));
    u64 size = efi::read_field(pci, EFI_PCI_IO(rom_size));
    // The upper bound also keeps the sum stored in the 32-bit data.len from being cut.
    if (size == 0 || size > kMaxRomSize || !image)
        return;

    u64 block = 0;
    if (efi_bs_call(allocate_pool, EfiLoaderData, size + sizeof(pci_setup_rom), efi::out(&block)) !=
        EFI_SUCCESS) {
        efi_log_printf(EFI_ERROR "ERROR: Failed to allocate memory for 'rom'\n");
        return;
    }
    auto *rom = reinterpret_cast<pci_setup_rom *>(uintptr_t(block));
    // Only the header is cleared, as the ROM bytes are copied in below. The zero left in data.next
    // matters: efi_setup_data_append does not write it, and it marks the end of the chain.
    memset(rom, 0, sizeof(*rom));
    rom->data.type = SD_TYPE_PCI_ROM_IMAGE;
    rom->data.len = u32(size + PCI_SETUP_ROM_HEADER_AFTER_CHAIN);
    rom->pcilen = size;

    u16 vendor = 0, devid = 0;
    u64 segment, bus, device, function;
    const char *failure = nullptr;
    if (pci_read16(pci, PCI_CONFIG_VENDOR_ID, &vendor) != EFI_SUCCESS)
        failure = EFI_ERROR "ERROR: Failed to read rom->vendor\n";
    else if (pci_read16(pci, PCI_CONFIG_DEVICE_ID, &devid) != EFI_SUCCESS)
        failure = EFI_ERROR "ERROR: Failed to read rom->devid\n";
    // The location is asked for only after both reads worked, and its four values are valid only
    // when it succeeds. A failed location leaves failure null, so that case drops the device
    // without a message.
    if (failure || pci_location(pci, &segment, &bus, &device, &function) != EFI_SUCCESS) {
        if (failure)
            efi_log_printf(failure);
        efi_bs_call(free_pool, block);
        return;
    }
    rom->vendor = vendor;
    rom->devid = devid;
    rom->segment = segment;
    rom->bus = bus;
    rom->device = device;
    rom->function = function;
    memcpy(rom->romdata, reinterpret_cast<const void *>(uintptr_t(image)), size);
    if (!efi_setup_data_append(bp, block))
        efi_bs_call(free_pool, block);
}

} // namespace

// Links record at the tail, or as the head of an empty chain. The caller must have set record's
// next to 0. On false nothing was changed and the caller still owns the record.
extern "C" bool efi_setup_data_append(boot_params *bp, u64 record)
{
    if (!bp->hdr.setup_data) {
        bp->hdr.setup_data = record;
        return true;
    }
    u64 last = bp->hdr.setup_data;
    for (u32 steps = 0;; steps++) {
        u64 next = reinterpret_cast<const setup_data *>(uintptr_t(last))->next;
        if (!next)
            break;
        // The limit also ends the walk on a chain that loops. The check comes after the end test,
        // so a chain of 4097 records can still grow, while one of 4098 is refused at steps 4096.
        // Meeting record as a next means it is linked already, and linking it again would close a
        // loop.
        if (steps == kChainWalkLimit || next == record)
            return false;
        last = next;
    }
    reinterpret_cast<setup_data *>(uintptr_t(last))->next = record;
    return true;
}

// Needs boot services and a valid or zero bp->hdr.setup_data. Failures are not reported to the
// caller; the boot goes on with the ROMs saved so far.
extern "C" void efi_save_pci_option_roms(boot_params *bp)
{
    u64 bytes = 0;
    // With no buffer offered, "too small" is the answer that means there are handles; success or
    // another error leaves nothing to fetch.
    if (efi_locate_handle_size(&EFI_PCI_IO_PROTOCOL_GUID, &bytes) != EFI_BUFFER_TOO_SMALL)
        return;
    u64 handles = 0;
    efi_handle_fetch_failure failed;
    if (efi_fetch_handles(&EFI_PCI_IO_PROTOCOL_GUID, bytes, &handles, &failed) != EFI_SUCCESS) {
        if (failed == efi_handles_no_pool)
            efi_log_printf(EFI_ERROR "ERROR: Failed to allocate memory for 'pci_handle'\n");
        return;
    }
    // Handles are as wide as the firmware's pointers: 40 bytes are 5 handles on 64-bit firmware
    // and 10 on 32-bit.
    u64 count = bytes / (efi::fw64() ? 8 : 4);
    for (u64 i = 0; i < count; i++)
        save_rom(bp, efi_handle_at(handles, i));
    efi_bs_call(free_pool, handles);
}

// Works in two passes over one handle array, and a device that fails is skipped. Each path returns
// EFI_SUCCESS, so the caller cannot tell from the status whether bus mastering was stopped.
extern "C" efi_status_t efi_pci_busmaster_off(void)
{
    u64 bytes = 0;
    efi_status_t status = efi_locate_handle_size(&EFI_PCI_IO_PROTOCOL_GUID, &bytes);
    if (status != EFI_BUFFER_TOO_SMALL) {
        // EFI_NOT_FOUND only means that no handle carries the protocol, so it gets no message.
        if (status != EFI_SUCCESS && status != EFI_NOT_FOUND)
            efi_log_printf(EFI_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
        return EFI_SUCCESS;
    }
    u64 handles = 0;
    efi_handle_fetch_failure failed;
    if (efi_fetch_handles(&EFI_PCI_IO_PROTOCOL_GUID, bytes, &handles, &failed) != EFI_SUCCESS) {
        efi_log_printf(failed == efi_handles_no_pool
                           ? EFI_ERROR "ERROR: Failed to allocate memory for 'pci_handle'\n"
                           : EFI_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
        return EFI_SUCCESS;
    }
    u64 count = bytes / (efi::fw64() ? 8 : 4);

    // Drivers of devices behind bridges let go first, the display's excepted so that the
    // console keeps working.
    for (u64 i = 0; i < count; i++) {
        u64 handle = efi_handle_at(handles, i);
        u64 pci = 0, segment, bus, device, function;
        u16 class_code = 0;
        // The order of the tests counts: pci must be set before it is used, and bus is valid only
        // after pci_location succeeded. Bus 0 is left out because its devices sit behind no
        // bridge.
        if (efi_handle_protocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &pci) != EFI_SUCCESS || !pci ||
            pci_location(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0 ||
            pci_read16(pci, PCI_CONFIG_CLASS, &class_code) != EFI_SUCCESS ||
            class_code == PCI_CLASS_DISPLAY_VGA)
            continue;
        // The zero driver and child handles ask for all drivers of this controller to be
        // disconnected. The status is ignored, so a refusal does not stop the pass.
        efi_bs_call(disconnect_controller, handle, u64(0), u64(0));
    }

    // Then the bridges stop forwarding DMA.
    for (u64 i = 0; i < count; i++) {
        u64 handle = efi_handle_at(handles, i);
        u64 pci = 0;
        u16 class_code = 0, command = 0;
        // The protocol is looked up again, so a handle that lost it through the disconnects is
        // skipped. Bridges on bus 0 are included here, unlike in the first pass.
        if (efi_handle_protocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &pci) != EFI_SUCCESS || !pci ||
            pci_read16(pci, PCI_CONFIG_CLASS, &class_code) != EFI_SUCCESS ||
            class_code != PCI_CLASS_BRIDGE_PCI ||
            pci_read16(pci, PCI_CONFIG_COMMAND, &command) != EFI_SUCCESS ||
            !(command & PCI_COMMAND_BUS_MASTER))
            continue;
        // Clears one bit and keeps the rest, so a command of 0x0007 becomes 0x0003 and the bridge
        // goes on decoding I/O and memory.
        command &= u16(~PCI_COMMAND_BUS_MASTER);
        if (efi_proto_call(efi_pci_io, pci, pci_write, pci, EFI_PCI_IO_WIDTH_UINT16, PCI_CONFIG_COMMAND,
                           u64(1), &command) != EFI_SUCCESS)
            efi_log_printf(EFI_ERROR "ERROR: Failed to disable PCI busmastering\n");
    }
    efi_bs_call(free_pool, handles);
    return EFI_SUCCESS;
}
