#include "relay/binding.hpp"

#include <limits>

#include "core/ids.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/runtime.hpp"
#include "relay/app_access.hpp"
#include "relay/binding_state.hpp"
#include "relay/handshake.hpp"
#include "relay/outbound.hpp"
#include "store/db_state.hpp"
#include "store/relay_rows.hpp"
#include "store/vr_config.hpp"

namespace varnel::relay {

namespace {

std::uint64_t window_end(std::uint64_t now, std::chrono::milliseconds len) {
  const auto add = static_cast<std::uint64_t>(len.count());
  if (now == 0) return add;
  return now > std::numeric_limits<std::uint64_t>::max() - add ? std::numeric_limits<std::uint64_t>::max() : now + add;
}

// The task keeps only the database: the handle a command was given lasts for its call.
void start_expiry(const RelayApp& app, std::string bind_id, std::chrono::milliseconds after) {
  auto db = app.state ? app.state->find_shared<store::DbState>() : nullptr;
  if (!db) return;
  platform::background_tasks().spawn("relay-bind-expiry", [db, bind_id = std::move(bind_id), after](const platform::CancelToken& tok) {
    if (platform::sleep_for(after, tok)) expire_phone_bind(*db, bind_id);
  });
}

Result<store::DbGuard> lock_or(const RelayApp& app, const char* text) {
  const auto* db = relay_db(app);
  if (!db) return fail(text);
  auto g = db->lock();
  if (!g) return fail(text);
  return g;
}

}  // namespace

Result<json> begin_phone_bind(const RelayApp& app, const Timeouts& t) {
  // Both are credentials of the window: random_hex draws only from the system's source and
  // its failure ends the command with its own text.
  std::string token, bind_id;
  try {
    token = ids::random_hex(16);
    bind_id = ids::random_hex(8);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  const auto expires = window_end(relay_now_ms(), t.bind_window);
  std::string url;
  {
    VR_TRY(guard, lock_or(app, kComputerBusy));
    auto& conn = guard.conn();
    store::create_vr_config_table(conn);
    if (store::get_vr_config_value(conn, "token").empty()) return fail(kDesktopSignedOut);
    if (store::get_vr_config_value(conn, "relay_enabled") == "false") return fail("先把手机连接打开");
    const auto now = relay_now_ms();
    const auto until = parse_bind_until(store::get_vr_config_value(conn, "bind_until"));
    const bool open_window = now < until && !store::get_vr_config_value(conn, "bind_id").empty();
    if (!open_window) store::set_vr_config_value(conn, "bind_prev", store::get_vr_config_value(conn, "relay_token"));
    store::set_vr_config_value(conn, "relay_token", token);
    store::set_vr_config_value(conn, "bind_until", std::to_string(expires));
    store::set_vr_config_value(conn, "bind_id", bind_id);
    url = store::get_vr_config_value(conn, "relay_url");
  }
  clear_pending_bind_request();
  start_expiry(app, bind_id, t.bind_window);
  relay_request_reconnect();
  if (url.empty()) url = default_relay_url(app);
  return json{{"expires", expires}, {"token", token}, {"url", url}};
}

void expire_phone_bind(const store::DbState& db, const std::string& bind_id) {
  {
    auto guard = db.lock();
    if (!guard) return;
    auto& conn = guard->conn();
    if (store::get_vr_config_value(conn, "bind_id") != bind_id) return;
    auto prev = store::get_vr_config_value(conn, "bind_prev");
    store::set_vr_config_value(conn, "bind_until", "0");
    store::set_vr_config_value(conn, "bind_id", "");
    if (!prev.empty()) store::set_vr_config_value(conn, "relay_token", prev);
  }
  clear_pending_bind_request();
  relay_request_reconnect();
}

void restore_expired_binding_window(const RelayApp& app, const Timeouts& t) {
  std::string bind_id;
  std::uint64_t until = 0;
  {
    const auto* db = relay_db(app);
    if (!db) return;
    auto guard = db->lock();
    if (!guard) return;
    auto& conn = guard->conn();
    store::create_vr_config_table(conn);
    bind_id = store::get_vr_config_value(conn, "bind_id");
    until = parse_bind_until(store::get_vr_config_value(conn, "bind_until"));
  }
  if (bind_id.empty()) return;
  const auto now = relay_now_ms();
  if (now >= until) {
    expire_phone_bind(*relay_db(app), bind_id);
    return;
  }
  start_expiry(app, bind_id, std::min(t.bind_window, std::chrono::milliseconds(until - now)));
}

Status unbind_phone(const RelayApp& app) {
  std::string token;
  try {
    token = ids::random_hex(24);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  {
    VR_TRY(guard, lock_or(app, kComputerBusy));
    auto& conn = guard.conn();
    store::create_vr_config_table(conn);
    for (const char* k : {"phone_device_id", "phone_user_id", "phone_username", "phone_device_name"})
      store::set_vr_config_value(conn, k, "");
    store::set_vr_config_value(conn, "bind_until", "0");
    store::set_vr_config_value(conn, "bind_id", "");
    store::set_vr_config_value(conn, "bind_prev", "");
    store::set_vr_config_value(conn, "relay_token", token);
  }
  clear_pending_bind_request();
  relay_request_reconnect();
  return {};
}

Status save_relay_settings(const RelayApp& app, const std::string& url, bool enabled) {
  VR_TRY(guard, lock_or(app, store::kDbLockFailed.data()));
  auto& conn = guard.conn();
  store::create_vr_config_table(conn);
  VR_CHECK(store::put_vr_config_value(conn, "relay_url", url));
  VR_CHECK(store::put_vr_config_value(conn, "relay_enabled", enabled ? "true" : "false"));
  relay_request_reconnect();
  return {};
}

Result<json> get_pairing_status(const RelayApp& app) {
  VR_TRY(guard, lock_or(app, store::kDbLockFailed.data()));
  auto& conn = guard.conn();
  store::create_vr_config_table(conn);
  auto url = store::query_vr_config_value(conn, "relay_url");
  auto token = store::get_vr_config_value(conn, "relay_token");
  const auto until = parse_bind_until(store::get_vr_config_value(conn, "bind_until"));
  const bool window = relay_now_ms() < until;
  auto enabled = store::query_vr_config_value(conn, "relay_enabled");
  return json{{"bind_until", until},
              {"bound", !store::get_vr_config_value(conn, "phone_device_id").empty()},
              {"device_name", store::get_vr_config_value(conn, "phone_device_name")},
              {"enabled", !enabled || *enabled == "true"},
              {"relay_token", window ? token : std::string()},
              {"relay_url", url ? *url : default_relay_url(app)},
              {"username", store::get_vr_config_value(conn, "phone_username")}};
}

void register_commands(ipc::Dispatcher& d) {
  // A handle for the call's length: nothing started here keeps it.
  auto app_of = [](ipc::Call& c) {
    return RelayApp{std::shared_ptr<ipc::StateRegistry>(std::shared_ptr<void>(), const_cast<ipc::StateRegistry*>(&c.registry()))};
  };
  d.async("begin_phone_bind", [app_of](ipc::Call& c) -> Result<ojson> {
    VR_TRY(r, begin_phone_bind(app_of(c), relay_timeouts()));
    return ojson::parse(r.dump());
  });
  d.async("unbind_phone", [app_of](ipc::Call& c) -> Result<ojson> {
    VR_CHECK(unbind_phone(app_of(c)));
    return ojson(nullptr);
  });
  d.async("save_relay_settings", [app_of](ipc::Call& c) -> Result<ojson> {
    auto url = c.arg<std::string>("url");
    auto enabled = c.arg<bool>("enabled");
    VR_CHECK(save_relay_settings(app_of(c), url, enabled));
    return ojson(nullptr);
  });
  d.async("get_pairing_status", [app_of](ipc::Call& c) -> Result<ojson> {
    VR_TRY(r, get_pairing_status(app_of(c)));
    return ojson::parse(r.dump());
  });
  d.async("generate_pairing_token", [](ipc::Call&) -> Result<ojson> {
    return fail("手机要在设置里点绑定，不再用长期二维码");
  });
}

}  // namespace varnel::relay
