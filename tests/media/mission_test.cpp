// A headless mission (strict fake model) whose scripted turn converts an image, splits a
// PDF, clips audio and generates an image: the files are there, checked from outside,
// the media-form log rows are written, an output outside the workspace is refused by the
// round, and the first request offers the twenty media tools behind the rest.
#include <gtest/gtest.h>

#include "fake_provider.hpp"
#include "media/image_codec.hpp"
#include "media_fixture.hpp"
#include "store/db_state.hpp"
#include "support/mission_harness.hpp"
#include "support/files.hpp"
#include "support/wait.hpp"

namespace varnel::testing {
namespace {

TEST(MediaMission, ToolsRunOnTheRoundsTable) {
  VR_NEED("qpdf");
  VR_NEED("ffmpeg");
  for (const char* v : {"VR_HEADLESS", "VR_HEADLESS_AUTO_APPROVE"}) ::unsetenv(v);
  FakeProvider provider;
  auto h = std::make_unique<MissionHarness>();
  const fs::path ws = h->strict_workspace();
  write_image(ws / "photo.png", 64, 32, [](auto x, auto) {
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(x * 4), 10, 10, 255};
  });
  write_pdf(ws / "doc.pdf", 2);
  make_tone(ws / "tone.wav", 3);
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, 'p');
  provider.route("POST", "/v1/images/generations",
                 {200, "application/json", json({{"data", {{{"url", provider.origin() + "/i.png"}}}}}).dump()});
  provider.route("GET", "/i.png", {200, "image/png", png});
  h->exec(
      "INSERT INTO api_keys (provider, key_value, label, capability, base_url) VALUES ('fake', 'k', 'Img', 'image', '" +
      provider.origin() + "')");
  h->exec("INSERT INTO conversations (id, title) VALUES ('c1', 't')");
  h->exec(
      "INSERT INTO tasks (id, conversation_id, goal, status, mode, workspace_dir) VALUES ('t1', 'c1', "
      "'Prepare the media', 'pending', 'standard', '" +
      ws.string() + "')");
  h->server.script(
      kChat,
      calls_turn({{"image_convert", {{"input_path", "photo.png"}, {"output_path", "out/photo.jpg"}}},
                  {"pdf_split", {{"input_path", "doc.pdf"}, {"output_dir", "pages"}}},
                  {"audio_clip",
                   {{"input_path", "tone.wav"}, {"output_path", "clip.wav"}, {"start_ms", 500}, {"end_ms", 2000}}},
                  {"generate_image", {{"prompt", "a cat"}, {"output_path", "cat.png"}}},
                  {"image_convert", {{"input_path", "photo.png"}, {"output_path", "/tmp/escape.png"}}}}));
  // The mission waits on its second request while the files are checked.
  h->server.script(kChat, stall_headers());
  auto r = h->call("start_mission", {{"taskId", "t1"}, {"workspaceDir", ws.string()}, {"interactionMode", "agent"}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(eventually([&] { return h->server.requests_to(kChat).size() >= 2; }, std::chrono::seconds(60)));
  const auto reqs = h->server.requests_to(kChat);
  std::vector<std::string> results;
  const json second = reqs[1].json_body();
  for (const auto& m : second["messages"])
    if (m.value("role", "") == "tool" && m["content"].is_string()) results.push_back(m["content"]);
  ASSERT_EQ(results.size(), 5u);
  for (const auto& text : results) EXPECT_EQ(text.find("is not available in this build"), std::string::npos) << text;
  EXPECT_EQ(json::parse(results[0])["width"], 64) << results[0];
  EXPECT_TRUE(results[3].starts_with("✅ Image generated and saved to: ")) << results[3];
  EXPECT_NE(results[4].find("outside"), std::string::npos) << results[4];
  EXPECT_FALSE(fs::exists("/tmp/escape.png"));
  // Checked from outside.
  auto jpg = media::load_image(ws / "out/photo.jpg");
  ASSERT_TRUE(jpg);
  EXPECT_EQ(jpg->width, 64u);
  EXPECT_EQ(pdf_pages(ws / "pages/doc_p1.pdf"), 1);
  EXPECT_EQ(pdf_pages(ws / "pages/doc_p2.pdf"), 1);
  if (media::find_program("ffprobe")) {
    EXPECT_NEAR(media_seconds(ws / "clip.wav"), 1.5, 0.05);
  }
  EXPECT_EQ(slurp(ws / "cat.png"), png);
  // The media-form operation-log rows, one per writing call that succeeded.
  auto rows = [&](const std::string& tool) {
    auto g = h->db().lock();
    auto n = g->conn().query_one("SELECT COUNT(*) FROM operation_log WHERE task_id = 't1' AND tool_name = ?1", {tool},
                                 [](const store::Row& row) { return row.i64(0); });
    return n ? *n : -1;
  };
  EXPECT_EQ(rows("image_convert"), 1);
  EXPECT_EQ(rows("generate_image"), 1);
  // The first request offers the twenty behind every other tool, generate_image among those.
  std::vector<std::string> offered;
  const json first = reqs[0].json_body();
  for (const auto& t : first["tools"]) offered.push_back(t["function"]["name"]);
  ASSERT_GE(offered.size(), 20u);
  EXPECT_EQ(offered[offered.size() - 20], "pdf_inspect");
  EXPECT_EQ(offered.back(), "transcribe");
  EXPECT_NE(std::find(offered.begin(), offered.end() - 20, "generate_image"), offered.end() - 20);
  (void)h->call("cancel_mission", {{"taskId", "t1"}});
}

}  // namespace
}  // namespace varnel::testing
