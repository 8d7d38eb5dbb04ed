/*
 * Creates tasks and continues them from the phone's frames, storing first and starting turns
 * afterwards. relay_create_task writes the conversation, the task row and the first message under
 * one lock, then announces the task and spawns its mission. relay_send_message adds to an existing
 * conversation, applies any settings sent along, and spawns a follow-up only when the registry
 * holds no turn for the task. Both reach the database, registry and event bus through
 * PhoneMissionEnv, and both return silently when they cannot go on.
 */
#include "relay/phone_tasks.hpp"

#include <cstdio>
#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/utf8.hpp"
#include "mission/workspace_path.hpp"
#include "mission/mission_registry.hpp"
#include "mission/mission_services.hpp"
#include "mission/turn_spawner.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "relay/phone_frames.hpp"
#include "store/db_state.hpp"
#include "store/messages.hpp"
#include "store/phone_tasks.hpp"
#include "store/sqlite.hpp"
#include "store/task_goals.hpp"
#include "store/task_lookups.hpp"
#include "store/task_steps.hpp"

namespace varnel::relay {

namespace {

constexpr std::size_t kPhoneTitleChars = 30;

// Changes only A to Z, so the bytes of multi-byte characters stay intact.
std::string task_ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The pointer leads into `frame` and is valid only as long as it. A key sent as null gives a
// pointer to a JSON null, not nullptr; apply_remote_task_settings relies on that difference.
const json* task_member(const json& frame, std::string_view key) {
  auto it = frame.find(key);
  return it == frame.end() ? nullptr : &*it;
}

struct PhoneMissionEnv {
  store::DbState db;
  std::shared_ptr<mission::MissionRegistry> registry;
  std::shared_ptr<platform::EventBus> bus;
  std::shared_ptr<const mission::MissionServices> services;

  mission::TurnEnv env() const {
    // The factory captures its own shared pointer to the services, so it stays usable after this
    // struct is gone.
    return mission::TurnEnv{bus, db, registry,
                            [s = services](auto app, auto db) { return s->make_turn(std::move(app), std::move(db)); }};
  }
};

// The database and the registry are required. Missing services are replaced by default ones, and a
// missing event bus is let through, which is why emit_task_running tests for it.
std::optional<PhoneMissionEnv> phone_missions_of(const RelayApp& app) {
  if (!app.db || !app.missions) return std::nullopt;
  auto services = app.mission_services ? app.mission_services : std::make_shared<const mission::MissionServices>();
  return PhoneMissionEnv{*app.db, app.missions, app.events, std::move(services)};
}

void emit_task_running(const PhoneMissionEnv& m, const std::string& task_id) {
  if (m.bus) m.bus->emit(platform::events::TaskUpdate{.task_id = task_id, .status = "running"});
}

std::string debug_remote_workspace(const std::optional<std::string>& w) {
  return w ? fmt::format("Some({})", json(*w).dump()) : std::string("None");
}

// The body of a mission started from the phone.
mission::TurnBody relay_run_remote_task(std::shared_ptr<const mission::MissionServices> s, std::string task_id,
                                        std::optional<std::string> workspace) {
  // The body owns its captures, so it can outlive the call and the frame it was made from.
  return [s = std::move(s), task_id = std::move(task_id),
          workspace = std::move(workspace)](mission::TurnContext& t) -> protocol::TurnOutcome {
    fmt::print(stdout, "[VR-Relay] ⚡ Running remote task: {} (workspace: {})\n", task_id,
               debug_remote_workspace(workspace));
    std::fflush(stdout);
    return s->run_mission_loop(t.services, task_id, workspace, std::nullopt, t.cancel);
  };
}

// The follow-up of a message: the task's pending steps when it has any, else the
// mission's conversation continued with the message.
mission::TurnBody followup_turn(const PhoneMissionEnv& m, const std::string& task_id, const std::string& text) {
  // If the lock fails, these defaults stand: no folder and no pending steps, so the conversation
  // is continued. The lock is released before the body is built.
  std::optional<std::string> workspace;
  std::int64_t pending = 0;
  if (auto g = m.db.lock()) {
    workspace = store::find_task_workspace(g->conn(), task_id);
    pending = store::count_pending_steps(g->conn(), task_id);
  }
  if (workspace && workspace->empty()) workspace.reset();
  if (pending > 0) return mission::pending_steps_body(m.services, task_id, text, workspace);
  return mission::followup_body(m.services, task_id, text, workspace, std::nullopt);
}

}  // namespace

std::string remote_interaction_mode(const json& frame) {
  const json* v = task_member(frame, "interaction_mode");
  // The conditional binds more loosely than &&, so the whole chain is its test: a missing or
  // non-string value gives "agent".
  return v && v->is_string() && task_ascii_lower(v->get<std::string>()) == "ask" ? "ask" : "agent";
}

std::optional<std::string> valid_task_mode(const json& frame) {
  const json* v = task_member(frame, "task_mode");
  if (!v || !v->is_string()) return std::nullopt;
  // Case is folded but blanks are not trimmed: "Fast" gives "fast", " fast" gives nothing.
  std::string mode = task_ascii_lower(v->get<std::string>());
  if (mode == "fast" || mode == "careful" || mode == "standard") return mode;
  return std::nullopt;
}

std::optional<std::int64_t> preferred_key_of(const json& frame) {
  const json* v = task_member(frame, "preferred_key_id");
  if (!v) return std::nullopt;
  // is_number_integer is also true for unsigned values, so these are excluded here and
  // range-checked below. A parsed 7 is stored unsigned and takes the second branch, -1 takes this
  // one; 9223372036854775808 is one past the limit and gives nothing, as does 1.0.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->get<std::uint64_t>());
  return std::nullopt;
}

std::string remote_message_text(const json& frame) {
  auto f = read_frame<MessageFrame>(frame);
  // A `feedback` that is present wins even when empty, and relay_send_message then drops the
  // frame.
  return f.feedback ? std::move(*f.feedback) : std::move(f.content);
}

// A setting that was not sent keeps its stored value. An unknown task_mode also changes nothing,
// but any string in interaction_mode is written, as "agent" unless it is ask. For the key, null
// clears it, a fitting integer replaces it, and anything else leaves it alone. The caller holds
// the database lock that `conn` came from.
void apply_remote_task_settings(store::Connection& conn, const std::string& task_id, const json& frame) {
  if (const json* v = task_member(frame, "interaction_mode"); v && v->is_string())
    (void)store::write_task_interaction_mode(conn, task_id, remote_interaction_mode(frame));
  if (auto mode = valid_task_mode(frame)) (void)store::write_task_mode(conn, task_id, *mode);
  if (const json* v = task_member(frame, "preferred_key_id")) {
    if (v->is_null())
      (void)store::write_task_preferred_key(conn, task_id, std::nullopt);
    else if (auto key = preferred_key_of(frame))
      (void)store::write_task_preferred_key(conn, task_id, key);
  }
}

std::optional<std::string> relay_create_task(const RelayApp& app, const json& frame) {
  const std::string goal = read_frame<CreateTaskFrame>(frame).goal;
  if (goal.empty()) return std::nullopt;
  auto m = phone_missions_of(app);
  if (!m) return std::nullopt;
  // Clamped at 0 so that a clock before 1970 puts no minus sign into the ids.
  std::int64_t ms = std::max<std::int64_t>(clock::unix_ms(), 0);
  std::optional<std::string> workspace;
  const json* w = task_member(frame, "workspace_dir");
  // A blank folder string still counts as sent and means no folder. Only a missing or non-string
  // value falls back to the latest workspace, looked up later under the lock.
  const bool sent_folder = w && w->is_string();
  if (sent_folder) {
    std::string trimmed(utf8::trim(w->get_ref<const std::string&>()));
    if (!trimmed.empty()) workspace = mission::full_workspace_path(trimmed);
  }
  store::PhoneTaskRow row;
  // Only the title is shortened; the row's goal and the first message keep the full text.
  row.title = std::string(utf8::take(goal, kPhoneTitleChars));
  row.goal = goal;
  row.mode = valid_task_mode(frame).value_or("standard");
  row.interaction_mode = remote_interaction_mode(frame);
  row.preferred_key = preferred_key_of(frame);
  {
    // One lock spans the search for a free id and the inserts, so no other holder of it can take
    // the id in between. It is released at the end of the block, before the event and the spawn.
    auto g = m->db.lock();
    if (!g) return std::nullopt;
    auto& conn = g->conn();
    if (!sent_folder) workspace = store::find_latest_workspace(conn);
    row.workspace = workspace;
    // Two tasks in one millisecond (or a clock set back) must not share a row: the id
    // moves on to the next free number.
    for (int tries = 0; tries < 1000; ++tries, ++ms) {
      // Both ids share one number and must both be free: if either task_1700 or mission_convo_1700
      // exists, the next try is 1701 for both.
      row.task_id = fmt::format("task_{}", ms);
      row.conversation_id = fmt::format("mission_convo_{}", ms);
      if (!store::task_or_conversation_exists(conn, row.task_id, row.conversation_id)) break;
    }
    (void)store::insert_phone_conversation(conn, row.conversation_id, row.title);
    // This insert decides the outcome: without a task row there is no event and no mission.
    if (!store::insert_phone_task(conn, row)) return std::nullopt;
    (void)store::insert_message(conn, row.conversation_id, "user", goal);
  }
  // Announced before the spawn, so the running status goes out ahead of anything the new turn
  // reports.
  emit_task_running(*m, row.task_id);
  mission::spawn_mission_turn(m->env(), row.task_id, relay_run_remote_task(m->services, row.task_id, workspace));
  return row.task_id;
}

void relay_send_message(const RelayApp& app, const json& frame) {
  const std::string task_id = read_frame<MessageFrame>(frame).task_id;
  const std::string text = remote_message_text(frame);
  if (task_id.empty() || text.empty()) return;
  auto m = phone_missions_of(app);
  if (!m) return;
  std::optional<std::string> conversation;
  // A failed lock and an unknown task look the same here: no conversation, and the message is
  // dropped without an answer.
  if (auto g = m->db.lock()) conversation = store::find_task_conversation(g->conn(), task_id);
  if (!conversation) return;
  // The message and settings are stored before the registry is asked, because a turn already
  // running gets the message from the conversation, not from this call.
  if (auto g = m->db.lock()) {
    (void)store::insert_message(g->conn(), *conversation, "user", text);
    apply_remote_task_settings(g->conn(), task_id, frame);
  }
  emit_task_running(*m, task_id);
  // A running turn reads the new message from its conversation.
  if (m->registry->contains(task_id)) return;
  // Reached only when no turn is registered for the task; followup_turn then chooses between the
  // pending steps and the conversation.
  mission::spawn_mission_turn(m->env(), task_id, followup_turn(*m, task_id, text));
}

}  // namespace varnel::relay
