#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "base/format.h"
#include "errors/error_code.h"
#include "errors/exception.h"
#include "errors/stack_text.h"
#include "platform/stack_trace.h"

namespace tarvex::errors {

// Outside the anonymous namespace so their symbols are exported and the frames carry names.
[[gnu::noinline]] Error errorsTestMakeInner() { return New("JSONInvalidStream"); }
int makeOuterLine = 0;
[[gnu::noinline]] Error errorsTestMakeOuter(Error inner) {
  makeOuterLine = __LINE__ + 1;
  Error e = New("JSONFileNotFound", std::move(inner));
  asm volatile("");  // keeps the call above out of tail position
  return e;
}
int stackProbeLine = 0;
[[gnu::noinline]] std::string errorsTestStackProbe() {
  stackProbeLine = __LINE__ + 1;
  std::string text = CurrentStackText();
  asm volatile("");
  return text;
}
[[gnu::noinline]] Error errorsTestDeep(int depth) {
  if (depth == 0) return New("Deep");
  Error e = errorsTestDeep(depth - 1);
  return e;
}

namespace {

std::string frameText(std::uintptr_t pc) {
  platform::StackFrame f = platform::SymbolizeFrame(pc);
  return "\t\t" + f.Function + "\n\t" + f.File + ":" + std::to_string(f.Line) + "\n";
}

TEST(DetermineErrorCodePairTest, FirstMatchingCategoryDecides) {
  struct Case {
    std::string_view text, category, code;
  } cases[] = {
      {"FileSystem | Diskfull | Failed to copy file", "FileSystem", "Diskfull"},
      {"FileSystem | Quota exceeded", "Internal", "Operational"},
      // Codes are tried in table order, not by where they appear in the text.
      {"FileSystem | FileNotFound | Database is locked", "FileSystem", "Database"},
      {"Network | Proxy | dial tcp refused", "Network", "Proxy"},
      {"Connection reset by peer", "Internal", "Operational"},
      {"Download | ChecksumValidationFailed | md5 differs", "Download", "ChecksumValidationFailed"},
      {"Download | timed out", "Internal", "Operational"},
      {"Internal | ProcessRunning | agent busy", "Internal", "ProcessRunning"},
      {"Internal | something else", "Internal", "Operational"},
      {"filesystem | diskfull | lower case", "Internal", "Operational"},
      // Only the first category found is consulted, even when a later one would match.
      {"FileSystem | Network | Connection", "Internal", "Operational"},
      {"", "Internal", "Operational"},
  };
  for (const Case& c : cases) {
    auto [category, code] = DetermineErrorCodePair(c.text);
    EXPECT_EQ(category, c.category) << c.text;
    EXPECT_EQ(code, c.code) << c.text;
  }
}

TEST(ErrorCodePairTest, DetailsFollowSetErrorCodes) {
  errorCodePair pair = NewErrorCodePair("Tarvex");
  EXPECT_EQ(pair.GetErrorDetails("m"),
            std::make_tuple("Err_Tarvex_Internal", "Err_Tarvex_Operational", "m"));
  pair.SetErrorCodes("Network", "Connection");
  EXPECT_EQ(pair.GetErrorDetails("could not reach"),
            std::make_tuple("Err_Tarvex_Network", "Err_Tarvex_Connection", "could not reach"));
}

TEST(ExceptionTest, CarriesCodeInnerAndCallerFirstStack) {
  Error inner = errorsTestMakeInner();
  Error e = errorsTestMakeOuter(inner);
  EXPECT_EQ(e.message(), "JSONFileNotFound");
  EXPECT_EQ(GetErrorCode(e), "JSONFileNotFound");
  EXPECT_EQ(GetInnerError(e).message(), "JSONInvalidStream");
  EXPECT_EQ(e.cause().message(), "JSONInvalidStream");
  EXPECT_TRUE(e.Is("JSONInvalidStream"));
  EXPECT_TRUE(GetData(e).empty());
  EXPECT_EQ(GetErrorCode(Error("plain")), "");

  const ExceptionDetail* d = AsException(e);
  ASSERT_NE(d, nullptr);
  ASSERT_GE(d->callers().size(), 2u);
  // The errors module's own frames are skipped: the first frame is New's caller.
  EXPECT_NE(platform::SymbolizeFrame(d->callers()[0]).Function.find("errorsTestMakeOuter"),
            std::string::npos)
      << platform::SymbolizeFrame(d->callers()[0]).Function;

  // The stack keeps at most 32 frames however deep the call chain.
  Error deep = errorsTestDeep(40);
  EXPECT_EQ(AsException(deep)->callers().size(), 32u);
}

TEST(ExceptionTest, PrintsEachVerbForm) {
  Error inner = errorsTestMakeInner();
  Error e = errorsTestMakeOuter(inner);
  const auto& outer = AsException(e)->callers();
  const auto& in = AsException(inner)->callers();

  EXPECT_EQ(Format("%s", e), "JSONFileNotFound\n");
  EXPECT_EQ(Format("%v", e), "JSONFileNotFound\n" + frameText(outer[0]) + "JSONInvalidStream\n" +
                                 frameText(in[0]) + "\n");
  std::string all = "JSONFileNotFound\n";
  for (auto pc : outer) all += frameText(pc);
  all += "JSONInvalidStream\n";
  for (auto pc : in) all += frameText(pc);
  all += "\n";
  EXPECT_EQ(Format("%+v", e), all);
  EXPECT_EQ(Format("[%q%d]", e, e), "[]");
  // The frame is read from the program itself: this file and the line that called New.
  EXPECT_TRUE(Format("%v", e).starts_with(
      "JSONFileNotFound\n\t\ttarvex::errors::errorsTestMakeOuter(tarvex::Error)\n\t"))
      << Format("%v", e);
  EXPECT_NE(Format("%v", e).find("src/errors/errors_test.cc:" + std::to_string(makeOuterLine) +
                                 "\nJSONInvalidStream\n"),
            std::string::npos)
      << Format("%v", e);

  // A plain inner error prints its text; data gets its own line after the code.
  Error withData = New("TXConfigError", Error("disk gone"), Data{{"path", "/x"}});
  std::string v = Format("%v", withData);
  EXPECT_EQ(v.rfind("TXConfigError\n\tdata-map[path:/x]\n\t\t", 0), 0u) << v;
  EXPECT_TRUE(v.ends_with("\ndisk gone\n")) << v;
}

TEST(StackTextTest, RecoveryStackStartsAtItsCaller) {
  std::string text = errorsTestStackProbe();
  std::istringstream lines(text);
  std::string function, location;
  std::getline(lines, function);
  std::getline(lines, location);
  EXPECT_TRUE(function.starts_with("\t\ttarvex::errors::errorsTestStackProbe")) << text;
  EXPECT_TRUE(location.starts_with("\t/")) << text;
  EXPECT_TRUE(location.ends_with("src/errors/errors_test.cc:" + std::to_string(stackProbeLine)))
      << text;
  // Every frame keeps the two-line form, and the stack is capped like an exception's.
  size_t breaks = std::count(text.begin(), text.end(), '\n');
  EXPECT_EQ(breaks % 2, 0u);
  EXPECT_LE(breaks / 2, static_cast<size_t>(kMaxStackFrames));
  EXPECT_EQ(StackText({}), "");
}

}  // namespace
}  // namespace tarvex::errors
