// The boot parameter block: the 4096-byte page through which every boot path describes the machine
// to the kernel core. Its layout is shared with boot loaders and with the kernel core, so every
// offset and width is fixed, padding included; the reserved ranges are zero unless a writer says
// otherwise. Records that do not fit hang off hdr.setup_data (kavon/setup_data.h).
#pragma once
#include <kavon/ktl/types.h>
#include <kavon/e820.h>
#include <kavon/edd.h>

#define KAVON_FIELD_AT(record, field, offset)                                                      \
    static_assert(__builtin_offsetof(record, field) == (offset), #record "." #field)

// Video state, as the setup program's video code or the EFI graphics set-up leave it.
struct screen_info {
    u8 orig_x; // cursor column
    u8 orig_y; // cursor row
    u16 ext_mem_k;
    u16 orig_video_page;
    u8 orig_video_mode;
    u8 orig_video_cols;
    u8 flags;
    u8 reserved_09;
    u16 orig_video_ega_bx;
    u16 reserved_0c;
    u8 orig_video_lines;
    u8 orig_video_isVGA;
    u16 orig_video_points;
    u16 lfb_width;
    u16 lfb_height;
    u16 lfb_depth;
    u32 lfb_base;
    u32 lfb_size;
    u16 cl_magic;
    u16 cl_offset;
    u16 lfb_linelength;
    u8 red_size;
    u8 red_pos;
    u8 green_size;
    u8 green_pos;
    u8 blue_size;
    u8 blue_pos;
    u8 rsvd_size;
    u8 rsvd_pos;
    u16 vesapm_seg;
    u16 vesapm_off;
    u16 pages;
    u16 vesa_attributes;
    u32 capabilities;
    u32 ext_lfb_base;
    u8 reserved_3e[2];
} KAVON_PACKED;
static_assert(sizeof(screen_info) == 64);
KAVON_FIELD_AT(screen_info, orig_x, 0x00);
KAVON_FIELD_AT(screen_info, orig_y, 0x01);
KAVON_FIELD_AT(screen_info, ext_mem_k, 0x02);
KAVON_FIELD_AT(screen_info, orig_video_page, 0x04);
KAVON_FIELD_AT(screen_info, orig_video_mode, 0x06);
KAVON_FIELD_AT(screen_info, orig_video_cols, 0x07);
KAVON_FIELD_AT(screen_info, flags, 0x08);
KAVON_FIELD_AT(screen_info, orig_video_ega_bx, 0x0a);
KAVON_FIELD_AT(screen_info, orig_video_lines, 0x0e);
KAVON_FIELD_AT(screen_info, orig_video_isVGA, 0x0f);
KAVON_FIELD_AT(screen_info, orig_video_points, 0x10);
KAVON_FIELD_AT(screen_info, lfb_width, 0x12);
KAVON_FIELD_AT(screen_info, lfb_height, 0x14);
KAVON_FIELD_AT(screen_info, lfb_depth, 0x16);
KAVON_FIELD_AT(screen_info, lfb_base, 0x18);
KAVON_FIELD_AT(screen_info, lfb_size, 0x1c);
KAVON_FIELD_AT(screen_info, cl_magic, 0x20);
KAVON_FIELD_AT(screen_info, cl_offset, 0x22);
KAVON_FIELD_AT(screen_info, lfb_linelength, 0x24);
KAVON_FIELD_AT(screen_info, red_size, 0x26);
KAVON_FIELD_AT(screen_info, red_pos, 0x27);
KAVON_FIELD_AT(screen_info, green_size, 0x28);
KAVON_FIELD_AT(screen_info, green_pos, 0x29);
KAVON_FIELD_AT(screen_info, blue_size, 0x2a);
KAVON_FIELD_AT(screen_info, blue_pos, 0x2b);
KAVON_FIELD_AT(screen_info, rsvd_size, 0x2c);
KAVON_FIELD_AT(screen_info, rsvd_pos, 0x2d);
KAVON_FIELD_AT(screen_info, vesapm_seg, 0x2e);
KAVON_FIELD_AT(screen_info, vesapm_off, 0x30);
KAVON_FIELD_AT(screen_info, pages, 0x32);
KAVON_FIELD_AT(screen_info, vesa_attributes, 0x34);
KAVON_FIELD_AT(screen_info, capabilities, 0x36);
KAVON_FIELD_AT(screen_info, ext_lfb_base, 0x3a);

// APM BIOS interface; only loaders and the kernel core give it meaning, the boot path keeps it.
struct apm_bios_info {
    u16 version;
    u16 cseg;
    u32 offset;
    u16 cseg_16;
    u16 dseg;
    u16 flags;
    u16 cseg_len;
    u16 cseg_16_len;
    u16 dseg_len;
} KAVON_PACKED;
static_assert(sizeof(apm_bios_info) == 20);
KAVON_FIELD_AT(apm_bios_info, version, 0);
KAVON_FIELD_AT(apm_bios_info, cseg, 2);
KAVON_FIELD_AT(apm_bios_info, offset, 4);
KAVON_FIELD_AT(apm_bios_info, cseg_16, 8);
KAVON_FIELD_AT(apm_bios_info, dseg, 10);
KAVON_FIELD_AT(apm_bios_info, flags, 12);
KAVON_FIELD_AT(apm_bios_info, cseg_len, 14);
KAVON_FIELD_AT(apm_bios_info, cseg_16_len, 16);
KAVON_FIELD_AT(apm_bios_info, dseg_len, 18);

// The INT 15h E980h (Intel SpeedStep) result.
struct ist_info {
    u32 signature;
    u32 command;
    u32 event;
    u32 perf_level;
} KAVON_PACKED;
static_assert(sizeof(ist_info) == 16);
KAVON_FIELD_AT(ist_info, signature, 0);
KAVON_FIELD_AT(ist_info, command, 4);
KAVON_FIELD_AT(ist_info, event, 8);
KAVON_FIELD_AT(ist_info, perf_level, 12);

struct sys_desc_table {
    u16 length;
    u8 table[14];
} KAVON_PACKED;
static_assert(sizeof(sys_desc_table) == 16);
KAVON_FIELD_AT(sys_desc_table, length, 0);
KAVON_FIELD_AT(sys_desc_table, table, 2);

struct olpc_ofw_header {
    u32 ofw_magic;
    u32 ofw_version;
    u32 cif_handler;
    u32 irq_desc_table;
} KAVON_PACKED;
static_assert(sizeof(olpc_ofw_header) == 16);
KAVON_FIELD_AT(olpc_ofw_header, ofw_magic, 0);
KAVON_FIELD_AT(olpc_ofw_header, ofw_version, 4);
KAVON_FIELD_AT(olpc_ofw_header, cif_handler, 8);
KAVON_FIELD_AT(olpc_ofw_header, irq_desc_table, 12);

// What the EFI boot stub leaves for the kernel core after leaving boot services.
struct efi_info {
    u32 efi_loader_signature;
    u32 efi_systab;
    u32 efi_memdesc_size;
    u32 efi_memdesc_version;
    u32 efi_memmap;
    u32 efi_memmap_size;
    u32 efi_systab_hi;
    u32 efi_memmap_hi;
} KAVON_PACKED;
static_assert(sizeof(efi_info) == 32);
KAVON_FIELD_AT(efi_info, efi_loader_signature, 0x00);
KAVON_FIELD_AT(efi_info, efi_systab, 0x04);
KAVON_FIELD_AT(efi_info, efi_memdesc_size, 0x08);
KAVON_FIELD_AT(efi_info, efi_memdesc_version, 0x0c);
KAVON_FIELD_AT(efi_info, efi_memmap, 0x10);
KAVON_FIELD_AT(efi_info, efi_memmap_size, 0x14);
KAVON_FIELD_AT(efi_info, efi_systab_hi, 0x18);
KAVON_FIELD_AT(efi_info, efi_memmap_hi, 0x1c);

// efi_loader_signature: the four characters "EL64" or "EL32" as they lie in memory.
inline constexpr u32 EFI_LOADER_SIGNATURE_64 = 0x34364c45; // "EL64"
inline constexpr u32 EFI_LOADER_SIGNATURE_32 = 0x32334c45; // "EL32"

// The boot-protocol header, at the same offset in the boot image file as in boot_params.
struct setup_header {
    u8 setup_sects;
    u16 root_flags;
    u32 syssize;
    u16 ram_size;
    u16 vid_mode;
    u16 root_dev;
    u16 boot_flag;
    u16 jump;
    u32 header;
    u16 version;
    u32 realmode_swtch;
    u16 start_sys_seg;
    u16 kernel_version;
    u8 type_of_loader;
    u8 loadflags;
    u16 setup_move_size;
    u32 code32_start;
    u32 ramdisk_image;
    u32 ramdisk_size;
    u32 bootsect_kludge;
    u16 heap_end_ptr;
    u8 ext_loader_ver;
    u8 ext_loader_type;
    u32 cmd_line_ptr;
    u32 initrd_addr_max;
    u32 kernel_alignment;
    u8 relocatable_kernel;
    u8 min_alignment;
    u16 xloadflags;
    u32 cmdline_size;
    u32 hardware_subarch;
    u64 hardware_subarch_data;
    u32 payload_offset;
    u32 payload_length;
    u64 setup_data; // physical address of the first setup_data record, 0 for none
    u64 pref_address;
    u32 init_size;
    u32 handover_offset;
    u32 kernel_info_offset;
} KAVON_PACKED;
static_assert(sizeof(setup_header) == 123);

// Offset of the header inside boot_params and inside the boot image file.
inline constexpr u32 SETUP_HEADER_OFFSET = 0x1f1;

#define KAVON_HDR_AT(field, at) KAVON_FIELD_AT(setup_header, field, (at) - SETUP_HEADER_OFFSET)
KAVON_HDR_AT(setup_sects, 0x1f1);
KAVON_HDR_AT(root_flags, 0x1f2);
KAVON_HDR_AT(syssize, 0x1f4);
KAVON_HDR_AT(ram_size, 0x1f8);
KAVON_HDR_AT(vid_mode, 0x1fa);
KAVON_HDR_AT(root_dev, 0x1fc);
KAVON_HDR_AT(boot_flag, 0x1fe);
KAVON_HDR_AT(jump, 0x200);
KAVON_HDR_AT(header, 0x202);
KAVON_HDR_AT(version, 0x206);
KAVON_HDR_AT(realmode_swtch, 0x208);
KAVON_HDR_AT(start_sys_seg, 0x20c);
KAVON_HDR_AT(kernel_version, 0x20e);
KAVON_HDR_AT(type_of_loader, 0x210);
KAVON_HDR_AT(loadflags, 0x211);
KAVON_HDR_AT(setup_move_size, 0x212);
KAVON_HDR_AT(code32_start, 0x214);
KAVON_HDR_AT(ramdisk_image, 0x218);
KAVON_HDR_AT(ramdisk_size, 0x21c);
KAVON_HDR_AT(bootsect_kludge, 0x220);
KAVON_HDR_AT(heap_end_ptr, 0x224);
KAVON_HDR_AT(ext_loader_ver, 0x226);
KAVON_HDR_AT(ext_loader_type, 0x227);
KAVON_HDR_AT(cmd_line_ptr, 0x228);
KAVON_HDR_AT(initrd_addr_max, 0x22c);
KAVON_HDR_AT(kernel_alignment, 0x230);
KAVON_HDR_AT(relocatable_kernel, 0x234);
KAVON_HDR_AT(min_alignment, 0x235);
KAVON_HDR_AT(xloadflags, 0x236);
KAVON_HDR_AT(cmdline_size, 0x238);
KAVON_HDR_AT(hardware_subarch, 0x23c);
KAVON_HDR_AT(hardware_subarch_data, 0x240);
KAVON_HDR_AT(payload_offset, 0x248);
KAVON_HDR_AT(payload_length, 0x24c);
KAVON_HDR_AT(setup_data, 0x250);
KAVON_HDR_AT(pref_address, 0x258);
KAVON_HDR_AT(init_size, 0x260);
KAVON_HDR_AT(handover_offset, 0x264);
KAVON_HDR_AT(kernel_info_offset, 0x268);
#undef KAVON_HDR_AT

// Header values that loaders check.
inline constexpr u16 SETUP_BOOT_FLAG = 0xaa55;
inline constexpr u32 SETUP_HEADER_MAGIC = 0x53726448; // "HdrS"
inline constexpr u16 BOOT_PROTOCOL_VERSION = 0x020f; // 2.15

// loadflags bits.
inline constexpr u8 LOADFLAG_LOADED_HIGH = 1u << 0;   // protected-mode part loaded at 0x100000
inline constexpr u8 LOADFLAG_KASLR = 1u << 1;         // the kernel's placement was randomised
inline constexpr u8 LOADFLAG_QUIET = 1u << 5;         // loader's; not read by the boot path
inline constexpr u8 LOADFLAG_KEEP_SEGMENTS = 1u << 6; // loader's; not read by the boot path
inline constexpr u8 LOADFLAG_CAN_USE_HEAP = 1u << 7;  // heap_end_ptr is valid

// xloadflags bits.
inline constexpr u16 XLOADFLAG_KERNEL_64 = 1u << 0;          // 64-bit entry 0x200 past the 32-bit one
inline constexpr u16 XLOADFLAG_ABOVE_4G = 1u << 1;           // image and data may lie above 4 GiB
inline constexpr u16 XLOADFLAG_EFI_HANDOVER_32 = 1u << 2;
inline constexpr u16 XLOADFLAG_EFI_HANDOVER_64 = 1u << 3;
inline constexpr u16 XLOADFLAG_EFI_KEXEC = 1u << 4;          // EFI boot by a running kernel's loader
inline constexpr u16 XLOADFLAG_5LEVEL = 1u << 5;             // 5-level paging supported
inline constexpr u16 XLOADFLAG_5LEVEL_ENABLED = 1u << 6;
inline constexpr u16 XLOADFLAG_MEM_ENCRYPTION = 1u << 7;     // "mem_encrypt=on" was given

// hardware_subarch values (x86_hardware_subarch).
inline constexpr u32 X86_SUBARCH_PC = 0;

// boot_params::secure_boot.
enum efi_secureboot_mode : u8 {
    efi_secureboot_mode_unset = 0,
    efi_secureboot_mode_unknown = 1,
    efi_secureboot_mode_disabled = 2,
    efi_secureboot_mode_enabled = 3,
};

struct boot_params {
    struct screen_info screen_info;
    struct apm_bios_info apm_bios_info;
    u8 reserved_054[4];
    u64 tboot_addr;
    struct ist_info ist_info;
    u64 acpi_rsdp_addr; // physical address of the ACPI root pointer, 0 = unknown
    u8 reserved_078[8];
    u8 hd0_info[16];
    u8 hd1_info[16];
    struct sys_desc_table sys_desc_table;
    struct olpc_ofw_header olpc_ofw_header;
    u32 ext_ramdisk_image;
    u32 ext_ramdisk_size;
    u32 ext_cmd_line_ptr;
    u8 reserved_0cc[112];
    u32 cc_blob_address; // physical address of a cc_blob_sev_info, 0 = none
    u8 edid_info[128];
    struct efi_info efi_info;
    u32 alt_mem_k;
    u32 scratch; // the protected-mode head's one-word stack
    u8 e820_entries;
    u8 eddbuf_entries;
    u8 edd_mbr_sig_buf_entries;
    u8 kbd_status;
    u8 secure_boot; // efi_secureboot_mode
    u8 reserved_1ed[2];
    u8 sentinel; // non-zero: the loader left bytes it does not own (sanitize_boot_params)
    u8 reserved_1f0[1];
    struct setup_header hdr;
    u8 reserved_26c[36];
    u32 edd_mbr_sig_buffer[EDD_MBR_SIG_ENTRIES];
    boot_e820_entry e820_table[BOOT_E820_TABLE_ENTRIES];
    u8 reserved_cd0[48];
    edd_info eddbuf[EDDBUF_ENTRIES];
    u8 reserved_eec[276];
} KAVON_PACKED;
inline constexpr u32 BOOT_PARAMS_SIZE = 4096;
static_assert(sizeof(boot_params) == BOOT_PARAMS_SIZE);
KAVON_FIELD_AT(boot_params, screen_info, 0x000);
KAVON_FIELD_AT(boot_params, apm_bios_info, 0x040);
KAVON_FIELD_AT(boot_params, tboot_addr, 0x058);
KAVON_FIELD_AT(boot_params, ist_info, 0x060);
KAVON_FIELD_AT(boot_params, acpi_rsdp_addr, 0x070);
KAVON_FIELD_AT(boot_params, hd0_info, 0x080);
KAVON_FIELD_AT(boot_params, hd1_info, 0x090);
KAVON_FIELD_AT(boot_params, sys_desc_table, 0x0a0);
KAVON_FIELD_AT(boot_params, olpc_ofw_header, 0x0b0);
KAVON_FIELD_AT(boot_params, ext_ramdisk_image, 0x0c0);
KAVON_FIELD_AT(boot_params, ext_ramdisk_size, 0x0c4);
KAVON_FIELD_AT(boot_params, ext_cmd_line_ptr, 0x0c8);
KAVON_FIELD_AT(boot_params, cc_blob_address, 0x13c);
KAVON_FIELD_AT(boot_params, edid_info, 0x140);
KAVON_FIELD_AT(boot_params, efi_info, 0x1c0);
KAVON_FIELD_AT(boot_params, alt_mem_k, 0x1e0);
KAVON_FIELD_AT(boot_params, scratch, 0x1e4);
KAVON_FIELD_AT(boot_params, e820_entries, 0x1e8);
KAVON_FIELD_AT(boot_params, eddbuf_entries, 0x1e9);
KAVON_FIELD_AT(boot_params, edd_mbr_sig_buf_entries, 0x1ea);
KAVON_FIELD_AT(boot_params, kbd_status, 0x1eb);
KAVON_FIELD_AT(boot_params, secure_boot, 0x1ec);
KAVON_FIELD_AT(boot_params, sentinel, 0x1ef);
KAVON_FIELD_AT(boot_params, hdr, SETUP_HEADER_OFFSET);
KAVON_FIELD_AT(boot_params, edd_mbr_sig_buffer, 0x290);
KAVON_FIELD_AT(boot_params, e820_table, 0x2d0);
KAVON_FIELD_AT(boot_params, eddbuf, 0xd00);

// The value the boot image carries at the sentinel's offset of its first sector.
inline constexpr u8 BOOT_PARAMS_SENTINEL_IMAGE_VALUE = 0xff;

// Wide values split into two u32 halves are joined as low | high << 32.
inline u64 boot_params_cmd_line_ptr(const boot_params &bp)
{
    return bp.hdr.cmd_line_ptr | u64{bp.ext_cmd_line_ptr} << 32;
}
inline u64 boot_params_ramdisk_image(const boot_params &bp)
{
    return bp.hdr.ramdisk_image | u64{bp.ext_ramdisk_image} << 32;
}
inline u64 boot_params_ramdisk_size(const boot_params &bp)
{
    return bp.hdr.ramdisk_size | u64{bp.ext_ramdisk_size} << 32;
}
inline u64 boot_params_efi_systab(const boot_params &bp)
{
    return bp.efi_info.efi_systab | u64{bp.efi_info.efi_systab_hi} << 32;
}
inline u64 boot_params_efi_memmap(const boot_params &bp)
{
    return bp.efi_info.efi_memmap | u64{bp.efi_info.efi_memmap_hi} << 32;
}

// Entry counts come from loaders; a reader never trusts one beyond the table that holds it.
inline u32 boot_params_e820_count(const boot_params &bp)
{
    return bp.e820_entries < BOOT_E820_TABLE_ENTRIES ? bp.e820_entries : BOOT_E820_TABLE_ENTRIES;
}
inline u32 boot_params_eddbuf_count(const boot_params &bp)
{
    return bp.eddbuf_entries < EDDBUF_ENTRIES ? bp.eddbuf_entries : EDDBUF_ENTRIES;
}
inline u32 boot_params_edd_mbr_sig_count(const boot_params &bp)
{
    return bp.edd_mbr_sig_buf_entries < EDD_MBR_SIG_ENTRIES ? bp.edd_mbr_sig_buf_entries
                                                             : EDD_MBR_SIG_ENTRIES;
}

#undef KAVON_FIELD_AT
