/* A protected-mode part for the head's end-to-end tests: the real head, identity map, exception
 * handling and paging switch, with stand-ins for the decompressor's main flow and console. It
 * defines the symbols the head finds its layout by; the file is the part up to _copy_end. */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(entry_32bit)

SECTIONS
{
    . = 0;
    _head = .;
    .head.text : {
        KEEP(*(.head.text))
        KEEP(*(.head.text.64))
        KEEP(*(.head.text.32))
    }
    .text : { *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    . = ALIGN(4096);
    .data : { *(.data .data.*) }
    .dynamic : { *(.dynamic) }
    .got : { *(.got .got.*) }
    . = ALIGN(4096);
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
    /DISCARD/ : { *(.note.*) *(.eh_frame*) *(.comment) *(.interp) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) }
}
ASSERT(entry_64bit - _head == 0x200, "entry_64bit must lie at _head + 0x200")
