#include "platform/env.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvex::platform {
namespace {

constexpr char kName[] = "TARVEX_ENV_TEST_VARIABLE";

TEST(EnvTest, ValuesRoundTripAndAnEmptyValueIsStillSet) {
  // Texts outside ASCII must come back as the same UTF-8 bytes.
  for (std::string value :
       {std::string("plain"), std::string(""), std::string("Gr\xC3\xBC\xC3\x9F"),
        std::string("\xF0\x9F\x93\xA6 package"), std::string(5000, 'v')}) {
    ASSERT_FALSE(SetEnv(kName, value)) << value;
    auto got = GetEnv(kName);
    ASSERT_TRUE(got.has_value()) << value;
    EXPECT_EQ(*got, value);
  }
  ASSERT_FALSE(UnsetEnv(kName));
  EXPECT_FALSE(GetEnv(kName).has_value());
  EXPECT_FALSE(UnsetEnv(kName)) << "removing an unset variable succeeds";
}

TEST(EnvTest, RefusedSettingsLeaveTheVariableAsItWas) {
  const std::string longest(kMaxEnvValueLength, 'x');
  // A character outside the basic plane takes two UTF-16 units.
  const std::string pairs = std::string(kMaxEnvValueLength - 1, 'x') + "\xF0\x9F\x93\xA6";
  struct Case {
    std::string name;
    std::string value;
    bool accepted;
  } cases[] = {
      {kName, longest, true},
      {kName, longest + "x", false},
      {kName, pairs, false},
      {kName, std::string("a\0b", 3), false},
      {"", "x", false},
      {"A=B", "x", false},
      {std::string("A\0B", 3), "x", false},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(SetEnv(kName, "before"));
    Error e = SetEnv(c.name, c.value);
    EXPECT_EQ(!e, c.accepted) << c.name << " (" << c.value.size() << " bytes): " << e.message();
    // Compared as a flag: a failure must not print thirty thousand characters.
    const std::string now = GetEnv(kName).value_or("<unset>");
    EXPECT_TRUE(now == (c.accepted ? c.value : "before"))
        << c.value.size() << " bytes set, " << now.size() << " read back";
  }
  ASSERT_FALSE(UnsetEnv(kName));
}

}  // namespace
}  // namespace tarvex::platform
