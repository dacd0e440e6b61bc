# kavon_fake_uefi_test(<name> SOURCES ...): a host test of EFI stub code on the fake firmware.
# Linked without PIE so that the stub's globals, which it hands to 32-bit firmware, lie below
# 4 GiB; stack locals stay on the real stack for the same reason.
function(kavon_fake_uefi_test name)
  cmake_parse_arguments(A "" "" "SOURCES" ${ARGN})
  kavon_host_test(${name} SOURCES ${A_SOURCES} LIBS fake_uefi efi_stub_host
    INCLUDES ${PROJECT_SOURCE_DIR}/boot/efi_stub)
  target_compile_options(${name} PRIVATE --param=asan-use-after-return=0)
  target_link_options(${name} PRIVATE -no-pie)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_stack_use_after_return=0")
endfunction()
