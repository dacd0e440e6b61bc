# A small legacy loader in a boot sector, for the cases QEMU's and GRUB's loaders don't take: a
# stack segment of its own (SS differs from DS), no heap (the ancient loaders), the old
# command-line protocol. It reads the setup program to 0x1000:0 and the probe to 1 MiB from the
# sectors after itself. make-loader-disk.py fills in the parameters below.
    .code16
    .text
    .globl _start
_start:
    ljmp    $0, $1f
1:  xorw    %ax, %ax
    movw    %ax, %ds
    movw    %ax, %ss
    movw    $0x7c00, %sp
    movb    %dl, drive

    movw    setup_sectors, %ax          # the setup program to 0x1000:0, from sector 1
    movw    %ax, dap_count
    movw    $0x1000, dap_segment
    movw    $1, dap_lba
    call    read_sectors

    movw    probe_sectors, %ax          # the probe to 0x2000:0, then up to 1 MiB
    movw    %ax, dap_count
    movw    $0x2000, dap_segment
    movw    setup_sectors, %ax
    incw    %ax
    movw    %ax, dap_lba
    call    read_sectors
    movw    probe_sectors, %cx
    shlw    $8, %cx                     # words
    pushw   %ds
    popw    %es
    movw    $move_gdt, %si
    movb    $0x87, %ah
    int     $0x15
    jc      fail

    movw    $0x1000, %ax
    movw    %ax, %es
    movb    $0xff, %es:0x210            # type_of_loader: undefined loader
    movw    $cmdline, %si
    testb   $1, mode
    jz      old_protocol

    orb     $0x80, %es:0x211            # heap usable, ending where our test says
    movw    heap_end_ptr, %ax
    movw    %ax, %es:0x224
    movl    $0x30000, %es:0x228
    movw    $0x3000, %ax
    movw    %ax, %es
    xorw    %di, %di
    jmp     copy_cmdline

old_protocol:
    andb    $0x7f, %es:0x211            # no heap
    movl    $0, %es:0x228
    movw    $0xa33f, %es:0x20           # the old protocol: magic and offset in the first sector
    movw    $0x7e00, %es:0x22
    movw    $0x7e00, %di

copy_cmdline:
    movw    $96, %cx
    rep movsb

    cli
    movw    $0x7000, %ax                # a stack segment of our own
    movw    %ax, %ss
    movw    $0xfff0, %sp
    movw    $0x1000, %ax
    movw    %ax, %ds
    movw    %ax, %es
    ljmp    $0x1020, $0

read_sectors:
    movw    $dap, %si
    movb    $0x42, %ah
    movb    drive, %dl
    int     $0x13
    jc      fail
    ret

fail:
    hlt
    jmp     fail

    .balign 4
dap:            .byte 0x10, 0
dap_count:      .word 0
dap_offset:     .word 0
dap_segment:    .word 0
dap_lba:        .quad 0

# INT 15h AH=87h: dummy, its own, source 0x20000, destination 0x100000, two for the BIOS.
move_gdt:
    .quad   0, 0
    .word   0xffff, 0x0000
    .byte   0x02, 0x93, 0, 0
    .word   0xffff, 0x0000
    .byte   0x10, 0x93, 0, 0
    .quad   0, 0

drive:          .byte 0

    .org    0x140
cmdline:        .fill 96, 1, 0          # the command line, NUL-padded
setup_sectors:  .word 0
probe_sectors:  .word 0
mode:           .byte 0                 # bit 0: heap and cmd_line_ptr; clear: ancient loader
heap_end_ptr:   .word 0

    .org    0x1b8
    .long   0x4b41564f                  # disk signature
    .org    0x1fe
    .word   0xaa55

    .section ".note.GNU-stack", "", @progbits
