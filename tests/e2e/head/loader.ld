/* The head test loader: a flat binary at 1 MiB, described to QEMU by its multiboot header. */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(loader_start32)
SECTIONS
{
    . = 0x100000;
    .text : { KEEP(*(.multiboot)) *(.text.start) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    loader_load_end = .;
    .bss : { *(.bss .bss.* COMMON) }
    loader_bss_end = .;
    /DISCARD/ : { *(.note.*) *(.eh_frame) *(.comment) }
}
