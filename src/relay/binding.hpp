// Binding a phone: the two-minute window, its end, unbinding, and the relay settings and
// pairing status the front end's phone screen reads and writes. Each takes the DbState
// lock for its reads and writes of vr_config and lets it go before the pending bind
// request's lock and the relay queue.
#pragma once
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "relay/timeouts.hpp"

namespace varnel::relay {

class RelayService;

inline constexpr const char* kComputerBusy = "电脑这会儿忙";
inline constexpr const char* kDesktopSignedOut = "先在这台电脑上登录 VR 账户";

// Opens a window: {expires, token, url}. The service's `bind_window` is its length.
Result<json> begin_phone_bind(RelayService& s);
// Forgets the phone and replaces the relay token.
Status unbind_phone(RelayService& s);
// Closes the window named `bind_id` if it is still the current one.
void expire_phone_bind(RelayService& s, const std::string& bind_id);
// At the link's start: a window left open by an earlier run is expired when its end has
// passed (its token would stay live and the bound phone cut off), else given its expiry.
void restore_expired_binding_window(RelayService& s, const Timeouts& t);

Status save_relay_settings(RelayService& s, const std::string& url, bool enabled);
Result<json> get_pairing_status(const RelayService& s);

}  // namespace varnel::relay
