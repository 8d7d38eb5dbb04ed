// A headless mission of the real binary against a strict fake model that writes notes.txt
// saying hi, then completes: what the tests of a workspace's git at a mission's start share.
#pragma once
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/fake_llm_server.hpp"

namespace varnel::testing {

// The model's side: the write, its completion once the write's result is back, and an
// empty lesson for the end's memory call (the one request that does not stream).
inline std::optional<FakeReply> write_notes_then_complete(const RecordedRequest& req) {
  const auto body = req.json_body();
  if (!body.value("stream", false)) return json_reply(chat_reply(R"({"reusable_rules": [], "architecture_note": ""})"));
  for (const auto& m : body["messages"])
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "w")
      return tool_turn("d", "task_complete", {{"summary", "Wrote notes.txt."}});
  return tool_turn("w", "write_file", {{"path", "notes.txt"}, {"content", "hi\n"}});
}

// The environment that makes the binary run one headless mission in `ws` on the goal in
// <home>/goal.txt.
inline std::vector<std::string> notes_mission_env(const std::filesystem::path& home, const std::filesystem::path& ws) {
  return {"VR_HEADLESS=1", "VR_HEADLESS_WORKSPACE=" + ws.string(),
          "VR_HEADLESS_GOAL_FILE=" + (home / "goal.txt").string()};
}

// What a shell command line writes to its standard output, without its last line feeds.
inline std::string command_output(const std::string& line) {
  std::string out;
  if (FILE* p = ::popen(line.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace varnel::testing
