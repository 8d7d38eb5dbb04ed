// The record of one mission run: everything run_mission_loop keeps between iterations.
// Created at loop start, dropped when the run ends; only what was written to the
// database, the workspace or the conversation outlives it.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/mission_agent.hpp"
#include "context/compaction.hpp"
#include "context/deliverables.hpp"
#include "context/evidence.hpp"
#include "context/read_pruning.hpp"
#include "core/json.hpp"
#include "dispatch/mission_state.hpp"
#include "dispatch/tool_executor.hpp"
#include "mission/artifact_graph.hpp"
#include "platform/channel.hpp"
#include "platform/runtime.hpp"
#include "protocol/conversation.hpp"
#include "protocol/pairing.hpp"
#include "store/db_state.hpp"
#include "store/task_goals.hpp"
#include "store/task_nodes.hpp"
#include "turn/turn_services.hpp"

namespace varnel::llm {
struct ToolsText;
}

namespace varnel::agent {

enum class TaskMode : std::uint8_t { Standard = 0, Careful = 1, Fast = 2 };

// Circuit-breaker counters filled by the tool round and read by the pause check.
struct FailureTracker {
  std::map<std::string, std::uint32_t> signature_counts;
  std::uint32_t consecutive_failures = 0;
  std::uint32_t no_gain_steps = 0;
};

// Where a turn stands between its rounds. Each waiting state waits for its own answer.
enum class TurnState : std::uint8_t {
  Executing,
  TreeAwaitingApproval,  // the task tree's approval gate
  AwaitingReply,         // the model asked the user a question in its text
  WorkspaceQuestion,     // rebind or stay, after writes outside the workspace
  VerifyAccepted,
  Cancelled,
};

// The one reading of a round's stop as the turn's state.
constexpr TurnState turn_state_after(dispatch::RoundStop stop) {
  switch (stop) {
    case dispatch::RoundStop::VerifyFailed:
      return TurnState::Executing;  // the work goes on with the checks' findings
    case dispatch::RoundStop::TreeAwaitingApproval:
      return TurnState::TreeAwaitingApproval;
    case dispatch::RoundStop::WorkspaceQuestion:
      return TurnState::WorkspaceQuestion;
    case dispatch::RoundStop::VerifyAccepted:
      return TurnState::VerifyAccepted;
    case dispatch::RoundStop::Cancelled:
      return TurnState::Cancelled;
  }
  return TurnState::Executing;
}

// A state the turn ends in until the user answers.
constexpr bool waits_for_user(TurnState state) {
  return state == TurnState::TreeAwaitingApproval || state == TurnState::AwaitingReply ||
         state == TurnState::WorkspaceQuestion;
}

using protocol::PairingScan;

// The mission's offered tool schemas with a generation that every change bumps, so a
// round tells a list it already copied from a new one without comparing 50-odd schemas.
class OfferedTools {
 public:
  OfferedTools& operator=(json list) {
    list_ = std::move(list);
    ++generation_;
    return *this;
  }
  void push_back(json schema) {
    list_.push_back(std::move(schema));
    ++generation_;
  }
  template <class F>
  void edit(F&& f) {
    f(list_);
    ++generation_;
  }
  const json& list() const { return list_; }
  std::uint64_t generation() const { return generation_; }
  // The offered names in order, read again only after a change: a walk of every schema
  // touches memory no other part of the round does.
  const std::vector<std::string>& names() const {
    if (names_of_ != generation_) {
      names_.clear();
      for (const auto& t : list_)
        if (t.contains("function") && t["function"].is_object() && t["function"].contains("name") &&
            t["function"]["name"].is_string())
          names_.push_back(t["function"]["name"].get<std::string>());
      names_of_ = generation_;
    }
    return names_;
  }
  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  auto begin() const { return list_.begin(); }
  auto end() const { return list_.end(); }

 private:
  json list_ = json::array();
  std::uint64_t generation_ = 1;
  mutable std::vector<std::string> names_;
  mutable std::uint64_t names_of_ = 0;
};

// A value read from the store, with the write stamp of its tables taken before the read:
// it stands while the round's stamp equals that one. `read` gives nullopt when it could
// not read; nothing is kept then.
template <class T>
class KeptRead {
 public:
  template <class Read>
  const T* get(std::optional<std::uint64_t> now, Read&& read) {
    if (!now || !at_ || *at_ != *now) {
      at_.reset();
      auto v = read();
      if (!v) return nullptr;
      value_ = std::move(*v);
      at_ = now;
    }
    return &value_;
  }
  void reset() { at_.reset(); }

 private:
  std::optional<std::uint64_t> at_;
  T value_{};
};

// What each round reads of the task's rows and the key pool, kept between rounds while
// no write reaches their tables (the round's own rows, its messages and tool log, are
// elsewhere). `stamps` is taken once a round, before any of them is read.
struct RoundReads {
  std::optional<store::WriteStamps> stamps;
  std::optional<std::uint64_t> of(store::TableGroup g) const {
    return stamps ? std::optional<std::uint64_t>(stamps->of(g)) : std::nullopt;
  }
  KeptRead<store::TaskSettings> settings;
  KeptRead<std::optional<store::ActiveNode>> node;
  KeptRead<std::vector<std::pair<std::string, std::string>>> preferences;
  std::optional<std::int64_t> capability_of;  // the key `capability` was read for
  KeptRead<std::optional<std::string>> capability;
};

// A new repository, made with its first commit on a thread of its own beside the
// preparation and the first request. The thread makes the empty repository at once; the
// files that change what a look at the workspace finds (.gitignore, the sweep, the commit)
// wait for `release()`, given once the preparation has looked. Whatever reads the
// repository or writes the workspace's files joins it first; dropping it releases and
// joins too (the commit is not given up with the run).
class WorkspaceCommit {
 public:
  WorkspaceCommit() = default;
  // The gate moves with the thread: a moved-from one has none to release.
  WorkspaceCommit(WorkspaceCommit&& o) noexcept
      : task_(std::move(o.task_)), made_(std::move(o.made_)), released_(std::exchange(o.released_, std::nullopt)) {}
  WorkspaceCommit& operator=(WorkspaceCommit&& o) noexcept {
    if (this != &o) {
      release();
      task_ = std::move(o.task_);
      made_ = std::move(o.made_);
      released_ = std::exchange(o.released_, std::nullopt);
    }
    return *this;
  }
  ~WorkspaceCommit() {
    release();
    task_.join();
  }
  void start(platform::TaskHandle task, std::shared_ptr<std::atomic<bool>> made, platform::OneShot<bool> released) {
    task_ = std::move(task);
    made_ = std::move(made);
    released_ = std::move(released);
  }
  bool started() const { return task_.valid(); }
  void release() {
    if (released_) released_->send(true);
  }
  // Waits for it; true once, at the first wait after the thread made the repository.
  bool join() {
    release();
    task_.join();
    return made_ && made_->exchange(false);
  }

 private:
  platform::TaskHandle task_;
  std::shared_ptr<std::atomic<bool>> made_;
  std::optional<platform::OneShot<bool>> released_;
};

struct LoopState {
  turn::TurnServices* services = nullptr;  // the run's; set by run_mission_loop
  // The order the run's events keep, which its rounds' commits hand their sync's
  // announcements to; set by run_mission_loop (null: none waits).
  std::shared_ptr<platform::EventOrder> events;
  std::string task_id;
  std::string workspace;
  std::string goal;
  std::string original_goal;
  std::string conversation_id;
  TaskMode task_mode = TaskMode::Standard;
  bool safe_runtime = false;
  bool verify = true;
  bool ask_mode = false;
  context::DeliverableKind deliverable_kind = context::DeliverableKind::None;
  AgentProfile agent;
  std::optional<std::int64_t> preferred_key_id;
  bool vision = false;
  RoundReads kept;
  std::string system_prompt;
  std::string project_context;
  std::string deliverable_checklist;
  // The conversation sent to the model; it keeps each message's wire text, size and
  // token estimate for the rounds that follow.
  protocol::Conversation messages;
  PairingScan pairing;
  context::ReadScan reads;
  context::CompactionMarks compaction;
  // Marks of the messages that hold no environment anchor, and none with content parts
  // to flatten: the passes that look for them read on from there.
  protocol::Conversation::Mark anchor_free, flat;
  // The newest user message the conversation carries as feedback: each is sent once.
  std::int64_t user_feedback_id = 0;
  OfferedTools tools;
  // The tools and forced tool of the coming call, chosen by the turn guards.
  json call_tools = json::array();
  // Set when the guards wrote call_tools since the last call; unset, the list is the one
  // the last call offered, so its kept text needs no comparison.
  bool call_tools_written = true;
  // The generation of `tools` that call_tools was copied from, and whether a guard then
  // narrowed it: with neither changed, the copy stands and the lists need no comparison.
  std::uint64_t call_tools_of = 0;
  bool call_tools_narrowed = false;
  std::optional<std::string> forced_tool;
  // The wire text of the tools last sent and the list it was made from: a round that
  // offers the same list sends the kept text.
  json sent_tools = nullptr;
  std::shared_ptr<const llm::ToolsText> sent_tools_text;
  std::string model_name;
  std::string final_text = "Task completed.";
  std::int32_t turn = 0;
  std::uint32_t iteration = 0;
  TurnState turn_state = TurnState::Executing;
  bool completed = false;
  FailureTracker failure_tracker;
  std::uint32_t progress_note_index = 0;
  std::uint32_t no_tool_replies = 0;
  std::uint32_t empty_replies = 0;
  std::uint32_t stream_failures = 0;
  std::uint32_t network_retries = 0;
  // What the tool dispatch keeps across the run's rounds; the loop reads it in place.
  dispatch::MissionToolState tool_state;
  // The run's tools beyond the turn's (its MCP servers' tools) over the turn's table;
  // null: the turn's (TurnServices::tool_table).
  std::shared_ptr<protocol::ToolTable> tool_table;
  dispatch::FailureCounts tool_failures;
  std::vector<std::string> failed_directions;
  std::set<std::string> read_ranges;
  // The active Task Tree step's declared files as the iteration read them (files_json).
  std::optional<std::string> active_files_json;
  std::set<std::string> off_scope_reads;
  bool scope_warned = false;
  std::set<std::string> freeze_paths;
  // Compaction of the conversation within this run. The counts are of the list as the
  // context check measured it, in iteration `measured_in`, when it held `measured_count`
  // messages.
  std::uint64_t total_chars = 0;
  std::uint64_t total_tokens = 0;
  std::uint32_t measured_in = 0;
  std::size_t measured_count = 0;
  std::uint64_t window_chars = 0;
  bool compaction_v2 = false;
  std::uint32_t compaction_count = 0;
  std::uint32_t last_compaction_iteration = 0;
  std::uint32_t bad_summaries = 0;
  bool auto_compaction_disabled = false;
  std::string history_path;
  // Started when the workspace had no repository; its thread also sweeps the stale
  // temporary files, before the commit.
  WorkspaceCommit first_commit;
};

}  // namespace varnel::agent
