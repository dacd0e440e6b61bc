# The boot interrupt table, the exception entry stubs and the exception handlers.
list(APPEND KAVON_HEAD_LOGIC
  ${CMAKE_CURRENT_LIST_DIR}/idt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exceptions.cpp)
list(APPEND KAVON_HEAD_IMAGE_SEAMS
  ${CMAKE_CURRENT_LIST_DIR}/exception_stubs.S)
