# Cross-compiles for 64-bit Windows with Debian's mingw-w64. The posix-threads flavour of the
# compiler is the one whose C++ runtime has std::thread, std::mutex and std::condition_variable.
#
# TARVEX_WIN_DEPS names the prefix scripts/build-windows-deps filled with the cross-built
# libraries; it and the compiler's own root are the only places searched for headers, libraries
# and packages, so nothing of the build machine's /usr leaks into a Windows program.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARVEX_WIN_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARVEX_WIN_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARVEX_WIN_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TARVEX_WIN_TRIPLET}-windres)

set(TARVEX_WIN_DEPS "" CACHE PATH "Prefix of the cross-built libraries (scripts/build-windows-deps)")
# try_compile projects read this file again and need the same search roots.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARVEX_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${TARVEX_WIN_TRIPLET})
if(TARVEX_WIN_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${TARVEX_WIN_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads only the prefix's .pc files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${TARVEX_WIN_DEPS}/lib/pkgconfig:${TARVEX_WIN_DEPS}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Every program carries its C and C++ runtime and every library it links: a program that needs a
# DLL Wine cannot find exits before main() without a word, which reads as a test that hangs or
# passes nothing. (cmake/windows.cmake also keeps library searches to static archives.)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -static)

# Test commands and gtest discovery run the programs under Wine.
find_program(TARVEX_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/bin NO_DEFAULT_PATH)
if(NOT TARVEX_WINE64)
  find_program(TARVEX_WINE64 NAMES wine64)
endif()
if(TARVEX_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARVEX_WINE64})
endif()
