/*
 * Runs the reader over real files in a temporary folder and over literal texts, checking the code,
 * the cause and what the record holds afterwards. One table drives the bulk of the cases: each is
 * a closure that fills a fresh record, so a case cannot see what another decoded. Separate tests
 * cover a file without read permission and the mapping from errors to categories.
 */
#include "json/deserializer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "errors/exception.h"
#include "testing/platform_facts.h"

namespace tarvex::json {
namespace {

namespace fs = std::filesystem;

struct Record {
  std::string A;
  // The starting value shows whether a null or a failed read left the field alone.
  std::string Name = "kept";
  int Count = 0;
  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("A", "A", s.A);
    v("Name", "name", s.Name);
    v("Count", "count", s.Count);
  }
};

class DeserializerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps test runs that share the temporary folder out of each other's files.
    dir_ =
        fs::temp_directory_path() / ("deserializer_test_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // Gives back the access that one test takes away, before the folder is removed. In the other
    // tests locked.json does not exist, and ec takes the error instead of an exception.
    fs::permissions(dir_ / "locked.json", fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  std::string write(const std::string& name, std::string_view content) {
    fs::path p = dir_ / name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before its path is handed to a reader. Binary mode keeps "\r\n" as given on every platform.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  fs::path dir_;
};

TEST_F(DeserializerTest, ReadsOrFailsWithItsCode) {
  const std::string missing = (dir_ / "missing.json").string();
  // plain.json is a regular file, so this path asks for an entry inside something that is not a
  // folder.
  const std::string notDir = write("plain.json", "{}") + "/inside.json";
  // One bracket more than the limit of 1000: the text would be refused if brackets inside a
  // string, or after the first value, were counted.
  const std::string deepText(1001, '[');
  // The defaults of wantA and wantName describe an untouched record, so a case states them only
  // where the read changes a field.
  struct Case {
    std::string name;
    std::function<Error(Record*)> read;
    std::string code;   // empty: success
    std::string inner;  // expected start of the cause's text; empty: no cause
    std::string wantA = "";
    std::string wantName = "kept";
  } cases[] = {
      {"blank file", [&](Record* r) { return ReadFile(r, write("blank.json", "  \n\t\r\n  ")); },
       kJSONInvalidStream, ""},
      {"file starting with }",
       [&](Record* r) { return ReadFile(r, write("c.json", "}{\"a\":1}")); }, kJSONInvalidStream,
       ""},
      {"text starting with ]", [](Record* r) { return ReadString(r, " ]"); }, kJSONInvalidStream,
       ""},
      {"empty text", [](Record* r) { return ReadString(r, ""); }, kJSONBlankString, ""},
      {"empty path", [](Record* r) { return ReadFile(r, ""); }, kJSONEmptyFilePath, ""},
      {"missing file", [&](Record* r) { return ReadFile(r, missing); }, kJSONFileNotFound,
       "open " + missing + ": no such file or directory"},
      // Windows reports a path through a file as a path it cannot find, in its own words.
      {"path through a file", [&](Record* r) { return ReadFile(r, notDir); }, kJSONFileNotFound,
       "open " + notDir + (testing::kOnWindows ? ": " : ": not a directory")},
      {"directory", [&](Record* r) { return ReadFile(r, dir_.string()); },
       kJSONInvalidFilePathOrUnableToRead, "read " + dir_.string() + ": is a directory"},
      {"key matched without case",
       [&](Record* r) { return ReadFile(r, write("a.json", R"({"a":"x", "NAME": null})")); }, "",
       "", "x"},
      {"only the first value is read",
       [](Record* r) {
         // Goes through the shared object rather than the free function, so the virtual call is
         // covered too.
         return GetDeserializer().ReadString(r, R"({"a":"1"} {"a":"2", "name":3})");
       },
       "", "", "1"},
      {"number into text", [](Record* r) { return ReadString(r, R"({"a":"x","name":5})"); },
       kJSONFailedToDeserialize, "json: cannot unmarshal number 5 into field Name of type string",
       "x"},
      {"malformed", [](Record* r) { return ReadString(r, R"({"a":)"); }, kJSONFailedToDeserialize,
       "["},
      {"nested too deep",
       [](Record* r) {
         // The brace is level 1, so the 1000th "[" is level 1001 and the scan stops there, before
         // anything is decoded. The brackets are balanced, so depth is the only reason for the
         // parse to be refused.
         return ReadString(r,
                           "{\"A\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
       },
       kJSONFailedToDeserialize, "json: value nested deeper than 1000 levels"},
      {"brackets in strings and after the value do not nest",
       [&](Record* r) { return ReadString(r, "{\"a\":\"\\\"" + deepText + "\"}" + deepText); }, "",
       "", "\"" + deepText},
      {"absent target before the input",
       [](Record*) { return GetDeserializer().ReadString(nullptr, "}"); }, kJSONNotAPointerOrNil,
       ""},
      {"typed null target", [](Record*) { return Deserialize(static_cast<Record*>(nullptr), ""); },
       kJSONNotAPointerOrNil, ""},
  };
  for (const Case& c : cases) {
    Record r;
    Error err = c.read(&r);
    // Success has an empty message, so the empty code in the table checks for it as well.
    EXPECT_EQ(err.message(), c.code) << c.name;
    if (!c.code.empty()) {
      EXPECT_EQ(errors::GetErrorCode(err), c.code) << c.name;
    }
    Error inner = errors::GetInnerError(err);
    if (c.inner.empty()) {
      EXPECT_TRUE(inner.ok()) << c.name << ": " << inner.message();
    } else {
      // rfind with position 0 matches only at the start, so this is a prefix test. The table needs
      // one where the rest of the wording belongs to the JSON library or to the system, as with
      // "[" for malformed input.
      EXPECT_EQ(inner.message().rfind(c.inner, 0), 0u) << c.name << ": " << inner.message();
    }
    // Checked after failures too, since fields decoded before the error keep their new values: in
    // "number into text", A is already "x" when name is refused.
    EXPECT_EQ(r.A, c.wantA) << c.name;
    EXPECT_EQ(r.Name, c.wantName) << c.name;
  }
}

TEST_F(DeserializerTest, UnreadableFileIsPermissionDenied) {
  std::string path = write("locked.json", "{}");
  fs::permissions(path, fs::perms::none);
  // Such a user can open the file in spite of its permissions, and the read below would then
  // succeed, so the file is tried first.
  if (std::ifstream(path).is_open()) GTEST_SKIP() << "privileged user reads any file";
  Record r;
  Error err = ReadFile(&r, path);
  EXPECT_EQ(err.message(), kJSONFilePermissionDenied);
  // The system's wording has its first letter lowered by the reader, hence the small "p".
  EXPECT_EQ(err.cause().message(), "open " + path + ": permission denied");
  EXPECT_EQ(DetermineJsonDeserializeErrors(err),
            std::make_pair(std::string("FileSystem"), std::string("AccessDenied")));
}

TEST(DeserializeErrorsTest, MapsCodesToCategories) {
  Record r;
  Error missing = ReadFile(&r, "/nonexistent-dir/x.json");
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(DetermineJsonDeserializeErrors(missing), P("FileSystem", "FileNotFound"));
  EXPECT_EQ(DetermineJsonDeserializeErrors(errors::New(kJSONFilePermissionDenied)),
            P("FileSystem", "AccessDenied"));
  // "{" passes the check of the first character and fails in the parser, so its code is not one of
  // the two file codes.
  EXPECT_EQ(DetermineJsonDeserializeErrors(ReadString(&r, "{")), P("Internal", "Operational"));
  // Only the read errors themselves carry a file-system code.
  EXPECT_EQ(GetOsErrorMessage(errors::GetInnerError(missing)), kJSONFileNotFound);
  // The same words in a plain error give nothing, because the lookup goes by the attached detail
  // and never reads the text.
  EXPECT_EQ(GetOsErrorMessage(Error("open x: no such file or directory")), std::nullopt);
}

}  // namespace
}  // namespace tarvex::json
