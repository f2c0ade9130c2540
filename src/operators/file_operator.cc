/*
 * Carries out one file operation of a manifest, from the digest check to the entries in the
 * restore lists. Process guards the whole run and hands over to process, which lets an "Add"
 * through only once its package file passes the digest check. performAction then guards runAction,
 * which picks the action by its exact name and calls it through a replaceable seam. A fault inside
 * the action is wrapped like any other action error and follows the restore rule, while a fault
 * elsewhere comes back without asking for a restore. Created and renamed paths go into
 * recovery::Lists(), which outlives the operator.
 */
#include "operators/file_operator.h"

#include <exception>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "config/config.h"
#include "errors/stack_text.h"
#include "fsutil/file_utils.h"
#include "log/log.h"
#include "net/download_actions.h"
#include "operators/execute.h"
#include "operators/paths.h"
#include "restore_lists/restore_lists.h"

namespace tarvex::operators {

namespace {

// Where the operation's target lies in the agent tree. A path that an action deletes, renames
// or writes may not be the agent tree itself; only a folder to create on the way may.
Result<std::filesystem::path> target(const std::string& baseFolder,
                                     const store::Operation& operation, std::string_view name,
                                     RootItself rootItself = RootItself::kRefused) {
  return ResolveInside(baseFolder, {operation.InstallationPath, name}, rootItself);
}

}  // namespace

Error DownloadInside(const std::filesystem::path& root, std::string_view workingFolder,
                     const store::Operation& operation) {
  const std::string& fnFolder = operation.WebFunction.InstallationPath;
  if (operation.Action != "Download" && fnFolder.empty()) return Error();
  // The operation's own folder wins over the web function's. With no InstallationPath and a
  // function folder of "plugins", the folder is "../plugins"; below a working folder "tarvex" that
  // is "tarvex/../plugins", which lies in the tree as "plugins".
  const std::string folder =
      operation.InstallationPath.empty() ? "../" + fnFolder : operation.InstallationPath;
  // The confinement rule reads one leading separator as the top of the tree; the downloader would
  // take it as the top of the file system.
  if (std::filesystem::path(folder).is_absolute()) {
    return Error(Format("%s : path %s resolves outside %s", "TXPathOutsideBaseError", folder,
                        root.string()));
  }
  auto inside = ResolveInside(root, {workingFolder, folder, operation.Name});
  return inside.ok() ? Error() : inside.error();
}

namespace {

// What an unexpected fault turns into. Logged here because the caller only sees the text.
Error faultError(const std::string& txn, std::string_view what) {
  // Taken while the catch handler runs. The throwing frames are already unwound by then, so the
  // stack shows where the fault was caught.
  std::string stack = errors::CurrentStackText();
  log::Get().Error(txn, "TXProcessPackageError", "Unexpected fault in file operation: %s\n%s", what,
                   stack);
  return Error(Format("Error : %v, StackTrace : %s", what, stack));
}

// The folders below the base folder on the way to base/`relative` that do not exist yet,
// outermost first: below a missing folder nothing exists either.
Result<std::vector<std::string>> missingFolders(const std::string& baseFolder,
                                                const store::Operation& operation,
                                                std::string_view relative) {
  // Resolved against an empty root so that the segments come out relative to the base folder and
  // can be appended to it one at a time.
  auto below = ResolveInside(std::filesystem::path(), {operation.InstallationPath, relative});
  if (!below.ok()) return below.error();
  std::vector<std::string> missing;
  std::filesystem::path at = baseFolder;
  for (const std::filesystem::path& segment : *below) {
    at /= segment;
    // Once one folder is missing, the deeper ones are listed without a look at the disk. For
    // "plugins/bin" in a tree without "plugins", the list becomes base/plugins, base/plugins/bin.
    if (missing.empty() && fsutil::PathExists(at.string())) continue;
    missing.push_back(at.string());
  }
  return missing;
}

AddOutcome addFile(const std::string& txn, const std::string& baseFolder,
                   const store::Operation& operation, const std::string& manifestPath) {
  AddOutcome out;
  auto destination = target(baseFolder, operation, operation.Name);
  if (!destination.ok()) return {{}, destination.error()};
  auto source = ResolveInside(manifestPath, operation.Name);
  if (!source.ok()) return {{}, source.error()};
  const std::string dest = destination->string();
  // Has to be noted before anything is made or copied: afterwards the destination exists either
  // way, and an overwritten file could not be told from a new one.
  const bool existed = fsutil::PathExists(dest);

  std::string_view name = operation.Name;
  std::size_t cut = name.find_last_of("/\\");
  // Split at the last separator of either kind: "bin/tool.cfg" gives "bin" and "tool.cfg", "logs/"
  // gives "logs" and an empty file part, and "old.cfg" gives an empty folder part, which leaves
  // InstallationPath itself as the folder.
  std::string_view dirPart =
      cut == std::string_view::npos ? std::string_view() : name.substr(0, cut);
  std::string_view filePart = cut == std::string_view::npos ? name : name.substr(cut + 1);

  // The base folder is accepted here because a plain "a.cfg" with no InstallationPath goes
  // straight into it.
  auto folder = target(baseFolder, operation, dirPart, RootItself::kAllowed);
  if (!folder.ok()) return {{}, folder.error()};
  // Worked out before MakeDirectory runs, since afterwards none of these folders would be missing
  // any more.
  auto missing = missingFolders(baseFolder, operation, dirPart);
  if (!missing.ok()) return {{}, missing.error()};
  if (Error err = fsutil::MakeDirectory(folder->string())) {
    // Those made before the failure are still the add's own.
    for (const std::string& made : *missing) {
      // The list runs from the outermost folder inwards, so the first one that is not there ends
      // the search.
      if (!fsutil::PathExists(made)) break;
      out.Created.push_back(made);
    }
    out.Err = Error(Format("%s | %s | Failed to create directory %s; error %+v", "FileSystem",
                           "Diskfull", folder->string(), err));
    return out;
  }
  out.Created = std::move(*missing);
  if (!filePart.empty()) {
    if (Error err = fsutil::CopyFile(txn, source->string(), dest)) {
      out.Err = Error(Format("%s | %s | Failed to copy file from %s to %s : Error : %+v",
                             "FileSystem", "Diskfull", source->string(), dest, err));
      return out;
    }
  }
  // A name ending in a separator made only folders, the destination among them.
  if (!existed && (out.Created.empty() || out.Created.back() != dest)) out.Created.push_back(dest);
  return out;
}

// The unnamed manifest path is not needed for a rename; it is there to match the seam's signature.
// When only the new name is refused, the outcome still carries the source path.
RenameOutcome renameFile(const std::string& txn, const std::string& baseFolder,
                         const store::Operation& operation, const std::string&) {
  auto source = target(baseFolder, operation, operation.Name);
  if (!source.ok()) return {"", "", source.error()};
  auto destination = target(baseFolder, operation, operation.NewFileName);
  if (!destination.ok()) return {source->string(), "", destination.error()};
  RenameOutcome out{source->string(), destination->string(), Error()};
  out.Err = fsutil::RenamePath(txn, out.Source, out.Target);
  return out;
}

}  // namespace

Seam<AddOutcome(const std::string&, const std::string&, const store::Operation&,
                const std::string&)>
    AddFile(addFile);

Seam<RenameOutcome(const std::string&, const std::string&, const store::Operation&,
                   const std::string&)>
    RenameFile(renameFile);

Seam<Error(const std::string&, const std::string&, const store::Operation&, const std::string&,
           const store::PackageInstallationStatus&, store::InstallVariables&)>
    ExecuteFile(executeFile);

net::DownloadOperation DownloadRequest(const store::Operation& operation) {
  const store::WebFunction& fn = operation.WebFunction;
  // The values are matched by position and many of them are strings, so two swapped entries could
  // still compile. Keep the order in step with net::DownloadOperation.
  return {operation.Action,
          operation.Name,
          operation.InstallationPath,
          operation.FileHash,
          operation.FileHashType,
          operation.URL,
          operation.TamoBrokerPath,
          {fn.Name, fn.Provider, fn.ValueAs, fn.EnvironmentVariable, fn.InstallationPath}};
}

Seam<Error(const std::string&, const store::Operation&)> Download(
    [](const std::string& txn, const store::Operation& operation) {
      // The endpoint ID is read when a download runs, not when this seam is set up during static
      // initialization.
      return net::Download(txn, DownloadRequest(operation), net::GetAgentSettings().EndpointID);
    });

// Status is a copy taken now, so later changes to the caller's record do not reach it. variables_
// is bound to the caller's own map, which is how variables from an execute action get back to the
// caller.
FileOperator::FileOperator(store::Operation operation, std::string manifestPath,
                           store::PackageInstallationStatus& status)
    : Operation(std::move(operation)),
      ManifestPath(std::move(manifestPath)),
      Status(status),
      variables_(status.InstallationVariables) {}

// The outer guard, for faults outside the action itself, such as one thrown by the digest check.
// These carry no restore request and no "File operation failed" wrapping.
std::pair<bool, Error> FileOperator::Process(const std::string& txn,
                                             const std::string& baseFolder) {
  try {
    return process(txn, baseFolder);
  } catch (const std::exception& e) {
    return {false, faultError(txn, e.what())};
  } catch (...) {
    return {false, faultError(txn, "unknown exception")};
  }
}

std::pair<bool, Error> FileOperator::process(const std::string& txn,
                                             const std::string& baseFolder) {
  log::Get().Info(txn, "Starting processing file operator: %+v", Operation);

  if (Operation.Action == "Add") {
    // A digest the gate cannot check because the file lies outside the package is as unverified
    // as one that differs. Without a digest there is nothing to check, and the add refuses it.
    auto source = ResolveInside(ManifestPath, Operation.Name);
    fsutil::checksum::Verdict verdict{true, Error()};
    if (source.ok()) {
      verdict =
          fsutil::ValidateChecksum(source->string(), Operation.FileHash, Operation.FileHashType);
    } else if (!Operation.FileHash.empty()) {
      verdict = {false, source.error()};
    }
    // Tested before `valid`, because a verdict can be invalid and carry an error at once, as for a
    // digest with a Name outside the package, and then the cause belongs in the message.
    if (verdict.error) {
      return {true, Error(Format("%s | %s | %s : Error while validating Checksum for operation: "
                                 "%+v, Error : %v",
                                 "Download", "ChecksumValidationFailed",
                                 "TXFileOperationChecksumError", Operation, verdict.error))};
    }
    if (!verdict.valid) {
      return {true,
              Error(Format("%s | %s | %s : Checksum invalid for file operation: %+v", "Download",
                           "ChecksumValidationFailed", "TXFileOperationChecksumError", Operation))};
    }
  }

  Error err = performAction(txn, baseFolder);
  if (!err) return {false, Error()};
  // The cause is both written into the text and passed along as an error of its own.
  Error wrapped(Format("%s : File operation failed. Error:- %v Operation: %+v",
                       "TXFileOperationError", err, Operation),
                err);
  // An unavailable action asks for a restore even where RestoreWanted would say no.
  return {err.Is(kNotAvailableCode) || RestoreWanted(Operation, Status.Type), wrapped};
}

// The inner guard: an exception becomes an ordinary error here, so process still wraps it and
// applies the restore rule to it.
Error FileOperator::performAction(const std::string& txn, const std::string& baseFolder) {
  try {
    return runAction(txn, baseFolder);
  } catch (const std::exception& e) {
    return faultError(txn, e.what());
  } catch (...) {
    return faultError(txn, "unknown exception");
  }
}

Error FileOperator::runAction(const std::string& txn, const std::string& baseFolder) {
  const std::string& action = Operation.Action;
  if (action == "Add") {
    // Recorded even when the add failed half-way, so that a restore removes what it did make.
    AddOutcome out = AddFile(txn, baseFolder, Operation, ManifestPath);
    auto& newFiles = recovery::Lists().NewFileList;
    // Appended, because the list gathers the paths of successive operations. An outcome has to be
    // returned to be recorded; an exception from AddFile skips this step.
    newFiles.insert(newFiles.end(), out.Created.begin(), out.Created.end());
    return out.Err;
  }
  if (action == "Remove") {
    // With the default RootItself, a Name such as "." that leads to the base folder is refused
    // before anything is deleted. A removal leaves no entry in the restore lists.
    auto path = target(baseFolder, Operation, Operation.Name);
    if (!path.ok()) return path.error();
    return fsutil::DeletePath(txn, path->string());
  }
  if (action == "Rename") return rename(txn, baseFolder);
  if (action == "Execute") {
    return ExecuteFile(txn, baseFolder, Operation, ManifestPath, Status, variables_);
  }
  if (action == "Download" || action == "WebFunction") {
    const std::filesystem::path working = std::filesystem::current_path();
    // Purely lexical, without a look at the disk. A working folder /agent/tarvex and a baseFolder
    // ".." give the root /agent/, and the working folder relative to it is "tarvex". An absolute
    // baseFolder replaces the working folder in the join.
    const std::filesystem::path root = (working / baseFolder).lexically_normal();
    if (Error e =
            DownloadInside(root, working.lexically_relative(root).generic_string(), Operation);
        e) {
      return e;
    }
    // The check above only says yes or no; the downloader still gets the folder as the manifest
    // wrote it.
    return Download(txn, Operation);
  }
  // Other spellings end here as well, "add" and the empty string among them.
  return Error(Format("%s | %s | %s : Unsupported action : %s for File Operation", "Internal",
                      "Operational", "TXFileOperationError", action));
}

Error FileOperator::rename(const std::string& txn, const std::string& baseFolder) {
  // Resolved here only for the existence check. RenameFile works out both paths again and reports
  // the ones it used.
  auto source = target(baseFolder, Operation, Operation.Name);
  if (!source.ok()) return source.error();
  // A missing source counts as success unless the operation insists on it, and the new name is
  // then not looked at.
  if (!Operation.AssertSrcFileExist && !fsutil::PathExists(source->string())) return Error();
  RenameOutcome out = RenameFile(txn, baseFolder, Operation, ManifestPath);
  // Unlike an add, a rename is recorded only when it succeeded and a restore would be wanted for
  // this operation and package type.
  if (!out.Err && RestoreWanted(Operation, Status.Type)) {
    recovery::Lists().RenamedFileList.push_back({out.Source, out.Target});
  }
  return out.Err;
}

}  // namespace tarvex::operators
