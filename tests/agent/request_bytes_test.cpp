// The requests of a mission of several rounds, sent from the kept tools text and the
// conversation in place, are byte for byte the straightforward serialisation of the
// same requests; a round that offers another list sends that list, and later rounds
// that offer it again send it unchanged.
#include <algorithm>
#include <fstream>

#include "support/request_body.hpp"
#include "loop_fixture.hpp"

using namespace varnel::testing::loop;

TEST_F(Loop, RequestsOfAMultiRoundMissionAreTheirPlainSerialisation) {
  add_task("Update notes.txt");
  fs::create_directories(ws);
  std::ofstream(ws / "notes.txt") << "old";
  server.script(kChat, tool_turn("a", "write_file", {{"path", "notes.txt"}, {"content", "new"}}));  // unread: frozen
  server.script(kChat, tool_turn("b", "list_directory", {{"path", "."}}));
  server.script(kChat, tool_turn("c", "glob_files", {{"pattern", "*.txt"}}));
  server.script(kChat, tool_turn("d", "task_complete", {{"summary", "Read notes.txt."}}));
  server.always(kChat, json_reply(chat_reply("{}")));
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(server.violations(), std::vector<std::string>{});

  std::vector<json> streamed;
  for (const auto& req : server.requests_to(kChat)) {
    json j = req.json_body();
    if (!j.value("stream", false)) continue;
    std::optional<std::string> model, forced;
    if (j.contains("model")) model = j["model"].get<std::string>();
    if (j.contains("tool_choice")) forced = j["tool_choice"]["function"]["name"].get<std::string>();
    const json tools = j.contains("tools") ? j["tools"] : json(nullptr);
    EXPECT_EQ(req.body, varnel::testing::request_body(j["messages"], tools, model, true, forced));
    // The anchor moves to the end of each round's messages: one of it, never a stale one.
    EXPECT_EQ(std::count_if(j["messages"].begin(), j["messages"].end(),
                            [](const json& m) {
                              return m["content"].is_string() &&
                                     m["content"].get<std::string>().starts_with("[ENVIRONMENT_ANCHOR]");
                            }),
              1);
    streamed.push_back(std::move(j));
  }
  ASSERT_EQ(streamed.size(), 4u);
  auto names = [](const json& req) {
    std::vector<std::string> out;
    for (const auto& t : req["tools"]) out.push_back(t["function"]["name"]);
    return out;
  };
  auto offers = [&](const json& req, const std::string& name) {
    auto n = names(req);
    return std::find(n.begin(), n.end(), name) != n.end();
  };
  EXPECT_TRUE(offers(streamed[0], "write_file"));
  EXPECT_FALSE(offers(streamed[1], "write_file"));  // frozen: the list changed
  EXPECT_TRUE(offers(streamed[1], "read_file"));
  EXPECT_EQ(streamed[2]["tools"], streamed[1]["tools"]);
  EXPECT_EQ(streamed[3]["tools"], streamed[1]["tools"]);
  // The system prompt changed with the freeze, and the request carries the new one.
  auto prompt = [&](std::size_t i) { return streamed[i]["messages"][0]["content"].get<std::string>(); };
  EXPECT_EQ(prompt(0).find("tools are currently frozen"), std::string::npos);
  EXPECT_NE(prompt(1).find("tools are currently frozen"), std::string::npos);
  EXPECT_EQ(prompt(2), prompt(1));
}
