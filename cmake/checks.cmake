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
    add_custom_command(TARGET ${lib} POST_BUILD
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check-objects
              --profile ${profile} --allow "${allowed}" $<TARGET_FILE:${lib}>
      VERBATIM)
  endforeach()
endfunction()
