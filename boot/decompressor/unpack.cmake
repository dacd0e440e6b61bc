# Kernel unpacking, the boot heap, the boot console and the decompressor's main flow. The logic is
# built twice: freestanding for the image (with the seams' machine side), hosted for the unit
# tests (which bring fakes of the seams: physical memory, processor, payload).
set(KAVON_UNPACK_LOGIC
  ${CMAKE_CURRENT_SOURCE_DIR}/boot_heap.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/boot_state.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/console.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/console_setup.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unpack.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unpack_entry.cpp)

set(KAVON_UNPACK_MACHINE_SEAMS
  ${CMAKE_CURRENT_SOURCE_DIR}/cpu_x86.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/port_io_x86.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/payload_info.cpp)

# Steps whose real code comes with later pieces of the boot path; each file says what it stands
# in for. Remove a file from this list when its real code lands.
set(KAVON_DECOMPRESSOR_STAND_INS
  ${CMAKE_CURRENT_SOURCE_DIR}/stand_in_tdx.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/stand_in_acceptance.cpp)

kavon_freestanding_library(decompressor_unpack_boot64 boot64
  SOURCES ${KAVON_UNPACK_LOGIC} ${KAVON_UNPACK_MACHINE_SEAMS} ${KAVON_DECOMPRESSOR_STAND_INS}
  INCLUDES ${KAVON_GENERATED} ${KAVON_ZSTD_INCLUDE} ${PROJECT_SOURCE_DIR}/cmake/zstd_shim
  ALLOW_UNDEFINED
    memcpy memmove memset vsnprintf strncmp strlen simple_strtoull boot_cmdline_find_option
    boot_cmdline_find_option_bool ZSTD_*
    compressed_payload compressed_image_size decompressed_image_size kernel_core_footprint
    kernel_core_relocation_window current_boot_params retire_boot_exceptions early_nmi_tally
    choose_load_addresses find_rsdp_address)
# zstd's calls bind locally, like the rest of the image (no GOT in the protected-mode part).
target_compile_definitions(decompressor_unpack_boot64 PRIVATE ZSTDLIB_VISIBLE=)
add_dependencies(decompressor_unpack_boot64 kavon_zstd_workspace_header)
target_link_libraries(decompressor_unpack_boot64 INTERFACE kavon_zstd_boot64)

kavon_host_library(decompressor_unpack_host
  SOURCES ${KAVON_UNPACK_LOGIC}
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR} ${KAVON_GENERATED})
add_dependencies(decompressor_unpack_host kavon_zstd_workspace_header)
target_link_libraries(decompressor_unpack_host PUBLIC boot_lib_host kavon_zstd_host)
