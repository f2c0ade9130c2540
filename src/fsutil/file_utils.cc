#include "fsutil/file_utils.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <system_error>

#include "base/ascii.h"
#include "base/format.h"
#include "log/log.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/os_error.h"
#include "platform/process_info.h"

namespace tarvex::fsutil {

namespace fs = std::filesystem;

namespace {

// The temporary file stands in for the destination: report failures under the name the caller
// gave.
Error renamed(const Error& err, const std::string& from, const std::string& to) {
  // Only the first occurrence is replaced; a text that does not contain `from` comes back
  // unchanged.
  std::string text = err.message();
  if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  return Error(std::move(text));
}

// Tries two routes once the real target is known. A destination that does not exist yet goes
// through an unnamed file; an existing one, or a file system that refuses unnamed files, goes
// through a named sibling and a rename. Every return after the source is opened closes it, either
// directly or through destError and copyError.
Error copyFile(std::string_view txn, const std::string& source, const std::string& destination) {
  auto src = platform::File::Open(source, platform::File::Mode::kRead);
  if (!src.ok()) {
    return Error(Format("%s | %s | %s : Unable to open source file %s, Error : %v", "FileSystem",
                        "FileNotFound", "TXFileCopyError", source, src.error()));
  }
  // The source was only read, so a failed close cannot harm the copy and is just logged.
  auto closeSource = [&] {
    if (Error e = src->Close()) {
      log::Get().Error(txn, "TXFileCloseError", "%s : Unable to close source file %s, Error : %v",
                       "TXFileCopyError", source, e);
    }
  };
  auto destError = [&](const Error& e) {
    closeSource();
    return Error(Format("%s | %s | %s : Unable to open destination file %s, Error : %v",
                        "FileSystem", "FileNotFound", "TXFileCopyError", destination, e));
  };
  auto copyError = [&](const Error& e) {
    closeSource();
    return Error(
        Format("%s | %s | %s : Unable to copy file. Source : %s  to Destination : %s, Error : %v",
               "FileSystem", "Diskfull", "TXFileCopyError", source, destination, e));
  };

  std::uint32_t permissions = 0766;
  if (auto st = src->Stat(); st.ok()) permissions = st->permissions;

  // A link as destination is followed, as writing through it would: its target is replaced.
  std::string target = destination;
  std::error_code ec;
  auto existing = platform::Lstat(destination);
  if (existing.ok() && existing->isSymlink) {
    auto resolved = fs::weakly_canonical(destination, ec);
    if (!ec) target = resolved.string();
    // Read again through the link, so that the folder check, the permission bits and the choice of
    // route below concern the file behind it.
    existing = platform::Stat(target);
  }
  if (existing.ok() && existing->isDirectory) {
    return destError(
        platform::PathError("open", destination, std::make_error_code(std::errc::is_a_directory)));
  }

  // A new destination is written as an unnamed file and named once complete: nothing torn can
  // ever carry its name, and no temporary name has to be made and renamed away.
  if (!existing.ok()) {
    auto unnamed = platform::File::OpenUnnamed(fs::path(target).parent_path().empty()
                                                   ? std::string(".")
                                                   : fs::path(target).parent_path().string(),
                                               permissions);
    if (unnamed.ok()) {
      if (Error e = unnamed->CopyFrom(*src)) return copyError(renamed(e, target, destination));
      // The name first appears here, after all bytes are copied. A failure up to this point leaves
      // no name on disk, so these returns need no clean-up.
      if (Error e = unnamed->LinkAs(target)) return copyError(e);
      if (Error e = unnamed->Close()) {
        log::Get().Error(txn, "TXFileCloseError",
                         "%s : Unable to close destination file %s, Error : %v", "TXFileCopyError",
                         destination, e);
      }
      closeSource();
      return Error();
    }
    // File systems without unnamed files take the temporary-name path below.
  }

  RemoveStaleTempSiblings(target);
  std::string tmpPath = TempSiblingName(target);
  // Created with the old file's bits rather than the source's, so that the new content is not open
  // to more users than the old file was while the copy runs.
  auto tmp = platform::File::Open(tmpPath, platform::File::Mode::kCreateNew,
                                  existing.ok() ? existing->permissions : permissions, true);
  if (!tmp.ok()) return destError(renamed(tmp.error(), tmpPath, destination));
  // Closes before removing, because Windows can refuse to remove a file that is still open. Both
  // results are ignored: the caller reports the failure that led here.
  auto discard = [&] {
    (void)tmp->Close();
    std::error_code ignored;
    fs::remove(tmpPath, ignored);
  };
  if (existing.ok()) {
    // The file being replaced keeps its own bits exactly (creation applied the umask) and owner.
    if (Error e = tmp->Chmod(existing->permissions)) {
      discard();
      return destError(renamed(e, tmpPath, destination));
    }
    tmp->TryCopyOwner(target);
  }

  // No sync here: a per-file flush made a folder's backup many times slower than a plain copy.
  // The rename already guarantees that a process dying mid-copy leaves no torn destination.
  if (Error e = tmp->CopyFrom(*src)) {
    discard();
    return copyError(renamed(e, tmpPath, destination));
  }
  if (Error e = tmp->Close()) {
    log::Get().Error(txn, "TXFileCloseError",
                     "%s : Unable to close destination file %s, Error : %v", "TXFileCopyError",
                     destination, e);
  }
  // The rename comes after the close, since Windows can refuse to rename an open file. Until this
  // line the old destination is untouched.
  ec = platform::RenameReplacing(tmpPath, target);
  if (ec) {
    discard();
    return copyError(
        Error(Format("rename %s %s: %s", tmpPath, target, platform::ErrorCodeText(ec))));
  }
  closeSource();
  return Error();
}

// Works like the named route of copyFile but makes the result durable: write, set bits and owner,
// sync, close, rename, sync the folder. Each step relies on the ones before it, and any failure
// before the rename goes through discard.
Error writeFileAtomic(const std::string& path, std::string_view bytes,
                      std::uint32_t newFilePermissions) {
  // A link is written through, as opening it for writing would: its target is replaced.
  std::string target = path;
  auto existing = platform::Lstat(path);
  if (existing.ok() && existing->isSymlink) {
    std::error_code ec;
    auto resolved = fs::weakly_canonical(path, ec);
    // Without the resolved target the rename would replace the link itself, so the call stops
    // here.
    if (ec) return platform::PathError("open", path, ec);
    target = resolved.string();
    existing = platform::Stat(target);
  }
  if (existing.ok() && existing->isDirectory) {
    return platform::PathError("open", path, std::make_error_code(std::errc::is_a_directory));
  }

  RemoveStaleTempSiblings(target);
  std::string temp = TempSiblingName(target);
  auto file =
      platform::File::Open(temp, platform::File::Mode::kCreateNew, newFilePermissions, true);
  if (!file.ok()) return renamed(file.error(), temp, path);
  auto discard = [&](const Error& e) {
    (void)file->Close();
    std::error_code ignored;
    fs::remove(temp, ignored);
    return renamed(e, temp, path);
  };
  if (Error e = file->WriteAll(bytes.data(), bytes.size())) return discard(e);
  // Only a regular file passes on its bits and owner; otherwise the file keeps what it was created
  // with.
  if (existing.ok() && existing->isRegular) {
    // Creation applied the umask; the file being replaced keeps its own bits exactly.
    if (Error e = file->Chmod(existing->permissions)) return discard(e);
    file->TryCopyOwner(target);
  }
  // Must come before the rename: otherwise the new name could reach the disk ahead of the bytes,
  // and a power cut could leave it on an incomplete file.
  if (Error e = file->Sync()) return discard(e);
  // A failed close may mean the bytes never reached the disk: the old file stays.
  if (Error e = file->Close()) return discard(e);
  if (std::error_code ec = platform::RenameReplacing(temp, target)) {
    return discard(platform::PathError("rename", path, ec));
  }
  // A bare name such as "a.json" has an empty parent path; "." stands for the current folder.
  std::string folder = fs::path(target).parent_path().string();
  return platform::SyncFolder(folder.empty() ? std::string(".") : folder);
}

// The folder and everything in it, deepest first; links are removed, never followed. The listing
// tells each entry's kind, so a file costs its removal alone; every entry goes through the
// platform's removal, which removes read-only files on Windows as POSIX does.
std::error_code removeTree(const std::string& folder) {
  std::vector<platform::FolderEntry> entries;
  // The folder is listed in full before anything is removed, so removals cannot disturb the
  // listing.
  if (std::error_code ec = platform::ListFolder(folder, entries)) return ec;
  for (const platform::FolderEntry& entry : entries) {
    const std::string path = (fs::path(folder) / entry.name).string();
    if (std::error_code err = entry.kind == platform::EntryKind::kDirectory
                                  ? removeTree(path)
                                  : platform::RemoveEntry(path)) {
      // The first failure stops the walk; entries removed before it stay removed.
      return err;
    }
  }
  // A folder can be removed only when empty, so it goes last: for "a/b/c", first "c", then "b",
  // then "a".
  return platform::RemoveEntry(folder);
}

Error deletePath(std::string_view txn, const std::string& path) {
  log::Get().Info(txn, "Removing %s File", path);
  // Most paths removed are files: their removal itself tells a missing path or a folder.
  std::error_code ec = platform::RemoveFile(path);
  if (ec == std::errc::no_such_file_or_directory) {
    log::Get().Error(txn, "TXFileDeleteError", " : file %s does not exist", path);
    return Error();
  }
  // The outcome of removeTree takes the place of the "is a directory" code, so a tree removed
  // completely ends as success.
  if (ec == std::errc::is_a_directory) ec = removeTree(path);
  if (ec) return platform::PathError("remove", path, ec);
  return Error();
}

Result<bool> deleteEmptyFolder(std::string_view txn, const std::string& path) {
  std::error_code ec;
  // The status of the path itself is taken, so a link to a folder counts as a link and is refused
  // below.
  const fs::file_type type = fs::symlink_status(path, ec).type();
  if (type == fs::file_type::not_found) return true;
  if (type != fs::file_type::directory) {
    // `ec` is set when the status could not be read; otherwise the path exists but is another kind
    // of file.
    return platform::PathError("remove", path,
                               ec ? ec : std::make_error_code(std::errc::not_a_directory));
  }
  log::Get().Info(txn, "Removing %s File", path);
  // Asked first: Windows refuses to remove a folder that is not empty in words that do not say
  // so (its C runtime reports "access denied").
  if (!fs::is_empty(path, ec) && !ec) return false;
  fs::remove(path, ec);
  // Something may have been put into the folder since the check. POSIX allows either of these
  // codes for a folder that is not empty.
  if (ec == std::errc::directory_not_empty || ec == std::errc::file_exists) return false;
  if (ec) return platform::PathError("remove", path, ec);
  return true;
}

Error renamePath(std::string_view txn, const std::string& oldPath, const std::string& newPath) {
  log::Get().Info(txn, "Renaming File %s to %s File", oldPath, newPath);
  std::error_code ec = platform::RenameReplacing(oldPath, newPath);
  if (ec) return Error(Format("rename %s %s: %s", oldPath, newPath, platform::ErrorCodeText(ec)));
  return Error();
}

bool pathExists(const std::string& path) {
  std::error_code ec;
  // status() follows links, so a link whose target is gone counts as not existing. A path that
  // cannot be examined, for example for lack of permission, has another type and counts as
  // existing.
  return fs::status(path, ec).type() != fs::file_type::not_found;
}

Error makeDirectory(const std::string& path) {
  std::error_code ec;
  // A folder that is already there sets no error, so repeated calls succeed.
  fs::create_directories(path, ec);
  if (ec) return platform::PathError("mkdir", path, ec);
  return Error();
}

// Shared wording for a file that cannot be opened: validateChecksum returns it, calculateMD5 logs
// it.
Error unreadable(const std::string& path, const Error& err) {
  return Error(Format(
      "%s | %s | %s : UnableToReadFile : Error Occurred while reading the file : %s & Error : %v",
      "FileSystem", "FileNotFound", "TXChecksumValidationError", path, err));
}

// The names a digest type may be given by, as manifests write them.
std::optional<checksum::Type> namedType(const std::string& text) {
  // Spelled as GetType reads it: blanks around the name and its case do not matter.
  const std::string name = AsciiUpper(TrimSpace(text));
  // " sha256 " becomes "SHA256" and matches. A name outside this list gives nothing, which
  // validateChecksum reports as a type without a validator.
  for (const auto& t : {checksum::kMD5, checksum::kSHA1, checksum::kSHA256, checksum::kNone}) {
    if (name == t.Name) return t;
  }
  return std::nullopt;
}

// The checks run in a fixed order: empty `expected`, then opening the file, then the type. A file
// that cannot be opened is therefore reported as such even when the type is unknown too.
checksum::Verdict validateChecksum(const std::string& path, const std::string& expected,
                                   const std::string& type) {
  if (expected.empty()) return {true, Error()};
  auto file = platform::File::Open(path, platform::File::Mode::kRead);
  if (!file.ok()) return {false, unreadable(path, file.error())};
  file->AdviseSequential();
  auto t = namedType(type.empty() ? std::string("MD5") : type);
  auto service = t ? checksum::GetService(*t)
                   : Result<const checksum::Service*>(Error("ErrUnsupportedChecksumType"));
  if (!service.ok()) {
    return {false,
            Error(Format("%s | %s | %s : Error Occurred because No Validator for CheckSum Type : "
                         "%s is defined Err : %+v",
                         "Internal", "Operational", "TXChecksumValidationError", type,
                         service.error()))};
  }
  checksum::FileReader reader(*file);
  checksum::Verdict v = (*service)->Validate(reader, expected);
  // An error from the validator is wrapped and always makes the verdict false; without one its
  // answer is passed on as it is.
  if (v.error) {
    return {false, Error(Format("%s | %s | %s : Checksum cannot be verified or Failed to download "
                                "the checksum with Error : %v",
                                "Download", "ChecksumValidationFailed", "TXChecksumValidationError",
                                v.error))};
  }
  return {v.valid, Error()};
}

// Even an empty file has an MD5 digest, so an empty result stands for a failure. The log tag tells
// which step failed.
std::string calculateMD5(std::string_view txn, const std::string& path) {
  auto file = platform::File::Open(path, platform::File::Mode::kRead);
  if (!file.ok()) {
    log::Get().Error(txn, "ErrReadingFile :: ", "%s", unreadable(path, file.error()).message());
    return {};
  }
  file->AdviseSequential();
  auto service = checksum::GetService(checksum::kMD5);
  if (!service.ok()) {
    log::Get().Error(txn, "ErrChecksumService :: ", "%v", service.error());
    return {};
  }
  checksum::FileReader reader(*file);
  auto sum = (*service)->Calculate(reader);
  if (!sum.ok()) {
    log::Get().Error(txn, "ErrChecksumCalculate :: ",
                     "%s | %s | %s : Checksum cannot be calculated or Failed to download the "
                     "checksum with Error : %v",
                     "Download", "ChecksumValidationFailed", "TXChecksumValidationError",
                     sum.error());
    return {};
  }
  return *sum;
}

std::int64_t getFileSize(std::string_view txn, const std::string& path) {
  auto st = platform::Stat(path);
  if (!st.ok()) {
    log::Get().Error(txn, "ErrFileInfo :: ",
                     "CalculateFileSize Error :: Size cannot be calculated due to Error : %v",
                     st.error());
    // An empty file gives 0 as well; only the log line tells the two apart.
    return 0;
  }
  return st->size;
}

Result<std::string> getFileType(const std::string& path) {
  // Lstat describes a link itself, which is neither folder nor regular file and so ends as the
  // empty text.
  auto st = platform::Lstat(path);
  if (!st.ok()) return Error(Format("%s : %v", "TXCheckFileTypeError", st.error()));
  if (st->isDirectory) return std::string(kDirectory);
  if (st->isRegular) return std::string(kRegular);
  return std::string();
}

Error killProcess(Command& cmd) {
  // The process object stays in the command after its end, so this turns away only a command that
  // was never started.
  if (cmd.Process() == nullptr) return Error("exec: not started");
  return cmd.Process()->Kill(false);
}

}  // namespace

// Common part of the three pipe requests. The child's end waits in `slot` until startProcess hands
// it over; our end goes to the caller.
Result<std::shared_ptr<platform::PipeEnd>> Command::makePipe(platform::Fd& slot,
                                                             platform::PipeDirection direction,
                                                             const char* name) {
  // The child receives its streams at the start, so a pipe made later could not reach it.
  if (process_) return Error(Format("exec: %s after process started", name));
  // A second request would overwrite the child's end of the first pipe, whose other end the caller
  // already holds.
  if (slot.valid()) return Error(Format("exec: %s already set", name));
  auto pipe = platform::MakePipe(direction, name);
  if (!pipe.ok()) return pipe.error();
  slot = std::move(pipe->child);
  return pipe->parent;
}

Result<std::shared_ptr<platform::PipeEnd>> Command::StdinPipe() {
  // Directions are named from the child's side: it reads its stdin, so the end returned here is
  // for writing.
  return makePipe(stdin_, platform::PipeDirection::kChildReads, "stdin");
}
Result<std::shared_ptr<platform::PipeEnd>> Command::StdoutPipe() {
  return makePipe(stdout_, platform::PipeDirection::kChildWrites, "stdout");
}
Result<std::shared_ptr<platform::PipeEnd>> Command::StderrPipe() {
  return makePipe(stderr_, platform::PipeDirection::kChildWrites, "stderr");
}

// Stands outside the unnamed namespace, like waitProcess, because Command declares both as friends
// in tarvex::fsutil.
Error startProcess(Command& cmd) {
  if (cmd.process_) return Error("exec: already started");
  platform::SpawnOptions options;
  options.program = cmd.Path;
  options.args = cmd.Args;
  options.dir = cmd.Dir;
  // The pipe ends are moved, not copied, so the command gives them up even when the start then
  // fails. Program, arguments and folder stay in it.
  options.stdinFd = std::move(cmd.stdin_);
  options.stdoutFd = std::move(cmd.stdout_);
  options.stderrFd = std::move(cmd.stderr_);
  auto child = platform::ChildProcess::Start(std::move(options));
  if (!child.ok()) return child.error();
  cmd.process_ = std::move(*child);
  return Error();
}

Error waitProcess(Command& cmd) {
  if (!cmd.process_) return Error("exec: not started");
  if (cmd.waitCalled_) return Error("exec: Wait was already called");
  // Set before the wait, so a second call is refused even when the first one fails.
  cmd.waitCalled_ = true;
  auto state = cmd.process_->Wait();
  if (!state.ok()) return state.error();
  // Stored before the exit code is judged, so State() is also filled when the program ended with a
  // failure.
  cmd.state_ = **state;
  if (!cmd.state_->success()) return Error(cmd.state_->String());
  return Error();
}

// Each value starts with the lower-case function of the same name. Calls between those functions
// are direct, so replacing one value does not change what another does inside.
Seam<Error(std::string_view, const std::string&, const std::string&)> CopyFile{copyFile};
Seam<Error(const std::string&, std::string_view, std::uint32_t)> WriteFileAtomic{writeFileAtomic};
Seam<Error(std::string_view, const std::string&)> DeletePath{deletePath};
Seam<Result<bool>(std::string_view, const std::string&)> DeleteEmptyFolder{deleteEmptyFolder};
Seam<Error(std::string_view, const std::string&, const std::string&)> RenamePath{renamePath};
Seam<bool(const std::string&)> PathExists{pathExists};
Seam<Error(const std::string&)> MakeDirectory{makeDirectory};
Seam<checksum::Verdict(const std::string&, const std::string&, const std::string&)>
    ValidateChecksum{validateChecksum};
Seam<std::string(std::string_view, const std::string&)> CalculateMD5{calculateMD5};
Seam<std::int64_t(std::string_view, const std::string&)> GetFileSize{getFileSize};
Seam<Result<std::string>(const std::string&)> GetFileType{getFileType};
Seam<Error(Command&)> StartProcess{startProcess};
Seam<Error(Command&)> WaitProcess{waitProcess};
Seam<Error(Command&)> KillProcess{killProcess};

// For "conf/a.json" in process 42 the first name is "conf/.a.json.tmp-42-<random>-0". It lies in
// the target's own folder because a rename cannot move a file between file systems.
std::string TempSiblingName(const std::string& target) {
  static std::atomic<std::uint64_t> counter{0};
  // One generator per thread needs no lock; the counter is shared by all threads and therefore
  // atomic.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path p(target);
  std::string name = "." + p.filename().string() +
                     Format(".tmp-%d-%d-%d", platform::ProcessID(),
                            static_cast<std::uint64_t>(rng() >> 16), counter.fetch_add(1));
  return (p.parent_path() / name).string();
}

void RemoveStaleTempSiblings(const std::string& target) {
  const fs::path p(target);
  const std::string prefix = "." + p.filename().string() + ".tmp-";
  // The closing "-" matters: in process 42, the prefix ending in "tmp-42-" does not also match the
  // files of process 421.
  const std::string own = prefix + std::to_string(platform::ProcessID()) + "-";
  const fs::path folder = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  std::error_code ec;
  // A folder that cannot be listed ends the loop quietly: this clean-up must not fail the write
  // that follows.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || name.starts_with(own)) continue;
    std::error_code ignored;
    if (it->is_regular_file(ignored)) fs::remove(it->path(), ignored);
  }
}

// Takes the size once, then reads a single block of at most `maximum` bytes at an offset computed
// from it.
Result<std::string> ReadRawFile(std::string_view txn, const std::string& path, std::int64_t maximum,
                                bool fromTail) {
  auto file = platform::File::Open(path, platform::File::Mode::kRead);
  if (!file.ok()) {
    log::Get().Error(txn, "TXGetContentReadAllError", "Error while opening file at %s and err %v",
                     path, file.error());
    return file.error();
  }
  auto st = file->Stat();
  if (!st.ok()) {
    log::Get().Error(txn, "TXGetContentReadAllError", "Error while stat the file at %s and err %v",
                     path, st.error());
    return st.error();
  }
  if (st->isDirectory) {
    // A folder has no size on Windows, so nothing would be read and no read would fail there;
    // POSIX fails the read.
    Error err = platform::PathError("read", path, std::make_error_code(std::errc::is_a_directory));
    log::Get().Error(txn, "TXGetContentReadAllError",
                     "Error while reading the file at %s and err %v", path, err);
    return err;
  }
  // With 100 bytes in the file and a maximum of 30 the length is 30, and a read from the tail
  // starts at 70. A negative maximum is raised to 0 first, so the cast to an unsigned size below
  // never sees a negative number.
  std::int64_t length = std::min(st->size, std::max<std::int64_t>(maximum, 0));
  if (length <= 0) return std::string();
  std::string out(static_cast<std::size_t>(length), '\0');
  auto n = file->ReadAt(out.data(), out.size(), fromTail ? st->size - length : 0);
  if (!n.ok()) {
    log::Get().Error(txn, "TXGetContentReadAllError",
                     "Error while reading the file at %s and err %v", path, n.error());
    return n.error();
  }
  // The file may have shrunk since its size was taken; the text is cut to the bytes really read,
  // so no padding zeros remain.
  out.resize(*n);
  return out;
}

}  // namespace tarvex::fsutil
