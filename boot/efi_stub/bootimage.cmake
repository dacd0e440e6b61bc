# The whole boot image for the EFI paths' end-to-end tests: the real protected-mode part (head,
# decompressor, EFI stub, boot library, zstd and the compressed kernel core) linked with the image
# layout script, behind the stand-in setup program (EFI starts never run the setup program).
#
#   efi_bootimage  target; ${KAVON_EFI_BOOTIMAGE} the image
#
# FIXME: move to the image builder's folder once the real setup program meets the builder's
# interface; then the one bootimage serves every path.
set(efi_image_dir ${CMAKE_CURRENT_BINARY_DIR}/bootimage)
set(efi_image_payload ${efi_image_dir}/kernel_core.payload)
set(efi_image_payload_asm ${efi_image_dir}/kernel_core_payload.S)
set(efi_image_layout ${PROJECT_SOURCE_DIR}/boot/image/protected_mode.ld)
file(MAKE_DIRECTORY ${efi_image_dir})

add_custom_command(
  OUTPUT ${efi_image_payload} ${efi_image_payload_asm}
  COMMAND kavon-mkpayload ${KAVON_KERNEL_CORE_RELOCS_ELF} ${efi_image_payload} ${efi_image_payload_asm} 9
  DEPENDS kavon-mkpayload kernel_core ${KAVON_KERNEL_CORE_RELOCS_ELF}
  COMMENT "Compressing the kernel core for the EFI boot image"
  VERBATIM)

add_executable(efi_image_setup ${PROJECT_SOURCE_DIR}/tests/unit/image/standin_setup.S)
target_compile_options(efi_image_setup PRIVATE -m32)
target_link_options(efi_image_setup PRIVATE -m32 -nostdlib -static -no-pie
  -Wl,-T,${PROJECT_SOURCE_DIR}/tests/unit/image/standin_setup.ld -Wl,--build-id=none)
set_target_properties(efi_image_setup PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${efi_image_dir}
  LINK_DEPENDS ${PROJECT_SOURCE_DIR}/tests/unit/image/standin_setup.ld)

# Position independent, and nothing left for a loader to relocate: the firmware places the image
# where it likes and applies nothing.
add_executable(efi_image_pm ${efi_image_payload_asm} efi_image_glue.S)
kavon_profile(efi_image_pm boot64)
target_link_libraries(efi_image_pm PRIVATE
  "$<LINK_LIBRARY:WHOLE_ARCHIVE,decompressor_head_boot64,efi_stub_boot64>"
  decompressor_unpack_boot64 efi_stub_stand_ins_boot64 boot_lib_boot64 kavon_zstd_boot64)
target_link_options(efi_image_pm PRIVATE -nostdlib -static-pie -Wl,--build-id=none
  -Wl,-T,${efi_image_layout} -Wl,-z,noexecstack -Wl,-z,norelro -Wl,--no-warn-rwx-segments)
set_target_properties(efi_image_pm PROPERTIES SUFFIX .elf RUNTIME_OUTPUT_DIRECTORY ${efi_image_dir}
  LINK_DEPENDS ${efi_image_layout})
add_custom_command(TARGET efi_image_pm POST_BUILD
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/e2e/head/check_no_relocations.py
          $<TARGET_FILE:efi_image_pm>
  VERBATIM)

set(KAVON_EFI_BOOTIMAGE ${efi_image_dir}/kavon-efi.bootimage CACHE INTERNAL
  "Boot image with the real protected-mode part, for the EFI end-to-end tests")
add_custom_command(
  OUTPUT ${KAVON_EFI_BOOTIMAGE}
  COMMAND kavon-mkimage --setup $<TARGET_FILE:efi_image_setup> --protected-mode $<TARGET_FILE:efi_image_pm>
          --payload ${efi_image_payload} --version "Kavon (EFI boot image)" --out ${KAVON_EFI_BOOTIMAGE}
  DEPENDS kavon-mkimage efi_image_setup efi_image_pm ${efi_image_payload}
  COMMENT "Assembling the EFI boot image"
  VERBATIM)
add_custom_target(efi_bootimage ALL DEPENDS ${KAVON_EFI_BOOTIMAGE})
