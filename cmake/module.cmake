# The module build.
#
#   kavon_module(<name>
#     SOURCES <files...>            module sources (kmodule profile)
#     IMPORTS <file>                the names the module may import, one per line
#     [EXPORTS <file>]              the module's own exports: "name signature" lines
#     [EXPORTERS <files...>]        export lists of other modules it imports from; the kernel
#                                   core's (${KAVON_KERNEL_EXPORT_LIST}) is always included
#     [DEPENDS <text>]              the "depends" key: modules to load first, comma-separated
#     [INCLUDES <dirs...>]
#     [RELEASE <text>] [VERMAGIC <text>] [LAYOUT_CRC <0x...>] [KEY <pem> CERT <pem>]
#                                   another build's identity, for fixtures only
#     [OUTPUT_DIR <dir>])
#
# produces <OUTPUT_DIR>/<name>.ko (default: the current binary folder), signed, and a target
# <name>_module that builds it. The steps: compile; link the objects (ld -r); the version tool
# generates __versions, the generated .modinfo keys, __this_module, the export tables and the
# notes; link both through the module linker script; the post-processor adds the __pfx_ symbols,
# the init/exit aliases, the site lists and the unwind tables; the checker; the signer; the checker
# again on the signed file.

set(KAVON_MODULE_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")

# Release and version magic, from the one header that holds them.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../include/kavon/module/version.h kavon_release_line
     REGEX "^#define KAVON_KERNEL_RELEASE ")
string(REGEX REPLACE "^#define KAVON_KERNEL_RELEASE \"([^\"]*)\".*" "\\1" KAVON_KERNEL_RELEASE "${kavon_release_line}")
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../include/kavon/module/version.h kavon_magic_line
     REGEX "^#define KAVON_VERMAGIC ")
string(REGEX REPLACE "^#define KAVON_VERMAGIC KAVON_KERNEL_RELEASE \"([^\"]*)\".*" "\\1" kavon_magic_tail "${kavon_magic_line}")
set(KAVON_VERMAGIC "${KAVON_KERNEL_RELEASE}${kavon_magic_tail}" CACHE INTERNAL "")
set(KAVON_KERNEL_RELEASE "${KAVON_KERNEL_RELEASE}" CACHE INTERNAL "")

# Signing keys, generated into the build folder (never committed): the ECDSA key whose
# certificate the kernel core carries, and an RSA key of "another build" for fixtures.
function(kavon_module_signing_keys)
  find_program(KAVON_OPENSSL openssl REQUIRED)
  set(KAVON_OPENSSL ${KAVON_OPENSSL} CACHE INTERNAL "")
  set(dir ${CMAKE_BINARY_DIR}/keys)
  set(KAVON_MODULE_SIGNING_KEY ${dir}/module_signing_key.pem CACHE INTERNAL "")
  set(KAVON_MODULE_SIGNING_CERT ${dir}/module_signing_cert.pem CACHE INTERNAL "")
  set(KAVON_MODULE_SIGNING_CERT_DER ${dir}/module_signing_cert.der CACHE INTERNAL "")
  set(KAVON_OTHER_BUILD_KEY ${dir}/other_build_key.pem CACHE INTERNAL "")
  set(KAVON_OTHER_BUILD_CERT ${dir}/other_build_cert.pem CACHE INTERNAL "")
  add_custom_command(
    OUTPUT ${KAVON_MODULE_SIGNING_KEY} ${KAVON_MODULE_SIGNING_CERT} ${KAVON_MODULE_SIGNING_CERT_DER}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${KAVON_OPENSSL} req -new -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1
            -nodes -sha256 -days 36500 -subj "/O=Kavon/CN=Kavon module signing key"
            -keyout ${KAVON_MODULE_SIGNING_KEY} -out ${KAVON_MODULE_SIGNING_CERT}
    COMMAND ${KAVON_OPENSSL} x509 -in ${KAVON_MODULE_SIGNING_CERT} -outform DER
            -out ${KAVON_MODULE_SIGNING_CERT_DER}
    COMMENT "Generating the module signing key"
    VERBATIM)
  add_custom_command(
    OUTPUT ${KAVON_OTHER_BUILD_KEY} ${KAVON_OTHER_BUILD_CERT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${KAVON_OPENSSL} req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 36500
            -subj "/O=Other build/CN=Other build signing key"
            -keyout ${KAVON_OTHER_BUILD_KEY} -out ${KAVON_OTHER_BUILD_CERT}
    COMMENT "Generating another build's signing key (fixtures)"
    VERBATIM)
  add_custom_target(kavon_module_signing_key ALL
    DEPENDS ${KAVON_MODULE_SIGNING_KEY} ${KAVON_MODULE_SIGNING_CERT} ${KAVON_MODULE_SIGNING_CERT_DER})
  add_custom_target(kavon_other_build_key DEPENDS ${KAVON_OTHER_BUILD_KEY} ${KAVON_OTHER_BUILD_CERT})
endfunction()

# kavon_export_table(<out_var> [LISTS <files...>]): generates the assembly of an export table
# (__ksymtab sorted by name, __kcrctab parallel, __ksymtab_strings, with the global labels
# __kavon_ksymtab_start, __kavon_ksymtab_end and __kavon_kcrctab_start) from export lists
# (default: ${KAVON_KERNEL_EXPORT_LIST}); <out_var> receives the generated source to add to the
# kernel core's image. Every name listed must be defined by that image, module_layout included.
function(kavon_export_table out_var)
  cmake_parse_arguments(E "" "" "LISTS" ${ARGN})
  if(NOT E_LISTS)
    set(E_LISTS ${KAVON_KERNEL_EXPORT_LIST})
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/export_table.s)
  add_custom_command(
    OUTPUT ${out}
    COMMAND kavon-modcrc --export-table -o ${out} ${E_LISTS}
    DEPENDS kavon-modcrc ${E_LISTS}
    COMMENT "Generating the export table"
    VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()

function(kavon_module name)
  cmake_parse_arguments(M "" "IMPORTS;EXPORTS;DEPENDS;RELEASE;VERMAGIC;LAYOUT_CRC;KEY;CERT;OUTPUT_DIR"
                        "SOURCES;EXPORTERS;INCLUDES" ${ARGN})
  if(NOT M_SOURCES OR NOT M_IMPORTS)
    message(FATAL_ERROR "kavon_module(${name}): SOURCES and IMPORTS are required")
  endif()
  if(NOT KAVON_KERNEL_EXPORT_LIST)
    message(FATAL_ERROR "kavon_module(${name}): KAVON_KERNEL_EXPORT_LIST is not set")
  endif()
  set(M_EXPORTERS ${KAVON_KERNEL_EXPORT_LIST} ${M_EXPORTERS})
  foreach(v RELEASE VERMAGIC)
    if(NOT DEFINED M_${v})
      set(M_${v} "${KAVON_${v}}")
    endif()
  endforeach()
  if(NOT M_RELEASE)
    set(M_RELEASE "${KAVON_KERNEL_RELEASE}")
  endif()
  if(NOT M_KEY)
    set(M_KEY ${KAVON_MODULE_SIGNING_KEY})
    set(M_CERT ${KAVON_MODULE_SIGNING_CERT})
  endif()
  if(NOT M_OUTPUT_DIR)
    set(M_OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  get_filename_component(imports ${M_IMPORTS} ABSOLUTE)

  set(objs ${name}_module_objects)
  add_library(${objs} OBJECT ${M_SOURCES})
  kavon_profile(${objs} kmodule)
  # Debug information for the module's type information; the post-processor drops it from the
  # module file, which carries the .BTF section instead.
  target_compile_options(${objs} PRIVATE -g)
  target_compile_definitions(${objs} PRIVATE "KAVON_MODNAME=\"${name}\"")
  if(M_INCLUDES)
    target_include_directories(${objs} PRIVATE ${M_INCLUDES})
  endif()
  foreach(src ${M_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    string(REGEX REPLACE "\\.[^./]*$" "" rel "${rel}")
    set_property(SOURCE ${src} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} APPEND PROPERTY
                 COMPILE_DEFINITIONS "KAVON_MODFILE=\"${rel}\"")
  endforeach()

  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.module)
  set(ko ${M_OUTPUT_DIR}/${name}.ko)
  set(version_args --name ${name} --imports ${imports} --vermagic "${M_VERMAGIC}"
                   --release "${M_RELEASE}")
  foreach(list ${M_EXPORTERS})
    get_filename_component(abs ${list} ABSOLUTE)
    list(APPEND version_args --exporters ${abs})
    list(APPEND list_deps ${abs})
  endforeach()
  if(M_EXPORTS)
    get_filename_component(abs ${M_EXPORTS} ABSOLUTE)
    list(APPEND version_args --exports ${abs})
    list(APPEND list_deps ${abs})
  endif()
  if(DEFINED M_DEPENDS)
    list(APPEND version_args --depends "${M_DEPENDS}")
  endif()
  if(M_LAYOUT_CRC)
    list(APPEND version_args --layout-crc ${M_LAYOUT_CRC})
  endif()
  set(lds ${KAVON_MODULE_CMAKE_DIR}/../tools/module/module.lds)
  # Split type information on the kernel core's, added before signing (the signature covers it).
  set(btf_commands)
  set(btf_depends)
  if(KAVON_KERNEL_CORE_BTF)
    set(btf_commands
      COMMAND $<TARGET_FILE:kavon-btf> --base ${KAVON_KERNEL_CORE_BTF} -o ${work}/module.btf ${work}/linked.o
      COMMAND ${CMAKE_OBJCOPY} --add-section .BTF=${work}/module.btf --set-section-flags .BTF=readonly
              ${work}/unsigned.ko)
    set(btf_depends kavon-btf ${KAVON_KERNEL_CORE_BTF})
  endif()

  add_custom_command(
    OUTPUT ${ko}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${work} ${M_OUTPUT_DIR}
    COMMAND ${CMAKE_LINKER} -r --force-group-allocation -o ${work}/objects.o "$<TARGET_OBJECTS:${objs}>"
    COMMAND $<TARGET_FILE:kavon-modversions> ${version_args} -o ${work}/generated.s ${work}/objects.o
    COMMAND ${CMAKE_C_COMPILER} -c -x assembler ${work}/generated.s -o ${work}/generated.o
    COMMAND ${CMAKE_LINKER} -r --force-group-allocation -T ${lds} -o ${work}/linked.o
            ${work}/objects.o ${work}/generated.o
    COMMAND $<TARGET_FILE:kavon-modpost> -o ${work}/unsigned.ko ${work}/linked.o
    ${btf_commands}
    COMMAND $<TARGET_FILE:kavon-modcheck> --unsigned-ok ${work}/unsigned.ko
    COMMAND $<TARGET_FILE:kavon-modsign> --openssl ${KAVON_OPENSSL} --key ${M_KEY} --cert ${M_CERT}
            -o ${ko} ${work}/unsigned.ko
    COMMAND $<TARGET_FILE:kavon-modcheck> ${ko}
    DEPENDS ${objs} $<TARGET_OBJECTS:${objs}> ${imports} ${list_deps} ${lds} ${M_KEY} ${M_CERT}
            kavon-modversions kavon-modpost kavon-modcheck kavon-modsign ${btf_depends}
    COMMAND_EXPAND_LISTS
    COMMENT "Building module ${name}.ko"
    VERBATIM)
  add_custom_target(${name}_module ALL DEPENDS ${ko})
  add_dependencies(${name}_module kavon_module_signing_key kavon_other_build_key)
  set_target_properties(${name}_module PROPERTIES KAVON_MODULE_FILE ${ko})
endfunction()

# kavon_kernel_exports_missing(<out_var> <name>...): the names that no list of
# ${KAVON_KERNEL_EXPORT_LIST} exports, for modules built only once the kernel core offers them.
function(kavon_kernel_exports_missing out)
  set(missing "")
  foreach(name ${ARGN})
    set(found FALSE)
    foreach(list ${KAVON_KERNEL_EXPORT_LIST})
      file(STRINGS ${list} hit REGEX "^${name}[ \t]")
      if(hit)
        set(found TRUE)
      endif()
    endforeach()
    if(NOT found)
      list(APPEND missing ${name})
    endif()
  endforeach()
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()

# kavon_module_files(<files_var> <targets_var> <name>...): the module files and targets of the
# named modules that are built, in the order given (a module not built is left out, with a note).
function(kavon_module_files files_var targets_var)
  set(files)
  set(targets)
  foreach(m ${ARGN})
    if(NOT TARGET ${m}_module)
      message(STATUS "module ${m} is not built; left out")
      continue()
    endif()
    get_target_property(ko ${m}_module KAVON_MODULE_FILE)
    list(APPEND files ${ko})
    list(APPEND targets ${m}_module)
  endforeach()
  set(${files_var} ${files} PARENT_SCOPE)
  set(${targets_var} ${targets} PARENT_SCOPE)
endfunction()
