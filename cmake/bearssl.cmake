# BearSSL, compiled from the Debian source package that install-deps fetched, for the kernel core's
# module signature check: SHA-256, ECDSA verification (P-256 on its fast path, P-384 and P-521 on
# the generic one), RSA PKCS#1 v1.5 verification and the X.509 decoder that takes the public key out
# of the built-in certificate. Nothing that signs, encrypts, draws random numbers or reads the clock.
#
#   kavon_bearssl_kcore  kcore profile; takes memcpy/memmove/memset/memcmp from boot_lib_kcore
#   kavon_bearssl_host   hosted twin for tests and fuzzing
#   ${KAVON_BEARSSL_INCLUDE}  bearssl.h and friends
include_guard(GLOBAL)

set(KAVON_BEARSSL_ROOT "${KAVON_CACHE}/src/bearssl")
if(NOT EXISTS "${KAVON_BEARSSL_ROOT}/inc/bearssl.h")
  message(FATAL_ERROR "BearSSL sources missing at ${KAVON_BEARSSL_ROOT}: run scripts/install-deps")
endif()
set(KAVON_BEARSSL_INCLUDE "${KAVON_BEARSSL_ROOT}/inc")
set(src "${KAVON_BEARSSL_ROOT}/src")

set(KAVON_BEARSSL_SOURCES
  ${src}/codec/ccopy.c
  ${src}/codec/dec32be.c
  ${src}/codec/enc32be.c
  ${src}/hash/sha2small.c
  ${src}/ec/ec_p256_m31.c
  ${src}/ec/ec_prime_i31.c
  ${src}/ec/ec_secp256r1.c
  ${src}/ec/ec_secp384r1.c
  ${src}/ec/ec_secp521r1.c
  ${src}/ec/ecdsa_atr.c
  ${src}/ec/ecdsa_i31_bits.c
  ${src}/ec/ecdsa_i31_vrfy_asn1.c
  ${src}/ec/ecdsa_i31_vrfy_raw.c
  ${src}/rsa/rsa_i31_pkcs1_vrfy.c
  ${src}/rsa/rsa_i31_pub.c
  ${src}/rsa/rsa_pkcs1_sig_unpad.c
  ${src}/x509/x509_decoder.c)
foreach(f add bitlen decmod decode decred encode fmont iszero moddiv modpow modpow2 montmul
          mulacc muladd ninv31 reduce rshift sub tmont)
  list(APPEND KAVON_BEARSSL_SOURCES ${src}/int/i31_${f}.c)
endforeach()
list(APPEND KAVON_BEARSSL_SOURCES ${src}/int/i32_div32.c)
# Seen from every folder (the fuzz target compiles the same sources with clang).
set(KAVON_BEARSSL_SOURCES "${KAVON_BEARSSL_SOURCES}" CACHE INTERNAL "")
set(KAVON_BEARSSL_INCLUDE "${KAVON_BEARSSL_INCLUDE}" CACHE INTERNAL "")
set(KAVON_BEARSSL_ROOT "${KAVON_BEARSSL_ROOT}" CACHE INTERNAL "")

# No operating-system services: no random source, no clock, no processor-specific intrinsics.
set(KAVON_BEARSSL_DEFINES
  BR_USE_URANDOM=0 BR_USE_GETENTROPY=0 BR_USE_WIN32_RAND=0 BR_USE_UNIX_TIME=0
  BR_USE_WIN32_TIME=0 BR_RDRAND=0 BR_AES_X86NI=0 BR_SSE2=0 BR_POWER8=0)
set(KAVON_BEARSSL_DEFINES "${KAVON_BEARSSL_DEFINES}" CACHE INTERNAL "")

add_library(kavon_bearssl_kcore STATIC ${KAVON_BEARSSL_SOURCES})
kavon_profile(kavon_bearssl_kcore kcore)
target_compile_definitions(kavon_bearssl_kcore PRIVATE ${KAVON_BEARSSL_DEFINES})
target_compile_options(kavon_bearssl_kcore PRIVATE -w)
# Stand-ins for the two C library headers BearSSL includes; they name the boot library's routines.
target_include_directories(kavon_bearssl_kcore BEFORE PRIVATE
  ${PROJECT_SOURCE_DIR}/cmake/bearssl_shim ${KAVON_BEARSSL_INCLUDE} ${src})
target_include_directories(kavon_bearssl_kcore INTERFACE ${KAVON_BEARSSL_INCLUDE})
set_property(GLOBAL APPEND PROPERTY KAVON_CHECKED_LIBRARIES kavon_bearssl_kcore)
# __stack_chk_fail: the kcore profile's stack protector reports through the kernel core.
set_target_properties(kavon_bearssl_kcore PROPERTIES
  KAVON_ALLOW_UNDEFINED "memcpy;memmove;memset;memcmp;__stack_chk_fail")

add_library(kavon_bearssl_host STATIC ${KAVON_BEARSSL_SOURCES})
target_compile_definitions(kavon_bearssl_host PRIVATE ${KAVON_BEARSSL_DEFINES})
target_compile_options(kavon_bearssl_host PRIVATE -w -O2 -fPIC)
target_include_directories(kavon_bearssl_host PRIVATE ${src})
target_include_directories(kavon_bearssl_host PUBLIC ${KAVON_BEARSSL_INCLUDE})
