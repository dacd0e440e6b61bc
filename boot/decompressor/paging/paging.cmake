# The identity map and page attributes, the paging-level switch and its trampoline, and the
# processor operations they need.
list(APPEND KAVON_HEAD_LOGIC
  ${CMAKE_CURRENT_LIST_DIR}/ident_map.cpp
  ${CMAKE_CURRENT_LIST_DIR}/paging_switch.cpp)
list(APPEND KAVON_HEAD_IMAGE_SEAMS
  ${CMAKE_CURRENT_LIST_DIR}/paging_cpu_x86.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trampoline.S)
