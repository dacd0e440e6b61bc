/* Loaded by QEMU at its physical addresses: 1 MiB, clear of the BIOS area. The note must sit in a
 * PT_NOTE segment, which is where QEMU looks for the PVH entry. */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(pvh_start)

PHDRS
{
    image PT_LOAD FLAGS(5);
    notes PT_NOTE FLAGS(4);
}

SECTIONS
{
    . = 0x100000;
    .note.Xen : { KEEP(*(.note.Xen)) } :image :notes
    .text : { *(.text) } :image
    .rodata : { *(.rodata) } :image
    /DISCARD/ : { *(.note.gnu.property) *(.note.GNU-stack) *(.eh_frame) *(.comment) }
}
