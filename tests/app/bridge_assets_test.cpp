// The asset, archive, explorer and document commands as the front end reaches them: the
// real shell's bridge on a fresh HOME, every answer read back from the HTTP reply.
#include <gtest/gtest.h>

#include <fstream>

#include "app/run_app.hpp"
#include "bridge_fixture.hpp"

using namespace varnel;
using namespace varnel::testing;
namespace fs = std::filesystem;

namespace {

// Pairs with the inherited ok(): a command expected to succeed goes through ok(), one expected to
// be refused through error(), and each fails the test when the reply has the other shape. Both
// take the port and token that SetUp stored.
class BridgeAssets : public BridgeTest {
 protected:
  // The command's error text; a success fails the test.
  std::string error(const std::string& command, const json& args) {
    auto r = post_ipc(port, token, command, args.dump());
    // Parsing with exceptions off turns a body that is not JSON into a discarded value, so the
    // check below reports the raw body instead of the test ending in a throw. The is_object()
    // guard on the return is needed because value() throws on anything but an object.
    auto body = json::parse(r.body, nullptr, false);
    EXPECT_TRUE(body.is_object() && body.contains("error")) << command << ": " << r.body;
    return body.is_object() ? body.value("error", "") : "";
  }
  // Writes text to a path relative to the test's HOME, making missing parent folders and replacing
  // an existing file's content. The stream is a temporary, closed at the end of its statement, so
  // the bytes are in place before a command reads them.
  fs::path file(const std::string& rel, const std::string& text) {
    fs::path p = h.home.path() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
};

}  // namespace

TEST_F(BridgeAssets, LibraryImportsListsForgetsAndNamesPurchasedFolders) {
  const fs::path notes = file("picked/notes.md", "# notes");
  const json imported = ok("import_asset", {{"path", notes.string()}});
  const std::string id = imported.value("id", "");
  EXPECT_TRUE(id.starts_with("a_")) << imported.dump();
  EXPECT_EQ(imported["origin"], "import");
  EXPECT_EQ(error("import_asset", {{"path", (h.home.path() / "absent.md").string()}}), "File not found or skipped");

  EXPECT_EQ(ok("list_assets", {{"origin", "import"}}).size(), 1u);
  EXPECT_EQ(ok("list_assets", {{"origin", "mission"}}).size(), 0u);
  // No mission has logged a file yet, and the import above does not count as one.
  EXPECT_EQ(ok("index_mission_assets"), 0);

  // Forgetting an import drops only its library entry; the user's own file must survive, unlike a
  // flow's file, which goes with its asset.
  EXPECT_TRUE(ok("forget_asset", {{"id", id}}).is_null());
  EXPECT_TRUE(fs::exists(notes));
  EXPECT_TRUE(h.events->wait_for("assets-changed", [&](const ojson& p) { return p == ojson{{"id", id}}; }));
  EXPECT_EQ(ok("list_assets", {{"origin", "import"}}).size(), 0u);

  const std::string purchased = (h.home.path() / "Varnel" / "Purchased").string();
  // The slash and the space each become an underscore, so the post id names one folder directly
  // under Purchased and not a nested path. The command also creates that folder.
  EXPECT_EQ(ok("purchased_dir", {{"postId", "a/b c"}}), purchased + "/a_b_c");
  EXPECT_TRUE(fs::is_directory(purchased + "/a_b_c"));
  EXPECT_EQ(error("purchased_dir", {{"postId", ""}}), "post_id is required");
  EXPECT_EQ(ok("get_home_dir"), h.home.path().string());
}

// What a mission wrote, found in chats.db's operation log, listed by kind, origin and search.
TEST_F(BridgeAssets, MissionFilesIndexedThenListedWithFilters) {
  const fs::path ws = h.home.path() / "ws";
  file("ws/out/chart.png", "png");
  file("ws/out/notes.md", "md");
  // Three log rows for two files on disk: the image's path is found only in args_json, the note's
  // in file_path, both relative to the task's workspace_dir. Nothing ever wrote out/gone.md, so
  // indexing counts 2, not 3.
  h.exec(
      "INSERT INTO conversations (id, title) VALUES ('c1', 'c');"
      "INSERT INTO tasks (id, conversation_id, goal, status, workspace_dir) VALUES ('t1', 'c1', 'Quarterly chart', "
      "'idle', '" +
      ws.string() +
      "');"
      "INSERT INTO operation_log (task_id, tool_name, file_path, args_json, action, reverted) VALUES "
      "('t1', 'generate_image', '', '{\"output_path\":\"out/chart.png\"}', '', 0),"
      "('t1', 'write_file', 'out/notes.md', NULL, '', 0),"
      "('t1', 'write_file', 'out/gone.md', NULL, '', 0)");
  EXPECT_EQ(ok("index_mission_assets"), 2);
  const json images = ok("list_assets", {{"origin", "mission"}, {"kind", "image"}});
  ASSERT_EQ(images.size(), 1u) << images.dump();
  EXPECT_EQ(images[0]["path"], (ws / "out/chart.png").string());
  EXPECT_EQ(images[0]["task_goal"], "Quarterly chart");
  EXPECT_TRUE(std::string(images[0]["id"]).starts_with("a_"));
  EXPECT_EQ(ok("list_assets", {{"origin", "all"}, {"kind", "video"}}).size(), 0u);
  // The search ignores case and surrounding spaces. It matches the goal "Quarterly chart", which
  // both files share, since neither file name contains the word.
  EXPECT_EQ(ok("list_assets", {{"query", "  QUARTERLY "}}).size(), 2u);
  EXPECT_EQ(ok("list_assets", {{"origin", "import"}}).size(), 0u);
}

// A flow the flow commands listed is an "sop" asset; forgetting it deletes the file.
TEST_F(BridgeAssets, ForgettingAFlowAssetDeletesTheFlowFile) {
  // Listing the flows comes first, as it is what makes the flow show up among the assets.
  const json flows = ok("flow_list");
  ASSERT_FALSE(flows.empty());
  const json sops = ok("list_assets", {{"origin", "sop"}});
  ASSERT_EQ(sops.size(), 1u) << sops.dump();
  const std::string path = sops[0]["path"];
  EXPECT_TRUE(std::string(sops[0]["id"]).starts_with("a_"));
  ASSERT_TRUE(fs::exists(path));

  EXPECT_TRUE(ok("forget_asset", {{"id", sops[0]["id"]}}).is_null());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(h.events->wait_for("flow-deleted", [&](const ojson& p) { return p == ojson{{"path", path}}; }));
  // For a flow the change event carries origin and path, where an import's carries only its id.
  EXPECT_TRUE(h.events->wait_for("assets-changed", [&](const ojson& p) {
    return p == ojson{{"origin", "sop"}, {"path", path}};
  }));
  EXPECT_EQ(ok("list_assets", {{"origin", "sop"}}).size(), 0u);
}

TEST_F(BridgeAssets, ArchivesPackAndExtractAndRefuseAHostileDestination) {
  file("tree/a.txt", "alpha");
  file("tree/sub/b.txt", "beta");
  file("tree/.hidden", "x");
  const std::string zip = (h.home.path() / "tree.zip").string();
  EXPECT_EQ(ok("zip_directory", {{"srcDir", (h.home.path() / "tree").string()}, {"destZip", zip}}), zip);
  const std::string out = (h.home.path() / "out").string();
  EXPECT_EQ(ok("unzip_archive", {{"zipPath", zip}, {"destDir", out}}), out);
  // Reading sub/b.txt straight under out shows that entries are stored relative to srcDir, without
  // a leading "tree/", and that subfolders survive the round trip.
  std::ifstream in(out + "/sub/b.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "beta");
  EXPECT_FALSE(fs::exists(out + "/.hidden"));
  // The source here is the archive just made: it exists, but as a regular file.
  EXPECT_EQ(error("zip_directory", {{"srcDir", zip}}), "src_dir is not a directory");
}

TEST_F(BridgeAssets, ExplorerCreatesWithoutClobberingAndListsFoldersFirst) {
  const std::string dir = (h.home.path() / "ex").string();
  // The parent "ex" does not exist yet, so this also covers creating missing parents; create_file
  // below relies on it.
  EXPECT_TRUE(ok("create_directory", {{"path", dir + "/zeta"}}).is_null());
  EXPECT_TRUE(ok("create_file", {{"path", dir + "/a.txt"}}).is_null());
  // Gives the empty file known content, so the base64 reads further down also prove that the
  // refused create and rename left a.txt untouched.
  file("ex/a.txt", "kept");
  EXPECT_EQ(error("create_file", {{"path", dir + "/a.txt"}}), "File exists (os error 17)");
  EXPECT_TRUE(ok("copy_file", {{"src", dir + "/a.txt"}, {"dest", dir + "/b.txt"}}).is_null());
  EXPECT_EQ(error("rename_entry", {{"oldPath", dir + "/b.txt"}, {"newPath", dir + "/a.txt"}}),
            "File exists (os error 17)");

  const json listed = ok("read_dir", {{"path", dir}});
  // Three entries mean b.txt is still there after its refused rename. "zeta" sorts last by name,
  // so its first place can only come from folders going before files.
  ASSERT_EQ(listed.size(), 3u) << listed.dump();
  EXPECT_EQ(listed[0], json({{"name", "zeta"}, {"path", dir + "/zeta"}, {"is_dir", true}}));
  EXPECT_EQ(listed[1]["name"], "a.txt");
  EXPECT_EQ(listed[2]["name"], "b.txt");
  // "kept" is four bytes: "kep" encodes to a2Vw and the lone "t" to dA==. The second command
  // returns the same text behind a data URL prefix, with the generic binary type even for a .txt
  // file.
  EXPECT_EQ(ok("read_file_raw_base64", {{"path", dir + "/a.txt"}}), "a2VwdA==");
  EXPECT_EQ(ok("read_file_base64", {{"path", dir + "/a.txt"}}), "data:application/octet-stream;base64,a2VwdA==");
  EXPECT_TRUE(ok("delete_entry", {{"path", dir + "/b.txt"}}).is_null());
  EXPECT_FALSE(fs::exists(dir + "/b.txt"));
}

TEST_F(BridgeAssets, DocumentCommandsAnswerWithTextOrTheirFailure) {
  const fs::path txt = file("docs/plain.txt", "line one\nline two");
  EXPECT_EQ(ok("parse_text", {{"path", txt.string()}}), "line one\nline two");
  // Two kinds of failure, a file that does not exist and plain text handed to the PDF parser; only
  // the presence of an error is checked, not its wording.
  EXPECT_FALSE(error("parse_word", {{"path", (h.home.path() / "docs/none.docx").string()}}).empty());
  EXPECT_FALSE(error("parse_pdf", {{"path", txt.string()}}).empty());
  EXPECT_EQ(error("quicklook_preview", {{"path", txt.string()}}),
            "File preview via Quick Look is only available on macOS. Open the file externally or use a text/PDF "
            "viewer.");
}
