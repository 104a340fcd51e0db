#include "service/template.h"

#include <gtest/gtest.h>

#include "service/backend.h"

namespace service::tmpl {
namespace {

Value Data() {
  return Value::Record({
      {"Name", "agent"},
      {"Empty", ""},
      {"Zero", 0},
      {"Neg", -1},
      {"Three", 3},
      {"Yes", true},
      {"No", false},
      {"Args", Value(std::vector<std::string>{"a b", "say \"hi\""})},
      {"None", Value(std::vector<std::string>{})},
      {"Env", Value(std::map<std::string, std::string>{{"ZED", "1"}, {"ALPHA", "2"}, {"MID", "3"}})},
      {"Inner", Value::Record({{"Field", "deep"}})},
  });
}

struct Case {
  const char* name;
  const char* text;
  const char* want;
};

class RenderTest : public ::testing::TestWithParam<Case> {};

TEST_P(RenderTest, ProducesExactBytes) {
  const Case& c = GetParam();
  auto t = Template::Parse("t", c.text, service::TemplateFuncs());
  ASSERT_TRUE(t.ok()) << t.error().message();
  auto out = t->Execute(Data());
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenderTest,
    ::testing::Values(
        Case{"plain", "no actions\n", "no actions\n"}, Case{"field", "n={{.Name}}.", "n=agent."},
        Case{"nested_field", "{{.Inner.Field}}", "deep"},
        Case{"int_and_bool", "{{.Three}} {{.Neg}} {{.Yes}} {{.No}}", "3 -1 true false"},
        Case{"list_print", "{{.Args}}", "[a b say \"hi\"]"}, Case{"if_text_true", "{{if .Name}}yes{{end}}", "yes"},
        Case{"if_text_false", "[{{if .Empty}}yes{{end}}]", "[]"},
        Case{"if_zero_int_false", "[{{if .Zero}}z{{end}}]", "[]"}, Case{"if_int_true", "{{if .Three}}t{{end}}", "t"},
        Case{"if_empty_list_false", "[{{if .None}}x{{end}}]", "[]"},
        Case{"if_else", "{{if .No}}a{{else}}b{{end}}", "b"}, Case{"and_true", "{{if and .Yes .Name}}ok{{end}}", "ok"},
        Case{"and_false", "[{{if and .Yes .No}}ok{{end}}]", "[]"}, Case{"and_value", "{{and .Name .Three}}", "3"},
        Case{"not", "{{if not .No}}negated{{end}}", "negated"},
        Case{"gt_minus_one_true_for_zero", "{{if gt .Zero -1 }}L={{.Zero}}{{end}}", "L=0"},
        Case{"gt_minus_one_false_for_minus_one", "[{{if gt .Neg -1 }}L{{end}}]", "[]"},
        Case{"range_list", "{{range .Args}}<{{.}}>{{end}}", "<a b><say \"hi\">"},
        Case{"range_index", "{{range $i, $a := .Args}}{{$i}}={{$a}};{{end}}", "0=a b;1=say \"hi\";"},
        Case{"range_map_sorted", "{{range $k, $v := .Env}}{{$k}}={{$v}},{{end}}", "ALPHA=2,MID=3,ZED=1,"},
        Case{"range_empty_else", "{{range .None}}x{{else}}none{{end}}", "none"},
        Case{"root_variable_in_range", "{{range .Args}}{{$.Name}}{{end}}", "agentagent"},
        Case{"cmd", "{{range .Args}} {{.|cmd}}{{end}}", " \"a b\" \"say \\\"hi\\\"\""},
        Case{"cmdEscape", "{{\"/opt/my agent/x y\"|cmdEscape}}", "/opt/my\\x20agent/x\\x20y"},
        Case{"trim_left_and_right", "a  \n {{- .Name -}} \n\t b", "aagentb"},
        Case{"minus_number_is_not_trim", "x {{-3}} y", "x -3 y"},
        Case{"trim_right_only", "{{.Name -}}\n\nnext", "agentnext"}, Case{"comment", "a{{/* note */}}b", "ab"},
        Case{"string_literal", "{{\"q\\\"t\"}}", "q\"t"},
        Case{"eq_strings", "{{if eq .Name \"agent\"}}same{{end}}", "same"},
        Case{"paren_pipeline", "{{if not (eq .Three 3)}}x{{else}}y{{end}}", "y"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

struct ErrCase {
  const char* text;
  const char* contains;
};

TEST(TemplateErrors, ParseFailuresAreReported) {
  const ErrCase cases[] = {
      {"{{.Name", "unclosed action"},
      {"{{if .Name}}x", "missing {{end}}"},
      {"x{{end}}", "unexpected {{end}}"},
      {"{{nosuch .Name}}", "function \"nosuch\" not defined"},
      {"{{\"open}}", "unclosed action"},
      {"{{\"bad\\q\"}}", "unknown escape sequence"},
      {"{{with .Name}}x{{end}}", "not supported"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("custom", c.text, service::TemplateFuncs());
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_NE(t.error().message().find(c.contains), std::string::npos) << c.text << " -> " << t.error().message();
    EXPECT_EQ(t.error().message().rfind("template: custom", 0), 0u) << t.error().message();
  }
}

TEST(TemplateErrors, ExecutionFailuresAreReported) {
  const ErrCase cases[] = {
      {"{{.Missing}}", "can't evaluate field Missing"},
      {"{{gt .Name 1}}", "incompatible types"},
      {"{{$undefined}}", "undefined variable"},
      {"{{.Three|cmd}}", "expected string"},
      {"{{.Name .Name}}", "non-function"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("t", c.text, service::TemplateFuncs());
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().message();
    auto out = t->Execute(Data());
    ASSERT_FALSE(out.ok()) << c.text;
    EXPECT_NE(out.error().message().find(c.contains), std::string::npos) << c.text << " -> " << out.error().message();
  }
}

TEST(TemplateFuncs, CmdAndCmdEscape) {
  EXPECT_EQ(service::CmdQuote("watchdog"), "\"watchdog\"");
  EXPECT_EQ(service::CmdQuote("a\"b\"c"), "\"a\\\"b\\\"c\"");
  EXPECT_EQ(service::CmdQuote(""), "\"\"");
  EXPECT_EQ(service::CmdEscape("/opt/endpoint-agent/agent"), "/opt/endpoint-agent/agent");
  EXPECT_EQ(service::CmdEscape(" a  b "), "\\x20a\\x20\\x20b\\x20");
  // Only blanks are escaped: tabs and quotes pass through.
  EXPECT_EQ(service::CmdEscape("a\t\"b"), "a\t\"b");
}

}  // namespace
}  // namespace service::tmpl
