# The services modules import (included by kernel_core/CMakeLists.txt).
#   KCORE_SERVICES_LOGIC   plain logic, compiled for the image and for the host tests
#   KCORE_SERVICES_KERNEL  the rest: network devices, socket buffers, device model, printing,
#                          the export wrappers, the script commands that drive them
set(KCORE_SERVICES_LOGIC
  services/crc32.cpp
  services/idr.cpp
  services/netdev_logic.cpp
  services/resource.cpp
  services/text.cpp)
set(KCORE_SERVICES_KERNEL
  services/commands.cpp
  services/device_model.cpp
  services/kernel_glue.cpp
  services/netdev.cpp
  services/pci.cpp
  services/plumbing.S
  services/printing.cpp
  services/skbuff.cpp)
