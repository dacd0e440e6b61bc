/* The protected-mode part of the boot image, linked at 0 (_head) and position-independent: the
 * head, the compressed payload right after it, the decompressor and EFI stub code and read-only
 * data, the initialised data on its own pages, then the memory beyond the file: the boot stack,
 * the zero-initialised variables, the page-table area and the paging switch's top-level page.
 * kavon-mkimage reads the symbols defined here. */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(_head)

SECTIONS
{
    . = 0;
    _head = .;
    /* Only code that has run before the kernel core is decoded may lie before the payload: the
     * decoded data overwrites that part of the moved copy. entry_64bit starts at 0x200. */
    .head.text : { KEEP(*(.head.text)) KEEP(*(.head.text.64)) }
    .rodata.compressed : { KEEP(*(.rodata.compressed_payload)) }
    . = ALIGN(0x80);
    .text : { _text = .; *(.head.text.32) *(.text .text.*) _etext = .; }
    .rodata : { *(.rodata .rodata.*) }

    . = ALIGN(0x1000);
    _data = .;
    .data : { *(.data .data.*) }
    _edata = .;

    /* Nothing below is in the file: a PE loader zero-fills it, the heads clear it. */
    . = ALIGN(0x1000);
    .bss (NOLOAD) : {
        _copy_end = .;          /* the head moves the image up to here */
        boot_stack = .;
        . += 0x4000;
        boot_stack_end = .;
        boot_stack_top = .;
        _bss = .;
        *(.bss .bss.*) *(COMMON)
        _ebss = .;
        _bss_clear_end = .;     /* relocated_head clears from _copy_end up to here */
    }
    . = ALIGN(0x1000);
    .pgtable (NOLOAD) : {
        boot_pgtable_area = .;
        . += 0x20000;
        boot_pgtable_area_end = .;
        . += 0x1000;
    }
    _end = .;

    /DISCARD/ : { *(.eh_frame) *(.note.GNU-stack) *(.comment) *(.dynamic) *(.interp) }
}
