// BIOS disks 0x80-0x8F: Enhanced Disk Drive parameters and the signatures of their master boot
// records, as the option "edd" allows.
#include "bios.h"
#include "machine.h"
#include "setup.h"

// Asks the BIOS about sixteen possible disks and stores the answers in setup_boot_params. For each
// drive edd_probe_drive fills edd_scratch, probe_bios_disks copies it into the next free record,
// and edd_read_mbr_signature takes the sector size from it to read the first sector into heap
// space. The probe has to come first for each drive, because it also clears what the previous
// drive left in edd_scratch.
constexpr u8 EDD_FIRST_DRIVE = 0x80;
constexpr int EDD_DRIVES = 16;
constexpr int EDD_MAX_RECORDS = 6;
constexpr u16 EDD_PARAMS_LENGTH = 74;
constexpr u32 MBR_SIGNATURE_OFFSET = 0x1B8;
constexpr u32 MBR_BOOT_FLAG_OFFSET = 0x1FE;
constexpr u32 MIN_SECTOR_SIZE = 512;

// The record the BIOS fills through DS:SI; assembled per drive before it is kept.
static edd_info edd_scratch;

extern "C" int edd_probe_drive(u8 drive, edd_info *info)
{
    setup::memset(info, 0, sizeof *info);
    bios_register_set in, out;
    bios_register_set_init(&in);
    in.ah = 0x41;
    in.bx = 0x55AA;
    in.dl = drive;
    bios_call(0x13, &in, &out);
    // A BIOS with the extensions clears carry and swaps BX from 0x55AA to 0xAA55. Carry alone is
    // not enough, as a BIOS that ignores the call may leave it clear.
    if (bios_carry(out) || out.bx != 0xAA55)
        return -1;
    info->device = drive;
    info->version = out.ah;
    info->interface_support = out.cx;

    // Tells the BIOS how much room it may fill at DS:SI. DL still holds the drive from the first
    // call.
    info->params.length = EDD_PARAMS_LENGTH;
    in.ah = 0x48;
    in.esi = setup_offset_of(&info->params);
    bios_call(0x13, &in, &out);

    in.ah = 0x08;
    // A zero ES:DI guards against bugs in some BIOSes' version of this call.
    in.es = 0;
    in.edi = 0;
    bios_call(0x13, &in, &out);
    if (!bios_carry(out)) {
        // The top two bits of CL are bits 8 and 9 of the cylinder. CH = 0xFF and CL = 0xFF give
        // 255 + 768 = 1023, with 63 sectors per track.
        info->legacy_max_cylinder = out.ch + ((out.cl & 0xC0) << 2);
        info->legacy_max_head = out.dh;
        info->legacy_sectors_per_track = out.cl & 0x3F;
    }
    return 0;
}

// The buffer a sector read may fill. The BIOS's sector size is only a claim: a size that is no
// power of two still gets an aligned buffer that holds it, and the buffer always holds the 512
// bytes the signature and boot flag are read from.
static bool mbr_buffer_place(u32 sector_size, u32 *offset, u32 *length)
{
    u32 length_needed = sector_size < MIN_SECTOR_SIZE ? MIN_SECTOR_SIZE : sector_size;
    u32 align = MIN_SECTOR_SIZE;
    while (align < length_needed)
        align <<= 1;
    u32 base = cpu_read_ds() * 16u;
    // Alignment is worked out on the linear address, not the offset. With DS = 0x9000, an end
    // offset of 0x5A10 and 512-byte sectors, 0x95A10 rounds up to 0x95C00, so the offset is
    // 0x5C00.
    u32 linear = (base + setup_end_offset() + align - 1) & ~(align - 1);
    u32 off = linear - base;
    // The buffer borrows the start of the heap without moving setup_heap_cursor, so its contents
    // last only until the heap is next used.
    if (static_cast<u32>(setup_boot_params.hdr.heap_end_ptr) < off + length_needed)
        return false;
    *offset = off;
    *length = length_needed;
    return true;
}

extern "C" void edd_read_mbr_signature(u8 drive, const edd_info *info, u32 *slot)
{
    u32 sector_size = info->params.bytes_per_sector;
    if (!sector_size)
        sector_size = MIN_SECTOR_SIZE;
    // heap_end_ptr, which bounds the buffer, has a meaning only if the loader set this flag.
    if (!(setup_boot_params.hdr.loadflags & LOADFLAG_CAN_USE_HEAP))
        return;
    u32 off, length;
    if (!mbr_buffer_place(sector_size, &off, &length))
        return;
    u8 *buffer = static_cast<u8 *>(setup_pointer(off));
    setup::memset(buffer, 0, length);

    bios_register_set in, out;
    bios_register_set_init(&in);
    in.ax = 0x0201;
    in.cx = 0x0001;
    in.dh = 0;
    in.dl = drive;
    in.ebx = off;
    bios_call(0x13, &in, &out);
    if (bios_carry(out))
        return;
    // The slot is filled whatever the boot flag says; the flag decides whether the entry count
    // moves.
    setup::memcpy(slot, buffer + MBR_SIGNATURE_OFFSET, sizeof *slot);
    u16 boot_flag;
    setup::memcpy(&boot_flag, buffer + MBR_BOOT_FLAG_OFFSET, sizeof boot_flag);
    // The highest index plus one, not a number of successes: drive 0x82 sets 3 even if 0x81 gave
    // nothing.
    if (boot_flag == 0xAA55)
        setup_boot_params.edd_mbr_sig_buf_entries = drive - EDD_FIRST_DRIVE + 1;
}

extern "C" void probe_bios_disks()
{
    bool want_records = true, want_signatures = true;
    // Stays -1 when the command line can't be reached; that is nonzero, so the messages are left
    // out then too.
    int quiet = -1;
    if (setup_cmdline_reachable()) {
        char value[8];
        if (setup_find_option("edd", value, sizeof value) > 0) {
            if (!setup::strcmp(value, "skipmbr") || !setup::strcmp(value, "skip"))
                want_signatures = false;
            else if (!setup::strcmp(value, "off"))
                want_records = want_signatures = false;
        }
        quiet = setup_find_option_bool("quiet");
    }
    if (!want_records)
        return;
    if (!quiet)
        setup_puts("Probing EDD (edd=off to disable)... ");
    for (int i = 0; i < EDD_DRIVES; i++) {
        u8 drive = static_cast<u8>(EDD_FIRST_DRIVE + i);
        int answered = edd_probe_drive(drive, &edd_scratch);
        if (answered == 0 && setup_boot_params.eddbuf_entries < EDD_MAX_RECORDS) {
            setup::memcpy(&setup_boot_params.eddbuf[setup_boot_params.eddbuf_entries], &edd_scratch,
                          sizeof edd_scratch);
            setup_boot_params.eddbuf_entries++;
        }
        // Also done for a drive whose probe failed: its cleared record has sector size 0, which is
        // read as 512. A failed read writes the old signature back unchanged.
        if (want_signatures) {
            u32 signature = setup_boot_params.edd_mbr_sig_buffer[i];
            edd_read_mbr_signature(drive, &edd_scratch, &signature);
            setup_boot_params.edd_mbr_sig_buffer[i] = signature;
        }
    }
    if (!quiet)
        setup_puts("ok\n");
}
