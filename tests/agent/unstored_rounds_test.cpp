// A mission whose round the disk did not keep, against the strict fake model: a failed
// sync of the round's commit, and a full disk. The round's rows are announced by no
// event, and the mission ends failed, naming why.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>

#include "loop_fixture.hpp"
#include "support/disk_faults.hpp"

namespace unstored_rounds {
namespace {

using namespace varnel::testing::loop;

class UnstoredRounds : public Loop {
 protected:
  // Runs a mission of three rounds; `fault` is made as the first request arrives (the
  // start is stored by then) and kept to the end. The events after it come back.
  template <class Fault>
  std::vector<std::pair<std::string, ojson>> run_with() {
    add_task("Tell me what notes.txt says");
    fs::create_directories(ws);
    std::ofstream(ws / "notes.txt") << "old";
    std::mutex mu;
    std::unique_ptr<Fault> fault;
    std::vector<std::pair<std::string, ojson>> heard;
    auto sub = bus->subscribe([&](const std::string& name, const ojson& p) {
      std::lock_guard lk(mu);
      if (fault) heard.emplace_back(name, p);
    });
    server.respond(kChat, [&](const RecordedRequest& req) -> std::optional<FakeReply> {
      if (auto r = narrative_reply(req)) return r;
      std::lock_guard lk(mu);
      if (!fault && req.json_body().contains("tools")) fault = std::make_unique<Fault>();
      return std::nullopt;
    });
    const std::string notes = (ws / "notes.txt").string();
    server.script(kChat, tool_turn("a", "read_file", {{"path", notes}}));
    server.script(kChat, tool_turn("b", "read_file", {{"path", notes}}));
    server.script(kChat, tool_turn("c", "task_complete", {{"summary", "It says old."}}));
    server.always(kChat, json_reply(chat_reply(R"({"reusable_rules": [], "architecture_note": ""})")));
    auto r = run();
    EXPECT_FALSE(r);
    std::lock_guard lk(mu);
    fault.reset();
    return heard;
  }

  // The first round's rows are announced by none of the events that say a row is in:
  // its token usage, the "message" update and the tool answer's update. The mission asks
  // the model no more than the request already out when the fault was known, and ends
  // failed with the fault's text.
  void expect_round_lost(const std::vector<std::pair<std::string, ojson>>& heard, const std::string& text) {
    EXPECT_EQ(outcome.kind, protocol::TurnOutcome::Kind::Failed);
    EXPECT_EQ(outcome.text, text);
    for (const auto& [name, p] : heard) {
      EXPECT_NE(name, "token-usage") << p.dump();
      if (name != "task-update") continue;
      EXPECT_NE(p.value("status", ""), "message") << p.dump();
      EXPECT_FALSE(p.value("message", ojson()).is_string() &&
                   p["message"].get<std::string>().starts_with("[read_file]"))
          << p.dump();
    }
    std::size_t asked = 0;
    for (const auto& q : server.requests_to(kChat)) asked += q.json_body().contains("tools") ? 1 : 0;
    EXPECT_LE(asked, 2u);
  }
};

}  // namespace

TEST_F(UnstoredRounds, AFailedSyncOfTheRoundsCommitEndsTheMissionFailedUnannounced) {
  auto heard = run_with<varnel::testing::FailingSyncs>();
  expect_round_lost(heard, "Syncing the database log failed. Nothing more can be saved until Varnel is restarted.");
  EXPECT_TRUE(db->sync_failure());
}

TEST_F(UnstoredRounds, AFullDiskUnderTheRoundsRowsEndsTheMissionFailedUnannounced) {
  auto heard = run_with<varnel::testing::FullDisk>();
  expect_round_lost(heard, "The round's rows could not be written: database or disk is full");
  EXPECT_FALSE(db->sync_failure());
}

}  // namespace unstored_rounds
