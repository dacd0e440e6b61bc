/* Kernel core image: four loadable segments with 2 MiB alignment (text, data, the per-processor
 * template linked at virtual 0, and init + zero-initialised data), one note segment. The zero
 * initialised data is stored in the file so that file size equals memory size: the boot path
 * copies file bytes only. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(kernel_entry_phys)

KERNEL_MAP_BASE = 0xffffffff80000000;
KERNEL_LOAD_PHYS = 0x1000000;
/* e_entry is a physical address: the boot paths jump there with paging identity-mapped. */
kernel_entry_phys = kernel_entry_point - KERNEL_MAP_BASE;

PHDRS {
    text PT_LOAD FLAGS(5);
    data PT_LOAD FLAGS(6);
    percpu PT_LOAD FLAGS(6);
    init PT_LOAD FLAGS(7);
    note PT_NOTE FLAGS(4);
}

SECTIONS {
    . = KERNEL_MAP_BASE + KERNEL_LOAD_PHYS;
    _text = .;
    .text : AT(ADDR(.text) - KERNEL_MAP_BASE) {
        KEEP(*(.head.text))
        *(.text .text.*)
    } :text
    _etext = .;

    .rodata : AT(ADDR(.rodata) - KERNEL_MAP_BASE) {
        *(.rodata .rodata.*)
        . = ALIGN(8);
        __start_kavon_script_commands = .;
        KEEP(*(kavon_script_commands))
        __stop_kavon_script_commands = .;
    } :text

    .notes : AT(ADDR(.notes) - KERNEL_MAP_BASE) {
        KEEP(*(.note.Kavon))
        KEEP(*(.note.Xen))
        KEEP(*(.note.gnu.build-id))
    } :text :note

    . = ALIGN(0x200000);
    _sdata = .;
    .data : AT(ADDR(.data) - KERNEL_MAP_BASE) {
        *(.data .data.[!.]*)
        . = ALIGN(4096);
        _edata = .;
        /* Defined here, not in the per-processor section, so that it is an ordinary address of
         * the image for the relocation list. */
        __per_cpu_load = .;
    } :data

    /* Per-processor template: addresses are offsets from the GS base. */
    .data..percpu 0 : AT(__per_cpu_load - KERNEL_MAP_BASE) {
        __per_cpu_start = .;
        KEEP(*(.data..percpu..first))
        *(.data..percpu .data..percpu.*)
        . = ALIGN(4096);
        __per_cpu_end = .;
    } :percpu
    . = __per_cpu_load + SIZEOF(.data..percpu);

    __init_begin = .;
    .init.text : AT(ADDR(.init.text) - KERNEL_MAP_BASE) {
        *(.init.text .init.text.*)
    } :init
    .init.data : AT(ADDR(.init.data) - KERNEL_MAP_BASE) {
        *(.init.data .init.data.*)
    } :init
    . = ALIGN(4096);
    __init_end = .;

    .bss : AT(ADDR(.bss) - KERNEL_MAP_BASE) {
        __bss_start = .;
        LONG(0)
        *(.bss..page_aligned)
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4096);
        __bss_stop = .;
        /* Early-allocation area, then one stored byte so the section carries file contents. */
        __brk_base = .;
        . += 0x10000;
        __brk_limit = .;
        BYTE(0)
        . = ALIGN(4096);
    } :init
    _end = .;

    /DISCARD/ : {
        *(.comment) *(.note.GNU-stack) *(.note.gnu.property) *(.eh_frame) *(.eh_frame_hdr)
        *(.init_array*) *(.ctors*) *(.fini_array*) *(.dtors*)
    }
}
