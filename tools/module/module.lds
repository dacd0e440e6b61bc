/* Sections of a module file, for the relocatable links of the module build (ld -r). The pieces
 * that -ffunction-sections, -fdata-sections and C++ section groups produce are folded into the
 * sections the loader knows by name; everything else keeps its own name. */
SECTIONS
{
  /DISCARD/ : { *(.kavon.export_names) *(.discard) *(.discard.*) *(.note.gnu.build-id.discard) }

  /* Rarely run parts first: a later ".text.*" pattern would otherwise take them. */
  .text.unlikely 0 : { *(.text.unlikely .text.unlikely.*) }
  .text 0 : { *(.text .text.*) }
  .init.text 0 : { *(.init.text .init.text.*) }
  .exit.text 0 : { *(.exit.text .exit.text.*) }

  .rodata.str1.1 0 : { *(.rodata.str1.1 .rodata.*.str1.1) }
  .rodata.str1.8 0 : { *(.rodata.str1.8 .rodata.*.str1.8) }
  .rodata 0 : { *(.rodata .rodata.*) }

  .data..read_mostly 0 : { *(.data..read_mostly .data..read_mostly.*) }
  .data 0 : { *(.data .data.* .data.rel.ro .data.rel.ro.*) }
  .bss 0 : { *(.bss .bss.*) }

  .init.data 0 : { *(.init.data .init.data.*) }
  .exit.data 0 : { *(.exit.data .exit.data.*) }
}
