/*
 * Checks child processes and their pipes by running real programs such as `sleep`, `sh` and `ls`.
 * The tests launch through one helper, which makes the requested pipes, gives the child its ends
 * and returns the parent's ends with the process. From there they wait, kill, read, write or
 * close, and compare the exit state or the exact error text. An `Error` that tests false means
 * success, hence the `ASSERT_FALSE` around `Kill` and `Close`.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "testing/run_program.h"

namespace tarvex::platform {
namespace {

struct Started {
  std::unique_ptr<ChildProcess> child;
  std::shared_ptr<PipeEnd> in, out;
};

Started start(std::string program, std::vector<std::string> args, bool pipeIn = false,
              bool pipeOut = false) {
  SpawnOptions o;
  o.program = std::move(program);
  o.args = std::move(args);
  Started s;
  if (pipeIn) {
    auto p = MakePipe(PipeDirection::kChildReads, "stdin");
    s.in = p->parent;
    // The child's end moves into the options, so this function keeps no copy. A read end left open
    // here would stop a write from failing once the child is gone.
    o.stdinFd = std::move(p->child);
  }
  if (pipeOut) {
    auto p = MakePipe(PipeDirection::kChildWrites, "stdout");
    s.out = p->parent;
    o.stdoutFd = std::move(p->child);
  }
  auto child = ChildProcess::Start(std::move(o));
  EXPECT_TRUE(child.ok()) << child.error().message();
  if (child.ok()) s.child = std::move(*child);
  return s;
}

TEST(ChildProcessTest, WaitWithDeadlineThenKill) {
  Started s = start("sleep", {"30"});
  auto early = s.child->Wait(std::chrono::milliseconds(20));
  ASSERT_TRUE(early.ok());
  // No value means the deadline passed with the child still running: 20 ms against a 30 s sleep.
  EXPECT_FALSE(early->has_value());
  ASSERT_FALSE(s.child->Kill());
  auto done = s.child->Wait(std::chrono::milliseconds(10000));
  ASSERT_TRUE(done.ok() && done->has_value());
  EXPECT_EQ((*done)->String(), "signal: killed");
  EXPECT_GT((*done)->maxRssKiB, 0);
}

TEST(ChildProcessTest, KillWithChildrenReachesTheWholeTree) {
  // One grandchild stays in the child's process group, the other leaves it.
  Started s = start("/bin/sh", {"-c", "sleep 300 & echo $!; setsid sleep 300 & echo $!; wait"},
                    false, true);
  std::string text;
  char buf[256];
  // One read may bring only the first pid, so reading goes on until both newlines are in.
  while (std::count(text.begin(), text.end(), '\n') < 2) {
    auto n = s.out->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok() && *n > 0);
    text.append(buf, *n);
  }
  std::istringstream in(text);
  int a = 0, b = 0;
  in >> a >> b;
  // Opened before the kill, while both pids still name the two sleeps; the descriptors stay tied
  // to them even if a pid is reused later.
  int fdA = static_cast<int>(syscall(SYS_pidfd_open, a, 0));
  int fdB = static_cast<int>(syscall(SYS_pidfd_open, b, 0));
  ASSERT_GE(fdA, 0);
  ASSERT_GE(fdB, 0);
  ASSERT_FALSE(s.child->Kill(true));
  auto done = s.child->Wait();
  ASSERT_TRUE(done.ok());
  // A process descriptor becomes readable when its process has ended.
  pollfd fds[2] = {{fdA, POLLIN, 0}, {fdB, POLLIN, 0}};
  for (auto& f : fds) EXPECT_EQ(poll(&f, 1, 10000), 1);
  close(fdA);
  close(fdB);
}

TEST(ChildProcessTest, ClosingAPipeUnblocksItsReader) {
  Started s = start("sleep", {"30"}, false, true);
  // Starts as a success value, so the check below passes only if the reader stored an error.
  Result<std::size_t> got = std::size_t{99};
  std::thread reader([&] {
    char buf[16];
    got = s.out->Read(buf, sizeof buf);
  });
  // May run before or during the read; the same message is expected either way.
  ASSERT_FALSE(s.out->Close());
  reader.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "read stdout: file already closed");
  EXPECT_EQ(s.out->Close().message(), "close stdout: file already closed");
  ASSERT_FALSE(s.child->Kill());
  (void)s.child->Wait();
}

TEST(ChildProcessTest, WritingToAChildThatHasGoneIsAnErrorNotASignal) {
  Started s = start("true", {}, true, false);
  ASSERT_TRUE(s.child->Wait().ok());
  std::string block(1 << 20, 'x');
  // An unhandled SIGPIPE would end the test program before this comparison.
  EXPECT_EQ(s.in->WriteAll(block.data(), block.size()).message(), "write stdin: broken pipe");
}

TEST(ChildProcessTest, ChildStartsCleanWhateverTheParentIgnoresOrHolds) {
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &ignore, &saved);
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  Started listing = start("ls", {"/proc/self/fd"}, false, true);
  EXPECT_EQ(testing::ReadAll(*listing.out), "0\n1\n2\n3\n");  // 3 is ls reading the folder
  (void)listing.child->Wait();
  close(leaked);

  Started s = start("sleep", {"30"});
  // Restored only after `sleep` has started, because an ignored signal stays ignored across exec
  // unless it is reset.
  sigaction(SIGTERM, &saved, nullptr);
  ASSERT_EQ(kill(s.child->pid(), SIGTERM), 0);
  auto done = s.child->Wait();
  ASSERT_TRUE(done.ok());
  EXPECT_EQ((*done)->String(), "signal: terminated");
}

}  // namespace
}  // namespace tarvex::platform
