// The media tools as table entries: their definitions against the catalogue's texts
// (golden file), their traits, the catalogue's offering behind every other entry, and
// the round's confinement of their outputs.
#include <gtest/gtest.h>

#include <fstream>

#include "catalogue/tool_catalogue.hpp"
#include "dispatch/tool_executor.hpp"
#include "ipc/dispatcher.hpp"
#include "media/media_entries.hpp"
#include "media_fixture.hpp"
#include "platform/runtime.hpp"
#include "sandbox/agents_rules.hpp"
#include "sandbox/delegation.hpp"
#include "store/database.hpp"
#include "store/sqlite.hpp"
#include "tooldefs/definitions.hpp"
#include "tools/tool_road.hpp"
#include "tools/builtin_tools.hpp"

namespace varnel::testing {
namespace {

std::vector<json> golden() {
  std::ifstream in(std::string(VARNEL_MEDIA_GOLDEN) + "/media_tools.jsonl");
  std::vector<json> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

std::vector<std::string> names(const json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e["function"]["name"]);
  return out;
}

std::shared_ptr<protocol::ToolTable> process_like_table() {
  auto t = std::make_shared<protocol::ToolTable>(tools::builtin_tool_table());
  EXPECT_TRUE(media::add_media_entries(*t, {}));
  return t;
}

TEST(MediaEntries, DefinitionsAreTheCatalogueTexts) {
  const auto want = golden();
  ASSERT_EQ(want.size(), 20u);
  const auto& defs = media::media_definitions();
  ASSERT_EQ(defs.size(), 20u);
  for (std::size_t i = 0; i < defs.size(); ++i) {
    EXPECT_EQ(defs[i].schema, want[i]) << defs[i].name;
    EXPECT_EQ(defs[i].schema.dump(), want[i].dump());
  }
  // The compress description names the writer the tool reports as its engine.
  EXPECT_EQ(defs[4].schema["function"]["description"],
            std::string("Compress a PDF (qpdf when available, else ") + media::kPdfWriter + " recompress).");
}

TEST(MediaEntries, TraitsAndTheTable) {
  auto table = process_like_table();
  EXPECT_FALSE(media::add_media_entries(*table, {}));  // names are taken once
  for (const auto& def : media::media_definitions()) {
    const auto* e = table->find(def.name);
    ASSERT_TRUE(e && e->handler) << def.name;
    EXPECT_EQ(e->traits.kind, protocol::ToolKind::Media);
    const bool writes = def.schema["function"]["parameters"]["properties"].contains("overwrite");
    EXPECT_EQ(e->traits.mutates_files, writes) << def.name;
    EXPECT_EQ(e->traits.media_output, writes) << def.name;
    EXPECT_EQ(e->traits.read_only, !writes) << def.name;
    EXPECT_EQ(e->traits.path_args.size(), writes ? 1u : 0u) << def.name;
  }
  EXPECT_EQ(table->find("pdf_split")->traits.path_args, (std::vector<std::string>{"output_dir"}));
  const auto* img = table->find("generate_image");
  ASSERT_TRUE(img && img->handler);
  EXPECT_EQ(img->traits.time_class, protocol::TimeClass::Image);
  EXPECT_EQ(table->find("generate_video")->traits.time_class, protocol::TimeClass::Video);
  EXPECT_EQ(img->traits.path_args, (std::vector<std::string>{"output_path"}));
  EXPECT_TRUE(img->schema.is_null());  // offered from the key rows
}

// The AGENTS.md rules and a specialist's receipt are the four file tools' alone: a media
// or generation output, however it is written, is no target and is never read for them.
TEST(MediaEntries, TheFileToolsAloneGetTheRulesAndTheReceipts) {
  TempDir ws;
  std::ofstream(ws.path() / "out.bin") << "already there";
  const json args = {{"path", "out.bin"},
                     {"output_path", "out.bin"},
                     {"output_dir", "."},
                     {"patch", "*** Begin Patch\n*** Update File: out.bin\n*** End Patch\n"}};
  auto table = process_like_table();
  for (const auto* e : table->entries()) {
    const bool file_tool =
        e->name == "edit_file" || e->name == "write_file" || e->name == "multi_edit_file" || e->name == "apply_patch";
    EXPECT_EQ(sandbox::tool_call_target_paths(e->traits, args, ws.path().string()).size(), file_tool ? 1u : 0u)
        << e->name;
    sandbox::DelegationMutations m;
    const auto before = sandbox::read_edit_target(e->traits, args, ws.path().string());
    EXPECT_EQ(before.has_value(), file_tool && !e->traits.patch_paths) << e->name;
    sandbox::capture_mutation_before(m, e->traits, args, ws.path().string(), before);
    EXPECT_EQ(m.changed_files.size(), file_tool ? 1u : 0u) << e->name;
  }
}

// The generation tools' definitions hold their traits and place but no schema, which the
// catalogue writes per key row; a definition of that form takes no other member.
TEST(MediaEntries, GenerationDefinitionsAreTraitsWithoutASchema) {
  const auto& defs = media::generation_definitions();
  ASSERT_EQ(defs.size(), 2u);
  auto table = process_like_table();
  for (const auto& def : defs) {
    EXPECT_TRUE(def.schema.is_null()) << def.name;
    const auto* e = table->find(def.name);
    ASSERT_TRUE(e && e->handler) << def.name;
    EXPECT_EQ(e->traits, def.traits) << def.name;
  }
  EXPECT_EQ(defs[0].traits.time_class, protocol::TimeClass::Image);
  EXPECT_EQ(defs[1].traits.time_class, protocol::TimeClass::Video);
  const std::pair<const char*, bool> cases[] = {
      {R"({"order": 1, "traits": {"kind": "media"}})", true},
      {R"({"traits": {"kind": "media", "read_only": 1}})", false},
      {R"({"traits": {"kind": "media"}, "schema": {}})", false},
      {R"({"order": 1})", false},
      {R"({"traits": {"gadget": true}})", false},
  };
  for (const auto& [text, ok] : cases) {
    bool parsed = true;
    try {
      (void)tooldefs::parse_row_offered_definition("t", text);
    } catch (const std::exception&) {
      parsed = false;
    }
    EXPECT_EQ(parsed, ok) << text;
  }
}

TEST(MediaEntries, CatalogueOffersThemLast) {
  TempHome home;
  {
    // An image key row: its generation entry is offered before the twenty.
    auto c = store::init_database(home.data_dir());
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(
        c->execute("INSERT INTO api_keys (provider, key_value, label, capability, model) VALUES "
                   "('openai', 'k', 'Img', 'image', 'dall-e')"));
  }
  const auto table = process_like_table();
  const json all = catalogue::get_tool_schemas(*table);
  const auto want = golden();
  ASSERT_GE(all.size(), 20u);
  const json tail(all.end() - 20, all.end());
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(tail[i], want[i]);
  const auto n = names(all);
  EXPECT_NE(std::find(n.begin(), n.end() - 20, "generate_image"), n.end() - 20);
  EXPECT_EQ(catalogue::get_tool_schemas(*table), all);
  // Not in Ask mode, and not without the table.
  for (const auto& name : names(catalogue::ask_mode_tool_schemas(*table))) EXPECT_NE(name, "pdf_merge");
  const auto bare = names(catalogue::get_tool_schemas(*tools::builtin_tool_table()));
  EXPECT_EQ(std::find(bare.begin(), bare.end(), "pdf_merge"), bare.end());
  // Over the bridge the command offers the process's table.
  ipc::Dispatcher d(std::make_shared<ipc::StateRegistry>(), [](const std::function<void()>& job) { job(); });
  catalogue::register_commands(d, table);
  auto r = d.call("get_tool_schemas");
  ASSERT_TRUE(r) << r.error();
  const json bridged = json::parse(r->dump());
  ASSERT_GE(bridged.size(), 20u);
  EXPECT_EQ(json(bridged.end() - 20, bridged.end()), json(want));
}

TEST(MediaEntries, TheRoundConfinesOutputsAndTheHandlerRuns) {
  TempDir ws;
  auto table = process_like_table();
  const auto* e = table->find("text_stats");
  std::ofstream(ws.path() / "t.txt") << "two words";
  protocol::ToolCall call;
  call.name = "text_stats";
  call.args = {{"input_path", "t.txt"}};
  const std::string w = ws.path().string();
  protocol::ToolContext ctx;
  ctx.workspace = w;
  auto out = e->handler(call, ctx);
  ASSERT_TRUE(out.ok()) << out.text;
  EXPECT_EQ(json::parse(out.text)["words"], 2);
  call.args = json::object();
  EXPECT_EQ(e->handler(call, ctx).text, "Missing input_path");
  EXPECT_EQ(e->handler(call, ctx).status, protocol::ToolStatus::Error);
  {
    // A call whose token is cancelled ends as the cancel, whatever its tool's text.
    platform::CancelToken token;
    token.cancel();
    platform::CurrentTokenGuard on(token);
    const auto cancelled = e->handler(call, ctx);
    EXPECT_EQ(cancelled.status, protocol::ToolStatus::Cancelled);
    EXPECT_EQ(cancelled.text, "CANCELLED");
  }
  const auto* merge = table->find("image_convert");
  auto refused = tools::confine_path_args(merge->traits, {{"input_path", "a.png"}, {"output_path", "/etc/x.png"}}, w);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->text.starts_with("Error: ")) << refused->text;
  EXPECT_FALSE(tools::confine_path_args(merge->traits, {{"input_path", "/etc/a.png"}, {"output_path", "x.png"}}, w));
  // The generation tools check their two texts before anything is looked up.
  const auto* gen = table->find("generate_video");
  call.name = "generate_video";
  call.args = {{"output_path", "o.mp4"}};
  EXPECT_EQ(gen->handler(call, ctx).text, "Missing 'prompt' argument");
  call.args = {{"prompt", "p"}, {"output_path", 3}};
  EXPECT_EQ(gen->handler(call, ctx).text, "Missing 'output_path' argument");
}

}  // namespace
}  // namespace varnel::testing
