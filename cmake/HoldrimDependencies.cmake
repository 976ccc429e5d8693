# The outside libraries as the targets link them. A target with the property HOLDRIM_STATIC_LINK (the two
# programs in a build without sanitizers) is one fully static executable and takes every library from its
# archive; the other targets (the tests, which run under the sanitizers) take OpenSSL and zlib as shared
# libraries, so that the test servers in the same process use the same libcrypto, and everything else from
# the same archives as the programs.
#
# libcurl, libpq and libssh2 come from HOLDRIM_DEPS_PREFIX: minimal static builds from Debian's source
# packages made by scripts/build-static-deps.sh (Debian's own archives of libcurl and libpq reference GSSAPI
# and LDAP, which exist only as shared libraries; Debian 12's libssh2 1.10 cannot log in with RSA keys at
# current OpenSSH servers, so libssh2 1.11 is built from the next release's source package). c-ares and
# OpenSSL are Debian's own archives.

set(HOLDRIM_DEPS_PREFIX "${PROJECT_SOURCE_DIR}/build/deps" CACHE PATH
    "prefix holding the static libcurl, libpq and libssh2 built by scripts/build-static-deps.sh")
foreach(file lib/libcurl.a lib/libpq.a lib/libpgcommon_shlib.a lib/libpgport_shlib.a lib/libssh2.a
             include/curl/curl.h include/libpq-fe.h include/libssh2.h)
  if(NOT EXISTS "${HOLDRIM_DEPS_PREFIX}/${file}")
    message(FATAL_ERROR "${HOLDRIM_DEPS_PREFIX}/${file} fehlt: die statischen Abhängigkeiten werden mit "
                        "'bash scripts/build-static-deps.sh' gebaut (scripts/setup.sh tut das selbst)")
  endif()
endforeach()

set(holdrim_static_link "$<BOOL:$<TARGET_PROPERTY:HOLDRIM_STATIC_LINK>>")

# holdrim_archive_or_shared(NAME ARCHIVE SHARED_TARGET [DEPENDS...]): the archive for static programs, the
# shared library otherwise.
function(holdrim_archive_or_shared name archive shared)
  find_library(HOLDRIM_ARCHIVE_${name} NAMES ${archive} REQUIRED)
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE
    "$<${holdrim_static_link}:${HOLDRIM_ARCHIVE_${name}}>"
    "$<$<NOT:${holdrim_static_link}>:${shared}>"
    ${ARGN})
endfunction()

holdrim_archive_or_shared(holdrim_libcrypto libcrypto.a OpenSSL::Crypto ${CMAKE_DL_LIBS} Threads::Threads)
target_include_directories(holdrim_libcrypto INTERFACE ${OPENSSL_INCLUDE_DIR})
holdrim_archive_or_shared(holdrim_libssl libssl.a OpenSSL::SSL holdrim_libcrypto)

# holdrim_imported_archive(NAME PATH [DEPENDS...]): one archive that every target links as it is.
function(holdrim_imported_archive name path)
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION "${path}")
  target_link_libraries(${name} INTERFACE ${ARGN})
endfunction()

find_library(HOLDRIM_LIBCARES_ARCHIVE NAMES libcares.a REQUIRED)
holdrim_imported_archive(holdrim_libcares ${HOLDRIM_LIBCARES_ARCHIVE})
target_compile_definitions(holdrim_libcares INTERFACE CARES_STATICLIB)

# Built without compression (the archives are compressed already, and so needs no zlib).
holdrim_imported_archive(holdrim_libssh2 ${HOLDRIM_DEPS_PREFIX}/lib/libssh2.a holdrim_libcrypto)
target_include_directories(holdrim_libssh2 INTERFACE ${HOLDRIM_DEPS_PREFIX}/include)

holdrim_imported_archive(holdrim_libcurl ${HOLDRIM_DEPS_PREFIX}/lib/libcurl.a
  holdrim_libssl holdrim_libcrypto holdrim_libcares Threads::Threads)
target_include_directories(holdrim_libcurl INTERFACE ${HOLDRIM_DEPS_PREFIX}/include)
target_compile_definitions(holdrim_libcurl INTERFACE CURL_STATICLIB)

holdrim_imported_archive(holdrim_libpgport ${HOLDRIM_DEPS_PREFIX}/lib/libpgport_shlib.a)
holdrim_imported_archive(holdrim_libpgcommon ${HOLDRIM_DEPS_PREFIX}/lib/libpgcommon_shlib.a holdrim_libpgport
  holdrim_libssl holdrim_libcrypto)
holdrim_imported_archive(holdrim_libpq ${HOLDRIM_DEPS_PREFIX}/lib/libpq.a holdrim_libpgcommon holdrim_libpgport
  holdrim_libssl holdrim_libcrypto Threads::Threads)
target_include_directories(holdrim_libpq INTERFACE ${HOLDRIM_DEPS_PREFIX}/include)

# holdrim_static_program(TARGET): a program delivered as one static executable. Sanitizer builds keep it
# dynamic (the sanitizer runtimes are shared libraries).
function(holdrim_static_program target)
  if(HOLDRIM_SANITIZE STREQUAL "")
    target_link_options(${target} PRIVATE -static)
    set_property(TARGET ${target} PROPERTY HOLDRIM_STATIC_LINK ON)
  endif()
endfunction()
