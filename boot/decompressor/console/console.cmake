# The boot console: serial port and VGA text screen, and their setup from the command line.
list(APPEND KAVON_UNPACK_LOGIC
  ${CMAKE_CURRENT_LIST_DIR}/console.cpp
  ${CMAKE_CURRENT_LIST_DIR}/console_setup.cpp)
