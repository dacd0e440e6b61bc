# SEV-ES and SEV-SNP guest support: start-up detection and checks, the GHCB protocol, the #VC
# handlers, SNP page validation and the SNP CPUID table. The logic goes into the head's library
# for the image (the head and the identity map call it); a hosted twin serves the unit tests,
# which bring a simulated hypervisor behind the processor seam sev_cpu.h.
set(KAVON_SEV_LOGIC
  ${CMAKE_CURRENT_SOURCE_DIR}/coco/sev_startup.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/coco/ghcb.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/coco/snp_cpuid.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/coco/snp_pages.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/coco/vc_early.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/coco/vc_handler.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/coco/sev_cc_blob_efi.cpp)
set(KAVON_SEV_IMAGE_SEAMS
  ${CMAKE_CURRENT_SOURCE_DIR}/coco/sev_cpu_x86.cpp)
set(KAVON_SEV_ENTRIES
  ${CMAKE_CURRENT_SOURCE_DIR}/coco/sev_32.S)
set(KAVON_SEV_INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/coco ${CMAKE_CURRENT_SOURCE_DIR}/placement)

kavon_host_library(decompressor_sev_host
  SOURCES ${KAVON_SEV_LOGIC}
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR} ${KAVON_SEV_INCLUDES})
target_link_libraries(decompressor_sev_host PUBLIC boot_lib_host insn_host)
