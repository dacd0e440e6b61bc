# The protected-mode head's pieces: identity map, boot interrupt table and exception handlers,
# paging-level switch. The logic is built twice: freestanding for the image (with the seams'
# image side), hosted for the unit tests (which bring fakes of the seams).
set(KAVON_HEAD_LOGIC
  ${CMAKE_CURRENT_SOURCE_DIR}/ident_map.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/idt.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/exceptions.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/paging_switch.cpp)

set(KAVON_HEAD_IMAGE_SEAMS
  ${CMAKE_CURRENT_SOURCE_DIR}/phys_mem_identity.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/paging_cpu_x86.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/image_layout_linker.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/exception_stubs.S
  ${CMAKE_CURRENT_SOURCE_DIR}/trampoline.S)

# The entries of the protected-mode part; they reach the decompressor and the EFI stub by name.
set(KAVON_HEAD_ENTRIES
  ${CMAKE_CURRENT_SOURCE_DIR}/head_32.S
  ${CMAKE_CURRENT_SOURCE_DIR}/head_64.S)

kavon_freestanding_library(decompressor_head_boot64 boot64
  SOURCES ${KAVON_HEAD_LOGIC} ${KAVON_HEAD_IMAGE_SEAMS} ${KAVON_HEAD_ENTRIES}
    ${KAVON_SEV_LOGIC} ${KAVON_SEV_IMAGE_SEAMS} ${KAVON_SEV_ENTRIES}
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR} ${KAVON_SEV_INCLUDES}
  ALLOW_UNDEFINED
    decompressor_main fw_is_64bit firmware32_startup_continue
    _copy_end boot_stack_top _bss_clear_end
    boot_error console_putstr console_puthex current_boot_params get_cmdline_address
    boot_cmdline_find_option_bool _ZN7cpu_ops5cpuidEjj
    boot_fatal_printf test_cpu_feature_bit efi_config_table_location efi_find_config_table
    insn_decode insn_has_rep_prefix decoder_tables_init
    _head boot_pgtable_area boot_pgtable_area_end _end)

kavon_host_library(decompressor_head_host
  SOURCES ${KAVON_HEAD_LOGIC}
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR})
