/*
 * Keeps the device's websocket open and turns its frames into inbox changes, acknowledgements and
 * events. TmListener starts run_tm_socket as a background task; that reads the configuration once,
 * then connects, reads and reconnects until its token is cancelled. Each text frame goes to
 * handle_socket_frame, which picks a handler by channel and event. Handlers run on the listener's
 * own task, so the next frame waits for them, while reconciling is handed to a separate task.
 * Changed settings take effect only through a restart.
 */
#include "companion/socket.hpp"

#include "companion/inbox.hpp"
#include "companion/requests.hpp"
#include "core/log.hpp"
#include "skills/github_source.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "platform/websocket_client.hpp"
#include "store/db_state.hpp"
#include "store/inbox_mirror.hpp"
#include "store/tm_config.hpp"
#include "core/json_depth.hpp"

namespace varnel::companion {

namespace {

using platform::events::TmInboxUpdate;
using platform::events::TmWsStatus;

// A missing key, a value of another type and a non-object all give the fallback, but an empty
// string that is present is kept as "".
std::string text_of(const json& obj, const char* key, std::string fallback = "") {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

void emit_status(const SocketDeps& d, const TmWsStatus& s) {
  if (d.bus) d.bus->emit(s);
}

void start_reconcile(const SocketDeps& d, const TmConfig& config) {
  // The dependencies and configuration are captured by copy because the task can outlive the
  // frame, and the listener, that started it.
  platform::background_tasks().spawn("tm-reconcile", [d, config](const platform::CancelToken&) {
    reconcile_assigned_tasks(d.bus, *d.db, config, d.endpoints);
  });
}

AssignedTask task_of(const json& data) {
  AssignedTask t;
  t.task_id = text_of(data, "task_id");
  t.goal = text_of(data, "goal", "Dispatched Task");
  t.priority = text_of(data, "priority", "normal");
  t.from_user = text_of(data, "from_user", "Manager");
  t.from_role = text_of(data, "from_role");
  t.acceptance_criteria = text_of(data, "acceptance_criteria");
  if (data.is_object()) {
    auto room = data.find("room");
    if (room != data.end() && room->is_object()) {
      t.project_id = text_of(*room, "project_id");
      t.project_name = text_of(*room, "project_name");
      auto push = room->find("push_to_vr");
      // Only a JSON true turns this on; a missing key, the string "true" or the number 1 leaves it
      // off.
      t.room_push = push != room->end() && push->is_boolean() && push->get<bool>();
      auto members = room->find("members");
      if (members != room->end()) t.room_members = ojson(*members);
    }
  }
  return t;
}

// Waits for the request to end but drops its outcome: a failed acknowledgement is neither retried
// nor reported, and the task is still handled.
void acknowledge(const SocketDeps& d, const TmConfig& config, const std::string& task_id) {
  platform::HttpClient client;
  auto req = json_post(d.endpoints.tm_api_base + "/tasks/ack",
                       json{{"device_id", config.device_id}, {"task_id", task_id}, {"status", "accepted"}},
                       {{"Authorization", "Bearer " + config.api_key}});
  (void)send_request(client, std::move(req));
}

void on_new_task(const SocketDeps& d, const TmConfig& config, const json& data) {
  AssignedTask t = task_of(data);
  if (d.bus) {
    // Events go out before the acknowledgement, so whoever listens need not wait for the network.
    d.bus->emit(t);
    d.bus->emit(TmInboxUpdate{.action = "new_task", .hint = "reconciling"});
  }
  acknowledge(d, config, t.task_id);
  start_reconcile(d, config);
}

void on_revoke(const SocketDeps& d, const TmConfig& config, const json& data) {
  std::string task_id = text_of(data, "task_id");
  // Without an id there is nothing to prune, but the reconcile below still runs.
  if (!task_id.empty()) {
    auto pruned = delete_inbox_for_remote_task(*d.db, task_id);
    if (d.bus) d.bus->emit(TmInboxUpdate{.action = "revoke", .pruned = pruned, .task_id = task_id});
  }
  start_reconcile(d, config);
}

// Adds a message to an inbox item that already exists; unlike a new task or a revoke, it neither
// acknowledges nor reconciles. A task with no local item is logged and left.
void on_task_update(const SocketDeps& d, const json& data) {
  std::string task_id = text_of(data, "task_id");
  std::string update_type = text_of(data, "update_type", "comment");
  std::string content = text_of(data, "content");
  std::string from_user = text_of(data, "from_user", "Manager");
  std::optional<std::string> inbox_id;
  {
    // Each lock lasts for its own block, so neither the log line nor the event below is issued
    // while the database is held.
    auto g = d.db->lock(store::kDbLockFailed);
    if (!g) return;
    inbox_id = store::inbox_id_for_remote(g->conn(), task_id);
  }
  if (!inbox_id) {
    log::info("[VR-WS] task_update: no inbox item for task_id={}", task_id);
    return;
  }
  {
    auto g = d.db->lock(store::kDbLockFailed);
    if (!g) return;
    store::add_service_message(g->conn(), *inbox_id, "tm:" + from_user, update_type, content);
  }
  if (d.bus) d.bus->emit(TmInboxUpdate{.action = "task_update", .inbox_id = inbox_id, .update_type = update_type});
}

// The snapshot the listener keeps for its whole life.
std::optional<TmConfig> snapshot(const store::DbState& db) {
  auto g = db.lock(store::kDbLockFailed);
  // Without the lock there is no configuration at all, and run_tm_socket then ends without
  // reporting a status.
  if (!g) return std::nullopt;
  TmConfig c;
  c.api_key = store::read_tm_config_value(g->conn(), "api_key");
  c.device_id = store::read_tm_config_value(g->conn(), "device_id");
  c.org_id = store::read_tm_config_value(g->conn(), "org_id");
  c.user_email = store::read_tm_config_value(g->conn(), "user_email");
  // Anything but the exact text "true", a missing value included, counts as disabled.
  c.enabled = store::read_tm_config_value(g->conn(), "enabled") == "true";
  return c;
}

}  // namespace

// `ws_url` must come without a query of its own, since one is begun here.
std::string socket_url(const std::string& ws_url, const std::string& api_key, bool masked) {
  // The key travels as a query value, so it is percent-encoded like one.
  return ws_url + "?api_key=" + (masked ? std::string(mask_secret(api_key)) : skills::encode_segment(api_key)) +
         "&type=device";
}

// Text that is not JSON is dropped. `welcomed` is only ever set here, never cleared; the caller
// resets it for each connection.
void handle_socket_frame(const SocketDeps& d, const TmConfig& config, const std::string& text, bool& welcomed) {
  json frame = parse_json(text, false);
  if (frame.is_discarded()) return;
  std::string type = text_of(frame, "type");
  std::string channel = text_of(frame, "channel");
  std::string event = text_of(frame, "event");
  if (type == "welcome") {
    // There is no return after a welcome, so the frame goes on through the tests below and
    // normally reaches listeners as a general message too.
    welcomed = true;
    emit_status(d, {.client_id = text_of(frame, "client_id", "?"),
                    .connected = true,
                    .device_id = text_of(frame, "device_id", "?")});
  }
  // Stands in for a missing "data" so that the reference below has an object to bind to. It is
  // null, for which text_of gives its fallbacks.
  const json no_data;
  const json& data = frame.is_object() && frame.contains("data") ? frame["data"] : no_data;
  // An event not named here falls through and is forwarded whole at the end.
  if (channel == "task_dispatch") {
    if (event == "new_task") return on_new_task(d, config, data);
    if (event == "task_update") return on_task_update(d, data);
    if (event == "revoke" || event == "revoked" || event == "task_revoke") return on_revoke(d, config, data);
  }
  if (channel == "intelligence" && event == "insight") {
    if (d.bus) d.bus->emit(platform::events::kTmIntelligence, ojson(data));
    return;
  }
  // A frame that names neither a type nor a channel is ignored.
  if (type.empty() && channel.empty()) return;
  if (d.bus) d.bus->emit(platform::events::kTmWsMessage, ojson(frame));
}

void run_tm_socket(const SocketDeps& d, const platform::CancelToken& token) {
  auto config = snapshot(*d.db);
  if (!config) return;
  if (config->api_key.empty() || !config->enabled) {
    log::info("[VR-WS] WS listener skipped: api_key empty={} enabled={}", config->api_key.empty(), config->enabled);
    emit_status(d, {.connected = false, .error = "Not configured or disabled"});
    return;
  }
  const std::string url = socket_url(d.endpoints.tm_ws_url, config->api_key, false);
  // The log gets the masked form; `url` holds the real key and must not be logged.
  log::info("[VR-WS] Connecting to: {}", socket_url(d.endpoints.tm_ws_url, config->api_key, true));
  while (!token.cancelled()) {
    emit_status(d, {.connected = false, .connecting = true});
    log::info("[VR-WS] Attempting WS connection...");
    platform::WsConnectOptions options;
    options.connect_timeout = d.timeouts.connect;
    auto ws = platform::WsClient::connect(url, options, token);
    // Tested before the result, so that a connect cut short by cancellation is not reported as a
    // connection failure.
    if (token.cancelled()) break;
    if (!ws) {
      log::info("[VR-WS] \u274c Connection failed: {}", ws.error());
      emit_status(d, {.connected = false, .error = ws.error()});
    } else {
      log::info("[VR-WS] \u2705 WS connected!");
      // Fresh for each connection, so the closing message below tells a link that was confirmed
      // from one that ended before any welcome.
      bool welcomed = false;
      for (;;) {
        auto frame = (*ws)->read(d.timeouts.ping_after, token);
        // A timeout means only that the line was silent for `ping_after`. The ping's own result is
        // ignored; the loop is left only when a read returns something other than a timeout, text
        // or binary.
        if (frame.kind == platform::WsFrame::Timeout) {
          (void)(*ws)->ping({}, d.timeouts.ping_after, token);
          continue;
        }
        if (frame.kind == platform::WsFrame::Text) {
          handle_socket_frame(d, *config, frame.data, welcomed);
          continue;
        }
        if (frame.kind == platform::WsFrame::Binary) continue;
        break;  // closed, failed or cancelled
      }
      // A cancelled listener closes the socket and leaves without a status event, unlike a
      // connection that ended by itself.
      if (token.cancelled()) {
        (*ws)->close();
        break;
      }
      emit_status(d, {.connected = false,
                      .error = welcomed ? "Connection closed" : "No welcome received \u2014 auth may have failed"});
    }
    // Both a failed connect and a lost connection wait here, always for the same time, which keeps
    // the loop from reconnecting without pause.
    if (!platform::sleep_for(d.timeouts.retry_after, token)) break;
  }
}

TmListener::~TmListener() { stop(); }

// Cancels the listener and waits up to ten seconds for it to end, holding `mu_` throughout, so
// another stop or restart waits as well. A task still running after that is only forgotten here;
// the background group still owns it.
void TmListener::stop() {
  std::lock_guard lk(mu_);
  if (!running_.valid()) return;
  running_.cancel();
  // The old listener must be gone before a new one connects: one ack per dispatch.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!running_.finished() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  running_ = {};
}

void TmListener::restart(SocketDeps deps) {
  // Called before the lock is taken, because stop() locks `mu_` itself and a std::mutex cannot be
  // locked twice by one thread.
  stop();
  std::lock_guard lk(mu_);
  auto& group = platform::background_tasks();
  auto task =
      platform::spawn_task("tm-ws", group.token().child(),
                           [deps = std::move(deps)](const platform::CancelToken& t) { run_tm_socket(deps, t); });
  // The reference is taken before the task is moved into the group, as `task` no longer holds it
  // afterwards.
  running_ = task.ref();
  group.adopt(std::move(task));
}

}  // namespace varnel::companion
