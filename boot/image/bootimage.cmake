# The boot image itself: the real setup program, the protected-mode part linked from the real
# head, decompressor, EFI stub, boot library and zstd with the layout script, and the kernel core
# compressed into it.
#
#   bootimage      target (in ALL); ${KAVON_BOOTIMAGE} = ${CMAKE_BINARY_DIR}/bootimage, signed
#                  (Authenticode) with the build's own image signing key, generated into
#                  ${CMAKE_BINARY_DIR}/keys (certificate ${KAVON_IMAGE_SIGNING_CERT});
#                  ${KAVON_BOOTIMAGE_UNSIGNED} beside it is the same image before signing, for
#                  tests that sign it with other keys
#   bootimage_pm   the linked protected-mode part (ELF, boot/image/bootimage/bootimage_pm.elf);
#                  ${KAVON_BOOTIMAGE_PM_BIN} its file bytes, which a loader of the protected-mode
#                  entries places at _head
if(NOT TARGET setup_bin OR NOT TARGET kernel_core OR NOT TARGET decompressor_head_boot64
   OR NOT TARGET efi_stub_boot64)
  message(STATUS "bootimage: a piece of the image is not in this tree; not built")
  return()
endif()

set(bootimage_dir ${CMAKE_CURRENT_BINARY_DIR}/bootimage)
set(bootimage_payload ${bootimage_dir}/kernel_core.payload)
set(bootimage_payload_asm ${bootimage_dir}/kernel_core_payload.S)
file(MAKE_DIRECTORY ${bootimage_dir})

add_custom_command(
  OUTPUT ${bootimage_payload} ${bootimage_payload_asm}
  COMMAND kavon-mkpayload ${KAVON_KERNEL_CORE_RELOCS_ELF} ${bootimage_payload} ${bootimage_payload_asm} 19
  DEPENDS kavon-mkpayload kernel_core ${KAVON_KERNEL_CORE_RELOCS_ELF}
  COMMENT "Compressing the kernel core for the boot image"
  VERBATIM)

# Pieces of the boot path that are not built yet stand in from the EFI stub's library of them
# (SEV). It comes after the group and is searched only for what the group leaves undefined, so a
# real piece takes over as soon as it is linked.
set(bootimage_stand_ins)
if(TARGET efi_stub_stand_ins_boot64)
  set(bootimage_stand_ins efi_stub_stand_ins_boot64)
endif()

# Position independent, with nothing left to relocate: loaders and firmware put the part where
# they like and apply nothing. A static PIE link turns every absolute address into a dynamic
# relocation, which the check below refuses (a plain static link would resolve it silently to the
# link address 0).
set(bootimage_link_options ${KAVON_IMAGE_LINK_OPTIONS})
list(REMOVE_ITEM bootimage_link_options -static -no-pie)
add_executable(bootimage_pm ${bootimage_payload_asm})
kavon_profile(bootimage_pm boot64)
# The head's entries are reached only through the headers, so the head goes in whole; the EFI
# entries are asked for by name for the same reason. The libraries call each other both ways, so
# they are searched as a group; the stand-ins come after it, for what the group leaves undefined.
target_link_libraries(bootimage_pm PRIVATE
  "$<LINK_LIBRARY:WHOLE_ARCHIVE,decompressor_head_boot64,boot_image_records_boot64>"
  "$<LINK_GROUP:RESCAN,decompressor_unpack_boot64,decompressor_placement_boot64,efi_stub_boot64,boot_lib_boot64,kavon_zstd_boot64>"
  ${bootimage_stand_ins})
target_link_options(bootimage_pm PRIVATE ${bootimage_link_options} -static-pie
  -Wl,-u,efi_pe_image_entry -Wl,-u,firmware32_pe_entry
  -Wl,-u,firmware32_handover_entry -Wl,-u,efi_handover64_entry
  -Wl,-z,noexecstack -Wl,-z,norelro -Wl,--no-warn-rwx-segments
  -Wl,-Map,${bootimage_dir}/bootimage_pm.map)
set(KAVON_BOOTIMAGE_PM_BIN ${bootimage_dir}/bootimage_pm.bin CACHE INTERNAL
  "File bytes of the boot image's protected-mode part")
set_target_properties(bootimage_pm PROPERTIES SUFFIX .elf RUNTIME_OUTPUT_DIRECTORY ${bootimage_dir}
  LINK_DEPENDS "${KAVON_IMAGE_LAYOUT_SCRIPT};${PROJECT_SOURCE_DIR}/boot/decompressor/head/head_start.ld;${PROJECT_SOURCE_DIR}/boot/decompressor/head/head_memory.ld")
add_custom_command(TARGET bootimage_pm POST_BUILD
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/e2e/head/check_no_relocations.py
          $<TARGET_FILE:bootimage_pm>
  VERBATIM)

set(KAVON_BOOTIMAGE ${CMAKE_BINARY_DIR}/bootimage CACHE INTERNAL "The boot image (signed)")
set(KAVON_BOOTIMAGE_UNSIGNED ${CMAKE_BINARY_DIR}/bootimage.unsigned CACHE INTERNAL
  "The boot image before signing")
add_custom_command(
  OUTPUT ${KAVON_BOOTIMAGE_UNSIGNED} ${KAVON_BOOTIMAGE_PM_BIN}
  COMMAND kavon-mkimage --setup ${KAVON_SETUP_ELF} --protected-mode $<TARGET_FILE:bootimage_pm>
          --payload ${bootimage_payload} --version "${KAVON_KERNEL_RELEASE} (Kavon boot image)"
          --out ${KAVON_BOOTIMAGE_UNSIGNED}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/extract-protected-mode.py
          ${KAVON_BOOTIMAGE_UNSIGNED} ${KAVON_BOOTIMAGE_PM_BIN}
  DEPENDS kavon-mkimage setup_bin ${KAVON_SETUP_ELF} bootimage_pm ${bootimage_payload}
          ${CMAKE_CURRENT_SOURCE_DIR}/extract-protected-mode.py
  COMMENT "Assembling the boot image"
  VERBATIM)

# The image signing key: RSA 2048 with SHA-256, what UEFI Secure Boot verifies. Generated once per
# build folder, never committed; enrolling its certificate is the user's choice.
find_program(KAVON_SBSIGN sbsign REQUIRED)
find_program(KAVON_OPENSSL openssl REQUIRED)
set(KAVON_IMAGE_SIGNING_KEY ${CMAKE_BINARY_DIR}/keys/image_signing_key.pem CACHE INTERNAL "")
set(KAVON_IMAGE_SIGNING_CERT ${CMAKE_BINARY_DIR}/keys/image_signing_cert.pem CACHE INTERNAL "")
add_custom_command(
  OUTPUT ${KAVON_IMAGE_SIGNING_KEY} ${KAVON_IMAGE_SIGNING_CERT}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/keys
  COMMAND ${KAVON_OPENSSL} req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 36500
          -subj "/O=Kavon/CN=Kavon boot image signing key"
          -keyout ${KAVON_IMAGE_SIGNING_KEY} -out ${KAVON_IMAGE_SIGNING_CERT}
  COMMENT "Generating the boot image signing key"
  VERBATIM)

# Signing appends the certificate table and names it in data directory 4; the PE checksum is
# computed again over the signed file. syssize keeps counting up to the table, so legacy loaders
# load the same bytes as from the unsigned image.
add_custom_command(
  OUTPUT ${KAVON_BOOTIMAGE}
  COMMAND ${KAVON_SBSIGN} --key ${KAVON_IMAGE_SIGNING_KEY} --cert ${KAVON_IMAGE_SIGNING_CERT}
          --output ${KAVON_BOOTIMAGE}.part ${KAVON_BOOTIMAGE_UNSIGNED}
  COMMAND kavon-mkimage --checksum ${KAVON_BOOTIMAGE}.part
  COMMAND ${CMAKE_COMMAND} -E rename ${KAVON_BOOTIMAGE}.part ${KAVON_BOOTIMAGE}
  DEPENDS kavon-mkimage ${KAVON_BOOTIMAGE_UNSIGNED} ${KAVON_IMAGE_SIGNING_KEY} ${KAVON_IMAGE_SIGNING_CERT}
  COMMENT "Signing the boot image"
  VERBATIM)
add_custom_target(bootimage ALL DEPENDS ${KAVON_BOOTIMAGE})
