#pragma once

// What tests must expect differently on Windows, where the program ships, and on POSIX, where it
// is also built: the few facts of the system itself that no platform layer can hide.

#include <string>

#include "platform/os_error.h"

#ifndef _WIN32
#include <cerrno>
#endif

namespace tarvex::testing {

#ifdef _WIN32
inline constexpr bool kOnWindows = true;
// The suffix of every program file the build makes.
inline constexpr char kProgramSuffix[] = ".exe";
// The permission bits a file keeps there: Windows has no mode bits, and std::filesystem shows the
// read-only attribute as the three write bits (and every other bit as set).
inline constexpr unsigned kKeptPermissionBits = 0222;
// The system's number for a connection the peer refused, as libcurl reports it (WSAECONNREFUSED).
inline constexpr int kConnectionRefused = 10061;
#else
inline constexpr bool kOnWindows = false;
inline constexpr char kProgramSuffix[] = "";
inline constexpr unsigned kKeptPermissionBits = 0777;
inline constexpr int kConnectionRefused = ECONNREFUSED;
#endif

// The system's words for a connection the peer refused, as the program's messages quote them.
inline std::string RefusedConnectionText() {
  return platform::SocketErrorText(kConnectionRefused);
}

// Whether the tests run under Wine rather than on Windows itself, for the few things Wine does
// differently: its Schannel accepts any server certificate when the client names no CA file (as
// the program's client names none), and its service manager does not notice that a service's
// process was killed. Always false on POSIX.
bool UnderWine();

}  // namespace tarvex::testing
