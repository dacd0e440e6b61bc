/* A pointer placed after the zero-initialised data: a site the boot path's window refuses. */
    .section .late, "aw"
    .quad table
    .section .note.GNU-stack, "", @progbits
