/*
 * Exercises log gathering from end to end: each test writes real files into its own temporary
 * directory, then calls the public functions on the log path there. The parameterised cases use
 * one plain log to pin down which lines belong to a transaction. The other tests lay out rotated
 * backups by hand to check file order, duplicate backups, an unfinished last line and failures.
 * Expected lines are compared whole and in order, so a lost, repeated or misplaced line fails the
 * test.
 */
#include "support/log_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace tarvex::support {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// One line as the logger writes it.
std::string L(const std::string& txn, const std::string& message, int second = 0) {
  // The stamp's 26 characters and the blank before "host" make up the shape that marks the start
  // of an entry. The level is "INFO" padded to six characters plus one separating blank, hence
  // three blanks; with fewer, the transaction field would not be found and the line would count as
  // a continuation.
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "2024/05/06 07:08:%02d.000001", second);
  return std::string(stamp) + " host platform-tarvex " + txn + " run/package_run.cc:57: INFO   " +
         message;
}

class LogLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes that run at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("support-log-" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string log() const { return (dir_ / "platform-tarvex.log").string(); }
  // Binary mode keeps "\n" a single byte on Windows too. The stream closes on return, so the file
  // is complete before it is read.
  void plain(const std::string& name, const std::vector<std::string>& lines) const {
    std::ofstream out(dir_ / name, std::ios::binary);
    for (const auto& l : lines) out << l << "\n";
  }
  void compressed(const std::string& name, const std::vector<std::string>& lines) const {
    const std::u8string path = (dir_ / name).u8string();
    gzFile gz = gzopen(reinterpret_cast<const char*>(path.c_str()), "wb");
    // ASSERT_NE needs a void function and leaves only this helper; the calling test goes on with
    // the failure recorded.
    ASSERT_NE(gz, nullptr);
    for (const auto& l : lines) {
      std::string text = l + "\n";
      gzwrite(gz, text.data(), static_cast<unsigned>(text.size()));
    }
    // Closing flushes the last block and writes the gzip trailer; without it the reader would find
    // a truncated file.
    gzclose(gz);
  }

  fs::path dir_;
};

// `name` becomes part of the test's name, so it may hold only letters, digits and underscores.
// `want` lists the kept lines in log order.
struct PickCase {
  const char* name;
  std::vector<std::string> log;
  std::string transaction;
  std::vector<std::string> want;
};

// WithParamInterface adds only the parameter: LogLinesTest already derives from Test, and
// TestWithParam would bring in a second Test base.
class PickTest : public LogLinesTest, public ::testing::WithParamInterface<PickCase> {};

TEST_P(PickTest, KeepsTheTransactionAndItsProcessStart) {
  plain("platform-tarvex.log", GetParam().log);
  auto lines = TransactionLogLines(log(), GetParam().transaction);
  ASSERT_TRUE(lines.ok()) << lines.error().message();
  EXPECT_THAT(*lines, ElementsAreArray(GetParam().want));
}

// These lines all carry the same stamp, so the cases depend on position in the file and on the
// transaction field, not on time.
const std::string kMutex = L("single-ton instance", "Created required mutex handle");
const std::string kGot = L("single-ton instance", "Got the required mutex handle to proceed");
const std::string kA1 = L("txn-a", "Processing manifest version: 1.0.0, for messageID: m");
const std::string kA2 = L("txn-a", "Package done");
const std::string kB1 = L("txn-b", "Processing manifest version: 2.0.0, for messageID: m");
const std::string kMainError = L("main", "Unable to process Request");
// A "main" line like kMainError, but placed where no transaction has been seen yet: it waits with
// the start-up lines and is dropped when the next process start begins.
const std::string kNoPending =
    L("main", "TXUpdateInstallStatusConnectionError Error While Manifest Version");

// Take the log mutex, got, A1, A2, mutex, got, B1 and the transaction "txn-b". A1 is foreign, so
// the first two waiting lines are dropped. The second mutex line follows "txn-a" and so opens a
// new process start; "got" follows a start line and opens none. Both wait until B1 arrives and are
// then kept ahead of it. In the case with a caller-like word in the message, the first colon
// followed by a level name ends the caller, so later ones don't matter.
INSTANTIATE_TEST_SUITE_P(
    Cases, PickTest,
    ::testing::Values(PickCase{"StartUpLinesBeforeTheTransactionBelongToIt",
                               {kMutex, kGot, kA1, kA2},
                               "txn-a",
                               {kMutex, kGot, kA1, kA2}},
                      PickCase{"AnotherProcessStartKeepsItsOwnStartUpLines",
                               {kMutex, kGot, kA1, kA2, kMutex, kGot, kB1},
                               "txn-a",
                               {kMutex, kGot, kA1, kA2}},
                      PickCase{"TheLaterRunGetsOnlyItsOwnStart",
                               {kMutex, kGot, kA1, kA2, kMutex, kGot, kB1},
                               "txn-b",
                               {kMutex, kGot, kB1}},
                      PickCase{"AFinalMainErrorOfTheSameProcessIsKept",
                               {kMutex, kGot, kA1, kMainError, kMutex, kGot, kNoPending},
                               "txn-a",
                               {kMutex, kGot, kA1, kMainError}},
                      PickCase{"AStartThatFoundNothingPendingBelongsToNoOne",
                               {kMutex, kGot, kNoPending, kMutex, kGot, kA1},
                               "txn-a",
                               {kMutex, kGot, kA1}},
                      PickCase{"ARunRetriedUnderTheSameTransactionShowsBothStarts",
                               {kMutex, kGot, kA1, kMutex, kGot, kA2},
                               "txn-a",
                               {kMutex, kGot, kA1, kMutex, kGot, kA2}},
                      PickCase{"ContinuationLinesFollowTheirEntry",
                               {kMutex, kA1, "  goroutine stack line", kB1, "  not ours"},
                               "txn-a",
                               {kMutex, kA1, "  goroutine stack line"}},
                      PickCase{"ATransactionThatOnlyStartsTheSameIsAnother",
                               {kMutex, L("txn-a-2", "other"), L("txn-a", "ours"),
                                L("txn a", "other too")},
                               "txn-a",
                               {L("txn-a", "ours")}},
                      PickCase{"ACallerLikeWordInTheMessageIsNotTheField",
                               {L("txn-a", "look: INFO   x.cc:1: INFO   y")},
                               "txn-a",
                               {L("txn-a", "look: INFO   x.cc:1: INFO   y")}},
                      PickCase{"AnUnknownTransactionGivesNoLines", {kMutex, kA1}, "txn-z", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogLinesTest, ReadsRotatedBackupsInTimeOrderBeforeTheLog) {
  // Names sort by their stamp, not by the order they were made in; a backup whose compression a
  // crash interrupted is there twice and read once.
  compressed("platform-tarvex-2024-05-06T07-08-10.000.log.gz", {L("txn-a", "second", 10)});
  compressed("platform-tarvex-2024-05-06T07-08-09.000.log.gz", {kMutex, L("txn-a", "first", 9)});
  plain("platform-tarvex-2024-05-06T07-08-11.000.log", {L("txn-a", "third", 11)});
  // Both files share one stamp and so one entry in the list; the plain one wins and "third"
  // appears once.
  compressed("platform-tarvex-2024-05-06T07-08-11.000.log.gz", {L("txn-a", "third", 11)});
  plain("platform-tarvex.log", {L("txn-a", "fourth", 12)});
  // Not backups of this log.
  plain("platform-tarvex-old.log", {L("txn-a", "stray")});
  // "old" is not a stamp of 23 characters, and this name has a stamp but another prefix, so
  // neither file is listed.
  plain("other-2024-05-06T07-08-09.000.log", {L("txn-a", "stray")});

  EXPECT_THAT(LogFilesInTimeOrder(log()),
              ElementsAre((dir_ / "platform-tarvex-2024-05-06T07-08-09.000.log.gz").string(),
                          (dir_ / "platform-tarvex-2024-05-06T07-08-10.000.log.gz").string(),
                          (dir_ / "platform-tarvex-2024-05-06T07-08-11.000.log").string(), log()));
  auto lines = TransactionLogLines(log(), "txn-a");
  ASSERT_TRUE(lines.ok()) << lines.error().message();
  // The mutex line waits until "first" claims it. "second" to "fourth" come from later files and
  // are still kept, because picking goes on across file boundaries.
  EXPECT_THAT(*lines, ElementsAre(kMutex, L("txn-a", "first", 9), L("txn-a", "second", 10),
                                  L("txn-a", "third", 11), L("txn-a", "fourth", 12)));
}

TEST_F(LogLinesTest, BackupsAloneAreEnoughAndALineCutByACrashStillCounts) {
  // No current log exists here, only a backup. The temporary stream closes at the end of the
  // statement, and the missing line break leaves the line to be handed over at the end of the
  // file.
  std::ofstream(dir_ / "platform-tarvex-2024-05-06T07-08-09.000.log", std::ios::binary)
      << L("txn-a", "no line end");
  auto lines = TransactionLogLines(log(), "txn-a");
  ASSERT_TRUE(lines.ok()) << lines.error().message();
  EXPECT_THAT(*lines, ElementsAre(L("txn-a", "no line end")));
}

TEST_F(LogLinesTest, FailsClearlyWhenNothingCanBeRead) {
  auto missing = TransactionLogLines(log(), "txn-a");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "no log at " + log() + " (nor rotated backups beside it)");

  // A readable current log stands beside the damaged backup, to show that the call fails as a
  // whole instead of returning the lines it could get.
  plain("platform-tarvex.log", {kA1});
  std::string damaged;
  {
    compressed("platform-tarvex-2024-05-06T07-08-09.000.log.gz",
               std::vector<std::string>(2000, kA1));
    // The block closes this stream before the same file is rewritten below.
    std::ifstream in(dir_ / "platform-tarvex-2024-05-06T07-08-09.000.log.gz", std::ios::binary);
    damaged.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Half the file still has its gzip header, so zlib goes on treating it as compressed; the end of
  // the stream and the trailer are gone. The loss may show up while reading or on closing, and
  // both messages contain the text checked below.
  damaged.resize(damaged.size() / 2);
  std::ofstream(dir_ / "platform-tarvex-2024-05-06T07-08-09.000.log.gz",
                std::ios::binary | std::ios::trunc)
      << damaged;
  auto broken = TransactionLogLines(log(), "txn-a");
  ASSERT_FALSE(broken.ok());
  EXPECT_THAT(broken.error().message(), HasSubstr("damaged compressed log"));
  EXPECT_EQ(broken.error().message().find('\n'), std::string::npos);
}

}  // namespace
}  // namespace tarvex::support
