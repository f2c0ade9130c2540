#pragma once

// The throw-away places the package tool works in, so that nothing it does reaches the package
// or the agent tree it was given.

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarvex::authoring {

// A fresh folder "tarvex-tool-<random>" under the system's temporary folder, readable only by
// its owner, removed with everything in it when the object goes away (on every way out,
// exceptions included; a process killed outright leaves it behind under that name).
class TempDir {
 public:
  static Result<TempDir> Make();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Copies the tree at `from` to `to` (which must not exist): folders, regular files, and symbolic
// links that lead to a place inside `from`, recreated to lead to the same place inside `to`. So
// whatever is done in the copy, through its links too, stays in the copy. Links that lead
// outside `from` or nowhere, and entries of other kinds (sockets, pipes, devices), are left out
// and listed in `leftOut` ("<path relative to from>: <why>"). `from` must be in its canonical
// form (no links on the way to it).
Error CopyTree(const std::filesystem::path& from, const std::filesystem::path& to,
               std::vector<std::string>& leftOut);

// Makes `dir` the process's working folder for the life of the object. The program reaches its
// database and the agent core's executable relative to its working folder, so running its code
// on a copy of the agent tree means standing in that copy.
class ScopedWorkingDir {
 public:
  static Result<std::filesystem::path> Enter(const std::filesystem::path& dir);
  explicit ScopedWorkingDir(std::filesystem::path saved) : saved_(std::move(saved)) {}
  ~ScopedWorkingDir();
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

 private:
  std::filesystem::path saved_;
};

}  // namespace tarvex::authoring
