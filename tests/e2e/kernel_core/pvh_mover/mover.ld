/* A PVH guest at 2 MiB that enters the kernel core placed elsewhere (by QEMU's loader device). */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(mover_start)

PHDRS
{
    image PT_LOAD FLAGS(7);
    notes PT_NOTE FLAGS(4);
}

SECTIONS
{
    . = 0x200000;
    .note.Xen : { KEEP(*(.note.Xen)) } :image :notes
    .text : { *(.text .text.*) } :image
    .rodata : { *(.rodata .rodata.*) } :image
    .data : { *(.data .data.*) } :image
    .bss : { *(.bss .bss.*) *(COMMON) } :image
    /DISCARD/ : { *(.note.gnu.property) *(.note.GNU-stack) *(.eh_frame) *(.comment) }
}
