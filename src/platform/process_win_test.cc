/*
 * Exercises starting, waiting, killing and pipes on Windows against real children: the program at
 * ChildProgramPath, told by a mode such as "echo" or "sleep" how to behave. start() builds the
 * pipes a test asks for, gives the child ends to the spawn options and returns the child with the
 * parent ends. Tests that collect whole output read to its end before they wait, and most outcomes
 * are compared as the text endState returns. An Error counts as true when it holds a failure, so
 * ASSERT_FALSE on a call means it succeeded.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <thread>

#include "platform/child_program_win.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "testing/run_program.h"

namespace tarvex::platform {
namespace {

using testing::ChildArgs;
using testing::ChildProgramPath;

// `in` and `out` stay null unless start() was asked for that pipe, and `child` stays null when the
// start failed.
struct Started {
  std::unique_ptr<ChildProcess> child;
  std::shared_ptr<PipeEnd> in, out;
};

Started start(const std::string& mode, std::vector<std::string> more = {}, bool pipeIn = false,
              bool pipeOut = false, std::string dir = {}) {
  SpawnOptions o;
  o.program = ChildProgramPath();
  o.args = ChildArgs(mode, std::move(more));
  o.dir = std::move(dir);
  Started s;
  if (pipeIn) {
    auto p = MakePipe(PipeDirection::kChildReads, "stdin");
    s.in = p->parent;
    o.stdinFd = std::move(p->child);
  }
  if (pipeOut) {
    auto p = MakePipe(PipeDirection::kChildWrites, "stdout");
    s.out = p->parent;
    // The write end is given away, not kept in Started: a reader sees the end of output only once
    // no write end is open.
    o.stdoutFd = std::move(p->child);
  }
  auto child = ChildProcess::Start(std::move(o));
  EXPECT_TRUE(child.ok()) << child.error().message();
  if (child.ok()) s.child = std::move(*child);
  return s;
}

// The 20 s bound turns a hung child into the text "still running", which fails the comparison
// instead of blocking the run.
std::string endState(ChildProcess& child) {
  auto done = child.Wait(std::chrono::milliseconds(20000));
  if (!done.ok()) return done.error().message();
  return done->has_value() ? (*done)->String() : "still running";
}

TEST(WinChildProcessTest, ArgumentsReachTheChildExactlyAsGiven) {
  // Each entry strains Windows command-line quoting: an empty argument needs quotes, backslashes
  // before a quote must be doubled, and the last two would change if a shell saw them.
  const std::vector<std::string> args = {
      "plain", "",       "two words", "C:\\dir\\",  "C:\\dir with space\\",     "say \"hi\"",
      "\\\"",  "a\\\\b", "\t",        "x\\\\\"y z", "\xCE\xB2\xF0\x9F\x99\x82", "%PATH%",
      "^&|<>"};
  Started s = start("echo", args, false, true);
  std::string out = tarvex::testing::ReadAll(*s.out);
  std::vector<std::string> got;
  // The child ends each argument with a NUL, so an empty one survives: "plain\0\0two words\0"
  // splits into "plain", "" and "two words".
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\0', at);
    got.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_EQ(got, args);
  EXPECT_EQ(endState(*s.child), "exit status 0");
}

TEST(WinChildProcessTest, RunsInTheGivenFolderAndReportsItsExitCode) {
  std::string dir = std::filesystem::temp_directory_path().string();
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  Started s = start("cwd", {}, false, true, dir);
  EXPECT_EQ(tarvex::testing::ReadAll(*s.out), dir);
  EXPECT_EQ(endState(*s.child), "exit status 0");

  // Exit codes are unsigned 32-bit values on Windows: -1073741819 comes back as 4294967296 -
  // 1073741819 = 3221225477.
  struct Case {
    std::string code, state;
  } cases[] = {{"7", "exit status 7"}, {"-1073741819", "exit status 3221225477"}};
  for (const Case& c : cases) {
    Started e = start("exit", {c.code});
    auto done = e.child->Wait();
    ASSERT_TRUE(done.ok() && done->has_value());
    EXPECT_EQ((*done)->String(), c.state);
    EXPECT_FALSE((*done)->success());
  }
}

TEST(WinChildProcessTest, ChildSeesTheEnvironmentAsItIsAtTheStart) {
  // This call changes the process's environment block but not the C runtime's copy, so the child
  // sees the value only if its environment comes from the block.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"TARVEX_CHILD_ENV", L"set \x03B2 late"));
  Started s = start("env", {"TARVEX_CHILD_ENV"}, false, true);
  EXPECT_EQ(tarvex::testing::ReadAll(*s.out), "set \xCE\xB2 late");
  (void)s.child->Wait();
  ::SetEnvironmentVariableW(L"TARVEX_CHILD_ENV", nullptr);
  Started unset = start("env", {"TARVEX_CHILD_ENV"}, false, true);
  EXPECT_EQ(tarvex::testing::ReadAll(*unset.out), "<unset>");
  (void)unset.child->Wait();
}

TEST(WinChildProcessTest, RefusesWhatCannotStart) {
  SpawnOptions missing;
  missing.program = "no-such-program-for-tarvex";
  auto r = ChildProcess::Start(std::move(missing));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "exec: \"no-such-program-for-tarvex\": executable file not found in %PATH%");

  SpawnOptions badDir;
  badDir.program = ChildProgramPath();
  badDir.dir = "C:\\no\\such\\folder";
  r = ChildProcess::Start(std::move(badDir));
  ASSERT_FALSE(r.ok());
  // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
  // system's own wording open.
  EXPECT_EQ(r.error().message().rfind("chdir C:\\no\\such\\folder: ", 0), 0u)
      << r.error().message();
}

TEST(WinChildProcessTest, WaitWithDeadlineThenKill) {
  Started s = start("sleep");
  auto early = s.child->Wait(std::chrono::milliseconds(20));
  ASSERT_TRUE(early.ok());
  // Running out of time is not an error: the result is ok but empty, and the child can still be
  // killed and waited for.
  EXPECT_FALSE(early->has_value());
  ASSERT_FALSE(s.child->Kill());
  EXPECT_EQ(endState(*s.child), "signal: killed");
  EXPECT_EQ(s.child->Kill().message(), "os: process already finished");
}

TEST(WinChildProcessTest, KillWithChildrenReachesTheGrandchild) {
  for (bool withChildren : {true, false}) {
    SCOPED_TRACE(withChildren ? "with children" : "child alone");
    Started s = start("spawn-sleeper", {}, false, true);
    std::string line;
    char c = 0;
    // Reads one byte at a time up to the newline, since the child keeps running and waiting for
    // the end of its output would block.
    while (line.find('\n') == std::string::npos) {
      auto n = s.out->Read(&c, 1);
      ASSERT_TRUE(n.ok() && *n == 1);
      line += c;
    }
    // Opened before the kill, so the handle keeps naming this process even after it exits and its
    // id could be reused.
    UniqueHandle grandchild(
        ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, std::stoul(line)));
    ASSERT_TRUE(grandchild.valid());
    ASSERT_FALSE(s.child->Kill(withChildren));
    EXPECT_EQ(endState(*s.child), "signal: killed");
    // Waits long for a death that must come, but only 200 ms to see that a spared grandchild is
    // still alive.
    DWORD wait = ::WaitForSingleObject(grandchild.get(), withChildren ? 20000 : 200);
    EXPECT_EQ(wait, withChildren ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    if (!withChildren) ::TerminateProcess(grandchild.get(), 1);
  }
}

TEST(WinChildProcessTest, PipesCarryBytesBothWaysUntilClosed) {
  Started s = start("cat", {}, true, true);
  std::string sent;
  for (int i = 0; sent.size() < 300000; ++i) sent += std::to_string(i) + ",";
  // Writing needs its own thread: if the test wrote everything before reading, both pipes could
  // fill and leave test and child waiting on each other. The close gives the child its end of
  // input.
  std::thread writer([&] {
    EXPECT_FALSE(s.in->WriteAll(sent.data(), sent.size()));
    EXPECT_FALSE(s.in->Close());
  });
  EXPECT_EQ(tarvex::testing::ReadAll(*s.out), sent);
  writer.join();
  EXPECT_EQ(endState(*s.child), "exit status 0");
}

TEST(WinChildProcessTest, ClosingAPipeUnblocksItsReader) {
  Started s = start("sleep", {}, false, true);
  // Starts as a success, so the check for an error below fails if the reader never stores its
  // result.
  Result<std::size_t> got = std::size_t{99};
  std::thread reader([&] {
    char buf[16];
    got = s.out->Read(buf, sizeof buf);
  });
  // Whether the close comes before the read starts or while it waits, the read ends the same.
  ::Sleep(50);
  ASSERT_FALSE(s.out->Close());
  reader.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "read stdout: file already closed");
  EXPECT_EQ(s.out->Close().message(), "close stdout: file already closed");
  ASSERT_FALSE(s.child->Kill());
  (void)s.child->Wait();
}

TEST(WinChildProcessTest, WritingToAChildThatHasGoneFails) {
  Started s = start("exit", {"0"}, true, false);
  // Once the child has exited nobody reads the pipe, so the write must fail rather than wait for
  // room.
  ASSERT_TRUE(s.child->Wait().ok());
  std::string block(1 << 20, 'x');
  Error err = s.in->WriteAll(block.data(), block.size());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("write stdin: ", 0), 0u) << err.message();
}

}  // namespace
}  // namespace tarvex::platform
