/*
 * Checks the template language end to end: rendering through a parameterized suite that parses
 * each text, executes it on JSON data and compares the whole output, and failures through tables
 * of exact messages. Parse errors and execution errors are tested apart, because a text can parse
 * well and still fail on the data it meets.
 */
#include "manifest/template.h"

#include <gtest/gtest.h>

namespace tarvex::manifest {
namespace {

struct RenderCase {
  const char* text;
  const char* data;
  const char* want;
};

class TemplateRender : public ::testing::TestWithParam<RenderCase> {};

TEST_P(TemplateRender, Renders) {
  const RenderCase& c = GetParam();
  // Both steps are asserted before their result is dereferenced, so a failing case reports its
  // message and stops there.
  auto t = Template::Parse("f", c.text);
  ASSERT_TRUE(t.ok()) << t.error().message();
  auto out = t->Execute(nlohmann::json::parse(c.data));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, c.want);
}

// Null renders in two ways: as a member it gives "<no value>", as a list element "<nil>". Object
// members come out in key order, so {"b":2,"a":"x"} renders map[a:x b:2].
INSTANTIATE_TEST_SUITE_P(
    Cases, TemplateRender,
    ::testing::Values(RenderCase{"{{.dir}}/bin", R"({"dir":"agent"})", "agent/bin"},
                      RenderCase{"plain } { }} text", "{}", "plain } { }} text"},
                      RenderCase{"{{ .a.b.c }}-{{.a.x}}", R"({"a":{"b":{"c":"deep"},"x":1}})",
                                 "deep-1"},
                      RenderCase{"{{.gone}}|{{.nul}}", R"({"nul":null})", "<no value>|<no value>"},
                      RenderCase{"{{.n}} {{.i}} {{.f}} {{.t}}",
                                 R"({"n":1000000,"i":42,"f":0.5,"t":true})", "1e+06 42 0.5 true"},
                      RenderCase{"{{.o}} {{.l}}", R"({"o":{"b":2,"a":"x"},"l":[1,"y",null]})",
                                 "map[a:x b:2] [1 y <nil>]"},
                      RenderCase{"{{.}}", R"({"k":"v"})", "map[k:v]"},
                      RenderCase{"line1\n{{.a}}\n", R"({"a":"é"})", "line1\né\n"}));

TEST(Template, ParseErrorsNameFieldAndLine) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"a\n{{.x", "template: URL:2: unclosed action"},
      {"{{  }}", "template: URL:1: empty action"},
      {"x{{if .a}}", "template: URL:1: unsupported action \"{{if .a}}\""},
      {"{{.a..b}}", "template: URL:1: unsupported action \"{{.a..b}}\""},
      {"{{.1a}}", "template: URL:1: unsupported action \"{{.1a}}\""},
  };
  for (const Case& c : cases) {
    auto t = Template::Parse("URL", c.text);
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_EQ(t.error().message(), c.want);
  }
}

TEST(Template, DescendingIntoNonObjectFailsWithoutOutput) {
  auto t = Template::Parse("Name", "ok {{.a.b}}");
  ASSERT_TRUE(t.ok());
  auto out = t->Execute(nlohmann::json::parse(R"({"a":"text"})"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "template: Name:1: executing \"{{.a.b}}\": a is not an object");

  // Here the missing member is an error because the chain must go on to b; as the last member it
  // would render "<no value>".
  out = t->Execute(nlohmann::json::parse("{}"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "template: Name:1: executing \"{{.a.b}}\": member a is missing");
}

}  // namespace
}  // namespace tarvex::manifest
