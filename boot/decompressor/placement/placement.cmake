# Where the kernel core goes: address randomisation, the ACPI root pointer and its memory-affinity
# table, the EFI boot information.
list(APPEND KAVON_DECOMPRESSOR_STAND_INS
  ${CMAKE_CURRENT_LIST_DIR}/stand_in_acpi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stand_in_placement.cpp)

# The EFI boot information lookups, in a library of their own: the head's SEV start-up, the ACPI
# root-pointer search and memory acceptance all read the firmware's tables through them.
set(KAVON_PLACEMENT_LOGIC
  ${CMAKE_CURRENT_LIST_DIR}/efi_info.cpp)

kavon_freestanding_library(decompressor_placement_boot64 boot64
  SOURCES ${KAVON_PLACEMENT_LOGIC}
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_LIST_DIR}
  ALLOW_UNDEFINED memcmp _Z11phys_read32m _Z11phys_read64m _Z15phys_read_bytesmPvm)

kavon_host_library(decompressor_placement_host
  SOURCES ${KAVON_PLACEMENT_LOGIC}
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(decompressor_placement_host PUBLIC boot_lib_host)
