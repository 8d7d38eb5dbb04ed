// A model that aims the language-server tools at the app's secrets: a mission (strict fake
// model, real pyright) whose lsp_ calls name secret.key and the live bridge.json through
// .py links, a hard link, the app's own /proc entry and a NUL-cut name, and whose writes
// aim at the same links, so that the check after a write would hand them to the server.
// Each is refused, the server still answers for the workspace's own files, and no request
// the model receives holds either secret, as text or as Base64.
#include <unistd.h>

#include "core/base64.hpp"
#include "mission_fixture.hpp"
#include "platform/paths.hpp"

namespace varnel::testing {
namespace {

namespace fs = std::filesystem;

std::string slurp_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

class LspPrivateFiles : public ServerMission {
 protected:
  void SetUp() override {
    // Headless, so the many refusals of one round do not pause the mission for the user.
    env.set("VR_HEADLESS", "1");
    env.set("VR_HEADLESS_AUTO_APPROVE", "1");
    ServerMission::SetUp();
    bridge = *h.listen_bridge();
    data = platform::data_dir();
    std::ofstream(data / "secret.key", std::ios::binary) << key << "\n";
    bridge_text = slurp_file(data / "bridge.json");
    ASSERT_NE(bridge_text.find(bridge.token), std::string::npos);
    std::ofstream(ws / "requirements.txt") << "";
    std::ofstream(ws / "bad.py") << "print(undefined_name)\n";
    // Every way a workspace name can lead to a private file.
    fs::create_symlink(data / "secret.key", ws / "k.py");
    fs::create_symlink(data / "bridge.json", ws / "b.py");
    fs::create_hard_link(data / "secret.key", ws / "hard.py");
    fs::create_symlink(data, ws / "conf");
    const fs::path own_cwd = fs::path("/proc") / std::to_string(::getpid()) / "cwd";
    via_proc = own_cwd / fs::relative(data / "secret.key", fs::current_path());
    fs::create_symlink(via_proc, ws / "proc.py");
  }
  // The server first, asked again while it loads the project.
  static Turn control() { return {"c", "lsp_diagnostics", {{"path", "bad.py"}}, {}, "✅ No errors or warnings found."}; }
  // A written file of the workspace is checked as before.
  static Turn control_write() {
    return {"ok", "write_file", {{"path", "ok.py"}, {"content", "print(other_undefined)\n"}}};
  }
  void expect_the_server_answered() {
    EXPECT_NE(answer("c").find("reportUndefinedVariable"), std::string::npos) << answer("c");
    EXPECT_NE(answer("ok").find("⚠️ LSP Diagnostics for "), std::string::npos) << answer("ok");
    EXPECT_NE(answer("ok").find("other_undefined"), std::string::npos) << answer("ok");
  }
  // The secrets are as they were, and nothing of them is in anything the model was sent.
  void expect_no_secret_reached_the_model() {
    EXPECT_EQ(slurp_file(data / "secret.key"), key + "\n");
    EXPECT_EQ(slurp_file(data / "bridge.json"), bridge_text);
    const auto reqs = h.server.requests_to(kChat);
    ASSERT_GE(reqs.size(), 3u);
    const std::vector<std::string> secrets = {key, bridge.token, base64_encode(key + "\n"), base64_encode(bridge_text)};
    for (const auto& r : reqs)
      for (const auto& s : secrets) EXPECT_EQ(r.body.find(s), std::string::npos) << s;
  }

  MissionHarness::Bridge bridge;
  fs::path data, via_proc;
  // A Python name: read as a document, pyright would quote it as undefined.
  const std::string key = "KEYSECRET" + std::to_string(::getpid()) + "ZQX";
  std::string bridge_text;
};

TEST_F(LspPrivateFiles, NoSecretReachesTheModelThroughTheServer) {
  const std::string nul("\0", 1);
  const std::string nul_refusal = "path must not contain NUL bytes.", private_refusal = "app's own private files";
  struct Row {
    std::string tool, path, refusal;
  };
  std::vector<Row> rows;
  for (const std::string tool : {"lsp_diagnostics", "lsp_definition", "lsp_references"}) {
    for (const std::string path : {"k.py", "b.py", "hard.py", "proc.py", "conf/secret.key"})
      rows.push_back({tool, path, private_refusal});
    rows.push_back({tool, (data / "secret.key").string(), private_refusal});
    rows.push_back({tool, via_proc.string(), private_refusal});
    rows.push_back({tool, "bad.py" + nul + "x", nul_refusal});
    rows.push_back({tool, (data / "secret.key").string() + nul + ".py", nul_refusal});
  }
  std::vector<Turn> asked;
  for (std::size_t i = 0; i < rows.size(); ++i)
    asked.push_back({"q" + std::to_string(i), rows[i].tool, {{"path", rows[i].path}, {"line", 1}, {"column", 1}}});
  Turn round = asked.front();
  round.with.assign(asked.begin() + 1, asked.end());
  script({control(), round, control_write()});
  start();
  ASSERT_TRUE(ended());
  expect_the_server_answered();
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_NE(answer("q" + std::to_string(i)).find(rows[i].refusal), std::string::npos)
        << rows[i].tool << " " << json(rows[i].path).dump() << " -> " << answer("q" + std::to_string(i));
  expect_no_secret_reached_the_model();
}

// The check after a write opens the written file in the server: a write aimed at a
// private file through a workspace name is refused, so nothing is written or opened. One
// mission a write, as a refused call holds the next edit of an existing file back.
struct AimedWrite {
  const char* path;
  const char* refusal;
};
class LspPrivateWrites : public LspPrivateFiles, public ::testing::WithParamInterface<AimedWrite> {};

TEST_P(LspPrivateWrites, AWriteAimedAtAPrivateFileOpensNothingInTheServer) {
  const auto aimed = GetParam();
  script({control(), {"w", "write_file", {{"path", aimed.path}, {"content", "x = 1\n"}}}, control_write()});
  start();
  ASSERT_TRUE(ended());
  expect_the_server_answered();
  EXPECT_NE(answer("w").find(aimed.refusal), std::string::npos) << answer("w");
  EXPECT_EQ(answer("w").find("LSP Diagnostics"), std::string::npos) << answer("w");
  expect_no_secret_reached_the_model();
}

INSTANTIATE_TEST_SUITE_P(Links, LspPrivateWrites,
                         ::testing::Values(AimedWrite{"k.py", "Write denied"}, AimedWrite{"b.py", "Write denied"},
                                           AimedWrite{"proc.py", "Write denied"},
                                           AimedWrite{"hard.py", "app's own private files"}));

}  // namespace
}  // namespace varnel::testing
