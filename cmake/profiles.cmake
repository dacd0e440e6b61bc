# Compile profiles: each a named set of flags applied per target.
#
#   setup16  16-bit setup program (-m16 -march=i386, size-optimised, no SSE)
#   boot64   decompressor and EFI stub (position independent, no red zone, general registers only)
#   kcore    kernel core (-mcmodel=kernel, no red zone, no SSE, stack protector through %gs)
#   kmodule  kcore plus what loadable modules need
#   host     build tools and tests (sanitizers in test builds)
#
# Freestanding profiles never see the C library's headers: -nostdinc, then the compiler's own
# freestanding header folder is added back, then our include/.

execute_process(
  COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
  OUTPUT_VARIABLE KAVON_COMPILER_INCLUDE
  OUTPUT_STRIP_TRAILING_WHITESPACE)

set(KAVON_FREESTANDING_COMMON
  -ffreestanding -nostdinc -isystem ${KAVON_COMPILER_INCLUDE}
  -fno-asynchronous-unwind-tables -fno-common -fno-strict-aliasing -fno-delete-null-pointer-checks
  -fno-use-cxa-atexit -fno-stack-check
  -Wall -Wextra -Wno-unused-parameter)

set(KAVON_PROFILE_setup16
  -m16 -march=i386 -Os -mregparm=3 -mno-sse -mno-mmx -mno-80387 -mpreferred-stack-boundary=2
  -fno-pic -fno-pie -fno-stack-protector -fno-tree-loop-distribute-patterns -fcf-protection=none
  -fno-jump-tables)

set(KAVON_PROFILE_boot64
  -m64 -O2 -fpie -mno-red-zone -mgeneral-regs-only -fno-stack-protector
  -fno-tree-loop-distribute-patterns -fcf-protection=none -fvisibility=hidden
  -fno-jump-tables -include ${PROJECT_SOURCE_DIR}/include/kavon/hidden.h)

set(KAVON_PROFILE_kcore
  -m64 -O2 -mcmodel=kernel -fno-pic -fno-pie -mno-red-zone -mgeneral-regs-only
  -mno-sse -mno-mmx -mno-avx -mno-80387
  -fstack-protector-strong -mstack-protector-guard=tls -mstack-protector-guard-reg=gs
  -mstack-protector-guard-offset=40 -fno-tree-loop-distribute-patterns -fcf-protection=none)

# kmodule: 16 bytes of padding before each function (listed in __patchable_function_entries),
# a branch-target marker and a __fentry__ call at each entry (listed in __mcount_loc), indirect
# branches and returns through the kernel core's thunks, call-frame information for the unwind
# tables the post-processor derives (it drops .eh_frame afterwards).
set(KAVON_PROFILE_kmodule
  ${KAVON_PROFILE_kcore}
  -fpatchable-function-entry=16,16 -fno-jump-tables -mindirect-branch=thunk-extern
  -mfunction-return=thunk-extern -mindirect-branch-register -ffunction-sections -fdata-sections
  -fcf-protection=branch -pg -mfentry -mrecord-mcount -fasynchronous-unwind-tables)

set(KAVON_PROFILE_host -O1 -g -Wall -Wextra)
set(KAVON_SANITIZE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)

# kavon_profile(<target> <profile>): applies a profile's flags to every source of a target.
function(kavon_profile target profile)
  if(NOT DEFINED KAVON_PROFILE_${profile})
    message(FATAL_ERROR "unknown compile profile '${profile}'")
  endif()
  set(flags ${KAVON_PROFILE_${profile}})
  if(NOT profile STREQUAL "host")
    list(PREPEND flags ${KAVON_FREESTANDING_COMMON})
    target_compile_definitions(${target} PRIVATE KAVON_FREESTANDING=1 KAVON_PROFILE_${profile}=1)
  endif()
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-std=gnu++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics>
    ${flags})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  set_target_properties(${target} PROPERTIES KAVON_PROFILE ${profile})
endfunction()

# kavon_freestanding_library(<name> <profile> SOURCES ...): a static library in a freestanding
# profile, registered for the object checks (no SSE/AVX, no unexpected undefined symbols).
function(kavon_freestanding_library name profile)
  cmake_parse_arguments(A "" "" "SOURCES;INCLUDES;ALLOW_UNDEFINED" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  kavon_profile(${name} ${profile})
  if(A_INCLUDES)
    target_include_directories(${name} PRIVATE ${A_INCLUDES})
  endif()
  set_property(GLOBAL APPEND PROPERTY KAVON_CHECKED_LIBRARIES ${name})
  set_target_properties(${name} PROPERTIES KAVON_ALLOW_UNDEFINED "${A_ALLOW_UNDEFINED}")
endfunction()

# kavon_host_test(<name> SOURCES ... [LIBS ...] [INCLUDES ...] [LABELS ...]): a GoogleTest binary
# built with the host profile and sanitizers, registered with ctest under the label "unit".
function(kavon_host_test name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;INCLUDES;LABELS;DEFINES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  kavon_profile(${name} host)
  target_compile_options(${name} PRIVATE ${KAVON_SANITIZE})
  target_link_options(${name} PRIVATE ${KAVON_SANITIZE})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/unit ${A_INCLUDES})
  if(A_DEFINES)
    target_compile_definitions(${name} PRIVATE ${A_DEFINES})
  endif()
  set(labels unit)
  if(A_LABELS)
    set(labels ${A_LABELS})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 300)
endfunction()

# kavon_host_library(<name> SOURCES ...): the hosted twin of a freestanding library, for tests
# and tools; compiled with the host profile and sanitizers.
function(kavon_host_library name)
  cmake_parse_arguments(A "" "" "SOURCES;INCLUDES;DEFINES" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  kavon_profile(${name} host)
  target_compile_options(${name} PRIVATE ${KAVON_SANITIZE})
  target_compile_definitions(${name} PUBLIC KAVON_HOSTED=1 ${A_DEFINES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/include ${A_INCLUDES})
endfunction()

# kavon_host_tool(<name> SOURCES ...): a build tool run by the build; no sanitizers so the build
# stays quick, but warnings are on.
function(kavon_host_tool name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  kavon_profile(${name} host)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  if(A_INCLUDES)
    target_include_directories(${name} PRIVATE ${A_INCLUDES})
  endif()
endfunction()

# kavon_fuzz_target(<name> SOURCES ... [FLAGS ...] [ARGS ...]): a libFuzzer target built by a direct
# clang++ call over the sources (the project's own compiler is GCC; one project, one C++ compiler),
# with AddressSanitizer and UBSan, and a short run registered with ctest under the label "unit".
# ARGS are the run's fuzzer options. Nothing is added without clang++.
function(kavon_fuzz_target name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPENDS;FLAGS;ARGS" ${ARGN})
  find_program(KAVON_CLANGXX clang++)
  if(NOT KAVON_CLANGXX)
    return()
  endif()
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/${name}.bin)
  add_custom_command(OUTPUT ${bin}
    COMMAND ${KAVON_CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined ${A_FLAGS}
            ${A_SOURCES} -o ${bin}
    DEPENDS ${A_SOURCES} ${A_DEPENDS}
    COMMENT "Building the fuzz target ${name} with clang"
    VERBATIM)
  add_custom_target(${name}_target ALL DEPENDS ${bin})
  add_test(NAME ${name} COMMAND ${bin} ${A_ARGS})
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 300)
endfunction()
