# The entries of the protected-mode part (32-bit and 64-bit), the processor check, the move of the
# image to its output, and the linker-script fragments that lay the image out. The entries reach
# the decompressor and the EFI stub by name.
list(APPEND KAVON_HEAD_ENTRIES
  ${CMAKE_CURRENT_LIST_DIR}/head_32.S
  ${CMAKE_CURRENT_LIST_DIR}/head_64.S)
list(APPEND KAVON_HEAD_IMAGE_SEAMS
  ${CMAKE_CURRENT_LIST_DIR}/image_layout_linker.cpp)
