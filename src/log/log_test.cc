/*
 * Checks the logger from the outside, mostly by logging to real files and reading them back. The
 * registry is shared by the whole process, so the fixture empties it before and after each test.
 * It also gives each test its own temporary folder and a fake clock, which makes whole lines
 * comparable. Tests usually build a configuration with fileConfig, register it with create, log,
 * and then compare the file's text or the settings in effect.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "json/bind.h"
#include "platform/process_info.h"
#include "testing/fake_clock.h"
#include "testing/platform_facts.h"

namespace tarvex::log {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line ends exactly as written. A missing file reads as an empty text, so a
// logger that writes nothing needs no special case.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counts how often it is printed, to show that filtered entries are never formatted.
struct Counted {
  // A pointer, because arguments reach the formatter as const and the count must still go up.
  int* count;
};
void TarvexFormat(std::string& out, const Counted& c, Verb) {
  ++*c.count;
  out += "counted";
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTesting();
    // The random number keeps parallel or repeated runs apart; the test's name tells whose folder
    // it is.
    dir_ = fs::temp_directory_path() /
           ("tarvex-log-" + std::to_string(std::random_device{}()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Must come before remove_all: destroying the loggers closes their files, and some systems
    // refuse to delete an open one.
    ResetForTesting();
    fs::remove_all(dir_);
  }

  Log* create(Config c) {
    auto [log, err] = Create(std::move(c));
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(err.ok()) << err.message();
    return log;
  }
  Config fileConfig(std::string name, std::string file, LogLevel level = kInfo) {
    Config c;
    c.Name = std::move(name);
    c.FileName = (dir_ / file).string();
    // Fixed, so that the expected lines do not depend on the name of the test program.
    c.ServiceName = "svc";
    c.Level = level;
    return c;
  }

  // The added 123456 microseconds give the fraction six different digits, so a lost or misplaced
  // one would show.
  testing::FakeClock clock_{
      Time(testing::FakeClock::DefaultStart().point() + std::chrono::microseconds(123456))};
  fs::path dir_;
};

TEST_F(LogTest, LinesHaveTheExactTextForm) {
  Log* log = create(fileConfig("form", "form.log"));
  std::string host = platform::HostName().empty() ? "-" : platform::HostName();
  std::string head = "2024/05/06 07:08:09.123456 " + host + " svc ";
  auto at = [](int line) { return "log/log_test.cc:" + std::to_string(line) + ": "; };

  // Each constant holds the number of the line right below it, so nothing, not even a comment, may
  // come between it and its log call.
  const int l1 = __LINE__ + 1;
  log->Info("txn-1", "copied %v files to %q", 5, "a b");
  const int l2 = __LINE__ + 1;
  log->Error("txn-1", "TXBackupError", "failed %d times", 3);
  // This message brings its own line break, and the expected text shows that no second one is
  // added.
  const int l3 = __LINE__ + 1;
  log->Warn("", "no transaction\n");
  const int l4 = __LINE__ + 1;
  log->Fatal("t", "TX%dError", "");
  const int l5 = __LINE__ + 1;
  log->Info("t", "");

  std::string want;
  want += head + "txn-1 " + at(l1) + "INFO   copied 5 files to \"a b\"\n";
  want += head + "txn-1 " + at(l2) + "ERROR  TXBackupError failed 3 times\n";
  want += head + " " + at(l3) + "WARN   no transaction\n";  // empty transaction: two blanks
  want += head + "t " + at(l4) + "FATAL  TX%dError \n";     // the code is taken literally
  want += head + "t " + at(l5) + "INFO   \n";
  EXPECT_EQ(readFile(dir_ / "form.log"), want);
}

TEST_F(LogTest, LevelFiltersBeforeFormatting) {
  struct Case {
    LogLevel configured;
    std::string written;  // first letters of the levels that get through
  };
  // LogLevel{} and kOff share order 0 but must behave differently: the unset level lets the INFO
  // set through, while kOff lets nothing through.
  const Case cases[] = {
      {kInfo, "IWEF"}, {LogLevel{}, "IWEF"}, {kOff, ""},         {kFatal, "F"},
      {kError, "EF"},  {kDebug, "DIWEF"},    {kTrace, "TDIWEF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.configured.name));
    // Without the reset, "lv" would still be registered and create would get the previous case's
    // logger with an error. It also closes lv.log before the file is removed.
    ResetForTesting();
    fs::remove(dir_ / "lv.log");
    Log* log = create(fileConfig("lv", "lv.log", c.configured));
    int formatted = 0;
    Counted v{&formatted};
    log->Trace("x", "T %v", v);
    log->Debug("x", "D %v", v);
    log->Info("x", "I %v", v);
    log->Warn("x", "W %v", v);
    log->Error("x", "C", "E %v", v);
    log->Fatal("x", "C", "F %v", v);

    std::string got;
    std::istringstream in(readFile(dir_ / "lv.log"));
    for (std::string line; std::getline(in, line);) {
      // The colons in the time have no blank after them, so the first ": " is the one ending the
      // caller, as in "log_test.cc:792: ". Two characters further on stands the first letter of
      // the level.
      got += line.substr(line.find(": ") + 2, 1);
    }
    EXPECT_EQ(got, c.written);
    // One formatting for each line written: with kInfo that is 4 for "IWEF", and the two filtered
    // calls add nothing.
    EXPECT_EQ(formatted, static_cast<int>(c.written.size()));
  }
}

TEST_F(LogTest, JsonFormsOfLevelAndDestination) {
  EXPECT_EQ(ParseLogLevel(" \t\"DeBuG\"\n"), kDebug);
  EXPECT_EQ(ParseLogLevel("\" debug\""), kInfo);  // blanks inside the text are not trimmed

  struct Case {
    std::string json;
    LogLevel level;
    Destination dest;
  };
  // The last three cases fall back. An array holding "ERROR" is compared as its whole text,
  // brackets included, and so matches no level.
  const Case cases[] = {
      {R"({"logLevel":"debug","destination":"stdout"})", kDebug, kStdout},
      {R"({"LOGLEVEL":"off","Destination":"Discard"})", kOff, kDiscard},
      {R"({"logLevel":"trace","destination":"stderr"})", kTrace, kStderr},
      {R"({"logLevel":"verbose","destination":"memory"})", kInfo, kFile},
      {R"({"logLevel":3,"destination":2})", kInfo, kFile},
      {R"({"logLevel":["ERROR"],"destination":{"x":1}})", kInfo, kFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Config config;
    // No case expects WARN, so a level the decoder left untouched would fail the check. In the
    // fallback cases DISCARD does the same for the destination.
    config.Level = kWarn;
    config.Dest = kDiscard;
    ASSERT_TRUE(json::Decode(nlohmann::json::parse(c.json), config).ok());
    EXPECT_EQ(config.Level, c.level);
    EXPECT_EQ(config.Dest, c.dest);
  }

  // Both fields are unset here, with order 0, and must still be written as the defaults they stand
  // for.
  Config config;
  EXPECT_EQ(json::Encode(config)["logLevel"], "INFO");
  EXPECT_EQ(json::Encode(config)["destination"], "FILE");
  config.Level = kDebug;
  config.Dest = kStderr;
  EXPECT_EQ(json::Encode(config)["logLevel"], "DEBUG");
  EXPECT_EQ(json::Encode(config)["destination"], "STDERR");
}

TEST_F(LogTest, CreateTwiceReturnsTheFirstLoggerAndSaysSo) {
  Log* first = create(fileConfig("twice", "first.log"));
  // The second configuration is dropped whole: the error and GetConfig both still name first.log.
  auto [again, err] = Create(fileConfig("twice", "second.log"));
  EXPECT_EQ(again, first);
  EXPECT_EQ(err.message(), "LoggerAlreadyInitialized for name :: twice and File :: " +
                               (dir_ / "first.log").string());
  EXPECT_EQ(first->GetConfig().FileName, (dir_ / "first.log").string());
}

TEST_F(LogTest, DefaultsAreFilledAndKept) {
  // The test program's own file name, with its extension where the system gives programs one.
  const std::string self = std::string("log_test") + testing::kProgramSuffix;
  EXPECT_EQ(ProcessName(), self);
  Config c;
  c.Name = "two words";
  // Order 9 lies outside 1 to 4, so the destination must become FILE whatever its text says.
  c.Dest = Destination{9, "\"ELSEWHERE\""};
  Log* log = create(c);
  Config got = log->GetConfig();
  EXPECT_EQ(got.FileName, (fs::path(ProcessFolder()) / (self + "-twowords.log")).string());
  EXPECT_EQ(got.MaxSize, 20);
  EXPECT_EQ(got.MaxBackups, 5);
  EXPECT_EQ(got.MaxAge, 30);
  EXPECT_EQ(got.ServiceName, self);
  EXPECT_EQ(got.Filler, "-");
  EXPECT_EQ(got.Dest, kFile);
  EXPECT_EQ(log->Level(), kInfo);

  // The program's own logger: no name suffix, made on first use, reached by every spelling.
  Log& own = Get();
  EXPECT_EQ(&own, &GetViaName(""));
  EXPECT_EQ(&own, &GetViaName(self));
  EXPECT_EQ(own.GetConfig().FileName, (fs::path(ProcessFolder()) / (self + ".log")).string());
  EXPECT_EQ(&GetViaName("two words"), log);
  // Caught by hand rather than with EXPECT_THROW so that the message can be compared too.
  try {
    (void)GetViaName("nobody");
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "logger with Name: nobody does not exist");
  }
}

TEST_F(LogTest, UpdateChangesTheLoggerInPlace) {
  Log* log = create(fileConfig("upd", "before.log"));
  log->Debug("x", "hidden");
  log->Info("x", "first");

  auto [same, err] = Update(fileConfig("upd", "after.log", kDebug));
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(same, log);
  log->Debug("x", "now shown");

  EXPECT_NE(readFile(dir_ / "before.log").find("first"), std::string::npos);
  // Read while the logger still has the file open, so the line must have reached it without
  // waiting for a Close.
  std::string after = readFile(dir_ / "after.log");
  EXPECT_NE(after.find("DEBUG  now shown"), std::string::npos);
  EXPECT_EQ(after.find("first"), std::string::npos);

  // Update of an unknown name creates it.
  auto [created, err2] = Update(fileConfig("fresh", "fresh.log"));
  EXPECT_TRUE(err2.ok());
  EXPECT_EQ(&GetViaName("fresh"), created);
}

}  // namespace
}  // namespace tarvex::log
