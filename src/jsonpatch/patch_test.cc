/*
 * Checks the patch engine from the outside, comparing exact output texts and exact error messages.
 * Most tests are tables of cases that go through run, which decodes a patch, applies it and folds
 * result or error into one string. The tables cover key expressions, array indices, duplicate
 * elements, equality and failures; the remaining tests call the public functions directly where
 * they need an indent, an error object or special settings. Since expected texts are compact with
 * sorted members, a document can come back reordered even when the patch changes nothing.
 */
#include "jsonpatch/patch.h"

#include <gtest/gtest.h>

#include <string>

#include "jsonpatch/raw_json.h"

namespace tarvex::jsonpatch {
namespace {

// The compact result, or "error: " and the message.
std::string run(const std::string& doc, std::string_view patchText, bool allowRemove = false,
                const Settings& settings = {}) {
  // A patch that does not decode gets a different prefix, so a typing error in a test's patch
  // cannot pass for an expected apply error.
  Result<Patch> patch = DecodePatch(patchText);
  if (!patch.ok()) return "decode error: " + patch.error().message();
  // The copy shows whether the engine, whose nodes refer to the document's text, has written into
  // its input.
  const std::string before = doc;
  Result<std::string> out = ApplyWithSettings(*patch, doc, "", allowRemove, settings);
  EXPECT_EQ(doc, before);
  return out.ok() ? *out : "error: " + out.error().message();
}

struct Case {
  const char* name;
  const char* doc;
  const char* patch;
  const char* want;
  // Last and defaulted, so that rows which don't need it can leave it out.
  bool allowRemove = false;
};

void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // An expectation rather than an assertion, so one failing row does not hide the rows after it;
    // the name tells which one failed.
    EXPECT_EQ(run(c.doc, c.patch, c.allowRemove), c.want) << c.name;
  }
}

TEST(PatchTest, OutputSortsEveryObjectAndKeepsRawValueText) {
  const std::string doc =
      "{\"zeta\": {\"b\": 1.50, \"a\": [3, {\"y\": true, \"x\": null}]},\n"
      " \"alpha\": \"caf\\u00e9 <b> & \\/ \\n \xc3\xa9 \xe2\x80\xa8 \xff\",\n"
      " \"mid\": [ ], \"m2\": { }, \"n\": -0, \"big\": 12345678901234567890,\n"
      " \"k\\u0041<\": 1e5}";
  Result<Patch> patch = DecodePatch(R"([{"op":"add","path":"/new","value":{"d":1,"c":"x<y"}}])");
  ASSERT_TRUE(patch.ok());
  Result<std::string> out = ApplyIndent(*patch, doc, "    ");
  ASSERT_TRUE(out.ok()) << out.error().message();
  // The sorting goes by the decoded bytes, so "m2" comes before "mid", and the value added by the
  // patch has its members sorted as well. Empty containers stay on one line.
  EXPECT_EQ(*out,
            "{\n"
            "    \"alpha\": \"caf\\u00e9 \\u003cb\\u003e \\u0026 \\/ \\n \xc3\xa9 \\u2028 "
            "\\ufffd\",\n"
            "    \"big\": 12345678901234567890,\n"
            "    \"kA\\u003c\": 1e5,\n"
            "    \"m2\": {},\n"
            "    \"mid\": [],\n"
            "    \"n\": -0,\n"
            "    \"new\": {\n"
            "        \"c\": \"x\\u003cy\",\n"
            "        \"d\": 1\n"
            "    },\n"
            "    \"zeta\": {\n"
            "        \"a\": [\n"
            "            3,\n"
            "            {\n"
            "                \"x\": null,\n"
            "                \"y\": true\n"
            "            }\n"
            "        ],\n"
            "        \"b\": 1.50\n"
            "    }\n"
            "}");
  // Uses the same patch a second time, which shows that applying it does not use it up.
  Result<std::string> compact = Apply(*patch, doc);
  ASSERT_TRUE(compact.ok());
  EXPECT_EQ(*compact,
            "{\"alpha\":\"caf\\u00e9 \\u003cb\\u003e \\u0026 \\/ \\n \xc3\xa9 \\u2028 \\ufffd\","
            "\"big\":12345678901234567890,\"kA\\u003c\":1e5,\"m2\":{},\"mid\":[],\"n\":-0,"
            "\"new\":{\"c\":\"x\\u003cy\",\"d\":1},\"zeta\":{\"a\":[3,{\"x\":null,\"y\":true}],"
            "\"b\":1.50}}");
  // Names are read as text (ill-formed UTF-8 becomes U+FFFD); values keep their bytes until
  // written, where the writer replaces the ill-formed ones by an escape.
  EXPECT_EQ(run("{\"a\":{\"\xff\":\"\xff\"}}", "[]"), "{\"a\":{\"\xef\xbf\xbd\":\"\\ufffd\"}}");
  // A name given twice keeps its last value, as a reader of the file would see it.
  EXPECT_EQ(run(R"({"a":{"x":1,"y":2,"x":3}})", "[]"), R"({"a":{"x":3,"y":2}})");
}

TEST(PatchTest, KeyExpressions) {
  // The array starts with an array and a null, which a search has to pass over, and holds two
  // elements named "agentcore" to show which one is chosen.
  const char* plugins =
      R"({"plugins":[[0],null,{"name":"core"},{"id":5,"name":"agentcore","version":"1"},)"
      R"({"name":"agentcore","version":"old"}]})";
  // In the removal by 'id' the number 5 matches the quoted 5, and elements without an "id" are
  // passed over. The two cases without a match differ in where the token stands: as the last token
  // the error comes from Remove, on the way it becomes the cause of a missing path. In the last
  // row the scalar at index 0 stops the search although index 1 would match.
  runCases({
      {"first match wins", plugins,
       R"([{"op":"replace","path":"/plugins/{'name':'agentcore'}/version","value":"2"}])",
       R"({"plugins":[[0],null,{"name":"core"},{"id":5,"name":"agentcore","version":"2"},)"
       R"({"name":"agentcore","version":"old"}]})"},
      {"blanks around the colon, a number member", plugins,
       R"([{"op":"remove","path":"/plugins/{'id' : '5'}"}])",
       R"({"plugins":[[0],null,{"name":"core"},{"name":"agentcore","version":"old"}]})"},
      {"add inserts before the match", R"({"a":[{"n":"x"},{"n":"y"}]})",
       R"([{"op":"add","path":"/a/{'n':'y'}","value":{"n":"z"}}])",
       R"({"a":[{"n":"x"},{"n":"z"},{"n":"y"}]})"},
      {"no match as the last token", plugins,
       R"([{"op":"remove","path":"/plugins/{'name':'nope'}"}])",
       "error: error in remove for path: '/plugins/{'name':'nope'}': No documents found "
       "matching search expression: {'name':'nope'}: missing value"},
      {"no match on the way", plugins,
       R"([{"op":"replace","path":"/plugins/{'name':'nope'}/version","value":1}])",
       "error: replace operation does not apply: doc is missing path: "
       "/plugins/{'name':'nope'}/version: No documents found matching search expression: "
       "{'name':'nope'}: missing value"},
      {"malformed expression", plugins, R"([{"op":"remove","path":"/plugins/{name:core}"}])",
       "error: error in remove for path: '/plugins/{name:core}': Invalid key element found: "
       "{name:core}: invalid state detected"},
      {"scalar element", R"({"a":["s",{"n":"x"}]})", R"([{"op":"remove","path":"/a/{'n':'x'}"}])",
       "error: error in remove for path: '/a/{'n':'x'}': Broken element at index 0: \"s\": "
       "missing value"},
  });
}

// Covers the edges of both ways of counting from the end, and the tokens that are not indices.
TEST(PatchTest, ArrayIndices) {
  // With two elements, add shifts a negative index by 3, so -1 becomes 2, -3 becomes 0 and -4
  // stays out of range; remove shifts by 2, so -1 becomes 1 and -3 fails. Replace does not shift
  // at all and fails in its lookup, before the value is read. For a token that is no number, add
  // puts one more message into the chain than remove does.
  runCases({
      {"-1 appends", R"({"a":[1,2]})", R"([{"op":"add","path":"/a/-1","value":3}])",
       R"({"a":[1,2,3]})"},
      {"-(length+1) inserts first", R"({"a":[1,2]})", R"([{"op":"add","path":"/a/-3","value":0}])",
       R"({"a":[0,1,2]})"},
      {"add below the range", R"({"a":[1,2]})", R"([{"op":"add","path":"/a/-4","value":0}])",
       "error: error in add for path: '/a/-4': Unable to access invalid index: -4: invalid index "
       "referenced"},
      {"remove -1", R"({"a":[1,2]})", R"([{"op":"remove","path":"/a/-1"}])", R"({"a":[1]})"},
      {"remove below the range", R"({"a":[1,2]})", R"([{"op":"remove","path":"/a/-3"}])",
       "error: error in remove for path: '/a/-3': Unable to access invalid index: -3: invalid "
       "index referenced"},
      {"replace takes no negative index", R"({"a":[1,2]})",
       R"([{"op":"replace","path":"/a/-1","value":5}])",
       "error: replace operation does not apply: doc is missing key: /a/-1: Unable to access "
       "invalid index: -1: invalid index referenced"},
      {"not a number", R"({"a":[1]})", R"([{"op":"add","path":"/a/01","value":2}])",
       "error: error in add for path: '/a/01': value was not a proper array index: '01': array "
       "index \"01\" is not a decimal integer"},
      {"not a number elsewhere", R"({"a":[1]})", R"([{"op":"remove","path":"/a/x"}])",
       "error: error in remove for path: '/a/x': array index \"x\" is not a decimal integer"},
  });
  // Calls run directly because a Case has no room for settings. With the setting off, the same -1
  // that appended above is out of range.
  EXPECT_EQ(run(R"({"a":[1,2]})", R"([{"op":"add","path":"/a/-1","value":3}])", false,
                Settings{.allowNegativeIndices = false}),
            "error: error in add for path: '/a/-1': Unable to access invalid index: -1: invalid "
            "index referenced");
}

// Duplicates are judged by content with "timestampUTC" set aside, and the element already in the
// array is the one that stays, with its own stamp.
TEST(PatchTest, ArraysKeepOneCopy) {
  // Index 9 in an array of one would be an error, but the value is already there and the check for
  // that runs first. Replacing the second of 1, 2, 3 by 1 leaves 1, 3. In the last row the array
  // becomes 1, 3 by the first operation, so adding 3 changes nothing and adding 2 appends; a
  // comparison with the original text would give the opposite.
  runCases({
      {"add of an element differing only in its stamp",
       R"({"a":[{"name":"x","timestampUTC":"1"}]})",
       R"([{"op":"add","path":"/a/-","value":{"timestampUTC":"2","name":"x"}}])",
       R"({"a":[{"name":"x","timestampUTC":"1"}]})"},
      {"add of an element without the stamp", R"({"a":[{"name":"x","timestampUTC":"1"}]})",
       R"([{"op":"add","path":"/a/0","value":{"name":"x"}}])",
       R"({"a":[{"name":"x","timestampUTC":"1"}]})"},
      {"the check comes before the index", R"({"a":[1]})",
       R"([{"op":"add","path":"/a/9","value":1}])", R"({"a":[1]})"},
      {"a nested difference is a different element", R"({"a":[{"n":{"m":[1,2]}}]})",
       R"([{"op":"add","path":"/a/-","value":{"n":{"m":[2,1]}}}])",
       R"({"a":[{"n":{"m":[1,2]}},{"n":{"m":[2,1]}}]})"},
      {"replace with a copy of another element removes the target",
       R"({"a":[{"n":1},{"n":2},{"n":3}]})", R"([{"op":"replace","path":"/a/1","value":{"n":1}}])",
       R"({"a":[{"n":1},{"n":3}]})"},
      {"replace with the same value keeps it", R"({"a":[{"n":1},{"n":2}]})",
       R"([{"op":"replace","path":"/a/1","value":{"n":2}}])", R"({"a":[{"n":1},{"n":2}]})"},
      {"an element changed by an earlier operation is compared as changed",
       R"({"a":[{"n":1},{"n":2}]})",
       R"([{"op":"replace","path":"/a/1/n","value":3},{"op":"add","path":"/a/-","value":{"n":3}},)"
       R"({"op":"add","path":"/a/-","value":{"n":2}}])",
       R"({"a":[{"n":1},{"n":3},{"n":2}]})"},
  });
}

// A passing "test" changes nothing, so success shows as the document written anew.
TEST(PatchTest, TestOperationEquality) {
  // The stamp is set aside on either side and also inside array elements. Numbers are compared by
  // their text, so 1 and 1.0 differ, while "<" and its escape count as the same character. A
  // member that is absent passes against an explicit null, but not when the operation has no
  // "value" at all. In the pointer row "a~1b" names the member "a/b" and "~0" names "~".
  runCases({
      {"stamps set aside", R"({"a":{"n":1,"timestampUTC":"y"},"b":[{"n":1}]})",
       R"([{"op":"test","path":"/a","value":{"timestampUTC":"z","n":1}},)"
       R"({"op":"test","path":"/b","value":[{"n":1,"timestampUTC":"z"}]}])",
       R"({"a":{"n":1,"timestampUTC":"y"},"b":[{"n":1}]})"},
      {"numbers compare as written", R"({"a":1})", R"([{"op":"test","path":"/a","value":1.0}])",
       "error: testing value /a failed: test failed"},
      {"strings compare as the engine writes them", R"({"a":"x<y"})",
       R"([{"op":"test","path":"/a","value":"x\u003cy"}])", R"({"a":"x\u003cy"})"},
      {"a missing member matches null", R"({"a":{}})",
       R"([{"op":"test","path":"/a/b","value":null}])", R"({"a":{}})"},
      {"a missing member does not match a value", R"({"a":{}})",
       R"([{"op":"test","path":"/a/b","value":0}])",
       "error: testing value /a/b failed: test failed"},
      {"no value never passes", R"({"a":{}})", R"([{"op":"test","path":"/a/b"}])",
       "error: testing value /a/b failed: test failed"},
      {"pointer escapes", R"({"a/b":{"~":1}})", R"([{"op":"test","path":"/a~1b/~0","value":1}])",
       R"({"a/b":{"~":1}})"},
  });
}

// The allowance reaches as far as the last token and no further.
TEST(PatchTest, AllowRemove) {
  // The members are out of order on purpose: the expected texts show "a" first, so an ignored
  // removal still yields a rewritten document.
  const char* doc = R"({"b":[1],"a":{"c":1}})";
  // In the third row "/x" does not exist, so the path fails before any removal is tried, and
  // allowRemove does not help.
  runCases({
      {"missing member ignored", doc, R"([{"op":"remove","path":"/a/b"}])",
       R"({"a":{"c":1},"b":[1]})", true},
      {"missing element ignored", doc, R"([{"op":"remove","path":"/b/4"}])",
       R"({"a":{"c":1},"b":[1]})", true},
      {"missing parent still fails", doc, R"([{"op":"remove","path":"/x/b"}])",
       "error: remove operation does not apply: doc is missing path: \"/x/b\": missing value",
       true},
      {"without it", doc, R"([{"op":"remove","path":"/a/b"}])",
       "error: error in remove for path: '/a/b': Unable to remove nonexistent key: b: missing "
       "value"},
  });
}

// Pins the full message chain of each way an operation can fail, from the outer context down to
// the sentinel.
TEST(PatchTest, OperationErrors) {
  // Holds an object, a scalar inside it and an array, so that a path can end in or pass through
  // each kind.
  const char* doc = R"({"a":{"b":1},"l":[1]})";
  // The move from "/a" to "/a/b/c" fails because "/a" has already been taken out when the
  // destination is looked up. Moving a missing member reports the "from" path, since no
  // destination has been read by then. A null "path" gives the same message as an absent one. In
  // the last row the member added first does not show, because a failure returns no text, and the
  // third operation is not reached.
  runCases({
      {"unknown op", doc, R"([{"op":"merge","path":"/a"}])", "error: Unexpected kind: merge"},
      {"op missing", doc, R"([{"path":"/a"}])", "error: Unexpected kind: unknown"},
      {"whole document", doc, R"([{"op":"add","path":"","value":1}])",
       "error: add operation does not apply: doc is missing path: \"\": missing value"},
      {"add path missing", doc, R"([{"op":"add","value":1}])",
       "error: add operation failed to decode path: operation missing path field: missing value"},
      {"add value missing", doc, R"([{"op":"add","path":"/c"}])",
       "error: error in add for path: '/c': operation, missing value field: missing value"},
      {"add null", doc, R"([{"op":"add","path":"/c","value":null}])",
       R"({"a":{"b":1},"c":null,"l":[1]})"},
      {"add under a scalar", doc, R"([{"op":"add","path":"/a/b/c","value":1}])",
       "error: add operation does not apply: doc is missing path: \"/a/b/c\": missing value"},
      {"replace missing key", doc, R"([{"op":"replace","path":"/a/x","value":1}])",
       "error: replace operation does not apply: doc is missing key: /a/x: missing value"},
      {"replace missing parent", doc, R"([{"op":"replace","path":"/x/y","value":1}])",
       "error: replace operation does not apply: doc is missing path: /x/y: missing value"},
      {"replace path null", doc, R"([{"op":"replace","path":null,"value":1}])",
       "error: replace operation failed to decode path: operation missing path field: missing "
       "value"},
      {"move from missing", doc, R"([{"op":"move","path":"/c"}])",
       "error: move operation failed to decode from: operation, missing from field: missing "
       "value"},
      {"move from missing parent", doc, R"([{"op":"move","from":"/x/y","path":"/c"}])",
       "error: move operation does not apply: doc is missing from path: /x/y: missing value"},
      {"move missing member", doc, R"([{"op":"move","from":"/a/x","path":"/c"}])",
       "error: error in move for path: '/a/x': Unable to remove nonexistent key: x: missing "
       "value"},
      {"move into itself", doc, R"([{"op":"move","from":"/a","path":"/a/b/c"}])",
       "error: move operation does not apply: doc is missing destination path: /a/b/c: missing "
       "value"},
      {"move bad destination index", doc, R"([{"op":"move","from":"/a","path":"/l/5"}])",
       "error: error in move for path: '/l/5': Unable to access invalid index: 5: invalid index "
       "referenced"},
      {"copy missing member", doc, R"([{"op":"copy","from":"/a/x","path":"/c"}])",
       "error: error in copy for from: '/a/x': missing value"},
      {"copy missing destination", doc, R"([{"op":"copy","from":"/a","path":"/x/y"}])",
       "error: copy operation does not apply: doc is missing destination path: /x/y: missing "
       "value"},
      {"copy bad destination index", doc, R"([{"op":"copy","from":"/a","path":"/l/x"}])",
       "error: error while adding value during copy: value was not a proper array index: 'x': "
       "array index \"x\" is not a decimal integer"},
      {"test missing parent", doc, R"([{"op":"test","path":"/x/y","value":1}])",
       "error: test operation does not apply: is missing path: /x/y: missing value"},
      {"test bad index", doc, R"([{"op":"test","path":"/l/3","value":1}])",
       "error: error in test for path: '/l/3': Unable to access invalid index: 3: invalid index "
       "referenced"},
      {"the first failure ends the patch", doc,
       R"([{"op":"add","path":"/c","value":1},{"op":"remove","path":"/x"},)"
       R"({"op":"add","path":"/d","value":1}])",
       "error: error in remove for path: '/x': Unable to remove nonexistent key: x: missing "
       "value"},
  });

  Result<Patch> patch = DecodePatch(R"([{"op":"remove","path":"/x"}])");
  ASSERT_TRUE(patch.ok());
  Result<std::string> out = Apply(*patch, "{}");
  ASSERT_FALSE(out.ok());
  // Checks the cause itself and not the message: the sentinel has to be found below two layers of
  // wrapping.
  EXPECT_TRUE(out.error().Is(kErrMissing));
}

TEST(PatchTest, CopiesAreIndependentAndLimited) {
  // The first operation parses "/a", so the copy has to be taken from its current state and not
  // from the original text: "c" starts with 2 rather than 1. The 3 added to the copy must not
  // appear in "a".
  EXPECT_EQ(run(R"({"a":{"b":[1]}})",
                R"([{"op":"replace","path":"/a/b/0","value":2},)"
                R"({"op":"copy","from":"/a","path":"/c"},{"op":"add","path":"/c/b/-","value":3}])"),
            R"({"a":{"b":[2]},"c":{"b":[2,3]}})");
  const char* copies =
      R"([{"op":"copy","from":"/s","path":"/t"},{"op":"copy","from":"/s","path":"/u"}])";
  // "abcd" counts 6 bytes with its quotes, so two copies make 12, which is exactly the limit and
  // still allowed.
  EXPECT_EQ(run(R"({"s":"abcd"})", copies, false, Settings{.accumulatedCopySizeLimit = 12}),
            R"({"s":"abcd","t":"abcd","u":"abcd"})");
  // The first copy stays within 11; the second brings the sum to 12 and fails.
  EXPECT_EQ(run(R"({"s":"abcd"})", copies, false, Settings{.accumulatedCopySizeLimit = 11}),
            "error: Unable to complete the copy, the accumulated size increase of copy is 12, "
            "exceeding the limit 11");
}

TEST(PatchTest, Documents) {
  // An empty patch leaves reading and writing the document as the only things that can fail.
  Result<Patch> empty = DecodePatch("[]");
  ASSERT_TRUE(empty.ok());
  struct {
    const char* doc;
    const char* want;
  } cases[] = {
      {"", "document is empty: Invalid JSON Document"},
      {"5", "document is not a JSON object: Invalid JSON Document"},
      {" [1]", "document is not a JSON object: Invalid JSON Document"},
      {"{\"a\":1", "invalid JSON: unexpected end of input at offset 6"},
      {"{\"a\":01}", "invalid JSON: unexpected character '1' at offset 6"},
      {"{} {}", "invalid JSON: data after the value at offset 3"},
      {"{\"a\":\"\\x\"}", "invalid JSON: invalid escape at offset 6"},
  };
  // The third row fails because its first byte is a blank and not "[", although the value is an
  // array. Offsets count bytes from zero: in {"a":01} the refused "1" is byte 6.
  for (const auto& c : cases) {
    Result<std::string> out = Apply(*empty, c.doc);
    ASSERT_FALSE(out.ok()) << c.doc;
    EXPECT_EQ(out.error().message(), c.want);
  }
  // One level more than the 1000 allowed, on text that is otherwise valid.
  std::string deep = std::string(1001, '[') + std::string(1001, ']');
  EXPECT_EQ(Apply(*empty, deep).error().message(), "invalid JSON: nesting deeper than 1000 levels");
  // An array as the root: "/0/b" goes through its first element and adds a member there.
  EXPECT_EQ(run(R"([{"a":1}, 2])", R"([{"op":"add","path":"/0/b","value":[]}])"),
            R"([{"a":1,"b":[]},2])");
}

TEST(PatchTest, DecodePatch) {
  EXPECT_EQ(DecodePatch(R"({"op":"add"})").error().message(),
            "patch is not a JSON array: Invalid JSON Patch");
  // The position in the message counts from zero, so the second entry is operation 1.
  EXPECT_EQ(DecodePatch(R"([{"op":"add"}, 1])").error().message(),
            "patch operation 1 is not a JSON object: Invalid JSON Patch");
  EXPECT_EQ(DecodePatch("[").error().message(),
            "invalid JSON: unexpected end of input at offset 1");

  // The second operation has members of the wrong type, which decoding accepts; they show as
  // errors when they are read.
  Result<Patch> patch = DecodePatch(
      R"([{"op":"add","path":"/a~1b","value":{"x": [1, 2]},"from":null}, {"op":7,"path":3}])");
  ASSERT_TRUE(patch.ok());
  ASSERT_EQ(patch->size(), 2u);
  const Operation& op = (*patch)[0];
  EXPECT_EQ(op.Kind(), "add");
  // The path comes back with its escape, since tokens are unescaped when the path is followed.
  EXPECT_EQ(*op.Path(), "/a~1b");
  // A null "from" reads as missing, although the member is present and is printed below.
  EXPECT_EQ(op.From().error().message(), "operation, missing from field: missing value");
  EXPECT_EQ(*op.ValueInterface(), nlohmann::json::parse(R"({"x":[1,2]})"));
  EXPECT_EQ((*patch)[1].Kind(), "unknown");
  EXPECT_EQ((*patch)[1].Path().error().message(), "operation missing path field: missing value");
  EXPECT_EQ((*patch)[1].ValueInterface().error().message(),
            "operation, missing value field: missing value");
  // Members print sorted by name, "from" before "op", with a null as <nil> and each text as the
  // patch wrote it, including the blank in [1, 2].
  EXPECT_EQ(Format("%+v", *patch),
            R"([map[from:<nil> op:"add" path:"/a~1b" value:{"x": [1, 2]}] map[op:7 path:3]])");
}

// The output buffer is sized from the layout Validate counts: off by a line or an indent, a large
// document's text would be moved once more than it is long (or reserved far too large).
TEST(PatchTest, TheCountedLayoutGivesTheSizeOfTheRewrittenDocument) {
  // These differ in blanks, line breaks, nesting and empty containers, the things that separate
  // the length of the input from that of the output. They hold no characters that the writer would
  // lengthen by escaping and no repeated names, so the sizes can be compared exactly.
  const char* docs[] = {
      R"({"a":1})",
      "  {\n  \"a\" : [ 1 , 2, {\"b\": {}} , [] ],\n\t\"c\": {\"d\": \"e f\"} }\r\n",
      R"({"x": [[[1]], {"y": [true, false, null]}], "z": -1.5e3})",
      "[ {\"a\": 1},\n  [ ] , \"s\" ]",
  };
  for (const char* doc : docs) {
    // The empty indent stands for compact output, where line breaks fall away as well.
    for (std::string_view indent : {"", "  ", "    ", "\t"}) {
      raw::Layout layout;
      // The Error is tested as a condition here, which is true on failure.
      ASSERT_FALSE(raw::Validate(doc, false, layout)) << doc;
      // With an empty patch nothing is added, so the output must have exactly the computed size.
      Result<std::string> out = ApplyIndent({}, doc, indent);
      ASSERT_TRUE(out.ok()) << doc;
      EXPECT_EQ(raw::WrittenSize(std::string_view(doc).size(), layout, indent), out->size())
          << doc << " with indent '" << indent << "'";
    }
  }
}

}  // namespace
}  // namespace tarvex::jsonpatch
