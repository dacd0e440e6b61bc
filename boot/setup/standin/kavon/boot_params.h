// Stand-in for the shared boot records until include/kavon/boot_params.h is on this branch: the
// setup build uses it only when that header is missing (see boot/setup/CMakeLists.txt). It holds
// just the records the setup program writes, with the same names and placements.
#pragma once
#include <kavon/ktl/types.h>

// The packed layout fixes this record at 64 bytes. video.cpp fills the cursor, mode, page, size
// and font-height fields from BIOS replies and BIOS data. Columns and lines are one byte wide, so
// the 16-bit sizes computed there are cut to their low eight bits.
struct KAVON_PACKED screen_info {
    u8 orig_x;
    u8 orig_y;
    u16 ext_mem_k;
    u16 orig_video_page;
    u8 orig_video_mode;
    u8 orig_video_cols;
    // video_store_cursor sets bit 0 when the text cursor is switched off or its end line lies
    // above its start line.
    u8 flags;
    u8 unused2;
    u16 orig_video_ega_bx;
    u16 unused3;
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
    u8 red_size, red_pos, green_size, green_pos, blue_size, blue_pos, rsvd_size, rsvd_pos;
    u16 vesapm_seg;
    u16 vesapm_off;
    u16 pages;
    u16 vesa_attributes;
    u32 capabilities;
    u32 ext_lfb_base;
    u8 reserved[2];
};
static_assert(sizeof(screen_info) == 64);

struct KAVON_PACKED ist_info {
    u32 signature;
    u32 command;
    u32 event;
    u32 perf_level;
};
static_assert(sizeof(ist_info) == 16);

// Packed so that the 128-entry table has a stride of 20 bytes. Where u64 is aligned to 8, the
// compiler would otherwise pad an entry to 24.
struct KAVON_PACKED boot_e820_entry {
    u64 addr;
    u64 size;
    u32 type;
};
static_assert(sizeof(boot_e820_entry) == 20);

// The fields before bytes_per_sector add up to 24 bytes, which leaves dpte_ptr at offset 26, off
// its natural alignment. Without packing, it and the fields after it would move.
struct KAVON_PACKED edd_device_params {
    u16 length;
    u16 info_flags;
    u32 num_default_cylinders;
    u32 num_default_heads;
    u32 sectors_per_track;
    u64 number_of_sectors;
    u16 bytes_per_sector;
    u32 dpte_ptr;
    u16 key;
    u8 device_path_info_length;
    u8 reserved2;
    u16 reserved3;
    u8 host_bus_type[4];
    u8 interface_type[8];
    u8 interface_path[8];
    u8 device_path[16];
    u8 reserved4;
    u8 checksum;
};
static_assert(sizeof(edd_device_params) == 74);
static_assert(__builtin_offsetof(edd_device_params, bytes_per_sector) == 24);

// Eight bytes of drive data and the 74-byte parameter block make 82, so the six records in
// boot_params take 492 bytes.
struct KAVON_PACKED edd_info {
    u8 device;
    u8 version;
    u16 interface_support;
    u16 legacy_max_cylinder;
    u8 legacy_max_head;
    u8 legacy_sectors_per_track;
    edd_device_params params;
};
static_assert(sizeof(edd_info) == 82);

// Starts at the odd offset 0x1f1 in boot_params, so the single byte setup_sects puts root_flags at
// 0x1f2. Inserting or resizing a field moves those behind it.
struct KAVON_PACKED setup_header {
    u8 setup_sects;
    u16 root_flags;
    u32 syssize;
    u16 ram_size;
    // Both input and output: choose_video_mode reads the requested mode here and stores the one it
    // finally accepted.
    u16 vid_mode;
    u16 root_dev;
    u16 boot_flag;
    u16 jump;
    u32 header;
    u16 version;
    // When nonzero, enter_protected_mode calls this hook instead of disabling interrupts and NMI
    // itself.
    u32 realmode_swtch;
    u16 start_sys_seg;
    u16 kernel_version;
    u8 type_of_loader;
    u8 loadflags;
    u16 setup_move_size;
    // Target of the far jump that enters 32-bit code.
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
    u64 setup_data;
    u64 pref_address;
    u32 init_size;
    u32 handover_offset;
    u32 kernel_info_offset;
};
static_assert(sizeof(setup_header) == 123);

// Exactly 4096 bytes, with pads holding the records at the offsets asserted below. The struct
// keyword on some members tells the type from the member of the same name.
struct KAVON_PACKED boot_params {
    struct screen_info screen_info;
    u8 apm_bios_info[20];
    u8 pad2[4];
    u64 tboot_addr;
    struct ist_info ist_info;
    u64 acpi_rsdp_addr;
    u8 pad3[8];
    u8 hd0_info[16];
    u8 hd1_info[16];
    u8 sys_desc_table[16];
    u8 olpc_ofw_header[16];
    u32 ext_ramdisk_image;
    u32 ext_ramdisk_size;
    u32 ext_cmd_line_ptr;
    u8 pad4[112];
    u32 cc_blob_address;
    u8 edid_info[128];
    u8 efi_info[32];
    u32 alt_mem_k;
    u32 scratch;
    u8 e820_entries;
    u8 eddbuf_entries;
    u8 edd_mbr_sig_buf_entries;
    u8 kbd_status;
    u8 secure_boot;
    u8 pad5[2];
    u8 sentinel;
    u8 pad6[1];
    setup_header hdr;
    // Shrinks as setup_header grows, which keeps edd_mbr_sig_buffer at 0x290. With a 123-byte
    // header it is 0x9f - 123 = 36 bytes.
    u8 pad7[0x290 - 0x1f1 - sizeof(setup_header)];
    u32 edd_mbr_sig_buffer[16];
    boot_e820_entry e820_table[128];
    // The table ends at 0x2d0 + 128 * 20 = 0xcd0, and these 48 bytes carry on to eddbuf at 0xd00.
    u8 pad8[48];
    edd_info eddbuf[6];
    u8 pad9[276];
};
static_assert(sizeof(boot_params) == 4096);
static_assert(__builtin_offsetof(boot_params, ist_info) == 0x60);
static_assert(__builtin_offsetof(boot_params, alt_mem_k) == 0x1e0);
static_assert(__builtin_offsetof(boot_params, e820_entries) == 0x1e8);
static_assert(__builtin_offsetof(boot_params, kbd_status) == 0x1eb);
static_assert(__builtin_offsetof(boot_params, sentinel) == 0x1ef);
static_assert(__builtin_offsetof(boot_params, hdr) == 0x1f1);
static_assert(__builtin_offsetof(boot_params, edd_mbr_sig_buffer) == 0x290);
static_assert(__builtin_offsetof(boot_params, e820_table) == 0x2d0);
static_assert(__builtin_offsetof(boot_params, eddbuf) == 0xd00);
