// The binding handshake's two phone actions, run by the phone message handler whether or
// not a phone is bound: bind_request proves the phone is signed in to the desktop's
// account, bind_confirm makes it the bound phone.
#pragma once
#include <optional>
#include <string>

#include "core/json.hpp"
#include "relay/relay_app.hpp"
#include "relay/timeouts.hpp"

namespace varnel::relay {

class RelayService;

void relay_handle_bind_request(RelayService& s, const json& frame);
void relay_handle_bind_confirm(RelayService& s, const json& frame);

// True while the stored window is open; false when the lock fails.
bool bind_window_open(const RelayApp& app);

struct Account {
  std::string id, username;
};
// GET {base}/auth/me with the token as a bearer token, within `limit`; a non-empty
// string `id` is required.
std::optional<Account> relay_check_account(const std::string& base, const std::string& token,
                                           std::chrono::milliseconds limit);
// SHA-256 of "access_token:device_id" as 64 lower-case hex characters.
std::string relay_pair_token(const std::string& access_token, const std::string& device_id);
// Trimmed, line breaks as spaces, at most 40 characters; "手机" when empty.
std::string sanitize_phone_name(const std::string& name);

}  // namespace varnel::relay
