# zstd's decoder, compiled from the Debian source package that install-deps fetched, in the boot64
# profile: decompression only, no legacy formats, no allocator (the caller hands it a static
# workspace). zstd's run-time BMI2 dispatch and its Huffman decoding loops in assembly stay in:
# both use general registers only (the object checks hold them to that), and the dispatch asks
# CPUID before it takes a BMI2 path, so a processor without BMI2 runs the plain C loops. Its
# force-inlining stays on too (zstd switches it off when ZSTD_NO_INLINE is defined at all, to any
# value). A host twin of the same sources measures the workspace the decoder needs.
set(KAVON_ZSTD_SRC "${KAVON_CACHE}/src/libzstd/lib")
if(NOT EXISTS "${KAVON_ZSTD_SRC}/zstd.h")
  message(FATAL_ERROR "zstd sources missing at ${KAVON_ZSTD_SRC}: run scripts/install-deps")
endif()

set(KAVON_ZSTD_SOURCES
  ${KAVON_ZSTD_SRC}/common/entropy_common.c
  ${KAVON_ZSTD_SRC}/common/error_private.c
  ${KAVON_ZSTD_SRC}/common/fse_decompress.c
  ${KAVON_ZSTD_SRC}/common/zstd_common.c
  ${KAVON_ZSTD_SRC}/common/xxhash.c
  ${KAVON_ZSTD_SRC}/decompress/huf_decompress.c
  ${KAVON_ZSTD_SRC}/decompress/huf_decompress_amd64.S
  ${KAVON_ZSTD_SRC}/decompress/zstd_ddict.c
  ${KAVON_ZSTD_SRC}/decompress/zstd_decompress.c
  ${KAVON_ZSTD_SRC}/decompress/zstd_decompress_block.c)
set(KAVON_ZSTD_DEFINES
  ZSTD_LEGACY_SUPPORT=0 DYNAMIC_BMI2=1 ZSTD_TRACE=0 DEBUGLEVEL=0
  ZSTD_STATIC_LINKING_ONLY=1 XXH_NO_XXH3=1)

add_library(kavon_zstd_boot64 STATIC ${KAVON_ZSTD_SOURCES})
kavon_profile(kavon_zstd_boot64 boot64)
target_compile_definitions(kavon_zstd_boot64 PRIVATE ${KAVON_ZSTD_DEFINES})
target_compile_options(kavon_zstd_boot64 PRIVATE -w)
# Stand-ins for the few C library headers zstd includes; they forward to the boot library.
target_include_directories(kavon_zstd_boot64 BEFORE PRIVATE ${PROJECT_SOURCE_DIR}/cmake/zstd_shim)
set_property(GLOBAL APPEND PROPERTY KAVON_CHECKED_LIBRARIES kavon_zstd_boot64)
set_target_properties(kavon_zstd_boot64 PROPERTIES
  KAVON_ALLOW_UNDEFINED "memcpy;memmove;memset")
set(KAVON_ZSTD_INCLUDE "${KAVON_ZSTD_SRC}")

# Host twin: the same sources, for tests and for measuring the decoder's workspace.
add_library(kavon_zstd_host STATIC ${KAVON_ZSTD_SOURCES})
target_compile_definitions(kavon_zstd_host PRIVATE ${KAVON_ZSTD_DEFINES})
target_compile_options(kavon_zstd_host PRIVATE -w -O2)
target_include_directories(kavon_zstd_host PUBLIC ${KAVON_ZSTD_SRC})

add_executable(kavon_zstd_workspace cmake/zstd_workspace.c)
target_link_libraries(kavon_zstd_workspace PRIVATE kavon_zstd_host)
target_compile_definitions(kavon_zstd_workspace PRIVATE ZSTD_STATIC_LINKING_ONLY=1)

# generated/kavon/zstd_workspace.h: the decoder's workspace size, as this zstd build needs it.
set(KAVON_GENERATED "${PROJECT_BINARY_DIR}/generated")
add_custom_command(
  OUTPUT ${KAVON_GENERATED}/kavon/zstd_workspace.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KAVON_GENERATED}/kavon
  COMMAND kavon_zstd_workspace ${KAVON_GENERATED}/kavon/zstd_workspace.h
  DEPENDS kavon_zstd_workspace
  COMMENT "Measuring the zstd decoder workspace")
add_custom_target(kavon_zstd_workspace_header DEPENDS ${KAVON_GENERATED}/kavon/zstd_workspace.h)
