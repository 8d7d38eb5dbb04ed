// The catalogue against the tools' definition files: every built-in the catalogue offers
// is a definition file's schema as written, every file is offered, and the profiles the
// traits make are the named lists of the agent's profiles.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "browser/browser_entries.hpp"
#include "catalogue/tool_catalogue.hpp"
#include "support/defined_tools.hpp"
#include "tooldefs/definition_order.hpp"
#include "tooldefs/definitions.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/definitions.hpp"
#include "tools/tool_registry.hpp"
#include "web/web_entries.hpp"

namespace varnel::catalogue {
namespace {

using Names = std::set<std::string>;

// Drops order and duplicates, so the profile comparisons below depend only on which names are
// listed.
Names set_of(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// Collects the names of the defined tools whose traits pass keep. The predicate is a plain
// function pointer, so a caller can pass only a lambda that captures nothing.
Names where(bool (*keep)(const protocol::ToolTraits&)) {
  Names out;
  for (const auto* e : varnel::testing::defined_tool_table()->entries())
    if (keep(e->traits)) out.insert(e->name);
  return out;
}

TEST(Definitions, CatalogueSchemasAreTheFilesAsWritten) {
  const json offered = tools::builtin_tool_schemas();
  const auto defined = tools::definitions().entries();
  // Equal counts, a lookup for each offered name and the final check for repeats together make the
  // match one to one. No single one of the three would show that.
  ASSERT_EQ(offered.size(), defined.size());
  Names seen;
  for (const auto& schema : offered) {
    const std::string name = schema["function"]["name"];
    const auto* d = tools::builtin(name);
    // The lookup has to stop the test on null, because the next lines dereference d.
    ASSERT_NE(d, nullptr) << name;
    EXPECT_EQ(schema, d->schema) << name;
    // Values that compare equal may still be written differently: nlohmann json holds 1 equal to
    // 1.0, yet they dump as 1 and 1.0. Comparing the text as well catches such a change.
    EXPECT_EQ(schema.dump(), d->schema.dump()) << name;
    seen.insert(name);
  }
  // A name offered twice would pass the size check and both lookups, but it would leave this set
  // smaller than the number of definitions.
  EXPECT_EQ(seen.size(), defined.size());
}

TEST(Definitions, ProfilesAreTheNamedLists) {
  // The expected names are spelled out by hand and not derived from traits, so flipping a trait in
  // a definition file shows up here as a difference. A deliberate change of profile has to be made
  // in both places.
  const Names ask = {"read_file",        "search_files",       "glob_files",      "list_directory",
                     "web_search",       "read_url",           "browse_url",      "analyze_image",
                     "image_search",     "fetch_api_response", "get_db_status",   "check_network_routing",
                     "inspect_db_table", "inspect_webpage",    "lsp_diagnostics", "lsp_definition",
                     "lsp_references"};
  // Holds every name of the control list below except delegate_to_agent, next to the file, shell,
  // search and lsp tools.
  const Names code_change = {"read_file",
                             "write_file",
                             "edit_file",
                             "multi_edit_file",
                             "apply_patch",
                             "search_files",
                             "glob_files",
                             "list_directory",
                             "run_shell",
                             "lsp_diagnostics",
                             "lsp_definition",
                             "lsp_references",
                             "web_search",
                             "present_deconstruction",
                             "add_deconstruction_node",
                             "link_task_nodes",
                             "complete_node",
                             "task_complete",
                             "emit_references",
                             "present_flow",
                             "update_sop_flow"};
  // A strict subset of ask: fetch_api_response, get_db_status and lsp_diagnostics, for example,
  // are in ask mode without being read_only. The two traits therefore can't stand in for each
  // other.
  const Names read_only = {"read_url",     "read_file",    "glob_files",    "web_search",    "browse_url",
                           "search_files", "image_search", "analyze_image", "list_directory"};
  const Names control = {"present_deconstruction", "add_deconstruction_node", "link_task_nodes", "complete_node",
                         "task_complete",          "delegate_to_agent",       "emit_references", "present_flow",
                         "update_sop_flow"};
  EXPECT_EQ(set_of(ask_mode_tool_names(*varnel::testing::defined_tool_table())), ask);
  EXPECT_EQ(set_of(code_change_tool_names(*varnel::testing::defined_tool_table())), code_change);
  EXPECT_EQ(set_of(orchestration_tool_names(tools::builtin_tools())), control);
  // The ask and control sets are reached by two routes, through the catalogue's own functions
  // above and straight from the traits here, so the functions and the trait values have to agree.
  EXPECT_EQ(where([](const protocol::ToolTraits& t) { return t.ask_mode; }), ask);
  EXPECT_EQ(where([](const protocol::ToolTraits& t) { return t.read_only; }), read_only);
  EXPECT_EQ(where([](const protocol::ToolTraits& t) { return t.kind == protocol::ToolKind::Control; }), control);
  EXPECT_EQ(where([](const protocol::ToolTraits& t) { return t.macos_only; }),
            Names({"execute_jxa", "execute_hammerspoon"}));
}

// Every built-in has its source entry: a handler in a registry, except the Control ones
// and the folders' tools, whose folders supply their handlers on the process table.
TEST(Definitions, EveryFileHasItsEntry) {
  tools::ToolRegistry reg;
  // Starts from the shared built-ins. The web and browser folders must add their entries before
  // the loop, or the lookup of their tools would find entries without the handlers those folders
  // supply.
  protocol::ToolTable process(tools::builtin_tools_shared());
  ASSERT_TRUE(web::add_web_entries(process));
  // Null is enough for the second argument here, because the test only looks at whether a handler
  // is set and never calls one.
  ASSERT_TRUE(browser::add_browser_entries(process, nullptr));
  for (const auto* d : varnel::testing::defined_tool_table()->entries()) {
    // The registry is asked first and the process table only for names it lacks, so where both
    // hold a name, the registry's entry is the one checked.
    const auto* e = reg.table().find(d->name);
    if (!e) e = process.find(d->name);
    ASSERT_NE(e, nullptr) << d->name;
    // Checks both directions: a Control entry that has a handler fails, and so does an entry of
    // another kind that has none.
    EXPECT_EQ(static_cast<bool>(e->handler), d->traits.kind != protocol::ToolKind::Control) << d->name;
    EXPECT_EQ(e->schema, d->schema) << d->name;
  }
  EXPECT_EQ(tools::builtin_tools().entries().size(), tools::definitions().entries().size());
}

TEST(Definitions, MalformedFilesAreRefused) {
  // A member fragment, not a whole JSON text: it gets its braces where it is joined to a traits
  // member. Its function name t matches the name passed to the parser, which the name check
  // requires.
  const std::string schema = R"("schema": {"type": "function", "function": {"name": "t"}})";
  // Wraps a traits value into a full definition, so traits("[]") gives {"traits": [], "schema":
  // {...}}. The value is pasted in unchecked, which lets a case pass something other than an
  // object.
  auto traits = [&](const std::string& t) { return "{\"traits\": " + t + ", " + schema + "}"; };
  struct Case {
    const char* why;
    std::string text;
    const char* error;  // null: it parses
  };
  // Each text is parsed under the name t, and the messages carry that name. A near miss such as
  // readonly for read_only must be refused and not ignored, since an ignored trait would silently
  // leave the tool with the default.
  const Case cases[] = {
      {"plain", traits(R"({"read_only": true})"), nullptr},
      {"unknown trait", traits(R"({"readonly": true})"), "tool definition t: unknown trait readonly"},
      {"unknown kind", traits(R"({"kind": "gadget"})"), "tool definition t: unknown kind gadget"},
      {"media kind and time class", traits(R"({"kind": "media", "time_class": "video"})"), nullptr},
      {"unknown time class", traits(R"({"time_class": "slow"})"), "tool definition t: unknown time class slow"},
      {"unknown condense rule", traits(R"({"condense": "short"})"), "tool definition t: unknown condense rule short"},
      {"unknown evidence kind", traits(R"({"evidence": "rumour"})"), "tool definition t: unknown evidence kind rumour"},
      {"unknown reference kind", traits(R"({"reference": "book"})"), "tool definition t: unknown reference kind book"},
      {"unknown focus", traits(R"({"focus": "pane"})"), "tool definition t: unknown focus pane"},
      {"unknown retrospective role", traits(R"({"retrospective": "look"})"),
       "tool definition t: unknown retrospective role look"},
      {"unknown phase", traits(R"({"phases": ["memory", "later"]})"), "tool definition t: unknown phase later"},
      {"repair hint from 1", traits(R"({"repair_hint": 0})"), "tool definition t: repair_hint is a place from 1"},
      {"traits not an object", traits("[]"), "tool definition t: traits is not an object"},
      {"unknown member", "{\"traits\": {}, \"extra\": 1, " + schema + "}", "tool definition t: unknown member extra"},
      {"no traits", "{" + schema + "}", ""},
      {"another name", R"({"traits": {}, "schema": {"type": "function", "function": {"name": "u"}}})",
       "tool definition t: its schema names another tool"},
      {"no function", R"({"traits": {}, "schema": {"type": "function"}})",
       "tool definition t: its schema names another tool"},
  };
  for (const auto& c : cases) {
    // An optional keeps "nothing was thrown" apart from "something was thrown with an empty
    // message".
    std::optional<std::string> error;
    try {
      (void)tooldefs::parse_definition("t", c.text);
    } catch (const std::exception& e) {
      error = e.what();
    }
    // Fails both when a bad text parses and when a good one is refused.
    EXPECT_EQ(error.has_value(), c.error != nullptr) << c.why;
    // An expected text that is empty asks only for a refusal; the message is compared only when
    // there is one to compare with.
    if (error && c.error && *c.error) {
      EXPECT_EQ(*error, c.error) << c.why;
    }
  }
  // Every trait of the list is read into its member.
  auto t = tooldefs::parse_definition(
               "t", traits(R"({"kind": "control", "time_class": "language_server", "condense": "web_page",
                               "evidence": "api", "retrospective": "step", "repair_hint": 3, "path_args": ["a", "b"],
                               "command_arg": "cmd", "summary": {"args": ["a"], "width": 9, "label": true}})"))
               .traits;
  EXPECT_EQ(t.kind, protocol::ToolKind::Control);
  EXPECT_EQ(t.time_class, protocol::TimeClass::LanguageServer);
  EXPECT_EQ(t.condense, protocol::Condense::WebPage);
  EXPECT_EQ(t.evidence, protocol::Evidence::Api);
  EXPECT_EQ(t.retrospective, protocol::Retrospective::Step);
  // The lowest accepted place is 1: the cases above refuse 0.
  EXPECT_EQ(t.repair_hint, 3);
  EXPECT_EQ(t.path_args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t.command_arg, "cmd");
  // The nested summary object is flattened into three members of the traits: args, width and label
  // become summary_args, summary_width and summary_label.
  EXPECT_EQ(t.summary_args, std::vector<std::string>{"a"});
  EXPECT_EQ(t.summary_width, 9u);
  EXPECT_TRUE(t.summary_label);
}

// A definition's catalogue place is its "order", a whole number from 1; the built-in
// table follows the places its files give.
TEST(Definitions, PlacesAreTheFilesOrder) {
  // The number is the expected place, with -1 standing for a refusal. A text without an order
  // gives 0, while an explicit 0 is refused, so a written order can't pass for a missing one.
  // Several texts lack traits or a schema, so asking for the place must not need a complete
  // definition.
  const std::pair<const char*, int> places[] = {
      {R"({"traits": {}})", 0},  {R"({"order": 3, "traits": {}})", 3},
      {R"({"order": 0})", -1},   {R"({"order": "2"})", -1},
      {R"({"order": 1.5})", -1}, {R"({"order": -4})", -1},
  };
  for (const auto& [text, want] : places) {
    int got = -1;
    try {
      got = tooldefs::definition_order("t", text);
    } catch (const std::exception&) {
      // a refused order leaves got at -1
    }
    EXPECT_EQ(got, want) << text;
  }
  // A vector and not a set, because here the sequence itself is what is compared.
  std::vector<std::string> table;
  for (const auto* e : tools::builtin_tools().entries()) table.push_back(e->name);
  EXPECT_EQ(table, tools::catalogue_order());
  // With the equality above, this shows that the order covers as many tools as there are
  // definitions.
  EXPECT_EQ(tools::catalogue_order().size(), tools::definitions().entries().size());
}

// A text read whole as a definition first gives the same place, or the same refusal, as
// one whose place alone is asked for.
TEST(Definitions, APlaceIsTheSameOnceItsDefinitionWasRead) {
  const std::string schema = R"("schema": {"type": "function", "function": {"name": "t"}})";
  // As above, -1 stands for a refused order. The order 7 text, for instance, is parsed whole first
  // and must then still answer 7.
  const std::pair<std::string, int> places[] = {
      {"{\"traits\": {}, " + schema + "}", 0},
      {"{\"order\": 7, \"traits\": {}, " + schema + "}", 7},
      {"{\"order\": 0, \"traits\": {}, " + schema + "}", -1},
      {"{\"order\": \"2\", \"traits\": {}, " + schema + "}", -1},
      {"{\"order\": 2.5, \"traits\": {}, " + schema + "}", -1},
      {"{\"order\": 9, \"traits\": {}}", 9},
  };
  for (const auto& [text, want] : places) {
    // Picks the parser by whether the word schema occurs in the text. Only the last text lacks it,
    // so only that one goes through the row-offered parser.
    const bool offered_from_rows = text.find("schema") == std::string::npos;
    // A bad order must not be refused at this stage: the text with order 0 has to parse whole, and
    // only the later question for its place throws.
    ASSERT_NO_THROW(
        (offered_from_rows ? tooldefs::parse_row_offered_definition : tooldefs::parse_definition)("t", text))
        << text;
    // Asking twice makes sure that a repeated question gives the same place, or the same refusal,
    // as the first.
    for (int ask = 0; ask < 2; ++ask) {
      int got = -1;
      try {
        got = tooldefs::definition_order("t", text);
      } catch (const std::exception&) {
        // a refused order leaves got at -1
      }
      EXPECT_EQ(got, want) << text;
    }
  }
}

// A tool's own behaviour the round or the loop keys on is a trait of its definition file.
TEST(Definitions, OwnBehavioursAreTraits) {
  using protocol::Focus;
  using protocol::Reference;
  using protocol::ToolTraits;
  // The two phase sets overlap: read_file, list_directory and complete_node are in both, edit_file
  // and write_file only in the memory phase, and run_shell only in the cleanup phase.
  EXPECT_EQ(where([](const ToolTraits& t) { return t.memory_phase; }),
            Names({"read_file", "edit_file", "write_file", "complete_node", "list_directory"}));
  EXPECT_EQ(where([](const ToolTraits& t) { return t.cleanup_phase; }),
            Names({"list_directory", "complete_node", "run_shell", "read_file"}));
  EXPECT_EQ(where([](const ToolTraits& t) { return t.plans_tree; }), Names({"present_deconstruction"}));
  EXPECT_EQ(where([](const ToolTraits& t) { return t.delegates; }), Names({"delegate_to_agent"}));
  EXPECT_EQ(where([](const ToolTraits& t) { return t.query_guard; }), Names({"web_search"}));
  // reference holds one enum value, so a tool can be in the Search set or the Page set but not in
  // both. The same goes for the focus sets below.
  EXPECT_EQ(where([](const ToolTraits& t) { return t.reference == Reference::Search; }), Names({"web_search"}));
  EXPECT_EQ(where([](const ToolTraits& t) { return t.reference == Reference::Page; }),
            Names({"read_url", "browse_url"}));
  EXPECT_EQ(where([](const ToolTraits& t) { return t.focus == Focus::Read; }), Names({"read_file"}));
  EXPECT_EQ(where([](const ToolTraits& t) { return t.focus == Focus::Terminal; }), Names({"run_shell"}));
  EXPECT_EQ(where([](const ToolTraits& t) { return t.focus == Focus::Written; }), Names({"write_file"}));
  EXPECT_EQ(where([](const ToolTraits& t) { return t.chunked_body; }), Names({"write_file"}));
  EXPECT_EQ(where([](const ToolTraits& t) { return t.media_output; }), Names({"download_file"}));

  const std::string schema = R"("schema": {"type": "function", "function": {"name": "t"}})";
  // MalformedFilesAreRefused checks the messages for these same values but catches any
  // std::exception; here the type is held to std::logic_error or a class derived from it. In the
  // first text the valid phase memory doesn't save the list from the unknown one after it.
  for (const char* traits : {R"({"phases": ["memory", "later"]})", R"({"focus": "pane"})", R"({"reference": "book"})"})
    EXPECT_THROW((void)tooldefs::parse_definition("t", std::string("{\"traits\": ") + traits + ", " + schema + "}"),
                 std::logic_error)
        << traits;
  // The phases list of the file turns into one flag per phase, and a phase that isn't named stays
  // false.
  auto t = tooldefs::parse_definition("t", "{\"traits\": {\"phases\": [\"cleanup\"]}, " + schema + "}").traits;
  EXPECT_TRUE(t.cleanup_phase);
  EXPECT_FALSE(t.memory_phase);
}

}  // namespace
}  // namespace varnel::catalogue
