// Every rule reads a tool's traits, never its name: the built-in entries carry their
// definition files' traits, and a run-time entry is offered, profiled and approved by
// the traits it was registered with.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "browser/browser_entries.hpp"
#include "catalogue/tool_catalogue.hpp"
#include "support/defined_tools.hpp"
#include "mission/project_config.hpp"
#include "sandbox/permissions.hpp"
#include "support/temp_home.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/definitions.hpp"
#include "tools/plugin_entries.hpp"
#include "tools/tool_registry.hpp"
#include "web/web_entries.hpp"

namespace varnel::catalogue::traits_test {
namespace {

using protocol::ToolEntry;
using protocol::ToolKind;
using protocol::ToolTraits;
using A = mission::PermissionAction;

// Keeps the order and any duplicates of the array. Each schema must hold a string at
// function.name, as the implicit conversion from json throws on another type.
std::vector<std::string> names(const json& schemas) {
  std::vector<std::string> out;
  for (const auto& s : schemas) out.push_back(s["function"]["name"]);
  return out;
}

bool has(const std::vector<std::string>& v, const std::string& n) {
  return std::find(v.begin(), v.end(), n) != v.end();
}

// Builds an entry whose schema name equals its own name and whose traits are the only thing that
// varies between probes. The handler returns an empty success, and no test here calls it.
ToolEntry probe(const std::string& name, ToolTraits traits) {
  ToolEntry e;
  e.name = name;
  e.schema = json{{"type", "function"}, {"function", {{"name", name}, {"description", "probe"}}}};
  e.traits = std::move(traits);
  e.handler = [](const protocol::ToolCall&, const protocol::ToolContext&) {
    return protocol::ToolOutcome::success("");
  };
  return e;
}

TEST(EntryTraits, BuiltinsCarryTheirDefinitionFiles) {
  tools::ToolRegistry reg;
  // A folder's tool is not the registry's: its folder supplies it on the process table.
  protocol::ToolTable process(tools::builtin_tools_shared());
  ASSERT_TRUE(web::add_web_entries(process));
  ASSERT_TRUE(browser::add_browser_entries(process, nullptr));
  for (const auto* d : varnel::testing::defined_tool_table()->entries()) {
    const auto* b = tools::builtin_tools().find(d->name);
    if (!b) b = varnel::testing::defined_tool_table()->find(d->name);
    ASSERT_NE(b, nullptr) << d->name;
    EXPECT_TRUE(b->traits == d->traits) << d->name;
    // The traits are checked a second time on the entries that the registry and the folders
    // supply, so an entry built without its definition's traits fails even if the built-in table
    // has them right.
    const auto* run = reg.table().find(d->name);
    if (!run) run = process.find(d->name);
    ASSERT_NE(run, nullptr) << d->name;
    EXPECT_TRUE(run->traits == d->traits) << d->name;
  }
}

TEST(EntryTraits, RuntimeEntriesAreSeenByTheirTraits) {
  testing::TempHome home;
  struct Case {
    const char* name;
    ToolTraits traits;
    bool in_ask_mode;
    A on_ask;  // the effective action when a wildcard asks
    std::vector<std::string> subjects;
  };
  // Three entries that differ in traits alone: one that reads, one that changes files and names
  // its path argument, and one that comes from an MCP server.
  ToolTraits reader;
  reader.kind = ToolKind::Runtime;
  reader.read_only = reader.ask_mode = true;
  ToolTraits writer;
  writer.kind = ToolKind::Runtime;
  writer.mutates_files = true;
  writer.path_args = {"target"};
  ToolTraits server;
  server.kind = ToolKind::Runtime;
  server.mcp = true;
  // All three get the same arguments, but only the writer lists target in path_args. Its subject
  // therefore carries /abs/out.txt and the type file, while the other two carry their own tool
  // name.
  const Case cases[] = {
      {"probe_reader", reader, true, A::Allow, {"t|(none)|standard|other|probe_reader|tool"}},
      {"probe_writer", writer, false, A::Ask, {"t|(none)|standard|write|/abs/out.txt|file"}},
      // An MCP server's tool under any name is approved as one.
      {"probe_server", server, false, A::Ask, {"t|(none)|standard|mcp|probe_server|mcp"}},
  };
  auto table = std::make_shared<protocol::ToolTable>();
  for (const auto& c : cases) ASSERT_TRUE(table->add(probe(c.name, c.traits)));
  const auto offered = names(get_tool_schemas(*table));
  const auto ask = names(ask_mode_tool_schemas(*table));
  // The wildcard asks for everything, yet the reader is expected to come out as Allow. The writer
  // and the server stay at Ask.
  const auto wide = mission::parse_project_config(R"({"permission": {"*": "ask"}})");
  ASSERT_TRUE(wide);
  for (const auto& c : cases) {
    EXPECT_TRUE(has(offered, c.name)) << c.name;
    EXPECT_EQ(has(ask, c.name), c.in_ask_mode) << c.name;
    EXPECT_EQ(sandbox::effective_permission(wide->permission, c.name, c.traits), c.on_ask) << c.name;
    EXPECT_EQ(sandbox::collect_permission_subjects("t", "", "standard", c.name, c.traits, {{"target", "/abs/out.txt"}}),
              c.subjects)
        << c.name;
  }
  // Without run-time entries the Ask profile is the named list.
  const auto& bare = *tools::builtin_tool_table();
  // The temporary home has no plugin files, so both routes must give the same array, order of
  // schemas included.
  EXPECT_EQ(ask_mode_tool_schemas(bare), tool_schemas_filtered(ask_mode_tool_names(bare), std::nullopt, bare));
}

TEST(EntryTraits, PluginEntriesFollowTheirFiles) {
  testing::TempHome home;
  const auto dir = home.data_dir() / "plugins";
  std::filesystem::create_directories(dir);
  // Opening the stream truncates the file, so a second write replaces the plugin. The stream is a
  // temporary that closes at the end of the statement, which puts the text on disk before the next
  // call reads it.
  auto write = [&](const char* name, const char* command) {
    std::ofstream(dir / (std::string(name) + ".json"))
        << json{{"function", {{"name", name}, {"description", "d"}}}, {"execution", {{"command", command}}}}.dump();
  };
  tools::ToolRegistry reg;
  // Looking the name up before the file exists matters: a table that remembered this miss would
  // fail the lookup after the write.
  EXPECT_EQ(reg.plugin_table()->find("late"), nullptr);
  write("late", "echo one");
  // A plugin written a moment ago is an entry at the next call and catalogue build.
  const auto* e = reg.plugin_table()->find("late");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->traits.kind, ToolKind::Runtime);
  // A plugin file gets neither trait, which is why the catalogue offers late in general but leaves
  // it out of the Ask profile below.
  EXPECT_FALSE(e->traits.read_only || e->traits.ask_mode);
  EXPECT_TRUE(has(names(get_tool_schemas(*tools::builtin_tool_table())), "late"));
  EXPECT_FALSE(has(names(ask_mode_tool_schemas(*tools::builtin_tool_table())), "late"));
  EXPECT_EQ(reg.call_tool_for("late", json::object(), std::nullopt, std::nullopt).value(), "one\n");
  // The same name with a new command: the next call has to run the file as it now stands, not the
  // command read earlier.
  write("late", "echo twice");
  EXPECT_EQ(reg.call_tool_for("late", json::object(), std::nullopt, std::nullopt).value(), "twice\n");
  // Removing the file must undo both effects, so the call fails by name and the catalogue stops
  // listing the tool.
  std::filesystem::remove(dir / "late.json");
  EXPECT_EQ(reg.call_tool_for("late", json::object(), std::nullopt, std::nullopt).error(),
            "Custom tool 'late' not found");
  EXPECT_FALSE(has(names(get_tool_schemas(*tools::builtin_tool_table())), "late"));
}

}  // namespace
}  // namespace varnel::catalogue::traits_test
