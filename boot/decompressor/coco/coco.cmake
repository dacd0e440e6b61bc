# Confidential-computing guests (SEV, TDX) and the acceptance of unaccepted memory: TDX guest
# support, the acceptance dispatch and the unaccepted-memory table's bookkeeping run with the main
# flow; the SEV answers run in the early part.
list(APPEND KAVON_HEAD_IMAGE_SEAMS
  ${CMAKE_CURRENT_LIST_DIR}/sev_absent.cpp)
list(APPEND KAVON_HEAD_ENTRIES
  ${CMAKE_CURRENT_LIST_DIR}/sev_absent_32.S)
list(APPEND KAVON_UNPACK_LOGIC
  ${CMAKE_CURRENT_LIST_DIR}/tdx.cpp
  ${CMAKE_CURRENT_LIST_DIR}/accept_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unaccepted_ranges.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unaccepted_table_find.cpp)
# The TDCALL entries: the TDX side of the processor seam (tests play the instruction).
list(APPEND KAVON_UNPACK_MACHINE_SEAMS
  ${CMAKE_CURRENT_LIST_DIR}/tdcall.S)
