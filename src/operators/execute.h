#pragma once

// The "Execute" file action: runs a program that the package carries, from the folder the
// package was extracted into, with the operation's arguments and no shell, racing it against the
// configured time-out (FileExecutionTimeoutInSeconds; 0 or less times out whatever has not ended
// at once).
//
// Plain form: success when the program ends with exit code 0, else "exit status N" (or
// "signal: killed"). Its standard output and error are read and thrown away, so a program that
// writes much never stalls on a full pipe.
//
// Result-reading form (ReadResult): the program is a plug-in spoken to over its standard input
// and output. The operation's Input, when not empty, is sent as one request; one response is
// read. A 200 response's body must be a JSON object of texts, whose pairs go into the package's
// installation variables; then the program's end decides, as in the plain form. Once the
// response is in, the plug-in's input is closed (a plug-in that serves until its input ends
// would otherwise never end) and its further output is thrown away.
//
// Time-out: a vendor package's program is left running and the action succeeds; any other is
// killed (the process itself, not what it started) and the action fails with
// "TXExecuteTimeoutError : Timeout of <n> seconds Exceeded while executing file <Name>". The
// killed program is collected before the action returns, unless it has not ended a few seconds
// after the kill: then it is left to end in the background, like a vendor program.
//
// Nothing is left behind on any way out: every pipe is closed and every helper thread joined,
// and the program is collected once it ends, also when it was left running (a helper thread then
// waits for it and tidies up after it).

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/records.h"

namespace tarvex::operators {

// A plug-in's response is held in memory whole; reading stops with an error past this many
// bytes of its output.
inline constexpr std::size_t kMaxPluginResponseBytes = std::size_t{16} << 20;

// Where the program of an "Execute" operation lies: the package folder `manifestPath` joined
// with `name`, cleaned, never a bare name that the launcher would look up on the search path.
// Packages may share programs with the rest of the agent, so when the package was extracted
// inside the agent tree `root` (relative paths taken from our working folder) the program may lie
// anywhere in that tree ("../common/setup.exe"); a package extracted elsewhere runs only what it
// carries. Refused with ResolveInside's "TXPathOutsideBaseError" when the path leaves that
// bound, and with its "TXPathIsBaseError" when it names the package folder itself. Whether the
// package lies in the tree is judged where the two folders really are (links resolved), so an
// agent reached through a linked folder still counts; `name` below them is taken lexically, like
// ResolveInside.
Result<std::filesystem::path> ProgramPath(const std::filesystem::path& root,
                                          const std::string& manifestPath, std::string_view name);

// The default of ExecuteFile (file_operator.h). The program is ProgramPath(baseFolder,
// ManifestPath, Name) and runs with the package folder as its working folder.
// `status` decides the time-out behaviour (a vendor package or not); `variables` receives the
// response values. Failures:
//   plain form, not started      "ErrorFailedToStartCommand <start error>"
//   result form, not started     the start error
//   request not written          the write error
//   response unreadable          the read error (an HTTP parse error, "EOF", or the size limit)
//   200 with a bad body          "TXExecuteHandleResponseError : Failed to Decode Response with
//                                Error : <decode error>"
//   program ended badly          "exit status N" / "signal: ..."
//   time-out, other packages     the time-out text above
Error executeFile(const std::string& txn, const std::string& baseFolder,
                  const store::Operation& operation, const std::string& manifestPath,
                  const store::PackageInstallationStatus& status,
                  store::InstallVariables& variables);

}  // namespace tarvex::operators
