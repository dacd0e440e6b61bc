/* The protected-mode part of the boot image, linked at 0 (_head) and position-independent: the
 * head, the compressed payload right after it, the decompressor and EFI stub code and read-only
 * data, the initialised data on its own pages, then the memory beyond the file (the head's
 * fragment: boot stack, zero-initialised variables, page-table area, the paging switch's page).
 * Link with -L boot/decompressor/head so that the head's fragments are found. kavon-mkimage
 * reads the symbols defined here and by the fragments.
 *
 * The decoded kernel core overwrites what the moved copy holds before the end of the payload:
 * only code that has finished before decompressor_main decodes may lie there. */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(entry_32bit)

SECTIONS
{
    . = 0;
    INCLUDE head_start.ld
    .rodata.compressed : { KEEP(*(.rodata.compressed_payload)) }
    . = ALIGN(0x80);
    .text : { _text = .; *(.text .text.*) _etext = .; }
    .rodata : { *(.rodata .rodata.*) }

    . = ALIGN(0x1000);
    _data = .;
    .data : { *(.data .data.*) }
    _edata = .;

    . = ALIGN(0x1000);
    INCLUDE head_memory.ld

    /DISCARD/ : { *(.eh_frame*) *(.note.*) *(.comment) *(.dynamic) *(.interp) *(.dynsym) *(.dynstr)
                  *(.hash) *(.gnu.hash) }
}
ASSERT(entry_64bit - _head == 0x200, "entry_64bit must lie at _head + 0x200")
