/* Laid out like the kernel core: text at 0xffffffff81000000 loaded at 16 MiB, data, the per-CPU
 * template linked at 0, then init data and the zero-initialised data in the last segment. */
kernel_virtual_offset = 0xffffffff80000000;
ENTRY(kernel_entry_phys)
PHDRS {
    text PT_LOAD FLAGS(5);
    data PT_LOAD FLAGS(6);
    percpu PT_LOAD FLAGS(6);
    init PT_LOAD FLAGS(7);
    note PT_NOTE;
}
SECTIONS {
    . = 0xffffffff81000000;
    .text : AT(ADDR(.text) - kernel_virtual_offset) { *(.text.entry) *(.text*) } :text
    .rodata : AT(ADDR(.rodata) - kernel_virtual_offset) { *(.rodata*) } :text
    .notes : AT(ADDR(.notes) - kernel_virtual_offset) { *(.note*) } :text :note
    . = ALIGN(0x200000);
    .data : AT(ADDR(.data) - kernel_virtual_offset) { *(.data) *(.data.rel*) } :data
    . = ALIGN(0x200000);
    per_cpu_load = .;
    .data..percpu 0 : AT(per_cpu_load - kernel_virtual_offset) { *(.data..percpu) } :percpu
    . = per_cpu_load + SIZEOF(.data..percpu);
    . = ALIGN(0x200000);
    .init.data : AT(ADDR(.init.data) - kernel_virtual_offset) { *(.init.data) LONG(0x12345678) } :init
    .bss : AT(ADDR(.bss) - kernel_virtual_offset) { bss_start = .; *(.bss*) *(COMMON) } :init
    .late : AT(ADDR(.late) - kernel_virtual_offset) { *(.late) } :init
    kernel_entry_phys = kernel_entry_point - kernel_virtual_offset;
    /DISCARD/ : { *(.comment) *(.eh_frame) *(.note.GNU-stack) }
}
