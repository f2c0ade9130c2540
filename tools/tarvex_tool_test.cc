// Runs the built tarvex-tool on real files, as a package author would.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "operators/merge_operator.h"
#include "platform/process_info.h"
#include "testing/run_program.h"
#include "testing/scoped_env.h"
#include "testing/zip_builder.h"

namespace {

namespace fs = std::filesystem;

using Outcome = tarvex::testing::ProgramOutcome;
using nlohmann::json;
using tarvex::testing::ZipBuilder;

// Each test works in a scratch folder of its own and passes the tool bare file names such as
// cfg.json. These name the files that write() put there, because tool() hands dir_ to RunProgram
// with the command. Code that runs inside the test process has a different current folder and must
// go through path() instead.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name keeps tests of one process apart, and the process ID keeps apart processes
    // that run the same test at once, for example two builds on one machine sharing the temporary
    // folder.
    dir_ = fs::temp_directory_path() /
           (std::string("tarvex_tool_test_") +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
            std::to_string(tarvex::platform::ProcessID()));
    // A run that was killed never reached TearDown, and its process ID can come round again, so
    // leftovers are cleared before the folder is made. remove_all does not fail when nothing is
    // there.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::string& bytes) const {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // tool started next sees the whole file. Binary mode keeps the bytes as given on Windows too.
    // Folders are not created: a name such as root/config/x.json needs its parent folder made
    // first.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  // A file that cannot be opened reads as an empty text, so comparing with "" cannot tell a
  // missing file from an empty one. Use fs::exists where that matters.
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // Messages and reports are lines of text, which the system writes its own way ("\r\n" on
  // Windows) and are compared by their lines; patch and merge print a file's bytes, compared
  // exactly.
  Outcome tool(const std::string& arguments) const {
    Outcome o = tarvex::testing::RunProgram(TARVEX_TOOL, arguments, dir_);
    o.err = plainLines(o.err);
    // The decision rests on how the argument text begins, so the command must be its first word,
    // followed by a space. Options placed in front of patch or merge would get their output
    // changed here and hide a wrong line ending.
    if (!arguments.starts_with("patch ") && !arguments.starts_with("merge ")) {
      o.out = plainLines(o.out);
    }
    return o;
  }
  static std::string plainLines(std::string text) {
    // Only the carriage return is erased, and the search starts again from the beginning, so a run
    // of them before a line feed goes entirely: "\r\r\n" becomes "\r\n" and then "\n". A carriage
    // return with no line feed after it stays. Each round shortens the text, so the loop ends.
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
    return text;
  }
  static int exitCode(const Outcome& o) { return o.status; }

  fs::path dir_;
};

// "plugins" comes before "a" here, while the outputs expected below have "a" first, so the tests
// also pin that the tool writes keys in sorted order. The text has no spaces or line breaks, which
// makes any rewriting of cfg.json visible in a byte comparison.
constexpr char kConfig[] = R"({"plugins":[{"name":"core","v":1}],"a":{"b":1}})";

TEST_F(ToolTest, PatchPrintsTheEngineOutputAndWritesNothing) {
  write("cfg.json", kConfig);
  // The path segment {'name':'core'} picks the array element by the value of a member instead of
  // by its index. It finds the only plugin, whose v goes from 1 to 2.
  write("patch.json", R"([{"op":"replace","path":"/plugins/{'name':'core'}/v","value":2}])");
  Outcome o = tool("patch cfg.json patch.json");
  EXPECT_EQ(o.status, 0) << o.err;
  // Patch output is indented by four spaces and has no line feed after the last brace. Merge
  // output, checked in the next test, is indented by tabs and ends with one. The two must not be
  // brought into line with each other.
  EXPECT_EQ(o.out,
            "{\n    \"a\": {\n        \"b\": 1\n    },\n    \"plugins\": [\n        {\n"
            "            \"name\": \"core\",\n            \"v\": 2\n        }\n    ]\n}");
  EXPECT_EQ(read("cfg.json"), kConfig);

  // A remove of a missing member fails unless asked to pass.
  write("patch.json", R"([{"op":"remove","path":"/a/gone"}])");
  o = tool("patch cfg.json patch.json");
  EXPECT_NE(o.status, 0);
  EXPECT_EQ(o.out, "");
  // Only the beginning is compared. The failing operation is printed in Go's map notation, with
  // its keys sorted, and the text after "for path: " is left open.
  EXPECT_TRUE(
      o.err.starts_with("error while applying patch: [map[op:\"remove\" "
                        "path:\"/a/gone\"]] with error: error in remove for path: "))
      << o.err;
  // This is the same patch file as in the failing run, so the option alone makes the difference.
  // Since /a/gone was not there, "a" comes out with its one member untouched.
  o = tool("patch cfg.json patch.json --allow-missing-remove");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("{\n    \"a\": {\n        \"b\": 1\n    },")) << o.out;

  o = tool("patch none.json patch.json");
  EXPECT_NE(o.status, 0);
  EXPECT_TRUE(o.err.starts_with("error reading file: none.json with error: ")) << o.err;
}

TEST_F(ToolTest, MergePrintsExactlyWhatTheOperatorWrites) {
  write("cfg.json", kConfig);
  // MergeMaps writes its result into the file named second, while the tool only prints. The
  // operator therefore gets a copy, and cfg.json stays as it was for the comparison and for the
  // Remove run further down.
  write("copy.json", kConfig);
  // The delta has one case for each rule checked below: a plugin whose name matches and is updated
  // in place, one without a match that is appended, characters that are escaped on output, and a
  // number whose fraction is zero.
  write("delta.json", R"({"plugins":[{"name":"core","v":3},{"name":"new"}],"t":"<&>","n":1.0})");
  Outcome o = tool("merge cfg.json delta.json --action Add");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(read("cfg.json"), kConfig);

  tarvex::operators::ModeAdd add;
  // The call gives back an error, so false means success. It takes the delta first and the target
  // second, the reverse of the tool's command line.
  ASSERT_FALSE(add.MergeMaps(path("delta.json"), path("copy.json")));
  EXPECT_EQ(o.out, read("copy.json"));
  EXPECT_TRUE(
      o.out.ends_with("\t\"n\": 1,\n\t\"plugins\": [\n\t\t{\n\t\t\t\"name\": \"core\",\n"
                      "\t\t\t\"v\": 3\n\t\t},\n\t\t{\n\t\t\t\"name\": \"new\"\n\t\t}\n\t],"
                      "\n\t\"t\": \"\\u003c\\u0026\\u003e\"\n}\n"))
      << o.out;

  // The merge starts again from kConfig, because the Add run only printed its result. "t" and "n"
  // of the delta have no counterpart in cfg.json and change nothing, and "a" is not in the delta
  // and stays.
  o = tool("merge cfg.json delta.json --action Remove");
  EXPECT_EQ(o.status, 0) << o.err;
  // The matched element loses every member and so disappears.
  EXPECT_EQ(o.out, "{\n\t\"a\": {\n\t\t\"b\": 1\n\t},\n\t\"plugins\": []\n}\n");
}

TEST_F(ToolTest, MergeFailuresPrintTheProgramsTextAndExitNonZero) {
  write("cfg.json", kConfig);
  // "a" is an object in cfg.json and a number here, which gives the TypeMismatch of the second
  // case. The first case fails on its action and the third on its missing file, whatever the delta
  // holds.
  write("delta.json", R"({"a":5})");
  struct Case {
    // want is the beginning of standard error. The first two texts run to the end of their line;
    // the third stops after "Error:- ", where the reason for the failed open follows.
    std::string args, want;
  } cases[] = {
      {"merge cfg.json delta.json --action Update",
       "TXConfigOperationError : Unsupported Action : Update\n"},
      {"merge cfg.json delta.json --action Add", "TypeMismatch: a\n"},
      {"merge none.json delta.json --action Add",
       "TXConfigOperationError : Config operation Parse File for none.json Failed. Error:- "},
  };
  for (const Case& c : cases) {
    Outcome o = tool(c.args);
    EXPECT_NE(o.status, 0) << c.args;
    EXPECT_EQ(o.out, "") << c.args;
    EXPECT_TRUE(o.err.starts_with(c.want)) << c.args << ": " << o.err;
  }
  // A missing argument is the command line's own error.
  Outcome o = tool("merge cfg.json delta.json");
  EXPECT_NE(o.status, 0);
  // Only the name of the missing option is looked for, so the wording of the command line's
  // message may change freely.
  EXPECT_NE(o.err.find("--action"), std::string::npos) << o.err;
  EXPECT_EQ(read("cfg.json"), kConfig);
}

// ---- validate ----

constexpr char kA[] = "x";                                    // the package file a.txt
constexpr char kAMD5[] = "9dd4e461268c8034f5c8564e155c67a6";  // its MD5
// This is a good JSON patch but an array, not an object. It therefore passes in a Configuration
// operation under manifest version 2.0 and fails as a merge under 1.0. The plan test also uses it
// to turn {"a":1} into {"a":2}.
constexpr char kPatch[] = R"([{"op":"replace","path":"/a","value":2}])";

// A manifest that passes every check, with `change` merged over it.
std::string Manifest(const json& operations, const json& change = json::object()) {
  json m = {{"manifest_version", "2.0"},
            {"name", "p"},
            {"version", "1.0"},
            {"minimumAgentVersion", "1.0.0.0"},
            {"operations", operations}};
  // update works on top-level keys only: a key in change replaces the whole value, and a new key
  // is added. So {"extra", 1} adds a key and {"minimumAgentVersion", ""} blanks one, but no key
  // can be taken out this way. Give the operations as the first argument, since an "operations"
  // key in change would replace them.
  m.update(change);
  return m.dump();
}

json Op(const std::string& type, const std::string& action, const std::string& name,
        const json& more = json::object()) {
  // The three keys are written even when a text is empty, so a case that passes "" tests an empty
  // value, not an absent key. more is laid over them in the same way as change in Manifest.
  json op = {{"type", type}, {"action", action}, {"name", name}};
  op.update(more);
  return op;
}

ZipBuilder Package(const std::string& manifest) {
  ZipBuilder zip;
  // The manifest is taken as text, not as json, so that a case can pack one that does not parse.
  // a.txt and patch.json are in the archive whether or not an operation names them. A case can
  // chain further File and Symlink calls on the result.
  zip.File("manifest.json", manifest).File("a.txt", kA).File("patch.json", kPatch);
  return zip;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A final line feed does not produce an extra empty line, and an empty text gives no lines at
  // all. The size of the result is thus the number of findings printed, which the validate test
  // relies on.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The expected lines follow the order in which the tool reports: refused archive entries, then the
// top-level keys of the manifest, then the operations by index. The last case mixes the kinds to
// hold that order. An operation that raises no finding has no line, so the numbers can skip: in
// the digest case operations[2] passes, because its MD5 differs from the computed one only in case
// and blanks.
TEST_F(ToolTest, ValidateReportsEveryProblemOfABrokenPackage) {
  // Some cases hold entries that must pass beside those that must fail. In the backup case "conf"
  // gives no line, while "conf/" counts as the same entry listed twice. In the download case
  // "../bin" with "f.bin" is accepted and "../../outside" is refused, so one step up from a
  // download's base folder still lies inside the agent root. A File Add to "../x" has no such step
  // to spare.
  struct Case {
    // This goes into the trace of a failure; the cases share one loop, so without it a failed
    // check would not tell which package it came from.
    std::string label;
    // The templates case depends on the order of its operations. The first two are WebFunctions
    // that set DATA and B64 and raise no finding themselves; the operations after them refer to
    // these variables, and one to NOPE, which nothing sets.
    ZipBuilder zip;
    std::string args;
    // The lines expected on standard output, in order; one ending in "*" is matched as a prefix.
    std::vector<std::string> lines;
  } cases[] = {
      {"entry names",
       Package(Manifest(json::array())).File("../evil.txt", "e").Symlink("link", "/etc"),
       "",
       {"error: ../evil.txt: the installer refuses this entry (its target lies outside the "
        "extraction folder) and with it the package",
        "error: link: the installer refuses this entry (symbolic links are not extracted) and "
        "with it the package",
        "warning: manifest.json: operations: the package has no operations"}},
      {"not JSON", Package(R"({"name": "p",)"), "", {"error: manifest.json: not valid JSON: *"}},
      {"a zipped folder",
       ZipBuilder().File("pkg/manifest.json", Manifest(json::array())),
       "",
       {"error: manifest.json: not found at the top of the archive: the installer fails the "
        "package (found at pkg/manifest.json: zip the folder's contents, not the folder)"}},
      {"keys and kinds",
       Package(Manifest(json::array({Op("File", "Execute", "a.txt",
                                        {{"arguments", "/quiet"}, {"environmentVariable", "X"}})}),
                        {{"extra", 1}})),
       "",
       {"warning: manifest.json: extra: unknown key: the installer ignores it",
        "error: manifest.json: operations[0].arguments: expected a list of texts, found a text: "
        "the installer cannot read the manifest",
        "warning: manifest.json: operations[0].environmentVariable: unknown key: the installer "
        "ignores it (did you mean \"invironmentVariable\"?)"}},
      {"types and actions",
       Package(Manifest(
           {Op("Files", "Add", "a.txt"), Op("File", "add", "a.txt"), Op("Service", "Restart", "S"),
            Op("Configuration", "Add", "patch.json", {{"installationPath", "config/x.json"}})},
           {{"manifest_version", "1.0"}})),
       "",
       {"error: manifest.json: operations[0].type: unknown operation type \"Files\": the "
        "installer skips the operation and counts it a success (did you mean \"File\"?)",
        "error: manifest.json: operations[1].action: unknown File action \"add\": the installer "
        "fails the operation (did you mean \"Add\"?)",
        "error: manifest.json: operations[2].action: unknown Service action \"Restart\": the "
        "installer fails the operation and restores the package (did you mean \"Start\"?)",
        // A merge (manifest version 1.0) takes an object, not a patch.
        "error: manifest.json: operations[3].name: patch.json is no JSON object to merge (json: "
        "cannot unmarshal array into value of type map[string]any): the installer fails the "
        "operation"}},
      {"paths outside the tree",
       Package(
           Manifest({Op("File", "Add", "a.txt", {{"installationPath", "../x"}}),
                     Op("File", "Remove", "bin/../../../etc/passwd"),
                     Op("File", "Rename", "a", {{"newFileName", "\\\\server\\share\\b"}}),
                     Op("File", "Remove", ""), Op("File", "Execute", "../run.exe"),
                     Op("Configuration", "", "patch.json", {{"installationPath", "C:x.json"}}),
                     Op("File", "Execute", "\\\\server\\share\\run.exe")})),
       "",
       {"error: manifest.json: operations[0].installationPath: \"../x\" lies outside the agent "
        "root: the installer refuses the operation",
        "error: manifest.json: operations[1].name: \"bin/../../../etc/passwd\" lies outside the "
        "agent root: the installer refuses the operation",
        "error: manifest.json: operations[2].newFileName: \"\\\\\\\\server\\\\share\\\\b\" lies "
        "outside "
        "the agent root: the installer refuses the operation",
        "error: manifest.json: operations[3].name: names the agent root itself: the installer "
        "refuses the operation",
        "warning: manifest.json: operations[4].name: \"../run.exe\" lies outside the package: "
        "the installer runs it only when the package is unpacked inside the agent tree and the "
        "program is there, and refuses the operation otherwise",
        "error: manifest.json: operations[5].installationPath: \"C:x.json\" lies outside the "
        "agent root: the installer refuses the operation",
        "error: manifest.json: operations[6].name: \"\\\\\\\\server\\\\share\\\\run.exe\" lies "
        "outside the package: the installer refuses the operation"}},
      {"package files and digests",
       Package(Manifest(
           {Op("File", "Add", "missing.txt"), Op("File", "Add", "a.txt", {{"fileHash", "00"}}),
            // MD5 is compared without regard to case and blanks, as the installer does.
            Op("File", "Add", "a.txt", {{"fileHash", " 9DD4E461268C8034F5C8564E155C67A6\n"}}),
            Op("File", "Add", "a.txt", {{"fileHash", kAMD5}, {"fileHashType", "sha512"}}),
            Op("Configuration", "", "a.txt", {{"installationPath", "config/x.json"}}),
            Op("File", "Execute", "bin/setup.exe")})),
       "",
       {"error: manifest.json: operations[0].name: \"missing.txt\" is not in the package: the "
        "installer fails the operation",
        "error: manifest.json: operations[1].fileHash: MD5 of \"a.txt\" is "
        "9dd4e461268c8034f5c8564e155c67a6, not \"00\": the installer refuses the file and "
        "restores the package",
        "error: manifest.json: operations[3].fileHashType: unknown digest type \"sha512\" (MD5, "
        "SHA1, SHA256 or NONE): the installer cannot check the file and fails the operation",
        "error: manifest.json: operations[4].name: a.txt is no JSON patch (*",
        "error: manifest.json: operations[5].name: \"bin/setup.exe\" is not in the package: the "
        "installer fails the operation"}},
      {"templates",
       Package(Manifest(
           {Op("File", "WebFunction", "",
               {{"url", "https://h/f"}, {"webFunction", {{"EnvironmentVariable", "DATA"}}}}),
            Op("File", "WebFunction", "",
               {{"url", "https://h/g"},
                {"webFunction", {{"EnvironmentVariable", "B64"}, {"ValueAs", "Base64"}}}}),
            Op("File", "Add", "a.txt",
               {{"installationPath", "{{.dir"},
                {"templateFields", {{"InstallationPath", "DATA"}}}}),
            Op("File", "Add", "a.txt", {{"templateFields", {{"installationPath", "DATA"}}}}),
            Op("File", "Execute", "a.txt", {{"templateFields", {{"Arguments", "DATA"}}}}),
            Op("File", "Add", "a.txt", {{"templateFields", {{"Name", "NOPE"}}}}),
            Op("File", "Download", "f.bin",
               {{"url", "{{.u}}"}, {"templateFields", {{"URL", "B64"}}}})})),
       "",
       {"error: manifest.json: operations[2].installationPath: bad template (ErrTemplateInvalid "
        "template: InstallationPath:1: unclosed action): the installer skips the operation",
        "error: manifest.json: operations[3].templateFields.installationPath: "
        "ErrTemplateNotSupported installationPath: no field of the operation is so named: the "
        "installer skips the operation (did you mean \"InstallationPath\"? template fields use "
        "the operation's field names, not its keys)",
        "error: manifest.json: operations[4].templateFields.Arguments: Arguments holds no text "
        "and cannot take a template (ErrTemplatePanic): the installer skips the operation",
        "warning: manifest.json: operations[5].templateFields.Name: environment variable "
        "\"NOPE\" is set by no earlier WebFunction operation of operations: unless an earlier "
        "package sets it, the template has no data (ErrTemplateInvalidSource) and the installer "
        "skips the operation",
        "error: manifest.json: operations[6].templateFields.URL: environment variable \"B64\" "
        "holds Base64 text (operations[1].webFunction.ValueAs), not a JSON object: the template "
        "has no data (ErrTemplateInvalidSource)"}},
      {"systems and agent version against the endpoint",
       Package(Manifest(
           json::array({Op("File", "Remove", "x",
                           {{"unsupportedOS", {{{"type", "windows"}, {"version", "10"}}}},
                            {"supportedOnlyForOS", {{{"name", "Windows"}, {"type", "Win10"}}}}})}),
           {{"minimumAgentVersion", "1.2.3.5"},
            {"unsupportedOS", {{{"name", "server"}, {"type", "WINDOWS"}}}}})),
       "--os 'Windows Server 2019' --agent-version 1.2.3.4",
       {"error: manifest.json: minimumAgentVersion: current Agent Version 1.2.3.4 less than "
        "minimum required Agent Version 1.2.3.5: the installer refuses the package",
        "error: manifest.json: unsupportedOS[0]: matches the endpoint's system: the installer "
        "refuses the package (Package not supported for this OS {Name:Windows Server 2019 "
        "Type:windows Version:})",
        "warning: manifest.json: operations[0].unsupportedOS[0].version: not compared: the entry "
        "stands for every version",
        "warning: manifest.json: operations[0].unsupportedOS[0]: matches the endpoint's system: "
        "the operation is skipped there",
        "warning: manifest.json: operations[0].supportedOnlyForOS[0].type: \"Win10\" is no "
        "system type the installer reports (windows, linux): the entry matches no system",
        "error: manifest.json: operations[0].supportedOnlyForOS: no entry can match a system: "
        "the operation is skipped everywhere"}},
      {"no minimum agent version",
       Package(Manifest(json::array({Op("File", "Remove", "x")}), {{"minimumAgentVersion", ""}})),
       "",
       {"error: manifest.json: minimumAgentVersion: missing: the installer refuses the package "
        "(TXValidateManifestError : Minimum agent version blank)"}},
      {"a minimum with fewer parts",
       Package(
           Manifest(json::array({Op("File", "Remove", "x")}), {{"minimumAgentVersion", "2.0.0"}})),
       "--agent-version 1.0.0.0",
       {"warning: manifest.json: minimumAgentVersion: \"2.0.0\" has 3 parts: versions compare as "
        "their parts' four-digit groups written one after the other, so it is lower than every "
        "version with more parts (2.0.0 is lower than 1.0.0.0)"}},
      {"installer logs and backup entries",
       Package(Manifest(
           {Op("File", "Execute", "a.txt", {{"logFile", "../../x.log"}, {"logMaxSize", 0}}),
            Op("File", "Execute", "a.txt", {{"logFile", "other.log"}, {"logMaxSize", 10}}),
            Op("File", "Add", "a.txt", {{"logFile", "add.log"}})},
           {{"backup", {"../up", "", "conf", "conf/"}}})),
       "",
       {"error: manifest.json: backup[0]: \"../up\" lies outside the agent root: the backup "
        "fails and the package with it",
        "warning: manifest.json: backup[1]: names the agent root itself: every file of the agent "
        "is copied aside",
        "warning: manifest.json: backup[3]: listed twice: backed up once",
        "error: manifest.json: operations[0].logFile: \"../../x.log\" lies outside the package "
        "folder, where the installer runs: its log is never copied",
        "warning: manifest.json: operations[0].logMaxSize: 0 or less: the log is copied as an "
        "empty text",
        "warning: manifest.json: operations[1].logFile: ignored: every Execute copies the log of "
        "the first Execute that names one (operations[0])",
        "warning: manifest.json: operations[2].logFile: read only from Execute operations: "
        "ignored"}},
      {"downloads leading out of the agent root",
       Package(Manifest(json::array(
           {Op("File", "Download", "f.bin",
               {{"url", "https://h/f.bin"}, {"installationPath", "../../outside"}}),
            Op("File", "Download", "../../../f.bin",
               {{"url", "https://h/f.bin"}, {"installationPath", "../bin"}}),
            Op("File", "WebFunction", "v.txt",
               {{"webFunction", {{"Name", "n"}, {"Provider", "p"}, {"InstallationPath", "../x"}}}}),
            Op("File", "Download", "f.bin",
               {{"url", "https://h/f.bin"}, {"installationPath", "../bin"}})}))),
       "",
       {"error: manifest.json: operations[0].installationPath: \"../../outside\" with name "
        "\"f.bin\" lies outside the agent root: the installer refuses the operation",
        "error: manifest.json: operations[1].installationPath: \"../bin\" with name "
        "\"../../../f.bin\" lies outside the agent root: the installer refuses the operation",
        "error: manifest.json: operations[2].webFunction.InstallationPath: \"../x\" with name "
        "\"v.txt\" lies outside the agent root: the installer refuses the operation"}},
      {"problems of every kind together",
       Package(
           Manifest({Op("Files", "Add", "a.txt"), Op("File", "Add", "a.txt", {{"fileHash", "00"}}),
                     Op("Service", "Stop", "")},
                    {{"minimumAgentVersion", "1.x"}}))
           .File("/abs.txt", "e"),
       "",
       {"error: /abs.txt: the installer refuses this entry (its target lies outside the "
        "extraction folder) and with it the package",
        "error: manifest.json: minimumAgentVersion: \"1.x\" is not a version the installer can "
        "read (*",
        "error: manifest.json: operations[0].type: unknown operation type \"Files\": *",
        "error: manifest.json: operations[1].fileHash: MD5 of \"a.txt\" is *",
        "error: manifest.json: operations[2].name: missing: no service to act on (name one, or "
        "set baseService for the agent core's service)"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    // All cases write to the same pkg.zip. The check stops the test if writing fails, since the
    // tool would otherwise judge the package of the case before.
    ASSERT_FALSE(c.zip.Write(path("pkg.zip")));
    Outcome o = tool("validate pkg.zip " + c.args);
    std::vector<std::string> got = Lines(o.out);
    // A differing count has to stop the test, because the loop below uses the same index for both
    // lists and could read past the end of c.lines. The cases after this one are then not run, and
    // the whole output is shown instead.
    ASSERT_EQ(got.size(), c.lines.size()) << o.out << o.err;
    bool errors = false;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const std::string& want = c.lines[i];
      // The asterisk is cut off before comparing, and what follows in the output is left open. It
      // stands where the text carries a parser's message or a part that another case already
      // checks in full.
      if (want.ends_with('*')) {
        EXPECT_TRUE(got[i].starts_with(want.substr(0, want.size() - 1))) << got[i];
      } else {
        EXPECT_EQ(got[i], want);
      }
      // The exit status is derived from the expected lines, not from those printed. One error
      // makes it 1, and warnings alone leave it 0, as in the case "a minimum with fewer parts".
      errors |= want.starts_with("error: ");
    }
    EXPECT_EQ(exitCode(o), errors ? 1 : 0) << o.err;
  }
}

// Every operation kind the installer knows, written as it expects them.
std::string CleanManifest() {
  // Each operation meets a rule that a case above breaks. The digest has no fileHashType and is
  // therefore read as MD5; the arguments are a list, not a text; and the Service Start may have an
  // empty name only because baseService is set. Configuration takes the patch because Manifest
  // writes version 2.0. When validate gains a check, this manifest has to satisfy it, or the tests
  // that rely on a good package fail.
  return Manifest(
      {Op("File", "Add", "a.txt", {{"installationPath", "bin"}, {"fileHash", kAMD5}}),
       Op("Configuration", "Add", "patch.json", {{"installationPath", "config/x.json"}}),
       Op("Service", "Stop", "Svc", {{"restoreOnFailure", true}}),
       Op("Service", "Start", "", {{"baseService", true}}),
       Op("File", "Execute", "a.txt", {{"arguments", {"/quiet"}}}),
       Op("File", "Download", "f.bin",
          {{"url", "https://h/f.bin"}, {"installationPath", "../bin"}}),
       Op("File", "Rename", "bin/a.txt", {{"newFileName", "bin/b.txt"}}),
       Op("File", "Remove", "bin/old.dll",
          {{"unsupportedOS", {{{"name", "Server"}, {"type", "windows"}}}}})},
      {{"backup", {"bin", "config/x.json"}}});
}

TEST_F(ToolTest, ValidateOfACleanPackageSaysNothing) {
  ASSERT_FALSE(Package(CleanManifest()).Write(path("pkg.zip")));
  for (const char* args : {"",
                           "--os 'Windows 10 Enterprise' --os-version 10.0.19045 "
                           "--agent-version 1.0.0.0"}) {
    Outcome o = tool(std::string("validate pkg.zip ") + args);
    EXPECT_EQ(exitCode(o), 0) << args << o.err;
    EXPECT_EQ(o.out, "") << args;
  }
  // The extraction goes to a temporary folder that is gone afterwards.
  fs::create_directory(dir_ / "tmp");
  // The folder starts empty and stands in for the system's temporary folder, so anything the
  // extraction leaves behind shows up in the is_empty check. That check means something only as
  // long as the tool inherits this variable from the test process.
  tarvex::testing::ScopedEnv tmp("TMPDIR", (dir_ / "tmp").string());
  Outcome o = tool("validate pkg.zip --json");
  EXPECT_EQ(exitCode(o), 0) << o.err;
  // With --json a package without findings still prints an empty list, so a reader can parse the
  // output in either case. The text form prints nothing.
  EXPECT_EQ(o.out, "[]\n");
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(ToolTest, ValidateJsonListsTheFindingsAsObjects) {
  // A single operation is wrapped in json::array, because braces around one json value may be
  // taken as a copy of that value, depending on the compiler, and not as a list of one.
  ASSERT_FALSE(Package(Manifest(json::array({Op("File", "add", "a.txt")}), {{"extra", true}}))
                   .Write(path("pkg.zip")));
  Outcome o = tool("validate pkg.zip --json");
  EXPECT_EQ(exitCode(o), 1) << o.err;
  json findings = json::parse(o.out);
  // Both sides are parsed, so spacing and key order do not matter, but the order of the findings
  // does. The fields are the parts of a text line: "warning: manifest.json: extra: unknown key..."
  // splits into severity, location and message. The raw string needs its own delimiter because the
  // message ends in a parenthesis and a quote, which would close a plain one.
  EXPECT_EQ(findings, json::parse(R"json([
    {"severity": "warning", "location": "manifest.json: extra",
     "message": "unknown key: the installer ignores it"},
    {"severity": "error", "location": "manifest.json: operations[0].action",
     "message": "unknown File action \"add\": the installer fails the operation (did you mean \"Add\"?)"
}
  ])json"));
}

TEST_F(ToolTest, CommandLineMistakesAreStatusTwo) {
  // The package is a good one, so status 2 can only come from the arguments. The folder that the
  // pack commands name does not exist, yet they give 2 and not the 1 of a missing folder: the
  // options are judged before the files. Likewise "1.x" is a mistake when given as
  // --agent-version, but a finding with status 1 when it stands in a manifest.
  ASSERT_FALSE(Package(CleanManifest()).Write(path("pkg.zip")));
  for (const char* args :
       {"validate", "validate pkg.zip --os-type windows", "validate pkg.zip --agent-version 1.x",
        "plan pkg.zip", "validate pkg.zip --bogus", "pack folder", "pack -o out.zip",
        "pack folder -o out.zip --digest SHA512", "status --root r --db r/db/x.db",
        "status --log-file x.log", "status --version"}) {
    Outcome o = tool(args);
    EXPECT_EQ(exitCode(o), 2) << args << o.out << o.err;
    EXPECT_NE(o.err, "") << args;
  }
  // A package that cannot be opened is a finding, not a mistake of the command line.
  Outcome o = tool("validate none.zip");
  EXPECT_EQ(exitCode(o), 1);
  // With no manifest to point to, the location is the package name as it was typed. The finding
  // goes to standard output like any other, not to standard error.
  EXPECT_TRUE(
      o.out.starts_with("error: none.zip: FileSystem | FileNotFound |TXUnzipError : "
                        "failed to open zip file none.zip;"))
      << o.out;
}

TEST_F(ToolTest, PlanPrintsWhatThePackageWouldDoAndLeavesTheRootAlone) {
  ASSERT_FALSE(Package(Manifest({Op("Configuration", "", "patch.json",
                                    {{"installationPath", "config/x.json"}}),
                                 Op("Service", "Stop", "Svc")}))
                   .Write(path("pkg.zip")));
  // The root must hold the file to be patched, and its folder has to exist before write() can
  // create it.
  fs::create_directories(dir_ / "root/config");
  write("root/config/x.json", R"({"a":1})");
  Outcome o = tool("plan pkg.zip --root root");
  EXPECT_EQ(exitCode(o), 0) << o.err;
  // The hunk header says that one line becomes three: the patch engine prints the whole document
  // anew with its four-space indent, so {"a":1} turns into a brace, the member and a brace.
  // Neither side ends in a line feed, hence the two markers. The search is for a part of the
  // output, so text before and after it may change.
  EXPECT_NE(o.out.find("operations[0]: Configuration patch config/x.json with patch.json\n"
                       "  change config/x.json\n"
                       "    --- a/config/x.json\n"
                       "    +++ b/config/x.json\n"
                       "    @@ -1 +1,3 @@\n"
                       "    -{\"a\":1}\n"
                       "    \\ No newline at end of file\n"
                       "    +{\n"
                       "    +    \"a\": 2\n"
                       "    +}\n"
                       "    \\ No newline at end of file\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("operations[1]: Service Stop Svc\n  stop service \"Svc\""),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("Outcome: INSTALL_SUCCESS\n"), std::string::npos) << o.out;
  EXPECT_EQ(read("root/config/x.json"), R"({"a":1})");
  // The two entries are the folder config and the file x.json in it. A backup, log or state file
  // left anywhere under the root would raise the count, which reading x.json alone would not show.
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(dir_ / "root"),
                          fs::recursive_directory_iterator()),
            2);

  o = tool("plan pkg.zip --root nowhere");
  EXPECT_EQ(exitCode(o), 1);
  // A root that is no folder is a failure of the run, not a finding about the package, so it is
  // reported on standard error, though with the same status 1.
  EXPECT_EQ(o.err, "nowhere: the agent root is not a folder\n");
}

TEST_F(ToolTest, PackWritesWhatValidatePassesAndSaysWhatItFilled) {
  fs::create_directories(dir_ / "folder" / "bin");
  // The first operation names its digest type but has no digest; the second has neither. There is
  // no manifest_version or version either, and the package must still pass.
  write("folder/manifest.json", R"({"name": "demo", "minimumAgentVersion": "2.0.0.0",
  "operations": [{"type": "File", "action": "Add", "name": "bin/tool.exe",
                  "installationPath": "bin", "fileHashType": "MD5"},
                 {"type": "File", "action": "Add", "name": "notes.txt", "installationPath": "bin"}]})");
  write("folder/bin/tool.exe", "hello\n");
  write("folder/notes.txt", "notes");
  Outcome o = tool("pack folder -o out.zip --digest sha1");
  EXPECT_EQ(exitCode(o), 0) << o.err;
  // --digest only applies where the manifest names no type: tool.exe keeps its MD5, and notes.txt
  // gets SHA1. For notes.txt the type has to be written as well, since a digest without one is
  // read as MD5 and would not match. The three files are the manifest and the two operation files;
  // the folder bin is not counted.
  EXPECT_EQ(o.out,
            "filled: manifest.json: operations[0].fileHash: MD5 of \"bin/tool.exe\"\n"
            "filled: manifest.json: operations[1].fileHash: SHA1 of \"notes.txt\" (fileHashType "
            "added)\n"
            "packed 3 files into out.zip\n");
  // Validate computes the digests again from the packed files, so its silence shows that the
  // filled values and types fit the contents.
  o = tool("validate out.zip");
  EXPECT_EQ(exitCode(o), 0) << o.out;
  EXPECT_EQ(o.out, "");
}

TEST_F(ToolTest, PackRefusesWithTheLinesValidatePrints) {
  fs::create_directories(dir_ / "folder");
  // The manifest has two grounds for refusal, the unknown action "Ad" and the absent minimum agent
  // version, so more than one line has to agree between the two commands.
  const std::string manifest =
      R"({"name": "bad", "operations": [{"type": "File", "action": "Ad", "name": "a.txt"}]})";
  write("folder/manifest.json", manifest);
  write("folder/a.txt", "a");
  // This archive is built without pack from the same manifest and file, to obtain the findings
  // independently. The comparison works because these lines name places in the manifest and not
  // the archive.
  ASSERT_FALSE(
      ZipBuilder().File("a.txt", "a").File("manifest.json", manifest).Write(path("hand.zip")));
  Outcome validated = tool("validate hand.zip");
  ASSERT_EQ(exitCode(validated), 1);
  // If validate printed nothing, the comparison below would hold for a pack that reports no
  // findings either.
  ASSERT_NE(validated.out, "");

  Outcome o = tool("pack folder -o out.zip");
  EXPECT_EQ(exitCode(o), 1) << o.err;
  // The comparison is exact: pack prints the findings as validate does, in the same order, and
  // adds one closing line. It must not report filled digests or other progress on standard output
  // when it refuses.
  EXPECT_EQ(o.out, validated.out +
                       "not packed: the installer would refuse the package; out.zip not written\n");
  EXPECT_FALSE(fs::exists(dir_ / "out.zip"));

  o = tool("pack nowhere -o out.zip");
  EXPECT_EQ(exitCode(o), 1);
  EXPECT_EQ(o.err, "no folder at nowhere\n");
}

}  // namespace
