/* The probe is loaded as the protected-mode part at 0x100000; everything it uses is in the file. */
OUTPUT_FORMAT("elf32-i386")
ENTRY(probe_entry)
SECTIONS
{
    . = 0x100000;
    .text : { KEEP(*(.text.entry)) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : {
        *(.data .data.*) *(.bss .bss.*) *(COMMON)
        . = ALIGN(16);
        . += 4096;
        probe_stack_top = .;
        LONG(0)
    }
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
