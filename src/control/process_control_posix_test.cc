// The POSIX form of the kill by name and the stopping event: trees built by the shell (with a
// child that left the process group), watched through process descriptors; the event as a FIFO.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "control/process_control.h"
#include "fsutil/test_support.h"
#include "platform/process.h"
#include "testing/scoped_env.h"

namespace tarvex::control {
namespace {

namespace fs = std::filesystem;
using fsutil::testsupport::LogCapture;
using fsutil::testsupport::TempDir;

// Process names carry this run's pid, so that no test ends a process another run started.
std::string Tag() { return "tx" + std::to_string(::getpid()); }

// A pinned process that is not our child, watched through its process descriptor.
class Watched {
 public:
  explicit Watched(int pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  // Whatever the test did, the process does not outlive it.
  ~Watched() {
    if (fd_ < 0) return;
    (void)::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
    ::close(fd_);
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  bool valid() const { return fd_ >= 0; }
  // Whether the process ends within `ms` (it becomes readable when it has).
  bool EndsWithin(int ms) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }

 private:
  int fd_;
};

// A copy of the shell running under `image`, with one child sleeping in its process group and
// one that left it: the tree a kill by name must take down.
struct Tree {
  Tree() = default;
  Tree(Tree&&) = default;

  std::unique_ptr<platform::ChildProcess> parent;
  std::vector<std::unique_ptr<Watched>> children;

  bool ParentEnded() {
    auto s = parent->Wait(std::chrono::milliseconds(10000));
    return s.ok() && s->has_value() && (*s)->String() == "signal: killed";
  }
  bool ParentAlive() {
    auto s = parent->Wait(std::chrono::milliseconds(200));
    return s.ok() && !s->has_value();
  }
  ~Tree() {
    if (!parent) return;
    (void)parent->Kill(true);
    (void)parent->Wait();
  }
};

class ProcessControlTest : public ::testing::Test {
 protected:
  Tree Start(const std::string& image) {
    fs::path copy = dir_.path() / "bin" / image;
    fs::create_directories(copy.parent_path());
    fs::copy_file("/bin/sh", copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_all);
    auto pipe = platform::MakePipe(platform::PipeDirection::kChildWrites, "stdout");
    EXPECT_TRUE(pipe.ok());
    platform::SpawnOptions o;
    o.program = copy.string();
    o.args = {"-c", "sleep 300 & echo $!; setsid sleep 300 & echo $!; wait"};
    o.stdoutFd = std::move(pipe->child);
    auto child = platform::ChildProcess::Start(std::move(o));
    EXPECT_TRUE(child.ok()) << child.error().message();
    Tree tree;
    if (!child.ok()) return tree;
    tree.parent = std::move(*child);
    std::string text;
    char buf[256];
    while (std::count(text.begin(), text.end(), '\n') < 2) {
      auto n = pipe->parent->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      text.append(buf, *n);
    }
    std::istringstream in(text);
    for (int pid; in >> pid;) {
      tree.children.push_back(std::make_unique<Watched>(pid));
      // A forked child carries the shell's image name until it has started "sleep": matched by
      // name before that, it would be taken for its parent.
      EXPECT_TRUE(BecomesImage(pid, "sleep")) << pid;
    }
    EXPECT_EQ(tree.children.size(), 2u);
    for (const auto& c : tree.children) EXPECT_TRUE(c->valid());
    return tree;
  }

  // Whether the process runs `image` within a few seconds.
  static bool BecomesImage(int pid, const std::string& image) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    for (;;) {
      std::error_code ec;
      if (fs::read_symlink(link, ec).filename() == image) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  TempDir dir_;
  testing::ScopedEnv runtime_{"TARVEX_RUNTIME_DIR", dir_ / "run"};
  LogCapture log_{dir_};
};

// Each case starts a fresh process, so a wrong match shows on the one process it concerns.
TEST_F(ProcessControlTest, TerminatePluginsMatchesBothNameFormsAndSparesChildren) {
  struct Case {
    std::string entry, image;
    bool ended;
  } cases[] = {
      {"Plugin", "plugin.exe", true},     {"plugin.exe", "plugin.exe", true},
      {"PLUGIN.EXE", "Plugin.exe", true}, {"tool", "tool", true},
      {"tool.exe", "tool", false},        {"plugin", "pluginx.exe", false},
      {"plug", "plugin.exe", false},      {"a.b.exe", "a.exe.b.exe", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry + " / " + c.image);
    Tree tree = Start(Tag() + c.image);
    ASSERT_FALSE(TerminatePlugins({Tag() + "other", Tag() + c.entry}, "txn"));
    if (c.ended) {
      EXPECT_TRUE(tree.ParentEnded());
    } else {
      EXPECT_TRUE(tree.ParentAlive());
    }
    // Only the named process is ended; what it started goes on.
    for (const auto& child : tree.children) EXPECT_FALSE(child->EndsWithin(100));
  }
  // Nobody created the stopping event here: logged, and the processes were ended all the same.
  EXPECT_NE(log_.Text().find("ErrFailedToFireGlobalEvent Failed to fire global event "
                             "Global\\QuillstreamStopping. Error: open " +
                             (dir_ / "run") + "/QuillstreamStopping: no such file or directory"),
            std::string::npos)
      << log_.Text();
}

TEST_F(ProcessControlTest, KillProcessByNameTakesTheWholeTree) {
  for (const char* name : {"Host", "host.exe"}) {
    SCOPED_TRACE(name);
    Tree tree = Start(Tag() + "host.exe");
    Tree bystander = Start(Tag() + "hostess.exe");
    KillProcessByName(Tag() + name);
    EXPECT_TRUE(tree.ParentEnded());
    for (const auto& child : tree.children) EXPECT_TRUE(child->EndsWithin(10000));
    EXPECT_TRUE(bystander.ParentAlive());
  }
}

// The program usually descends from the process it ends (the agent core started it). The target
// and the rest of its tree go; the killer and the shell between it and the target are left alone,
// so the killer gets to its end and its parent after it.
TEST_F(ProcessControlTest, KillProcessByNameFromInsideTheTreeSparesTheKillerAndItsAncestors) {
  const std::string image = Tag() + "core.exe";
  fs::path copy = dir_.path() / "bin" / image;
  fs::create_directories(copy.parent_path());
  fs::copy_file("/bin/sh", copy, fs::copy_options::overwrite_existing);
  const fs::path out = dir_.path() / "out.txt";
  platform::SpawnOptions o;
  o.program = copy.string();
  // target: sleep (to be killed) and sh (spared) -> killer (spared)
  o.args = {"-c", "sleep 300 & echo $! > '" + (dir_ / "sibling") + "'; " +
                      "/bin/sh -c '\"$0\" \"$1\"; echo after $?' '" + TARVEX_TREE_KILLER + "' " +
                      image + " >> '" + out.string() + "'; wait"};
  auto target = platform::ChildProcess::Start(std::move(o));
  ASSERT_TRUE(target.ok()) << target.error().message();

  // Both the killer's line and its parent's follow within a few seconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto text = [&] {
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  while (text().find("after") == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(text(), "survived\nafter 0\n");
  auto ended = (*target)->Wait(std::chrono::milliseconds(10000));
  EXPECT_TRUE(ended.ok() && ended->has_value() && (*ended)->String() == "signal: killed");
  int sibling = 0;
  std::ifstream(dir_ / "sibling") >> sibling;
  EXPECT_GT(sibling, 0);
  Watched sleeper(sibling);  // not valid when it has already gone
  EXPECT_TRUE(!sleeper.valid() || sleeper.EndsWithin(10000));
  // Whatever the outcome, nothing of the tree stays behind.
  (void)(*target)->Kill(true);
  (void)(*target)->Wait();
}

TEST_F(ProcessControlTest, EmptyPluginListTouchesNothing) {
  Tree tree = Start(Tag() + "plugin.exe");
  EXPECT_FALSE(TerminatePlugins({}, "txn"));
  EXPECT_TRUE(tree.ParentAlive());
  EXPECT_EQ(log_.Text(), "");  // not even the event is signalled
}

TEST_F(ProcessControlTest, FireGlobalEventWritesToAReaderAndNeverWaitsForOne) {
  enum Setup { kReader, kNoReader, kMissing, kRegularFile };
  struct Case {
    Setup setup;
    std::string error;  // empty: succeeds
  } cases[] = {
      {kReader, ""},
      {kNoReader, "no such device or address"},
      {kMissing, "no such file or directory"},
      {kRegularFile, "not a named event"},
  };
  const std::string path = dir_ / "run/QuillstreamStopping";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    fs::remove_all(dir_ / "run");
    fs::create_directories(dir_ / "run");
    int reader = -1;
    if (c.setup == kReader || c.setup == kNoReader) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    if (c.setup == kReader) reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (c.setup == kRegularFile) fsutil::testsupport::WriteFile(path, "keep");

    Error err = FireGlobalEvent(std::string(kStoppingEventName), "txn");
    const std::string text = log_.Text();
    EXPECT_NE(text.find("Signaling Global\\QuillstreamStopping Global event"), std::string::npos);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.message();
      char byte = 0;
      EXPECT_EQ(::read(reader, &byte, 1), 1);
      EXPECT_NE(text.find("Successfully signaled Global\\QuillstreamStopping Global event"),
                std::string::npos);
    } else {
      EXPECT_EQ(err.message(), "open " + path + ": " + c.error);
      EXPECT_NE(text.find("ErrFailedToOpenNamedEvent Failed to open Global event "
                          "Global\\QuillstreamStopping. Error: open " +
                          path + ": " + c.error),
                std::string::npos)
          << text;
    }
    if (reader >= 0) ::close(reader);
  }
  EXPECT_EQ(fsutil::testsupport::ReadFile(path), "keep");
}

}  // namespace
}  // namespace tarvex::control
