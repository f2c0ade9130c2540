// The Windows form of the kill by name and the stopping event: trees of real processes (a host
// program that started two sleeping children), watched through process handles; the event as the
// named kernel event the agent core creates.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/process_control.h"
#include "fsutil/test_support.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/process_info.h"
#include "platform/wide_win.h"

namespace tarvex::control {
namespace {

namespace fs = std::filesystem;
using fsutil::testsupport::LogCapture;
using fsutil::testsupport::TempDir;

// Process names carry this run's pid, so that no test ends a process another run started.
std::string Tag() { return "tx" + std::to_string(platform::ProcessID()); }

// A process that is not our child, watched through a handle of its own (which also keeps its pid
// from passing to another process while the test looks).
class Watched {
 public:
  explicit Watched(int pid)
      : process_(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {}
  // Whatever the test did, the process does not outlive it.
  ~Watched() {
    if (process_) ::TerminateProcess(process_.get(), 1);
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  bool valid() const { return static_cast<bool>(process_); }
  bool EndsWithin(int ms) const {
    return ::WaitForSingleObject(process_.get(), static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
  }

 private:
  platform::UniqueHandle process_;
};

// A copy of the tree host running under `image`, with two sleeping children (the host again): the
// tree a kill by name must take down.
struct Tree {
  Tree() = default;
  Tree(Tree&&) = default;

  std::unique_ptr<platform::ChildProcess> parent;
  std::vector<std::unique_ptr<Watched>> children;

  bool ParentEnded() {
    auto s = parent->Wait(std::chrono::milliseconds(10000));
    return s.ok() && s->has_value();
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
    fs::copy_file(TARVEX_TREE_HOST, copy, fs::copy_options::overwrite_existing);
    auto pipe = platform::MakePipe(platform::PipeDirection::kChildWrites, "stdout");
    EXPECT_TRUE(pipe.ok());
    platform::SpawnOptions o;
    o.program = copy.string();
    o.args = {TARVEX_TREE_HOST, "--sleep-ms", "300000", "--",
              TARVEX_TREE_HOST, "--sleep-ms", "300000"};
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
    for (int pid; in >> pid;) tree.children.push_back(std::make_unique<Watched>(pid));
    EXPECT_EQ(tree.children.size(), 2u);
    for (const auto& c : tree.children) EXPECT_TRUE(c->valid());
    return tree;
  }

  TempDir dir_;
  LogCapture log_{dir_};
};

// Each case starts a fresh process, so a wrong match shows on the one process it concerns. A
// name without ".exe" is a file the system runs all the same.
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
                             "Global\\QuillstreamStopping. Error: open "
                             "Global\\QuillstreamStopping: " +
                             platform::ErrnoText(ENOENT)),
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
    for (const auto& child : bystander.children) EXPECT_FALSE(child->EndsWithin(100));
  }
}

// The program usually descends from the process it ends (the agent core started it). The target
// and the rest of its tree go; the killer and the host between it and the target are left alone,
// so the killer gets to its end and its parent after it.
TEST_F(ProcessControlTest, KillProcessByNameFromInsideTheTreeSparesTheKillerAndItsAncestors) {
  const std::string image = Tag() + "core.exe";
  const fs::path target = dir_.path() / "bin" / image;
  const fs::path between = dir_.path() / "bin" / (Tag() + "between.exe");
  const fs::path out = dir_.path() / "out.txt";
  fs::create_directories(target.parent_path());
  fs::copy_file(TARVEX_TREE_HOST, target);
  fs::copy_file(TARVEX_TREE_HOST, between);
  // target: a sleeper (to be killed) and a host (spared) -> killer (spared)
  platform::SpawnOptions o;
  o.program = target.string();
  o.args = {TARVEX_TREE_HOST, "--sleep-ms", "300000",           "--",  between.string(),
            "--report",       out.string(), TARVEX_TREE_KILLER, image, out.string()};
  auto pipe = platform::MakePipe(platform::PipeDirection::kChildWrites, "stdout");
  ASSERT_TRUE(pipe.ok());
  o.stdoutFd = std::move(pipe->child);
  auto started = platform::ChildProcess::Start(std::move(o));
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::unique_ptr<platform::ChildProcess> root = std::move(*started);
  int sibling = 0;
  {
    std::string text;
    char buf[256];
    while (text.find('\n') == std::string::npos) {
      auto n = pipe->parent->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      text.append(buf, *n);
    }
    std::istringstream(text) >> sibling;
  }
  ASSERT_GT(sibling, 0);
  Watched sleeper(sibling);  // not valid when it has already gone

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
  auto ended = root->Wait(std::chrono::milliseconds(10000));
  EXPECT_TRUE(ended.ok() && ended->has_value());
  EXPECT_TRUE(!sleeper.valid() || sleeper.EndsWithin(10000));
  // Whatever the outcome, nothing of the tree stays behind.
  (void)root->Kill(true);
  (void)root->Wait();
}

TEST_F(ProcessControlTest, EmptyPluginListTouchesNothing) {
  Tree tree = Start(Tag() + "plugin.exe");
  EXPECT_FALSE(TerminatePlugins({}, "txn"));
  EXPECT_TRUE(tree.ParentAlive());
  EXPECT_EQ(log_.Text(), "");  // not even the event is signalled
}

TEST_F(ProcessControlTest, FireGlobalEventSetsTheEventTheCoreCreated) {
  const std::string name(kStoppingEventName);
  {
    platform::UniqueHandle event(
        ::CreateEventW(nullptr, TRUE, FALSE, platform::Widen(name).c_str()));
    ASSERT_TRUE(event);
    EXPECT_FALSE(FireGlobalEvent(name, "txn"));
    EXPECT_EQ(::WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
    EXPECT_NE(log_.Text().find("Successfully signaled Global\\QuillstreamStopping Global event"),
              std::string::npos);
  }
  // Gone with its last handle: nobody to tell.
  Error err = FireGlobalEvent(name, "txn");
  EXPECT_EQ(err.message(), "open " + name + ": " + platform::ErrnoText(ENOENT));
  EXPECT_NE(log_.Text().find("ErrFailedToOpenNamedEvent Failed to open Global event "
                             "Global\\QuillstreamStopping. Error: open " +
                             name + ": " + platform::ErrnoText(ENOENT)),
            std::string::npos)
      << log_.Text();
}

}  // namespace
}  // namespace tarvex::control
