# Where the kernel core goes and what the firmware tells about the machine: the EFI boot
# information lookups, the ACPI root pointer and SRAT, and the address randomisation with its
# entropy source (which the EFI stub shares). The logic is built twice: freestanding for the
# image, hosted for the unit tests (which bring fakes of the seams).
set(KAVON_PLACEMENT_LOGIC
  ${CMAKE_CURRENT_SOURCE_DIR}/placement/efi_info.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/placement/acpi.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/placement/kaslr.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/placement/kaslr_options.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/placement/kaslr_slots.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/placement/kaslr_random.cpp)
set(KAVON_PLACEMENT_INCLUDES
  ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/placement ${PROJECT_SOURCE_DIR}/boot/efi_stub)

# The build id in the identity the entropy hash starts from: the commit the tree was configured at.
execute_process(COMMAND git rev-parse --short=12 HEAD WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  OUTPUT_VARIABLE kavon_build_id OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE kavon_git_rc)
if(NOT kavon_git_rc EQUAL 0 OR kavon_build_id STREQUAL "")
  set(kavon_build_id "unknown")
endif()
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/placement/kaslr_random.cpp
  PROPERTIES COMPILE_DEFINITIONS "KAVON_BUILD_ID=\"${kavon_build_id}\"")

kavon_freestanding_library(decompressor_placement_boot64 boot64
  SOURCES ${KAVON_PLACEMENT_LOGIC}
  INCLUDES ${KAVON_PLACEMENT_INCLUDES}
  ALLOW_UNDEFINED
    memcmp memcpy strncmp strcmp strchr strnlen skip_spaces next_arg memparse simple_strtoull kstrtoull
    boot_cmdline_find_option boot_cmdline_find_option_bool get_cmdline_address current_boot_params
    boot_warn boot_error boot_heap_alloc boot_heap_free port_io_hooks test_cpu_feature_bit
    efi_soft_reserve_honoured five_level_paging
    _ZN7cpu_ops8rdrand64EPm _ZN7cpu_ops5rdtscEv
    _Z11phys_read16m _Z11phys_read32m _Z11phys_read64m _Z15phys_read_bytesmPvm)

kavon_host_library(decompressor_placement_host
  SOURCES ${KAVON_PLACEMENT_LOGIC}
  INCLUDES ${KAVON_PLACEMENT_INCLUDES})
target_link_libraries(decompressor_placement_host PUBLIC boot_lib_host)
