OUTPUT_FORMAT("elf32-i386")
ENTRY(compat_entry_table)
SECTIONS
{
    . = 0;
    .setup : { *(.setup) }
    /DISCARD/ : { *(.note.GNU-stack) *(.comment) }
}
