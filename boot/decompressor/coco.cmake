# Confidential-computing guests: TDX guest support, the dispatch of memory acceptance and the
# unaccepted-memory table's bookkeeping. The logic is built twice: freestanding for the image
# (with the TDCALL entries), hosted for the unit tests (which bring a fake TDX module, processor
# and console).
set(KAVON_COCO_LOGIC
  ${CMAKE_CURRENT_SOURCE_DIR}/coco/tdx.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/coco/accept_memory.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/coco/unaccepted_ranges.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/coco/unaccepted_table_find.cpp)

kavon_freestanding_library(decompressor_coco_boot64 boot64
  SOURCES ${KAVON_COCO_LOGIC} ${CMAKE_CURRENT_SOURCE_DIR}/coco/tdcall.S
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}
  ALLOW_UNDEFINED
    port_io_hooks boot_error boot_warn boot_fatal_printf cpuid_query memcmp _Z16cpu_halt_foreverv
    current_boot_params efi_boot_type efi_config_table_location efi_find_config_table
    _Z15phys_read_bytesmPvm
    detect_snp_guest snp_accept_memory
    __bitmap_set __bitmap_clear _find_next_bit _find_next_zero_bit)

kavon_host_library(decompressor_coco_host
  SOURCES ${KAVON_COCO_LOGIC}
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(decompressor_coco_host PUBLIC boot_lib_host)
