# Where the kernel core goes and what the firmware tells about the machine: the EFI boot
# information lookups. The logic is built twice: freestanding for the image, hosted for the unit
# tests (which bring a fake of the physical-memory seam).
set(KAVON_PLACEMENT_LOGIC
  ${CMAKE_CURRENT_SOURCE_DIR}/placement/efi_info.cpp)

kavon_freestanding_library(decompressor_placement_boot64 boot64
  SOURCES ${KAVON_PLACEMENT_LOGIC}
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/placement
  ALLOW_UNDEFINED memcmp _Z11phys_read32m _Z11phys_read64m _Z15phys_read_bytesmPvm)

kavon_host_library(decompressor_placement_host
  SOURCES ${KAVON_PLACEMENT_LOGIC}
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/placement)
target_link_libraries(decompressor_placement_host PUBLIC boot_lib_host)
