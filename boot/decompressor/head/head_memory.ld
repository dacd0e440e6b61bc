/* The image's memory beyond the part the head moves, for INCLUDE after the initialised data in
 * the image's linker script (the location counter page aligned): the boot stack, the
 * zero-initialised variables relocated_head clears, the page-table area with the paging switch's
 * page, and the symbols the head finds them by (head_layout.h). */
_copy_end = .;
.bss (NOLOAD) : {
    boot_stack = .;
    . += 0x4000;
    boot_stack_top = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(8);
    _bss_clear_end = .;
    . = ALIGN(4096);
    boot_pgtable_area = .;
    . += 0x20000;
    boot_pgtable_area_end = .;
    . += 0x1000;
}
_end = .;
