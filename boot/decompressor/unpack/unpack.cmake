# Kernel unpacking: the zstd frame, the ELF segments, the relocation lists, the boot heap and the
# payload the image carries.
list(APPEND KAVON_UNPACK_LOGIC
  ${CMAKE_CURRENT_LIST_DIR}/boot_heap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unpack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unpack_entry.cpp)
list(APPEND KAVON_UNPACK_MACHINE_SEAMS
  ${CMAKE_CURRENT_LIST_DIR}/payload_info.cpp)
