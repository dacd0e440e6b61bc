# The stub's device steps under OVMF against QEMU's own devices: the display described in
# screen_info (and a box painted through it, seen in a screendump), the mode list with its key
# wait, a display without a linear frame buffer, option ROMs saved as setup_data records, bus
# mastering cleared on bridges on request, and the SMBIOS product name. The kernel core's
# bootinfo and lspci report what it was handed.
set(efi_screen ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/screen.py)
set(efi_devices_script "kavon.debug_exit kavon.script=/devices.script loglevel=7")
set(efi_devices_ok --expect "scenario: devices" --expect "exit: status 0 through isa-debug-exit")

# "video=efifb:1024x768" switches OVMF's display (1280x800 at start) to that mode; the box painted
# by the kernel core through screen_info must show on QEMU's screen, at the display's BAR.
kavon_e2e_test(e2e_efi_gop_screen COMMAND ${efi_screen} box 96 64 128 80 ff8000 --
  ${KAVON_RUN_QEMU} --firmware ovmf64 --accel tcg --kernel ${efi_image} --initrd ${efi_ramdisk}
  --append "kavon.debug_exit kavon.script=/screen.script loglevel=7 video=efifb:1024x768"
  --timeout 100
  --expect " isVGA 0x70 " --expect "video: lfb 1024x768x32 base 0x"
  --expect " size 0x300000 linelength 4096 pages 1 attributes 0x0000 capabilities 0x1 ext_base 0x0\n"
  --expect "video: colours 8/16 8/8 8/0 8/24 pm"
  --expect "fbfill: painted 128x80 at 96,64 with 0x00ff8000"
  --expect "exit: status 0 through isa-debug-exit" -- -vga std)
set_tests_properties(e2e_efi_gop_screen PROPERTIES TIMEOUT 120)

kavon_e2e_test(e2e_efi_gop_list COMMAND ${efi_screen} key "Press any key to continue" --
  ${KAVON_RUN_QEMU} --firmware ovmf64 --accel tcg --kernel ${efi_image} --initrd ${efi_ramdisk}
  --append "${efi_devices_script} video=efifb:list" --timeout 100
  --expect "Available graphics modes are 0-"
  --expect "  * = current mode\n  - = unusable mode"
  --expect "Mode   0 * : Resolution 1280x800-bgr\n"
  --expect "Mode   7   : Resolution 1024x768-bgr\n"
  --expect "\nPress any key to continue (or wait 10 seconds)\n"
  --expect "video: lfb 1280x800x32 base 0x" --expect " linelength 5120 pages 1 "
  ${efi_devices_ok} -- -vga std)
set_tests_properties(e2e_efi_gop_list PROPERTIES TIMEOUT 120)

# virtio-gpu's GOP offers no linear frame buffer (blt only): nothing is described, the boot goes on.
kavon_e2e_test(e2e_efi_gop_blt_only COMMAND ${efi_run} --kernel ${efi_image} --initrd ${efi_ramdisk}
  --append "${efi_devices_script}" --timeout 60 --expect " isVGA 0x00 "
  --expect "video: lfb 0x0x0 base 0x0 size 0x0 linelength 0 pages 0 attributes 0x0000 capabilities 0x0 ext_base 0x0"
  ${efi_devices_ok}
  -- -vga none -device virtio-gpu-pci)

# The e1000's ROM is one the build writes; its record must carry the device and the same bytes.
set(efi_test_rom ${efi_e2e_out}/e1000-test.rom)
add_custom_command(OUTPUT ${efi_test_rom}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/make-rom.py ${efi_test_rom} 8086 100e 4096
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/make-rom.py
  COMMENT "Writing a test option ROM for QEMU's e1000"
  VERBATIM)
add_custom_target(efi_test_rom ALL DEPENDS ${efi_test_rom})
# The bridge (a PCIe root port with a virtio-rng device behind it, whose driver makes the firmware
# enable bus mastering on the way) keeps its bus-master bit (command 0007) without the option...
set(efi_pci_devices -vga std -device e1000,romfile=${efi_test_rom}
  -device pcie-root-port,id=rp1,bus=pcie.0,chassis=1,addr=0x5 -device virtio-rng-pci,bus=rp1)
kavon_e2e_test(e2e_efi_pci_rom COMMAND ${Python3_EXECUTABLE}
  ${PROJECT_SOURCE_DIR}/tests/e2e/with_sha256.py ${efi_test_rom} -- ${efi_run} --kernel ${efi_image}
  --initrd ${efi_ramdisk} --append "${efi_devices_script}" --timeout 60
  --expect "setup_data: type 3 len 4144 pci 8086:100e at 0000:00:02.0 rom 4096 sha256 @SHA256@"
  --expect "setup_data: type 3 len " --expect " pci 1234:1111 at 0000:00:01.0 rom "
  --expect "00:05.0 1b36:000c class 060400 irq 10 command 0007" ${efi_devices_ok}
  -- ${efi_pci_devices})
# ...and loses it with "efi=disable_early_pci_dma".
kavon_e2e_test(e2e_efi_pci_dma_off COMMAND ${efi_run} --kernel ${efi_image} --initrd ${efi_ramdisk}
  --append "${efi_devices_script} efi=disable_early_pci_dma" --timeout 60
  --expect "00:05.0 1b36:000c class 060400 irq 10 command 0003"
  --expect "00:02.0 8086:100e class 020000 irq 11 command 0007" ${efi_devices_ok}
  -- ${efi_pci_devices})

# OVMF publishes QEMU's SMBIOS tables through the SMBIOS protocol; "efi=debug" shows the product.
kavon_e2e_test(e2e_efi_smbios_product COMMAND ${efi_run} --kernel ${efi_image} --initrd ${efi_ramdisk}
  --append "${efi_devices_script} efi=debug" --timeout 60
  --expect "EFI stub: DEBUG: SMBIOS product name: Kavon Test Book 7"
  ${efi_devices_ok} -- -smbios "type=1,manufacturer=Kavon,product=Kavon Test Book 7")
