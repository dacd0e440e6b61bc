/* The head's place at the start of the protected-mode part, for INCLUDE at the top of SECTIONS
 * in the image's linker script: entry_32bit at _head, entry_64bit at _head + 0x200, then the rest
 * of the 32-bit head. */
_head = .;
.head.text : {
    KEEP(*(.head.text))
    KEEP(*(.head.text.64))
    KEEP(*(.head.text.32))
}
