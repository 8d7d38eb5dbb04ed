/*
 * Exercises project configuration from three sides: text in memory goes through
 * strip_line_comment, parse_project_config and permission_for_tool, files on disk go through
 * load_project_config, and commands go through the dispatcher. The in-memory tables fix the
 * accepted JSON and its error texts, while the ConfigFiles tests fix which of two files is used
 * and what a broken one leads to. Those file tests share a workspace folder and a per-user file
 * under the fixture's home, so each test plants its files before it loads. The last tests append
 * to MEMORY.md through the same dispatcher, from several threads and through links.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <thread>

#include "mission/project_config.hpp"
#include "mission_fixture.hpp"
#include "support/files.hpp"

using namespace varnel;
using namespace varnel::mission;
namespace fs = std::filesystem;

namespace {

// The temporary stream is closed at the end of the statement, so the bytes are on file before the
// caller's next load. Binary mode keeps "\r\n" as written, and an existing file is truncated
// first.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

// Only a `//` outside a string starts a comment. In the `"a\\"` row the second backslash is itself
// escaped, so the quote after it closes the string and the comment goes. When the first `//` sits
// inside a string, as in the url row, the line is kept whole, later comment included.
TEST(ProjectConfig, CommentStripperTable) {
  struct Case {
    const char* line;
    const char* kept;
  } cases[] = {
      {"  \"a\": 1, // note", "  \"a\": 1, "},
      {"// whole line", ""},
      {"    // indented", "    "},
      {"\"url\": \"http://x\", // c", "\"url\": \"http://x\", // c"},
      {"\"cmd\": \"say \\\"hi\\\" // not a comment\"", "\"cmd\": \"say \\\"hi\\\" // not a comment\""},
      {"\"p\": \"a\\\\\", // c", "\"p\": \"a\\\\\", "},
      {"no comment", "no comment"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_line_comment(c.line), c.kept) << c.line;
}

// Unknown keys are skipped at the top level and inside `features`, but a known field given twice
// is an error. An MCP server may also be written as an array of its seven fields in order: six
// elements fail, and a seventh of `null` completes it. `permission` has no such array form.
TEST(ProjectConfig, ParseTable) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: parses
  } cases[] = {
      {"{}", nullptr},
      {R"({"unknown": [1, {"x": 2}], "features": {"compaction_v2": true, "extra": 1}})", nullptr},
      {R"({"features": {}, "features": {}})", "duplicate field `features`"},
      {R"({"features": {"turn_diff_v2": 1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"permission": {"run_shell": "Deny"}})", "data did not match any variant of untagged enum PermissionRule"},
      {R"({"permission": {"run_shell": 3}})", "data did not match any variant of untagged enum PermissionRule"},
      {R"({"permission": []})", "invalid type: sequence, expected struct PermissionConfig"},
      {R"({"mcp": {"s": {"command": ["x"]}}})", "missing field `type`"},
      {R"({"mcp": {"s": {"type": "local", "command": "x"}}})", "invalid type: string \"x\", expected a sequence"},
      {R"({"mcp": {"s": []}})", "invalid length 0, expected struct McpServerConfig with 7 elements"},
      {R"({"mcp": {"s": ["local", [], "", true, {}, {}]}})",
       "invalid length 6, expected struct McpServerConfig with 7 elements"},
      {R"({"mcp": {"s": ["local", [], "", true, {}, {}, null]}})", nullptr},
      {"null", "invalid type: null, expected struct ProjectConfig"},
      {"\xEF\xBB\xBF{}", "syntax error"},
      {"{} x", "syntax error"},
  };
  // Errors are matched as substrings, so a row need not spell out any position or context around
  // the message.
  for (const auto& c : cases) {
    auto r = parse_project_config(c.text);
    if (!c.error) {
      EXPECT_TRUE(r) << c.text << ": " << r.error();
    } else {
      // Fatal on purpose: the next line reads r.error(), which needs a failed result.
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << ": " << r.error();
    }
  }
}

// The brackets sit under an unknown key, which shows that the bound also covers values the parser
// would otherwise skip. With 100000 levels against a bound of 512, the refusal has to come long
// before the innermost bracket.
TEST(ProjectConfig, AFileNestedPastTheDepthBoundIsRefused) {
  const std::string deep = "{\"unknown\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto r = parse_project_config(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "nested deeper than 512 levels");
}

// Covers what a sparse file leaves unsaid. Rule `c` is given twice and the later "deny" stands, in
// contrast to a repeated struct field such as `features`, which is refused.
TEST(ProjectConfig, RecordsReadWithTheirDefaults) {
  auto r = parse_project_config(R"({"mcp": {"s": {"type": "local", "command": ["npx", "srv"]}},
    "permission": {"a": {"ask": null}, "b": {"ask": "deny"}, "c": "allow", "c": "deny", "d": {}},
    "skills": {"paths": ["~/x"]}, "features": {"compaction_v2": true}})");
  ASSERT_TRUE(r) << r.error();
  const auto& m = r->mcp.at("s");
  EXPECT_TRUE(m.enabled);
  EXPECT_EQ(m.timeout, std::nullopt);
  // All seven fields are written out, including the ones the file left at their defaults, with an
  // unset timeout as null and the keys in alphabetical order.
  EXPECT_EQ(
      to_json_value(m).dump(),
      R"({"command":["npx","srv"],"enabled":true,"environment":{},"headers":{},"timeout":null,"type":"local","url":""})");
  // The value's type decides how `ask` is read: with null it names the action Ask, with a string
  // it is an argument pattern in a table. So `a` becomes a plain Ask rule, while `b` becomes a
  // table denying the argument "ask" and its own action stays Allow.
  EXPECT_EQ(r->permission.rules.at("a"), (PermissionRule{false, PermissionAction::Ask, {}}));
  EXPECT_EQ(r->permission.rules.at("b"),
            (PermissionRule{true, PermissionAction::Allow, {{"ask", PermissionAction::Deny}}}));
  EXPECT_EQ(r->permission.rules.at("c").action, PermissionAction::Deny);
  EXPECT_TRUE(r->features.compaction_v2);
  EXPECT_FALSE(r->features.turn_diff_v2);
}

// An exact tool name is tried before the prefix patterns. For "web_search_news" both "web.*" and
// "web_search.*" match, and the longer one gives Allow. A rule that is a table settles the matter
// alone: "edit" without an argument finds no "*" entry inside it and yields Allow, although the
// top-level ".*" and "*" would say otherwise.
TEST(ProjectConfig, PermissionResolutionTable) {
  auto cfg = parse_project_config(R"({"permission": {
    "run_shell": "ask", "write_file": {"*": "deny", "x.txt": "allow"}, "edit": {"x": "deny"},
    "web.*": "deny", "web_search.*": "allow", ".*": "ask", "*": "deny"}})");
  ASSERT_TRUE(cfg) << cfg.error();
  struct Case {
    const char* tool;
    std::optional<std::string_view> arg;
    PermissionAction expected;
  } cases[] = {
      {"run_shell", std::nullopt, PermissionAction::Ask},
      {"write_file", std::nullopt, PermissionAction::Deny},
      {"write_file", "x.txt", PermissionAction::Allow},
      {"edit", std::nullopt, PermissionAction::Allow},
      {"web_fetch", std::nullopt, PermissionAction::Deny},
      {"web_search_news", std::nullopt, PermissionAction::Allow},  // the longer prefix wins
      {"read_file", std::nullopt, PermissionAction::Ask},          // ".*" before "*"
  };
  for (const auto& c : cases) EXPECT_EQ(permission_for_tool(cfg->permission, c.tool, c.arg), c.expected) << c.tool;
  // Without rules the answer is Allow; the next check shows a lone "*" reaching a tool that has no
  // rule of its own.
  EXPECT_EQ(permission_for_tool(PermissionConfig{}, "anything"), PermissionAction::Allow);
  EXPECT_EQ(permission_for_tool(PermissionConfig{{{"*", {false, PermissionAction::Deny, {}}}}, false}, "read_file"),
            PermissionAction::Deny);
}

// Both paths derive from `home`, which the base class has constructed before these members are
// initialised. The constructor makes only the workspace folder, so a test starts without a
// varnel.json in it.
class ConfigFiles : public varnel::testing::MissionTest {
 public:
  fs::path ws = fs::path(home.path()) / "ws";
  fs::path user = fs::path(home.path()) / ".varnel" / "config.json";
  ConfigFiles() { fs::create_directories(ws); }
};

TEST_F(ConfigFiles, FallbackOrderAndBrokenFileAsksForEveryTool) {
  EXPECT_FALSE(load_project_config(ws.string()).permission.unreadable);
  write(user, R"({"permission": {"*": "allow"}, "features": {"turn_diff_v2": true}})");
  // An empty object is still a valid workspace file, so it hides the per-user file completely.
  write(ws / "varnel.json", "{}");
  auto empty = load_project_config(ws.string());
  EXPECT_FALSE(empty.features.turn_diff_v2);  // never merged with the per-user file
  // Loading from disk strips line comments before parsing and copes with CRLF endings.
  write(ws / "varnel.json", "{\r\n  // rules\r\n  \"permission\": {\"run_shell\": \"deny\"} // trailing\r\n}\r\n");
  EXPECT_EQ(permission_for_tool(load_project_config(ws.string()).permission, "run_shell"), PermissionAction::Deny);
  // The capital D matches no action, so the whole file fails to parse and not just this rule.
  write(ws / "varnel.json", R"({"permission": {"run_shell": "Deny"}})");
  ::testing::internal::CaptureStderr();
  auto fallback = load_project_config(ws.string());
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[config] Failed to parse " + (ws / "varnel.json").string() + ": "), std::string::npos) << err;
  EXPECT_TRUE(fallback.features.turn_diff_v2);  // the other sections come from the per-user file
  // The per-user file says "*": "allow", yet the answer is Ask: permissions are not borrowed from
  // it when the workspace file is broken, so a typo cannot widen what tools may do.
  EXPECT_EQ(permission_for_tool(fallback.permission, "read_file"), PermissionAction::Ask);
}

// A varnel.json that is no file (a FIFO, a link to /dev/zero) is a missing one, read at
// once; one past its cap is a broken one, and says why; a real one is read.
TEST_F(ConfigFiles, AConfigurationThatIsNoFileIsMissingAndOnePastItsCapBroken) {
  // turn_diff_v2 is set only here, which makes it the marker for whether the per-user sections
  // were used.
  write(user, R"({"features": {"turn_diff_v2": true}})");
  const fs::path cfg = ws / "varnel.json";
  // The oversized row pads this valid text with 1,048,576 spaces. Trailing spaces are legal JSON,
  // so size is the only reason left for that row to fail.
  const std::string deny = R"({"permission": {"run_shell": "deny"}})";
  struct Case {
    const char* what;
    std::function<void()> put;
    bool from_user;  // the per-user file's sections apply
    bool broken;
  } cases[] = {
      {"a real file", [&] { write(cfg, deny); }, false, false},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(cfg.c_str(), 0600), 0); }, true, false},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", cfg); }, true, false},
      {"past the cap", [&] { write(cfg, deny + std::string(std::size_t{1} << 20, ' ')); }, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes a link itself and not its target. Without this, mkfifo and create_symlink would fail
    // on the existing name, and a write would go through the link left by the row before.
    fs::remove(cfg);
    c.put();
    ::testing::internal::CaptureStderr();
    // Has to return by itself: the FIFO has no writer, so a plain blocking open would hang, and
    // /dev/zero never reaches an end.
    auto read = load_project_config(ws.string());
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read.features.turn_diff_v2, c.from_user);
    EXPECT_EQ(read.permission.unreadable, c.broken);
    // Compares both ways, so the message must also be absent for rows that are not broken.
    EXPECT_EQ(err.find("[config] Failed to parse " + cfg.string() + ": File too large") != std::string::npos, c.broken)
        << err;
    if (!c.from_user) {
      EXPECT_EQ(permission_for_tool(read.permission, "run_shell"), PermissionAction::Deny);
    }
  }
}

// A kept parse never outlives an edit: a rewrite of the same size at the same moment, or
// one with its modification time set back, is read at its next use.
TEST_F(ConfigFiles, AnEditTakesEffectAtItsNextUse) {
  const auto cfg = ws / "varnel.json";
  auto rule = [&] { return permission_for_tool(load_project_config(ws.string()).permission, "run_shell"); };
  // Setting the times by hand moves the modification time into the past, but the system stamps the
  // change time with the present, and a program cannot choose that value here.
  auto set_back = [&] {
    timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, cfg.c_str(), old, 0), 0);
  };
  write(cfg, R"({"permission": {"run_shell": "deny"}})");
  EXPECT_EQ(rule(), PermissionAction::Deny);  // just written: read afresh
  // The space after "ask" makes up for its missing letter, so both texts have the same length and
  // size cannot reveal the edit.
  write(cfg, R"({"permission": {"run_shell": "ask" }})");
  EXPECT_EQ(rule(), PermissionAction::Ask);  // same size, same moment
  set_back();
  EXPECT_EQ(rule(), PermissionAction::Ask);
  write(cfg, R"({"permission": {"run_shell": "deny"}})");
  set_back();  // the same size and modification time as before; only the change time moved
  EXPECT_EQ(rule(), PermissionAction::Deny);
  // With the file gone its last parse must not be used either; no rule remains, hence Allow.
  fs::remove(cfg);
  EXPECT_EQ(rule(), PermissionAction::Allow);
}

TEST_F(ConfigFiles, ConfigCommandsOverTheDispatcher) {
  auto shown = dispatcher.call("get_project_config", {{"workspace", ws.string()}});
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(shown->dump().substr(0, 12), R"({"features":)");
  EXPECT_EQ((*shown)["skills"].dump(), R"({"paths":[]})");
  // The command takes strict JSON: the comment that a file on disk may contain is refused here,
  // and nothing is written.
  auto bad = dispatcher.call("update_project_config", {{"workspace", ws.string()}, {"configJson", "{ // x\n}"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Invalid config: "));
  EXPECT_FALSE(fs::exists(ws / "varnel.json"));
  // The odd spacing and the unknown key show that the text is saved byte for byte and not
  // re-serialised from the parsed form.
  const std::string text = R"({ "extra": 1,   "features": {"seatbelt_shadow": true} })";
  ASSERT_TRUE(dispatcher.call("update_project_config", {{"workspace", ws.string()}, {"configJson", text}}));
  std::ifstream in(ws / "varnel.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  EXPECT_EQ((*dispatcher.call("get_feature_flags", {{"workspace", ws.string()}}))["seatbelt_shadow"], true);
  // The JSON is valid this time, so the failure comes from the absent folder, which the command
  // does not create.
  auto missing =
      dispatcher.call("update_project_config", {{"workspace", (ws / "nope").string()}, {"configJson", "{}"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Write failed: "));
  auto paths = dispatcher.call("get_governance_paths");
  ASSERT_TRUE(paths);
  ASSERT_EQ(paths->size(), 8u);
  EXPECT_EQ((*paths)[0]["id"], "mission_main");
  EXPECT_EQ((*paths)[5]["mutation_tools"], false);
  // No permission request was opened in this test, so the answer has nobody to go to and the
  // command reports that.
  EXPECT_TRUE(dispatcher.call("respond_permission", {{"requestId", "r"}, {"approved", true}})
                  .error()
                  .starts_with("Failed to send permission response: "));
}

// Eight threads append at once. An append that read and rewrote the file without excluding the
// others would lose entries, and the header must appear once at the top whichever thread comes
// first.
TEST_F(ConfigFiles, ConcurrentMemoryAppendsKeepEveryEntry) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&, i] {
      auto r =
          dispatcher.call("append_to_memory", {{"workspaceDir", ws.string()}, {"content", "e" + std::to_string(i)}});
      EXPECT_EQ(*r, "Saved to MEMORY.md");
    });
  for (auto& w : writers) w.join();
  std::ifstream in(ws / "MEMORY.md");
  const std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_TRUE(text.starts_with("# Project Memory\n\n- e"));
  // The closing newline in the pattern ensures that the entry is a whole line and not run together
  // with another.
  for (int i = 0; i < 8; ++i) EXPECT_NE(text.find("- e" + std::to_string(i) + "\n"), std::string::npos) << text;
}

// A save goes where MEMORY.md leads while that stays inside the workspace; a folder that is
// not there is not made, and the save answers the write's error; a link out is refused.
TEST_F(ConfigFiles, MemoryAppendWritesWhereTheWorkspaceLeadsAndMakesNoFolder) {
  // `lands` picks the branch in the loop: rows that set it must succeed and leave `error` null,
  // the others must supply `error`.
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path& ws)> folder;  // the folder the call names, planted
    const char* lands;                                   // where the entry lands; none: refused
    std::function<std::string(const fs::path& dir)> error;
  };
  const Case cases[] = {
      {"a folder that is there", [](const fs::path& ws) { return ws; }, "MEMORY.md", nullptr},
      {"MEMORY.md a link inside",
       [](const fs::path& ws) {
         write(ws / "docs" / "memory.md", "# Project Memory\n\n- old\n");
         // A relative target is resolved from the folder holding the link, so this leads to
         // docs/memory.md inside the workspace.
         fs::create_symlink("docs/memory.md", ws / "MEMORY.md");
         return ws;
       },
       "docs/memory.md", nullptr},
      {"a folder that is not there", [](const fs::path& ws) { return ws / "nope"; }, nullptr,
       [](const fs::path& dir) { return dir.string() + ": No such file or directory (os error 2)"; }},
      {"MEMORY.md a link outside",
       [](const fs::path& ws) {
         write(ws.parent_path() / "outside.md", "kept\n");
         fs::create_symlink(ws.parent_path() / "outside.md", ws / "MEMORY.md");
         return ws;
       },
       nullptr,
       [](const fs::path& dir) { return (dir / "MEMORY.md").string() + " is a link; nothing is written through it"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(ws);
    // outside.md lies beside the workspace, so clearing the workspace does not reach it.
    fs::remove_all(ws.parent_path() / "outside.md");
    fs::create_directories(ws);
    // Plants the row's files as well as naming the folder, so it must run after the cleanup and
    // before the call.
    const fs::path dir = c.folder(ws);
    auto r = dispatcher.call("append_to_memory", {{"workspaceDir", dir.string()}, {"content", "new entry"}});
    if (c.lands) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, "Saved to MEMORY.md");
      // Reads the file the row expects to grow, so for the inside link the entry must have reached
      // the link's target.
      const std::string text = varnel::testing::slurp(ws / c.lands);
      EXPECT_TRUE(text.starts_with("# Project Memory\n\n- ")) << text;
      EXPECT_TRUE(text.ends_with("- new entry\n")) << text;
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error(dir));
    EXPECT_FALSE(fs::exists(ws / "nope"));
    EXPECT_FALSE(fs::exists(ws / "docs"));
    if (fs::exists(ws.parent_path() / "outside.md")) {
      EXPECT_EQ(varnel::testing::slurp(ws.parent_path() / "outside.md"), "kept\n");
    }
  }
}
