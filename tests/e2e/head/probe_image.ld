/* A protected-mode part for the head's end-to-end tests: the real head, identity map, exception
 * handling and paging switch, with stand-ins for the decompressor's main flow and console. The
 * head's fragments place its entries and the memory beyond the file as the image's script does;
 * the file is the part up to _copy_end. */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(entry_32bit)

SECTIONS
{
    . = 0;
    INCLUDE head_start.ld
    .text : { *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    . = ALIGN(4096);
    .data : { *(.data .data.*) }
    .dynamic : { *(.dynamic) }
    .got : { *(.got .got.*) }
    . = ALIGN(4096);
    INCLUDE head_memory.ld
    /DISCARD/ : { *(.note.*) *(.eh_frame*) *(.comment) *(.interp) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) }
}
ASSERT(entry_64bit - _head == 0x200, "entry_64bit must lie at _head + 0x200")
