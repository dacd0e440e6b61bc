# Confidential-computing guests: SEV-ES and SEV-SNP support (start-up detection and checks, the
# GHCB protocol, the #VC handlers, SNP page validation, the SNP CPUID table), TDX and the
# acceptance of unaccepted memory. The SEV logic goes into the head's library for the image (the
# head, the identity map and the exception handlers call it); its hosted twin serves the unit
# tests, which bring a simulated hypervisor behind the processor seam sev_cpu.h.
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
list(APPEND KAVON_DECOMPRESSOR_STAND_INS
  ${CMAKE_CURRENT_LIST_DIR}/stand_in_tdx.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stand_in_acceptance.cpp)

kavon_host_library(decompressor_sev_host
  SOURCES ${KAVON_SEV_LOGIC}
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(decompressor_sev_host PUBLIC boot_lib_host insn_host)
