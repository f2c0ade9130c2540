#include "platform/stack_trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvex::platform {

namespace {

int innerLine = 0;

// Local to this file, so only the symbol table knows its qualified name; the line tables name
// it without its namespace.
[[gnu::noinline]] std::vector<std::vector<std::uintptr_t>> stackTestInner() {
  std::vector<std::vector<std::uintptr_t>> stacks;
  innerLine = __LINE__ + 1;
  stacks.push_back(CaptureStack(0, 8));
  stacks.push_back(CaptureStack(1, 8));
  stacks.push_back(CaptureStack(0, 1));
  return stacks;
}

}  // namespace

int outerLine = 0;

[[gnu::noinline]] std::vector<std::vector<std::uintptr_t>> stackTestOuter() {
  outerLine = __LINE__ + 1;
  auto stacks = stackTestInner();
  asm volatile("");  // keeps the call above out of tail position
  return stacks;
}

namespace {

TEST(StackTraceTest, FramesNameFunctionFileAndLine) {
  auto stacks = stackTestOuter();
  const std::vector<std::uintptr_t>& full = stacks[0];
  ASSERT_GE(full.size(), 3u);
  struct Case {
    std::uintptr_t pc;
    std::string function;
    int line;
  } cases[] = {
      {full[0], "tarvex::platform::(anonymous namespace)::stackTestInner()", innerLine},
      {full[1], "tarvex::platform::stackTestOuter()", outerLine},
  };
  for (const Case& c : cases) {
    StackFrame f = SymbolizeFrame(c.pc);
    EXPECT_EQ(f.Function, c.function);
    EXPECT_TRUE(f.File.ends_with("src/platform/stack_trace_test.cc")) << f.File;
    EXPECT_EQ(f.Line, c.line) << c.function;
  }
  // Skipping one frame starts at the caller's caller; the count is capped.
  ASSERT_FALSE(stacks[1].empty());
  EXPECT_EQ(stacks[1][0], full[1]);
  EXPECT_EQ(stacks[2].size(), 1u);
}

TEST(StackTraceTest, UnknownAddressesPrintPlaceholders) {
  for (std::uintptr_t pc : {std::uintptr_t{0}, std::uintptr_t{16}}) {
    StackFrame f = SymbolizeFrame(pc);
    EXPECT_EQ(f.Function, "??") << pc;
    EXPECT_EQ(f.File, "??") << pc;
    EXPECT_EQ(f.Line, 0) << pc;
  }
}

}  // namespace
}  // namespace tarvex::platform
