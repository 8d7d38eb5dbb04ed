/*
 * Fetches the assigned tasks from the companion service and makes the local inbox rows match them.
 * A reconcile runs a pull, the pull sends its request before it takes the database lock, and the
 * reply's list is then written and pruned in one transaction. The counts gathered on the way
 * become the summary that the pull returns and the reconcile emits.
 */
#include "companion/inbox.hpp"

#include "companion/requests.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "store/companion_inbox.hpp"
#include "store/db_state.hpp"
#include "store/inbox_mirror.hpp"
#include "store/transaction.hpp"

namespace varnel::companion {

namespace {

// The fallback stands in for a missing or non-string member only; an empty string that was sent is
// kept, so "priority": "" does not become "normal".
std::string text_or(const json& obj, const char* key, std::string fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::optional<std::string> nonempty(const json& obj, const char* key) {
  auto v = text_or(obj, key, "");
  if (v.empty()) return std::nullopt;
  return v;
}

// Compares lower-case names, so the caller has to fold the case first, as `write_tasks` does.
bool is_active(const std::string& status) {
  return status == "pending" || status == "accepted" || status == "in_progress";
}

// Writes the active tasks and collects their ids, which then tell the prune what to keep. An id
// left out of `active` loses its row.
void write_tasks(store::Connection& conn, const json& tasks, UpsertCounts& counts) {
  std::vector<std::string> active;
  for (const auto& task : tasks) {
    auto id = nonempty(task, "task_id");
    if (!id) continue;
    // A task without a status counts as pending and is therefore kept.
    std::string status = utf8::to_lower(text_or(task, "status", "pending"));
    if (!is_active(status)) continue;
    active.push_back(*id);
    store::InboxItem row;
    row.remote_task_id = *id;
    row.status = status;
    row.goal = text_or(task, "goal", "Assigned task");
    row.priority = text_or(task, "priority", "normal");
    row.from_user = text_or(task, "from_user", "Manager");
    row.from_role = text_or(task, "from_role", "");
    row.acceptance_criteria = text_or(task, "acceptance_criteria", "");
    auto room_it = task.find("room");
    // The room fields may sit in a "room" object or directly on the task. Presence decides, not
    // type: "room": null leaves them unset and does not fall back to the task.
    const json& room = room_it != task.end() ? *room_it : task;
    if (room.is_object()) {
      row.project_id = nonempty(room, "project_id");
      row.project_name = nonempty(room, "project_name");
      auto push = room.find("push_to_vr");
      row.room_push = push != room.end() && push->is_boolean() && push->get<bool>();
      auto members = room.find("members");
      // The replace handler swaps invalid UTF-8 for a substitute character; the default one would
      // throw in the middle of the transaction.
      if (members != room.end()) row.room_members = members->dump(-1, ' ', false, json::error_handler_t::replace);
    }
    store::upsert_mirror_task(conn, row);
    ++counts.synced;
  }
  // Must follow the loop, once the list of ids is complete. An empty list is valid and prunes
  // every task.
  counts.pruned = store::prune_inbox(conn, active);
}

}  // namespace

// The result points into `reply`, so it is valid only while that value lives unchanged.
const json* assigned_tasks_array(const json& reply) {
  if (reply.is_object()) {
    auto it = reply.find("tasks");
    if (it != reply.end() && it->is_array()) return &*it;
    return nullptr;
  }
  if (reply.is_array()) return &reply;
  return nullptr;
}

// The caller holds the database lock. Both counts stay zero when there is no list.
UpsertCounts upsert_assigned_tasks(store::Connection& conn, const json& reply) {
  UpsertCounts counts;
  const json* tasks = assigned_tasks_array(reply);
  if (!tasks) return counts;
  // One unit: the fetch's rows land together, and one commit instead of one per row
  // keeps the lock hold short.
  (void)store::in_transaction(conn, [&](store::Connection& c) -> Status {
    write_tasks(c, *tasks, counts);
    return {};
  });
  return counts;
}

std::uint32_t delete_inbox_for_remote_task(const store::DbState& db, const std::string& remote_task_id) {
  auto g = db.lock(store::kDbLockFailed);
  // Zero can thus mean no lock as well as no rows.
  if (!g) return 0;
  return store::delete_inbox_rows_for_remote(g->conn(), remote_task_id);
}

Result<json> pull_assigned_tasks(const store::DbState& db, const TmConfig& config,
                                 const platform::ServiceEndpoints& endpoints) {
  // A missing key is reported as a success with a "skipped" note, so it is not logged as a failure
  // and the reconcile still emits it.
  if (config.api_key.empty()) return json{{"synced", 0}, {"pruned", 0}, {"skipped", "not_configured"}};
  auto ctx = make_ctx(config, endpoints);
  Query query;
  if (!config.device_id.empty()) query.emplace_back("device_id", config.device_id);
  VR_TRY(reply, tm_get(ctx, "/tasks/assigned", query));
  const json* tasks = assigned_tasks_array(reply);
  // Counts the whole list, finished tasks included: five tasks of which two are done give an
  // `api_count` of 5 and 3 synced.
  std::size_t api_count = tasks ? tasks->size() : 0;
  VR_TRY(g, db.lock(store::kDbLockFailed));
  auto counts = upsert_assigned_tasks(g.conn(), reply);
  return json{{"synced", counts.synced}, {"pruned", counts.pruned}, {"api_count", api_count}};
}

void reconcile_assigned_tasks(const std::shared_ptr<platform::EventBus>& bus, const store::DbState& db,
                              const TmConfig& config, const platform::ServiceEndpoints& endpoints) {
  auto r = pull_assigned_tasks(db, config, endpoints);
  if (!r) {
    log::error("[VR-Inbox] assigned reconcile failed: {}", r.error());
    return;
  }
  // The rows are already written here, so a null bus costs only the event.
  if (bus) bus->emit(platform::events::TmInboxUpdate{.action = "reconcile", .result = ojson(*r)});
}

}  // namespace varnel::companion
