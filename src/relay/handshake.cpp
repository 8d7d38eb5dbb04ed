/*
 * Carries a phone through binding in two steps, with a pending record on the service between them.
 * The request step checks that phone and desktop tokens belong to one account, then stores the
 * record and answers. The confirm step takes that record, writes the phone's settings, and asks
 * the link to reconnect with them. Both steps depend on the stored binding window still being
 * open.
 */
#include "relay/handshake.hpp"

#include "core/hash.hpp"
#include "core/utf8.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "platform/http.hpp"
#include "relay/app_access.hpp"
#include "relay/binding.hpp"
#include "relay/binding_state.hpp"
#include "relay/service.hpp"
#include "relay/phone_frames.hpp"
#include "relay/phone_replies.hpp"
#include "store/db_state.hpp"
#include "store/vr_config.hpp"
#include "core/json_depth.hpp"

namespace varnel::relay {

namespace {

constexpr const char* kWindowClosed = "绑定码已经关掉";

std::string trimmed(const std::string& text) { return std::string(utf8::trim(text)); }

}  // namespace

bool bind_window_open(const RelayApp& app) {
  const auto* db = relay_db(app);
  if (!db) return false;
  std::uint64_t until = 0;
  {
    auto guard = db->lock();
    if (!guard) return false;
    until = parse_bind_until(store::get_vr_config_value(guard->conn(), "bind_until"));
  }
  // The comparison is strict: a window stored as ending at 1000 is open at 999 and closed at 1000.
  return relay_now_ms() < until;
}

std::optional<Account> relay_check_account(const std::string& base, const std::string& token,
                                           std::chrono::milliseconds limit) {
  try {
    platform::HttpClient client;
    platform::HttpRequest req;
    req.url = base + "/auth/me";
    req.headers.push_back({"Authorization", "Bearer " + token});
    req.timeout = limit;
    req.connect_timeout = limit;
    req.max_redirects = 0;  // the bearer token goes to the account service alone
    req.plain_error_text = true;
    auto res = client.send(req);
    // A failed transfer, a non-success status, a malformed body and an unusable id all end as
    // nullopt, so callers see one kind of failure.
    if (!res || !res->head.success()) return std::nullopt;
    auto body = parse_json(res->body, false);
    if (body.is_discarded() || !body.is_object()) return std::nullopt;
    auto id = body.find("id");
    if (id == body.end() || !id->is_string() || id->get<std::string>().empty()) return std::nullopt;
    Account a{id->get<std::string>(), {}};
    // The username is optional; without a string here it stays empty and the account is still
    // accepted.
    if (auto u = body.find("username"); u != body.end() && u->is_string()) a.username = u->get<std::string>();
    return a;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string relay_pair_token(const std::string& access_token, const std::string& device_id) {
  // The confirm step stores this digest as relay_token, which the link puts in its connection
  // address. The pending record therefore carries the digest and not the access token.
  return hash::sha256_hex(access_token + ":" + device_id);
}

std::string sanitize_phone_name(const std::string& name) {
  // Invalid UTF-8 is dealt with first, so trimming and the 40-character cut work on well-formed
  // text.
  std::string s(utf8::trim(utf8::lossy(name)));
  for (auto& c : s)
    if (c == '\r' || c == '\n') c = ' ';
  s = std::string(utf8::take(s, 40));
  return s.empty() ? std::string("手机") : s;
}

void relay_handle_bind_request(RelayService& s, const json& frame) {
  const auto& app = s.app();
  auto reject = [&](const std::string& reason) { send_bind_rejected(s, reason); };
  if (!bind_window_open(app)) return reject(kWindowClosed);
  const auto f = read_frame<BindRequestFrame>(frame);
  const auto device_id = trimmed(f.device_id);
  const auto access_token = trimmed(f.access_token);
  const auto name = sanitize_phone_name(f.name);
  if (device_id.empty() || access_token.empty()) return reject("先登录 VR 账户");
  // Copied out in its own scope so the database guard is gone before the two account requests,
  // each of which may take up to the limit.
  std::string desktop_token;
  {
    const auto* db = relay_db(app);
    if (!db) return reject(kComputerBusy);
    auto guard = db->lock();
    if (!guard) return reject(kComputerBusy);
    desktop_token = store::get_vr_config_value(guard->conn(), "token");
  }
  if (desktop_token.empty()) return reject(kDesktopSignedOut);
  const auto base = account_api_base(app);
  const auto limit = s.limits().limit;
  auto phone = relay_check_account(base, access_token, limit);
  if (!phone) return reject("手机登录过期了，重新登录一次");
  auto desktop = relay_check_account(base, desktop_token, limit);
  if (!desktop) return reject("电脑上的登录过期了，重新登录一次");
  // Ids decide the match; usernames may be empty and are only carried along.
  if (phone->id != desktop->id) return reject("这不是电脑上登录的账户");
  // Checked again because the window can close while the account requests run.
  if (!bind_window_open(app)) return reject(kWindowClosed);
  // Nothing is bound yet: the record waits for bind_confirm. It is set before the reply is queued,
  // so it is in place when the phone answers.
  s.set_pending_bind(
      PendingBind{device_id, relay_pair_token(access_token, device_id), name, phone->username, phone->id});
  s.send(frame_json(BindOkFrame{}));
}

void relay_handle_bind_confirm(RelayService& s, const json& frame) {
  const auto& app = s.app();
  auto reject = [&](const std::string& reason) { send_bind_rejected(s, reason); };
  const auto device_id = trimmed(read_frame<BindConfirmFrame>(frame).device_id);
  // Taking the record uses it up. A wrong device id or a closed window therefore sends the phone
  // back to bind_request; only a busy database puts the record back.
  std::optional<PendingBind> rec = s.take_pending_bind();
  if (!rec) return reject(kWindowClosed);
  if (rec->device_id != device_id || !bind_window_open(app)) return reject("没有对上这台手机");
  {
    const auto* db = relay_db(app);
    std::optional<store::DbGuard> guard;
    if (db)
      if (auto g = db->lock()) guard.emplace(std::move(*g));
    if (!guard) {
      // Restored so that the phone can repeat the confirm without another account check.
      s.set_pending_bind(std::move(*rec));
      return reject(kComputerBusy);
    }
    auto& conn = guard->conn();
    store::create_vr_config_table(conn);
    // The request step refused an empty device id, so this value is non-empty. Together with the
    // "0" written to bind_until below, it makes is_phone_bound true.
    store::set_vr_config_value(conn, "phone_device_id", rec->device_id);
    store::set_vr_config_value(conn, "phone_user_id", rec->user_id);
    store::set_vr_config_value(conn, "phone_username", rec->username);
    store::set_vr_config_value(conn, "phone_device_name", rec->device_name);
    store::set_vr_config_value(conn, "relay_token", rec->relay_token);
    store::set_vr_config_value(conn, "bind_until", "0");
    store::set_vr_config_value(conn, "bind_id", "");
    store::set_vr_config_value(conn, "bind_prev", "");
  }
  // From here the database guard is released, so event listeners can take the lock themselves. The
  // reconnect request follows the writes because the link rereads its settings and must find the
  // new relay_token.
  s.end_bind_expiry();
  if (auto* bus = relay_events(app)) bus->emit(platform::events::PhoneBound{rec->username, rec->device_name});
  s.request_reconnect();
}

}  // namespace varnel::relay
