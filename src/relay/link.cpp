#include "relay/link.hpp"

#include "core/ids.hpp"
#include "core/log.hpp"
#include "platform/websocket_client.hpp"
#include "relay/app_access.hpp"
#include "relay/binding.hpp"
#include "relay/binding_state.hpp"
#include "relay/phone_replies.hpp"
#include "relay/snapshot.hpp"
#include "store/db_state.hpp"
#include "store/relay_rows.hpp"
#include "store/vr_config.hpp"
#include "core/json_depth.hpp"

namespace varnel::relay {

namespace {

using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

struct Settings {
  std::string url, token;
  bool connect = false;
};

std::string seconds_text(ms d, ms second) {
  auto unit = std::max<ms::rep>(second.count(), 1);
  return std::to_string((d.count() + unit / 2) / unit) + "s";
}

class Link {
 public:
  Link(RelayService& service, const PhoneFrameHandler& handler, const Timeouts& t, const platform::CancelToken& token)
      : service_(service),
        app_(service.app()),
        q_(&service.queue()),
        handler_(handler),
        t_(t),
        token_(token),
        delay_(t.backoff_first) {}

  void run() {
    restore_expired_binding_window(service_, t_);
    while (!token_.cancelled()) {
      auto s = read_settings();
      if (!s) return;  // cancelled
      if (!s->connect) {
        log::line("[VR-Relay] Relay is disabled or no token. Waiting for reconnect command...");
        wait_idle();
        continue;
      }
      const std::string url = s->url + "?token=" + s->token;
      log::line("[VR-Relay] Connecting to relay");
      platform::WsConnectOptions opt;
      opt.connect_timeout = t_.connect;
      auto ws = platform::WsClient::connect(url, opt, token_);
      if (!ws) {
        if (token_.cancelled()) return;
        // The address carries the token: no failure text may hold either.
        log::line(fmt::format("[VR-Relay] Connection failed: {}. Retrying in {}...",
                              scrub(scrub(ws.error(), url), s->token), seconds_text(delay_, t_.second)));
        back_off();
        continue;
      }
      connected(**ws);
    }
  }

 private:
  // Steps 2 to 5: nullopt only when cancelled.
  std::optional<Settings> read_settings() {
    const auto* db = relay_db(app_);
    for (;;) {
      if (token_.cancelled()) return std::nullopt;
      if (!db) return Settings{};
      Settings s;
      bool on = true, phone = false;
      std::uint64_t until = 0;
      {
        auto guard = db->lock();
        if (!guard) {
          if (!platform::sleep_for(t_.lock_retry, token_)) return std::nullopt;
          continue;
        }
        auto& conn = guard->conn();
        store::create_vr_config_table(conn);
        auto url = store::query_vr_config_value(conn, "relay_url");
        s.url = url ? *url : default_relay_url(app_);
        if (auto token = store::query_vr_config_value(conn, "relay_token")) {
          s.token = *token;
        } else {
          // The token is the relay's one credential, so it is never derived from the clock.
          try {
            s.token = ids::random_hex(16);
            store::set_vr_config_value(conn, "relay_token", s.token);
          } catch (const std::exception& e) {
            log::error("[VR-Relay] No relay token: {}", e.what());
          }
        }
        auto enabled = store::query_relay_enabled(conn);
        on = enabled ? *enabled : true;
        phone = !store::get_vr_config_value(conn, "phone_device_id").empty();
        until = parse_bind_until(store::get_vr_config_value(conn, "bind_until"));
      }
      const bool window = relay_now_ms() < until;
      s.connect = on && (phone || window) && !s.token.empty();
      return s;
    }
  }

  // Idle: frames are dropped; a reconnect request (or a closed queue) ends the wait.
  void wait_idle() {
    while (!token_.cancelled()) {
      if (q_->closed()) {
        platform::sleep_for(t_.lock_retry, token_);
        return;
      }
      auto c = q_->pop_for(ms(60000), token_);
      if (c && c->is_reconnect()) return;
    }
  }

  // A wait of the current delay. Frames that come meanwhile are dropped without cutting it
  // short (a mission streaming to a cut-off phone must not become a connection storm);
  // only a reconnect request does, and then the delay keeps its value.
  void back_off() {
    const auto until = Clock::now() + delay_;
    for (;;) {
      auto left = std::chrono::duration_cast<ms>(until - Clock::now());
      if (left <= ms(0)) break;
      auto c = q_->pop_for(left, token_);
      if (token_.cancelled()) return;
      if (c && c->is_reconnect()) return;
      if (!c && q_->closed()) {
        platform::sleep_for(left, token_);
        break;
      }
    }
    delay_ = std::min(delay_ * 2, t_.backoff_max);
  }

  void send_now(platform::WsClient& ws, const json& frame) {
    if (!clean_ || token_.cancelled()) return;
    std::string text;
    try {
      text = frame.dump();
    } catch (const std::exception&) {
      return;
    }
    if (auto st = ws.send_text(text, t_.write, token_); !st) {
      clean_ = false;
      if (!token_.cancelled()) log::line(fmt::format("[VR-Relay] Write failed: {}", st.error()));
    }
  }

  void connected(platform::WsClient& ws) {
    log::line("[VR-Relay] \u2705 Connected to cloud relay!");
    const auto since = Clock::now();
    // A relay that closes each connection at once would otherwise be dialled in a tight
    // loop: after a run of quick closes the back-off applies again.
    // So would a relay that stops reading: each dial would end on the same stalled send.
    if (quick_closes_ < kQuickCloseRun && !stalled_) delay_ = t_.backoff_first;
    clean_ = true;
    send_now(ws, frame_json(HelloFrame{}));
    if (const auto* db = relay_db(app_); db && is_phone_bound(*db))
      if (auto snap = relay_handle_request(app_, t_)) send_now(ws, *snap);

    const bool asked = loop(ws);
    // A send cut short by a cancel or a failure may still be pending on the socket, and a
    // close handshake must not overlap it: then the socket just goes.
    if (token_.cancelled()) return;
    if (clean_) ws.close(ms(std::min<ms::rep>(t_.write.count(), 2000)));
    stalled_ = !clean_;
    if (stalled_) {
      log::line(fmt::format("[VR-Relay] A send did not finish. Retrying in {}...", seconds_text(delay_, t_.second)));
      back_off();
      return;
    }
    if (asked || Clock::now() - since >= t_.quick_close) {
      quick_closes_ = 0;
      delay_ = t_.backoff_first;
      return;
    }
    if (++quick_closes_ >= kQuickCloseRun) {
      log::line(fmt::format("[VR-Relay] Relay keeps closing. Retrying in {}...", seconds_text(delay_, t_.second)));
      back_off();
    }
  }

  // Step 10; true when it ended on a reconnect request.
  bool loop(platform::WsClient& ws) {
    auto idle_until = Clock::now() + t_.ping_idle;
    std::uint64_t turn = 0;
    for (;;) {
      if (token_.cancelled()) return false;
      // A hello or snapshot left unfinished: the connection is not usable.
      if (!clean_) return false;
      // Neither side has priority: every other pass looks at the socket first.
      if (++turn % 2 == 0) {
        auto f = ws.read(ms(0), token_);
        if (f.kind != platform::WsFrame::Timeout) {
          auto r = on_frame(ws, f);
          if (r != Go::On) return false;
          idle_until = Clock::now() + t_.ping_idle;
          continue;
        }
      }
      if (auto c = q_->pop_for(ms(0))) {
        if (c->is_reconnect()) {
          log::line("[VR-Relay] Reconnect requested. Closing connection...");
          return true;
        }
        std::string text;
        try {
          text = c->frame->dump();
        } catch (const std::exception&) {
          continue;  // a frame that cannot be written is dropped
        }
        if (auto st = ws.send_text(text, t_.write, token_); !st) {
          clean_ = false;
          if (!token_.cancelled()) log::line(fmt::format("[VR-Relay] Write failed: {}", st.error()));
          return false;
        }
        idle_until = Clock::now() + t_.ping_idle;
        continue;
      }
      if (q_->closed()) return false;
      auto left = std::chrono::duration_cast<ms>(idle_until - Clock::now());
      if (left > ms(0)) {
        auto wake = token_.child();
        q_->set_waker([wake] { wake.cancel(); });
        if (q_->size() > 0) {
          q_->set_waker({});
          continue;
        }
        auto f = ws.read(left, wake);
        q_->set_waker({});
        if (f.kind == platform::WsFrame::Cancelled) continue;  // the queue or the task
        if (f.kind != platform::WsFrame::Timeout) {
          if (on_frame(ws, f) != Go::On) return false;
          idle_until = Clock::now() + t_.ping_idle;
          continue;
        }
      }
      if (auto st = ws.ping({}, t_.write, token_); !st) {
        clean_ = false;
        if (!token_.cancelled()) log::line(fmt::format("[VR-Relay] Ping failed: {}", st.error()));
        return false;
      }
      idle_until = Clock::now() + t_.ping_idle;
    }
  }

  enum class Go { On, Off };

  Go on_frame(platform::WsClient&, const platform::WsFrame& f) {
    switch (f.kind) {
      case platform::WsFrame::Text: {
        auto j = parse_json(f.data, false);
        if (j.is_discarded()) return Go::On;
        try {
          handler_(service_, j);
        } catch (const std::exception& e) {
          log::error("[VR-Relay] Phone frame failed: {}", e.what());
        }
        return Go::On;
      }
      case platform::WsFrame::Binary:
        return Go::On;
      case platform::WsFrame::Closed:
        log::line("[VR-Relay] WebSocket connection closed by remote.");
        return Go::Off;
      case platform::WsFrame::Error:
        log::line(fmt::format("[VR-Relay] WebSocket error: {}", f.data));
        return Go::Off;
      case platform::WsFrame::Cancelled:
      case platform::WsFrame::Timeout:
        return token_.cancelled() ? Go::Off : Go::On;
    }
    return Go::On;
  }

  static constexpr int kQuickCloseRun = 3;
  RelayService& service_;
  RelayApp app_;
  RelayQueue* q_;
  const PhoneFrameHandler& handler_;
  Timeouts t_;
  platform::CancelToken token_;
  ms delay_;
  int quick_closes_ = 0;
  bool clean_ = true;     // no send of this connection was left unfinished
  bool stalled_ = false;  // the last connection ended on an unfinished send
};

}  // namespace

std::string scrub(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
  return text;
}

void relay_link(RelayService& service, const PhoneFrameHandler& handler, const Timeouts& timeouts,
                const platform::CancelToken& token) {
  Link(service, handler, timeouts, token).run();
}

}  // namespace varnel::relay
