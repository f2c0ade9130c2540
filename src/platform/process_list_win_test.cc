/*
 * Exercises the process snapshot and forced ending against real children, which are started from
 * the path ChildProgramPath gives, with a mode that selects their behaviour. The tests compare
 * what SnapshotProcesses and TerminateProcess report with what the ChildProcess object sees of the
 * same child.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>

#include "platform/child_program_win.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "testing/run_program.h"

namespace tarvex::platform {
namespace {

using testing::ChildArgs;
using testing::ChildProgramPath;

std::unique_ptr<ChildProcess> startChild(const std::string& mode,
                                         std::shared_ptr<PipeEnd>* out = nullptr) {
  SpawnOptions o;
  o.program = ChildProgramPath();
  o.args = ChildArgs(mode);
  if (out != nullptr) {
    auto p = MakePipe(PipeDirection::kChildWrites, "stdout");
    *out = p->parent;
    // Start closes this end once the child has it, so a reader of `*out` can reach the end of the
    // stream when the child's side closes.
    o.stdoutFd = std::move(p->child);
  }
  auto child = ChildProcess::Start(std::move(o));
  EXPECT_TRUE(child.ok()) << child.error().message();
  return child.ok() ? std::move(*child) : nullptr;
}

std::string imageName() {
  std::string path = ChildProgramPath();
  return path.substr(path.find_last_of("\\/") + 1);
}

// The wait is bounded, so a child that was not ended shows up as "still running" after 20 seconds
// instead of hanging the test.
std::string endState(ChildProcess& child) {
  auto done = child.Wait(std::chrono::milliseconds(20000));
  if (!done.ok()) return done.error().message();
  return done->has_value() ? (*done)->String() : "still running";
}

TEST(WinProcessListTest, SnapshotShowsAChildWithItsImageNameAndParent) {
  auto child = startChild("sleep");
  auto snapshot = SnapshotProcesses();
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message();
  auto it = std::find_if(snapshot->begin(), snapshot->end(),
                         [&](const ProcessEntry& p) { return p.pid == child->pid(); });
  ASSERT_NE(it, snapshot->end());
  EXPECT_EQ(it->imageName, imageName());
  EXPECT_EQ(it->parentPid, static_cast<int>(::GetCurrentProcessId()));
  ASSERT_FALSE(child->Kill());
  (void)child->Wait();
}

TEST(WinProcessListTest, EndsAProcessOnlyUnderItsOwnImageName) {
  auto child = startChild("sleep");
  // Another program's name: the pid is taken to have passed to another process.
  Error refused = TerminateProcess({child->pid(), 0, "other.exe"}, false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.message().rfind("open process " + std::to_string(child->pid()) + ": ", 0), 0u)
      << refused.message();
  // A zero timeout looks once without waiting, and no value means the refused call left the child
  // running.
  auto still = child->Wait(std::chrono::milliseconds(0));
  ASSERT_TRUE(still.ok());
  EXPECT_FALSE(still->has_value());

  // Names differ only in ASCII case on the system's side.
  std::string upper = imageName();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(TerminateProcess({child->pid(), 0, upper}, false));
  // The child was not ended through ChildProcess::Kill, so this reads as an exit with code 1 and
  // not as a signal.
  EXPECT_EQ(endState(*child), "exit status 1");

  // The child has ended, so its name no longer counts as a match even if its pid can still be
  // opened.
  Error gone = TerminateProcess({child->pid(), 0, imageName()}, false);
  EXPECT_TRUE(gone);
  // The "terminate process" prefix shows that the name check passed and the refusal came later,
  // from the check for our own pid. A name mismatch would say "open process".
  Error self = TerminateProcess({static_cast<int>(::GetCurrentProcessId()), 0, imageName()}, true);
  EXPECT_EQ(self.message().rfind("terminate process ", 0), 0u) << self.message();
}

TEST(WinProcessListTest, TreeKillFromInsideTheTreeSparesTheKillerAndItsAncestors) {
  // child -> grandchild; the grandchild ends its parent's whole tree and must live on to say so,
  // and this test process, the child's parent, must too.
  std::shared_ptr<PipeEnd> out;
  auto child = startChild("spawn-tree-killer", &out);
  ASSERT_TRUE(child);
  // The text comes from the grandchild after its kill, so reading it proves that the killer lived
  // on.
  EXPECT_EQ(tarvex::testing::ReadAll(*out), "survived");
  EXPECT_EQ(endState(*child), "exit status 1");
}

}  // namespace
}  // namespace tarvex::platform
