# Confidential-computing guests (SEV, TDX) and the acceptance of unaccepted memory.
list(APPEND KAVON_HEAD_IMAGE_SEAMS
  ${CMAKE_CURRENT_LIST_DIR}/sev_absent.cpp)
list(APPEND KAVON_HEAD_ENTRIES
  ${CMAKE_CURRENT_LIST_DIR}/sev_absent_32.S)
list(APPEND KAVON_DECOMPRESSOR_STAND_INS
  ${CMAKE_CURRENT_LIST_DIR}/stand_in_tdx.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stand_in_acceptance.cpp)
