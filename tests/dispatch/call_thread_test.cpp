// Where a sequential call runs: one whose handler keeps its limits (run_shell) runs on the
// round's own thread, any other on a thread of its own that the round can abandon. Both
// roads give the same answers and rows, at the time limit and on the cancel too.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "round_fixture.hpp"
#include "store/db_state.hpp"
#include "support/processes.hpp"
#include "support/wait.hpp"
#include "tools/tool_registry.hpp"

namespace varnel::dispatch::testing {
namespace {

using protocol::ToolOutcome;
namespace fs = std::filesystem;

// The registry's calls, from a backend that does not say they keep their limits.
class Undeclared final : public ToolBackend {
 public:
  // keeps_limits is not forwarded, so the answer of the ToolBackend base class stands; the first
  // test checks that it is false for run_shell, which the wrapped backend affirms.
  explicit Undeclared(std::shared_ptr<ToolBackend> inner) : inner_(std::move(inner)) {}
  ToolOutcome execute_tool(const std::string& name, const json& args, const std::string& ws, const std::string& task,
                           const platform::CancelToken& token) override {
    return inner_->execute_tool(name, args, ws, task, token);
  }
  ToolOutcome execute_call(const std::string& name, json&& args, const protocol::ToolContext& ctx) override {
    return inner_->execute_call(name, std::move(args), ctx);
  }

 private:
  std::shared_ptr<ToolBackend> inner_;
};

// Gives rounds a copy of the agent's tool table, so the tools a test adds stay out of the agent's
// own. The member initialisers have run by the time the constructor body hands the table to deps.
class CallThreads : public RoundTest {
 protected:
  CallThreads() { deps.table = table; }

  // What a round leaves behind, gathered so that two rounds can be compared with one ==. The row
  // lists hold only the round's own rows; with earlier rows in them, two rounds on one database
  // could not be equal.
  struct Seen {
    std::vector<json> results;
    std::vector<protocol::ToolStatus> statuses;
    std::optional<std::string> completion_text;
    std::optional<RoundStop> stop_code;
    std::vector<std::pair<std::string, std::string>> messages;  // the rows this round added
    std::vector<std::string> logged;                            // its mission_tool_log rows
    bool operator==(const Seen&) const = default;
    // A missing answer gives a readable text, so the check that follows fails with a message and
    // not with an exception.
    std::string answer(const std::string& id) const {
      for (const auto& m : results)
        if (m.value("tool_call_id", "") == id) return m["content"].get<std::string>();
      return "(none)";
    }
  };

  // One round of `calls` from a fresh mission state; `during` runs beside it.
  Seen round(const std::vector<json>& calls, const std::function<void()>& during = {}) {
    // A cancelled token stays cancelled, so each round needs a new one. It is replaced before the
    // side thread starts, because that thread may cancel it.
    cancel = platform::CancelToken();
    failures.clear();
    state = MissionToolState{};
    const auto before = messages().size();
    const auto logged_before = tool_log().size();
    std::thread side;
    // Started first, because run() returns only when the round is over.
    if (during) side = std::thread(during);
    auto out = run(calls);
    // Joined before the rows are read, so nothing that during does can overlap with the comparison
    // data.
    if (side.joinable()) side.join();
    Seen s{messages_of(out), statuses_of(out), out.completion_text, out.stop_code, messages(), tool_log()};
    // Rows are taken as appended in order: with 4 rows before and 6 after, the first 4 are cut and
    // the round's 2 remain.
    s.messages.erase(s.messages.begin(), s.messages.begin() + static_cast<std::ptrdiff_t>(before));
    s.logged.erase(s.logged.begin(), s.logged.begin() + static_cast<std::ptrdiff_t>(logged_before));
    return s;
  }
  // Ordering by id keeps the rows in the order they were added, which round() relies on when it
  // cuts off the older ones. A failed query gives an empty list.
  std::vector<std::string> tool_log() {
    auto g = db->lock();
    auto rows = g->conn().query_list("SELECT tool_name || ' ' || args_json FROM mission_tool_log ORDER BY id", {},
                                     [](const store::Row& r) -> Result<std::string> { return r.text(0).value_or(""); });
    return rows.value_or(std::vector<std::string>{});
  }
  // A failed ASSERT returns from this helper alone; the test that called it goes on.
  void add(const std::string& name, protocol::ToolHandler handler, bool keeps_limits) {
    protocol::ToolEntry e;
    e.name = name;
    e.traits.kind = protocol::ToolKind::Runtime;
    e.handler = std::move(handler);
    e.keeps_limits = keeps_limits;
    ASSERT_TRUE(table->add(std::move(e)));
  }
  // Gives 0 while the file is missing or holds no number yet, so callers can poll until it is
  // positive.
  pid_t child_pid() {
    pid_t pid = 0;
    std::ifstream(workspace / "child.pid") >> pid;
    return pid;
  }

  std::shared_ptr<protocol::ToolTable> table = std::make_shared<protocol::ToolTable>(agent->tool_table);
  std::shared_ptr<const tools::ToolRegistry> registry = std::make_shared<tools::ToolRegistry>();
  // Both backends end in the same registry and differ only in what they say about limits. The
  // order of these members matters, since each is built from the one before.
  std::shared_ptr<ToolBackend> declared = registry_backend(registry);
  std::shared_ptr<ToolBackend> undeclared = std::make_shared<Undeclared>(declared);
};

TEST_F(CallThreads, OnlyWhatKeepsItsLimitsSaysSo) {
  EXPECT_TRUE(registry->keeps_limits("run_shell"));
  EXPECT_TRUE(declared->keeps_limits("run_shell"));
  for (const char* name : {"read_file", "write_file", "task_complete", "no_such_tool"}) {
    EXPECT_FALSE(registry->keeps_limits(name)) << name;
    EXPECT_FALSE(declared->keeps_limits(name)) << name;
  }
  EXPECT_FALSE(undeclared->keeps_limits("run_shell"));
}

TEST_F(CallThreads, ARunShellCallGivesTheSameAnswersAndRowsOnTheRoundsThreadAsOnItsOwn) {
  // The limit appears in the expected answer as "2 seconds", so the two have to change together.
  agent->limits.dispatch.shell_call = std::chrono::milliseconds(2000);
  // The shell puts a long sleep in the background, notes its pid and waits for it. The command
  // thus outlasts the limit, and the test knows a child process to look for afterwards.
  const std::string lingering = "sleep 60 & echo $! > child.pid; wait";
  struct Case {
    const char* what;
    std::string command;
    bool cancels;
    const char* answer;  // how the call's answer starts
  } cases[] = {
      {"finishes", "echo done; echo err >&2", false, "done"},
      {"fails", "echo why >&2; exit 3", false, "Error: why"},
      {"reaches the round's limit", lingering, false,
       "Error: Tool 'run_shell' timed out after 2 seconds. Try a different approach."},
      {"is cancelled", lingering, true, "CANCELLED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto one = [&](std::shared_ptr<ToolBackend> backend) {
      // A pid left by the run before would set off the cancel too early and have the check below
      // look at the wrong process.
      fs::remove(workspace / "child.pid");
      deps.tools = std::move(backend);
      std::function<void()> during;
      if (c.cancels)
        during = [&] {
          // Waits for the child, so that the cancel meets a running command and not a call that
          // has yet to begin.
          EXPECT_TRUE(varnel::testing::eventually([&] { return child_pid() > 0; }, std::chrono::seconds(60)));
          cancel.cancel();
        };
      auto seen = round({call("s", "run_shell", {{"command", c.command}})}, during);
      // Whichever road it took, nothing the command started outlives the round.
      if (pid_t pid = child_pid(); pid > 0) {
        // The cases that finish or fail by themselves write no child.pid, so they do not get here.
        EXPECT_TRUE(
            varnel::testing::eventually([&] { return varnel::testing::process_gone(pid); }, std::chrono::seconds(10)));
      }
      return seen;
    };
    // Both runs use the call id "s" and the same command, so any difference between them comes
    // from the road taken.
    const Seen on_its_thread = one(undeclared);
    const Seen in_place = one(declared);
    EXPECT_EQ(in_place, on_its_thread);
    // Two rounds without results would also compare equal.
    ASSERT_FALSE(in_place.results.empty());
    EXPECT_TRUE(in_place.answer("s").starts_with(c.answer)) << in_place.answer("s");
    // Only the cancel stops the round; a call that reaches its limit is answered with an error and
    // leaves no stop code.
    EXPECT_EQ(in_place.stop_code, c.cancels ? std::optional<RoundStop>(RoundStop::Cancelled) : std::nullopt);
  }
}

TEST_F(CallThreads, AHandlerRunsOnTheRoundsThreadOnlyWhenItKeepsItsLimits) {
  // round() calls run() on the thread it is called from, so the test's own thread is the round's
  // thread.
  const auto round_thread = std::this_thread::get_id();
  // Each flag starts at the opposite of what is expected, so a handler that never runs fails the
  // test.
  std::atomic<bool> here_kept{false}, here_other{true};
  add(
      "rt_kept",
      [&](const protocol::ToolCall&, const protocol::ToolContext& ctx) {
        here_kept = std::this_thread::get_id() == round_thread;
        // A handler on the round's thread has to stop by itself, so it must be told when.
        EXPECT_TRUE(ctx.deadline.has_value());
        return ToolOutcome::success("kept");
      },
      true);
  add(
      "rt_other",
      [&](const protocol::ToolCall&, const protocol::ToolContext&) {
        here_other = std::this_thread::get_id() == round_thread;
        return ToolOutcome::success("other");
      },
      false);
  auto out = round({call("k", "rt_kept", json::object()), call("o", "rt_other", json::object())});
  EXPECT_EQ(out.answer("k"), "kept");
  EXPECT_EQ(out.answer("o"), "other");
  EXPECT_TRUE(here_kept);
  EXPECT_FALSE(here_other);
}

// A handler that keeps its limits and one that is abandoned give the same answers: at
// the limit, the round's timed-out text; on the cancel, the cancelled round.
TEST_F(CallThreads, AtTheLimitAndOnTheCancelBothRoadsAnswerAlike) {
  // Must match the "1 seconds" in the expected text below.
  agent->limits.dispatch.other_call = std::chrono::milliseconds(1000);
  std::atomic<bool> started{false};
  auto waits = [&](const protocol::ToolCall&, const protocol::ToolContext& ctx) {
    started = true;
    // Until the deadline (the handler that keeps it) or the cancel (both).
    while (!ctx.cancel->cancelled() && (!ctx.deadline || std::chrono::steady_clock::now() < *ctx.deadline))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The handler reports success even when it ends at its deadline; the round must still answer
    // with the timed-out text.
    return ToolOutcome::success("never shown");
  };
  add("rt_kept", waits, true);
  add("rt_other", waits, false);
  for (bool cancels : {false, true}) {
    SCOPED_TRACE(cancels ? "cancelled" : "at the limit");
    std::function<void()> during;
    if (cancels)
      during = [&] {
        // Without this wait the cancel could come before the handler starts, and the test would
        // cover a different path.
        EXPECT_TRUE(varnel::testing::eventually([&] { return started.load(); }, std::chrono::seconds(60)));
        cancel.cancel();
      };
    // Cleared before each round, or the side thread would take the earlier handler's start for
    // this one's.
    started = false;
    auto kept = round({call("c", "rt_kept", json::object())}, during);
    started = false;
    auto other = round({call("c", "rt_other", json::object())}, during);
    // Asserted, because text() below reads the first result.
    ASSERT_EQ(kept.results.size(), 1u);
    ASSERT_EQ(other.results.size(), 1u);
    EXPECT_EQ(kept.statuses, other.statuses);
    EXPECT_EQ(kept.stop_code, other.stop_code);
    EXPECT_EQ(kept.completion_text, other.completion_text);
    // The texts name their tools.
    auto text = [](const Seen& s, const std::string& name) {
      auto t = s.results.front()["content"].get<std::string>();
      // Each tool name becomes "rt_", which contains neither name, so searching again from the
      // start comes to an end.
      for (auto at = t.find(name); at != std::string::npos; at = t.find(name)) t.replace(at, name.size(), "rt_");
      return t;
    };
    EXPECT_EQ(text(kept, "rt_kept"), text(other, "rt_other"));
    if (!cancels) {
      EXPECT_TRUE(text(kept, "rt_kept").starts_with("Error: Tool 'rt_' timed out after 1 seconds."))
          << text(kept, "rt_kept");
    }
  }
}

// A handler that ignores its cancel and does not say it keeps its limits is still left
// running on its own thread when the limit passes.
TEST_F(CallThreads, AStalledHandlerIsStillAbandonedAtTheLimit) {
  agent->limits.dispatch.other_call = std::chrono::milliseconds(1000);
  agent->limits.dispatch.cancel_grace = std::chrono::milliseconds(100);
  // The handler outlives the round, so it holds its own copies of the future and the flag and
  // refers to no local of the test.
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  add(
      "rt_stall",
      [released, ended](const protocol::ToolCall&, const protocol::ToolContext&) {
        // Bounded, so a round that wrongly waits for the handler comes back in the end and fails
        // the check on ended.
        released.wait_for(std::chrono::seconds(60));
        *ended = true;
        return ToolOutcome::success("late");
      },
      false);
  auto out = round({call("s", "rt_stall", json::object())});
  // Has to come before the release: the round is back while its handler is still blocked, which
  // shows that it was abandoned.
  EXPECT_FALSE(*ended);
  release->set_value();
  EXPECT_TRUE(
      out.answer("s").starts_with("Error: Tool 'rt_stall' timed out after 1 seconds. Try a different approach."))
      << out.answer("s");
  // Lets the abandoned handler run to its end before the test leaves.
  EXPECT_TRUE(varnel::testing::eventually([&] { return ended->load(); }));
}

}  // namespace
}  // namespace varnel::dispatch::testing
