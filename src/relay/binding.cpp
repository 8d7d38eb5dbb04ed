/*
 * Keeps the pairing window in vr_config, where relay_token is the token in force and bind_prev the
 * one to go back to. Opening a window swaps in a fresh token, its expiry puts the old one back,
 * and unbinding replaces the token for good. The expiry timer lives only in memory, so
 * restore_expired_binding_window rebuilds it from the stored rows. After each token change the
 * pending bind is cleared and a reconnect requested.
 */
#include "relay/binding.hpp"

#include <limits>

#include "core/ids.hpp"
#include "platform/runtime.hpp"
#include "relay/app_access.hpp"
#include "relay/binding_state.hpp"
#include "relay/handshake.hpp"
#include "relay/service.hpp"
#include "store/db_state.hpp"
#include "store/relay_rows.hpp"
#include "store/vr_config.hpp"

namespace varnel::relay {

namespace {

// Saturates instead of wrapping: a sum past the 64-bit maximum gives the maximum, so a window
// can't appear to have ended at once.
std::uint64_t window_end(std::uint64_t now, std::chrono::milliseconds len) {
  const auto add = static_cast<std::uint64_t>(len.count());
  if (now == 0) return add;
  return now > std::numeric_limits<std::uint64_t>::max() - add ? std::numeric_limits<std::uint64_t>::max() : now + add;
}

// The task holds the service by shared pointer and owns its copy of the ID, so both outlast the
// caller. The service must therefore already be owned by a shared_ptr.
void start_expiry(RelayService& s, std::string bind_id, std::chrono::milliseconds after) {
  if (!relay_db(s.app())) return;
  platform::background_tasks().spawn("relay-bind-expiry",
                                     [self = s.shared_from_this(), bind_id = std::move(bind_id), after,
                                      until = s.next_bind_expiry()](const platform::CancelToken&) {
                                       if (platform::sleep_for(after, until)) expire_phone_bind(*self, bind_id);
                                     });
}

// A missing database and a failed lock give the same caller-chosen text.
Result<store::DbGuard> lock_or(const RelayApp& app, std::string_view text) {
  const auto* db = relay_db(app);
  if (!db) return fail(std::string(text));
  auto g = db->lock();
  if (!g) return fail(std::string(text));
  return g;
}

}  // namespace

Result<json> begin_phone_bind(RelayService& s) {
  const auto& app = s.app();
  const auto& t = s.limits();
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
    // "token" is the desktop's sign-in, a different row from "relay_token", which the window
    // replaces.
    if (store::get_vr_config_value(conn, "token").empty()) return fail(kDesktopSignedOut);
    if (store::get_vr_config_value(conn, "relay_enabled") == "false") return fail("先把手机连接打开");
    const auto now = relay_now_ms();
    const auto until = parse_bind_until(store::get_vr_config_value(conn, "bind_until"));
    // bind_prev is saved only when no window is open. With token A in force, a first window stores
    // A and sets T1; a second one opened meanwhile sets T2 and leaves A saved, so expiry returns
    // to A and not to T1.
    const bool open_window = now < until && !store::get_vr_config_value(conn, "bind_id").empty();
    if (!open_window) store::set_vr_config_value(conn, "bind_prev", store::get_vr_config_value(conn, "relay_token"));
    store::set_vr_config_value(conn, "relay_token", token);
    store::set_vr_config_value(conn, "bind_until", std::to_string(expires));
    store::set_vr_config_value(conn, "bind_id", bind_id);
    url = store::get_vr_config_value(conn, "relay_url");
  }
  s.clear_pending_bind();
  start_expiry(s, bind_id, t.bind_window);
  s.request_reconnect();
  if (url.empty()) url = default_relay_url(app);
  return json{{"expires", expires}, {"token", token}, {"url", url}};
}

void expire_phone_bind(RelayService& s, const std::string& bind_id) {
  const auto* db = relay_db(s.app());
  if (!db) return;
  {
    auto guard = db->lock();
    if (!guard) return;
    auto& conn = guard->conn();
    // A timer of an earlier window finds another ID here and changes nothing. The check and the
    // writes share one lock, so no new window can slip in between.
    if (store::get_vr_config_value(conn, "bind_id") != bind_id) return;
    auto prev = store::get_vr_config_value(conn, "bind_prev");
    store::set_vr_config_value(conn, "bind_until", "0");
    store::set_vr_config_value(conn, "bind_id", "");
    if (!prev.empty()) store::set_vr_config_value(conn, "relay_token", prev);
  }
  s.clear_pending_bind();
  s.request_reconnect();
}

void restore_expired_binding_window(RelayService& s, const Timeouts& t) {
  const auto& app = s.app();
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
  // The lock is already released here, as expire_phone_bind takes it again.
  if (bind_id.empty()) return;
  const auto now = relay_now_ms();
  if (now >= until) {
    expire_phone_bind(s, bind_id);
    return;
  }
  // `now` is below `until` here, so the difference can't wrap. With 30 seconds left the timer gets
  // 30000 ms; if the clock was set back, the window's full length is the cap.
  start_expiry(s, bind_id, std::min(t.bind_window, std::chrono::milliseconds(until - now)));
}

Status unbind_phone(RelayService& s) {
  const auto& app = s.app();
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
    // Clearing bind_prev along with bind_id leaves no old token for a later expiry to put back.
    store::set_vr_config_value(conn, "bind_prev", "");
    store::set_vr_config_value(conn, "relay_token", token);
  }
  s.end_bind_expiry();
  s.clear_pending_bind();
  s.request_reconnect();
  return {};
}

Status save_relay_settings(RelayService& s, const std::string& url, bool enabled) {
  VR_TRY(guard, lock_or(s.app(), store::kDbLockFailed));
  auto& conn = guard.conn();
  store::create_vr_config_table(conn);
  // Either write failing returns its error before a reconnect is requested.
  VR_CHECK(store::put_vr_config_value(conn, "relay_url", url));
  VR_CHECK(store::put_vr_config_value(conn, "relay_enabled", enabled ? "true" : "false"));
  s.request_reconnect();
  return {};
}

Result<json> get_pairing_status(const RelayService& s) {
  const auto& app = s.app();
  VR_TRY(guard, lock_or(app, store::kDbLockFailed));
  auto& conn = guard.conn();
  store::create_vr_config_table(conn);
  auto url = store::query_vr_config_value(conn, "relay_url");
  auto token = store::get_vr_config_value(conn, "relay_token");
  const auto until = parse_bind_until(store::get_vr_config_value(conn, "bind_until"));
  // An ended window stores 0, which no clock value is below, so it reads as closed. The token is
  // given out only while the window is open.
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

}  // namespace varnel::relay
