# Object checks on every freestanding library, run right after it is archived so that a violation
# fails the build: no SSE/AVX instructions in boot64, kcore and kmodule code (the boot path and the
# kernel core never save vector state), and no undefined symbols beyond what the library declares it
# takes from elsewhere.
function(kavon_register_object_checks)
  get_property(libs GLOBAL PROPERTY KAVON_CHECKED_LIBRARIES)
  foreach(lib ${libs})
    get_target_property(profile ${lib} KAVON_PROFILE)
    get_target_property(allowed ${lib} KAVON_ALLOW_UNDEFINED)
    if(NOT allowed)
      set(allowed "")
    endif()
    string(REPLACE ";" "," allowed "${allowed}")
    # A POST_BUILD command can only be attached in the folder that made the target, and this runs
    # at the top; a stamp-file rule that depends on the archive reaches every folder.
    set(stamp ${CMAKE_BINARY_DIR}/object-checks/${lib}.ok)
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check-objects
              --profile ${profile} --allow "${allowed}" $<TARGET_FILE:${lib}>
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/object-checks
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${lib} $<TARGET_FILE:${lib}> ${PROJECT_SOURCE_DIR}/scripts/check-objects
      VERBATIM)
    add_custom_target(${lib}_object_check ALL DEPENDS ${stamp})
  endforeach()
endfunction()
