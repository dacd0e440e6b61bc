# The boot-protocol setup header at offset 0x1f1 of the image. The image builder fills the fields
# that depend on the rest of the image (sizes, offsets, the protected-mode part's figures); the
# values here are the ones the setup program itself fixes.
    .code16
    .section ".header", "a"
    .globl setup_header_area
setup_header_area:
setup_sects:            .byte 0             # builder: setup sectors after the first one
root_flags:             .word 1
syssize:                .long 0             # builder
ram_size:               .word 0
vid_mode:               .word 0xffff
root_dev:               .word 0
boot_flag:              .word 0xaa55
    # offset 0x200: the loader's far jump lands here; a short jump to setup_entry
    .byte 0xeb, 0x6a                        # to 0x26c, where the linker puts setup_entry
header:                 .ascii "HdrS"
version:                .word 0x020f
realmode_swtch:         .long 0
start_sys_seg:          .word 0x1000
kernel_version:         .word setup_version_string - 0x200
type_of_loader:         .byte 0
loadflags:              .byte 0x01
setup_move_size:        .word 0x8000
code32_start:           .long 0x100000
ramdisk_image:          .long 0
ramdisk_size:           .long 0
bootsect_kludge:        .long 0
heap_end_ptr:           .word setup_heap_end_ptr_default  # loader may change
ext_loader_ver:         .byte 0
ext_loader_type:        .byte 0
cmd_line_ptr:           .long 0
initrd_addr_max:        .long 0x7fffffff
kernel_alignment:       .long 0x200000
relocatable_kernel:     .byte 1
min_alignment:          .byte 0x15
xloadflags:             .word 0             # builder
cmdline_size:           .long 0x7ff
hardware_subarch:       .long 0
hardware_subarch_data:  .quad 0
payload_offset:         .long 0             # builder
payload_length:         .long 0             # builder
setup_data:             .quad 0
pref_address:           .quad 0x1000000
init_size:              .long 0             # builder
handover_offset:        .long 0             # builder
kernel_info_offset:     .long 0             # builder
setup_header_end:
    .ifne setup_header_end - setup_header_area - 123
    .error "the setup header must be 123 bytes"
    .endif

    .section ".rodata.version", "a"
    .globl setup_version_string
setup_version_string:
    .asciz KAVON_VERSION_TEXT

    .section .note.GNU-stack, "", @progbits
