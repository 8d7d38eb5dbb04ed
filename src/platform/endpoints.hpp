// The addresses of the outside services the desktop talks to, one value made once at
// start-up and kept in managed state. Each has a built-in default; an environment
// variable may point it elsewhere (a staging host, a loopback stand-in), under the same
// rules for all: the address must parse with the expected scheme, and plain http or ws
// is taken only for a loopback host, so no credential crosses a network unencrypted. A
// value that breaks a rule is ignored with one log line naming the variable, never the
// value, and the default stays.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::platform {

struct ServiceEndpoints {
  // The companion service's REST base (origin + "/api/v1", no trailing "/").
  std::string tm_api_base = "https://tamsor.varnel.dev/api/v1";
  // The companion service's device websocket (origin + "/ws").
  std::string tm_ws_url = "wss://tamsor.varnel.dev/ws";
  // The storefront's web checkout page; a stored checkout base wins over it.
  std::string checkout_base = "https://store.varnel.dev/checkout";
  // The generation provider for a generation key stored without a base URL (an origin,
  // no path).
  std::string generation_base = "https://api.openai.com";
  // The relay's websocket on the product API host; a stored relay_url wins over it.
  std::string relay_url = "wss://api.varnel.dev/relay/p2p";
  // The account service's base (an origin), where a sign-in token is checked at /auth/me.
  std::string account_api_base = "https://api.varnel.dev";
};

// The defaults with the overrides of VR_TM_API_BASE, VR_TM_WS_URL, VR_CHECKOUT_BASE,
// VR_GENERATION_BASE, VR_RELAY_URL and VR_ACCOUNT_API_BASE.
// `getenv` stands in for the process environment in tests.
ServiceEndpoints endpoints_from_env(const std::function<const char*(const char*)>& getenv = {});

// VR_CLOUD_API_URL, the hosted models' base in place of the model settings' one, under the
// same rules; nothing when it is unset or refused.
std::optional<std::string> cloud_api_url_from_env(const std::function<const char*(const char*)>& getenv = {});

}  // namespace varnel::platform
