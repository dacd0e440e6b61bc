# The whole boot image: the setup program and the real protected-mode part (head, decompressor,
# EFI stub, boot library, zstd and the compressed kernel core) linked with the image layout script.
# The EFI paths' end-to-end tests boot it.
#
#   efi_bootimage  target; ${KAVON_EFI_BOOTIMAGE} the image
#
# FIXME: move to the image builder's folder, which comes later in the build's order; until then
# the setup program is found where boot/setup puts it.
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

set(efi_image_setup ${PROJECT_BINARY_DIR}/boot/setup/setup.elf)

# Position independent, and nothing left for a loader to relocate: the firmware places the image
# where it likes and applies nothing.
add_executable(efi_image_pm ${efi_image_payload_asm})
kavon_profile(efi_image_pm boot64)
target_link_libraries(efi_image_pm PRIVATE
  "$<LINK_LIBRARY:WHOLE_ARCHIVE,decompressor_head_boot64,efi_stub_boot64,boot_image_records_boot64>"
  decompressor_unpack_boot64 efi_stub_stand_ins_boot64 boot_lib_boot64 kavon_zstd_boot64)
target_link_options(efi_image_pm PRIVATE -nostdlib -static-pie -Wl,--build-id=none
  -Wl,-L,${PROJECT_SOURCE_DIR}/boot/decompressor -Wl,-T,${efi_image_layout} -Wl,-z,noexecstack -Wl,-z,norelro -Wl,--no-warn-rwx-segments)
set_target_properties(efi_image_pm PROPERTIES SUFFIX .elf RUNTIME_OUTPUT_DIRECTORY ${efi_image_dir}
  LINK_DEPENDS "${efi_image_layout};${PROJECT_SOURCE_DIR}/boot/decompressor/head_start.ld;${PROJECT_SOURCE_DIR}/boot/decompressor/head_memory.ld")
add_custom_command(TARGET efi_image_pm POST_BUILD
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/e2e/head/check_no_relocations.py
          $<TARGET_FILE:efi_image_pm>
  VERBATIM)

set(KAVON_EFI_BOOTIMAGE ${efi_image_dir}/kavon-efi.bootimage CACHE INTERNAL
  "Boot image with the real protected-mode part, for the EFI end-to-end tests")
add_custom_command(
  OUTPUT ${KAVON_EFI_BOOTIMAGE}
  COMMAND kavon-mkimage --setup ${efi_image_setup} --protected-mode $<TARGET_FILE:efi_image_pm>
          --payload ${efi_image_payload} --version "Kavon" --out ${KAVON_EFI_BOOTIMAGE}
  DEPENDS kavon-mkimage setup_bin ${efi_image_setup} efi_image_pm ${efi_image_payload}
  COMMENT "Assembling the EFI boot image"
  VERBATIM)
add_custom_target(efi_bootimage ALL DEPENDS ${KAVON_EFI_BOOTIMAGE})
