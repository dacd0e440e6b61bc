# Where the kernel core goes: address randomisation, the ACPI root pointer and its memory-affinity
# table, the EFI boot information.
list(APPEND KAVON_UNPACK_LOGIC
  ${CMAKE_CURRENT_LIST_DIR}/efi_info.cpp)
list(APPEND KAVON_DECOMPRESSOR_STAND_INS
  ${CMAKE_CURRENT_LIST_DIR}/stand_in_acpi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stand_in_placement.cpp)
