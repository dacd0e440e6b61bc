# Confidential-computing guests and the acceptance of unaccepted memory. SEV-ES and SEV-SNP
# support (start-up detection and checks, the GHCB protocol, the #VC handlers, SNP page validation,
# the SNP CPUID table) runs in the early part: its logic goes into the head's library for the image
# (the head, the identity map and the exception handlers call it), and its hosted twin serves the
# unit tests, which bring a simulated hypervisor behind the processor seam sev_cpu.h. TDX guest
# support, the acceptance dispatch and the unaccepted-memory table's bookkeeping run with the main
# flow.
set(KAVON_SEV_LOGIC
  ${CMAKE_CURRENT_LIST_DIR}/sev_startup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ghcb.cpp
  ${CMAKE_CURRENT_LIST_DIR}/snp_cpuid.cpp
  ${CMAKE_CURRENT_LIST_DIR}/snp_pages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vc_early.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vc_handler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sev_cc_blob_efi.cpp)
list(APPEND KAVON_HEAD_IMAGE_SEAMS
  ${CMAKE_CURRENT_LIST_DIR}/sev_cpu_x86.cpp)
list(APPEND KAVON_HEAD_ENTRIES
  ${CMAKE_CURRENT_LIST_DIR}/sev_32.S)
list(APPEND KAVON_UNPACK_LOGIC
  ${CMAKE_CURRENT_LIST_DIR}/tdx.cpp
  ${CMAKE_CURRENT_LIST_DIR}/accept_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unaccepted_ranges.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unaccepted_table_find.cpp)
# The TDCALL entries: the TDX side of the processor seam (tests play the instruction).
list(APPEND KAVON_UNPACK_MACHINE_SEAMS
  ${CMAKE_CURRENT_LIST_DIR}/tdcall.S)

kavon_host_library(decompressor_sev_host
  SOURCES ${KAVON_SEV_LOGIC} ${CMAKE_CURRENT_SOURCE_DIR}/placement/efi_info.cpp
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(decompressor_sev_host PUBLIC boot_lib_host insn_host)
