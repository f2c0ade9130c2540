/*
 * Checks DescendantsOf on a fixed snapshot, without real processes. The rows form a tree under pid
 * 1, a process that is its own parent, and a loop of two.
 */
#include "platform/process_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarvex::platform {
namespace {

using ::testing::UnorderedElementsAreArray;

TEST(DescendantsTest, FollowsEveryChainOfParentsDownFromTheRoot) {
  const std::vector<ProcessEntry> snapshot = {
      {1, 0, "init"}, {10, 1, "core"},  {11, 10, "a"},    {12, 11, "b"},
      {13, 12, "c"},  {14, 10, "d"},    {20, 1, "other"}, {21, 20, "e"},
      {0, 0, "idle"}, {30, 31, "loop"}, {31, 30, "loop"},
  };
  struct Case {
    int root;
    std::vector<int> descendants;
  } cases[] = {
      {10, {11, 12, 13, 14}},
      {12, {13}},
      {13, {}},
      {99, {}},
      {0, {1, 10, 11, 12, 13, 14, 20, 21}},  // the idle process is not its own child
      {30, {31}},                            // a loop of reused pids ends
  };
  // Order is left open: from 10 the walk lists 11, 14, 12, 13, because it takes the last queued
  // pid first.
  for (const Case& c : cases) {
    EXPECT_THAT(DescendantsOf(snapshot, c.root), UnorderedElementsAreArray(c.descendants))
        << c.root;
  }
}

}  // namespace
}  // namespace tarvex::platform
