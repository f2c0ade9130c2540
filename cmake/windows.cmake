# The Windows build (cross-compiled with cmake/mingw-w64-x86_64.cmake, tests run under Wine):
# included by the top-level CMakeLists.txt before the libraries are looked for.

if(NOT TARVEX_WIN_DEPS OR NOT EXISTS "${TARVEX_WIN_DEPS}/inputs.txt")
  message(FATAL_ERROR "TARVEX_WIN_DEPS must name the prefix scripts/build-windows-deps prints "
    "(now: '${TARVEX_WIN_DEPS}'); scripts/test-windows passes it.")
endif()
if(TARVEX_SANITIZE OR TARVEX_BUILD_FUZZ OR TARVEX_BUILD_BENCH)
  message(FATAL_ERROR "The Windows build has no sanitizers, fuzz targets or benchmarks: "
    "configure it with the windows preset.")
endif()

# A new prefix (new Debian sources or compiler) is a new folder: every cached search result that
# points into the previous one is forgotten, so the libraries are looked for again.
if(DEFINED TARVEX_WIN_DEPS_SEARCHED AND NOT TARVEX_WIN_DEPS_SEARCHED STREQUAL TARVEX_WIN_DEPS)
  get_cmake_property(cached CACHE_VARIABLES)
  foreach(var IN LISTS cached)
    string(FIND "${${var}}" "${TARVEX_WIN_DEPS_SEARCHED}" at)
    if(NOT var STREQUAL "TARVEX_WIN_DEPS" AND (at GREATER_EQUAL 0 OR var MATCHES "^__pkg_config_"))
      unset(${var} CACHE)
    endif()
  endforeach()
endif()
set(TARVEX_WIN_DEPS_SEARCHED "${TARVEX_WIN_DEPS}" CACHE INTERNAL "")

enable_language(RC)

# Static archives are the only libraries a search may find (mingw's system import libraries are
# .a files too): a .dll.a import library found by its full path would bring its DLL back into a
# program linked with -static. Set here, as the platform files CMake reads after the toolchain
# file put the import libraries first again.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# The Windows build has no OpenSSL: digests, ciphers and signatures go through CNG
# (src/platform/crypto_win.cc; bcrypt and crypt32 are linked into tarvex_platform, see
# src/CMakeLists.txt). Link lines that still name OpenSSL's targets get these empty stand-ins,
# so that every library which no longer includes OpenSSL builds; a source that still includes it
# fails at that #include, naming the file.
foreach(openssl_target OpenSSL::Crypto OpenSSL::SSL)
  if(NOT TARGET ${openssl_target})
    add_library(${openssl_target} INTERFACE IMPORTED)
  endif()
endforeach()

# OpenSSL for the tests only: the loopback HTTPS server and the test keys (src/testing) link it,
# through this target, which nothing of the program names. scripts/build-windows-deps builds it
# into a prefix of its own, which the link "openssl" in TARVEX_WIN_DEPS names: its headers are in
# no include folder the program's libraries search, so a program source including OpenSSL still
# fails to compile, and the empty stand-ins above keep it off the program's link lines.
set(TARVEX_WIN_TEST_OPENSSL "${TARVEX_WIN_DEPS}/openssl")
if(NOT EXISTS "${TARVEX_WIN_TEST_OPENSSL}/lib/libssl.a")
  message(FATAL_ERROR "${TARVEX_WIN_TEST_OPENSSL}/lib/libssl.a is missing: TARVEX_WIN_DEPS must "
    "be what scripts/build-windows-deps prints now")
endif()
add_library(tarvex_test_openssl INTERFACE IMPORTED)
set_target_properties(tarvex_test_openssl PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${TARVEX_WIN_TEST_OPENSSL}/include"
  INTERFACE_LINK_LIBRARIES
    "${TARVEX_WIN_TEST_OPENSSL}/lib/libssl.a;${TARVEX_WIN_TEST_OPENSSL}/lib/libcrypto.a;ws2_32;gdi32;crypt32;advapi32;user32")

# libcurl is a DLL the program binds at run time (src/net/curl_library.h), from the program's
# folder or the system's, never from PATH: the shipped program has libcurl.dll beside it, and
# tarvex_test copies it beside every test.
set(TARVEX_WIN_CURL_DLL "${TARVEX_WIN_DEPS}/bin/libcurl.dll")
if(NOT EXISTS "${TARVEX_WIN_CURL_DLL}")
  message(FATAL_ERROR "${TARVEX_WIN_CURL_DLL} is missing: rebuild the prefix (scripts/build-windows-deps)")
endif()

# Every program carries the manifest (cmake/windows/program.manifest): its narrow functions and
# its argv use UTF-8. Compiled once, linked into each executable by tarvex_windows_programs().
set(TARVEX_WIN_MANIFEST "${CMAKE_CURRENT_LIST_DIR}/windows/program.manifest")
configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/program.rc.in
  ${CMAKE_BINARY_DIR}/windows/program.rc @ONLY)
set_property(SOURCE ${CMAKE_BINARY_DIR}/windows/program.rc APPEND PROPERTY
  OBJECT_DEPENDS ${TARVEX_WIN_MANIFEST})
add_library(tarvex_windows_manifest OBJECT ${CMAKE_BINARY_DIR}/windows/program.rc)

# Called once every target exists: gives each executable of the build the manifest.
function(tarvex_windows_programs dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_sources(${target} PRIVATE $<TARGET_OBJECTS:tarvex_windows_manifest>)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    tarvex_windows_programs(${subdir})
  endforeach()
endfunction()

# Gives a shipped program its version resource (cmake/windows/version.rc.in), whose numbers are
# the project's version, as in the version record the program prints.
function(tarvex_windows_version_resource target name)
  set(TARVEX_RC_NAME ${name})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/version.rc.in
    ${CMAKE_BINARY_DIR}/windows/${target}_version.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/windows/${target}_version.rc)
endfunction()

# While the port lands, some neutral platform headers have no Windows implementation; every
# program linking tarvex_platform then fails to link with undefined references to them. Say so
# once, by name, at configure time, so that a link failure is never a surprise.
function(tarvex_windows_report_missing_platform)
  file(GLOB posix_sources RELATIVE ${PROJECT_SOURCE_DIR}/src/platform
    ${PROJECT_SOURCE_DIR}/src/platform/*_posix.cc)
  set(missing "")
  foreach(posix_source IN LISTS posix_sources)
    string(REGEX REPLACE "_posix\\.cc$" "_win.cc" win_source ${posix_source})
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/src/platform/${win_source})
      list(APPEND missing ${win_source})
    endif()
  endforeach()
  if(missing)
    list(JOIN missing " " missing_text)
    message(WARNING "The Windows platform layer lacks: ${missing_text}\n"
      "Programs and tests linking tarvex_platform will not link until these exist; the module "
      "libraries still compile. Build and run single targets meanwhile: "
      "scripts/test-windows base_test")
  endif()
endfunction()
