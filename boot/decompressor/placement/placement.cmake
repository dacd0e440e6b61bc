# Where the kernel core goes: address randomisation with its entropy source (which the EFI stub
# shares), the ACPI root pointer and its memory-affinity table, the EFI boot information. The EFI
# lookups join the unpacking library, which the confidential-computing code in it calls; the rest
# is the placement library of ../CMakeLists.txt.
list(APPEND KAVON_UNPACK_LOGIC
  ${CMAKE_CURRENT_LIST_DIR}/efi_info.cpp)
set(KAVON_PLACEMENT_LOGIC
  ${CMAKE_CURRENT_LIST_DIR}/acpi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kaslr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kaslr_options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kaslr_slots.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kaslr_random.cpp)

# The build id in the identity the entropy hash starts from: the commit the tree was configured at.
execute_process(COMMAND git rev-parse --short=12 HEAD WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  OUTPUT_VARIABLE kavon_build_id OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE kavon_git_rc)
if(NOT kavon_git_rc EQUAL 0 OR kavon_build_id STREQUAL "")
  set(kavon_build_id "unknown")
endif()
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/kaslr_random.cpp
  PROPERTIES COMPILE_DEFINITIONS "KAVON_BUILD_ID=\"${kavon_build_id}\"")
