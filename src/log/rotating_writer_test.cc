/*
 * Drives the writer against real files in a fresh temporary folder, with a fake clock in control
 * of the stamps. Compression and pruning run on the thread that calls Write, so in the
 * single-threaded tests archives can be read back as soon as Write returns. Expected archive names
 * come from BackupName with the same clock, moved by hand to the moment of the rotation. The last
 * test runs several threads at once and checks the sum of all files instead of single names.
 */
#include "log/rotating_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/fake_clock.h"

namespace tarvex::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;

std::string readPlain(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Failures come back as marker text, so a comparison fails with a readable message. The result of
// gzclose counts too: zlib reports there a stream that ended in the middle, which a short read
// alone does not show.
std::string readGz(const fs::path& p) {
  const std::u8string name = p.u8string();
  gzFile f = gzopen(reinterpret_cast<const char*>(name.c_str()), "rb");
  if (f == nullptr) return "<cannot open>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  int end = gzclose(f);
  if (n < 0 || end != Z_OK) return "<corrupt>";
  return out;
}

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The random number and the test name keep runs apart. Each writer lives in a test body, so it has
// closed its file before TearDown removes the folder.
class RotatingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tarvex-rotate-" + std::to_string(std::random_device{}()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    path_ = (dir_ / "app.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string backup(Time t) const { return RotatingWriter::BackupName(path_, t); }

  testing::FakeClock clock_;
  fs::path dir_;
  std::string path_;
};

TEST_F(RotatingWriterTest, RotatedFileIsGzipOfTheOldLinesNamedByUtcStamp) {
  RotatingWriter w({.path = path_, .maxBytes = 100, .maxBackups = 5, .maxAgeDays = 30});
  // With the newline each line is 60 bytes: the first fits under 100, the second would make 120.
  std::string a(59, 'a'), b(59, 'b');
  w.Write(a + "\n");
  // The clock moves between the writes, so the .123 in the name shows that the stamp is the time
  // of the rotation, not of the first line.
  clock_.Advance(std::chrono::milliseconds(123));
  w.Write(b + "\n");  // 120 bytes would pass the limit: the first line moves aside

  EXPECT_EQ(backup(clock_.Now()), (dir_ / "app-2024-05-06T07-08-09.123.log").string());
  EXPECT_EQ(readGz(backup(clock_.Now()) + ".gz"), a + "\n");
  EXPECT_EQ(readPlain(path_), b + "\n");
  // Nothing but the live file and the archive: no plain copy, no temporary left.
  EXPECT_EQ(namesIn(dir_),
            (std::set<std::string>{"app.log", "app-2024-05-06T07-08-09.123.log.gz"}));
}

TEST_F(RotatingWriterTest, LineLongerThanLimitIsWrittenWhole) {
  // The clock stands still here. The file sizes before each later write are 6, 51 and 51, and each
  // sum passes 10, so there are three rotations, stamped +0, +1 and +2 ms.
  RotatingWriter w({.path = path_, .maxBytes = 10});
  std::string big(50, 'x');
  w.Write("short\n");
  w.Write(big + "\n");  // rotates, then lands alone in the fresh file
  w.Write(big + "\n");  // rotates again; the stamp collides and is moved on by a millisecond
  w.Write("end\n");

  EXPECT_EQ(readPlain(path_), "end\n");
  EXPECT_EQ(readGz(backup(clock_.Now()) + ".gz"), "short\n");
  Time next(clock_.Now().point() + std::chrono::milliseconds(1));
  Time last(clock_.Now().point() + std::chrono::milliseconds(2));
  EXPECT_EQ(readGz(backup(next) + ".gz"), big + "\n");
  EXPECT_EQ(readGz(backup(last) + ".gz"), big + "\n");
}

TEST_F(RotatingWriterTest, BackupCountAndAgeLimitsPrune) {
  Time now = clock_.Now();
  Time old40(now.point() - hours(24 * 40));
  Time old10(now.point() - hours(24 * 10));
  std::ofstream(backup(old40), std::ios::binary) << "forty days\n";
  std::ofstream(backup(old10), std::ios::binary) << "ten days\n";
  // Matches the prefix "app-" and the extension, but "other" is no stamp, so pruning must leave it
  // alone.
  std::ofstream(dir_ / "app-other.log", std::ios::binary) << "another logger's file\n";

  // Every line is 7 bytes, so a second one (14 > 8) always rotates.
  RotatingWriter w({.path = path_, .maxBytes = 8, .maxBackups = 3, .maxAgeDays = 30});
  w.Write("line-1\n");
  // The first write already tidies up: the old one is gone, the leftover plain one compressed.
  EXPECT_FALSE(fs::exists(backup(old40)));
  EXPECT_FALSE(fs::exists(backup(old10)));
  EXPECT_EQ(readGz(backup(old10) + ".gz"), "ten days\n");

  for (int i = 2; i <= 4; ++i) {
    clock_.Advance(seconds(1));
    w.Write("line-" + std::to_string(i) + "\n");
  }
  // Three rotations at +1s, +2s, +3s; with three kept, the ten-day-old one goes.
  std::set<std::string> expected = {"app.log", "app-other.log"};
  // Line i is moved aside when line i+1 arrives, i seconds after the start, so the archive of +1s
  // holds "line-1".
  for (int i = 1; i <= 3; ++i) {
    std::string name = backup(Time(now.point() + seconds(i))) + ".gz";
    expected.insert(fs::path(name).filename().string());
    EXPECT_EQ(readGz(name), "line-" + std::to_string(i) + "\n");
  }
  EXPECT_EQ(namesIn(dir_), expected);
}

TEST_F(RotatingWriterTest, InterruptedCompressionIsRedoneWithoutLoss) {
  Time earlier(clock_.Now().point() - hours(1));
  std::string plain = backup(earlier);
  std::ofstream(plain, std::ios::binary) << "kept lines\n";
  // Its name ends in ".tmp", so the scan does not take it for a backup; compressing the plain file
  // overwrites it and renames it away.
  std::ofstream(plain + ".gz.tmp", std::ios::binary) << "half-written archive";

  RotatingWriter w({.path = path_, .maxBytes = 1 << 20});
  w.Write("new\n");

  EXPECT_EQ(readGz(plain + ".gz"), "kept lines\n");
  EXPECT_FALSE(fs::exists(plain));
  EXPECT_FALSE(fs::exists(plain + ".gz.tmp"));
}

TEST_F(RotatingWriterTest, CreatesMissingFoldersAndDropsWritesAfterClose) {
  std::string nested = (dir_ / "a" / "b" / "app.log").string();
  RotatingWriter w({.path = nested});
  w.Write("one\n");
  w.Close();
  w.Write("two\n");
  EXPECT_EQ(readPlain(nested), "one\n");
}

TEST_F(RotatingWriterTest, ConcurrentWritersProduceOnlyWholeLines) {
  constexpr int kThreads = 4;
  constexpr int kLines = 400;
  {
    // Zero for both limits turns pruning off; otherwise old lines would vanish and the final count
    // could not hold.
    RotatingWriter w({.path = path_, .maxBytes = 2048, .maxBackups = 0, .maxAgeDays = 0});
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&w, t] {
        for (int i = 0; i < kLines; ++i) {
          w.Write("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                  std::string(static_cast<size_t>(20 + i % 50), '.') + "\n");
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  std::string all;
  int archives = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    std::string name = e.path().filename().string();
    if (name.ends_with(".gz")) {
      ++archives;
      all += readGz(e.path());
    } else {
      ASSERT_EQ(name, "app.log");
      all += readPlain(e.path());
    }
  }
  EXPECT_GT(archives, 10);
  std::set<std::string> seen;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) {
    ASSERT_TRUE(line.starts_with("thread ")) << line;
    size_t dots = line.size() - line.find_last_not_of('.') - 1;
    int i = std::stoi(line.substr(line.find("line ") + 5));
    ASSERT_EQ(dots, static_cast<size_t>(20 + i % 50)) << line;
    ASSERT_TRUE(seen.insert(line).second) << "twice: " << line;
  }
  // Together with the check for duplicates, 1600 distinct lines mean that none was lost in a
  // rotation.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace tarvex::log
