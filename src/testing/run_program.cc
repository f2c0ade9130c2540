/*
 * Starts a child process with both output streams on pipes, drains the two at the same time and
 * gathers text and exit code into one outcome. A second thread reads standard error while the
 * calling thread reads standard output, and an optional third enforces the time limit; both are
 * joined before the exit code is fetched. The form that takes one text splits it into words and
 * then goes the same way.
 */
#include "testing/run_program.h"

#include <thread>

namespace tarvex::testing {

ProgramOutcome RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                          const std::filesystem::path& cwd,
                          std::optional<std::chrono::milliseconds> killAfter) {
  ProgramOutcome o;
  auto out = platform::MakePipe(platform::PipeDirection::kChildWrites, "stdout");
  auto err = platform::MakePipe(platform::PipeDirection::kChildWrites, "stderr");
  if (!out.ok() || !err.ok()) return o;
  platform::SpawnOptions options;
  options.program = program;
  options.args = arguments;
  options.dir = cwd.string();
  // The write ends are handed over, since ReadAll sees the end of a stream only once every copy of
  // its write end is closed.
  options.stdoutFd = std::move(out->child);
  options.stderrFd = std::move(err->child);
  auto child = platform::ChildProcess::Start(std::move(options));
  if (!child.ok()) {
    o.err = child.error().message();
    return o;
  }
  platform::ChildProcess& process = **child;
  // The program alone is killed, as `kill -9` would end it; what it started runs on.
  std::thread killer;
  if (killAfter) {
    killer = std::thread([&process, killAfter] {
      auto ended = process.Wait(*killAfter);
      // No value means the time ran out with the child still running; one that ended sooner is
      // left alone.
      if (ended.ok() && !ended->has_value()) (void)process.Kill();
    });
  }
  // Both streams at once: a child filling one pipe while we wait on the other would stall.
  std::thread errReader([&] { o.err = ReadAll(*err->parent); });
  o.out = ReadAll(*out->parent);
  errReader.join();
  if (killer.joinable()) killer.join();
  auto ended = process.Wait();
  if (ended.ok() && ended->has_value() && (*ended)->exited) o.status = (*ended)->code;
  return o;
}

ProgramOutcome RunProgram(const std::string& program, std::string_view words,
                          const std::filesystem::path& cwd) {
  return RunProgram(program, SplitWords(words), cwd);
}

// The flag inWord is kept apart from the word's text so that an empty pair of quotes still counts:
// "a '' b" gives three words, the middle one empty, while a run of blanks gives none.
std::vector<std::string> SplitWords(std::string_view words) {
  std::vector<std::string> out;
  std::string word;
  bool inWord = false, quoted = false;
  for (char c : words) {
    if (c == '\'') {
      quoted = !quoted;
      inWord = true;
    } else if (c == ' ' && !quoted) {
      if (inWord) out.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) out.push_back(std::move(word));
  return out;
}

std::string ReadAll(platform::PipeEnd& pipe) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = pipe.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace tarvex::testing
