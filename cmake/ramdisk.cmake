# Scenario RAM disks: cpio "newc" archives with names in byte order and reproducible headers, so
# an unchanged input gives the same archive.
#
# kavon_ramdisk(TARGET name OUTPUT file COMMENT text DIR dir)
#   the tree under dir as it stands in the source ("./"-prefixed names, subfolders kept);
# kavon_ramdisk(TARGET name OUTPUT file COMMENT text FILES file... [DEPENDS target...])
#   the files side by side at the archive's top, staged afresh on every build (module files,
#   scripts); DEPENDS names the targets that make them.
function(kavon_ramdisk)
  cmake_parse_arguments(A "" "TARGET;OUTPUT;COMMENT;DIR" "FILES;DEPENDS" ${ARGN})
  set(archive "LC_ALL=C sort | cpio --quiet -o -H newc --reproducible > '${A_OUTPUT}'")
  if(A_DIR)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${A_DIR}/*)
    add_custom_command(OUTPUT ${A_OUTPUT}
      COMMAND sh -c "find . -mindepth 1 | ${archive}"
      WORKING_DIRECTORY ${A_DIR}
      DEPENDS ${files}
      COMMENT "${A_COMMENT}"
      VERBATIM)
  else()
    set(staging ${CMAKE_CURRENT_BINARY_DIR}/${A_TARGET}.staging)
    add_custom_command(OUTPUT ${A_OUTPUT}
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${staging}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${staging}
      COMMAND ${CMAKE_COMMAND} -E copy ${A_FILES} ${staging}
      COMMAND sh -c "cd '${staging}' && ls | ${archive}"
      DEPENDS ${A_FILES} ${A_DEPENDS}
      COMMENT "${A_COMMENT}"
      VERBATIM)
  endif()
  add_custom_target(${A_TARGET} ALL DEPENDS ${A_OUTPUT})
endfunction()
