/* The setup program: one real-mode segment, linked at offset 0 of the image. The first 0x1f1
 * bytes (the image's MS-DOS and PE headers) and the compatibility entry table at 0x4000 belong to
 * the image builder; this program leaves them zero. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(setup_entry)

SETUP_STACK_SIZE = 1024;
SETUP_MIN_HEAP = 0x200;

SECTIONS
{
    .bootsector 0 : { BYTE(0) . = 0x1f1; }
    .header : { KEEP(*(.header)) }

    . = 0x26c;
    .text : {
        KEEP(*(.entrytext))
        *(.text .text.*)
        KEEP(*(.text.pmjump))
        KEEP(*(.text.landing))
    }
    setup_text_end = .;

    . = 0x4000;
    .compat : { compat_entry_table = .; BYTE(0) . = compat_entry_table + 0x20; }

    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .tailmarker ALIGN(4) : { KEEP(*(.tailmarker)) }
    setup_file_end = .;
    setup_bss_start = .;

    .bss (NOLOAD) : {
        *(.bss .bss.*) *(COMMON)
        . = ALIGN(16);
    }
    setup_end = .;

    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.init_array*) *(.ctors*) }
}

ASSERT(SIZEOF(.header) == 123, "the setup header must fill 0x1f1-0x26c");
ASSERT(setup_entry == 0x26c, "the header's short jump lands at 0x26c: setup_entry must be there");
ASSERT(setup_text_end <= 0x4000, "setup code must end below the compatibility table at 0x4000");
ASSERT(ADDR(.rodata) >= 0x4020, "setup data must follow the compatibility table");
ASSERT(setup_tail_marker == setup_file_end - 4, "the tail marker must be the last initialised word");
ASSERT(setup_file_end <= 0x8000, "the loaded setup sectors must fit below setup_move_size");
/* The header's default heap_end_ptr is 0x5c00: a loader that sets the heap bit and keeps it puts
 * the heap end there and the stack 1 KiB above it, so the zero-initialised data must end below. */
ASSERT(setup_end <= 0x5c00, "zero-initialised data must end below the default heap_end_ptr 0x5c00");
ASSERT(setup_end + SETUP_MIN_HEAP + SETUP_STACK_SIZE <= 0x10000,
       "zero-initialised data, heap and stack must fit in the setup segment");
ASSERT(SIZEOF(.compat) == 0x20, "the compatibility table is 32 bytes");
