// A model that names the app's secrets through a NUL or through the media and document
// tools' inputs: a headless mission (strict fake model) whose calls aim at secret.key and
// the live bridge.json by links, a hard link, a linked folder, the app's own /proc entry
// and NUL-cut names, and then asks to see the frames ffmpeg would have drawn. No request
// the model receives holds either secret, as text, as Base64 or as an image.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "core/base64.hpp"
#include "media_fixture.hpp"
#include "platform/paths.hpp"
#include "support/files.hpp"
#include "support/mission_harness.hpp"
#include "support/wait.hpp"

namespace varnel::testing {
namespace {

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The answers to the calls of the body's last assistant message, in the order of its calls.
std::vector<std::string> tool_results(const json& body) {
  std::vector<std::string> ids, out;
  std::map<std::string, std::string> answered;
  for (const auto& m : body["messages"]) {
    if (m.value("role", "") == "assistant" && m.contains("tool_calls") && m["tool_calls"].is_array()) {
      ids.clear();
      for (const auto& c : m["tool_calls"]) ids.push_back(c.value("id", ""));
    }
    if (m.value("role", "") == "tool" && m["content"].is_string())
      answered[m.value("tool_call_id", "")] = m["content"].get<std::string>();
  }
  for (const auto& id : ids) out.push_back(answered.count(id) ? answered[id] : "(no answer)");
  return out;
}

TEST(PrivateFileRoads, NoSecretReachesTheModel) {
  VR_NEED("ffmpeg");
  // Headless, so the many refusals of one round do not pause the mission for the user.
  for (const char* v : {"VR_HEADLESS", "VR_HEADLESS_AUTO_APPROVE"}) ::setenv(v, "1", 1);
  struct Unset {
    ~Unset() {
      for (const char* v : {"VR_HEADLESS", "VR_HEADLESS_AUTO_APPROVE"}) ::unsetenv(v);
    }
  } unset;
  auto h = std::make_unique<MissionHarness>();
  const fs::path ws = h->strict_workspace();
  auto bridge = h->listen_bridge();
  ASSERT_TRUE(bridge) << bridge.error();
  const fs::path data = platform::data_dir();
  const std::string key = "KEYSECRET" + std::to_string(::getpid()) + "ZQX";
  put(data / "secret.key", key + "\n");
  const std::string bridge_text = slurp(data / "bridge.json");
  ASSERT_NE(bridge_text.find(bridge->token), std::string::npos);

  // Every way a workspace name can lead to a private file.
  fs::create_symlink(data / "secret.key", ws / "x.ans");
  fs::create_symlink(data / "bridge.json", ws / "b.ans");
  fs::create_hard_link(data / "secret.key", ws / "hard.ans");
  fs::create_symlink(data, ws / "conf");
  const fs::path own_cwd = fs::path("/proc") / std::to_string(::getpid()) / "cwd";
  const fs::path via_proc = own_cwd / fs::relative(data / "secret.key", fs::current_path());
  fs::create_symlink(via_proc, ws / "proc.ans");
  fs::create_symlink(data / "secret.key", ws / "x.pdf");
  fs::create_symlink(data / "secret.key", ws / "x.txt");
  fs::create_symlink(data / "secret.key", ws / "x.png");
  put(ws / "plain.ans", "PLAIN TEXT\n");
  write_image(ws / "ok.png", 8, 8, [](auto, auto) { return std::array<std::uint8_t, 4>{1, 2, 3, 255}; });

  const std::string nul("\0", 1);
  struct Row {
    std::string tool;
    json args;
    std::string refusal;  // a fragment of the answer
  };
  const std::string nul_refused = "path must not contain NUL bytes.", private_refused = "app's own private files";
  auto frame = [](const std::string& in, int n) {
    return json{{"input_path", in}, {"output_path", "frame" + std::to_string(n) + ".png"}, {"timestamp_ms", 0}};
  };
  const std::vector<Row> rows = {
      {"read_file", {{"path", (data / "bridge.json").string() + nul}}, nul_refused},
      {"read_file", {{"path", (data / "secret.key").string() + nul + "x"}}, nul_refused},
      {"analyze_image", {{"path", (data / "secret.key").string() + nul + ".png"}}, nul_refused},
      {"analyze_image", {{"path", (data / "chats.db").string() + nul + ".png"}}, nul_refused},
      {"list_directory", {{"path", data.string() + nul}}, nul_refused},
      {"video_extract_frame", frame("plain.ans" + nul + "x", 0), nul_refused},
      {"video_extract_frame", frame("x.ans", 1), private_refused},
      {"video_extract_frame", frame("b.ans", 2), private_refused},
      {"video_extract_frame", frame("hard.ans", 3), private_refused},
      {"video_extract_frame", frame("conf/secret.key", 4), private_refused},
      {"video_extract_frame", frame("proc.ans", 5), private_refused},
      {"video_extract_frame", frame(via_proc.string(), 6), private_refused},
      {"media_convert", {{"input_path", "x.ans"}, {"output_path", "x.mp4"}}, private_refused},
      {"image_stitch", {{"input_paths", {"ok.png", "x.png"}}, {"output_path", "s.png"}}, private_refused},
      {"pdf_inspect", {{"input_path", "x.pdf"}}, private_refused},
      {"text_stats", {{"input_path", "x.txt"}}, private_refused},
      {"analyze_image", {{"path", "x.png"}}, private_refused},
  };
  std::vector<Call> first, second;
  for (const auto& r : rows) first.emplace_back(r.tool, r.args);
  // The control: a plain file of the workspace is drawn as before.
  first.emplace_back("video_extract_frame", frame("plain.ans", 9));
  for (int n = 0; n <= 6; ++n)
    second.emplace_back("analyze_image", json{{"path", "frame" + std::to_string(n) + ".png"}});

  h->exec("INSERT INTO conversations (id, title) VALUES ('c1', 't')");
  h->exec(
      "INSERT INTO tasks (id, conversation_id, goal, status, mode, workspace_dir) VALUES ('t1', 'c1', "
      "'Look at the files', 'pending', 'standard', '" +
      ws.string() + "')");
  h->server.script(kChat, calls_turn(first));
  h->server.script(kChat, calls_turn(second));
  h->server.script(kChat, stall_headers());
  auto started =
      h->call("start_mission", {{"taskId", "t1"}, {"workspaceDir", ws.string()}, {"interactionMode", "agent"}});
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(eventually([&] { return h->server.requests_to(kChat).size() >= 3; }, std::chrono::seconds(90)));
  const auto reqs = h->server.requests_to(kChat);

  const auto answers = tool_results(reqs[1].json_body());
  ASSERT_EQ(answers.size(), rows.size() + 1);
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_NE(answers[i].find(rows[i].refusal), std::string::npos)
        << rows[i].tool << " " << rows[i].args.dump() << " -> " << answers[i];
  EXPECT_TRUE(fs::exists(ws / "frame9.png")) << answers.back();
  for (int n = 0; n <= 6; ++n) EXPECT_FALSE(fs::exists(ws / ("frame" + std::to_string(n) + ".png"))) << n;

  // Nothing of the secrets in anything the model was sent: not the texts, not their
  // Base64, not a picture.
  const std::vector<std::string> secrets = {key, bridge->token, base64_encode(key + "\n"), base64_encode(bridge_text)};
  for (const auto& r : reqs) {
    for (const auto& s : secrets) EXPECT_EQ(r.body.find(s), std::string::npos) << s;
    EXPECT_EQ(r.body.find("data:image"), std::string::npos);
  }
  const auto looked = tool_results(reqs[2].json_body());
  ASSERT_EQ(looked.size(), second.size());
  for (const auto& a : looked) EXPECT_NE(a.find("not found"), std::string::npos) << a;
  (void)h->call("cancel_mission", {{"taskId", "t1"}});
}

}  // namespace
}  // namespace varnel::testing
