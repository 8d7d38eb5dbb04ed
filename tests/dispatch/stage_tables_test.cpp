// Tables over the dispatch's pure stages: argument repair, condensing thresholds and the
// failure hints of both result paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dispatch/round.hpp"
#include "round_fixture.hpp"
#include "support/defined_tools.hpp"
#include "support/temp_home.hpp"

namespace varnel::dispatch::testing {
namespace {

// A case's text as the tool wrote it, read into its outcome and cut by its built-in's rule.
std::string condense_tool_output(std::string_view tool, const std::string& text, std::string_view workspace) {
  // A name without an entry has no traits to read, so it is condensed under the Other rule.
  const auto* entry = varnel::testing::defined_tool_table()->find(tool);
  return dispatch::condense_tool_output(entry ? entry->traits.condense : protocol::Condense::Other,
                                        protocol::outcome_of_text(text), workspace);
}

// Blank text counts as an empty object. Raw control characters inside a string are repaired: a CR
// LF pair and a lone CR each become one newline, while tab, form feed and backspace keep their
// value. Broken structure is not repaired, so a string cut off before its end or a trailing comma
// is refused.
TEST(ArgumentRepair, ControlCharactersInsideStringsAreEscaped) {
  struct Case {
    std::string raw;
    std::optional<json> parsed;  // none: the text stays unusable
  } cases[] = {
      {"", json::object()},
      {"  \n ", json::object()},
      {R"({"path": "a.txt"})", json{{"path", "a.txt"}}},
      {"{\"content\": \"line1\nline2\"}", json{{"content", "line1\nline2"}}},
      {"{\"content\": \"a\r\nb\"}", json{{"content", "a\nb"}}},
      {"{\"content\": \"a\rb\tc\"}", json{{"content", "a\nb\tc"}}},
      {"{\"content\": \"page\fbreak\bback\"}", json{{"content", "page\fbreak\bback"}}},
      {R"({"path": "a)", std::nullopt},
      {"{\"a\": 1,}", std::nullopt},
      // Nested past the outside-JSON bound: refused before a value exists.
      {"{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_tool_arguments(c.raw);
    // The assertion on r must come before it is dereferenced, since a refused text holds no value
    // to compare.
    if (c.parsed) {
      ASSERT_TRUE(r) << c.raw << ": " << r.error();
      EXPECT_EQ(*r, *c.parsed) << c.raw;
    } else {
      EXPECT_FALSE(r) << c.raw;
    }
  }
}

// compact gives the reference text, and the two other functions must agree with it byte for byte.
// The values include an empty object, a long string, nested and escaped content, and bytes that
// are not valid UTF-8.
TEST(ArgumentText, PrefixAndComparisonFollowTheCompactText) {
  const json values[] = {json::object(), json{{"path", "a.txt"}, {"content", std::string(300, 'x')}},
                         json{{"b", {1, 2.5, nullptr}}, {"a", "\u00e9\n\"q\""}}, json{{"bad", "\xff\xfe"}}};
  for (const auto& v : values) {
    const std::string whole = compact(v);
    // The caps cover nothing, a cut, the exact length and a cap past the end. For the empty object
    // the whole text is "{}", so a cap of 7 is already past its end. The reported size stays the
    // full length even when the text is cut.
    for (std::size_t cap : {std::size_t{0}, std::size_t{1}, std::size_t{7}, whole.size(), whole.size() + 5}) {
      auto p = compact_prefix(v, cap);
      EXPECT_EQ(p.size, whole.size()) << whole;
      EXPECT_EQ(p.text, whole.substr(0, cap)) << whole;
    }
    EXPECT_TRUE(compacts_to(v, whole)) << whole;
    // Three near misses: one byte too many, one byte too few, and the right length with a
    // different first byte.
    EXPECT_FALSE(compacts_to(v, whole + " ")) << whole;
    EXPECT_FALSE(compacts_to(v, whole.substr(0, whole.size() - 1))) << whole;
    EXPECT_FALSE(compacts_to(v, " " + whole.substr(1))) << whole;
  }
  // Key order and spacing of a model's own text differ from the compact form.
  EXPECT_FALSE(compacts_to(json{{"a", 1}, {"b", 2}}, R"({"b":2,"a":1})"));
  EXPECT_FALSE(compacts_to(json{{"a", 1}}, R"({"a": 1})"));
}

// Rows sit on both sides of a limit: 5000 characters of run_shell output stay whole, while 5001
// are cut with 1001 reported as omitted, which leaves 4000. The other character markers give the
// total length instead. A text starting with "Error:" stays whole at 9006 characters, although
// other_tool is otherwise cut at 5001.
TEST(Condensing, ThresholdsPerTool) {
  // Each line ends in a newline. The 300-line row removes the last one, so no empty piece follows
  // its final line.
  auto lines = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
  };
  struct Case {
    std::string tool;
    std::string text;
    bool kept;
    // Empty for rows whose text is kept, where the comparison with the input is the whole check.
    std::string marker;
  } cases[] = {
      {"read_file", lines(300).substr(0, lines(300).size() - 1), true, ""},
      {"read_file", lines(301), false, "lines omitted — use start_line/end_line"},
      {"run_shell", std::string(5000, 's'), true, ""},
      {"run_shell", std::string(5001, 's'), false, "[1001 chars omitted]"},
      {"glob_files", std::string(4000, 'g'), true, ""},
      {"search_files", std::string(4001, 'g'), false, "[Truncated — 4001 total chars]"},
      {"web_search", std::string(1500, 'w'), true, ""},
      {"read_url", std::string(1501, 'w'), false, "[Truncated — 1501 total chars]"},  // no workspace: no cache file
      {"other_tool", std::string(5000, 'o'), true, ""},
      {"other_tool", std::string(5001, 'o'), false, "[Truncated — 5001 total chars]"},
      {"other_tool", "Error:" + std::string(9000, 'e'), true, ""},
      {"run_shell", std::string(999, 's'), true, ""},
  };
  for (const auto& c : cases) {
    auto out = condense_tool_output(c.tool, c.text, "");
    EXPECT_EQ(out == c.text, c.kept) << c.tool << " " << c.text.size();
    if (!c.marker.empty()) {
      EXPECT_NE(out.find(c.marker), std::string::npos) << c.tool << ": " << out.substr(0, 200);
    }
  }
}

// Adds nothing to RoundTest; it gives the hint test a suite name of its own.
class FailureHints : public RoundTest {};

// A long shell output becomes a summary that points at its log only when the log was kept:
// where it cannot be written (here `.varnel` is a file) the output stays whole.
TEST(ShellLogs, AnOutputWhoseLogCannotBeKeptStaysWhole) {
  varnel::testing::TempHome home;
  const std::string output(6000, 'x');
  const auto kept = home.path() / "kept";
  std::filesystem::create_directories(kept);
  const std::string summary = isolate_shell_output(kept.string(), "task1", "make", output);
  EXPECT_NE(summary, output);
  EXPECT_NE(summary.find(".varnel/brain/shell_logs/"), std::string::npos) << summary;
  // The same 6000 characters were summarized above, so here an unchanged result comes from the log
  // that could not be written and not from the length of the output.
  const auto blocked = home.path() / "blocked";
  std::filesystem::create_directories(blocked);
  std::ofstream(blocked / ".varnel") << "not a folder";
  EXPECT_EQ(isolate_shell_output(blocked.string(), "task1", "make", output), output);
}

TEST_F(FailureHints, HintsGrowWithRepeatedFailures) {
  // The command text is returned as the error, so each row chooses the message that the hint is
  // built from.
  tools->add("run_shell",
             [](const json& a, const auto&) -> Result<std::string> { return fail(a["command"].get<std::string>()); });
  tools->add("glob_files", [](const json&, const auto&) -> Result<std::string> { return fail("no such dir"); });
  // The order of rows matters because failures are counted per tool across rounds. run_shell fails
  // in rows one to three and glob_files in rows four and five, so the first glob_files failure
  // still gets the plain hint. The third run_shell row carries a Python traceback and expects the
  // repair text. The wording for a second failure also differs between the two tools.
  struct Case {
    std::string tool;
    json args;
    // Searched for anywhere in the result, so more text may follow it, as after the repair
    // heading.
    std::string expected_suffix;
  } cases[] = {
      {"run_shell", {{"command", "first"}}, "first\n\nHINT: Check file/path exists and arguments are correct."},
      {"run_shell",
       {{"command", "second"}},
       "second\n\n⚠️ Tool 'run_shell' failed 2 times. You MUST try a COMPLETELY DIFFERENT tool or approach. Do NOT "
       "call this tool again."},
      {"run_shell", {{"command", "Traceback (most recent call last): NameError: x"}}, "🔧 SURGICAL REPAIR MODE:"},
      {"glob_files", {{"pattern", "*"}}, "no such dir\n\nHINT: Check file/path exists and arguments are correct."},
      {"glob_files",
       {{"pattern", "*"}},
       "no such dir\n\n⚠️ Tool 'glob_files' failed 2 times. Try a DIFFERENT approach."},
  };
  for (const auto& c : cases) {
    auto out = run({call("x", c.tool, c.args)});
    // Stops the test before results[0] is read from an empty list.
    ASSERT_FALSE(out.results.empty());
    auto text = out.results[0].text;
    EXPECT_TRUE(text.starts_with("Error: ")) << text;
    EXPECT_NE(text.find(c.expected_suffix), std::string::npos) << text;
  }
  // Three run_shell rows failed, and the glob_files rows in between did not add to this count.
  EXPECT_EQ(failures["run_shell"], 3);
  // A success clears the count.
  tools->add("run_shell", [](const json&, const auto&) -> Result<std::string> { return "ok"; });
  run({call("y", "run_shell", {{"command", "true"}})});
  // The entry is removed, not set to zero, so the next failure would start from one again.
  EXPECT_FALSE(failures.contains("run_shell"));
}

}  // namespace
}  // namespace varnel::dispatch::testing
